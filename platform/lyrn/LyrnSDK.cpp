/*
 * Signs in to a drive service, sends requests and receives pushes, and delivers the outcomes to
 * user callbacks on one dispatcher thread. Calls go out on the caller's thread; the service's
 * answers come back through Gate, which queues them for LoginDone, Finish or OnPush, or drops them
 * once the SDK is being destroyed. m_mutex guards the session, the settings and the table of
 * pending requests, and is released before a user callback is called. Whoever takes a request out
 * of that table is the one that ends it. A login has to succeed before sendRequest or registerPush
 * reaches the service.
 */
#include "platform/lyrn/LyrnSDK.h"

#include <cstdlib>
#include <string>

#include "platform/drivesvc/Credentials.h"
#include "platform/lyrn/LyrnDispatcher.h"
#include "platform/lyrn/LyrnSerxWriter.h"

// The link between the SDK and the closures it gives the service. Those hold it weakly, so a late
// answer finds either no gate or a null sdk. Posting happens under the mutex, so once the
// destructor has cleared sdk no post through the gate can still be using the dispatcher.
struct LyrnSDK::Gate {
  std::mutex mutex;
  LyrnSDK* sdk = nullptr;
  // Runs fn on the SDK's callback thread, or drops it once the SDK is gone.
  void Post(std::function<void()> fn, uint32_t delayMs = 0) {
    std::lock_guard<std::mutex> lock(mutex);
    if (sdk != nullptr) sdk->m_dispatcher->Post(std::move(fn), delayMs);
  }
  // The same for work on the SDK itself (the dispatcher runs only while the SDK exists).
  void PostToSdk(std::function<void(LyrnSDK&)> fn) {
    std::lock_guard<std::mutex> lock(mutex);
    if (sdk == nullptr) return;
    LyrnSDK* target = sdk;
    sdk->m_dispatcher->Post([target, fn] { fn(*target); });
  }
};

// What it takes to end one request by any route. The callback and timer are set before another
// thread can find the entry in the table; serviceId stays 0 until the service's sendRequest has
// returned.
struct LyrnSDK::Pending {
  std::shared_ptr<LyrnTransferCallback> callback;
  drivesvc::RequestId serviceId = 0;
  uint64_t timer = 0;
};

namespace {

// The command id is the number after the name's last '.'; 0 when there is none.
uint32_t CommandIdOf(const orbi::strutf8& command) {
  size_t dot = command.rfind('.');
  // A name such as "a.b.1234" leaves "1234". A name without a dot is taken whole, and one that
  // ends in a dot leaves nothing and gives 0.
  std::string digits = command.substr(dot == std::string::npos ? 0 : dot + 1);
  // The largest uint32_t, 4294967295, has ten digits, so longer strings are refused before
  // conversion. 4294967296 has ten as well and is caught by the range check at the end.
  if (digits.empty() || digits.size() > 10) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  unsigned long long id = std::strtoull(digits.c_str(), nullptr, 10);
  return id > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(id);
}

// A missing key reads as an empty string, so callers treat absent and empty values alike.
std::string Value(const LyrnLoginInfoMap& info, LyrnLoginInfoType key) {
  auto it = info.find(key);
  return it == info.end() ? std::string() : it->second;
}

// Whether the info holds a chat-app account's tokens (of that account when uin is not empty).
bool HoldsChatTokens(const LyrnLoginInfoMap& info, const std::string& uin = std::string()) {
  // Only the uin and the refresh token are required. Info without an access token or open id still
  // counts, and LoginDone passes those on as empty strings.
  return !Value(info, kLyrnInfoChatUin).empty() && !Value(info, kLyrnInfoRefreshToken).empty() &&
         (uin.empty() || Value(info, kLyrnInfoChatUin) == uin);
}

}  // namespace

// ----- login manager -----

