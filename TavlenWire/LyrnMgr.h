#pragma once
// The push channel: the only adaptor between the system and the push SDK (platform/lyrn).  It
// owns the process-wide SDK instance, runs the two logins (a messenger account's signature
// ticket, or a chat-platform ticket), passes renewed tickets on, turns the SDK's login, push and
// configuration callbacks into signals, throttles the SDK's requests to log in again into IPC
// notices for the UI, forwards proxy settings, and carries the request objects' sends.
//
//   CLyrnMgr::GetSingletonPtr()->SubscribeOnPush([](int32_t push, int32_t kind, std::string
//   content) {
//     ... post to your own loop ...
//   }, 0);
//
// Threads: every SDK callback arrives on an SDK thread and the signals fire there, unposted;
// subscribers post to their own loops.  A chat-platform login that completes or fails by itself
// fires on the caller's thread before LoginWithKYX returns.
//
// Re-login notices (needReLogin): at most one every 5000 ms of tick count; 100202 ("refresh the
// ticket") normally, every seventh of a series 100201 ("log in again"); more than 600000 ms of
// quiet before a notice starts a new series.  They go to the UI as notification 23207 through
// the notice sink that the daemon installs (none installed: nothing is sent, the count goes on).
//
// The test-environment marker "Zenvoro/TavlenDesk/UseLyrn" in the application-data folder names
// a debug address for the SDK; it is honoured only for a loopback address.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/signals2/signal.hpp>

#include "TavlenWire/ProxyOption.h"
#include "TavlenWire/wire_export.h"
#include "base/TimeLockEvent.h"
#include "common/Singleton.h"
#include "platform/lyrn/LyrnSDK.h"
#include "platform/lyrn/LyrnTypes.h"

