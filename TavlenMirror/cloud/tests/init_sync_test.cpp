// The initial listing job: its stages in order, progress, failures of each stage, and
// cancellation before and during the run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudCodes.h"
#include "cloud/JobQueue.h"
#include "cloud/ServerRepoAction.h"
#include "FakeCloudSdk.h"

using namespace ServerRepoAction;

namespace {

class InitSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { setCloudSdkForTesting(sdk_); }
  void TearDown() override {
    queue_.reset();
    setCloudSdkForTesting(nullptr);
  }

  std::shared_ptr<InitSyncAction> Start(bool fetchChange) {
    auto job = std::make_shared<InitSyncAction>("ROOT", fetchChange);
    job->progress = [this](InitSyncAction::RepoInitStatus& s) {
      seen_.push_back(std::to_string(s.listed) + "/" + std::to_string(s.total) + " " + s.path);
    };
    job->asObservable().subscribe(
        nullptr,
        [this, job](std::exception_ptr e) {
          outcome_ = "failed " + rx::what_of(e) + " -> " + std::to_string(engineCodeOf(*job));
        },
        [this] { outcome_ = "done"; });
    queue_->enqueue(job);
    return job;
  }
  std::vector<std::string> Ops() {
    std::vector<std::string> ops;
    for (const auto& c : sdk_->calls()) ops.push_back(c.op);
    return ops;
  }

  std::shared_ptr<FakeCloudSdk> sdk_ = std::make_shared<FakeCloudSdk>();
  std::shared_ptr<JobQueue> queue_ = std::make_shared<JobQueue>(1);
  std::vector<std::string> seen_;
  std::string outcome_;
};

TEST_F(InitSyncTest, CountThenListWithProgressAndTheChangeStageOnlyWhenAsked) {
  auto job = Start(false);
  EXPECT_EQ(std::vector<std::string>{"fetchDirNumberRecursively"}, Ops());
  EXPECT_TRUE(job->fetchRunning.load());
  EXPECT_EQ(1, job->status.total);  // before the count arrives
  EXPECT_EQ(0, job->status.listed);
  sdk_->numberDone(2, "sub", false, 0);
  sdk_->numberDone(5, "", true, 0);
  sdk_->listDone("a.txt", false, OrbiTavlenDataFromServer, 0);
  sdk_->listDone("b.txt", false, OrbiTavlenDataFromMemory, 0);  // not counted
  sdk_->listDone("", false, OrbiTavlenDataFromServer, 0);       // not counted
  sdk_->listDone("c.txt", false, OrbiTavlenDataFromServer, 7);  // no failure before the end
  sdk_->listDone("", true, OrbiTavlenDataFromNone, 0);
  EXPECT_EQ((std::vector<std::string>{"0/2 sub", "0/5 ", "1/5 a.txt"}), seen_);
  EXPECT_EQ("done", outcome_);
  EXPECT_FALSE(job->fetchRunning.load());

  sdk_ = std::make_shared<FakeCloudSdk>();
  setCloudSdkForTesting(sdk_);
  Start(true);
  EXPECT_EQ(std::vector<std::string>{"fetchCloudDirChange"}, Ops());
  sdk_->changeDone(nullptr, false, 0, nullptr);
  EXPECT_EQ((std::vector<std::string>{"fetchCloudDirChange", "fetchDirNumberRecursively"}), Ops());
  sdk_->numberDone(0, "", true, 1);
}

TEST_F(InitSyncTest, AFailingStageEndsTheJobWithItsCode) {
  auto job = Start(false);
  sdk_->numberDone(0, "", false, 31);  // not final, still a failure
  EXPECT_EQ("failed 31 -> 83000031", outcome_);
  EXPECT_EQ(std::vector<std::string>{"fetchDirNumberRecursively"}, Ops());
  EXPECT_FALSE(job->fetchRunning.load());

  Start(false);
  sdk_->numberDone(1, "", true, 0);
  sdk_->listDone("", true, OrbiTavlenDataFromNone, 9);
  EXPECT_EQ("failed 9 -> 83000009", outcome_);
}

