// The login manager: start-up, credentials, the daemon start, the push login and the end of the
// sign-in; the failure notices; the second-password flow.  Refresh, log-out, quit, restart,
// auto-run and the sync folder are in LoginMgrSession.cpp.
#include "TavlenFrontend/login/DiskLoginMgr.h"

#include <boost/bind/bind.hpp>

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/login/LoginViews.h"
#include "TavlenFrontend/login/Verify2ndPswMgr.h"
#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"
#include "TavlenFrontend/report/DataReportSupport.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/settings/UinMutex.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "base/DiskUtilString.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "ipc/IpcChannels.h"
#include "platform/zentcommon/ZentDiag.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

using boost::placeholders::_1;
using boost::placeholders::_2;

namespace {

const wchar_t kMainWindow[] = L"MainWindow@VurUrarMain";
const wchar_t kLoginPanel[] = L"LoginPanel@LoginViewPanel";
const wchar_t kLoginView[] = L"LoginView@LoginViewPanel";
const wchar_t kListView[] = L"loginView@loginListView";
const wchar_t kSecondPanel[] = L"LoginView@Query2ndPwdPanel";
const wchar_t kLoginError[] = L"LoginError@notifyView";
const wchar_t kLoginMgrNotice[] = L"DiskLoginMgr@notifyView";

// The notice comes with the 100th failure in a row, then with the 200th and so on, while the tries
// between them stay silent.
constexpr int kNoticeEveryFailures = 100;
// The pause doubles after a failed start up to the longest one: 100, 200, 400, 800, 1600, 3200,
// then 5000 ms from there on.
constexpr int kFirstRetryMs = 100;
constexpr int kLongestRetryMs = 5000;
constexpr int kFailIpcCode = 9;
// The controller's answers to a sign-in that failed without a code of its own.
constexpr int kNoPasswordDigest = -2;
// Takes the place of a failure code 0, because 0 tells the controller that the sign-in succeeded.
constexpr int kSignInFailed = -1;

// Process-wide: failed daemon starts in a row, the pause before the next, and whether a push
// login went out in this process.
int g_startFailures = 0;
// Set back to 0 by a successful start, so the next run of failures begins with the short pause
// again.
int g_retryDelayMs = 0;
// LyrnLogin sets it with the first push login and later uses it to choose between the sign-in code
// and the stored tokens.
int g_lyrnSent = 0;

// Replacements for the daemon start and for the delayed posting of a retry. While one is empty,
// the real proxy or the UI loop is used.
struct LoginSeams {
  CDiskLoginMgr::DaemonStarter starter;
  CDiskLoginMgr::RetryPoster poster;
};
LoginSeams& Seams() {
  static LoginSeams seams;
  return seams;
}

CZentStringW Text(const wchar_t* key) { return ZentLoadString(key, L"platform"); }

CIpcTavlenDaemonClientMgr* DaemonMgr() { return CIpcTavlenDaemonClientMgr::GetSingletonPtr(); }

CMgrSSOLogin* Sso() { return CMgrSSOLogin::GetSingletonPtr(); }

// The transfer list stops updating before a failure's notice: nothing runs behind it.
void StopProgressTimers() {
  if (CSyncFilesUpdateMgr* progress = CSyncFilesUpdateMgr::GetSingletonPtr())
    progress->StopTimers();
}

DiskViewPtr FindView(const wchar_t* id) {
  CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
  return mgr != nullptr ? mgr->FindView(id) : DiskViewPtr();
}

void ShowViewById(const wchar_t* id, int command, void* parameter = nullptr) {
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr())
    mgr->ShowView(id, command, nullptr, parameter);
}

}  // namespace

class CDiskLoginMgr::Task : public CTask {
 public:
  explicit Task(std::function<void()> fn) : m_fn(std::move(fn)) {}
  void Run() override {
    // The posted functions capture the manager's this pointer, and a delayed one may come due
    // after the manager is gone; the singleton check keeps it from running then.
    if (CDiskLoginMgr::GetSingletonPtr() != nullptr && m_fn) m_fn();
  }

 private:
  std::function<void()> m_fn;
};

// Queues fn on the UI loop, which takes over the task. Without a loop fn is dropped, so nothing
// that has to happen may depend on Post before m_uiLoop is set.
void CDiskLoginMgr::Post(std::function<void()> fn, int delayMs) {
  if (m_uiLoop == nullptr) return;
  m_uiLoop->PostTask(new Task(std::move(fn)), delayMs);
}

// ---- construction -----------------------------------------------------------------------------

