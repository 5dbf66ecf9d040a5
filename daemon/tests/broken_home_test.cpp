// A home whose data folder cannot be made (~/.local is a file): every program and route that
// needs it ends with the folder it could not make and why, and makes nothing outside the home;
// none asks for a password, makes the sync folder or says it syncs before it finds that out.
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>

#include "daemon/ctl/CtlInstance.h"
#include "daemon_test_env.h"

using namespace daemon_test;

namespace {

// A name that a program which joined its names to an empty data folder would make at the root.
const char kAtTheRoot[] = "/Zenvoro";

// Each program ends at once on such a home; one still running after this is not ending.
const std::chrono::seconds kEndBound(20);

std::string SourceDir() {
  const char* dir = getenv("TAVLEN_TEST_SOURCE_DIR");
  return dir ? dir : "..";
}

class BrokenHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempRoot("brokenhome");
    ASSERT_FALSE(root_.empty());
    home_ = root_ + "/home";
    for (const std::string& folder : {home_, root_ + "/run", root_ + "/cwd"})
      ASSERT_EQ(0, mkdir(folder.c_str(), 0700)) << folder;
    WriteFile(home_ + "/.local", "a file where the data folder's parent belongs");
    // As root a stray mkdir at the root would succeed: the programs run as an ordinary user,
    // for whom it fails, so that a fault shows in what they say and makes nothing.
    if (geteuid() == 0) {
      const struct passwd* nobody = getpwnam("nobody");
      if (!nobody || WithoutOverride().empty()) GTEST_SKIP() << "no unprivileged user to run as";
      uid_ = nobody->pw_uid;
      gid_ = nobody->pw_gid;
      boost::system::error_code ec;
      for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec))
        ASSERT_EQ(0, lchown(it->path().c_str(), uid_, gid_));
      ASSERT_EQ(0, chown(root_.c_str(), uid_, gid_));
      if (Run({"/bin/test", "-x", BinaryDir() + "/tavlenctl"}, {}).code != 0)
        GTEST_SKIP() << "the build folder is closed to the unprivileged user";
    }
    rootExisted_ = access(kAtTheRoot, F_OK) == 0;
  }
  void TearDown() override {
    // A program that ran on in spite of the broken home (a fault) does not outlive the test.
    if (!home_.empty())
      for (pid_t pid : ProcessesOf(home_)) kill(pid, SIGKILL);
    if (root_.size() > 8) fs::remove_all(root_);
  }

  // argv as the ordinary user runs it.
  std::vector<std::string> AsUser(std::vector<std::string> argv) const {
    if (uid_ != 0) {
      const std::vector<std::string> drop = {WithoutOverride(), "--reuid=" + std::to_string(uid_),
                                             "--regid=" + std::to_string(gid_), "--clear-groups",
                                             "--"};
      argv.insert(argv.begin(), drop.begin(), drop.end());
    }
    return argv;
  }
  // The home and `extra` variables, and nothing of the caller's own folders.
  std::vector<std::string> Env(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> vars = {
        {"HOME", home_},        {"XDG_DATA_HOME", ""},   {"XDG_CONFIG_HOME", ""},
        {"XDG_STATE_HOME", ""}, {"XDG_CACHE_HOME", ""},  {"XDG_RUNTIME_DIR", ""},
        {"DISPLAY", ""},        {"WAYLAND_DISPLAY", ""}, {"TAVLEN_DRIVE_FOLDER", ""}};
    for (const auto& e : extra) vars[e.first] = e.second;
    std::vector<std::string> env;
    for (const std::string& entry : EnvWith(vars))
      if (entry.back() != '=') env.push_back(entry);  // an empty variable is an unset one here
    return env;
  }

  // Runs argv (as the ordinary user) in an empty working folder, with the home and `extra`
  // variables and nothing of the caller's own folders, `input` on standard input.
  Ran Run(std::vector<std::string> argv, const std::map<std::string, std::string>& extra,
          const std::string& input = "") {
    argv = AsUser(argv);
    const std::vector<std::string> env = Env(extra);
    const std::string in = root_ + "/in", log = root_ + "/out";
    WriteFile(in, input);
    const Ran ran = RunWithFiles(argv, env, in, log, root_ + "/cwd", kEndBound);
    unlink(in.c_str());
    unlink(log.c_str());
    return ran;
  }

  std::string root_, home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool rootExisted_ = false;
};

