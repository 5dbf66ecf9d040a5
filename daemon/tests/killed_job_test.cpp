// A main job that goes in a way its script's traps never see leaves neither its controller nor
// its daemon behind: the script killed with SIGKILL, the controller hung up while the script
// cannot act, the job's terminal closed under it.  A plain watch whose terminal closes just
// ends: the daemon it watches is not its to quit.
#include <gtest/gtest.h>

#include <signal.h>

#include "main_jobs.h"
#include "terminal.h"

using namespace daemon_test;

namespace {

// How long a job's controller and daemon may take to go once the job has gone: the daemon's
// quit on a busy machine included, far more than it takes when the controller sees its job go.
constexpr std::chrono::seconds kGoneBound{30};

class KilledJob : public MainJobs {
 protected:
  void TearDown() override {
    // What this test started on a terminal and what outlived it is ended here (a daemon left
    // behind is said and ended by the fixture).
    if (scriptStopped > 0) kill(scriptStopped, SIGCONT);
    if (spawned > 0) {
      kill(-spawned, SIGKILL);
      WaitExit(spawned);
    }
    MainJobs::TearDown();
  }

  pid_t StartOn(const Terminal& terminal, const std::vector<std::string>& argv) {
    return SpawnOnTerminal(terminal, argv, user->Env(), user->log);
  }
  std::vector<std::string> JobArgv(const std::string& folder) const {
    return {"/bin/sh", std::string(getenv("TAVLEN_TEST_SOURCE_DIR")) + "/daemon/run-main-job.sh",
            fs::path(BinaryDir()).parent_path().string(), folder};
  }

  // The job's own controller (the one that watches for it): its process id, or -1.
  pid_t JobController() {
    const std::vector<pid_t> found = ProcessesOf(user->home, "/tavlenctl");
    EXPECT_EQ(1u, found.size());
    return found.size() == 1 ? found[0] : -1;
  }
  // Waits, at most kGoneBound, until no controller and no daemon of the user is left.
  ::testing::AssertionResult NothingLeft() {
    if (PollUntil([&] { return ProcessesOf(user->home, "/tavlenctl").empty(); }, kGoneBound) &&
        PollUntil([&] { return DaemonPids(user->home).empty(); }, kGoneBound))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << ProcessesOf(user->home, "/tavlenctl").size() << " controllers and "
           << DaemonPids(user->home).size() << " daemons outlived the job\n"
           << ReadFile(user->log);
  }
  // Starts job A and waits until its first sync has ended.
  void StartA() {
    WriteFile(folderA + "/first.txt", "synced at the start");
    ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
    ASSERT_TRUE(jobA.output->WaitForTimes(" ended: ", 1)) << jobA.output->Text();
    ASSERT_EQ(1u, DaemonPids(user->home).size());
  }
  // The job's script is gone: its output closes once its controller has gone too.
  void Forget(Job& job) {
    job.pid = -1;
    for (pid_t ctl : ProcessesOf(user->home, "/tavlenctl")) kill(ctl, SIGKILL);
    job.output.reset();
  }

  pid_t scriptStopped = -1;  // a script this test stopped
  pid_t spawned = -1;        // a job or watch this test started on a terminal
};

// SIGKILL skips the script's traps: its controller, left alone, quits the daemon itself.
TEST_F(KilledJob, AJobWhoseScriptIsKilledLeavesNoControllerAndNoDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  ASSERT_GT(JobController(), 0);
  ASSERT_EQ(0, kill(jobA.pid, SIGKILL));
  EXPECT_EQ(128 + SIGKILL, WaitExit(jobA.pid));
  EXPECT_TRUE(NothingLeft());
  Forget(jobA);
}

// The controller hung up while its script cannot act (stopped): the controller quits the daemon
// and ends as hung up; the script, let go, ends with the controller's status.
TEST_F(KilledJob, AJobsControllerHungUpQuitsTheDaemonItself) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  const pid_t controller = JobController();
  ASSERT_GT(controller, 0);
  ASSERT_EQ(0, kill(jobA.pid, SIGSTOP));
  scriptStopped = jobA.pid;
  ASSERT_EQ(0, kill(controller, SIGHUP));
  EXPECT_TRUE(NothingLeft());
  kill(jobA.pid, SIGCONT);
  scriptStopped = -1;
  EXPECT_EQ(128 + SIGHUP, WaitExit(jobA.pid)) << jobA.output->Text();
  jobA.pid = -1;
  EXPECT_NE(std::string::npos, ReadFile(user->log).find("the daemon is asked to quit"))
      << ReadFile(user->log);
}

// The job's terminal is closed under it while no hang-up reaches the job (its terminal is not
// the job's controlling one, as after the script was killed and the shell took the terminal
// back): the controller's next line cannot be written, and it quits the daemon.  A plain watch
// on such a terminal ends the same way, and leaves the daemon running.
TEST_F(KilledJob, AJobWhoseTerminalClosesLeavesNoDaemonAndAPlainWatchJustEnds) {
  const struct {
    const char* what;
    bool job;  // the main job on the terminal, else a plain watch beside job A
  } cases[] = {{"the main job", true}, {"a plain watch", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Terminal terminal;
    ASSERT_TRUE(terminal.Opened()) << strerror(errno);
    if (c.job) {
      WriteFile(folderA + "/first.txt", "synced at the start");
      spawned = StartOn(terminal, JobArgv(folderA));
      ASSERT_GT(spawned, 0);
      ASSERT_TRUE(terminal.ReadUntil(" ended: ", kSyncBound)) << terminal.Said();
    } else {
      ASSERT_NO_FATAL_FAILURE(StartA());
      spawned = StartOn(terminal, {BinaryDir() + "/tavlenctl", "--instance", folderA, "watch",
                                   folderA});
      ASSERT_GT(spawned, 0);
      // Connected: the daemon's state is asked first, and a pause is said at once.
      ASSERT_EQ(0, Ctl(folderA, {"pause"}).code);
      ASSERT_TRUE(terminal.ReadUntil("syncing is paused", kSyncBound)) << terminal.Said();
      ASSERT_EQ(0, Ctl(folderA, {"resume"}).code);
    }
    terminal.Close();
    // Something to say: a change that the daemon syncs.
    WriteFile(folderA + std::string("/written-after-") + (c.job ? "job" : "watch") + ".txt",
              "written once the terminal was closed");
    const int code = WaitExit(spawned, kSyncBound + kGoneBound);
    EXPECT_EQ(128 + SIGHUP, code) << ReadFile(user->log);
    if (code < 0) {  // it runs on: ended here
      kill(-spawned, SIGKILL);
      WaitExit(spawned);
    }
    spawned = -1;
    if (c.job) {
      EXPECT_TRUE(NothingLeft());
    } else {
      EXPECT_EQ(1u, DaemonPids(user->home).size()) << "the watch quit a daemon not its own";
    }
  }
}

}  // namespace
