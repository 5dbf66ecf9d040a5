// A home whose data folder cannot be made (~/.local is a file), and a HOME that names no home
// (empty, or not an absolute path): every program and route that needs the home ends with what
// is wrong, and makes nothing outside the home: not at the file system's root, not in the
// working folder; none asks for a password, makes the sync folder or says it syncs before it
// finds that out.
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

// Names that a program which joined its names to an empty data folder or home would make at
// the root: the product's folders, the data folder's parent and the default sync folder.
const char* const kAtTheRoot[] = {"/Zenvoro", "/.local", "/Tavlen同步盘"};

// Each program ends at once on such a home; one still running after this is not ending.
const std::chrono::seconds kEndBound(20);

// Marks the processes a test started (and what they started), for its teardown.
const char kStartedBy[] = "TAVLEN_BROKEN_HOME_TEST";

std::string SourceDir() {
  const char* dir = getenv("TAVLEN_TEST_SOURCE_DIR");
  return dir ? dir : "..";
}

class BrokenHome : public ::testing::Test {
 protected:
  // A way to the home's data folder: its first program, as it names itself in "<program>:
  // cannot start", and what it says before why the data folder's parent cannot be made.
  struct Route {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string program;
    std::string saysWhy;
  };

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
    for (const char* name : kAtTheRoot) rootHad_.push_back(access(name, F_OK) == 0);
  }
  void TearDown() override {
    // A program that ran on in spite of the broken home (a fault) does not outlive the test.
    if (!root_.empty())
      for (pid_t pid : StartedHere()) kill(pid, SIGKILL);
    if (root_.size() > 8) fs::remove_all(root_);
  }

  std::vector<Route> Routes() const {
    const std::string ctl = BinaryDir() + "/tavlenctl";
    const std::string run = root_ + "/run", box = root_ + "/Box";
    return {
        {"the password, first start",
         {ctl, "passwd", "--if-unset", "10001"},
         {},
         "tavlenctl",
         "tavlenctl: the drive service cannot be opened: "},
        {"the password", {ctl, "passwd"}, {}, "tavlenctl",
         "tavlenctl: the drive service cannot be opened: "},
        {"the password helper on its own",
         {BinaryDir() + "/tavlenctl-passwords", "passwd"},
         {},
         "tavlenctl-passwords",
         "tavlenctl: the drive service cannot be opened: "},
        {"launch without a runtime folder",
         {ctl, "launch", "status"},
         {},
         "tavlenctl",
         "tavlenctl: the daemon's socket cannot be made: "},
        {"launch with a runtime folder",
         {ctl, "launch", "status"},
         {{"XDG_RUNTIME_DIR", run}},
         "tavlenctl",
         "tavlenctl: the daemon is not started: "},
        {"another folder's instance",
         {ctl, "--instance", box, "launch", "status"},
         {},
         "tavlenctl",
         "tavlenctl: the instance's folders under " + home_ + "/.local/share/Zenvoro/instances/" +
             tavlenctl::InstanceId(box) + ": "},
        // A job takes its folder in the user's list of synced folders (under ~/.local/state)
        // before it makes the folder or starts a daemon.
        {"the main job, as scripts/run.sh --headless starts it",
         {"/bin/sh", SourceDir() + "/daemon/run-main-job.sh", BinaryDir() + "/.."},
         {},
         "run-main-job",
         "tavlenctl: cannot sync " + home_ + "/Tavlen同步盘/10001: "},
        {"the main job with a runtime folder",
         {"/bin/sh", SourceDir() + "/daemon/run-main-job.sh", BinaryDir() + "/.."},
         {{"XDG_RUNTIME_DIR", run}},
         "run-main-job",
         "tavlenctl: cannot sync " + home_ + "/Tavlen同步盘/10001: "},
        {"the main job on another folder",
         {"/bin/sh", SourceDir() + "/daemon/run-main-job.sh", BinaryDir() + "/..", box},
         {{"XDG_RUNTIME_DIR", run}},
         "run-main-job",
         "tavlenctl: cannot sync " + box + ": "},
        {"the daemon",
         {BinaryDir() + "/tavlen_daemon"},
         {{"XDG_RUNTIME_DIR", run}},
         "tavlen_daemon",
         "tavlen_daemon: cannot start: "},
        {"the desktop application",
         {BinaryDir() + "/tavlendesk"},
         {},
         "tavlendesk",
         "tavlendesk: cannot start: "},
        {"the desktop application with a runtime folder",
         {BinaryDir() + "/tavlendesk"},
         {{"XDG_RUNTIME_DIR", run}},
         "tavlendesk",
         "tavlendesk: cannot start: "},
    };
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
        {"DISPLAY", ""},        {"WAYLAND_DISPLAY", ""}, {"TAVLEN_DRIVE_FOLDER", ""},
        {kStartedBy, root_}};
    for (const auto& e : extra) vars[e.first] = e.second;
    std::vector<std::string> env;
    // An empty variable is an unset one here; an empty HOME is a case of its own.
    for (const std::string& entry : EnvWith(vars))
      if (entry.back() != '=' || entry == "HOME=") env.push_back(entry);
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

  // The route ended with `line`, and nothing was made outside the home.
  void ExpectRefusedMakingNothing(const Ran& ran, const std::string& line) {
    EXPECT_EQ(1, ran.code) << ran.out;
    EXPECT_NE(std::string::npos, ran.out.find(line + "\n")) << ran.out;
    for (size_t i = 0; i < rootHad_.size(); ++i) {
      EXPECT_EQ(std::string::npos, ran.out.find(std::string(" ") + kAtTheRoot[i])) << ran.out;
      EXPECT_EQ(rootHad_[i], access(kAtTheRoot[i], F_OK) == 0) << "made at the root";
    }
    EXPECT_TRUE(fs::is_empty(root_ + "/cwd")) << "made in the working folder";
    EXPECT_EQ("a file where the data folder's parent belongs", ReadFile(home_ + "/.local"));
    // The sync folder is made, and the job says it syncs, only once the job can run.
    EXPECT_EQ(std::string::npos, ran.out.find("syncing")) << ran.out;
    for (const std::string& folder : {home_ + "/Tavlen同步盘", root_ + "/Box"})
      EXPECT_FALSE(fs::exists(folder)) << folder << " made";
  }

  // The processes whose environment holds this test's mark.
  std::vector<pid_t> StartedHere() const {
    const std::string mark = std::string(kStartedBy) + "=" + root_ + '\0';
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc) return pids;
    while (dirent* e = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid > 0 && ReadFile(std::string("/proc/") + e->d_name + "/environ").find(mark) !=
                         std::string::npos)
        pids.push_back(pid);
    }
    closedir(proc);
    return pids;
  }

  std::string root_, home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<bool> rootHad_;
};