CDiskLoginMgr::CDiskLoginMgr() : m_uinMutex(new CUinMutex) {
  m_uiLoop = CMessageLoop::Current();
  // The new object is not stored here because Sso() finds it as the singleton. m_ownSso records
  // who made it, so that the destructor deletes only a controller created by this manager.
  if (CMgrSSOLogin::GetSingletonPtr() == nullptr) {
    new CMgrSSOLogin;
    m_ownSso = true;
  }
  CMgrSSOLogin* sso = Sso();
  // From here the sign-in control's events drive the manager. The Complete events carry a sign-in
  // on, the Fail events end it and bring a panel back, and the Notify events show a message.
  sso->SubscribeOnSSOLoginComplete(boost::bind(&CDiskLoginMgr::OnSSOLoginComplete, this, _1, _2,
                                               boost::placeholders::_3,
                                               boost::placeholders::_4),
                                   0);
  sso->SubscribeOnSSOLoginTicketUpdate(boost::bind(&CDiskLoginMgr::OnSSOLoginTicketUpdate, this, _1), 0);
  sso->SubscribeOnSSOLoginTimeout(boost::bind(&CDiskLoginMgr::OnSSOLoginTimeout, this, _1), 0);
  sso->SubscribeOnSSOLoginFailWrongTgtgt(
      boost::bind(&CDiskLoginMgr::OnSSOLoginFailWrongTgtgt, this, _1), 0);
  sso->SubscribeOnSSOLoginFailNoPwdSet(boost::bind(&CDiskLoginMgr::OnSSOLoginFailNoPwdSet, this, _1),
                                       0);
  sso->SubscribeOnSSOLoginFailOther(boost::bind(&CDiskLoginMgr::OnSSOLoginFailOther, this, _1, _2),
                                    0);
  sso->SubscribeOnSSOLoginNotifyWrongTgtgt(
      boost::bind(&CDiskLoginMgr::OnSSOLoginNotifyWrongTgtgt, this), 0);
  sso->SubscribeOnSSOLoginNotifyLimit(boost::bind(&CDiskLoginMgr::OnSSOLoginNotifyLimit, this), 0);
  sso->SubscribeOnSSOLoginNotifyFailNetwork(
      boost::bind(&CDiskLoginMgr::OnSSOLoginNotifyFailNetwork, this), 0);
  sso->SubscribeOnSSOLoginNotifyOtherError(
      boost::bind(&CDiskLoginMgr::OnSSOLoginNotifyOtherError, this, _1), 0);
  sso->SubscribeOnSSOLoginNotifyAccountError(
      boost::bind(&CDiskLoginMgr::OnSSOLoginNotifyAccountError, this), 0);
  sso->SubscribeOnSSOLoginNotifyOther(
      boost::bind(&CDiskLoginMgr::OnSSOLoginNotifyOther, this, _1, _2, boost::placeholders::_3),
      0);
  sso->SubscribeOnSSOLogoutComplete(boost::bind(&CDiskLoginMgr::OnSSOLogoutComplete, this, _1), 0);
  sso->SubscribeOnSSOPVAUpdate(boost::bind(&CDiskLoginMgr::OnSSOPVAUpdate, this), 0);

  // The delegate's hand-offs: the controller's login and quit, the end of the configuration
  // request, the quit after the configuration notice.
  CDiskDelegate::SetLoginRelay(
      [](const ipc::CLoginReq& req) {
        // The manager is looked up at each call instead of being captured, so a request that
        // arrives without one is ignored.
        if (CDiskLoginMgr* mgr = CDiskLoginMgr::GetSingletonPtr()) mgr->DoIPCLogin(req);
      },
      [](const ipc::CControlQuitReq& req) {
        if (CDiskLoginMgr* mgr = CDiskLoginMgr::GetSingletonPtr()) mgr->DoIPCQuit(req);
      });
  CDiskDelegate::SetLoginSteps(
      [] {
        if (CDiskLoginMgr* mgr = CDiskLoginMgr::GetSingletonPtr()) mgr->OnConfigGetComplete();
      },
      [] {
        if (CDiskLoginMgr* mgr = CDiskLoginMgr::GetSingletonPtr()) mgr->DoQuitOmbrix();
      });
}

CDiskLoginMgr::~CDiskLoginMgr() {
  // The delegate's hand-offs are removed first, so no request reaches a manager that is being
  // taken apart; then the daemon's start slot is cut, and only after that the sign-in controller
  // is deleted.
  CDiskDelegate::SetLoginRelay(nullptr, nullptr);
  CDiskDelegate::SetLoginSteps(nullptr, nullptr);
  m_daemonStart.disconnect();
  if (m_ownSso) delete CMgrSSOLogin::GetSingletonPtr();
  if (m_uinMutex) m_uinMutex->Close();
}

// Generates one subscribe method per signal. Lower group numbers are called first, and at_back
// puts a new slot behind those already in its group: a second subscriber of group 0 runs after the
// first and before group 1.
#define TAVLEN_LOGIN_SUBSCRIBE(Name, Type, member)                                        \
  boost::signals2::connection CDiskLoginMgr::SubscribeOn##Name(const Type::slot_type& s, \
                                                               int g) {                  \
    return member.connect(g, s, boost::signals2::at_back);                               \
  }
TAVLEN_LOGIN_SUBSCRIBE(LoginCancel, LoginCancelSignal, m_loginCancel)
TAVLEN_LOGIN_SUBSCRIBE(LoginComplete, LoginCompleteSignal, m_loginComplete)
TAVLEN_LOGIN_SUBSCRIBE(LogoutComplete, LogoutCompleteSignal, m_logoutComplete)
TAVLEN_LOGIN_SUBSCRIBE(LoginAllComplete, LoginAllCompleteSignal, m_loginAllComplete)
TAVLEN_LOGIN_SUBSCRIBE(RunYomoSyncStart, RunYomoSyncStartSignal, m_runSyncStart)
TAVLEN_LOGIN_SUBSCRIBE(SSOPVAUpdate, SSOPVAUpdateSignal, m_pvaUpdate)
#undef TAVLEN_LOGIN_SUBSCRIBE

void CDiskLoginMgr::SetDaemonStarter(const DaemonStarter& starter) { Seams().starter = starter; }
void CDiskLoginMgr::SetRetryPoster(const RetryPoster& poster) { Seams().poster = poster; }
int CDiskLoginMgr::GetDaemonStartFailures() { return g_startFailures; }
// After this the next push login sends the sign-in code again, even for a chat-platform account
// that has already sent one.
void CDiskLoginMgr::ForgetPushLoginSent() { g_lyrnSent = 0; }

// ---- start-up and views -----------------------------------------------------------------------

void CDiskLoginMgr::InitData() {
  Sso()->InitData();
  // Read again because the constructor may have run before this thread had a message loop, and
  // Post drops its work without one.
  m_uiLoop = CMessageLoop::Current();
}

void CDiskLoginMgr::LoadAppConfig() { Sso()->LoadAppConfig(); }

// Tells whether the first step, the account itself, is done. The login type decides whom to ask:
// the sign-in controller for 1, the flag set by OnKyxLoginComplete for 2. Other types count as not
// signed in.
int CDiskLoginMgr::HasAccountLogin() {
  switch (Util::Contact::GetLoginType()) {
    case 1:
      return Sso()->HasSSOLogin();
    case 2:
      return m_kyxLogin;
    default:
      return 0;
  }
}

// A sign-in is complete only with the second-password step settled as well. Between the two steps
// HasAccountLogin can be nonzero while this returns 0.
int CDiskLoginMgr::HasLogin() {
  const int result = HasAccountLogin() && m_2ndPswLogin ? 1 : 0;
  TAVLOG(1, L"DiskLogin", L"HasLogin result (%d),secondPsw(%d)", result, m_2ndPswLogin);
  return result;
}

void CDiskLoginMgr::ShowMainWnd(int show) {
  if (HasLogin())
    ShowViewById(kMainWindow, show ? 5 : 0);
  else
    StartLogin();
}

