// The last line of the main job stopped as Ctrl-C stops it: it says the folder agrees with the
// drive only when no change is known to wait, and a file written just before the stop is a
// change made since the last sync that was not synced yet.  However the job ends, its daemon
// does not outlive it.
#include <gtest/gtest.h>

#include <signal.h>

#include "main_jobs.h"

using namespace daemon_test;

namespace {

class StoppedJob : public MainJobs {
 protected:
  // Stops A's job as Ctrl-C does; its last line.
  std::string StopA() {
    kill(-jobA.pid, SIGINT);
    EXPECT_EQ(0, WaitExit(jobA.pid, std::chrono::seconds(60))) << jobA.output->Text();
    jobA.pid = -1;
    return LastLineOf(*jobA.output);
  }
};

// The job's sync and the run that verifies it have ended, so that nothing runs when the file is
// written: the file waits for the quiet after a change, and the stop comes well within it.
TEST_F(StoppedJob, AJobStoppedRightAfterAWriteSaysTheChangeWasNotSyncedYet) {
  WriteFile(folderA + "/first.txt", "synced at the start");
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: no differences, the folder agrees", 1))
      << jobA.output->Text();

  WriteFile(folderA + "/written.txt", "written just before Ctrl-C");
  const std::string last = StopA();
  EXPECT_EQ(0u, last.find("the folder does not agree with the drive yet: changes to 1 item made "
                          "since the last sync were not synced yet ("))
      << jobA.output->Text();
  EXPECT_EQ(std::string::npos, last.find("agrees")) << last;
}

// Stopped with nothing written since its last sync, the job says the folder agrees.
TEST_F(StoppedJob, AJobStoppedWithNothingChangedSaysTheFolderAgrees) {
  WriteFile(folderA + "/first.txt", "synced at the start");
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: no differences, the folder agrees", 1))
      << jobA.output->Text();
  EXPECT_EQ("the folder agrees with the drive (up 1, down 0)", StopA()) << jobA.output->Text();
}

// The job's controller ends otherwise than by Ctrl-C: killed, or with the terminal closed
// (SIGHUP to the job's process group, which the controller does not take).  The script quits
// the daemon it started all the same, and ends with the controller's status.
TEST_F(StoppedJob, AJobWhoseControllerEndsOtherwiseLeavesNoDaemon) {
  const struct {
    const char* how;
    bool wholeJob;  // the signal goes to the job's process group, else to the controller alone
    int signal;
  } cases[] = {
      {"the controller killed", false, SIGKILL},
      {"the terminal closed", true, SIGHUP},
  };
  WriteFile(folderA + "/first.txt", "synced at the start");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
    ASSERT_TRUE(jobA.output->WaitForTimes(" ended: no differences, the folder agrees", 1))
        << jobA.output->Text();
    ASSERT_EQ(1u, DaemonPids(user->home).size());
    if (c.wholeJob) {
      kill(-jobA.pid, c.signal);
    } else {
      const std::vector<pid_t> controllers = ProcessesOf(user->home, "/tavlenctl");
      ASSERT_EQ(1u, controllers.size());
      kill(controllers[0], c.signal);
    }
    EXPECT_EQ(128 + c.signal, WaitExit(jobA.pid, std::chrono::seconds(90)))
        << jobA.output->Text();
    jobA.pid = -1;
    jobA.output.reset();
    // The script waits for the daemon to go before it ends; a daemon just gone may still be
    // listed for a moment while it is reaped.
    EXPECT_TRUE(PollUntil([&] { return DaemonPids(user->home).empty(); }, std::chrono::seconds(10)))
        << "the daemon outlived its job";
    for (pid_t daemon : DaemonPids(user->home)) kill(daemon, SIGKILL);
  }
}

}  // namespace
