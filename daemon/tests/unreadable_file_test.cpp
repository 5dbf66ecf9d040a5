// A local file that the daemon cannot read fails alone: the daemon runs without the right to
// override file permissions (as an ordinary user's daemon does), one of its files is closed to
// everyone, and a file made in the other folder still arrives; the run reports the one failure
// to a watching UI and ends with the failed-items error.
#include <gtest/gtest.h>

#include <signal.h>

#include "watched_pair.h"

using namespace daemon_test;

namespace {

class UnreadableFile : public WatchedPair {
 protected:
  void SetUp() override {
    if (WithoutOverride().empty()) GTEST_SKIP() << "no setpriv on this machine";
    StartPair("unreadable");
  }
};

TEST_F(UnreadableFile, TheCloudsFileStillArrivesAndTheRunReportsTheOneFailure) {
  ASSERT_NO_FATAL_FAILURE(Watch(*a, folderA));
  WriteFile(folderA + "/locked.txt", "nobody may read this");
  ASSERT_EQ(0, chmod((folderA + "/locked.txt").c_str(), 0));
  WriteFile(folderA + "/open.txt", "made on A");
  WriteFile(folderB + "/from-b.txt", "made on B");

  // B's file reaches A, and A's readable file reaches B, in spite of the locked one.
  EXPECT_TRUE(WaitForChange(
      folderA, [&] { return Tree(folderA)["from-b.txt"] == "made on B"; }, kSyncBound))
      << ReadFile(a->log).substr(0, 4000);
  EXPECT_TRUE(WaitForChange(
      folderB, [&] { return Tree(folderB)["open.txt"] == "made on A"; }, kSyncBound))
      << ReadFile(b->log).substr(0, 4000);
  // The watching UI heard the one failure and the run's failed-items end.
  const std::string failed = "failed: locked.txt: ";
  EXPECT_TRUE(watch->WaitFor([&](const std::string& text) {
    return text.find(failed) != std::string::npos &&
           text.find("error 10002333") != std::string::npos;
  })) << watch->Text();
  EXPECT_FALSE(fs::exists(folderB + "/locked.txt"));
}

}  // namespace