// Brings up whatever the sign-in waits for. With the account accepted and the second password
// open, that is the hidden password panel. Otherwise m_startLogin stops the call while a sign-in
// is under way, and only then is the login panel shown, created first if need be.
void CDiskLoginMgr::StartLogin() {
  // Where the sign-in platform has a safety window of its own inside this process, that window is
  // brought to the front instead of the panel.  Our sign-in control has no such window (it opens
  // nothing of its own and raises its outcomes as events), so there is nothing to look for here.
  if (HasAccountLogin() && m_2ndPswLogin == 0) {
    DiskViewPtr view = FindView(kSecondPanel);
    auto* panel = dynamic_cast<ISecondPasswordPanel*>(view.get());
    if (panel != nullptr && !panel->IsPanelVisible()) {
      // Clears the result of an earlier attempt, so the panel does not come back with an old
      // error.
      panel->SetLastResult(0);
      ShowViewById(kSecondPanel, 1);
      return;
    }
  }
  if (m_startLogin) return;
  CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
  if (mgr == nullptr) return;
  if (!mgr->FindView(kLoginPanel)) mgr->CreateView(kLoginPanel, nullptr, nullptr);
  mgr->ShowView(kLoginPanel, 5, nullptr, nullptr);
}

// A nonzero mode shows the list of known accounts if there is one, else the login view. Mode 0
// works on the login panel: an existing one is refreshed with the failure code, and a missing one
// is created and shown.
void CDiskLoginMgr::StartLoginPanel(int mode, int code) {
  CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
  if (mgr == nullptr) return;
  auto connectPanel = [this](const DiskViewPtr& view) {
    // The view manager returns a general view, so the cast finds out whether it offers the login
    // panel's events. The slot is connected before the view is shown, so a sign-in finished there
    // is not missed.
    if (auto* panel = dynamic_cast<ILoginPanelView*>(view.get()))
      panel->SubscribeOnKyxLoginFin(boost::bind(&CDiskLoginMgr::OnKyxLoginComplete, this, _1), 0);
  };
  if (mode != 0) {
    if (Sso()->LoadPVAList()) {
      mgr->ShowView(kListView, 5, nullptr, nullptr);
      return;
    }
    DiskViewPtr view = mgr->CreateView(kLoginView, nullptr, nullptr);
    if (view) {
      connectPanel(view);
      mgr->ShowView(kLoginView, 5, nullptr, nullptr);
    }
    return;
  }
  static int hasPva = 0;  // the creation parameter outlives the call
  hasPva = Sso()->LoadPVAList() ? 1 : 0;
  // An existing panel is only refreshed. Connecting it again would make OnKyxLoginComplete run
  // twice for one sign-in.
  if (DiskViewPtr view = mgr->FindView(kLoginPanel)) {
    if (auto* panel = dynamic_cast<ILoginPanelView*>(view.get())) panel->Refresh(code);
    return;
  }
  DiskViewPtr view = mgr->CreateView(kLoginPanel, nullptr, &hasPva);
  if (view) {
    connectPanel(view);
    mgr->ShowView(kLoginPanel, 5, nullptr, nullptr);
  }
}

void CDiskLoginMgr::StartLoginPanelWithClearPwd() {
  ShowViewById(kLoginPanel, 0);
  ShowViewById(kLoginPanel, 5);
}

void CDiskLoginMgr::StartConfigPanel() {
  if (HasLogin()) ShowViewById(L"configView@configView", 1);
}

// ---- credentials ------------------------------------------------------------------------------

int CDiskLoginMgr::AutoLogin() {
  const int result = Sso()->AutoLogin();
  // Here 1 means that a sign-in was started, while LoginAccount reports the same with 0.
  // m_startLogin then keeps StartLogin from opening a login panel over the running attempt.
  if (result == 1) m_startLogin = 1;
  return result;
}

void CDiskLoginMgr::LoginAccount(const CZentStringW& account) {
  // 0 is success for this call, unlike AutoLogin and LoginByRememberedPassword, which return 1.
  if (Sso()->LoginAccount(account) == 0) m_startLogin = 1;
}

void CDiskLoginMgr::LoginWithPwd(const CZentStringW& account, const unsigned char* digest16) {
  if (Sso()->LoginAccount(account, digest16) == 0) m_startLogin = 1;
}

int CDiskLoginMgr::LoginByRememberedPassword(unsigned long uin, int flag) {
  const int result = Sso()->LoginByRememberedPassword(static_cast<uint32_t>(uin), flag);
  if (result == 1) m_startLogin = 1;
  return result;
}

void CDiskLoginMgr::LoginWithQRC(const CZentStringW& account, CZentComPtr<IZentSSOBuffer>& ticket) {
  Sso()->LoginMgr_RequestST(account, gatewise::kModeQrTicket, ticket, nullptr);
}

void CDiskLoginMgr::DoIPCLogin(const ipc::CLoginReq& req) {
  m_controller = 1;
  CZentStringW account;
  account.Format(L"%u", static_cast<uint32_t>(req.uin));
  // Forgets the code of an earlier attempt, which would otherwise be given to the controller as
  // the reason for this one.
  m_lastNoticeType = 0;
  // Set before the sign-in starts, so that a failure event raised within LoginAccount already
  // finds the controller waiting. The answer below then does nothing, because the flag is cleared
  // by the first one.
  m_controllerWaits = true;
  // The controller sends the password's 16-byte digest.
  const int result =
      req.pwd_md5.size() == 16
          ? Sso()->LoginAccount(account, reinterpret_cast<const unsigned char*>(req.pwd_md5.data()))
          : kNoPasswordDigest;
  if (result == 0)
    m_startLogin = 1;
  else
    AnswerControllerFailure(result);
}

// Gives the controller at most one failure answer per request. Several events can report the same
// failure, for instance a notice and the Fail event after it; the first one clears the flag and
// the later ones return here.
void CDiskLoginMgr::AnswerControllerFailure(int code) {
  if (!m_controller || !m_controllerWaits) return;
  m_controllerWaits = false;
  if (CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr())
    delegate->CallIPCLoginComplete(code != 0 ? code : kSignInFailed);
}

