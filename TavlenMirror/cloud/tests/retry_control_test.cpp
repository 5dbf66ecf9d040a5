// Retry control: the retryable list, the record of failed keys, refused requests (logged, not
// sent, failing with the remembered code), failures without an SDK code, and the folder in
// the upload key.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudCodes.h"
#include "cloud/JobQueue.h"
#include "cloud/RetryControl.h"
#include "cloud/ServerRepoAction.h"
#include "FakeCloudSdk.h"
#include "platform/orbicore/Logger.h"

using namespace ServerRepoAction;

namespace {

// Exercises RetryControlMgr by itself, then RetryControlReq wrapped around upload and folder jobs
// that run through a JobQueue into a fake SDK. A failed job leaves its code in the record under
// its key, and a later request with the same key goes out only if that code is retryable. The gate
// tests watch this through the requester's engine code, the number of SDK calls and the last log
// line.
TEST(RetryControlMgrTest, RetryableListSkipsPiecesThatAreNoNumbers) {
  // A piece counts by its leading number, so "12abc" gives 12 and " -3" gives -3. "abc" and the
  // empty piece must not turn into a retryable 0, and 99999999999, too large for a 32-bit int,
  // must not cost the 4 after it.
  struct Case {
    const char* list;
    int code;
    bool retryable;
  } cases[] = {
      {"1002|abc||7", 1002, true}, {"1002|abc||7", 7, true}, {"1002|abc||7", 0, false},
      {"12abc", 12, true},         {" 5| -3", -3, true},     {"99999999999|4", 4, true},
      {"1|2|", 2, true},           {"", 1002, false},
  };
  for (const auto& c : cases) {
    // A new manager for each case, since setRetryableCodes adds to the list and codes would leak
    // into the next case.
    RetryControlMgr mgr;
    mgr.setRetryableCodes(c.list);
    mgr.record("key", c.code);
    int code = 0;
    EXPECT_EQ(c.retryable, mgr.canRetry("key", code)) << c.list << " / " << c.code;
  }
}

TEST(RetryControlMgrTest, FirstFailureOfAKeyStaysUntilCleared) {
  RetryControlMgr mgr;
  mgr.setRetryableCodes("7");
  mgr.setRetryableCodes("8");  // adds; 7 stays retryable
  mgr.record("k", 7);
  // The -1 is a marker: canRetry writes the remembered code only when it refuses.
  int code = -1;
  EXPECT_TRUE(mgr.canRetry("k", code));
  EXPECT_EQ(-1, code);
  // The earlier 7 does not hold the key's place: 1002 takes it, and the 1019 after it changes
  // nothing.
  mgr.record("k", 1002);
  mgr.record("k", 1019);
  EXPECT_FALSE(mgr.canRetry("k", code));
  EXPECT_EQ(1002, code);
  mgr.clear();
  EXPECT_TRUE(mgr.canRetry("k", code));
  mgr.record("k", 7);
  EXPECT_TRUE(mgr.canRetry("k", code));
}

class RetryGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setCloudSdkForTesting(sdk_);
    setRetryRecord(record_);
    // Only 1019 may be retried here, so a 1002 blocks its key until the record is cleared.
    record_->setRetryableCodes("1019");
    Logger::setSink([this](const std::string& line) { lines_.push_back(line); });
  }
  // The queue goes first, while the SDK and the record are still installed. The sink holds a
  // pointer to this fixture and must be unset before lines_ is destroyed.
  void TearDown() override {
    queue_.reset();
    setCloudSdkForTesting(nullptr);
    setRetryRecord(nullptr);
    Logger::setSink(nullptr);
  }

  // Runs an upload of a.txt into `folder` through the gate; answers the SDK with `answer`
  // when a request goes out.  Returns the requester's engine code (0 for success).
  int Upload(const std::string& folder, int answer) {
    auto file = std::make_shared<tavlen::lite::FileItem>();
    file->set_pdir_key(folder);
    file->set_filename("a.txt");
    // The same content on each call, so two uploads differ by their folder alone.
    file->set_file_sha(std::string(20, '\x11'));
    auto job = std::make_shared<UploadAction>(file, "");
    // Stays -1 if the job never ends, which no expected code matches.
    int result = -1;
    job->asObservable().subscribe(
        nullptr, [&result, job](std::exception_ptr) { result = engineCodeOf(*job); },
        [&result] { result = 0; });
    queue_->enqueue(std::make_shared<RetryControlReq>(job));
    // Nothing is pending when the gate refused the request or the SDK call threw.
    if (sdk_->pendingCount() > 0) sdk_->answer(answer);
    return result;
  }

  std::shared_ptr<FakeCloudSdk> sdk_ = std::make_shared<FakeCloudSdk>();
  std::shared_ptr<RetryControlMgr> record_ = std::make_shared<RetryControlMgr>();
  std::shared_ptr<JobQueue> queue_ = std::make_shared<JobQueue>(1);
  std::vector<std::string> lines_;
};

