// The last line of the main job stopped as Ctrl-C stops it: it says the folder agrees with the
// drive only when no change is known to wait, and a file written just before the stop, here or
// on another device that the drive has told of, is a change made since the last sync that was
// not synced yet.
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
  // The last line of a watch of A's daemon started beside the job (A paused, so that it has a
  // line to say at once) and stopped as Ctrl-C stops it: what A's daemon answers now.
  std::string WatchOfA() {
    StartWatch(folderA);
    if (watch == nullptr || !watch->WaitForTimes(kPaused, 1)) return "no watch of A";
    EXPECT_EQ(0, StopWatch()) << watch->Text();
    return LastLineOf(*watch);
  }
  static constexpr const char* kPaused = "syncing is paused";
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

// B writes a file while A is paused: once A's daemon has heard of it from the drive, A's job
// stopped says that a change waits, not that the folder agrees.
TEST_F(StoppedJob, AJobStoppedAfterItsDaemonHeardOfAChangeOnTheDriveSaysItWasNotSyncedYet) {
  WriteFile(folderA + "/first.txt", "synced at the start");
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: no differences, the folder agrees", 1))
      << jobA.output->Text();
  ASSERT_EQ(0, Ctl(folderA, {"pause"}).code);
  ASSERT_TRUE(jobA.output->WaitForTimes(kPaused, 1)) << jobA.output->Text();
  EXPECT_EQ("the folder agrees with the drive (up 0, down 0)", WatchOfA());

  WriteFile(folderB + "/from-b.txt", "written on B");
  const auto deadline = std::chrono::steady_clock::now() + kSyncBound;
  const std::string kNotYet = "the folder does not agree with the drive yet: ";
  std::string heard;
  do {
    heard = WatchOfA();
  } while (heard.compare(0, kNotYet.size(), kNotYet) != 0 && !HasFailure() &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(0u, heard.find(kNotYet))
      << "A's daemon never told of B's file\nA's job:\n" << jobA.output->Text()
      << "\nB's job:\n" << jobB.output->Text();

  const std::string last = StopA();
  EXPECT_EQ(0u, last.find("the folder does not agree with the drive yet: changes made since the "
                          "last sync were not synced yet ("))
      << jobA.output->Text();
  EXPECT_FALSE(fs::exists(folderA + "/from-b.txt")) << "A was paused";
}

}  // namespace
