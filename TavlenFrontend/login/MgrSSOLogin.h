#pragma once
// CMgrSSOLogin: signs the user in through the sign-in control (platform/gatewise/GatewiseView.h)
// and turns each of the control's events into a signal; keeps the remembered account, the
// remember-password and auto-login switches and the account lists of the login panel.
//
//   auto* sso = VurUrar::GUI::CMgrSSOLogin::GetSingletonPtr();   // made by CDiskLoginMgr
//   sso->LoginAccount(L"10001", digest16);      // through CDiskLoginMgr::LoginWithPwd
//   std::vector<tagYomoAccountItem> accounts;  sso->GetLoginAccList(accounts);
//
// Every outcome comes later, on the UI loop, as one of the signals below.  A password is only
// ever held as its 16-byte digest, and only for the duration of the request call; tickets,
// keys, credentials and digests never reach a log line (lengths only).
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/settings/ProxyConfig.h"
#include "common/Singleton.h"
#include "platform/gatewise/GatewiseView.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

// One account of the login lists.
struct tagYomoAccountItem {
  uint32_t uin = 0;
  CZentStringW account;
  CZentStringW nickname;
  int savedPassword = 0;  // the record keeps a remembered credential
  int edited = 0;         // the panel sets it once the user typed a password for it
  int autoLogin = 0;
};

class TAVLEN_FRONTEND_EXPORT CMgrSSOLogin : public Singleton<CMgrSSOLogin> {
 public:
  // This application's service id at the sign-in platform.
  static const uint32_t kServiceId = 0x2E0F6A01u;
  static const uint32_t kServicePL = 1000;

#define TAVLEN_SSO_SIGNAL(Name, ...)                                                        \
 public:                                                                                   \
  typedef boost::signals2::signal<void(__VA_ARGS__)> Name##Signal;                         \
  boost::signals2::connection SubscribeOn##Name(const Name##Signal::slot_type& slot,       \
                                                int group) {                               \
    return m_##Name.connect(group, slot, boost::signals2::at_back);                        \
  }                                                                                        \
                                                                                           \
 private:                                                                                  \
  Name##Signal m_##Name;

  TAVLEN_SSO_SIGNAL(SSOLoginComplete, uint32_t, const CZentStringW&, const std::string&,
                    const std::string&)
  TAVLEN_SSO_SIGNAL(SSOLoginTicketUpdate, uint32_t)
  TAVLEN_SSO_SIGNAL(SSOLoginTimeout, uint32_t)
  TAVLEN_SSO_SIGNAL(SSOLoginFailWrongTgtgt, uint32_t)
  TAVLEN_SSO_SIGNAL(SSOLoginFailNoPwdSet, uint32_t)
  TAVLEN_SSO_SIGNAL(SSOLoginFailOther, uint32_t, uint32_t)
  TAVLEN_SSO_SIGNAL(SSOLoginNotifyWrongTgtgt)
  TAVLEN_SSO_SIGNAL(SSOLoginNotifyLimit)
  TAVLEN_SSO_SIGNAL(SSOLoginNotifyFailNetwork)
  TAVLEN_SSO_SIGNAL(SSOLoginNotifyOtherError, const CZentStringW&)
  TAVLEN_SSO_SIGNAL(SSOLoginNotifyAccountError)
  TAVLEN_SSO_SIGNAL(SSOLoginNotifyOther, const CZentStringW&, int, int)
  TAVLEN_SSO_SIGNAL(SSOLogoutComplete, uint32_t)
  TAVLEN_SSO_SIGNAL(SSOPVAUpdate)
