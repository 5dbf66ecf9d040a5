/*
 * Logs an account in through the push SDK and spreads the outcome to the rest of the program. A
 * login call records the login type and hands the tickets to the SDK; the SDK answers through the
 * callback methods, which wake WaitLoginAccount, store the account and its tokens, register for
 * push and fire the signals. The SDK pointer, the notice counters and the two sinks are
 * process-wide, each group under its own mutex, while login data and signals belong to the manager
 * object. That object must be owned by a shared_ptr before a login starts, because the callbacks
 * given to the SDK share its ownership.
 */
#include "TavlenWire/LyrnMgr.h"

#include <cstdio>
#include <cstdlib>

#include "TavlenWire/OmbrixNetMgr.h"
#include "TavlenWire/WireLog.h"
#include "TavlenWire/WireOs.h"
#include "base/DiskUtilPath.h"
#include "base/DiskUtilString.h"
#include "common/AccountFacts.h"
#include "platform/win/clock.h"
#include "platform/zentcommon/ZentDiag.h"

namespace OmbrixNet {

namespace {

const int32_t kAppId = 1000449;
// Appended to the application-data folder as it stands, with no separator put in between.
const char kMarkerFile[] = "Zenvoro/TavlenDesk/UseLyrn";
// Ample for a dotted IPv4 address, which takes at most 15 bytes.
const size_t kMarkerBytes = 32;
// Made up on this side, not by the SDK: LoginWithKYX reports it as sdkErrorCode when canAutoLogin
// does not answer 1.
const int32_t kAutoLoginRefused = -1000000;

// Serialises creating and replacing the SDK pointer; readers that find it set go through the
// atomic alone.
std::mutex g_instanceMutex;
std::atomic<LyrnSDK*> g_instance{nullptr};

// Guards the two counters below, which all managers in the process share.
std::mutex g_noticeMutex;
uint32_t g_lastNotice = 0;
int g_noticeCount = 0;

// Guards both sinks. Callers copy a sink under it and call the copy after letting go, so a sink
// may itself install another one.
std::mutex g_sinkMutex;
CLyrnMgr::NoticeSink g_noticeSink;
CLyrnMgr::TransferProxySink g_proxySink;

// The two version texts are built from different parts. With major 3, minor 2, revision 1 and
// build 45, appVersion is "TVD3.2.45" and clientIdentity is "V1_TVD_TAVSYNC_3.2.1_45_0_B".
AppInfo MakeAppInfo() {
  AppInfo info;
  info.appId = kAppId;
  info.appType = 1;
  info.appName = "tavlen";
  char text[128];
  std::snprintf(text, sizeof(text), "TVD%d.%d.%d", TAVLEN_VERSION_MAJOR, TAVLEN_VERSION_MINOR,
                TAVLEN_VERSION_BUILD);
  info.appVersion = text;
  std::snprintf(text, sizeof(text), "V1_TVD_TAVSYNC_%d.%d.%d_%d_%d_B", TAVLEN_VERSION_MAJOR,
                TAVLEN_VERSION_MINOR, TAVLEN_VERSION_REVISION, TAVLEN_VERSION_BUILD, 0);
  info.clientIdentity = text;
  info.releaseChannel = "KBM";
  return info;
}

// The test-environment marker: its leading digits and dots name the SDK's debug address.  Only
// a loopback address is taken, so a planted file cannot send the account's traffic elsewhere.
void ApplyTestEnvironmentMarker(LyrnSDK* sdk) {
  // An unknown folder, an unreadable marker or one that starts with another character leaves the
  // SDK's address alone without a log line.
  std::wstring folder = VurUrar::DiskUtil::GetAppdataPath();
  if (folder.empty()) return;
  std::string bytes;
  if (!wireos::ReadFilePrefix(VurUrar::DiskUtil::Utf8FromWS(folder) + kMarkerFile, kMarkerBytes,
                              bytes))
    return;
  size_t n = 0;
  while (n < bytes.size() && ((bytes[n] >= '0' && bytes[n] <= '9') || bytes[n] == '.')) ++n;
  if (n == 0) return;
  std::string address = bytes.substr(0, n);
  if (!wireos::IsLoopbackAddress(address)) {
    WIRELOG(1, "TavlenWire", "UseLyrn: %s is not a loopback address, ignored", address.c_str());
    return;
  }
  sdk->setDebugIP(address, 80);
}

// Creates the SDK on first use. The release store comes after init and pairs with the acquire
// load, so a thread that takes the quick path sees an initialised SDK. The second load, under the
// mutex, keeps two first callers from both running init.
LyrnSDK* Instance() {
  if (LyrnSDK* sdk = g_instance.load(std::memory_order_acquire)) return sdk;
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  if (LyrnSDK* sdk = g_instance.load(std::memory_order_relaxed)) return sdk;
  LyrnSDK* sdk = LyrnSDK::instance();
  sdk->init(MakeAppInfo());
  g_instance.store(sdk, std::memory_order_release);
  ApplyTestEnvironmentMarker(sdk);
  return sdk;
}

// Without a sink the code is dropped, yet needReLogin still counts it as a notice.
void SendNotice(int32_t code) {
  CLyrnMgr::NoticeSink sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    sink = g_noticeSink;
  }
  if (sink) sink(code);
}

}  // namespace