int LyrnLoginManager::autoLogin(const orbi::strutf8& uin,
                                std::shared_ptr<LyrnLoginCallback> callback) {
  LyrnLoginInfoMap info;
  {
    std::lock_guard<std::mutex> lock(m_sdk.m_mutex);
    // Returns 0, with no callback, when this uin holds a session and the SDK is logged in. After
    // reset(0) the uin is still held but m_loggedIn is false, so the call goes on and signs in
    // again with the stored info.
    if (m_sdk.m_heldSessions.count(uin) && m_sdk.m_loggedIn) return 0;
    info = m_sdk.m_loginInfo;
    // Without a session of its own the SDK resumes only with the account's chat-app tokens,
    // which the service checks.
    if (!m_sdk.m_heldSessions.count(uin) && !HoldsChatTokens(info, uin)) info.clear();
  }
  if (info.empty()) {
    LyrnErrorInfos error;
    error.sdkErrorCode = kLyrnErrNotLoggedIn;
    error.errorMsg = "no session to resume";
    // Posted rather than called here, so the failure arrives on the dispatcher thread like the
    // result of a real sign-in.
    m_sdk.m_gate->Post([callback, error] { callback->loginFail(error, LyrnLoginInfoMap()); });
    return 1;
  }
  // DoLogin locks m_mutex itself, which is why the info was copied and the lock released first.
  m_sdk.DoLogin(info, callback);
  return 1;
}

void LyrnLoginManager::login(const LyrnLoginInfoMap& info,
                             std::shared_ptr<LyrnLoginCallback> callback) {
  m_sdk.DoLogin(info, callback);
}

// Tells whether autoLogin has something to try, not whether the service will accept it. An empty
// uin matches the stored tokens of whichever account they belong to.
int LyrnLoginManager::canAutoLogin(const orbi::strutf8& uin) {
  std::lock_guard<std::mutex> lock(m_sdk.m_mutex);
  return m_sdk.m_heldSessions.count(uin) || HoldsChatTokens(m_sdk.m_loginInfo, uin) ? 1 : 0;
}

// Changes one key and keeps the others, whereas a login replaces the whole map.
void LyrnLoginManager::setLoginInfo(LyrnLoginInfoType key, const orbi::strutf8& value) {
  std::lock_guard<std::mutex> lock(m_sdk.m_mutex);
  m_sdk.m_loginInfo[key] = value;
}

// ----- SDK -----

LyrnSDK* LyrnSDK::instance() {
  // Held by pointer, so static destruction at exit does not run the destructor, which would join
  // the dispatcher thread.
  static LyrnSDK* sdk = new LyrnSDK();
  return sdk;
}

LyrnSDK::LyrnSDK(std::shared_ptr<drivesvc::DriveService> service)
    : m_service(std::move(service)),
      m_dispatcher(new LyrnDispatcher),
      m_loginManager(*this),
      m_gate(std::make_shared<Gate>()) {
  // Opened last, when the members that posted work relies on exist.
  m_gate->sdk = this;
}

// The order matters: closing the gate stops further answers from being queued, then the service is
// told to drop the subscription and requests, and last the dispatcher thread is joined. Requests
// still in the table at this point get no failure callback, unlike in reset.
LyrnSDK::~LyrnSDK() {
  {
    std::lock_guard<std::mutex> lock(m_gate->mutex);
    m_gate->sdk = nullptr;
  }
  std::shared_ptr<drivesvc::DriveService> service;
  drivesvc::SubscriptionId subscription;
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    service = m_service;
    subscription = m_pushSubscription;
    // With the table emptied, a timer or answer that still runs on the dispatcher finds nothing to
    // end in Finish.
    pending.swap(m_pending);
  }
  if (service) {
    if (subscription != 0) service->unsubscribePush(subscription);
    for (auto& p : pending) service->cancelRequest(p.second->serviceId);
  }
  // Joined before the state its entries touch goes.
  m_dispatcher.reset();
}

// Looks the shared service up on first need and keeps it. A throw becomes null, and as null is
// what triggers the lookup, the next call tries again. Callers must not hold m_mutex.
std::shared_ptr<drivesvc::DriveService> LyrnSDK::Service() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_service) {
    try {
      m_service = drivesvc::sharedService();
    } catch (...) {
      m_service = nullptr;
    }
  }
  return m_service;
}

void LyrnSDK::init(const AppInfo& info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_appInfo = info;
}

void LyrnSDK::setLoginType(LyrnLoginType type) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_loginType = type;
}

LyrnLoginManager* LyrnSDK::getLoginManager() { return &m_loginManager; }