#undef TAVLEN_SSO_SIGNAL

 public:
  CMgrSSOLogin();
  ~CMgrSSOLogin();
  CMgrSSOLogin(const CMgrSSOLogin&) = delete;
  CMgrSSOLogin& operator=(const CMgrSSOLogin&) = delete;

  // The hidden window "CLoginMgrWnd" that owns the control's host window: 1 or 0.
  int InitWnd();
  // Creates the control, places it in its hidden host window (the control's events come
  // through that window's queue) and connects its events: 1 or 0.
  int EnsureLUICreated();
  // Initialises the control once: 1 or 0.
  int InitLUIAx();
  // Control, initialisation, remembered account, saved accounts, proxy.
  void InitData();
  void LoadAppConfig();
  void SaveAppConfig();
  void LoadSSOConfig();
  void InitProxy();
  void SetProxy(const ProxyConfig::_STPROXYOPTION& option);

  // Account only: 0, -1 without a control.
  int LoginAccount(const CZentStringW& account);
  int LoginAccount(uint32_t uin);
  // Password digest (16 bytes): 0, -1 empty account, -2 no digest, -3 not initialised,
  // -4 no control.
  int LoginAccount(const CZentStringW& account, const unsigned char* digest16);
  // With the remembered credential of the account: 1 when a request went out.
  int LoginByRememberedPassword(uint32_t uin, int autoLogin);
  int AutoLogin() { return LoginByRememberedPassword(m_dwRememberUin, 1); }
  void LoginMgr_RequestST(const CZentStringW& account, uint8_t mode, IZentSSOBuffer* buffer,
                          IZentSSOData* data);
  // 1 at the platform (the remembered credential is revoked, and the account's record no longer
  // offers it), other: here only.  0, -1 no control, -2 refused, -3 no data object.
  int Logout(int flag);
  int AutoLogoutBeforeSleep();
  void StopEventAdvise();

  // The account lists (appended to the vector given).
  void GetLoginAccList(std::vector<tagYomoAccountItem>& accounts);
  void GetPVAList(std::vector<tagYomoAccountItem>& accounts);
  int LoadPVAList();
  int IsYomoInPVAList(uint32_t uin);
  int GetSavePasswordStatus(uint32_t uin);
  // Position of the account's record, all bits set when absent.
  unsigned GetLoginItemIndex(uint32_t uin);
  void DeleteAccount(uint32_t uin);

  // The clock of the login trace file's time stamps (null: the real time), for tests.
  static void SetLoginTraceClock(const std::function<struct timespec()>& clock);

  // The control's event (dispatch id 1).
  HRESULT OnLUIEvent(IDispatch* event);

  HWND GetLoginWnd() const { return m_hLoginWnd; }
  HWND GetHostWnd() const { return m_wndAxHost; }

  CZentStringW& GetLoginAccount() { return m_strLoginAccount; }
  void ClearLoginAccount() { m_strLoginAccount.Empty(); }
  uint32_t GetRememberUin() const { return m_dwRememberUin; }
  int HasSSOLogin() const { return m_bHasSSOLogin; }
  int IsAutoLogin() const { return m_bAutoLogin; }
  void SetAutoLogin(int value) { m_bAutoLogin = value; }
  int IsRememberPwd() const { return m_bRememberPwd; }
  void SetRememberPwd(int value) { m_bRememberPwd = value; }

 private:
  class EventSink;
  void SaveSSOInfoWhenGetSTOK(IZentSSOData* event, const CZentStringW& account, uint32_t uin,
                              uint8_t accountType, uint32_t serviceId);
  void ForgetRememberedCredential(const CZentStringW& account, uint32_t uin);
  void OnTicket(IZentSSOData* event);
  void OnNotice(IZentSSOData* event);
  void LogLoginInfo(const CZentStringW& marker);

  void DestroyHostWnd();

  EventSink* m_sink = nullptr;
  DWORD m_cookie = 0;
  HWND m_wndAxHost = nullptr;
  CZentComPtr<IVeldMessageWindow> m_spLoginWnd;
  HWND m_hLoginWnd = nullptr;
  CZentComPtr<IGatewiseUiCtrl> m_spLUICtrl;
  CZentComPtr<IZentSSOData> m_spAccountList;
  CZentComPtr<IZentSSOData> m_spPVAList;
  CZentStringW m_strLoginAccount;
  uint32_t m_dwRememberUin = 0;
  int m_bLUIInited = 0;
  int m_bRememberPwd = 1;
  int m_bAutoLogin = 0;
  int m_bAccountOnlyLogin = 0;
  int m_bHasSSOLogin = 0;
  int m_nProxyType = 0;
  CZentStringW m_strProxyAddr, m_strProxyPort, m_strProxyUser, m_strProxyPassword;
  int m_nLastErrorType = 0;
};

}  // namespace GUI
}  // namespace VurUrar
