#pragma once
// The context the drive SDKs call back into: fixed device answers, the work path, the signed-in
// account, their trace lines (into the system log) and their server requests, which go out over
// the network manager of the push channel.  Requests are moved to the context's loop: the loop
// it was given, else the loop of its own thread (started then).  Completions come back to that
// loop, where the SDK's completion function runs once per answered request.
//
//   auto context = std::make_shared<TavlenContext>(mainLoop);
//   context->setWorkPath(userWorkDir);
//   OrbiSingleton<OrbiTavlenSDK>::sharedInstance()->registerContext(context);
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/MessageLoop.h"
#include "base/Thread.h"
#include "mirror_export.h"
#include "platform/drivesdk/OrbiTavlenSDKContext.h"

namespace OmbrixNet {
class CProtocol;
}

namespace VurUrar {

class TAVLEN_MIRROR_EXPORT TavlenContext : public OrbiTavlenSDKContext,
                                           public CThreadDefault,
                                           public std::enable_shared_from_this<TavlenContext> {
 public:
  typedef std::function<void(int status, const char* body, int length)> Completion;

  explicit TavlenContext(const std::shared_ptr<CMessageLoop>& loop);
  ~TavlenContext() override;

  void setWorkPath(const std::string& path);

  std::string workPath() override;
  std::string documentsPath() override { return "/Documents"; }
  std::string deviceId() override { return "TavlenSDK_DeviceId"; }
  std::string deviceName() override { return "TavlenSDK_DeviceName"; }
  std::string deviceInfo() override { return "TavlenSDK_DeviceInfo"; }
  void numberPair(int64_t* first, int64_t* second) override;
  std::string wifiBssid() override { return "TavlenSDK_WiFi_BSSID"; }
  int32_t intValue1() override { return 0; }
  int32_t intValue2() override { return 0; }
  int32_t intValue3() override { return 0; }
  uint64_t uin() override;
  int32_t intValue4() override { return 0; }
  std::string textValue1() override { return std::string(); }
  std::string textValue2() override { return std::string(); }
  std::string textValue3() override { return std::string(); }
  std::string textValue4() override { return std::string(); }
  void traceLog(const std::string& text, int32_t level) override;
  void sendRequest(const std::string& name, const char* body, int length, Completion done) override;

  // The command id of a request name "<product>.<prefix>.<id>": the third part's leading
  // decimal number; 0 for any other number of parts.
  static int CommandIdOfName(const std::string& name);
  // The loop the context works on.
  std::shared_ptr<CMessageLoop> WorkLoop() const;

  class LyrnSendTask;
  class LyrnCallBackTask;

 private:
  void Post(CTask* task);
  void doSendRequest(const std::string& name, const std::string& body, const Completion& done);
  void onProtocolComplete(const std::shared_ptr<OmbrixNet::CProtocol>& protocol);
  void onResponse(const std::shared_ptr<OmbrixNet::CProtocol>& protocol, int status,
                  const std::string& body);

  // Read and written on the work loop only.
  std::map<uintptr_t, Completion> m_pendingRequests;
  mutable std::mutex m_workPathLock;
  std::string m_workPath;
  std::shared_ptr<CMessageLoop> m_loop;
};

}  // namespace VurUrar
