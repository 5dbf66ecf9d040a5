// Special folders from the XDG variables and user directories; the private runtime folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/win/special_folders.h"

namespace {
// Checks how folder paths follow from HOME, the XDG variables and the user-dirs file, and when a
// lookup gives an empty string with a reason instead. The environment is the shared state: the
// fixture points HOME and the runtime variable into a new temporary root and clears the data,
// config and cache variables. Tests then change a variable or plant a file and ask again, so they
// count on each lookup seeing the current environment. Some lookups also make the folder, and its
// mode is then checked.
class SpecialFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/sftestXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    root = dir;
    setenv("HOME", (root + "/home").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CACHE_HOME");
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    // The runtime parent is made here, but the home is only named. Tests that need a real home
    // make it themselves.
    mkdir((root + "/run").c_str(), 0700);
  }
  std::string root;
};
}  // namespace

TEST_F(SpecialFolders, FoldersFollowTheXdgVariablesAndTheirDefaults) {
  std::string home = root + "/home";
  EXPECT_EQ(home + "/.local/share", winplat::SpecialFolder(CSIDL_APPDATA));
  EXPECT_EQ(home, winplat::SpecialFolder(CSIDL_PROFILE));
  EXPECT_EQ(home + "/Documents", winplat::SpecialFolder(CSIDL_PERSONAL));
  EXPECT_EQ(home + "/.config/autostart", winplat::SpecialFolder(CSIDL_STARTUP));
  // The trailing slash must not survive into the result.
  setenv("XDG_DATA_HOME", (root + "/data/").c_str(), 1);
  EXPECT_EQ(root + "/data", winplat::SpecialFolder(CSIDL_LOCAL_APPDATA));
  // A relative value counts as unset, so the default under the home comes back.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(home + "/.local/share", winplat::SpecialFolder(CSIDL_APPDATA));

  // The home and .config must exist before user-dirs.dirs can be written, as the stream makes no
  // folders. Its $HOME is expanded, giving home/Dokumente in place of home/Documents.
  mkdir(home.c_str(), 0700);
  mkdir((home + "/.config").c_str(), 0700);
  std::ofstream(home + "/.config/user-dirs.dirs")
      << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  EXPECT_EQ(home + "/Dokumente", winplat::SpecialFolder(CSIDL_PERSONAL));
  EXPECT_EQ("", winplat::SpecialFolder(0x77));  // unknown

  wchar_t path[MAX_PATH];
  // The create flag is combined with the folder number, so the call has to separate the two, and
  // it makes .local as well as share.
  EXPECT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path));
  struct stat st;
  EXPECT_EQ(0, stat((home + "/.local/share").c_str(), &st));  // created
  EXPECT_EQ(E_INVALIDARG, SHGetFolderPathW(nullptr, 0x77, nullptr, 0, path));
}

