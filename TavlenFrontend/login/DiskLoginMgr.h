#pragma once
// CDiskLoginMgr: the sign-in of the UI.  It decides at start-up between the main window and
// the login panel, takes credentials from the sign-in control (CMgrSSOLogin), the chat app's QR
// page or the outside controller, starts the daemon, sends it the proxy (22201) and the push
// login (22202), runs the second-password check, refreshes credentials, logs out, quits and
// records restarts for the host.
//
// The host makes it once on the UI thread after the delegate and the view registry:
//
//   auto* login = new VurUrar::GUI::CDiskLoginMgr;
//   login->InitData();             // the control, the remembered account, the proxy
//   login->ShowMainWnd(1);         // main window when signed in, else the login panel
//   ... run the UI loop ...
//   RestartRecord r = login->GetRestartRecord();   // after the loop: restart when asked
//   delete login;
//
// The login windows call (UI thread):
//   LoginWithPwd(account, digest16)           password sign-in (digest: Vaultedit's MD5)
//   LoginAccount(account)                     account only (fast login of a signed-in account)
//   LoginByRememberedPassword(uin, 0)         the remembered credential; AutoLogin()
//   LoginWithQRC(account, ticket)             a confirmed QR code's ticket
//   GetLoginAccList / GetPVAList / DeleteAccount / GetRememberUin / SetRememberPwd /
//   SetAutoLogin / GetLoginAccount / ClearLoginAccount / IsStartLogin / HasLogin
//   SubscribeOnSSOPVAUpdate, IsUpdatePVA, ResetUpdatePVA
//   ReLoginWhenUpdateTGTError (change account), DoQuitOmbrix (close of the 2nd-password panel)
// and CVerify2ndPswMgr::Verify2ndPswValid (Verify2ndPswMgr.h) for the second password.
// The panels themselves implement ILoginPanelView / ISecondPasswordPanel (LoginViews.h).
//
// Every outcome comes later on the UI loop: failures as notices ("LoginError@notifyView",
// "DiskLoginMgr@notifyView") or a refreshed panel, success as login-complete and, at the end of
// the sign-in (22205, 22227), run-sync-start.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>
#include <boost/signals2/trackable.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/login/MgrSSOLogin.h"
#include "TavlenFrontend/settings/ProxyConfig.h"
#include "base/MessageLoop.h"
#include "common/Singleton.h"
#include "ipc/IpcStructs.h"
#include "ipc/KernelIpcStructs.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

class CDiskView;
class CUinMutex;

