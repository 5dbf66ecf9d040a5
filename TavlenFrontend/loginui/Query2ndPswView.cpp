// The second-password window.
#include "TavlenFrontend/loginui/Query2ndPswView.h"

#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/loginui/LoginPanelLink.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

namespace {

// Drives the second-password window from layout to answer. CreateInternal loads the layout, puts a
// password box into it and connects the handlers, and Show does nothing until that has produced a
// root element. A confirm click takes the digest from the box, passes it to the login link and
// locks box and button. The next Show empties the box and unlocks both, whether it comes from
// outside or from OnVerifyError. All hints share the single bubble in m_tip, so showing one first
// removes the one before.
const wchar_t kLayout[] = L"platformxtml:LoginWnd.xml|Verify2ndPwdPanel";
// Messages after which an open tip goes: clicks, and the window moving or losing the focus.
const UINT kTipClosingMessages[] = {105, 107, 804, 807};

template <class I>
CZentComPtr<I> Find(IVeldElement* root, const wchar_t* name) {
  CZentComPtr<I> child;
  if (root) root->GetChildByName(name, __uuidof(I), reinterpret_cast<void**>(&child));
  return child;
}

}  // namespace

CQuery2ndPswView::CQuery2ndPswView(const CZentStringW& id)
    : CVeldView(id), m_events(this), m_messages(this, &CQuery2ndPswView::OnWindowMessage) {}

// The listeners go first, so events raised while the bubble and the root are destroyed no longer
// reach the handlers of this dying object.
CQuery2ndPswView::~CQuery2ndPswView() {
  Detach();
  CloseTip();
  if (m_root) m_root->Destroy();
}

void CQuery2ndPswView::CreateInternal(void*) {
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_root);
  if (!m_root) return;
  m_hwnd = m_root->GetHWND();
  m_confirm = Find<IVeldElement>(m_root, L"Login_Btn");
  m_forget = Find<IVeldElement>(m_root, L"ForgetPwd");
  m_userName = Find<IVeldElement>(m_root, L"UserNameStatic");
  m_account = Find<IVeldElement>(m_root, L"UserAccountStatic");
  m_changeAccount = Find<IVeldElement>(m_root, L"SecondPwdChangeAccount");
  auto frame = Find<IVeldElement>(m_root, L"PwdEditFrame");
  // The password box comes from a class factory, not from the layout. Without the frame or the
  // factory m_edit stays null, which the check further down catches.
  if (frame) {
    CZentComPtr<IClassFactory> factory;
    // Attach takes over the reference the factory function returns; a plain assignment would add a
    // second one that nobody releases.
    factory.Attach(CreatePwdSafeEditFactory());
    if (factory && SUCCEEDED(factory->CreateInstance(nullptr, __uuidof(IAFPwdSafeEdit),
                                                     reinterpret_cast<void**>(&m_edit)))) {
      m_edit->SetName(L"PwdSafeEdit");
      frame->AddChild(m_edit);
      m_edit->SetSize(174, 20);
      m_edit->SetPos(4, 4);
      m_edit->OnCreate();
      m_edit->SetHidden(FALSE);
    }
  }
  // Without any one of these three the window gets no handlers, no activation and no account
  // texts, though m_root stays set. The change-account link is optional and tested separately.
  if (!m_confirm || !m_edit || !m_forget) return;
  m_messages.AddTo(m_root);
  m_events.AddListener(m_root, VeldEvent::kCloseRequest, &CQuery2ndPswView::OnCloseRequest);
  m_events.AddListener(m_confirm, VeldEvent::kClick, &CQuery2ndPswView::OnConfirm);
  m_events.AddListener(m_forget, VeldEvent::kLinkClick, &CQuery2ndPswView::OnForgetPwd);
  if (m_changeAccount)
    m_events.AddListener(m_changeAccount, VeldEvent::kLinkClick,
                         &CQuery2ndPswView::OnChangeAccount);
  m_events.AddListener(m_edit, PwdEditEvent::kChanged, &CQuery2ndPswView::OnEditChanged);
  CZentComPtr<IVeldStandardWin> window;
  m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  if (window) {
    window->ActivateWindow();
    window->CenterWindow(nullptr);
  }
  const int64_t uin = Util::Contact::GetSelfUin();
  if (m_userName) m_userName->SetText(Util::Contact::GetPublicName(uin).c_str());
  if (m_account) {
    // Account 10001 appears as "(10001)".
    CZentStringW text;
    text.Format(L"(%llu)", static_cast<unsigned long long>(uin));
    m_account->SetText(text);
  }
}

void CQuery2ndPswView::GetRootElement(IVeldElement** root) {
  if (root && m_root) m_root.CopyTo(root);
}

void CQuery2ndPswView::SetReady(bool ready) {
  if (m_edit) m_edit->SetEnabled(ready);
  if (m_confirm) m_confirm->SetEnabled(ready);
}

