// The update program as the desktop application starts it: from a build tree it finds its
// window's layout beside itself and shows the offered update; a start that cannot show a window
// ends with 255 and says why on stderr and in its log.
#include "updater_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "updater/UpdaterInstance.h"

extern char** environ;

namespace {

using updatertest::Fields;
namespace fs = std::filesystem;

// A program run with its own folders, its output and errors in one file.
struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  ~Started() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (pidfd >= 0) close(pidfd);
  }
  // Waits up to ms for the program's end: its exit code, or -1 while it runs.
  int WaitEnd(int ms) {
    pollfd p = {pidfd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

class ProgramTest : public updatertest::UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    run_ = root_ + "/run";
    fs::create_directories(run_);
    chmod(run_.c_str(), 0700);
    output_ = root_ + "/program.out";
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    savedRun_ = old ? old : "";
    // This process asks the program's instance to show its window, in the program's folder.
    setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
  }
  void TearDown() override {
    if (savedRun_.empty())
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", savedRun_.c_str(), 1);
    UpdaterTest::TearDown();
  }

  // The environment of a user's session: this test's folders, no layout folder named, no
  // installation prefix, an offscreen display.
  std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) const {
    std::map<std::string, std::string> vars = {{"HOME", root_},
                                               {"XDG_DATA_HOME", root_ + "/data"},
                                               {"XDG_RUNTIME_DIR", run_},
                                               {"QT_QPA_PLATFORM", "offscreen"}};
    for (const auto& e : extra) vars[e.first] = e.second;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (vars.count(name) || name == "TAVLEN_UPGRADER_LAYOUTS" || name == "TAVLEN_INSTALL_PREFIX")
        continue;
      env.push_back(entry);
    }
    for (const auto& v : vars) env.push_back(v.first + "=" + v.second);
    return env;
  }

  void Start(Started& s, const std::string& program,
             const std::map<std::string, std::string>& extra = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env = Environment(extra);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string path = program, key = "-tavlen";
    char* argv[] = {&path[0], &key[0], nullptr};
    ASSERT_EQ(0, posix_spawn(&s.pid, program.c_str(), &actions, nullptr, argv, envp.data()));
    posix_spawn_file_actions_destroy(&actions);
    s.pidfd = static_cast<int>(syscall(SYS_pidfd_open, s.pid, 0));
    ASSERT_GE(s.pidfd, 0);
  }

  std::string LogText() const { return ReadFile(root_ + "/data/Zenvoro/Logs/TavlenUpgrader.log"); }

  std::string run_, output_, savedRun_;
};

TEST_F(ProgramTest, FromTheBuildTreeTheProgramFindsItsLayoutBesideItselfAndShowsTheOffer) {
  WriteDescriptor(Fields());
  Started updater;
  ASSERT_NO_FATAL_FAILURE(Start(updater, TAVLEN_UPGRADER_PROGRAM));
  // Its window listens for a second start's request once it was made from the layout.
  int ended = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool shown = false;
  while (!(shown = VurUrar::Update::AskRunningInstanceToShow()) &&
         std::chrono::steady_clock::now() < deadline) {
    ended = updater.WaitEnd(20);
    if (ended >= 0) break;
  }
  ASSERT_TRUE(shown) << "ended with " << ended << ": " << ReadFile(output_);
  // The window reads the offer (and removes its file) once it was made.
  while (fs::exists(config_.DescriptorPath()) && std::chrono::steady_clock::now() < deadline &&
         updater.WaitEnd(20) < 0) {
  }
  EXPECT_FALSE(fs::exists(config_.DescriptorPath())) << "the offer was not read";
  EXPECT_EQ(-1, updater.WaitEnd(0)) << "the window stays for the person";
  EXPECT_EQ("", LogText());
}

// Each start that cannot make its window ends at once with 255 and names the reason and the
// folders it looked in, on stderr and in the log, which only the user may read.
TEST_F(ProgramTest, AStartWithoutItsLayoutSaysWhereItLookedOnStderrAndInTheLog) {
  const std::string empty = root_ + "/no-layouts";
  fs::create_directories(empty);
  // A copy of the program in a folder with no layouts beside it and no installation around it.
  const std::string alone = root_ + "/alone";
  fs::create_directories(alone);
  fs::copy_file(TAVLEN_UPGRADER_PROGRAM, alone + "/TavlenUpgrader");
  const struct {
    const char* what;
    std::string program;
    std::map<std::string, std::string> env;
    std::string looked;
  } cases[] = {
      {"a named layout folder without the layout", TAVLEN_UPGRADER_PROGRAM,
       {{"TAVLEN_UPGRADER_LAYOUTS", empty}}, empty},
      {"no layouts beside the program", alone + "/TavlenUpgrader", {}, alone + "/layouts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteDescriptor(Fields());
    const std::string logBefore = LogText();
    Started updater;
    ASSERT_NO_FATAL_FAILURE(Start(updater, c.program, c.env));
    EXPECT_EQ(255, updater.WaitEnd(60000));
    const std::string reason = "no window layout Updater.xml in " + c.looked;
    const std::string said = ReadFile(output_);
    EXPECT_NE(std::string::npos, said.find("TavlenUpgrader: " + reason)) << said;
    const std::string log = LogText();
    ASSERT_GT(log.size(), logBefore.size());
    EXPECT_NE(std::string::npos, log.find(reason, logBefore.size())) << log;
    struct stat st;
    ASSERT_EQ(0, stat((root_ + "/data/Zenvoro/Logs/TavlenUpgrader.log").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }
}

}  // namespace
