#pragma once
// CLoginViewPanel: the window a person signs in with ("LoginPanel@LoginViewPanel", or
// "LoginView@LoginViewPanel" for a later start).  Four ways in, one at a time:
//
//   mode 0  the account form: account with its drop-down of remembered accounts, the protected
//           password box, automatic sign-in, the login button (LoginPanelForm.cpp)
//   mode 1  fast login: the accounts signed in to the messenger here (AvatarLogin.h)
//   mode 2  the chat app's QR page (a web control; the page answers through the bridge)
//   mode 3  the messenger's QR code (QRCLogin.h)
//
// The panel only collects the choice and hands it to the login manager (LoginPanelLink.h); it
// hides itself once a sign-in starts, and closing it ends the program.  While it is up the
// login hang monitor watches the UI thread.  UI thread only.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/CommonCtrls/WebCtrl/JSHandler.h"
#include "TavlenFrontend/login/LoginViews.h"
#include "TavlenFrontend/login/MgrSSOLogin.h"
#include "TavlenFrontend/loginui/AvatarLogin.h"
#include "TavlenFrontend/loginui/LoginHangMonitor.h"
#include "TavlenFrontend/loginui/PwdSafeEdit.h"
#include "TavlenFrontend/loginui/QRCLogin.h"
#include "TavlenFrontend/src/ViewVeld.h"
#include "platform/veld/VeldEvents.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CLoginViewPanel : public CVeldView,
                                               public ILoginPanelView,
                                               public QRCLogin::Host {
 public:
  enum Mode { kAccountMode = 0, kFastMode = 1, kKyxCodeMode = 2, kYomoCodeMode = 3 };

  explicit CLoginViewPanel(const CZentStringW& id);
  ~CLoginViewPanel() override;

  // ---- the view
  void Show(int command) override;
  void CreateInternal(void* parameter) override;
  void GetRootElement(IVeldElement** root) override;

  // ---- ILoginPanelView (the login manager)
  void Refresh(int code) override;
  void StopHangMonitor() override;
  boost::signals2::connection SubscribeOnKyxLoginFin(const KyxLoginFinSignal::slot_type& slot,
                                                     int group) override;

  // ---- QRCLogin::Host
  CZentComPtr<IVeldElement> QrElement(const wchar_t* name) override;
  void OnQRCodeLoginResult(const CZentStringW& account, IZentSSOBuffer* ticket) override;

  void SetLoginMode(int mode);
  int GetLoginMode() const { return m_mode; }
  void StartHangMonitor();
  bool IsHangMonitorRunning() const { return m_hang.IsRunning(); }
  const CLoginHangMonitor& HangMonitor() const { return m_hang; }
  QRCLogin& QrLogin() { return m_qr; }
  // The fast-login list (null before InitFast built one).
  CAvatarLogin* FastList() const { return m_fastList.get(); }
  // The bubble under an input, or null.
  IVeldBubbleTip* InputTip() const { return m_tip; }
  IAFPwdSafeEdit* PasswordInput() const { return m_pwdEdit; }
  // The page calls of the chat app's QR page come here (window.external through the bridge).
  JSHandler& Bridge() { return m_bridge; }

  static constexpr const wchar_t* kKyxLoginPage = L"https://tavlen.zenvoro.com/sync-helper-login.html";
  static constexpr const wchar_t* kTermsPage = L"https://tavlen.zenvoro.com/xy.html";
  static constexpr const wchar_t* kPrivacyPage = L"https://www.zenvoro.com/privacy.html";

 private:
  CZentComPtr<IVeldElement> El(const wchar_t* name) const;
  void LookUp(const wchar_t* name);
  void CreatePasswordInput();
  void BindEvents();
  void Uninit();

  // Fast login and the messenger's accounts.
  void InitFast();
  void OnFrontUserClick(IZentData*);
  void OnNextUserClick(IZentData*);
  void OnFastUserSelected(unsigned index);
  void OnPVAUpdate();

  // Links, modes, QR warning.
  void OnAccountLoginLinkClick(IZentData*) { SetLoginMode(kAccountMode); }
  void OnQuickLoginClick(IZentData*) { SetLoginMode(kFastMode); }
  void OnKyxCodeLoginClick(IZentData*);
  void OnYomoCodeLoginClick(IZentData*);
  void ShowQRCodeWarning();
  void OnForgetPwdClick(IZentData*);
  void OnRegisterClick(IZentData*);
  void OpenKeyedPage(const wchar_t* key, unsigned long where);
  void OnProxySettingClick(IZentData*);
  void OnProtocolClick(IZentData*);
  void OnPrivacyClick(IZentData*);
  void OnKyxLoginFin(const std::string& code);
  void OnClose(IZentData* data);

  // The account form (LoginPanelForm.cpp).
  void InitAccountList();
  void AddAccountItem(const CZentStringW& account, const CZentStringW& nickname);
  int FindRememberedAccount(const CZentStringW& account) const;
  bool FillRememberedPassword();
  void SwitchDropDown(bool on);
  void ShowInputTip(IVeldElement* target, const wchar_t* text, int kind);
  void CloseInputTip();
  CZentStringW AccountText() const;
  void OnAccountSelected(IZentData*);
  void OnAccountTextChanged(IZentData*);
  void OnAccountItemDeleted(IZentData* data);
  void OnPasswordChanged(IZentData*);
  void OnPasswordKey(IZentData* data);
  void OnProtocolCheckChanged(IZentData* data);
  void OnLoginClick(IZentData*);
  LRESULT OnPreMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                       BOOL& handled);

  KyxLoginFinSignal m_kyxLoginFin;
  CZentComPtr<IVeldElement> m_root;
  std::map<std::wstring, CZentComPtr<IVeldElement>> m_elements;
  CZentComPtr<IAFPwdSafeEdit> m_pwdEdit;
  veld::CVeldEventListenerHelper<CLoginViewPanel> m_events;
  veld::CVeldMessageListener<CLoginViewPanel> m_frameMessages;
  std::shared_ptr<CAvatarLogin> m_fastList;
  boost::signals2::scoped_connection m_fastSelected;
  boost::signals2::scoped_connection m_pvaUpdate;
  boost::signals2::scoped_connection m_bridgeKyx;
  int m_mode = kAccountMode;
  int m_fillingPassword = 0;
  CZentComPtr<IVeldBubbleTip> m_tip;
  JSHandler m_bridge;
  QRCLogin m_qr;
  std::vector<tagYomoAccountItem> m_fastAccounts;
  std::vector<tagYomoAccountItem> m_accounts;
  CLoginHangMonitor m_hang;
  int m_shareLogin = 0;
  int m_showQrWarning = 1;
  HWND m_hwnd = nullptr;
};

}  // namespace GUI
}  // namespace VurUrar
