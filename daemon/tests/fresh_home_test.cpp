// A first start on a new account: the desktop route's first step (`tavlenctl passwd --if-unset`
// on the drive named by TAVLEN_DRIVE_FOLDER, as scripts/run.sh names it) works in a home that
// has nothing in it yet, making the drive's folders for the user alone, and when a folder on
// the way cannot be made it says which one and why; the sync folder the controller makes is
// the user's alone too.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>

#include "daemon_test_env.h"

using namespace daemon_test;

namespace {

class FreshHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempRoot("freshhome");
    ASSERT_FALSE(root_.empty());
    home_ = root_ + "/home";
    ASSERT_EQ(0, mkdir(home_.c_str(), 0750));
    ASSERT_EQ(0, chmod(home_.c_str(), 0750));  // whatever the umask
  }
  void TearDown() override {
    if (root_.size() > 8) fs::remove_all(root_);
  }

  // The step as scripts/run.sh runs it: the drive in $XDG_DATA_HOME (default ~/.local/share),
  // `input` on standard input (not a terminal).
  Ran Passwd(const std::string& dataHome, const std::string& input) {
    const std::string drive =
        (dataHome.empty() ? home_ + "/.local/share" : dataHome) + "/Zenvoro/TavlenDrive";
    const std::string in = root_ + "/stdin", log = root_ + "/out";
    std::ofstream(in) << input;
    // Nothing of the caller's own folders: an empty variable is an unset one here.
    std::vector<std::string> env = EnvWith({{"HOME", home_},
                                            {"XDG_DATA_HOME", dataHome},
                                            {"XDG_CONFIG_HOME", ""},
                                            {"XDG_STATE_HOME", ""},
                                            {"XDG_CACHE_HOME", ""},
                                            {"XDG_RUNTIME_DIR", root_ + "/run"},
                                            {"TAVLEN_DRIVE_FOLDER", drive}});
    return RunWithFiles({BinaryDir() + "/tavlenctl", "passwd", "--if-unset", "10001"}, env, in,
                        log);
  }

  static unsigned ModeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string root_, home_;
};

TEST_F(FreshHome, TheFirstStepMakesTheDrivesFoldersForTheUserAlone) {
  struct Case {
    const char* name;
    std::string dataHome;  // empty: unset, as on a new account
  };
  const Case cases[] = {{"no XDG_DATA_HOME", ""}, {"XDG_DATA_HOME not made yet", "data/share"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    ASSERT_EQ(0, mkdir(home_.c_str(), 0750));
    ASSERT_EQ(0, chmod(home_.c_str(), 0750));
    const std::string dataHome = c.dataHome.empty() ? "" : home_ + "/" + c.dataHome;

    Ran first = Passwd(dataHome, "first pass\n");
    ASSERT_EQ(0, first.code) << first.out;
    EXPECT_NE(std::string::npos, first.out.find("password set for 10001")) << first.out;
    // Every folder the step made is the user's alone; the home keeps its own mode.
    const std::string top = home_ + (dataHome.empty() ? "/.local" : "/data");
    const std::string base = dataHome.empty() ? home_ + "/.local/share" : dataHome;
    for (const std::string& folder : {top, base, base + "/Zenvoro", base + "/Zenvoro/TavlenDrive"})
      EXPECT_EQ(0700u, ModeOf(folder)) << folder;
    EXPECT_EQ(0750u, ModeOf(home_));

    // The next start finds the password set and goes on to the desktop application.
    Ran again = Passwd(dataHome, "");
    EXPECT_EQ(0, again.code) << again.out;
    EXPECT_EQ("", again.out);
  }
}

TEST_F(FreshHome, WhatCannotBeMadeOrOpenedIsNamedWithTheReason) {
  const std::string drive = home_ + "/.local/share/Zenvoro/TavlenDrive";
  struct Case {
    const char* name;
    std::string path;  // a file written there first
    std::string line;
  };
  const Case cases[] = {
      {"a file where the data folder's parent belongs", home_ + "/.local",
       "cannot make the folder " + home_ + "/.local: a file of that name is in the way"},
      {"a damaged database", drive + "/drive.db",
       "cannot open the database " + drive + "/drive.db: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ + "/.local");
    fs::create_directories(fs::path(c.path).parent_path());
    WriteFile(c.path, std::string(4096, 'x'));
    Ran ran = Passwd("", "first pass\n");
    EXPECT_EQ(1, ran.code) << ran.out;
    EXPECT_EQ("tavlenctl: the drive service cannot be opened: " + c.line + "\n", ran.out);
    EXPECT_EQ(std::string(4096, 'x'), ReadFile(c.path)) << "left as it was";
  }
}

// The folder that `start` names is made when missing, each level the user's alone whatever the
// umask (as the desktop application makes it); a folder the user made keeps its mode.
TEST_F(FreshHome, TheSyncFolderThatStartMakesIsTheUsersAlone) {
  Instance a(root_, "a", root_ + "/drive");
  struct Case {
    std::string folder;             // named to start
    std::vector<std::string> made;  // the levels it makes
    std::string mine;               // a folder the user made first (0755), or none
  };
  const std::string home = a.home;
  const Case cases[] = {
      {home + "/Sync/Box", {home + "/Sync", home + "/Sync/Box"}, ""},
      {home + "/Mine/Box", {home + "/Mine/Box"}, home + "/Mine"},
  };
  const mode_t saved = umask(022);
  std::vector<std::string> steps = {"launch", "signin"};
  for (const Case& c : cases) {
    if (!c.mine.empty()) {
      ASSERT_EQ(0, mkdir(c.mine.c_str(), 0755));
      ASSERT_EQ(0, chmod(c.mine.c_str(), 0755));
    }
    steps.push_back("start");
    steps.push_back(c.folder);
  }
  const CtlResult started = a.Ctl(steps);
  umask(saved);
  EXPECT_EQ(0, started.code) << started.out << ReadFile(a.log);
  EXPECT_EQ(0, a.Ctl({"quit"}).code);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    for (const std::string& level : c.made) EXPECT_EQ(0700u, ModeOf(level)) << level;
    if (!c.mine.empty()) {
      EXPECT_EQ(0755u, ModeOf(c.mine));
    }
  }
}

}  // namespace