TEST_F(RetryGateTest, RefusedRetryIsLoggedNotSentAndFailsWithTheRememberedCode) {
  // The engine code is the base plus the SDK's code: 83000000 + 1002.
  EXPECT_EQ(83001002, Upload("P", 1002));
  EXPECT_EQ(1u, sdk_->calls().size());
  EXPECT_EQ("ServerRepo::push - check upload file errorcode:1002,file exist:0", lines_.back());

  // The answer offered now is success, so getting 1002 again shows that it was never used.
  EXPECT_EQ(83001002, Upload("P", 0));
  EXPECT_EQ(1u, sdk_->calls().size());  // nothing sent
  EXPECT_EQ("RetryControlReq - Not Retry, errorcode:1002", lines_.back());

  record_->clear();
  EXPECT_EQ(0, Upload("P", 0));
  EXPECT_EQ(2u, sdk_->calls().size());
}

TEST_F(RetryGateTest, RetryableFailureIsSentAgain) {
  EXPECT_EQ(83001019, Upload("P", 1019));
  EXPECT_EQ(83001019, Upload("P", 1019));
  EXPECT_EQ(2u, sdk_->calls().size());
}

TEST_F(RetryGateTest, SameFileIntoAnotherFolderIsAnotherRequest) {
  EXPECT_EQ(83001002, Upload("P1", 1002));
  EXPECT_EQ(0, Upload("P2", 0));
  EXPECT_EQ(2u, sdk_->calls().size());
}

TEST_F(RetryGateTest, FailureWithoutAnSdkCodeIsRecordedWithANonZeroCode) {
  sdk_->throwOnNextCall("service gone");
  const int first = Upload("P", 0);
  EXPECT_EQ(cloudcode::kJobFailedBase + cloudcode::kJobFailedWithoutCode, first);
  EXPECT_NE(cloudcode::kJobFailedBase, first);
  EXPECT_EQ(first, Upload("P", 0));  // refused with the same code
  // The call that threw is counted too, so a total of one means the second upload stayed behind
  // the gate.
  EXPECT_EQ(1u, sdk_->calls().size());
  EXPECT_EQ(
      "RetryControlReq - Not Retry, errorcode:" + std::to_string(cloudcode::kJobFailedWithoutCode),
      lines_.back());
}

TEST_F(RetryGateTest, RecordAndRequesterAndQueueSeeTheEndInThatOrder) {
  std::vector<std::string> order;
  auto job = std::make_shared<MakeDirAction>("P", "D");
  job->asObservable().subscribe(
      nullptr,
      [&](std::exception_ptr) {
        // Asks the record at the moment the requester hears of the failure. Code 5 is not
        // retryable, so a refusal here proves that it was already recorded.
        int code = 0;
        order.push_back(record_->canRetry(job->name(), code) ? "requester: not recorded"
                                                             : "requester: recorded");
      },
      nullptr);
  auto wrapper = std::make_shared<RetryControlReq>(job);
  wrapper->asObservable().subscribe(
      nullptr, [&](std::exception_ptr) { order.push_back("queue"); }, nullptr);
  queue_->enqueue(wrapper);
  sdk_->answer(5);
  EXPECT_EQ((std::vector<std::string>{"requester: recorded", "queue"}), order);
}

}  // namespace