// Takes over an account whose signature is already known, without going through the sign-in
// controller or starting the daemon. Configuration and account facts are set before
// m_loginComplete is raised, so its subscribers find them in place.
void CDiskLoginMgr::DoIPCLogin(const _tagLoginInfo& info) {
  m_controller = 1;
  m_startLogin = 1;
  LoadConfig(1, info.uin, info.nickname);
  LoadOptionsConfig(1, info.uin, info.nickname);
  Util::Contact::SetSelfUin(static_cast<int64_t>(info.uin));
  Util::Contact::SetPublicName(static_cast<int64_t>(info.uin), info.nickname.Std());
  Util::Contact::SetShownAccount(static_cast<int64_t>(info.uin), info.nickname.Std());
  m_signature = info.signature;
  m_uin = info.uin;
  m_nickname = info.nickname;
  m_loginComplete(static_cast<unsigned long>(info.uin), info.nickname, info.update);
  m_signatureUpdate = info.update;
}

void CDiskLoginMgr::SetAutoLogin(int value) { Sso()->SetAutoLogin(value); }
void CDiskLoginMgr::SetRememberPwd(int value) { Sso()->SetRememberPwd(value); }
unsigned long CDiskLoginMgr::GetRememberUin() { return Sso()->GetRememberUin(); }
CZentStringW& CDiskLoginMgr::GetLoginAccount() { return Sso()->GetLoginAccount(); }
void CDiskLoginMgr::GetLoginAccList(std::vector<tagYomoAccountItem>& a) { Sso()->GetLoginAccList(a); }
void CDiskLoginMgr::GetPVAList(std::vector<tagYomoAccountItem>& a) { Sso()->GetPVAList(a); }
void CDiskLoginMgr::ClearLoginAccount() { Sso()->ClearLoginAccount(); }
void CDiskLoginMgr::DeleteAccount(unsigned long uin) {
  Sso()->DeleteAccount(static_cast<uint32_t>(uin));
}
void CDiskLoginMgr::SetProxy(const ProxyConfig::_STPROXYOPTION& o) { Sso()->SetProxy(o); }
int CDiskLoginMgr::AutoLogoutBeforeSleep() { return Sso()->AutoLogoutBeforeSleep(); }
void CDiskLoginMgr::StopEventAdvise() { Sso()->StopEventAdvise(); }

// Handles both a first sign-in and a renewed ticket, told apart by m_signatureUpdate. A renewal
// passes the ticket to the running daemon. A sign-in starts the daemon or has the running one
// quit, closes the login panel and loads the account's configuration. Both end by raising
// m_loginComplete.
void CDiskLoginMgr::OnSSOLoginComplete(uint32_t uin, const CZentStringW& nickname,
                                       const std::string& st, const std::string& stKey) {
  Util::Contact::SetLoginType(LoginType::TavLoginType(1));
  m_uin = uin;
  m_nickname = nickname;
  // The encoded ticket goes to the second-password manager in Start2ndPswVerify; m_st and m_stKey
  // keep the unencoded values for LyrnLogin.
  m_signature = DiskUtil::Encode16(st.data(), st.size());
  m_st = st;
  m_stKey = stKey;
  // Set by OnSSOLoginTicketUpdate or OnSSOLoginTimeout before the renewed ticket arrives.
  if (m_signatureUpdate) {
    // A refresh: the running daemon takes the new ticket.
    ipc::CSignatureUpdateReq req;
    req.st = st;
    req.st_key = stKey;
    if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
      mgr->m_cmdSignatureUpdate(req,
                                [](const ipc::CSignatureUpdateReq&, const ipc::CSignatureUpdateRsp&) {});
    // A renewal does not ask for the second password again, so HasLogin does not depend on another
    // query.
    m_2ndPswLogin = 1;
  } else {
    // Cuts the slot of an earlier start, so that one daemon start is not reported to
    // OnLoginComplete twice.
    m_daemonStart.disconnect();
    if (!m_daemonStarted) {
      CIpcTavlenDaemonClientMgr* mgr = DaemonMgr();
      CExeHelperBase* helper = mgr != nullptr ? mgr->GetExeDaemonHelperPtr() : nullptr;
      if (helper != nullptr && helper->FindTavlenWnd() != nullptr)
        TAVLOG(1, L"TavlenFrontend",
               L"CDiskLoginMgr::OnKyxLoginComplete ERROR, First startupOmbrix but daemon alive.");
      else
        TAVLOG(1, L"TavlenFrontend", L"CDiskLoginMgr::OnSSOLoginComplete Call startupOmbrix.");
      // A daemon that already runs is connected to, not started again: its connection is what
      // carries the sign-in on.
      StartDaemon();
      // Stays set for later sign-ins, which then go through QuitStartedDaemon instead of starting
      // a second daemon.
      m_daemonStarted = true;
    } else {
      QuitStartedDaemon(L"OnSSOLoginComplete Quit Daemon");
    }
    CloseLoginPanel();
    // Loaded before m_loginComplete below, whose subscribers may read the configuration of the new
    // account.
    LoadConfig(1, uin, nickname);
    LoadOptionsConfig(1, uin, nickname);
    ZentBugReport::SetBugReportUin(uin, 0);
  }
  m_loginComplete(uin, nickname, m_signatureUpdate);
}

// The chat platform delivers only a code here and no account number. Configuration, account facts
// and m_loginComplete therefore wait for OnLyrnLoginComplete, where the daemon's answer brings the
// number.
void CDiskLoginMgr::OnKyxLoginComplete(const std::string& code) {
  m_kyxLogin = 1;
  Util::Contact::SetLoginType(LoginType::TavLoginType(2));
  m_st = code;
  m_daemonStart.disconnect();
  TAVLOG(1, L"TavlenFrontend", L"CDiskLoginMgr::OnKyxLoginComplete Call startupOmbrix.");
  if (m_daemonStarted) {
    QuitStartedDaemon(L"OnKyxLoginComplete Quit Daemon");
  } else {
    StartDaemon();
    m_daemonStarted = true;
  }
  CloseLoginPanel();
}