// Keeps info as the stored login info whether or not the sign-in succeeds, and leaves the outcome
// to LoginDone. The login type is read once here and handed along, so a setLoginType during the
// sign-in does not affect it.
void LyrnSDK::DoLogin(const LyrnLoginInfoMap& info, std::shared_ptr<LyrnLoginCallback> callback) {
  LyrnLoginType type;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    type = m_loginType;
    m_loginInfo = info;
  }
  std::map<std::string, std::string> facts;
  if (type == kLyrnLoginTypeChat) {
    // A chat-app code, or the account's tokens (checked once the account is known).
    if (!HoldsChatTokens(info)) facts["ticket"] = Value(info, kLyrnInfoChatTicket);
    if (!Value(info, kLyrnInfoChatUin).empty()) facts["uin"] = Value(info, kLyrnInfoChatUin);
  } else {
    facts["uin"] = Value(info, kLyrnInfoUin);
    facts["ticket"] = Value(info, kLyrnInfoSt);
  }
  // operator[] creates a missing entry, so the erase also removes the blank one this very test may
  // have made. The service is given a uin with content or none at all.
  if (facts["uin"].empty()) facts.erase("uin");
  ReportStatus(kLyrnStatusConnecting);
  std::shared_ptr<drivesvc::DriveService> service = Service();
  if (!service) {
    // LoginDone expects to be on the dispatcher thread, so even this immediate failure goes
    // through the queue.
    m_gate->PostToSdk([type, info, callback](LyrnSDK& sdk) {
      sdk.LoginDone(type, info, kLyrnErrNoConnection, drivesvc::Account(), callback);
    });
    return;
  }
  // Weak, so a closure the service still holds does not keep the gate alive after the SDK.
  std::weak_ptr<Gate> gate = m_gate;
  service->signIn(facts,
                  [gate, type, info, callback](int32_t code, const drivesvc::Account& account) {
                    if (auto g = gate.lock()) {
                      g->PostToSdk([type, info, callback, code, account](LyrnSDK& sdk) {
                        sdk.LoginDone(type, info, code, account, callback);
                      });
                    }
                  });
}

// Runs on the dispatcher thread and may therefore call the login callback directly. A code of 0 is
// not final for a chat-app login: the token step below can replace it with an error before the
// session is recorded.
void LyrnSDK::LoginDone(LyrnLoginType type, const LyrnLoginInfoMap& info, int32_t code,
                        const drivesvc::Account& account,
                        std::shared_ptr<LyrnLoginCallback> callback) {
  // A chat-app sign-in: its tokens are checked, or new ones are handed out for a code.
  drivesvc::ChatTokens tokens;
  if (code == 0 && type == kLyrnLoginTypeChat) {
    // Token handling is a second interface of the same service object. A service that does not
    // implement it cannot complete a chat-app login.
    auto credentials = std::dynamic_pointer_cast<drivesvc::CredentialService>(Service());
    if (!credentials) {
      code = kLyrnErrNoConnection;
    } else if (HoldsChatTokens(info)) {
      tokens.openId = Value(info, kLyrnInfoOpenId);
      tokens.refreshToken = Value(info, kLyrnInfoRefreshToken);
      tokens.accessToken = Value(info, kLyrnInfoAccessToken);
      // The tokens must belong to the account that signed in: info naming "1001" when account.uin
      // is 1002 is refused without asking the service.
      code = Value(info, kLyrnInfoChatUin) == std::to_string(account.uin)
                 ? credentials->checkChatTokens(account.uin, tokens)
                 : static_cast<int32_t>(drivesvc::kErrUnknownCredential);
    } else {
      code = credentials->issueChatTokens(account.uin, &tokens);
    }
  }
  if (code != 0) {
    LyrnErrorInfos error;
    // The sign tells the two kinds of code apart: -5 goes out as sdkErrorCode alone, while 7 goes
    // out as serviceErrorCode 7 with kLyrnErrLoginRefused beside it.
    if (code < 0) {
      error.sdkErrorCode = code;
    } else {
      error.sdkErrorCode = kLyrnErrLoginRefused;
      error.serviceErrorCode = code;
    }
    error.errorMsg = "sign-in refused";
    ReportStatus(kLyrnStatusOffline);
    if (callback) callback->loginFail(error, info);
    return;
  }
  std::string uin = std::to_string(account.uin);
  // Built afresh from what the service reported. It goes to the callback only and is not merged
  // into m_loginInfo, so newly issued tokens serve a later autoLogin once the caller hands them
  // back through login or setLoginInfo.
  LyrnLoginInfoMap result;
  result[type == kLyrnLoginTypeChat ? kLyrnInfoChatUin : kLyrnInfoUin] = uin;
  if (type == kLyrnLoginTypeChat) {
    result[kLyrnInfoOpenId] = tokens.openId;
    result[kLyrnInfoRefreshToken] = tokens.refreshToken;
    result[kLyrnInfoAccessToken] = tokens.accessToken;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loggedIn = true;
    m_sessionUin = account.uin;
    m_heldSessions.insert(uin);
  }
  // The status is queued behind the entry running now, while loginSucceed is called directly, so
  // the login callback is heard before the online status.
  ReportStatus(kLyrnStatusOnline);
  if (callback) callback->loginSucceed(type, result);
}

