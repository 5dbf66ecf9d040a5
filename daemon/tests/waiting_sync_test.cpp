// A sync that waits for an answer to a large change, seen from outside the job that started it:
// a `tavlenctl watch` started during the wait and `tavlenctl status` say that it waits, what it
// would do and how to answer; every pause and resume, whoever made it, is a line of each job
// and watch; an answer that no sync waits for changes nothing, says so and fails.
#include <gtest/gtest.h>

#include "main_jobs.h"

using namespace daemon_test;

namespace {

const char kPaused[] = "syncing is paused (`";
const char kResumed[] = "syncing resumed";

class WaitingSync : public MainJobs {
 protected:
  // What `status` says of a folder's daemon, below the lines that say where its instance is.
  std::string Status(const std::string& folder) {
    const CtlResult r = Ctl(folder, {"status"});
    EXPECT_EQ(0, r.code) << r.out;
    const size_t log = r.out.find("daemon log: ");
    const size_t after = log == std::string::npos ? 0 : r.out.find('\n', log) + 1;
    return r.out.substr(after);
  }
  // What the controller of a folder said on its error output for one call.
  CtlResult CtlSaying(const std::string& folder, std::vector<std::string> args, std::string* said) {
    const std::string before = ReadFile(user->log);
    CtlResult r = Ctl(folder, std::move(args));
    *said = ReadFile(user->log).substr(before.size());
    return r;
  }
};

TEST_F(WaitingSync, AWatchStartedDuringTheWaitAndStatusSayItAndEveryPauseIsALine) {
  ASSERT_NO_FATAL_FAILURE(StartWithManyFiles());
  ASSERT_NO_FATAL_FAILURE(RemoveMostFilesInA());
  // RemoveMostFilesInA paused A with its own controller, then resumed it: A's job said both.
  const std::string resume = BinaryDir() + "/tavlenctl --instance " + folderA + " resume";
  std::string said = jobA.output->Text();
  EXPECT_NE(std::string::npos, said.find(kPaused + resume + "` resumes it)")) << said;
  EXPECT_LT(said.find(kPaused), said.find(kResumed)) << said;
  EXPECT_LT(said.find(kResumed), said.find(kWaits)) << said;

  // A watch that connects now, while the sync waits.
  ASSERT_NO_FATAL_FAILURE(StartWatch(folderA));
  ASSERT_TRUE(watch->WaitForTimes(kHowToAnswer, 1)) << watch->Text();
  ExpectWaitSaid(watch->Text(), folderA, 1, "here");
  EXPECT_EQ(std::string::npos, watch->Text().find(kPaused)) << "A runs: " << watch->Text();

  std::string status = Status(folderA);
  EXPECT_EQ(0u, status.find("alive 1 paused 0\n")) << status;
  ExpectWaitSaid(status, folderA, 1, "here");

  // "stop" cancels the sync and pauses A: the job and the watch say so; B keeps its files.
  ASSERT_NO_FATAL_FAILURE(Answer(folderA, "stop"));
  ASSERT_TRUE(jobA.output->WaitForTimes(kPaused, 2)) << jobA.output->Text();
  ASSERT_TRUE(watch->WaitForTimes(kPaused, 1)) << watch->Text();
  EXPECT_EQ("alive 1 paused 1\n", Status(folderA));
  EXPECT_TRUE(fs::exists(folderB + "/many/f0.txt"));

  // Resumed by another controller: both say it, and the sync asks again, the watch hearing it
  // as it happens this time.
  ASSERT_EQ(0, Ctl(folderA, {"resume"}).code);
  ASSERT_TRUE(jobA.output->WaitForTimes(kResumed, 2)) << jobA.output->Text();
  ASSERT_TRUE(watch->WaitForTimes(kResumed, 1)) << watch->Text();
  ASSERT_NO_FATAL_FAILURE(ExpectAsked(jobA, folderA, 2, "here"));
  ASSERT_TRUE(watch->WaitForTimes(kHowToAnswer, 2)) << watch->Text();

  ASSERT_NO_FATAL_FAILURE(Answer(folderA, "continue"));
  ASSERT_TRUE(watch->WaitForTimes(" ended: 35 changes applied", 1)) << watch->Text();
  EXPECT_EQ("alive 1 paused 0\n", Status(folderA));
  ASSERT_EQ(0, StopWatch());
  // Its last line, read from the pipe it left.  The run that verifies what the answered sync
  // applied may have ended before the watch stopped, or be under way; either way no change
  // waits, and the line says nothing else.
  const std::string last = LastLineOf(*watch);
  EXPECT_TRUE(last.find("the folder agrees with the drive") != std::string::npos ||
              last.find("stopped during sync ") == 0)
      << watch->Text();
  EXPECT_EQ(std::string::npos, last.find("not synced yet")) << last;
}

TEST_F(WaitingSync, AnAnswerThatNoSyncWaitsForChangesNothingAndSaysSo) {
  WriteFile(folderA + "/first.txt", "before any answer");
  ASSERT_NO_FATAL_FAILURE(StartBoth());

  for (const char* answer : {"stop", "continue"}) {
    std::string said;
    const CtlResult r = CtlSaying(folderA, {"answer", answer}, &said);
    EXPECT_EQ(1, r.code) << answer << ": " << r.out << said;
    EXPECT_EQ(std::string::npos, r.out.find("answered")) << answer << ": " << r.out;
    EXPECT_NE(std::string::npos,
              said.find("no sync waits for an answer to a large change: nothing was changed"))
        << answer << ": " << said;
  }
  // Nothing was paused: new files go on crossing.
  EXPECT_EQ("alive 1 paused 0\n", Status(folderA));
  WriteFile(folderA + "/after.txt", "made after the answers");
  EXPECT_TRUE(Converge(folderA, folderB));
  EXPECT_EQ(std::string::npos, jobA.output->Text().find(kPaused)) << jobA.output->Text();
}

}  // namespace