// Makes the running daemon quit so that it can take up new credentials. A start reported
// afterwards with code 0 leads through OnLoginComplete and LyrnProxyChange to a push login with
// the values just stored.
void CDiskLoginMgr::QuitStartedDaemon(const wchar_t* logLine) {
  if (CIpcTavlenDaemonClientProxy* proxy = CIpcTavlenDaemonClientProxy::GetSingletonPtr()) {
    // Connects only when nobody listens, which keeps OnLoginComplete from being called twice. Both
    // callers disconnect m_daemonStart beforehand, so this manager's old slot is not counted. The
    // slot must be in place before the quit is sent.
    if (proxy->GetLoginSlotNums() == 0)
      m_daemonStart =
          proxy->ConnetLoginSlot(boost::bind(&CDiskLoginMgr::OnLoginComplete, this, _1));
  }
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr()) mgr->m_cmdQuit(ipc::CQuitReq());
  TAVLOG(1, L"TavlenFrontend", L"%ls", logLine);
}

void CDiskLoginMgr::CloseLoginPanel() {
  DiskViewPtr view = FindView(kLoginPanel);
  if (!view) return;
  // The monitor is stopped while the panel still exists, before DestroyView removes it.
  if (auto* panel = dynamic_cast<ILoginPanelView*>(view.get())) panel->StopHangMonitor();
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr()) mgr->DestroyView(kLoginPanel);
}

// ---- the daemon start -------------------------------------------------------------------------

void CDiskLoginMgr::StartDaemon() {
  // At most one start is listened to at a time; a late code from the previous try must not count
  // as a result of this one.
  m_daemonStart.disconnect();
  if (Seams().starter) {
    m_daemonStart = Seams().starter([this](int code) { OnLoginComplete(code); });
    return;
  }
  if (CIpcTavlenDaemonClientProxy* proxy = CIpcTavlenDaemonClientProxy::GetSingletonPtr())
    m_daemonStart =
        proxy->StartupOmbrix(boost::bind(&CDiskLoginMgr::OnLoginComplete, this, _1), 1);
}

// Receives the result of a daemon start. On 0 it resets the failure count and the pause and begins
// the push login with the proxy settings. Any other code is counted and, unless the delegate has
// given up or the program is quitting, followed by a delayed RetryDaemonStart.
void CDiskLoginMgr::OnLoginComplete(int code) {
  if (code == 0) {
    TAVLOG(2, L"TavlenFrontend", L"CDiskLoginMgr::OnLoginComplete--调起同步盘进程成功");
    if (g_startFailures != 0) {
      // The failure notice is withdrawn only after real failures and only for a signed-in account;
      // a first start that works at once sends nothing.
      if (HasLogin())
        if (CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr())
          delegate->CallNotifyFailIPC(0);
      g_startFailures = 0;
    }
    g_retryDelayMs = 0;
    // The proxy goes first because the daemon needs it to reach the service; the answer to it
    // triggers LyrnLogin.
    LyrnProxyChange();
    return;
  }
  ++g_startFailures;
  // Posted rather than called, because ShowNotice returns only when its modal view is closed and
  // would hold back the retry scheduled below.
  if (g_startFailures % kNoticeEveryFailures == 0)
    Post([this] {
      if (CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr())
        delegate->CallNotifyFailIPC(kFailIpcCode);
      OnSSOLoginNotifyFailIPC();
    });
  CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr();
  // Once the delegate has marked the daemon as failed there is no further retry. The failure is
  // already counted, and its notice, if due, already posted.
  if (delegate != nullptr && delegate->GetDaemonFailed() == 1) return;
  // The failed attempt must not report again while the next one waits for its delay.
  m_daemonStart.disconnect();
  if (m_quitting) return;
  // The next try comes from a delayed task: the UI loop goes on meanwhile.
  g_retryDelayMs = g_retryDelayMs == 0 ? kFirstRetryMs : std::min(g_retryDelayMs * 2,
                                                                    kLongestRetryMs);
  // The task has one owner in every branch: the test poster, the UI loop, or this method, which
  // deletes it when there is neither.
  CTask* task = new Task([this] { RetryDaemonStart(); });
  if (Seams().poster)
    Seams().poster(task, g_retryDelayMs);
  else if (m_uiLoop != nullptr)
    m_uiLoop->PostTask(task, g_retryDelayMs);
  else
    delete task;
}

void CDiskLoginMgr::RetryDaemonStart() {
  // Checked again because quitting may have begun during the pause, and a daemon started now would
  // outlast the program.
  if (m_quitting) return;
  TAVLOG(1, L"TavlenFrontend", L"CDiskLoginMgr::OnLoginComplete Call startupOmbrix.");
  CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr();
  // A daemon found alive counts as a successful start, so the retry goes straight on to the proxy
  // and the push login and no second one is started.
  if (delegate != nullptr && delegate->IsDeamonStillAlive(2000)) {
    OnLoginComplete(0);
    return;
  }
  StartDaemon();
}

// ---- proxy and push login ---------------------------------------------------------------------

void CDiskLoginMgr::LyrnProxyChange() {
  using namespace ProxyConfig;
  _STPROXYOPTION option;
  // Without a proxy configuration the default option is sent. The request is still needed, because
  // its answer is what starts the push login.
  if (CProxyConfig* proxy = CProxyConfig::GetSingletonPtr())
    proxy->GetProxyOption(static_cast<ProxyType>(proxy->m_nCurrentProxyType), option);
  ipc::CProxyChangeReq req;
  req.type = static_cast<uint32_t>(option.nType);
  req.url = Util::Convert::Utf8FromWS(option.strAddress.Std()).Std();
  req.port = Util::Convert::Utf8FromWS(option.strPort.Std()).Std();
  req.user = Util::Convert::Utf8FromWS(option.strUser.Std()).Std();
  req.psw = Util::Convert::Utf8FromWS(option.strPassword.Std()).Std();
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdProxyChange(req, boost::bind(&CDiskLoginMgr::OnProxyChangeComplete, this, _1, _2));
}

// Only a daemon that accepted the proxy is sent the login; a refusal ends the sign-in like a
// failed login.
void CDiskLoginMgr::OnProxyChangeComplete(const ipc::CProxyChangeReq&,
                                          const ipc::CProxyChangeRsp& rsp) {
  if (rsp.retcode == 0)
    LyrnLogin();
  else
    OnLyrnLoginFail(rsp.retcode);
}