// Returns an id in every case. A request that cannot be sent has one too, and its failure carries
// that id. The callback runs on the dispatcher thread, so a caller on another thread may hear the
// outcome before it has stored the id.
int64_t LyrnSDK::sendRequest(const orbi::strutf8& body, const orbi::strutf8& command,
                             uint32_t timeoutMs, std::shared_ptr<LyrnTransferCallback> callback) {
  auto pending = std::make_shared<Pending>();
  pending->callback = callback;
  int64_t id;
  uint64_t uin;
  bool loggedIn;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    id = m_nextRequestId++;
    uin = m_sessionUin;
    loggedIn = m_loggedIn;
  }
  uint32_t commandId = CommandIdOf(command);
  std::shared_ptr<drivesvc::DriveService> service = loggedIn ? Service() : nullptr;
  // When several conditions fail, a bad command is reported ahead of a missing login, and that
  // ahead of a missing service.
  if (commandId == 0 || !loggedIn || !service) {
    FailRequest(id, callback,
                commandId == 0 ? kLyrnErrBadCommand
                : !loggedIn    ? kLyrnErrNotLoggedIn
                               : kLyrnErrNoConnection);
    return id;
  }
  {
    // In the table before the service can answer, so that an early answer finds it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending[id] = pending;
    // Posted while m_mutex is held, so even a timer that is due at once waits in Finish until the
    // table entry and its timer id are set. A timeoutMs of 0 means due immediately, not without
    // limit.
    pending->timer =
        m_dispatcher->Post([this, id] { Finish(id, drivesvc::Reply(), true); }, timeoutMs);
  }
  std::weak_ptr<Gate> gate = m_gate;
  drivesvc::RequestId serviceId =
      service->sendRequest(uin, commandId, body, [gate, id](const drivesvc::Reply& reply) {
        if (auto g = gate.lock())
          g->PostToSdk([id, reply](LyrnSDK& sdk) { sdk.Finish(id, reply, false); });
      });
  std::lock_guard<std::mutex> lock(m_mutex);
  // The request may have ended already; pending is shared, so the write still lands in a live
  // object.
  pending->serviceId = serviceId;
  return id;
}

// Leaves the table alone: it is for ids that never entered it or that the caller has already taken
// out.
void LyrnSDK::FailRequest(int64_t id, std::shared_ptr<LyrnTransferCallback> callback,
                          int32_t sdkCode) {
  if (!callback) return;
  LyrnErrorInfos error;
  error.sdkErrorCode = sdkCode;
  m_gate->Post([callback, id, error] { callback->didSendDataFail(id, error); });
}