// The slot captures a plain this because shared_from_this cannot be used inside a constructor.
// m_proxyConnection is a scoped connection, so destroying the manager ends the subscription.
CLyrnMgr::CLyrnMgr(COmbrixNetMgr* netMgr) {
  if (netMgr != nullptr) {
    m_proxyConnection = netMgr->SubscribeOnProxyChange(
        [this](VurUrar::ProxyConfig::_STPROXYOPTION& option) { OnProxyChange(option); }, 0);
  }
}

CLyrnMgr::~CLyrnMgr() = default;

LyrnSDK* CLyrnMgr::GetLyrnInstance() { return Instance(); }

// Gives the replacement the same init and marker handling as the real SDK. Null only clears the
// pointer, and the next Instance call then creates the real one.
void CLyrnMgr::SetLyrnInstanceForTesting(LyrnSDK* sdk) {
  std::lock_guard<std::mutex> lock(g_instanceMutex);
  g_instance.store(sdk, std::memory_order_release);
  if (sdk != nullptr) {
    sdk->init(MakeAppInfo());
    ApplyTestEnvironmentMarker(sdk);
  }
}

void CLyrnMgr::SetNoticeSink(NoticeSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_noticeSink = std::move(sink);
}

void CLyrnMgr::SetTransferProxySink(TransferProxySink sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_proxySink = std::move(sink);
}

void CLyrnMgr::ResetNoticeStateForTesting() {
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  g_lastNotice = 0;
  g_noticeCount = 0;
}

// The aliasing constructor points at the callback base but shares the manager's reference count,
// so whoever holds the result keeps the whole manager alive.
std::shared_ptr<LyrnLoginCallback> CLyrnMgr::AsLoginCallback() {
  return std::shared_ptr<LyrnLoginCallback>(shared_from_this(),
                                            static_cast<LyrnLoginCallback*>(this));
}

// ----- logins -----

void CLyrnMgr::LoginWithST(const std::string& uin, const std::string& st,
                           const std::string& stKey) {
  // Must be set before the login starts: loginSucceed reads this type to decide whether to
  // overwrite the stored account and tokens, which it does for a chat login only.
  Util::Contact::SetLoginType(LoginType::TavLoginMessenger);
  m_loginInfo[kLyrnInfoUin] = uin;
  m_loginInfo[kLyrnInfoSt] = st;
  m_loginInfo[kLyrnInfoStKey] = stKey;
  UpdateSTInner(true);
}

// Replaces the whole map, while the three-string form overwrites its three keys and leaves other
// entries in place.
void CLyrnMgr::LoginWithST(const LyrnLoginInfoMap& info) {
  Util::Contact::SetLoginType(LoginType::TavLoginMessenger);
  m_loginInfo = info;
  UpdateSTInner(true);
}

void CLyrnMgr::SetLoginInfo(const std::string& uin, const std::string& st,
                            const std::string& stKey) {
  m_loginInfo[kLyrnInfoUin] = uin;
  SetLoginInfo(st, stKey);
}

