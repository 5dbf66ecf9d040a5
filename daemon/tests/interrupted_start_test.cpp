// Ctrl-C typed on the terminal of a main job at any moment of its start, from before its
// controller exists to its first sync, ends the job: no script, no controller and no daemon is
// left running.  A controller whose script has already gone when it looks (the script ended as
// it was started) sees its job gone and starts nothing.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "main_jobs.h"
#include "terminal.h"

using namespace daemon_test;

namespace {

// How long what a stopped job started may take to go: the daemon's quit on a busy machine.
constexpr std::chrono::seconds kGoneBound{30};

class InterruptedStart : public MainJobs {
 protected:
  void TearDown() override {
    if (script > 0) {
      kill(-script, SIGKILL);
      WaitExit(script);
    }
    for (pid_t pid : ProcessesOf(user->home, "/tavlenctl")) kill(pid, SIGKILL);
    MainJobs::TearDown();
  }
  std::vector<std::string> JobArgv(const std::string& folder) const {
    return {"/bin/sh", std::string(getenv("TAVLEN_TEST_SOURCE_DIR")) + "/daemon/run-main-job.sh",
            fs::path(BinaryDir()).parent_path().string(), folder};
  }
  // Waits until no controller and no daemon of the user is left; says what is.
  ::testing::AssertionResult NothingLeft() {
    if (PollUntil([&] { return ProcessesOf(user->home, "/tavlenctl").empty(); }, kGoneBound) &&
        PollUntil([&] { return DaemonPids(user->home).empty(); }, kGoneBound))
      return ::testing::AssertionSuccess();
    const auto controllers = ProcessesOf(user->home, "/tavlenctl");
    const auto daemons = DaemonPids(user->home);
    for (pid_t pid : controllers) kill(pid, SIGKILL);
    for (pid_t pid : daemons) kill(pid, SIGKILL);
    return ::testing::AssertionFailure() << controllers.size() << " controllers and "
                                         << daemons.size() << " daemons outlived the job\n"
                                         << ReadFile(user->log);
  }

  pid_t script = -1;
};

// Whether `signal` waits to be taken by the process `pid` (one that has gone takes nothing).
bool SignalPending(pid_t pid, int signal) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
      if ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) return true;
  return false;
}

}  // namespace

TEST_F(InterruptedStart, CtrlCAtAnyMomentOfAJobsStartLeavesNothingRunning) {
  // The moments, each met as it comes: Ctrl-C follows at once.
  const struct {
    const char* moment;
    std::function<bool(Terminal&)> reached;
  } moments[] = {
      // As soon as the job's process leads the terminal: Ctrl-C reaches it from then on.
      {"as the job starts, before its controller exists",
       [&](Terminal& t) {
         return PollUntil([&] { return t.ForegroundGroup() == script; }, kGoneBound);
       }},
      {"once its controller is a process, before it holds Ctrl-C",
       [&](Terminal&) {
         return PollUntil([&] { return !ProcessesOf(user->home, "/tavlenctl").empty(); },
                          kGoneBound);
       }},
      {"once the daemon it launches is a process, before it answers",
       [&](Terminal&) {
         return PollUntil([&] { return !DaemonPids(user->home).empty(); }, kGoneBound);
       }},
      {"once signed in", [](Terminal& t) { return t.ReadUntil("signed in", kSyncBound); }},
      {"once syncing", [](Terminal& t) { return t.ReadUntil("syncing ", kSyncBound); }},
      {"once its first sync ended",
       [](Terminal& t) { return t.ReadUntil(" ended: ", kSyncBound); }},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(m.moment);
    Terminal terminal;
    ASSERT_TRUE(terminal.Opened()) << strerror(errno);
    script = SpawnLeadingTerminal(terminal, JobArgv(folderA), user->Env(), user->log, root);
    ASSERT_GT(script, 0);
    const bool reached = m.reached(terminal);
    // Ctrl-C as the terminal takes it: SIGINT to the job's whole process group.
    ASSERT_TRUE(terminal.Type("\x03"));
    EXPECT_TRUE(reached) << terminal.Said() << ReadFile(user->log);
    const int code = WaitExit(script, std::chrono::seconds(60));
    EXPECT_TRUE(code == 0 || code == 128 + SIGINT) << code << "\n" << ReadFile(user->log);
    if (code < 0) {
      kill(-script, SIGKILL);
      WaitExit(script);
    }
    script = -1;
    ASSERT_TRUE(NothingLeft()) << terminal.Said();
    WriteFile(user->log, "");
  }
}

// The script that starts a job's controller can be gone before the controller looks for it
// (Ctrl-C as it started, SIGKILL): the controller, told the script's pid, sees its job gone
// and starts no daemon, whatever process it was handed to.
TEST_F(InterruptedStart, AControllerWhoseScriptHasGoneAsItStartsStartsNothing) {
  const std::string ctl = BinaryDir() + "/tavlenctl";
  const std::string chain = "launch signin start " + folderA + " watch " + folderA;
  int out = -1;
  const pid_t shell = Spawn({"/bin/sh", "-c",
                             "TAVLEN_JOB_SCRIPT=$$ " + ctl + " --job " + chain + " & exit 0"},
                            user->Env(), user->log, &out);
  ASSERT_GT(shell, 0);
  EXPECT_EQ(0, WaitExit(shell));
  ProcessOutput output(out, kSyncBound);
  // The controller, once it has looked, says so and ends.
  EXPECT_TRUE(PollUntil(
      [&] {
        return ReadFile(user->log).find("the job that started this controller has gone") !=
               std::string::npos;
      },
      kGoneBound))
      << ReadFile(user->log);
  EXPECT_TRUE(NothingLeft());
}

// Ctrl-C can end the script before it hands it on (it came before the script's traps were set)
// while its controller, which took it too, holds a daemon it started and has connected to: the
// controller, whose script would have quit that daemon, waits for the script's word, sees its
// job gone and quits the daemon itself.
TEST_F(InterruptedStart, ACtrlCThatEndsTheScriptBeforeItHandsItOnLeavesNothingRunning) {
  const std::string gate = root + "/gate";
  fs::create_directories(gate);
  for (const char* point : {"signin", "start"}) {
    SCOPED_TRACE(point);
    WriteFile(gate + "/" + point, "");
    Job job;
    ASSERT_NO_FATAL_FAILURE(StartJob(&job, folderA, {"TAVLEN_TEST_STEP_GATE=" + gate}));
    script = job.pid;
    ASSERT_TRUE(WaitForPath(gate + "/" + point + ".reached")) << ReadFile(user->log);
    const std::vector<pid_t> controllers = ProcessesOf(user->home, "/tavlenctl");
    ASSERT_EQ(1u, controllers.size());
    // The controller has taken the Ctrl-C before the script ends, with no trap to run.
    ASSERT_EQ(0, kill(script, SIGSTOP));
    ASSERT_EQ(0, kill(controllers[0], SIGINT));
    EXPECT_TRUE(PollUntil([&] { return !SignalPending(controllers[0], SIGINT); }, kGoneBound));
    ASSERT_EQ(0, kill(script, SIGKILL));
    WaitExit(script);
    script = -1;
    fs::remove(gate + "/" + point);
    ASSERT_TRUE(NothingLeft());
    WriteFile(user->log, "");
  }
}