TEST_F(SpecialFolders, RuntimeFolderIsPrivateAndRefusedWhenOthersCanEnter) {
  std::string run = winplat::RuntimeFolder();
  EXPECT_EQ(root + "/run/tavlen", run);
  struct stat st;
  ASSERT_EQ(0, stat(run.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // Group and others gain read and enter rights, so the folder that was just accepted must now be
  // refused, not quietly set back to 0700.
  chmod(run.c_str(), 0755);
  EXPECT_EQ("", winplat::RuntimeFolder());
  chmod(run.c_str(), 0700);
}

TEST_F(SpecialFolders, WithoutASessionRuntimeFolderThePrivateOneLivesUnderTheUsersHome) {
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_STATE_HOME");
  // Someone else made the shared /tmp name first: it is never used.
  const std::string shared = "/tmp/tavlen-" + std::to_string(getuid());
  // The shared name may already exist on the machine running the test, so its presence is compared
  // before and after instead of being required to be absent.
  const bool sharedExisted = access(shared.c_str(), F_OK) == 0;
  std::string run = winplat::RuntimeFolder();
  EXPECT_EQ(root + "/home/.local/state/tavlen-run", run);
  struct stat st;
  ASSERT_EQ(0, stat(run.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(sharedExisted, access(shared.c_str(), F_OK) == 0);

  setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
  EXPECT_EQ(root + "/state/tavlen-run", winplat::RuntimeFolder());
  setenv("XDG_STATE_HOME", "relative/ignored", 1);
  EXPECT_EQ(root + "/home/.local/state/tavlen-run", winplat::RuntimeFolder());
}

TEST_F(SpecialFolders, AFolderThatCannotBeMadeOrIsRefusedIsNamedWithTheReason) {
  const std::string home = root + "/home", run = root + "/run/tavlen";
  // One refusal: arrange plants the obstacle, folder makes the lookup, and why is the exact
  // message expected.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string(std::string*)> folder;
    std::string why;
  };
  // The obstacle is sometimes a parent: with a file at .local, the message names .local and not
  // the deeper folder asked for. The last case calls chmod after mkdir because the umask may
  // remove bits from mkdir's mode, and the message quotes 0755.
  const Case cases[] = {
      {"a file where the data folder's parent belongs",
       [&] { std::ofstream(home + "/.local") << "x"; },
       [](std::string* why) { return winplat::SpecialFolder(CSIDL_APPDATA, true, why); },
       "cannot make the folder " + home + "/.local: a file of that name is in the way"},
      {"the same home without a session runtime folder",
       [&] {
         std::ofstream(home + "/.local") << "x";
         // Without a session folder the runtime lookup falls back to a path under the home, so it
         // meets the same file at .local.
         unsetenv("XDG_RUNTIME_DIR");
       },
       [](std::string* why) { return winplat::RuntimeFolder(why); },
       "cannot make the folder " + home + "/.local: a file of that name is in the way"},
      {"a file where the runtime folder belongs", [&] { std::ofstream(run) << "x"; },
       [](std::string* why) { return winplat::RuntimeFolder(why); },
       "cannot make the folder " + run + ": a file of that name is in the way"},
      {"a runtime folder others may enter",
       [&] { mkdir(run.c_str(), 0755), chmod(run.c_str(), 0755); },
       [](std::string* why) { return winplat::RuntimeFolder(why); },
       "others may enter the runtime folder " + run +
           " (mode 0755): it must be the user's alone (0700)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mkdir(home.c_str(), 0700);
    // Set again in every round because an earlier case may have unset it.
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    c.arrange();
    std::string why;
    EXPECT_EQ("", c.folder(&why));
    EXPECT_EQ(c.why, why);
    // Clears the obstacle for the next case. The runtime path may hold a file or a folder: unlink
    // removes the one, rmdir the other, and the call that does not fit fails harmlessly.
    unlink((home + "/.local").c_str());
    unlink(run.c_str());
    rmdir(run.c_str());
  }
}

// HOME set but empty or relative names no home: no folder of the user's has a path then, not even
// one that an XDG variable names, and nothing is made.  An unset HOME is the password entry's.
// (Only folders named by the variables are asked to be made: were the rule broken, nothing of
// the real home would be touched.)
TEST_F(SpecialFolders, AHomeVariableThatNamesNoHomeGivesNoFolderOfTheUsersAndMakesNothing) {
  // An empty working folder of its own, so that a relative HOME wrongly used as a path would show
  // up as cwd/rel.
  const std::string cwd = root + "/cwd";
  ASSERT_EQ(0, mkdir(cwd.c_str(), 0700));
  char here[4096];
  ASSERT_NE(nullptr, getcwd(here, sizeof here));
  ASSERT_EQ(0, chdir(cwd.c_str()));
  const struct {
    const char* home;
    std::string why;
  } homes[] = {
      {"", "HOME is empty: it names no home folder"},
      {"rel", "HOME is \"rel\", not an absolute path: it names no home folder"},
  };
  // Each lookup runs after the loop has reset the variables, so an entry may set or unset one for
  // itself and the next round starts clean.
  const struct {
    const char* name;
    std::function<std::string(std::string*)> folder;
  } folders[] = {
      {"home", [](std::string* why) { return winplat::HomeFolder(why); }},
      {"profile", [](std::string* why) { return winplat::SpecialFolder(CSIDL_PROFILE, false, why); }},
      {"data", [](std::string* why) { return winplat::SpecialFolder(CSIDL_APPDATA, false, why); }},
      {"data named by XDG_DATA_HOME",
       [this](std::string* why) {
         setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
         return winplat::SpecialFolder(CSIDL_APPDATA, true, why);
       }},
      {"documents",
       [](std::string* why) { return winplat::SpecialFolder(CSIDL_PERSONAL, false, why); }},
      {"autostart",
       [](std::string* why) { return winplat::SpecialFolder(CSIDL_STARTUP, false, why); }},
      {"runtime, session folder", [](std::string* why) { return winplat::RuntimeFolder(why); }},
      {"runtime named by XDG_STATE_HOME",
       [this](std::string* why) {
         // The session folder has to be gone for XDG_STATE_HOME to be consulted at all.
         unsetenv("XDG_RUNTIME_DIR");
         setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
         return winplat::RuntimeFolder(why);
       }},
  };
  // Two homes by eight lookups give sixteen rounds, and each must report the reason that belongs
  // to its HOME value.
  for (const auto& h : homes) {
    for (const auto& f : folders) {
      SCOPED_TRACE(std::string(f.name) + ", HOME=" + h.home);
      setenv("HOME", h.home, 1);
      unsetenv("XDG_DATA_HOME");
      unsetenv("XDG_STATE_HOME");
      setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
      std::string why;
      EXPECT_EQ("", f.folder(&why));
      EXPECT_EQ(h.why, why);
      EXPECT_EQ("", winplat::ConfigFolder());
      // These are the places a wrongly accepted lookup could have made: the folders named by the
      // variables, the session runtime folder and the relative home.
      for (const std::string& made : {root + "/data", root + "/run/tavlen", root + "/state", cwd + "/rel"})
        EXPECT_EQ(-1, access(made.c_str(), F_OK)) << made << " made";
    }
  }
  // The working folder belongs to the whole process, so it is put back for what runs later.
  ASSERT_EQ(0, chdir(here));

  // Unset, it is the home of the user's entry.
  unsetenv("HOME");
  const struct passwd* entry = getpwuid(getuid());
  ASSERT_NE(nullptr, entry);
  std::string why;
  EXPECT_EQ(std::string(entry->pw_dir), winplat::HomeFolder(&why));
  // XDG_DATA_HOME is still unset from the last round, so the default below the entry's home
  // applies.
  EXPECT_EQ(std::string(entry->pw_dir) + "/.local/share", winplat::SpecialFolder(CSIDL_APPDATA));
  setenv("HOME", (root + "/home").c_str(), 1);
}