TEST_F(InitSyncTest, CancelledBeforeItsStartFailsWithMinusSevenAndSendsNothing) {
  auto job = std::make_shared<InitSyncAction>("ROOT", true);
  job->requestCancel();  // fetch not running: nothing reaches the SDK
  EXPECT_EQ(0, sdk_->cancelRecursiveCalls);
  std::string outcome;
  job->run().subscribe(
      nullptr, [&outcome](std::exception_ptr e) { outcome = rx::what_of(e); }, nullptr);
  EXPECT_EQ("-7", outcome);
  EXPECT_TRUE(sdk_->calls().empty());
  EXPECT_EQ(0, job->errorCode.load());
  EXPECT_FALSE(job->fetchRunning.load());
}

TEST_F(InitSyncTest, CancelWhileFetchingStopsTheRecursiveFetch) {
  auto job = Start(false);
  job->requestCancel();
  EXPECT_EQ(1, sdk_->cancelRecursiveCalls);
  sdk_->numberDone(0, "", true, kOrbiErrCancelled);
  EXPECT_EQ("failed 1235 -> 83001235", outcome_);
  job->requestCancel();  // the fetch has ended
  EXPECT_EQ(1, sdk_->cancelRecursiveCalls);
}

// The SDK holds the job's callbacks, nobody else need hold the job: the queue and the requester
// let go at its end, and a report the SDK sends after that (the final one after a failing one)
// still finds the job, and changes nothing.
TEST_F(InitSyncTest, AReportAfterAFailingOneFindsTheJobAliveAndChangesNothing) {
  std::weak_ptr<InitSyncAction> watch;
  {
    auto job = std::make_shared<InitSyncAction>("ROOT", false);
    job->progress = [this](InitSyncAction::RepoInitStatus& s) {
      seen_.push_back(std::to_string(s.listed) + "/" + std::to_string(s.total) + " " + s.path);
    };
    job->asObservable().subscribe(
        nullptr, [this](std::exception_ptr e) { outcome_ = "failed " + rx::what_of(e); },
        [this] { outcome_ = "done"; });
    queue_->enqueue(job);
    watch = job;
  }
  sdk_->numberDone(0, "", false, 31);
  EXPECT_EQ("failed 31", outcome_);
  ASSERT_FALSE(watch.expired());  // the SDK still holds its callback
  sdk_->numberDone(7, "late", true, 0);
  EXPECT_EQ("failed 31", outcome_);
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(31, watch.lock()->errorCode.load());
  EXPECT_EQ(1, watch.lock()->status.total);
  EXPECT_EQ(std::vector<std::string>{"fetchDirNumberRecursively"}, Ops());
  sdk_->numberDone = nullptr;  // the SDK lets go of its last callback
  EXPECT_TRUE(watch.expired());
}

// At quit the queue goes away with one listing running and one waiting, and the SDK, stopped as
// the program ends, lets go of the running one's callback without answering.  Both jobs are
// freed, and with them what their requesters hold (the engine's promises).
TEST_F(InitSyncTest, AtQuitAJobTheSdkLetsGoUnansweredIsFreedWithWhatItsRequesterHolds) {
  std::weak_ptr<InitSyncAction> running, waiting;
  std::weak_ptr<int> runningHeld, waitingHeld;
  std::vector<std::string> heard;
  for (int i = 0; i < 2; ++i) {
    auto job = std::make_shared<InitSyncAction>("ROOT", false);
    auto held = std::make_shared<int>(i);
    job->asObservable().subscribe(
        nullptr, [held, &heard](std::exception_ptr e) { heard.push_back(rx::what_of(e)); },
        [held, &heard] { heard.push_back("done"); });
    queue_->enqueue(job);
    (i == 0 ? running : waiting) = job;
    (i == 0 ? runningHeld : waitingHeld) = held;
  }
  ASSERT_EQ(std::vector<std::string>{"fetchDirNumberRecursively"}, Ops());
  queue_.reset();
  EXPECT_EQ(std::vector<std::string>{std::to_string(cloudcode::kCancelled)}, heard);
  EXPECT_TRUE(waiting.expired());
  EXPECT_TRUE(waitingHeld.expired());
  ASSERT_FALSE(running.expired());  // the SDK still holds its callback
  sdk_->numberDone = nullptr;
  EXPECT_TRUE(running.expired());
  EXPECT_TRUE(runningHeld.expired());
  EXPECT_EQ(1u, heard.size());
}

}  // namespace