void CLyrnMgr::SetLoginInfo(const std::string& st, const std::string& stKey) {
  m_loginInfo[kLyrnInfoSt] = st;
  m_loginInfo[kLyrnInfoStKey] = stKey;
}

void CLyrnMgr::SetLoginInfo(const LyrnLoginInfoMap& info) { m_loginInfo = info; }

void CLyrnMgr::UpdateST(const std::string& uin, const std::string& st, const std::string& stKey) {
  SetLoginInfo(uin, st, stKey);
  UpdateSTInner(false);
}

void CLyrnMgr::UpdateST(const std::string& st, const std::string& stKey) {
  SetLoginInfo(st, stKey);
  UpdateSTInner(false);
}

void CLyrnMgr::UpdateST(const LyrnLoginInfoMap& info) {
  SetLoginInfo(info);
  UpdateSTInner(false);
}

// With login true the whole m_loginInfo goes to the SDK and the result arrives through the
// callbacks. With false only the st and stKey entries are passed on, so a uin changed by UpdateST
// stays in m_loginInfo.
void CLyrnMgr::UpdateSTInner(bool login) {
  LyrnSDK* sdk = Instance();
  sdk->setLoginType(kLyrnLoginTypeTicket);
  LyrnLoginManager* manager = sdk->getLoginManager();
  // Without a login manager nothing is reported from here: no signal fires and WaitLoginAccount is
  // not woken.
  if (manager == nullptr) return;
  if (login) {
    manager->login(m_loginInfo, AsLoginCallback());
    sdk->setGetConfigCallback(std::shared_ptr<LyrnGetConfigCallback>(
        shared_from_this(), static_cast<LyrnGetConfigCallback*>(this)));
    return;
  }
  WIRELOG(1, "TavlenWire, lyrn", "update lyrn's st and stkey");
  // Uses find instead of the index operator so that a missing key is sent as an empty string
  // without being added to m_loginInfo.
  auto value = [this](LyrnLoginInfoType key) {
    auto it = m_loginInfo.find(key);
    return it == m_loginInfo.end() ? std::string() : it->second;
  };
  manager->setLoginInfo(kLyrnInfoSt, value(kLyrnInfoSt));
  manager->setLoginInfo(kLyrnInfoStKey, value(kLyrnInfoStKey));
}

// The meaning of request.st depends on the mode: a chat ticket for an interactive login, the
// refresh token for an automatic one, where st_key carries the access token.
void CLyrnMgr::LoginWithKYX(const KyxLoginFacts& request, bool automatic) {
  Util::Contact::SetLoginType(LoginType::TavLoginChat);
  LyrnSDK* sdk = Instance();
  sdk->setLoginType(kLyrnLoginTypeChat);
  LyrnLoginManager* manager = sdk->getLoginManager();
  if (manager == nullptr) return;
  std::shared_ptr<LyrnGetConfigCallback> configCallback(shared_from_this(),
                                                        static_cast<LyrnGetConfigCallback*>(this));
  if (!automatic) {
    manager->login(LyrnLoginInfoMap{{kLyrnInfoChatTicket, request.st}}, AsLoginCallback());
    sdk->setGetConfigCallback(configCallback);
    return;
  }
  std::string uin = std::to_string(request.uin);
  // The account's open id and tokens go to the SDK first: a new process holds no session of its
  // own and resumes with them.
  manager->setLoginInfo(kLyrnInfoChatUin, uin);
  manager->setLoginInfo(kLyrnInfoOpenId, request.open_id);
  manager->setLoginInfo(kLyrnInfoRefreshToken, request.st);
  manager->setLoginInfo(kLyrnInfoAccessToken, request.st_key);
  // A refusal takes the same path as an SDK failure, so subscribers and waiters need no special
  // case for it.
  if (manager->canAutoLogin(uin) != 1) {
    LyrnErrorInfos error;
    error.sdkErrorCode = kAutoLoginRefused;
    error.errorMsg = "需要重新登陆";
    loginFail(error, LyrnLoginInfoMap());
    return;
  }
  if (manager->autoLogin(uin, AsLoginCallback()) != 0) return;  // the SDK reports later
  // A zero from autoLogin is treated as success already reached, so loginSucceed is called
  // directly. It takes the account number and tokens from this map, hence the four keys.
  LyrnLoginInfoMap info{{kLyrnInfoChatUin, uin},
                        {kLyrnInfoOpenId, request.open_id},
                        {kLyrnInfoRefreshToken, request.st},
                        {kLyrnInfoAccessToken, request.st_key}};
  loginSucceed(kLyrnLoginTypeChat, info);
  sdk->setGetConfigCallback(configCallback);
}

