#pragma once
// The push SDK: one long connection per process that signs an account in, carries named
// requests with a timeout and delivers pushes.  This stand-in answers from the local drive
// service (platform/drivesvc/DriveService.h):
//
//   LyrnSDK sdk;                          // or LyrnSDK(service) in tests
//   sdk.init(appInfo);
//   sdk.setLoginType(kLyrnLoginTypeTicket);
//   sdk.getLoginManager()->login({{kLyrnInfoUin, "10001"}, {kLyrnInfoSt, st}}, loginCallback);
//   int64_t id = sdk.sendRequest(body, "tavlen.disk_get.2201", 10000, transferCallback);
//
// A request's command id is the number after the name's last '.'; the body goes to the service
// under that id and its answer comes back through the transfer callback (a refusal as
// didSendDataFail with the service's three codes).  Sign-in is checked against the accounts
// the service knows; pushes of the signed-in account arrive as a Serx attribute map whose
// "push_body" holds the base64 of the service's push data (LyrnSerxWriter.h).  Every callback runs
// on the SDK's callback thread (LyrnDispatcher.h), never inside the call that started it; a
// request ends exactly once: data, failure or timeout, or silently after cancelRequest.
// Requests need a successful login first (else -620).  reset drops the login and ends every
// pending request with -808.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "platform/drivesvc/DriveService.h"
#include "platform/lyrn/LyrnTypes.h"

class LyrnDispatcher;
class LyrnSDK;

class LyrnLoginManager {
 public:
  explicit LyrnLoginManager(LyrnSDK& sdk) : m_sdk(sdk) {}
  virtual ~LyrnLoginManager() = default;

  // 0 when a session of this account is still held (the caller completes the login itself);
  // otherwise the session is re-established (from the held one, or from the chat-app account's
  // keys 3, 14, 15, 39 set through setLoginInfo, which the service checks) and the callback hears
  // the result (returns 1).
  virtual int autoLogin(const orbi::strutf8& uin, std::shared_ptr<LyrnLoginCallback> callback);
  // Signs in with the info map (ticket login: keys 2, 23, 27; chat platform: key 13, answered
  // with keys 3, 14, 15 and 39: the account, its open id and new refresh and access tokens).
  virtual void login(const LyrnLoginInfoMap& info, std::shared_ptr<LyrnLoginCallback> callback);
  // 1 when the account has a held session or its chat-app tokens were set, else 0.
  virtual int canAutoLogin(const orbi::strutf8& uin);
  // Replaces one value of the current login (a renewed ticket); no callback.
  virtual void setLoginInfo(LyrnLoginInfoType key, const orbi::strutf8& value);

 private:
  LyrnSDK& m_sdk;
};

class LyrnSDK {
 public:
  // The process-wide SDK over the shared drive service: created on the first call, never
  // destroyed.
  static LyrnSDK* instance();

  // The service given, or drivesvc::sharedService() when null (opened at the first login).
  explicit LyrnSDK(std::shared_ptr<drivesvc::DriveService> service = nullptr);
  virtual ~LyrnSDK();
  LyrnSDK(const LyrnSDK&) = delete;
  LyrnSDK& operator=(const LyrnSDK&) = delete;

  virtual void init(const AppInfo& info);
  virtual void setLoginType(LyrnLoginType type);
  virtual LyrnLoginManager* getLoginManager();

  virtual int64_t sendRequest(const orbi::strutf8& body, const orbi::strutf8& command,
                              uint32_t timeoutMs, std::shared_ptr<LyrnTransferCallback> callback);
  virtual void cancelRequest(int64_t requestId);

  virtual void registerPush(const LyrnPushInfo& info, std::shared_ptr<LyrnPushCallback> callback);
  virtual void setPushCallback(std::shared_ptr<LyrnPushCallback> callback);
  virtual void setGetConfigCallback(std::shared_ptr<LyrnGetConfigCallback> callback);
  virtual void getConfigFromLocal(LyrnConfigMap& config);
  virtual void clearConfigCookie();
  virtual void setStatusCallback(std::shared_ptr<LyrnStatusChangeCallback> callback);
  virtual void setLogCallback(std::shared_ptr<LyrnLogCallback> callback);
  virtual void setHttpProxy(const orbi::strutf8& host, uint16_t port, const orbi::strutf8& user,
                            const orbi::strutf8& password);
  virtual void setDebugIP(const orbi::strutf8& address, uint16_t port);
  virtual void setAutoTestMode(uint8_t on);
  virtual void reset(uint8_t clearSession);
  virtual void reportDebugLog(const orbi::strutf8& title, const orbi::strutf8& text, int64_t from,
                              int64_t to);
  virtual void bind(const orbi::strutf8& name, std::shared_ptr<LyrnBindCallback> callback);
  virtual void unbind(const orbi::strutf8& name, std::shared_ptr<LyrnBindCallback> callback);

  // --- what the stand-in shows tests ---
  AppInfo appInfo() const;
  LyrnLoginType loginType() const;
  // The proxy and debug address last set (host, port).
  std::pair<orbi::strutf8, uint16_t> httpProxy() const;
  std::pair<orbi::strutf8, uint16_t> debugAddress() const;
  size_t pendingRequests() const;
  // Waits until every callback queued so far has run (tests only; never from a callback).
  void drainCallbacks();

 private:
  friend class LyrnLoginManager;
  struct Pending;
  void DoLogin(const LyrnLoginInfoMap& info, std::shared_ptr<LyrnLoginCallback> callback);
  void LoginDone(LyrnLoginType type, const LyrnLoginInfoMap& info, int32_t code,
                 const drivesvc::Account& account, std::shared_ptr<LyrnLoginCallback> callback);
  void FailRequest(int64_t id, std::shared_ptr<LyrnTransferCallback> callback, int32_t sdkCode);
  std::shared_ptr<drivesvc::DriveService> Service();
  void Finish(int64_t id, const drivesvc::Reply& reply, bool timedOut);
  void OnPush(const drivesvc::PushMessage& push);
  void ReportStatus(int32_t status);

  std::shared_ptr<drivesvc::DriveService> m_service;
  std::unique_ptr<LyrnDispatcher> m_dispatcher;
  LyrnLoginManager m_loginManager;

  mutable std::mutex m_mutex;  // everything below
  AppInfo m_appInfo;
  LyrnLoginType m_loginType = kLyrnLoginTypeNone;
  LyrnLoginInfoMap m_loginInfo;
  bool m_loggedIn = false;
  uint64_t m_sessionUin = 0;
  std::set<orbi::strutf8> m_heldSessions;  // accounts that may log in automatically
  int64_t m_nextRequestId = 1;
  std::map<int64_t, std::shared_ptr<Pending>> m_pending;
  std::shared_ptr<LyrnPushCallback> m_pushCallback;
  std::shared_ptr<LyrnGetConfigCallback> m_configCallback;
  std::shared_ptr<LyrnStatusChangeCallback> m_statusCallback;
  LyrnConfigMap m_localConfig;
  orbi::strutf8 m_proxyHost, m_proxyUser, m_proxyPassword;
  uint16_t m_proxyPort = 0;
  orbi::strutf8 m_debugAddress;
  uint16_t m_debugPort = 0;
  uint8_t m_autoTest = 0;
  drivesvc::SubscriptionId m_pushSubscription = 0;
  // The service's threads reach the SDK only through the gate, which destruction closes
  // before anything else goes.
  struct Gate;
  std::shared_ptr<Gate> m_gate;
};
