// The jobs against the real drive metadata SDK and a drive service in a temporary folder:
// folder creation, a refused duplicate that retry control then keeps from being sent again,
// a deletion carrying the folder check digest, and the upload check of a new file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/CloudCodes.h"
#include "cloud/FolderCheckDigest.h"
#include "cloud/JobQueue.h"
#include "cloud/RetryControl.h"
#include "cloud/SHA1.h"
#include "cloud/ServerRepoAction.h"
#include "drive_helpers.h"
#include "platform/drivesdk/OrbiTavlenSDK.h"
#include "platform/drivesvc/DriveStore.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/orbicore/Logger.h"
#include "platform/orbicore/OrbiSingleton.h"

using namespace ServerRepoAction;

namespace {

// Runs folder creation, deletion and an upload check through a job queue and the retry gate, down
// to the SDK singleton and a drive service on a temporary folder. The service, its folder and the
// account's main key are shared by the whole suite, while the queue, the retry record and the
// captured log lines are new for each test. A job's result comes back as a code through a promise,
// and the last log line then tells which step ended it. What a test creates can stay in the
// service for later ones, so the tests use different names.
constexpr auto kWait = std::chrono::seconds(30);

class JobsOnDrive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/cloud-jobs-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    folder_ = mkdtemp(tmpl);
    std::string error;
    drivesvc::LocalServiceOptions serviceOptions;
    serviceOptions.folder = folder_;
    service_ = drivesvc::LocalDriveService::open(serviceOptions, &error);
    ASSERT_NE(nullptr, service_) << error;
    auto* sdk = OrbiSingleton<OrbiTavlenSDK>::sharedInstance();
    sdk->setService(service_);
    sdk->registerContext(std::make_shared<cloudtest::Context>());
    sdk->reset();
    drivesvc::StoreOptions options;
    options.folder = folder_;
    // A store opened on the same folder as the running service reads the default account's row;
    // its main key is the parent folder that the tests' requests name.
    drivesvc::DriveStore store(options);
    ASSERT_TRUE(store.open(&error)) << error;
    drivesvc::AccountRow row;
    ASSERT_TRUE(store.account(drivesvc::kDefaultUin, &row));
    mainKey_ = row.mainKey;
  }
  static void TearDownTestSuite() {
    OrbiSingleton<OrbiTavlenSDK>::sharedInstance()->reset();
    // The SDK lets go of the service before the suite drops its own reference and deletes the
    // folder underneath.
    OrbiSingleton<OrbiTavlenSDK>::sharedInstance()->setService(nullptr);
    service_.reset();
    std::string cmd = "rm -rf '" + folder_ + "'";
    (void)!system(cmd.c_str());
  }
  void SetUp() override {
    setRetryRecord(record_);
    // The sink keeps this fixture's address, so TearDown has to remove it before the object dies.
    // The lock, also taken in LastLine, allows for lines logged from another thread.
    Logger::setSink([this](const std::string& line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    queue_.reset();
    setRetryRecord(nullptr);
    Logger::setSink(nullptr);
  }

  // Runs the job behind the retry gate and waits for its end: 0 or its engine code.
  int Run(const std::shared_ptr<NetReqAction>& job) {
    auto done = std::make_shared<std::promise<int>>();
    // Subscribing before enqueueing means that even a job that ends at once has its observer. The
    // promise is shared because the callbacks need it after this statement.
    job->asObservable().subscribe(
        nullptr, [done, job](std::exception_ptr) { done->set_value(engineCodeOf(*job)); },
        [done] { done->set_value(0); });
    auto result = done->get_future();
    queue_->enqueue(std::make_shared<RetryControlReq>(job));
    EXPECT_EQ(std::future_status::ready, result.wait_for(kWait));
    return result.get();
  }
  std::string LastLine() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_.empty() ? std::string() : lines_.back();
  }

  static std::string folder_;
  static std::string mainKey_;
  static std::shared_ptr<drivesvc::LocalDriveService> service_;
  // A fresh record for each test object keeps a refusal remembered in one test from holding back
  // the jobs of another.
  std::shared_ptr<RetryControlMgr> record_ = std::make_shared<RetryControlMgr>();
  std::shared_ptr<JobQueue> queue_ = std::make_shared<JobQueue>(1);
  std::mutex lock_;
  std::vector<std::string> lines_;
};