// A 0 says only that some result came, a failure included. The clamp keeps a large wait from
// turning negative in the cast: 0xFFFFFFFF would become -1 and is cut to 0x7FFFFFFF instead.
int32_t CLyrnMgr::WaitLoginAccount(uint64_t ms) {
  int wait = ms > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<int>(ms);
  return m_loginEvent.TimedWait(wait) ? 0 : 63;
}

// ----- SDK callbacks -----

void CLyrnMgr::loginSucceed(LyrnLoginType type, const LyrnLoginInfoMap& info) {
  m_loginEvent.Signal();
  if (Util::Contact::GetLoginType() == LoginType::TavLoginChat) {
    // A missing or non-numeric entry gives account number 0, which is then stored like any other.
    auto uinText = info.find(kLyrnInfoChatUin);
    int64_t uin = uinText == info.end()
                      ? 0
                      : static_cast<int64_t>(std::strtoull(uinText->second.c_str(), nullptr, 10));
    Util::Contact::SetSelfUin(uin);
    std::wstring uinWide = std::to_wstring(uin);
    Util::Contact::SetPublicName(uin, uinWide);
    Util::Contact::SetShownAccount(uin, uinWide);
    // A crash report names the account (its low 32 bits).
    ZentBugReport::SetBugReportUin(static_cast<uint32_t>(uin), 0);
    Util::Authorize::AuthorizeInfo* authorize = Util::Authorize::GetAuthorizeInfo();
    // A key absent from info leaves the stored value as it was instead of blanking it.
    auto copy = [&info](LyrnLoginInfoType key, std::string& into) {
      auto it = info.find(key);
      if (it != info.end()) into = it->second;
    };
    copy(kLyrnInfoOpenId, authorize->credential2);
    copy(kLyrnInfoRefreshToken, authorize->credential3);
    copy(kLyrnInfoAccessToken, authorize->access_token);
  }
  LyrnSDK* sdk = Instance();
  // Push is registered anew after every successful login, of either type, and before subscribers
  // hear of the login.
  std::shared_ptr<LyrnPushCallback> push(shared_from_this(), static_cast<LyrnPushCallback*>(this));
  LyrnPushInfo pushInfo;
  pushInfo.pushType = 1;
  pushInfo.enabled = 1;
  sdk->registerPush(pushInfo, push);
  sdk->setPushCallback(push);
  // Set before the signal fires, so a subscriber that calls HasLyrnLogin gets 1.
  m_loggedIn = true;
  // The signal passes a non-const reference, so subscribers get a copy they may change; a change
  // made by one slot is seen by those after it.
  LyrnLoginInfoMap copy = info;
  m_onLoginSucceed(type, copy);
}

void CLyrnMgr::loginFail(const LyrnErrorInfos& error, const LyrnLoginInfoMap& info) {
  // Stored before the event is signalled, so a woken waiter finds it through GetLoginError. It is
  // -1 whatever the cause; the detailed codes reach subscribers only.
  m_lastLoginError = -1;
  m_loginEvent.Signal();
  LyrnErrorInfos e = error;
  LyrnLoginInfoMap i = info;
  m_onLoginFail(e, i);
}

void CLyrnMgr::logoutSucceed() {
  m_loginEvent.Signal();
  m_loggedIn = false;
  m_onLogoutSucceed();
}

// Wakes a waiter as a success would, but leaves m_loggedIn unchanged.
void CLyrnMgr::logoutFail(const LyrnErrorInfos& error) {
  m_loginEvent.Signal();
  LyrnErrorInfos e = error;
  m_onLogoutFail(e);
}

// Renews only the access token, in the same record that loginSucceed fills; the open id and
// refresh token there stay as they were.
void CLyrnMgr::accessTokenUpdated(const orbi::strutf8& token, int64_t) {
  Util::Authorize::GetAuthorizeInfo()->access_token = token;
  WIRELOG(1, "MgrLyrn_Filter", "lyrn换票");
}

