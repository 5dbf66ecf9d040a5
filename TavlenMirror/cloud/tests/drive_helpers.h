#pragma once
// Test support without a test framework (also for helper programs and the benchmark): the SDK
// context of the tests, temporary folders, and pointing the three drive SDKs at a service.
#include <stdlib.h>

#include <cstdint>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/drivesdk/OrbiDownloadSDK.h"
#include "platform/drivesdk/OrbiRESTfulSDK.h"
#include "platform/drivesdk/OrbiTavlenSDK.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/orbicore/OrbiSingleton.h"

namespace cloudtest {

constexpr int64_t kWaitMs = 60000;

// The program's side of the drive SDK as a test gives it: a work folder and the default account.
class Context : public OrbiTavlenSDKContext {
 public:
  explicit Context(std::string work = "/tmp") : work_(std::move(work)) {}
  std::string workPath() override { return work_; }
  std::string documentsPath() override { return ""; }
  std::string deviceId() override { return "cloud-test"; }
  std::string deviceName() override { return "cloud-test"; }
  std::string deviceInfo() override { return ""; }
  void numberPair(int64_t* a, int64_t* b) override { *a = *b = 0; }
  std::string wifiBssid() override { return ""; }
  int32_t intValue1() override { return 0; }
  int32_t intValue2() override { return 0; }
  int32_t intValue3() override { return 0; }
  uint64_t uin() override { return drivesvc::kDefaultUin; }
  int32_t intValue4() override { return 0; }
  std::string textValue1() override { return ""; }
  std::string textValue2() override { return ""; }
  std::string textValue3() override { return ""; }
  std::string textValue4() override { return ""; }
  void traceLog(const std::string&, int32_t) override {}
  void sendRequest(const std::string&, const char*, int, RequestDone) override {}

 private:
  std::string work_;
};

inline std::string makeTempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  const char* dir = mkdtemp(&tmpl[0]);
  return dir ? dir : "";
}

inline void removeTree(const std::string& dir) {
  if (dir.size() > 5) (void)!system(("rm -rf '" + dir + "'").c_str());
}

// Points the three drive SDKs at a service (null: none).
inline void useService(const std::shared_ptr<drivesvc::DriveService>& service) {
  OrbiSingleton<OrbiTavlenSDK>::sharedInstance()->setService(service);
  OrbiDownloadSingleton<OrbiDownloadSDK>::sharedInstance()->setService(service);
  OrbiUploadSingleton<OrbiRESTfulSDK>::sharedInstance()->setService(service);
}

// The local drive service passed through as it is: tests derive from it and hook only the calls
// they watch.
class ForwardingDrive : public drivesvc::DriveService {
 public:
  explicit ForwardingDrive(std::shared_ptr<drivesvc::LocalDriveService> inner)
      : inner_(std::move(inner)) {}

  std::vector<drivesvc::Account> accounts() override { return inner_->accounts(); }
  void signIn(const std::map<std::string, std::string>& info,
              std::function<void(int32_t, const drivesvc::Account&)> done) override {
    inner_->signIn(info, std::move(done));
  }
  drivesvc::RequestId sendRequest(uint64_t uin, uint32_t cmd, const std::string& body,
                                  drivesvc::ReplyCallback done) override {
    return inner_->sendRequest(uin, cmd, body, std::move(done));
  }
  bool sendRequestHere(uint64_t uin, uint32_t cmd, const std::string& body,
                       drivesvc::Reply* reply) override {
    return inner_->sendRequestHere(uin, cmd, body, reply);
  }
  bool cancelRequest(drivesvc::RequestId id) override { return inner_->cancelRequest(id); }
  drivesvc::SubscriptionId subscribePush(uint64_t uin, drivesvc::PushCallback cb) override {
    return inner_->subscribePush(uin, std::move(cb));
  }
  void unsubscribePush(drivesvc::SubscriptionId id) override { inner_->unsubscribePush(id); }
  drivesvc::ChangeWatchId watchChanges(std::function<void()> onChange) override {
    return inner_->watchChanges(std::move(onChange));
  }
  void unwatchChanges(drivesvc::ChangeWatchId id) override { inner_->unwatchChanges(id); }
  void openUpload(uint64_t uin, const std::string& key,
                  std::function<void(int32_t, std::shared_ptr<drivesvc::UploadStream>)> done)
      override {
    inner_->openUpload(uin, key, std::move(done));
  }
  bool openUploadHere(uint64_t uin, const std::string& key, int32_t* code,
                      std::shared_ptr<drivesvc::UploadStream>* stream) override {
    return inner_->openUploadHere(uin, key, code, stream);
  }
  void openDownload(uint64_t uin, const std::string& id, const std::string& sha,
                    std::function<void(int32_t, std::shared_ptr<drivesvc::DownloadStream>)> done)
      override {
    inner_->openDownload(uin, id, sha, std::move(done));
  }
  bool openDownloadHere(uint64_t uin, const std::string& id, const std::string& sha,
                        int32_t* code, std::shared_ptr<drivesvc::DownloadStream>* stream) override {
    return inner_->openDownloadHere(uin, id, sha, code, stream);
  }

 protected:
  std::shared_ptr<drivesvc::LocalDriveService> inner_;
};

}  // namespace cloudtest