namespace OmbrixNet {

class COmbrixNetMgr;

// The fields of a chat-platform login request (the UI's login request) that the push channel
// reads.
struct TAVLEN_WIRE_EXPORT KyxLoginFacts {
  uint64_t uin = 0;
  std::string open_id;
  std::string st;
  std::string st_key;
};

class TAVLEN_WIRE_EXPORT CLyrnMgr : public std::enable_shared_from_this<CLyrnMgr>,
                                    public VurUrar::Singleton<CLyrnMgr>,
                                    public LyrnLoginCallback,
                                    public LyrnPushCallback,
                                    public LyrnGetConfigCallback {
 public:
  typedef boost::signals2::signal<void(LyrnLoginType, LyrnLoginInfoMap&)> LoginSucceedSignal;
  typedef boost::signals2::signal<void(LyrnErrorInfos&, LyrnLoginInfoMap&)> LoginFailSignal;
  typedef boost::signals2::signal<void()> LogoutSucceedSignal;
  typedef boost::signals2::signal<void(LyrnErrorInfos&)> LogoutFailSignal;
  typedef boost::signals2::signal<void(int32_t, int32_t, std::string)> PushSignal;
  typedef boost::signals2::signal<void()> NeedRefreshTicketSignal;

  // Notice codes for the UI.
  static constexpr int32_t kNoticeLoginExpired = 100201;
  static constexpr int32_t kNoticeRefreshTicket = 100202;
  static constexpr uint32_t kNoticeIntervalMs = 5000;
  static constexpr uint32_t kNoticeQuietMs = 600000;

  // Subscribes to the manager's proxy changes (null: none).
  explicit CLyrnMgr(COmbrixNetMgr* netMgr = nullptr);
  ~CLyrnMgr() override;
  CLyrnMgr(const CLyrnMgr&) = delete;
  CLyrnMgr& operator=(const CLyrnMgr&) = delete;

  // --- logins ---
  void LoginWithST(const std::string& uin, const std::string& st, const std::string& stKey);
  void LoginWithST(const LyrnLoginInfoMap& info);
  void LoginWithKYX(const KyxLoginFacts& request, bool automatic);
  // Any request with the fields uin, open_id, st and st_key (the UI's ipc::CLyrnLoginReq).
  template <class Request>
  void LoginWithKYX(const Request& request, bool automatic) {
    KyxLoginFacts facts;
    facts.uin = request.uin;
    facts.open_id = request.open_id;
    facts.st = request.st;
    facts.st_key = request.st_key;
    LoginWithKYX(facts, automatic);
  }
  void SetLoginInfo(const std::string& uin, const std::string& st, const std::string& stKey);
  void SetLoginInfo(const std::string& st, const std::string& stKey);
  void SetLoginInfo(const LyrnLoginInfoMap& info);
  void UpdateST(const std::string& uin, const std::string& st, const std::string& stKey);
  void UpdateST(const std::string& st, const std::string& stKey);
  void UpdateST(const LyrnLoginInfoMap& info);
  // 0 when a login or logout result came within ms, 63 on time-out.
  int32_t WaitLoginAccount(uint64_t ms);
  int32_t GetLoginError() const { return m_lastLoginError; }
  int32_t HasLyrnLogin() const { return m_loggedIn ? 1 : 0; }
  const LyrnLoginInfoMap& GetLoginInfo() const { return m_loginInfo; }

  // --- SDK forwarders ---
  int64_t sendRequest(const orbi::strutf8& body, const orbi::strutf8& command, uint32_t timeoutMs,
                      std::shared_ptr<LyrnTransferCallback> callback);
  void registerPush(LyrnPushInfo info, std::shared_ptr<LyrnPushCallback>* callback);
  void init(const AppInfo& info);
  void reset(uint8_t clearSession);
  void setAutoTestMode(uint8_t on);
  void setDebugIP(const orbi::strutf8& address, uint16_t port);
  void setHttpProxy(const orbi::strutf8& host, uint16_t port, const orbi::strutf8& user,
                    const orbi::strutf8& password);
  void setLoginType(LyrnLoginType type);
  void setPushCallback(std::shared_ptr<LyrnPushCallback> callback);
  void setGetConfigCallback(std::shared_ptr<LyrnGetConfigCallback> callback);
  void setStatusCallback(LyrnStatusChangeCallback* callback);
  void setStatusCallback(std::shared_ptr<LyrnStatusChangeCallback>) {}
  void setLogCallback(std::shared_ptr<LyrnLogCallback>) {}
  void clearConfigCookie();
  void cancelRequest(int64_t id);
  LyrnLoginManager* getLoginManager();
  void reportDebugLog(const orbi::strutf8& title, const orbi::strutf8& text, int64_t from,
                      int64_t to);
  void bind(const orbi::strutf8& name, std::shared_ptr<LyrnBindCallback> callback);
  void unbind(const orbi::strutf8& name, std::shared_ptr<LyrnBindCallback> callback);
  void getConfigFromLocal(LyrnConfigMap& config);

  // --- signals ---
  boost::signals2::connection SubscribeOnLoginSucceed(const LoginSucceedSignal::slot_type& slot,
                                                      int group);
  boost::signals2::connection SubscribeOnLoginFail(const LoginFailSignal::slot_type& slot,
                                                   int group);
  boost::signals2::connection SubscribeOnLogoutSucceed(const LogoutSucceedSignal::slot_type& slot,
                                                       int group);
  boost::signals2::connection SubscribeOnLogoutFail(const LogoutFailSignal::slot_type& slot,
                                                    int group);
  boost::signals2::connection SubscribeOnPush(const PushSignal::slot_type& slot, int group);
  boost::signals2::connection SubscribeOnNeedRefreshTicket(
      const NeedRefreshTicketSignal::slot_type& slot, int group);

  // --- LyrnLoginCallback ---
  void loginSucceed(LyrnLoginType type, const LyrnLoginInfoMap& info) override;
  void loginFail(const LyrnErrorInfos& error, const LyrnLoginInfoMap& info) override;
  void logoutSucceed() override;
  void logoutFail(const LyrnErrorInfos& error) override;
  void needReLogin(const orbi::strutf8& reason) override;
  void accessTokenUpdated(const orbi::strutf8& token, int64_t expiresAt) override;
  // --- LyrnPushCallback ---
  void didRequestTimeout() override;
  void didReceviedData(const orbi::strutf8& command, const orbi::strutf8& data) override;
  void didRegisterSuccess() override;
  void didRegisterFail(const LyrnErrorInfos& error) override;
  // --- LyrnGetConfigCallback ---
  void getConfigSuccess() override {}
  orbistl::vector<orbi::strutf8> extendDataKeys() override { return {}; }
  orbistl::vector<orbi::strutf8> extendDataSubKeysForKey(const orbi::strutf8&) override {
    return {};
  }
  void didGetConfigDataSuccess(const LyrnConfigMap&) override {}

  void OnProxyChange(VurUrar::ProxyConfig::_STPROXYOPTION& option);

  // --- seams the program installs (process-wide) ---
  // Sends a re-login notice code to the UI (notification 23207); null: no daemon channel.
  typedef std::function<void(int32_t code)> NoticeSink;
  static void SetNoticeSink(NoticeSink sink);
  // Applies a proxy to the upload and download SDKs.
  typedef std::function<void(const std::string& host, unsigned port, const std::string& user,
                             const std::string& password)>
      TransferProxySink;
  static void SetTransferProxySink(TransferProxySink sink);
  // The SDK instance; tests may put their own in place before the first use (the caller keeps
  // it alive; null lets the next use create the real one).
  static LyrnSDK* GetLyrnInstance();
  static void SetLyrnInstanceForTesting(LyrnSDK* sdk);
  // The re-login notice state starts afresh.
  static void ResetNoticeStateForTesting();

  // Push data as the SDK delivers it: the Serx attribute map whose "push_body" holds the
  // base64 of a SyncBoxPushBody.  Throws on any fault.
  static void DecodePush(const std::string& data, int32_t& pushType, int32_t& messageType,
                         std::string& content);

 private:
  void UpdateSTInner(bool login);
  std::shared_ptr<LyrnLoginCallback> AsLoginCallback();

  LoginSucceedSignal m_onLoginSucceed;
  LoginFailSignal m_onLoginFail;
  LogoutSucceedSignal m_onLogoutSucceed;
  LogoutFailSignal m_onLogoutFail;
  PushSignal m_onPush;
  NeedRefreshTicketSignal m_onNeedRefreshTicket;
  // Written on the SDK's threads, read anywhere.
  std::atomic<bool> m_loggedIn{false};
  LyrnLoginInfoMap m_loginInfo;
  VurUrar::CWaitableEvent m_loginEvent;
  std::atomic<int32_t> m_lastLoginError{0};
  boost::signals2::scoped_connection m_proxyConnection;
};

}  // namespace OmbrixNet