// Answer and timer both arrive here on the dispatcher thread. The first to find the id erases it
// and reports; the other returns without effect, so the callback hears one outcome.
void LyrnSDK::Finish(int64_t id, const drivesvc::Reply& reply, bool timedOut) {
  std::shared_ptr<Pending> pending;
  std::shared_ptr<drivesvc::DriveService> service;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pending.find(id);
    if (it == m_pending.end()) return;  // ended already: answered, timed out or cancelled
    pending = it->second;
    m_pending.erase(it);
    service = m_service;
  }
  // Calls off the side that is still outstanding: the service's work after a timeout, the timer
  // after an answer.
  if (timedOut) {
    if (service) service->cancelRequest(pending->serviceId);
  } else {
    m_dispatcher->Cancel(pending->timer);
  }
  if (!pending->callback) return;
  if (timedOut) {
    pending->callback->didSendDataTimeout(id);
  } else if (reply.ok()) {
    pending->callback->didReceviedData(std::make_shared<LyrnData>(reply.body), LyrnErrorInfos());
  } else {
    LyrnErrorInfos error;
    error.sdkErrorCode = reply.sdkCode;
    error.serviceErrorCode = reply.serviceCode;
    // The reply's text fills one message field only: with a businessCode of 3 it becomes
    // bizErrorMsg, with 0 it becomes errorMsg.
    error.bizErrorCode = reply.businessCode;
    (reply.businessCode != 0 ? error.bizErrorMsg : error.errorMsg) = reply.text;
    pending->callback->didSendDataFail(id, error);
  }
}

// Taking the entry out of the table is what silences the request: a later answer finds no id, and
// the callback is not told of the cancellation. An unknown or already ended id does nothing.
void LyrnSDK::cancelRequest(int64_t requestId) {
  std::shared_ptr<Pending> pending;
  std::shared_ptr<drivesvc::DriveService> service;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_pending.find(requestId);
    if (it == m_pending.end()) return;
    pending = it->second;
    m_pending.erase(it);
    service = m_service;
  }
  m_dispatcher->Cancel(pending->timer);
  if (service) service->cancelRequest(pending->serviceId);
}

void LyrnSDK::registerPush(const LyrnPushInfo& info, std::shared_ptr<LyrnPushCallback> callback) {
  bool loggedIn;
  uint64_t uin;
  bool subscribed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaced before anything is checked, so the new callback stays in place even when
    // didRegisterFail follows. If a subscription exists already, this swap is all that happens
    // before success is reported.
    m_pushCallback = callback;
    loggedIn = m_loggedIn;
    uin = m_sessionUin;
    subscribed = m_pushSubscription != 0;
  }
  std::shared_ptr<drivesvc::DriveService> service = loggedIn ? Service() : nullptr;
  if (!service) {
    LyrnErrorInfos error;
    error.sdkErrorCode = loggedIn ? kLyrnErrNoConnection : kLyrnErrNotLoggedIn;
    if (callback) m_gate->Post([callback, error] { callback->didRegisterFail(error); });
    return;
  }
  if (!subscribed) {
    std::weak_ptr<Gate> gate = m_gate;
    drivesvc::SubscriptionId id =
        service->subscribePush(uin, [gate](const drivesvc::PushMessage& push) {
          if (auto g = gate.lock()) g->PostToSdk([push](LyrnSDK& sdk) { sdk.OnPush(push); });
        });
    // The service is called without m_mutex, so a push may be queued before its subscription id is
    // stored; OnPush does not use the id.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pushSubscription = id;
  }
  if (callback) m_gate->Post([callback] { callback->didRegisterSuccess(); });
}

// Checks the login and looks up the callback at delivery, not at arrival. A push still queued
// while nobody is logged in is dropped, and one queued before a callback change goes to the new
// callback.
void LyrnSDK::OnPush(const drivesvc::PushMessage& push) {
  std::shared_ptr<LyrnPushCallback> callback;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_loggedIn) return;
    callback = m_pushCallback;
  }
  if (callback) callback->didReceviedData(push.command, lyrnserx::EncodePushData(push.data));
}

void LyrnSDK::setPushCallback(std::shared_ptr<LyrnPushCallback> callback) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pushCallback = callback;
}

void LyrnSDK::setGetConfigCallback(std::shared_ptr<LyrnGetConfigCallback> callback) {
  LyrnConfigMap config;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_configCallback = callback;
    // Copied now, so a clearConfigCookie before delivery does not change what the callback
    // receives.
    config = m_localConfig;
  }
  if (!callback) return;
  // The SDK fetches the configuration once it has a callback to report to.
  m_gate->Post([callback, config] {
    callback->getConfigSuccess();
    callback->didGetConfigDataSuccess(config);
  });
}

