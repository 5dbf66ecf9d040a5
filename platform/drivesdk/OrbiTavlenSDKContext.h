#pragma once
// The context a program registers with the drive metadata SDKs (OrbiTavlenSDK,
// OrbiTavlenPathSDK): the SDKs ask it about the environment (work path, device texts, the
// signed-in account) and hand it their trace lines.  The program derives its own context from
// this interface; the operations are in the order the SDKs' callers rely on.
//
// The stand-in SDKs read `uin` (the account of every request; 0 means the service's default
// account), `workPath` and `traceLog`.  Their requests go straight to the drive service
// (platform/drivesvc/DriveService.h), so `sendRequest` is part of the interface but not called
// by them.
#include <cstdint>
#include <functional>
#include <string>

class OrbiTavlenSDKContext {
 public:
  // Completion of a request sent through the context: status (0 success), answer bytes, length.
  using RequestDone = std::function<void(int status, const char* data, int length)>;

  virtual ~OrbiTavlenSDKContext() = default;
  virtual std::string workPath() = 0;
  virtual std::string documentsPath() = 0;
  virtual std::string deviceId() = 0;
  virtual std::string deviceName() = 0;
  virtual std::string deviceInfo() = 0;
  virtual void numberPair(int64_t* first, int64_t* second) = 0;
  virtual std::string wifiBssid() = 0;
  virtual int32_t intValue1() = 0;
  virtual int32_t intValue2() = 0;
  virtual int32_t intValue3() = 0;
  virtual uint64_t uin() = 0;
  virtual int32_t intValue4() = 0;
  virtual std::string textValue1() = 0;
  virtual std::string textValue2() = 0;
  virtual std::string textValue3() = 0;
  virtual std::string textValue4() = 0;
  virtual void traceLog(const std::string& text, int32_t level) = 0;
  virtual void sendRequest(const std::string& name, const char* body, int length,
                           RequestDone done) = 0;
};
