#pragma once
// Test support for the cloud repository: a drive service in a temporary folder behind the
// three drive SDKs, a sync root folder "Root" below the account's main folder (and a sibling
// "Other" outside it), a ServerRepo started on "Root", the log lines it writes, and helpers
// that wait (bounded) for futures.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/ServerRepo.h"
#include "cloud/tests/drive_helpers.h"
#include "platform/drivesdk/OrbiDownloadSDK.h"
#include "platform/drivesdk/OrbiRESTfulSDK.h"
#include "platform/drivesdk/OrbiTavlenSDK.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/drivesvc/tests/service_fixture.h"
#include "platform/orbicore/Logger.h"
#include "platform/orbicore/OrbiSingleton.h"

namespace cloudtest {

// Every test program of the cloud repository runs with a home, data and runtime folder of its
// own, so that logs and anything the libraries keep per user never reach the user's folders.
class PrivateHome : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = makeTempDir("cloud-home");
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    (void)!system(("mkdir -p '" + dir_ + "/data' '" + dir_ + "/run'").c_str());
  }
  void TearDown() override { removeTree(dir_); }

 private:
  std::string dir_;
};
inline ::testing::Environment* const kPrivateHome =
    ::testing::AddGlobalTestEnvironment(new PrivateHome);

// Waits for a future's end; a status report wakes wait() too.
template <class F>
int waitEnd(const F& f) {
  int r;
  while ((r = f.wait(kWaitMs)) == 4) {
  }
  return r;
}

class DriveFixture : public ::testing::Test {
 public:
  static int waitEnd(const kalder::DiffFuture& f) { return cloudtest::waitEnd(f); }

 protected:
  void SetUp() override {
    folder_ = makeTempDir("cloud-drive");
    std::string error;
    drivesvc::LocalServiceOptions options;
    options.folder = folder_ + "/service";
    options.syncBodies = false;
    service_ = drivesvc::LocalDriveService::open(options, &error);
    ASSERT_NE(nullptr, service_) << error;
    useService(service_);
    mainKey_ = svctest::mainKey(*service_);
    rootKey_ = keyOf(svctest::createDir(*service_, mainKey_, "Root"));
    otherKey_ = keyOf(svctest::createDir(*service_, mainKey_, "Other"));
    ASSERT_FALSE(rootKey_.empty());
    Logger::setSink([this](const std::string& line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    repo_.reset();
    Logger::setSink(nullptr);
    OrbiSingleton<OrbiTavlenSDK>::sharedInstance()->reset();
    useService(nullptr);
    service_.reset();
    removeTree(folder_);
  }

  static std::string keyOf(const svctest::Answer& a) {
    return a.rsp.GetExtension(tavlen::DiskDirCreateMsgRsp_body).dir_key();
  }

  // A repository started on "Root"; `list` runs its initial listing so that the SDK knows the tree.
  std::shared_ptr<ServerRepo> makeRepo(bool list = true) {
    auto repo = std::make_shared<ServerRepo>();
    repo->init(folder_, "Linux", "6", "3.0.0.688", "qua", "cloud-test", 30236, rootKey_,
               std::make_shared<Context>());
    if (list) relist(*repo);
    return repo;
  }
  static void relist(ServerRepo& repo) {
    kalder::InitFuture f = repo.init(int64_t(0));
    ASSERT_EQ(1, cloudtest::waitEnd(f));
    ASSERT_EQ(0, f.result().error.code()) << f.result().error.describe();
  }

  static kalder::_repo_access_result await(const kalder::AccessFuture& f) {
    EXPECT_EQ(1, cloudtest::waitEnd(f));
    return f.isCompleted() && !f.isCancelled() ? f.result() : kalder::_repo_access_result();
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  bool logged(const std::string& text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::string folder_;
  std::shared_ptr<drivesvc::LocalDriveService> service_;
  std::string mainKey_, rootKey_, otherKey_;
  std::shared_ptr<ServerRepo> repo_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace cloudtest
