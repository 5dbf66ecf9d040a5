// A test process that ends before its teardown could end what it started (killed by the test
// runner at its time limit, or ended with its main job still running) leaves no process of its
// temporary home behind: the main job's script, its controller and the daemon all end with it.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>

#include "daemon_test_env.h"

namespace {

using namespace daemon_test;

const char kRootVariable[] = "TAVLEN_TEST_LEFT_ROOT";
const char kEndVariable[] = "TAVLEN_TEST_LEFT_END";

// The test process run as the child of the test below: it starts a main job in a process group
// of its own, as a terminal does, its output in a file (a job whose reader is gone would end at
// its next line), waits until the job's first sync has ended, says so with a file, and then ends
// as the row asks ("return": at once, the job still running) or waits until killed.
TEST(TestProcessChild, DISABLED_StartsAMainJobAndEndsWithoutATeardown) {
  const char* root = getenv(kRootVariable);
  const char* end = getenv(kEndVariable);
  ASSERT_TRUE(root && end);
  Instance user(root, "user", std::string(root) + "/drive");
  user.extraEnv["TAVLEN_TEST_CPU_LOAD"] = "0";
  const std::string script =
      std::string(getenv("TAVLEN_TEST_SOURCE_DIR")) + "/daemon/run-main-job.sh";
  const std::string build = fs::path(BinaryDir()).parent_path().string();
  int error = 0;
  const pid_t job = SpawnJob({"/bin/sh", script, build, std::string(root) + "/folder"},
                             user.Env(), user.log, nullptr, &error);
  ASSERT_GT(job, 0) << strerror(error);
  ASSERT_TRUE(PollUntil([&] { return ReadFile(user.log).find(" ended: ") != std::string::npos; },
                        std::chrono::seconds(120)))
      << ReadFile(user.log);
  ASSERT_EQ(1u, DaemonPids(user.home).size());
  WriteFile(std::string(root) + "/ready", "");
  if (std::string(end) == "return") return;
  int never[2];
  ASSERT_EQ(0, pipe(never));
  char byte;
  while (read(never[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

struct Ending {
  const char* name;
  bool killed;  // by SIGKILL, as the runner ends a test at its time limit
};

TEST(ATestProcessThatEndsBeforeItsTeardown, LeavesNoProcessOfItsHomeRunning) {
  for (const Ending& ending : {Ending{"return", false}, Ending{"kill", true}}) {
    SCOPED_TRACE(ending.name);
    const std::string root = MakeTempRoot("leftover");
    ASSERT_FALSE(root.empty());
    const std::string home = root + "/user-home";
    const std::string log = root + "/child.out";
    const pid_t child = Spawn(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=TestProcessChild.DISABLED_StartsAMainJobAndEndsWithoutATeardown"},
        EnvWith({{kRootVariable, root}, {kEndVariable, ending.name}}), log);
    ASSERT_GT(child, 0);
    const bool ready = WaitForPath(root + "/ready", std::chrono::seconds(120));
    EXPECT_TRUE(ready) << ReadFile(log);
    if (ready && ending.killed) {
      EXPECT_FALSE(ProcessesOf(home).empty());
    }
    if (!ready || ending.killed) kill(child, SIGKILL);
    EXPECT_EQ(ending.killed ? 128 + SIGKILL : 0, WaitExit(child)) << ReadFile(log);
    EXPECT_TRUE(PollUntil([&] { return ProcessesOf(home).empty(); }, std::chrono::seconds(20)))
        << "left running:\n" << EndProcessesOf(home);
    EndProcessesOf(home);
    std::system(("rm -rf " + root).c_str());
  }
}

}  // namespace