TEST_F(BrokenHome, EveryRouteSaysTheFolderItCouldNotMakeAndMakesNothingOutsideTheHome) {
  const std::string why =
      "cannot make the folder " + home_ + "/.local: a file of that name is in the way";
  for (const Route& r : Routes()) {
    SCOPED_TRACE(r.name);
    ExpectRefusedMakingNothing(Run(r.argv, r.env, "a password\n"), r.saysWhy + why);
  }
}

// An empty HOME would put the data folder and the sync folder at the file system's root, a
// relative one in whatever folder a program runs in: every route refuses either at its start.
TEST_F(BrokenHome, AHomeVariableThatNamesNoHomeIsRefusedByEveryRouteBeforeItMakesAnything) {
  const struct {
    const char* value;
    const char* why;
  } homes[] = {
      {"", "HOME is empty: it names no home folder"},
      {"home", "HOME is \"home\", not an absolute path: it names no home folder"},
  };
  for (const auto& home : homes) {
    for (const Route& r : Routes()) {
      SCOPED_TRACE(std::string(r.name) + ", HOME=" + home.value);
      std::map<std::string, std::string> env = r.env;
      env["HOME"] = home.value;
      ExpectRefusedMakingNothing(Run(r.argv, env, "a password\n"),
                                 r.program + ": cannot start: " + home.why);
    }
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