// Sends the account to the daemon. The first push login of the process carries what the sign-in
// delivered in m_st and m_stKey. A later one for a chat-platform account uses the tokens that
// OnLyrnLoginComplete stored from the previous answer; other accounts take the first form again.
void CDiskLoginMgr::LyrnLogin() {
  ipc::CLyrnLoginReq req;
  if (g_lyrnSent && Util::Contact::GetLoginType() == 2) {
    Util::Authorize::AuthorizeInfo* info = Util::Authorize::GetAuthorizeInfo();
    req.login_type = 2;
    req.uin = m_uin;
    if (info != nullptr) {
      req.open_id = info->credential2;
      // credential3 holds the refresh token of the last answer and is sent in the st field.
      req.st = info->credential3;
      req.st_key = info->access_token;
    }
    req.auto_login_type = 2;
  } else {
    req.login_type = static_cast<uint32_t>(Util::Contact::GetLoginType());
    req.uin = m_uin;
    req.nick_name = Util::Convert::Utf8FromWS(m_nickname.Std()).Std();
    // For a chat-platform sign-in m_st is the code from OnKyxLoginComplete, and both fields carry
    // it.
    req.open_id = m_st;
    req.st = m_st;
    req.st_key = m_stKey;
    req.auto_login_type = 0;
    // Marks the code as sent before the answer is known. If the daemon reconnects later, the
    // stored tokens are used.
    g_lyrnSent = 1;
  }
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdLyrnLogin(req, boost::bind(&CDiskLoginMgr::OnLyrnLoginComplete, this, _1, _2));
}

void CDiskLoginMgr::OnLyrnLoginComplete(const ipc::CLyrnLoginReq& req,
                                        const ipc::CLyrnLoginRsp& rsp) {
  TAVLOG(1, L"TavlenFrontend, lyrn", L"OnLyrnLoginComplete");
  if (rsp.retcode != 0) {
    OnLyrnLoginFail(rsp.retcode);
    return;
  }
  // Number for the account mutex below. A chat-platform sign-in replaces it with the one from the
  // answer, since its request may have gone out before the number was known.
  uint64_t uin = req.uin;
  if (Util::Contact::GetLoginType() == 2) {
    LoadConfig(1, rsp.uin, CZentStringW());
    LoadOptionsConfig(1, rsp.uin, CZentStringW());
    ZentBugReport::SetBugReportUin(static_cast<uint32_t>(rsp.uin), 0);
    if (Util::Authorize::AuthorizeInfo* info = Util::Authorize::GetAuthorizeInfo()) {
      // These values are what the next LyrnLogin sends, so they must be stored at each successful
      // answer.
      info->credential2 = rsp.open_id;
      info->credential3 = rsp.refresh_token;
      info->access_token = rsp.access_token;
    }
    Util::Contact::SetSelfUin(static_cast<int64_t>(rsp.uin));
    m_uin = uin = rsp.uin;
    // Stands in for the signal that OnSSOLoginComplete raises for other accounts, and comes after
    // the configuration and the account number are set.
    m_loginComplete(static_cast<unsigned long>(rsp.uin), CZentStringW(), 0);
  } else {
    // The number and configuration are known from the sign-in here, so only the account facts are
    // left to set.
    Util::Contact::SetSelfUin(static_cast<int64_t>(req.uin));
    Util::Contact::SetPublicName(static_cast<int64_t>(req.uin),
                                 Util::Convert::Utf8ToWS(req.nick_name).Std());
  }
  CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr();
  if (delegate != nullptr) delegate->SyncFilterSet();
  CDataReportSupport::ReportAutoStartInfo();  // 22211 when the day's report is due
  if (HasLogin()) {
    // A daemon that connects again while the account is signed in: the folder and the
    // selection, no second password.
    if (delegate != nullptr) delegate->SyncPathChange();
  } else {
    // The account is accepted but HasLogin is still 0 because the second password is open; this
    // starts that step.
    OnLyrnLoginSucceed();
  }
  CZentStringW text;
  text.Format(L"%llu", static_cast<unsigned long long>(uin));
  // The mutex is named after the account number in decimal, so it is created only once the final
  // number is known.
  if (m_uinMutex) {
    TAVLOG(1, L"TavlenFrontend, lyrn", L"CreateUinMutex %ls success", text.GetString());
    m_uinMutex->CreateUinMutex(text.Std());
  }
}

void CDiskLoginMgr::OnLyrnLoginSucceed() {
  TAVLOG(1, L"TavlenFrontend, lyrn", L"CDiskLoginMgr::loginSucceed");
  if (m_uiLoop == nullptr) return;
  if (m_controller) {
    // The controller gets its success answer just below; clearing the flag first keeps a later
    // failure from sending a second answer.
    m_controllerWaits = false;
    Sso()->SetAutoLogin(1);
    if (CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr())
      delegate->CallIPCLoginComplete(0);
  }
  // Posted so that the daemon's answer is handled to its end before the second-password query
  // begins.
  Post([this] { Start2ndPswVerify(); });
}

// Creates the configuration centre on first use and initialises it again for each account; the
// first parameter is not used.
void CDiskLoginMgr::LoadConfig(int, uint64_t uin, const CZentStringW& nickname) {
  if (CConfigCenter::GetSingletonPtr() == nullptr) new CConfigCenter;
  CConfigCenter::GetSingleton().Initialize(static_cast<int64_t>(uin), nickname.Std());
}

void CDiskLoginMgr::LoadOptionsConfig(int, uint64_t uin, const CZentStringW& nickname) {
  if (CConfigData::GetSingletonPtr() == nullptr) new CConfigData;
  CConfigData& data = CConfigData::GetSingleton();
  // Initialised for the account first, then given the service addresses and file name prefixes
  // from the platform's string table.
  data.Initialize(static_cast<int64_t>(uin), nickname);
  data.SetServerUrl(Text(L"OMBRIX_HOST"));
  data.SetUpgradeServerUrl(Text(L"OMBRIX_UPGRADE_HOST"));
  data.SetDownloadUrl(Text(L"DOWNLOAD_URL"));
  data.SetDownloadUrlNoPort(Text(L"DOWNLOAD_URL_NO_PORT"));
  data.SetDownloadReferer(Text(L"DOWNLOAD_REFERER"));
  data.SetDownloadExt(Text(L"DOWNLOAD_FILE_TYPE"));
  data.SetCopyPrefix(Text(L"FILE_COPY"));
  data.SetNCopyPrefix(Text(L"FILE_NCOPY"));
  data.SetCollisonPrefix(Text(L"FILE_COLLISION"));
}