void LyrnSDK::getConfigFromLocal(LyrnConfigMap& config) {
  std::lock_guard<std::mutex> lock(m_mutex);
  config = m_localConfig;
}

void LyrnSDK::clearConfigCookie() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_localConfig.clear();
}

void LyrnSDK::setStatusCallback(std::shared_ptr<LyrnStatusChangeCallback> callback) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_statusCallback = callback;
}

// Picks the callback when the status is reported, so a later setStatusCallback does not redirect
// statuses already queued. With none set the status is dropped and not repeated later.
void LyrnSDK::ReportStatus(int32_t status) {
  std::shared_ptr<LyrnStatusChangeCallback> callback;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    callback = m_statusCallback;
  }
  if (callback) m_gate->Post([callback, status] { callback->statusChanged(status); });
}

void LyrnSDK::setLogCallback(std::shared_ptr<LyrnLogCallback>) {}

void LyrnSDK::setHttpProxy(const orbi::strutf8& host, uint16_t port, const orbi::strutf8& user,
                           const orbi::strutf8& password) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_proxyHost = host;
  m_proxyPort = port;
  m_proxyUser = user;
  m_proxyPassword = password;
}

void LyrnSDK::setDebugIP(const orbi::strutf8& address, uint16_t port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_debugAddress = address;
  m_debugPort = port;
}

void LyrnSDK::setAutoTestMode(uint8_t on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_autoTest = on;
}

// Ends the session but leaves the SDK usable, since the gate and dispatcher carry on. Table, login
// state and subscription change in one locked step, so an answer racing with it is either finished
// before or finds no entry.
void LyrnSDK::reset(uint8_t clearSession) {
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  std::shared_ptr<drivesvc::DriveService> service;
  drivesvc::SubscriptionId subscription;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    pending.swap(m_pending);
    service = m_service;
    subscription = m_pushSubscription;
    m_pushSubscription = 0;
    m_loggedIn = false;
    m_sessionUin = 0;
    // With 0 the held uins and tokens stay, and autoLogin can resume. Otherwise both go; the login
    // info left over is not enough for autoLogin.
    if (clearSession) {
      m_heldSessions.clear();
      for (LyrnLoginInfoType key : {kLyrnInfoOpenId, kLyrnInfoRefreshToken, kLyrnInfoAccessToken})
        m_loginInfo.erase(key);
    }
  }
  if (service && subscription != 0) service->unsubscribePush(subscription);
  for (auto& p : pending) {
    // A timer that has already started cannot be cancelled, but its Finish then finds no entry.
    m_dispatcher->Cancel(p.second->timer);
    if (service) service->cancelRequest(p.second->serviceId);
    FailRequest(p.first, p.second->callback, kLyrnErrClosed);
  }
  // Posted last, so the failures of the pending requests are heard before the offline status.
  ReportStatus(kLyrnStatusOffline);
}

void LyrnSDK::reportDebugLog(const orbi::strutf8&, const orbi::strutf8&, int64_t, int64_t) {}

void LyrnSDK::bind(const orbi::strutf8& name, std::shared_ptr<LyrnBindCallback> callback) {
  if (callback) m_gate->Post([callback, name] { callback->bindResult(name, 0); });
}

void LyrnSDK::unbind(const orbi::strutf8&, std::shared_ptr<LyrnBindCallback>) {}

AppInfo LyrnSDK::appInfo() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_appInfo;
}

LyrnLoginType LyrnSDK::loginType() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_loginType;
}

std::pair<orbi::strutf8, uint16_t> LyrnSDK::httpProxy() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return {m_proxyHost, m_proxyPort};
}

std::pair<orbi::strutf8, uint16_t> LyrnSDK::debugAddress() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return {m_debugAddress, m_debugPort};
}

// A request whose callback is running is no longer counted, because Finish erases it first.
size_t LyrnSDK::pendingRequests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pending.size();
}

// Does not wait for unanswered requests: their timers are not due yet and so do not hold it up.
void LyrnSDK::drainCallbacks() { m_dispatcher->Drain(); }