TEST_F(BrokenHome, EveryRouteSaysTheFolderItCouldNotMakeAndMakesNothingOutsideTheHome) {
  const std::string ctl = BinaryDir() + "/tavlenctl";
  const std::string run = root_ + "/run", box = root_ + "/Box";
  const std::string why =
      "cannot make the folder " + home_ + "/.local: a file of that name is in the way";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string line;  // the line that says what could not be made and why
  };
  const Case cases[] = {
      {"the password, first start",
       {ctl, "passwd", "--if-unset", "10001"},
       {},
       "tavlenctl: the drive service cannot be opened: " + why},
      {"the password",
       {ctl, "passwd"},
       {},
       "tavlenctl: the drive service cannot be opened: " + why},
      {"launch without a runtime folder",
       {ctl, "launch", "status"},
       {},
       "tavlenctl: the daemon's socket cannot be made: " + why},
      {"launch with a runtime folder",
       {ctl, "launch", "status"},
       {{"XDG_RUNTIME_DIR", run}},
       "tavlenctl: the daemon is not started: " + why},
      {"another folder's instance",
       {ctl, "--instance", box, "launch", "status"},
       {},
       "tavlenctl: the instance's folders under " + home_ + "/.local/share/Zenvoro/instances/" +
           tavlenctl::InstanceId(box) + ": " + why},
      {"the main job, as scripts/run.sh --headless starts it",
       {"/bin/sh", SourceDir() + "/daemon/run-main-job.sh", BinaryDir() + "/.."},
       {},
       "tavlenctl: the daemon's socket cannot be made: " + why},
      {"the main job with a runtime folder",
       {"/bin/sh", SourceDir() + "/daemon/run-main-job.sh", BinaryDir() + "/.."},
       {{"XDG_RUNTIME_DIR", run}},
       "tavlenctl: the daemon is not started: " + why},
      {"the main job on another folder",
       {"/bin/sh", SourceDir() + "/daemon/run-main-job.sh", BinaryDir() + "/..", box},
       {{"XDG_RUNTIME_DIR", run}},
       "tavlenctl: the instance's folders under " + home_ + "/.local/share/Zenvoro/instances/" +
           tavlenctl::InstanceId(box) + ": " + why},
      {"the daemon",
       {BinaryDir() + "/tavlen_daemon"},
       {{"XDG_RUNTIME_DIR", run}},
       "tavlen_daemon: cannot start: " + why},
      {"the desktop application",
       {BinaryDir() + "/tavlendesk"},
       {},
       "tavlendesk: cannot start: " + why},
      {"the desktop application with a runtime folder",
       {BinaryDir() + "/tavlendesk"},
       {{"XDG_RUNTIME_DIR", run}},
       "tavlendesk: cannot start: " + why},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = Run(c.argv, c.env, "a password\n");
    EXPECT_EQ(1, ran.code) << ran.out;
    EXPECT_NE(std::string::npos, ran.out.find(c.line + "\n")) << ran.out;
    EXPECT_EQ(std::string::npos, ran.out.find(std::string(" ") + kAtTheRoot)) << ran.out;
    EXPECT_EQ(rootExisted_, access(kAtTheRoot, F_OK) == 0) << "made at the root";
    EXPECT_TRUE(fs::is_empty(root_ + "/cwd")) << "made in the working folder";
    EXPECT_EQ("a file where the data folder's parent belongs", ReadFile(home_ + "/.local"));
    // The sync folder is made, and the job says it syncs, only once the job can run.
    EXPECT_EQ(std::string::npos, ran.out.find("syncing")) << ran.out;
    for (const std::string& folder : {home_ + "/Tavlen同步盘", box})
      EXPECT_FALSE(fs::exists(folder)) << folder << " made";
  }
}

// What argv (as the ordinary user, with the home's variables) writes on a terminal until it ends,
// or until it asks for a password: then it is ended, and what it said so far is returned.
// Nobody types anything.
std::string OnATerminalUntilAsked(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, const std::string& cwd) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "(no terminal)";
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) return "(no terminal)";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&actions, terminal, fd);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(terminal);
  std::string said;
  const auto deadline = Clock::now() + kEndBound;
  while (rc == 0 && Clock::now() < deadline) {
    if (said.find("assword: ") != std::string::npos || said.find("Again: ") != std::string::npos) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    char buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // the program ended: its terminal closed
    said.append(buf, static_cast<size_t>(n));
  }
  if (rc == 0 && WaitExit(pid, std::chrono::seconds(5)) < 0) kill(pid, SIGKILL);
  close(master);
  return rc == 0 ? said : "(not started)";
}

// On a terminal, the password verbs say that the drive cannot be opened before they ask for a
// password: nobody types one (twice) only to learn that it could not be kept.
TEST_F(BrokenHome, ThePasswordVerbsSayTheDriveCannotBeOpenedBeforeAskingForAPassword) {
  const std::string ctl = BinaryDir() + "/tavlenctl";
  const std::string line = "tavlenctl: the drive service cannot be opened: cannot make the folder " +
                           home_ + "/.local: a file of that name is in the way";
  const std::vector<std::string> verbs[] = {
      {ctl, "passwd"},
      {ctl, "passwd", "--if-unset"},
      {ctl, "qr-confirm", "0123456789abcdef0123456789abcdef", "10001"},
  };
  for (const auto& argv : verbs) {
    SCOPED_TRACE(argv[1]);
    const std::string said = OnATerminalUntilAsked(AsUser(argv), Env({}), root_ + "/cwd");
    EXPECT_EQ(std::string::npos, said.find("assword: ")) << said;
    EXPECT_NE(std::string::npos, said.find(line)) << said;
  }
}

}  // namespace