void CDiskLoginMgr::OnConfigGetComplete() { m_runSyncStart(); }

// ---- failure notices --------------------------------------------------------------------------

int CDiskLoginMgr::ShowNotice(const wchar_t* viewId, const CZentStringW& tips,
                              const CZentStringW& ok, const CZentStringW& cancel,
                              CDiskView* parent, bool rich) {
  // The bag carries the texts to the view and its answer back. ShowView returns only after the
  // modal view has closed, so NotifyViewOKRst can be read right after it. The result is -1 without
  // a bag and 0 when the view left no answer; callers treat a negative value as a notice that was
  // not shown.
  IZentData* bag = Util::Data::CreateZentData();
  if (bag == nullptr) return -1;
  bag->PutString(L"NotifyViewTips", tips.GetString());
  bag->PutString(L"NotifyViewOKText", ok.GetString());
  bag->PutString(L"NotifyViewCancelText", cancel.GetString());
  if (rich) bag->PutString(L"NotifyRichMode", L"TRUE");
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr()) mgr->ShowView(viewId, 1, parent, bag);
  const int result = bag->GetIntOr(L"NotifyViewOKRst", 0);
  // Released only after the answer has been read, since the view writes into this same bag.
  bag->Release();
  return result;
}

// The sign-in control raises its notice first and the sign-in's failure after it; a notice is
// modal, so a controller waiting for the sign-in (20201) is answered before the notice shows,
// with the code the failure carries, never only once a person has closed it.  The failure
// then finds nobody waiting.

void CDiskLoginMgr::OnSSOLoginNotifyAccountError() {
  AnswerControllerFailure(m_lastNoticeType);
  ShowNotice(kLoginError, Text(L"LoginPanel_AccountNotExist"), Text(L"ConfirmText"), L"Hide");
}

void CDiskLoginMgr::OnSSOLoginNotifyFailIPC() {
  // No answer to the controller here: the notice comes from repeated daemon starts, which go on,
  // so the sign-in can still succeed.
  StopProgressTimers();
  ShowNotice(kLoginError, Text(L"LoginPanel_IPC"), Text(L"ConfirmText"), L"Hide");
}

void CDiskLoginMgr::OnSSOLoginNotifyFailNetwork() {
  StopProgressTimers();
  AnswerControllerFailure(m_lastNoticeType);
  ShowNotice(kLoginError, Text(L"LoginPanel_TimeOut"), Text(L"ConfirmText"), L"Hide");
}

void CDiskLoginMgr::OnSSOLoginNotifyLimit() {
  StopProgressTimers();
  AnswerControllerFailure(m_lastNoticeType);
  // Only a positive result, the button that lifts the limit, opens the page. Level 15 fills its
  // account, language and version placeholders.
  if (ShowNotice(kLoginError, Text(L"Login_Limited"), Text(L"Btn_RemoveLimited"),
                 Text(L"CancelText")) > 0)
    Url::OpenUrl(Url::LoadURLString(L"URL_RemoveLimited").GetString(), 15);
}

void CDiskLoginMgr::OnSSOLoginNotifyOtherError(const CZentStringW& text) {
  StopProgressTimers();
  AnswerControllerFailure(m_lastNoticeType);
  ShowNotice(kLoginError, text, Text(L"ConfirmText"), L"Hide");
}

void CDiskLoginMgr::OnSSOLoginNotifyWrongTgtgt() {
  StopProgressTimers();
  AnswerControllerFailure(gatewise::kErrorCredentialExpired);
  ShowNotice(kLoginError, Text(L"Login_RememberPsw_Timeout"), Text(L"ConfirmText"), L"Hide");
}

// Records the code even when it shows nothing. With a nonzero flag or code 8 the method stops
// there, and the stored code serves the notice or failure event that follows as the controller's
// answer.
void CDiskLoginMgr::OnSSOLoginNotifyOther(const CZentStringW& text, int flag, int code) {
  m_lastNoticeType = code;
  if (flag != 0 || code == 8) return;
  AnswerControllerFailure(code);
  ShowNotice(kLoginError, text, Text(L"ConfirmText"), L"Hide", nullptr, true);
}

// Tries to renew an expired sign-in with the remembered password. The flag is set beforehand so
// that OnSSOLoginComplete treats the new ticket as a renewal. If no attempt could be started it is
// taken back, and the program restarts after the notice.
void CDiskLoginMgr::OnSSOLoginTimeout(uint32_t uin) {
  m_signatureUpdate = 1;
  if (Sso()->LoginByRememberedPassword(uin, 0) != 0) return;
  m_signatureUpdate = 0;
  if (ShowNotice(kLoginError, Text(L"Login_Request_Relogin_for_Safe"), Text(L"ConfirmText"),
                 L"Hide") < 0)
    return;
  ReStartTavlen(1);
}

void CDiskLoginMgr::OnSSOLoginFailWrongTgtgt(uint32_t) {
  AnswerControllerFailure(gatewise::kErrorCredentialExpired);
  // Must be cleared before a panel returns, since StartLogin does nothing while it is set.
  m_startLogin = 0;
  StartLoginPanelWithClearPwd();
}

void CDiskLoginMgr::OnSSOLoginFailNoPwdSet(uint32_t) {
  AnswerControllerFailure(gatewise::kErrorNoPasswordSet);
  ReLoginWhenUpdateTGTError();
}

void CDiskLoginMgr::OnSSOLoginFailOther(uint32_t, uint32_t code) {
  // Without a code of its own the failure takes that of the notice before it (a wrong
  // password's, for one).
  AnswerControllerFailure(code != 0 ? static_cast<int>(code) : m_lastNoticeType);
  m_startLogin = 0;
  StartLoginPanel(0, static_cast<int>(code));
}

// The next OnSSOLoginComplete takes the renewal branch and leaves daemon and panels alone.
void CDiskLoginMgr::OnSSOLoginTicketUpdate(uint32_t) { m_signatureUpdate = 1; }

void CDiskLoginMgr::OnSSOLogoutComplete(uint32_t uin) {
  // Signed out, the file manager's menu no longer offers the account's folder.
  if (CConfigData* data = CConfigData::GetSingletonPtr()) data->WithdrawSyncFolder();
  m_logoutComplete(uin);
}

