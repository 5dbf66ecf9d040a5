// The instance of a sync folder that the controller enters: its id (the one sha1sum gave the
// script), its folders from the environment, and the folders made private.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include <boost/filesystem.hpp>

#include "daemon/ctl/CtlInstance.h"

using tavlenctl::InstanceFolders;

namespace {

namespace fs = boost::filesystem;

struct TempRoot {
  TempRoot() {
    path = (fs::temp_directory_path() / fs::unique_path("ctl-instance-%%%%-%%%%")).string();
    fs::create_directories(path);
  }
  ~TempRoot() {
    boost::system::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(CtlInstance, TheIdIsTheFirstTwelveDigitsOfTheSha1OfThePath) {
  // What `printf '%s' PATH | sha1sum` prints: existing instances keep their folders.
  const std::map<std::string, std::string> cases = {
      {"/work/wt/tmp-start66/w/A", "ff0000a73669"},
      {"/home/u/Photos", "ca7af48c97e4"},
      {"/data/a folder/\xc3\xa9", "7da46ec84162"},
      {"", "da39a3ee5e6b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, tavlenctl::InstanceId(c.first)) << c.first;
}

// The main job names its folder before the controller makes it: the path is the one the folder
// has once made, so that its instance is the same on the first run and every run after.
TEST(CtlInstance, ThePhysicalPathIsTheOneAFolderHasOnceMade) {
  TempRoot t;
  const std::string real = fs::canonical(t.path).string() + "/real";
  fs::create_directories(real + "/old");
  fs::create_symlink(real, t.path + "/link");
  const std::string here = fs::current_path().string();
  const std::map<std::string, std::string> cases = {
      {t.path + "/link/old", real + "/old"},
      {t.path + "/link/old/", real + "/old"},
      {t.path + "/link/new", real + "/new"},
      {t.path + "/link/new/", real + "/new"},
      {t.path + "/link/new/deeper//", real + "/new/deeper"},
      {t.path + "/link/new/../other", real + "/other"},
      {t.path + "/link/./new/.", real + "/new"},
      {"relative/Box", fs::canonical(here).string() + "/relative/Box"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, tavlenctl::PhysicalPath(c.first)) << c.first;
  // What a folder made there resolves to agrees with what was said before it was made.
  for (const char* made : {"/link/new", "/link/new/deeper"}) {
    const std::string before = tavlenctl::PhysicalPath(t.path + made);
    fs::create_directories(t.path + made);
    EXPECT_EQ(fs::canonical(t.path + made).string(), before) << made;
    EXPECT_EQ(before, tavlenctl::PhysicalPath(t.path + made)) << made;
  }
}

TEST(CtlInstance, FoldersFollowTheEnvironmentAsTheScriptDid) {
  TempRoot t;
  const std::string runtime = t.path + "/runtime";
  fs::create_directories(runtime);
  const std::string id = tavlenctl::InstanceId("/f");
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool ok;
    std::string data, run;
  };
  const Case cases[] = {
      {"runtime folder present", {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", runtime}}, true,
       "/h/.local/share/Zenvoro/instances/" + id + "/data", runtime + "/tavlen-" + id},
      {"runtime folder missing: the state folder",
       {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", t.path + "/gone"}}, true,
       "/h/.local/share/Zenvoro/instances/" + id + "/data", "/h/.local/state/tavlen-" + id},
      {"own data and state homes",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}}, true,
       "/d/Zenvoro/instances/" + id + "/data", "/s/tavlen-" + id},
      {"no HOME but every folder named",
       {{"XDG_DATA_HOME", "/d"}, {"XDG_RUNTIME_DIR", runtime}}, true,
       "/d/Zenvoro/instances/" + id + "/data", runtime + "/tavlen-" + id},
      {"no HOME for the data folder", {{"XDG_RUNTIME_DIR", runtime}}, false, "", ""},
      {"no HOME for the state folder", {{"XDG_DATA_HOME", "/d"}}, false, "", ""},
  };
  for (const Case& c : cases) {
    InstanceFolders f;
    const bool ok = tavlenctl::InstanceFoldersOf(
        "/f",
        [&c](const char* name) {
          auto it = c.env.find(name);
          return it == c.env.end() ? static_cast<const char*>(nullptr) : it->second.c_str();
        },
        &f);
    ASSERT_EQ(c.ok, ok) << c.what;
    if (!ok) continue;
    EXPECT_EQ(c.data, f.data) << c.what;
    EXPECT_EQ(c.run, f.run) << c.what;
    EXPECT_EQ(f.data.substr(0, f.data.size() - 5), f.instance) << c.what;
  }
}

TEST(CtlInstance, MissingFoldersAreMadePrivateAndPresentOnesLeftAlone) {
  TempRoot t;
  InstanceFolders f;
  f.instance = t.path + "/share/Zenvoro/instances/x";
  f.data = f.instance + "/data";
  f.run = t.path + "/run/tavlen-x";
  ASSERT_TRUE(tavlenctl::MakeInstanceFolders(f));
  EXPECT_EQ(0700u, ModeOf(f.data));
  EXPECT_EQ(0700u, ModeOf(f.run));
  // So is every folder made on the way (a new account's home has no ~/.local).
  for (const char* made : {"/share", "/share/Zenvoro", "/share/Zenvoro/instances", "/run"})
    EXPECT_EQ(0700u, ModeOf(t.path + made)) << made;

  // One of the two missing: both are made private, as install -d -m 700 did.
  ASSERT_EQ(0, chmod(f.data.c_str(), 0755));
  fs::remove(f.run);
  ASSERT_TRUE(tavlenctl::MakeInstanceFolders(f));
  EXPECT_EQ(0700u, ModeOf(f.data));
  EXPECT_EQ(0700u, ModeOf(f.run));

  // Both present: nothing is changed.
  ASSERT_EQ(0, chmod(f.data.c_str(), 0750));
  ASSERT_TRUE(tavlenctl::MakeInstanceFolders(f));
  EXPECT_EQ(0750u, ModeOf(f.data));

  // A file where a folder belongs is refused, not taken.
  InstanceFolders blocked = f;
  blocked.run = t.path + "/file";
  std::FILE* file = std::fopen(blocked.run.c_str(), "w");
  ASSERT_NE(nullptr, file);
  std::fclose(file);
  fs::remove(f.data);
  EXPECT_FALSE(tavlenctl::MakeInstanceFolders(blocked));
}

}  // namespace
