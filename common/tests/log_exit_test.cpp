// Lines still held in memory reach the file when the process ends.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "log_test_util.h"

extern char** environ;

namespace {

int RunChild(const std::string& home, const std::vector<std::string>& args) {
  const char* dir = getenv("TAVLEN_TEST_BINARY_DIR");
  std::string exe = std::string(dir ? dir : ".") + "/common_log_exit_child";
  std::vector<std::string> env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "TZ=UTC"};
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  argv.push_back(&exe[0]);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(LogAtExit, HeldLinesAreWrittenWhenTheProcessEnds) {
  std::string home = logtest::MakeTempDir("tavlen-log-exit");
  ASSERT_EQ(0, RunChild(home, {"5"}));
  std::string text = logtest::ReadFile(home + "/data/Zenvoro/Logs/tavlen_deamon.tlg");
  EXPECT_EQ(5, CountOf(text, "OmbrixCommon exit line "));
  EXPECT_NE(std::string::npos, text.find("OmbrixCommon exit line 5\n"));

  // 130 lines: the first 100 as one batch, the other 30 at exit; the shell extension's file.
  ASSERT_EQ(0, RunChild(home, {"130", "shell"}));
  text = logtest::ReadFile(home + "/data/Zenvoro/Logs/tavlen_shell.tlg");
  EXPECT_EQ(130, CountOf(text, "OmbrixCommon exit line "));
  EXPECT_LT(text.find("exit line 100\n"), text.find("exit line 101\n"));
}

// A thread may log while the process ends, after the statics made since the logging began are
// gone: an exit handler registered before the logging macro's first use still logs whole.
TEST(LogAtExit, AnExitHandlerLogsThroughTheMacroAfterTheStaticsMadeSinceAreGone) {
  std::string home = logtest::MakeTempDir("tavlen-log-exit");
  ASSERT_EQ(0, RunChild(home, {"3", "hook"}));
  const std::string text = logtest::ReadFile(home + "/data/Zenvoro/Logs/tavlen_deamon.tlg");
  EXPECT_EQ(3, CountOf(text, "OmbrixCommon exit line ")) << text;
  EXPECT_NE(std::string::npos, text.find("OmbrixCommon exit line 3\n")) << text;  // the handler's
}

// Four threads log at once; the log thread is stopped and the process ends: every line is in
// the file, each thread's in its order.
TEST(LogAtExit, BurstFromSeveralThreadsIsWrittenWhole) {
  std::string home = logtest::MakeTempDir("tavlen-log-exit");
  ASSERT_EQ(0, RunChild(home, {"2017", "threads"}));
  const std::string text = logtest::ReadFile(home + "/data/Zenvoro/Logs/tavlen_deamon.tlg");
  EXPECT_EQ(4 * 2017, CountOf(text, "OmbrixCommon exit t"));
  for (int t = 0; t < 4; ++t) {
    size_t pos = 0;
    for (int i = 1; i <= 2017; ++i) {
      const std::string want = "exit t" + std::to_string(t) + " line " + std::to_string(i) + "\n";
      const size_t at = text.find(want, pos);
      ASSERT_NE(std::string::npos, at) << want;
      pos = at + want.size();
    }
  }
}

}  // namespace
