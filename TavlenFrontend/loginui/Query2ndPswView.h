#pragma once
// CQuery2ndPswView ("LoginView@Query2ndPwdPanel"): the small window in which the user types
// the second password of the signed-in account.  Confirm sends the 16-byte digest to the
// second-password manager and waits (box and button off) until the login manager shows the
// window again (a wrong password: last result 4) or a general error arrives (message 1500 with
// wParam 5002 and the daemon's result, or OnVerifyError).  Closing the window quits the
// program; "切换账号" restarts it for another account.  UI thread only.
#include "TavlenFrontend/login/LoginViews.h"
#include "TavlenFrontend/loginui/PwdSafeEdit.h"
#include "TavlenFrontend/src/ViewVeld.h"
#include "platform/veld/VeldEvents.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CQuery2ndPswView : public CVeldView, public ISecondPasswordPanel {
 public:
  static constexpr UINT kVerifyErrorMessage = 1500;
  static constexpr WPARAM kGeneralError = 5002;

  explicit CQuery2ndPswView(const CZentStringW& id);
  ~CQuery2ndPswView() override;

  void CreateInternal(void* parameter) override;
  void Show(int command) override;
  void OnClose() override;
  void GetRootElement(IVeldElement** root) override;

  // ISecondPasswordPanel
  void SetLastResult(int result) override { m_lastResult = result; }
  bool IsPanelVisible() override;
  void OnVerifyError(int daemonResult) override;

  HWND RootWindow() const { return m_hwnd; }
  IAFPwdSafeEdit* PasswordInput() const { return m_edit; }
  IVeldBubbleTip* Tip() const { return m_tip; }

 private:
  void Detach();
  void OnConfirm(IZentData*);
  void OnForgetPwd(IZentData*);
  void OnChangeAccount(IZentData*);
  void OnEditChanged(IZentData*) { CloseTip(); }
  void OnCloseRequest(IZentData* data);
  LRESULT OnWindowMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                          BOOL& handled);
  void ShowTip(const wchar_t* text);
  void CloseTip();
  void SetReady(bool ready);

  veld::CVeldEventListenerHelper<CQuery2ndPswView> m_events;
  CZentComPtr<IVeldElement> m_root;
  HWND m_hwnd = nullptr;
  CZentComPtr<IAFPwdSafeEdit> m_edit;
  CZentComPtr<IVeldElement> m_confirm;
  CZentComPtr<IVeldBubbleTip> m_tip;
  CZentComPtr<IVeldElement> m_userName;
  CZentComPtr<IVeldElement> m_account;
  CZentComPtr<IVeldElement> m_changeAccount;
  CZentComPtr<IVeldElement> m_forget;
  veld::CVeldMessageListener<CQuery2ndPswView> m_messages;
  int m_lastResult = 0;
};

}  // namespace GUI
}  // namespace VurUrar