void CQuery2ndPswView::Show(int command) {
  if (!m_root) return;
  // This happens for each command, also one that hides the window, so no typed password outlives a
  // Show and a lock set by OnConfirm ends here.
  if (m_edit) m_edit->Clear();
  SetReady(true);
  CZentComPtr<IVeldStandardWin> window;
  m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  if (window) window->ShowWindow(command);
  // Commands other than 5 and 1, such as 0, end here: no activation, no hint, no focus.
  if (command != 5 && command != 1) return;
  if (window) window->ActivateWindow();
  // Show leaves m_lastResult as it is, so a 4 brings the hint back each time until SetLastResult
  // or OnVerifyError replaces it.
  if (m_lastResult == 4) ShowTip(L"独立密码错误");
  if (m_edit) m_edit->SetFocus();
}

bool CQuery2ndPswView::IsPanelVisible() { return m_root && m_root->IsVisible(); }

void CQuery2ndPswView::OnConfirm(IZentData*) {
  CloseTip();
  CZentComPtr<IZentBuffer> digest;
  if (m_edit) m_edit->GetPwdMd5(&digest);
  // A missing digest and one of length 0 both count as an empty password; box and button stay
  // usable.
  if (!digest || digest->GetLength() == 0) {
    ShowTip(L"输入独立密码为空");
    return;
  }
  // 16 is the size of an MD5 digest in bytes. If the link refuses the request, nothing is locked
  // and the user can confirm again.
  if (!LoginLink().Verify2ndPswValid(digest->GetData(), 16)) return;
  SetReady(false);
}

void CQuery2ndPswView::OnForgetPwd(IZentData*) {
  CFmtString fmt;
  Url::GetSignFmt(fmt);
  fmt.PropertyDWord(L"WHERE", 1010, L"%lu");
  Url::OpenUrl(fmt.DoFormat(ZentLoadString(L"YOMO_JUMP_URL")), 15);
}

void CQuery2ndPswView::OnChangeAccount(IZentData*) { LoginLink().ReLoginWhenUpdateTGTError(); }

void CQuery2ndPswView::OnCloseRequest(IZentData* data) {
  // The request is marked as cancelled because the handler closes the window itself, then asks the
  // link to quit.
  if (data) data->PutInt(L"bCancelClose", 1);
  Close(0);
  LoginLink().DoQuitOmbrix();
}

void CQuery2ndPswView::OnVerifyError(int daemonResult) {
  CZentComPtr<IZentData> bag;
  bag.Attach(Util::Data::CreateZentData());
  if (bag) {
    CZentStringW tips;
    // Result 7 gives "[7]" followed by the general error text.
    tips.Format(L"[%d]%ls", daemonResult, ZentLoadString(L"Login2ndPsw_GeneralError").GetString());
    bag->PutString(L"NotifyViewTips", tips);
    bag->PutString(L"NotifyViewOKText", ZentLoadString(L"ConfirmText"));
    bag->PutString(L"NotifyViewCancelText", L"Hide");
    if (CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr())
      views->ShowView(L"LoginError@notifyView", 1, this, bag);
  }
  // Must precede Show(1): a 4 left from an earlier attempt would add the wrong-password hint to
  // this error.
  m_lastResult = 0;
  Show(1);
}

LRESULT CQuery2ndPswView::OnWindowMessage(IVeldElement*, UINT message, WPARAM wParam,
                                          LPARAM lParam, BOOL& handled) {
  handled = FALSE;
  if (message == kVerifyErrorMessage) {
    if (wParam == kGeneralError) OnVerifyError(static_cast<int>(lParam));
    // Message 1500 ends here even with another wParam. The messages that close the bubble leave
    // handled FALSE.
    handled = TRUE;
    return 0;
  }
  for (UINT closing : kTipClosingMessages)
    if (message == closing) CloseTip();
  return 0;
}

void CQuery2ndPswView::ShowTip(const wchar_t* text) {
  CloseTip();
  if (!m_edit || FAILED(Util::Veld::CreateObject(veld::ClsidBubbleTip(), &m_tip)) || !m_tip)
    return;
  m_tip->Bind(m_edit);
  m_tip->SetAnchor(L"TOPLEFT");
  m_tip->SetText(text);
  RECT rect{};
  m_edit->GetWindowRect(&rect);
  // A box with left edge 300 and bottom edge 220 puts the bubble at (312, 219).
  m_tip->SetPos(rect.left + 12, rect.bottom - 1);
  m_tip->ShowTip();
}

void CQuery2ndPswView::CloseTip() {
  if (!m_tip) return;
  m_tip->HideTip();
  m_tip->Destroy();
  // Releasing empties m_tip, so a further call returns at once.
  m_tip.Release();
}

void CQuery2ndPswView::Detach() {
  m_events.RemoveAllListeners();
  m_messages.RemoveAll();
}

void CQuery2ndPswView::OnClose() { Detach(); }

}  // namespace GUI
}  // namespace VurUrar