void CDiskLoginMgr::OnSSOPVAUpdate() { m_pvaUpdate(); }

void CDiskLoginMgr::OnLyrnLoginFail(int code) {
  TAVLOG(1, L"TavlenFrontend, lyrn", L"CDiskLoginMgr::loginFail");
  AnswerControllerFailure(code);
  m_startLogin = 0;
  // Takes back the second-password step too, so HasLogin returns 0 and the next successful push
  // login runs the query again.
  m_2ndPswLogin = 0;
  // The modal notice is posted, so the daemon's callback can return first; code is captured by
  // value for that reason.
  Post([this, code] { ShowLyrnLoginError(code); });
}

void CDiskLoginMgr::ShowLyrnLoginError(int code) {
  CZentStringW tips;
  tips.Format(L"[%d]遇到错误,请重新登录", code);
  // Closing the notice by any means leads to the restart; only a notice that could not be built
  // leaves the program as it is.
  if (ShowNotice(kLoginMgrNotice, tips, Text(L"ConfirmText"), L"Hide") < 0) return;
  TAVLOG(1, L"DiskLogin", L"ReLoginWhenUpdateTGTError");
  ReStartTavlen(1);
}

// ---- second password --------------------------------------------------------------------------

void CDiskLoginMgr::Start2ndPswVerify() {
  // The loop of the calling thread is preferred, and the stored one is kept when this thread has
  // none.
  m_uiLoop = CMessageLoop::Current() != nullptr ? CMessageLoop::Current() : m_uiLoop;
  CVerify2ndPswMgr* mgr = CVerify2ndPswMgr::GetSingletonPtr();
  if (mgr == nullptr)
    mgr = new CVerify2ndPswMgr(static_cast<unsigned long>(m_uin & 0xFFFFFFFFu), m_nickname);
  // The password manager is a singleton that outlasts one query. Subscribing on every call would
  // deliver its results several times, so the connection and the account are set only once.
  if (!mgr->GetConnected()) {
    mgr->SubscribeOnQueryComplete(boost::bind(&CDiskLoginMgr::OnQuery2ndPswComplete, this, _1), 0);
    mgr->SubscribeOnVerifyComplete(
        boost::bind(&CDiskLoginMgr::OnVerify2ndPswComplete, this, _1, _2), 0);
    mgr->SetNickName(m_nickname);
    mgr->SetUin(static_cast<unsigned long>(m_uin & 0xFFFFFFFFu));
    mgr->SetConnected(true);
  }
  // The result comes back through OnQuery2ndPswComplete, which decides whether a password panel is
  // needed.
  mgr->Startup(nullptr, m_signature);
}

void CDiskLoginMgr::Stop2ndPswVerify() {
  if (DiskViewPtr view = FindView(kSecondPanel)) view->Close(0);
}

void CDiskLoginMgr::OnQuery2ndPswComplete(int result) {
  if (m_uiLoop == nullptr) return;
  // Shows the password panel with 0, meaning no earlier attempt to report.
  if (result == Err_2ndPsw_QueryOK) {
    Post([this] { ShowVerify2ndPswView(0); });
  } else if (result == Err_2ndPsw_QueryFail) {
    m_2ndPswLogin = 1;
    m_startLogin = 0;
    Post([] {
      if (CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr()) delegate->UserInfoGet();
    });
  } else {
    // Other results end in a notice with the code, followed by a new sign-in.
    Post([this, result] { ShowVerify2ndPswPopError(1, result, 0); });
  }
}

void CDiskLoginMgr::OnVerify2ndPswComplete(int result, int value) {
  if (m_uiLoop == nullptr) return;
  if (result == Err_2ndPsw_VerifyOK) {
    // Set at once and not in the posted step, so HasLogin is already true when the panel closes
    // and the user information is requested.
    m_2ndPswLogin = 1;
    m_startLogin = 0;
    // The accepted password's panel goes; the sign-in goes on without it.
    Post([this] {
      Stop2ndPswVerify();
      if (CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr()) delegate->UserInfoGet();
    });
  } else if (result == Err_2ndPsw_VerifyPwdError) {
    // A wrong password brings the same panel back with the result, so another try is possible
    // without a new sign-in.
    Post([this] { ShowVerify2ndPswView(Err_2ndPsw_VerifyPwdError); });
  } else {
    Post([this, result, value] { ShowVerify2ndPswPopError(0, result, value); });
  }
}

void CDiskLoginMgr::ShowVerify2ndPswView(int lastResult) {
  CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
  if (mgr == nullptr) return;
  // The result is set before the panel is shown. On the first call there may be no panel yet; the
  // cast then gives null and ShowView goes on without a stored result.
  if (auto* panel = dynamic_cast<ISecondPasswordPanel*>(mgr->FindView(kSecondPanel).get()))
    panel->SetLastResult(lastResult);
  mgr->ShowView(kSecondPanel, 1, nullptr, nullptr);
}

// kind is 1 for a failed query and 0 for a failed verification. The query's notice shows code,
// while the verification's shows value: a value of 12 gives a text beginning with "[12]".
void CDiskLoginMgr::ShowVerify2ndPswPopError(int kind, int code, int value) {
  if (kind == 1) {
    CZentStringW tips;
    tips.Format(L"[%d]查询二级密码失败", code);
    ShowNotice(kLoginError, tips, Text(L"ConfirmText"), L"Hide");
    ReLoginWhenUpdateTGTError();
    return;
  }
  if (code == Err_2ndPsw_PwdNotExist) {
    CZentStringW tips;
    tips.Format(L"[%d]独立密码验证失败，密码不存在。", value);
    ShowNotice(kLoginError, tips, Text(L"ConfirmText"), L"Hide");
    // Without a password on the service, another try in the panel cannot succeed, so the sign-in
    // starts over.
    ReLoginWhenUpdateTGTError();
    return;
  }
  // Other verification errors are shown in the open panel, which stays for another try; without a
  // panel nothing is shown.
  if (auto* panel = dynamic_cast<ISecondPasswordPanel*>(FindView(kSecondPanel).get()))
    panel->OnVerifyError(value);
}

}  // namespace GUI
}  // namespace VurUrar