// The signal fires on every call; only the UI notice is throttled. The sink runs with
// g_noticeMutex held, so it must not call back into needReLogin or ResetNoticeStateForTesting on
// the same thread.
void CLyrnMgr::needReLogin(const orbi::strutf8&) {
  m_onNeedRefreshTicket();
  WIRELOG(1, "MgrLyrn_Filter", "CLyrnMgr::needReLogin");
  std::lock_guard<std::mutex> lock(g_noticeMutex);
  uint32_t now = GetTickCount();
  // Unsigned subtraction stays right when the tick count wraps: last 0xFFFFFF00 and now 0x100 give
  // 512 ms. A request dropped here does not move g_lastNotice, so the interval runs from the last
  // notice and not from the last request.
  if (now - g_lastNotice <= kNoticeIntervalMs) return;
  if (++g_noticeCount > 5) {
    SendNotice(kNoticeLoginExpired);
    g_noticeCount = 0;
  } else {
    SendNotice(kNoticeRefreshTicket);
  }
  // Runs after the count was raised, so the notice that ends a quiet spell is not counted in the
  // new series. Starting from zero, that first notice leaves the count at 0, the next five raise
  // it to 5, and the seventh reaches 6 and sends kNoticeLoginExpired.
  if (now - g_lastNotice > kNoticeQuietMs) g_noticeCount = 0;
  g_lastNotice = now;
}

// The three registration results are only logged: no signal fires, and the login state and
// m_loginEvent are not touched.
void CLyrnMgr::didRequestTimeout() {
  WIRELOG(1, "CallbackPush-didRequestTimeout, lyrn", "登录后自动注册push超时");
}

void CLyrnMgr::didRegisterSuccess() {
  WIRELOG(1, "CallbackPush-didRegisterSuccess, lyrn", "登录后自动注册push成功");
}

void CLyrnMgr::didRegisterFail(const LyrnErrorInfos& error) {
  char codes[1024];
  std::snprintf(codes, sizeof(codes), "[sdkCode:%d][lyrnCode:%d][bizCode:%d]", error.sdkErrorCode,
                error.serviceErrorCode, error.bizErrorCode);
  WIRELOG(1, "CallbackPush-didRegisterFail, lyrn", "登录后自动注册push失败, %s", codes);
}

// ----- forwarders -----

int64_t CLyrnMgr::sendRequest(const orbi::strutf8& body, const orbi::strutf8& command,
                              uint32_t timeoutMs, std::shared_ptr<LyrnTransferCallback> callback) {
  return Instance()->sendRequest(body, command, timeoutMs, callback);
}

// A null pointer is accepted and passes an empty shared_ptr to the SDK.
void CLyrnMgr::registerPush(LyrnPushInfo info, std::shared_ptr<LyrnPushCallback>* callback) {
  Instance()->registerPush(info, callback ? *callback : nullptr);
}