class TAVLEN_FRONTEND_EXPORT CDiskLoginMgr : public Singleton<CDiskLoginMgr>,
                                             public boost::signals2::trackable {
 public:
  // What the host reads after the UI loop ended.
  struct RestartRecord {
    int requested = 0;
    int loggedOut = 0;
    CZentStringW programPath;
    CZentStringW programArgument;  // "switchaccount" or empty
  };
  struct _tagLoginInfo {
    uint64_t uin = 0;
    CZentStringW nickname;
    CZentStringW signature;
    int update = 0;
  };

  typedef boost::signals2::signal<void()> LoginCancelSignal;
  typedef boost::signals2::signal<void(unsigned long, CZentStringW, int)> LoginCompleteSignal;
  typedef boost::signals2::signal<void(unsigned long)> LogoutCompleteSignal;
  typedef boost::signals2::signal<void(unsigned long)> LoginAllCompleteSignal;
  typedef boost::signals2::signal<void()> RunYomoSyncStartSignal;
  typedef boost::signals2::signal<void()> SSOPVAUpdateSignal;

  CDiskLoginMgr();
  ~CDiskLoginMgr();
  CDiskLoginMgr(const CDiskLoginMgr&) = delete;
  CDiskLoginMgr& operator=(const CDiskLoginMgr&) = delete;

  boost::signals2::connection SubscribeOnLoginCancel(const LoginCancelSignal::slot_type& s, int g);
  boost::signals2::connection SubscribeOnLoginComplete(const LoginCompleteSignal::slot_type& s,
                                                       int g);
  boost::signals2::connection SubscribeOnLogoutComplete(const LogoutCompleteSignal::slot_type& s,
                                                        int g);
  boost::signals2::connection SubscribeOnLoginAllComplete(
      const LoginAllCompleteSignal::slot_type& s, int g);
  boost::signals2::connection SubscribeOnRunYomoSyncStart(
      const RunYomoSyncStartSignal::slot_type& s, int g);
  boost::signals2::connection SubscribeOnSSOPVAUpdate(const SSOPVAUpdateSignal::slot_type& s,
                                                      int g);
  void DisConnectSSOPVAUpdate() { m_pvaUpdate.disconnect_all_slots(); }

  // ---- start-up and views ------------------------------------------------------------------
  void InitData();
  void LoadAppConfig();
  // Main window (5 shown, 0 hidden) when signed in, else StartLogin.
  void ShowMainWnd(int show);
  void StartLogin();
  // mode 0: refresh or make "LoginPanel@LoginViewPanel"; other: "LoginView@LoginViewPanel".
  void StartLoginPanel(int mode, int code);
  void StartLoginPanelWithClearPwd();
  void StartConfigPanel();
  void StartNewUserLearn() { HasLogin(); }
  void StartTimeOutTask() {}
  void Mount() {}
  // Signed in by account and past the second password.
  int HasLogin();
  int HasAccountLogin();

  // ---- credentials -------------------------------------------------------------------------
  int AutoLogin();
  void LoginAccount(const CZentStringW& account);
  void LoginWithPwd(const CZentStringW& account, const unsigned char* digest16);
  int LoginByRememberedPassword(unsigned long uin, int flag);
  void LoginWithQRC(const CZentStringW& account, CZentComPtr<IZentSSOBuffer>& ticket);
  // The controller's login (20201).
  void DoIPCLogin(const ipc::CLoginReq& req);

  void SetAutoLogin(int value);
  void SetRememberPwd(int value);
  unsigned long GetRememberUin();
  CZentStringW& GetLoginAccount();
  void GetLoginAccList(std::vector<tagYomoAccountItem>& accounts);
  void GetPVAList(std::vector<tagYomoAccountItem>& accounts);
  void ClearLoginAccount();
  void DeleteAccount(unsigned long uin);
  void SetProxy(const ProxyConfig::_STPROXYOPTION& option);
  int AutoLogoutBeforeSleep();
  void StopEventAdvise();

  void CancelLogin() { m_loginCancel(); }
  void CallLoginAllComplete() { m_loginAllComplete(0); }
  // The last step of the sign-in (the delegate, after 22227): run-sync-start.
  void OnConfigGetComplete();
  void OnEventFindFolderViewEnd(void*) {}

  void Set2ndPswLogin(int value) { m_2ndPswLogin = value; }
  int Has2ndPswLogin() const { return m_2ndPswLogin; }
  int IsSignatureUpdate() const { return m_signatureUpdate; }
  int IsStartLogin() const { return m_startLogin; }
  int IsUpdatePVA() const { return m_updatePVA; }
  void ResetUpdatePVA() { m_updatePVA = 0; }
  const CZentStringW& GetSignature() const { return m_signature; }
  uint64_t GetUin() const { return m_uin; }
  const CZentStringW& GetNickName() const { return m_nickname; }

  // ---- second password ---------------------------------------------------------------------
  void Start2ndPswVerify();
  void Stop2ndPswVerify();

  // ---- refresh, log-out, quit, restart -----------------------------------------------------
  int FreshYomoTicket();
  int AutoReLogin(int needsPassword);
  int AutoSelfLoginAfterWakeup();
  int ReLoginWhenUpdateTGTError();
  void Logout(int flag);
  // "是否退出当前账号？"; confirmed: restart with "switchaccount".  1 when confirmed.
  int LogoutWithConfirm(CDiskView* parent);
  int QuitOmbrix();
  void DoQuitOmbrix();
  void DoIPCQuit(const ipc::CControlQuitReq& req);
  const RestartRecord& GetRestartRecord() const { return m_restart; }

  // ---- auto-run and the sync folder --------------------------------------------------------
  // 1 for a null pointer; else 0 with *enabled 1 when an autostart entry of this program exists.
  long GetAutoRun(int* enabled);
  // Removes every autostart entry of this program; 1 then writes one ("autorun"): 0 or 1 when
  // it could not be written.
  long SetAutoRun(int enable);
  void OpenLocal();
  void ShowNoneExistDirWarning();

  // ---- seams (tests, host) -----------------------------------------------------------------
  // Starts the daemon and connects; done(code) later on the UI loop.  The default is the
  // daemon client's StartupOmbrix.
  typedef std::function<boost::signals2::connection(const std::function<void(int)>& done)>
      DaemonStarter;
  static void SetDaemonStarter(const DaemonStarter& starter);
  // Posts the delayed retry of a failed daemon start (tests run it at once).
  typedef std::function<void(CTask* task, int delayMs)> RetryPoster;
  static void SetRetryPoster(const RetryPoster& poster);
  // The program path recorded for a restart and written into the autostart entry (default:
  // the running program).
  static void SetProgramPath(const CZentStringW& path);
  // The failed starts counted so far.
  static int GetDaemonStartFailures();
  // As in a new process: the next push login is the process's first (tests).
  static void ForgetPushLoginSent();

 protected:
  void DoIPCLogin(const _tagLoginInfo& info);
  void OnLyrnLoginFail(int code);
  void OnQuery2ndPswComplete(int result);
  void OnVerify2ndPswComplete(int result, int value);

 private:
  class Task;
  void Post(std::function<void()> fn, int delayMs = 0);

  void OnSSOLoginComplete(uint32_t uin, const CZentStringW& nickname, const std::string& st,
                          const std::string& stKey);
  void OnKyxLoginComplete(const std::string& code);
  void StartDaemon();
  void QuitStartedDaemon(const wchar_t* logLine);
  void CloseLoginPanel();
  void OnLoginComplete(int code);
  void RetryDaemonStart();
  void LyrnProxyChange();
  void OnProxyChangeComplete(const ipc::CProxyChangeReq& req, const ipc::CProxyChangeRsp& rsp);
  void LyrnLogin();
  void OnLyrnLoginComplete(const ipc::CLyrnLoginReq& req, const ipc::CLyrnLoginRsp& rsp);
  void OnLyrnLoginSucceed();
  void LoadConfig(int kind, uint64_t uin, const CZentStringW& nickname);
  void LoadOptionsConfig(int kind, uint64_t uin, const CZentStringW& nickname);

  void OnSSOLoginTicketUpdate(uint32_t uin);
  void OnSSOLoginTimeout(uint32_t uin);
  void OnSSOLoginFailWrongTgtgt(uint32_t uin);
  void OnSSOLoginFailNoPwdSet(uint32_t uin);
  void OnSSOLoginFailOther(uint32_t uin, uint32_t code);
  void OnSSOLoginNotifyWrongTgtgt();
  void OnSSOLoginNotifyLimit();
  void OnSSOLoginNotifyFailNetwork();
  void OnSSOLoginNotifyFailIPC();
  void OnSSOLoginNotifyOtherError(const CZentStringW& text);
  void OnSSOLoginNotifyAccountError();
  void OnSSOLoginNotifyOther(const CZentStringW& text, int flag, int code);
  void OnSSOLogoutComplete(uint32_t uin);
  void OnSSOPVAUpdate();
  void ShowLyrnLoginError(int code);
  void ShowVerify2ndPswView(int lastResult);
  void ShowVerify2ndPswPopError(int kind, int code, int value);
  int ReStartTavlen(int switchAccount);
  // A failed sign-in that the controller started (20201) is answered with its code.
  void AnswerControllerFailure(int code);
  // Shows a notice; the bag's "NotifyViewOKRst" afterwards, or -1 when no bag could be made.
  int ShowNotice(const wchar_t* viewId, const CZentStringW& tips, const CZentStringW& ok,
                 const CZentStringW& cancel, CDiskView* parent = nullptr, bool rich = false);

  LoginCancelSignal m_loginCancel;
  LoginCompleteSignal m_loginComplete;
  LogoutCompleteSignal m_logoutComplete;
  LoginAllCompleteSignal m_loginAllComplete;
  RunYomoSyncStartSignal m_runSyncStart;
  SSOPVAUpdateSignal m_pvaUpdate;

  CMessageLoop* m_uiLoop = nullptr;
  int m_2ndPswLogin = 0;
  int m_signatureUpdate = 0;
  CZentStringW m_signature;
  int m_startLogin = 0;
  int m_logoutGuard = 0;
  int m_controller = 0;
  bool m_controllerWaits = false;  // a controller's sign-in (20201) is not answered yet
  int m_lastNoticeType = 0;  // the sign-in control's last error notice, for the controller
  int m_updatePVA = 0;
  RestartRecord m_restart;
  uint64_t m_uin = 0;
  CZentStringW m_nickname;
  std::string m_st;
  std::string m_stKey;
  boost::signals2::connection m_daemonStart;
  bool m_quitting = false;
  int m_kyxLogin = 0;
  bool m_daemonStarted = false;
  std::unique_ptr<CUinMutex> m_uinMutex;
  bool m_ownSso = false;
};

}  // namespace GUI
}  // namespace VurUrar
