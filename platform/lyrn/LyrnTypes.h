#pragma once
// The value types and callback interfaces of the push SDK: the application record, login-info
// keys, the error record, reply data, push registration, and the interfaces a client implements
// to hear about logins, pushes, configuration, connection status and request results.  Texts
// and containers are the Orbicore names (plain standard types).
//
// Every callback arrives on one of the SDK's own threads, never inside the call that caused it;
// a client re-posts what it hears to its own loop.
#include <cstdint>
#include <memory>

#include "platform/orbicore/OrbiTypes.h"

// The application record given to LyrnSDK::init.
struct AppInfo {
  int32_t appId = 0;
  int32_t appType = 0;
  orbi::strutf8 appName;
  orbi::strutf8 appVersion;
  orbi::strutf8 clientIdentity;
  orbi::strutf8 releaseChannel;
  orbi::strutf8 deviceName;  // empty unless a client sets it
  orbi::strutf8 extra;
};

// How the next login signs in.
enum LyrnLoginType : int32_t {
  kLyrnLoginTypeNone = 0,
  kLyrnLoginTypeChat = 2,    // chat-platform ticket
  kLyrnLoginTypeTicket = 6,  // messenger account with its signature ticket
};

// Keys of the login-info map.
typedef int32_t LyrnLoginInfoType;
enum : int32_t {
  kLyrnInfoUin = 2,            // account number of a ticket login
  kLyrnInfoChatUin = 3,        // account number of a chat-platform login (decimal text)
  kLyrnInfoChatTicket = 13,    // ticket of a chat-platform login
  kLyrnInfoOpenId = 14,        // open id of the chat-platform account
  kLyrnInfoRefreshToken = 15,  // refresh token of the chat-platform account
  kLyrnInfoSt = 23,            // signature ticket
  kLyrnInfoStKey = 27,         // key of the signature ticket
  kLyrnInfoAccessToken = 39,   // access token of the chat-platform account
};
typedef orbistl::map<LyrnLoginInfoType, orbi::strutf8> LyrnLoginInfoMap;

// SDK codes of the stand-in (negative, like the SDK's own).
enum : int32_t {
  kLyrnErrNoConnection = -602,  // no service to talk to
  kLyrnErrConnectFailed = -605,
  kLyrnErrNotLoggedIn = -620,  // a request before a successful login
  kLyrnErrSendFailed = -621,
  kLyrnErrEmptyAnswer = -807,    // the service answered without a body
  kLyrnErrClosed = -808,         // the SDK was reset while the request was out
  kLyrnErrBadCommand = -900,     // a command name without a command id
  kLyrnErrLoginRefused = -1001,  // the service does not know the account or its ticket
};

// An error: three codes (SDK, service, business) and their texts.  errorMsg goes with the SDK
// and service codes, bizErrorMsg with the business code.
struct LyrnErrorInfos {
  int32_t sdkErrorCode = 0;
  int32_t serviceErrorCode = 0;
  int32_t bizErrorCode = 0;
  orbi::strutf8 errorDomain;
  orbi::strutf8 errorMsg;
  orbi::strutf8 bizErrorMsg;
};

// The bytes of a reply.
struct LyrnData {
  LyrnData() = default;
  explicit LyrnData(orbi::strutf8 bytes) : data(std::move(bytes)) {}
  size_t length() const { return data.size(); }
  orbi::strutf8 data;
};

// What registerPush subscribes to.
struct LyrnPushInfo {
  int32_t pushType = 0;
  orbi::strutf8 token;
  orbi::strutf8 extra;
  uint8_t enabled = 0;
  uint8_t reserved = 0;
};

class LyrnRequestCallback {
 public:
  virtual ~LyrnRequestCallback() = default;
  virtual void didRequestTimeout() = 0;
};

// One request's outcome: exactly one of didReceviedData, didSendDataFail, didSendDataTimeout
// (none after cancelRequest).
class LyrnTransferCallback : public LyrnRequestCallback {
 public:
  virtual void didReceviedData(std::shared_ptr<LyrnData> data, const LyrnErrorInfos& error) = 0;
  virtual void didSendDataFail(int64_t requestId, const LyrnErrorInfos& error) = 0;
  virtual void didSendDataTimeout(int64_t requestId) = 0;
  virtual void didSendDataStatusChanged(int64_t requestId, int32_t status) = 0;
  virtual uint8_t willRetry(int64_t requestId, const LyrnErrorInfos& error) = 0;
};

class LyrnPushCallback : public LyrnRequestCallback {
 public:
  // data is a Serx attribute map (see LyrnSerxWriter.h for the layout the stand-in sends).
  virtual void didReceviedData(const orbi::strutf8& command, const orbi::strutf8& data) = 0;
  virtual void didRegisterSuccess() = 0;
  virtual void didRegisterFail(const LyrnErrorInfos& error) = 0;
};

class LyrnLoginCallback {
 public:
  virtual ~LyrnLoginCallback() = default;
  virtual void loginSucceed(LyrnLoginType type, const LyrnLoginInfoMap& info) = 0;
  virtual void loginFail(const LyrnErrorInfos& error, const LyrnLoginInfoMap& info) = 0;
  virtual void logoutSucceed() = 0;
  virtual void logoutFail(const LyrnErrorInfos& error) = 0;
  virtual void needReLogin(const orbi::strutf8& reason) = 0;
  virtual void accessTokenUpdated(const orbi::strutf8& token, int64_t expiresAt) = 0;
};

typedef orbistl::map<orbi::strutf8, orbistl::map<orbi::strutf8, orbi::strutf8>> LyrnConfigMap;

class LyrnGetConfigCallback {
 public:
  virtual ~LyrnGetConfigCallback() = default;
  virtual void getConfigSuccess() = 0;
  virtual orbistl::vector<orbi::strutf8> extendDataKeys() = 0;
  virtual orbistl::vector<orbi::strutf8> extendDataSubKeysForKey(const orbi::strutf8& key) = 0;
  virtual void didGetConfigDataSuccess(const LyrnConfigMap& config) = 0;
};

// Connection states reported through setStatusCallback.
enum LyrnStatus : int32_t {
  kLyrnStatusOffline = 0,
  kLyrnStatusConnecting = 1,
  kLyrnStatusOnline = 2,
};

class LyrnStatusChangeCallback {
 public:
  virtual ~LyrnStatusChangeCallback() = default;
  virtual void statusChanged(int32_t status) = 0;
};

class LyrnLogCallback {
 public:
  virtual ~LyrnLogCallback() = default;
  virtual void log(int32_t level, const orbi::strutf8& text) = 0;
};

class LyrnBindCallback {
 public:
  virtual ~LyrnBindCallback() = default;
  virtual void bindResult(const orbi::strutf8& name, int32_t code) = 0;
};