std::string JobsOnDrive::folder_;
std::string JobsOnDrive::mainKey_;
std::shared_ptr<drivesvc::LocalDriveService> JobsOnDrive::service_;

TEST_F(JobsOnDrive, MakeDirThenARefusedDuplicateIsNotSentAgain) {
  auto make = std::make_shared<MakeDirAction>(mainKey_, "Docs");
  ASSERT_EQ(0, Run(make));
  ASSERT_NE(nullptr, make->dir);
  EXPECT_EQ("Docs", make->dir->dir_name());
  EXPECT_FALSE(make->dir->dir_key().empty());
  EXPECT_EQ("ServerRepo::makeDir - errorcode:0", LastLine());

  const int refused = Run(std::make_shared<MakeDirAction>(mainKey_, "Docs"));
  EXPECT_EQ(cloudcode::kJobFailedBase + drivesvc::kErrNameExists, refused);
  // The equal code alone would not show that nothing was sent, since a second refusal by the
  // service could give it too; the gate's log line does. That line has the bare service code,
  // without kJobFailedBase.
  EXPECT_EQ(refused, Run(std::make_shared<MakeDirAction>(mainKey_, "Docs")));
  EXPECT_EQ("RetryControlReq - Not Retry, errorcode:" + std::to_string(drivesvc::kErrNameExists),
            LastLine());
}

TEST_F(JobsOnDrive, DeleteCarriesTheFolderCheckDigestTheServiceAccepts) {
  auto make = std::make_shared<MakeDirAction>(mainKey_, "Gone");
  ASSERT_EQ(0, Run(make));
  auto dirs = std::make_shared<std::list<std::shared_ptr<tavlen::lite::DiskSimpleDirItem>>>();
  auto d = std::make_shared<tavlen::lite::DiskSimpleDirItem>();
  d->set_dir_key(make->dir->dir_key());
  d->set_dir_name("Gone");
  d->set_pdir_key(mainKey_);
  // The digest is taken from the same name that the request carries, so a change to one needs the
  // same change to the other.
  d->set_dir_check_sha1(folderCheckDigest(L"Gone", nullptr));
  dirs->push_back(d);
  auto files = std::make_shared<std::list<std::shared_ptr<tavlen::lite::FileItem>>>();
  EXPECT_EQ(0, Run(std::make_shared<DeleteAction>(dirs, files)));
  EXPECT_EQ("ServerRepo::remove/erase - errorcode:0", LastLine());
}

TEST_F(JobsOnDrive, UploadCheckOfANewFileAsksForATransfer) {
  const std::string content = "hello drive";
  SHA1 sha;
  sha.update(reinterpret_cast<const unsigned char*>(content.data()),
             static_cast<uint32_t>(content.size()));
  sha.finalize();
  auto file = std::make_shared<tavlen::lite::FileItem>();
  file->set_pdir_key(mainKey_);
  file->set_filename("hello.txt");
  file->set_file_size(static_cast<int64_t>(content.size()));
  file->set_file_sha(sha.digestBytes());
  auto upload = std::make_shared<UploadAction>(file, "");
  ASSERT_EQ(0, Run(upload));
  // No test has uploaded these 11 bytes, so the check succeeds with code 0 and still reports the
  // file as absent.
  EXPECT_FALSE(upload->answer.file_exist());
  EXPECT_EQ("ServerRepo::push - check upload file errorcode:0,file exist:0", LastLine());
}

}  // namespace
