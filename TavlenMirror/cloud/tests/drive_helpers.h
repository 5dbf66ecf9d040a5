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
#include "platform/drivesvc/tests/forwarding_drive.h"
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
using ForwardingDrive = drivetest::ForwardingDrive;

}  // namespace cloudtest
