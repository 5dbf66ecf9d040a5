// The one-call jobs on a scripted SDK: the request each sends, its log line, what it keeps of
// the answer, its failure (code kept, message the decimal code), a failure without an SDK
// code, and a stream subscribed twice.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudCodes.h"
#include "cloud/ServerRepoAction.h"
#include "FakeCloudSdk.h"
#include "platform/orbicore/Logger.h"

using namespace ServerRepoAction;

namespace {

// Drives the jobs without queue or retry gate, against a fake SDK that records each call and holds
// its answer back until the test gives one. Subscribing to a job sends the request, after which
// the outcome text stays "pending"; answer() then completes the stream, and the log line, the
// outcome and the job's error code can be checked at once on the same thread. The fake must be
// installed before a job is subscribed, and both it and the log sink are global, so they are taken
// out after each test.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setCloudSdkForTesting(sdk_);
    Logger::setSink([this](const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override {
    setCloudSdkForTesting(nullptr);
    Logger::setSink(nullptr);
  }
  // Subscribes the job's own stream; "done" or "failed <message>".
  std::shared_ptr<std::string> Subscribe(NetReqAction& job) {
    // The text is shared with both callbacks because the answer comes after this function has
    // returned; the caller sees it change through its own pointer.
    auto outcome = std::make_shared<std::string>("pending");
    job.run().subscribe(
        nullptr, [outcome](std::exception_ptr e) { *outcome = "failed " + rx::what_of(e); },
        [outcome] { *outcome = "done"; });
    return outcome;
  }

  std::shared_ptr<FakeCloudSdk> sdk_ = std::make_shared<FakeCloudSdk>();
  std::vector<std::string> lines_;
};

// The name differs from the "new.txt" of the rename case, so the recorded arguments show that the
// new name was sent and not the old one.
std::shared_ptr<tavlen::lite::FileItem> File(const std::string& id) {
  auto f = std::make_shared<tavlen::lite::FileItem>();
  f->set_file_id(id);
  f->set_filename("old.txt");
  return f;
}

TEST_F(JobsTest, EachJobSendsItsRequestAndLogsItsOutcome) {
  auto dirMove = std::make_shared<tavlen::lite::BatchOpDirRename>();
  dirMove->set_dir_key("K");
  auto fileMove = std::make_shared<tavlen::lite::BatchOpFileRename>();
  fileMove->set_file_id("F");
  auto oldDir = std::make_shared<tavlen::lite::DirItem>();
  oldDir->set_dir_key("K");
  auto newDir = std::make_shared<tavlen::lite::DirItem>();
  newDir->set_dir_name("New");
  auto newFile = std::make_shared<tavlen::lite::FileItem>();
  newFile->set_filename("new.txt");
  auto noDirs = std::make_shared<std::list<std::shared_ptr<tavlen::lite::DiskSimpleDirItem>>>();
  auto oneFile = std::make_shared<std::list<std::shared_ptr<tavlen::lite::FileItem>>>(1, File("F"));

  // Each row has a job, the SDK call expected from it, the recorded arguments and the log line up
  // to its code. For deletes and moves the first two arguments count folders and files: one file
  // and no folder gives "0", "1", one folder to move gives "1", "0".
  struct Case {
    std::shared_ptr<NetReqAction> job;
    std::string op;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {std::make_shared<DeleteAction>(noDirs, oneFile),
       "deleteDirFile",
       {"0", "1"},
       "ServerRepo::remove/erase - errorcode:"},
      {std::make_shared<DownloadAction>(File("F")),
       "checkDownloadFile",
       {"F"},
       "ServerRepo::pull - Check download file errorcode:"},
      {std::make_shared<MakeDirAction>("P", "Docs"),
       "createDir",
       {"P", "Docs"},
       "ServerRepo::makeDir - errorcode:"},
      {std::make_shared<MoveAction>(fileMove, "S", "D"),
       "moveDirFile",
       {"0", "1", "S", "D"},
       "ServerRepo::doServerMove - move file errorcode:"},
      {std::make_shared<MoveAction>(dirMove, "S", "D"),
       "moveDirFile",
       {"1", "0", "S", "D"},
       "ServerRepo::doServerMove - move dir errorcode:"},
      {std::make_shared<RenameAction>(oldDir, newDir, "digest"),
       "modifyDir",
       {"K", "New", "digest"},
       "ServerRepo::doServerRename - modify dir name errorcode:"},
      {std::make_shared<RenameAction>(File("F"), newFile),
       "modifyFile",
       {"F", "new.txt"},
       "ServerRepo::doServerRename - modify file name errorcode:"},
  };
  for (auto& c : cases) {
    for (int code : {0, -7, 1234}) {
      // A new fake for each code makes calls()[0] the request of this very subscription. The job
      // object is reused, so its error code goes back to 0 as well, and the last check sees only
      // what this answer stored.
      sdk_ = std::make_shared<FakeCloudSdk>();
      setCloudSdkForTesting(sdk_);
      c.job->errorCode = 0;
      auto outcome = Subscribe(*c.job);
      ASSERT_EQ(1u, sdk_->calls().size()) << c.op;
      EXPECT_EQ(c.op, sdk_->calls()[0].op);
      EXPECT_EQ(c.args, sdk_->calls()[0].args) << c.op;
      EXPECT_EQ("pending", *outcome);
      sdk_->answer(code);
      EXPECT_EQ(c.line + std::to_string(code), lines_.back());
      // The failure message is the plain decimal code, sign included: -7 gives "failed -7".
      EXPECT_EQ(code == 0 ? "done" : "failed " + std::to_string(code), *outcome) << c.op;
      EXPECT_EQ(code, c.job->errorCode.load());
    }
  }
}

TEST_F(JobsTest, AnswersAreKeptOnlyOnSuccess) {
  auto download = std::make_shared<DownloadAction>(File("F"));
  sdk_->downloadAnswer.set_file_size(77);
  sdk_->downloadAnswer.set_https_download_url("https://127.0.0.1/x");
  Subscribe(*download);
  sdk_->answer(0);
  EXPECT_EQ(77, download->answer.file_size());
  EXPECT_EQ("https://127.0.0.1/x", download->answer.https_download_url());

  // The fake still holds the size 77 from above, so a missing size here shows that a failed job
  // does not take over the answer.
  auto failedDownload = std::make_shared<DownloadAction>(File("F"));
  Subscribe(*failedDownload);
  sdk_->answer(5);
  EXPECT_FALSE(failedDownload->answer.has_file_size());

  auto upload = std::make_shared<UploadAction>(File("F"), "");
  sdk_->uploadAnswer.set_file_exist(true);
  Subscribe(*upload);
  sdk_->answer(1002);  // the line shows the flag of the answer it came with
  EXPECT_EQ("ServerRepo::push - check upload file errorcode:1002,file exist:1", lines_.back());
  EXPECT_FALSE(upload->answer.file_exist());
  // Subscribing the failed job again sends a new request, and its success now stores the flag that
  // the failure left out.
  Subscribe(*upload);
  sdk_->answer(0);
  EXPECT_TRUE(upload->answer.file_exist());

  auto make = std::make_shared<MakeDirAction>("P", "D");
  sdk_->createdDir = std::make_shared<tavlen::lite::DirItem>();
  Subscribe(*make);
  sdk_->answer(9);
  EXPECT_EQ(nullptr, make->dir);
  Subscribe(*make);
  sdk_->answer(0);
  // Compares pointers: the job hands on the very object the SDK delivered, not a copy.
  EXPECT_EQ(sdk_->createdDir, make->dir);
}

TEST_F(JobsTest, AnExceptionOutOfTheSdkCallFailsWithANonZeroCode) {
  auto job = std::make_shared<MakeDirAction>("P", "D");
  sdk_->throwOnNextCall("no service");
  auto outcome = Subscribe(*job);
  EXPECT_EQ("failed no service", *outcome);
  // With no SDK code to keep, the job stores a fixed non-zero one, since 0 would read as success.
  // The exception's own text becomes the message.
  EXPECT_EQ(cloudcode::kJobFailedWithoutCode, job->errorCode.load());
  EXPECT_NE(0, job->errorCode.load());
}

TEST_F(JobsTest, EverySubscriptionSendsItsOwnRequest) {
  auto job = std::make_shared<MakeDirAction>("P", "D");
  auto first = Subscribe(*job);
  auto second = Subscribe(*job);
  EXPECT_EQ(2u, sdk_->calls().size());
  // Answers go to the waiting calls in the order they were made, so 0 ends the first stream and
  // leaves the second pending until 3 arrives.
  sdk_->answer(0);
  EXPECT_EQ("done", *first);
  EXPECT_EQ("pending", *second);
  sdk_->answer(3);
  EXPECT_EQ("failed 3", *second);
  EXPECT_EQ("done", *first);
}

}  // namespace