// Instance has already run init with MakeAppInfo's values, so this call is a further init on the
// same SDK.
void CLyrnMgr::init(const AppInfo& info) { Instance()->init(info); }
void CLyrnMgr::reset(uint8_t clearSession) { Instance()->reset(clearSession); }
void CLyrnMgr::setAutoTestMode(uint8_t on) { Instance()->setAutoTestMode(on); }
void CLyrnMgr::setDebugIP(const orbi::strutf8& address, uint16_t port) {
  Instance()->setDebugIP(address, port);
}
void CLyrnMgr::setHttpProxy(const orbi::strutf8& host, uint16_t port, const orbi::strutf8& user,
                            const orbi::strutf8& password) {
  Instance()->setHttpProxy(host, port, user, password);
}
// Sets the SDK's type only. The type that loginSucceed checks is the one in Util::Contact, which
// the LoginWith methods set.
void CLyrnMgr::setLoginType(LyrnLoginType type) { Instance()->setLoginType(type); }
// The next loginSucceed calls the SDK's setPushCallback again, with this manager.
void CLyrnMgr::setPushCallback(std::shared_ptr<LyrnPushCallback> callback) {
  Instance()->setPushCallback(callback);
}
void CLyrnMgr::setGetConfigCallback(std::shared_ptr<LyrnGetConfigCallback> callback) {
  Instance()->setGetConfigCallback(callback);
}
void CLyrnMgr::setStatusCallback(LyrnStatusChangeCallback* callback) {
  // The caller keeps the callback alive; the SDK holds it without owning it.
  Instance()->setStatusCallback(
      std::shared_ptr<LyrnStatusChangeCallback>(callback, [](LyrnStatusChangeCallback*) {}));
}
void CLyrnMgr::clearConfigCookie() { Instance()->clearConfigCookie(); }
void CLyrnMgr::cancelRequest(int64_t id) { Instance()->cancelRequest(id); }
LyrnLoginManager* CLyrnMgr::getLoginManager() { return Instance()->getLoginManager(); }
void CLyrnMgr::reportDebugLog(const orbi::strutf8& title, const orbi::strutf8& text, int64_t from,
                              int64_t to) {
  Instance()->reportDebugLog(title, text, from, to);
}
void CLyrnMgr::bind(const orbi::strutf8& name, std::shared_ptr<LyrnBindCallback> callback) {
  Instance()->bind(name, callback);
}
void CLyrnMgr::unbind(const orbi::strutf8& name, std::shared_ptr<LyrnBindCallback> callback) {
  Instance()->unbind(name, callback);
}
void CLyrnMgr::getConfigFromLocal(LyrnConfigMap& config) { Instance()->getConfigFromLocal(config); }

// ----- subscriptions -----

boost::signals2::connection CLyrnMgr::SubscribeOnLoginSucceed(
    const LoginSucceedSignal::slot_type& slot, int group) {
  // Slots run in ascending group order and, within a group, in the order they were connected. The
  // returned connection does not disconnect when it goes out of scope, so a subscriber must do
  // that itself or hold it in a scoped_connection. The other Subscribe methods work alike.
  return m_onLoginSucceed.connect(group, slot, boost::signals2::at_back);
}
boost::signals2::connection CLyrnMgr::SubscribeOnLoginFail(const LoginFailSignal::slot_type& slot,
                                                           int group) {
  return m_onLoginFail.connect(group, slot, boost::signals2::at_back);
}
boost::signals2::connection CLyrnMgr::SubscribeOnLogoutSucceed(
    const LogoutSucceedSignal::slot_type& slot, int group) {
  return m_onLogoutSucceed.connect(group, slot, boost::signals2::at_back);
}
boost::signals2::connection CLyrnMgr::SubscribeOnLogoutFail(const LogoutFailSignal::slot_type& slot,
                                                            int group) {
  return m_onLogoutFail.connect(group, slot, boost::signals2::at_back);
}
boost::signals2::connection CLyrnMgr::SubscribeOnPush(const PushSignal::slot_type& slot,
                                                      int group) {
  return m_onPush.connect(group, slot, boost::signals2::at_back);
}
boost::signals2::connection CLyrnMgr::SubscribeOnNeedRefreshTicket(
    const NeedRefreshTicketSignal::slot_type& slot, int group) {
  return m_onNeedRefreshTicket.connect(group, slot, boost::signals2::at_back);
}

// ----- proxy -----

void CLyrnMgr::OnProxyChange(VurUrar::ProxyConfig::_STPROXYOPTION& option) {
  std::string host = VurUrar::DiskUtil::Utf8FromWS(option.url);
  std::string user = VurUrar::DiskUtil::Utf8FromWS(option.user);
  std::string password = VurUrar::DiskUtil::Utf8FromWS(option.password);
  // The port arrives as text: "8080" gives 8080, and empty or non-numeric text gives 0.
  int port = std::atoi(VurUrar::DiskUtil::Utf8FromWS(option.port).c_str());
  Instance()->setHttpProxy(host, static_cast<uint16_t>(port), user, password);
  // The same settings then go to the transfer SDKs, if a sink is installed. It is called outside
  // the lock, as in SendNotice.
  TransferProxySink sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    sink = g_proxySink;
  }
  if (sink) sink(host, static_cast<unsigned>(port), user, password);
}

}  // namespace OmbrixNet
