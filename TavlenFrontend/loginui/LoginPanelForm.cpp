// The login panel's account form: remembered accounts, the password box, tips and the login.
#include <algorithm>

#include "TavlenFrontend/loginui/LoginPanelLink.h"
#include "TavlenFrontend/loginui/LoginViewPanel.h"
#include "platform/veld/VeldUtil.h"

namespace VurUrar {
namespace GUI {

namespace {

// A fixed count, the same for each account, so the box does not show how long the remembered
// password is.
constexpr int kRememberedPasswordChars = 10;
// The kind passed to ShowInputTip; it decides where the bubble is placed.
constexpr int kAccountTip = 0, kPasswordTip = 1;
constexpr LONG kTipGap = 8;  // between the auto-login check box and the password tip
// Whether no account list was made yet in this process.
bool g_firstAccountList = true;

// A missing element and a missing text both give an empty string, so callers need no null test of
// their own. The copied text is independent of the BSTR, which is freed here.
std::wstring TextOf(IVeldElement* element) {
  BSTR text = nullptr;
  if (element) element->GetText(&text);
  std::wstring result = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
  SysFreeString(text);
  return result;
}

// Gives a null pointer both for a null element and for one without the interface; callers test
// just the result.
template <class I>
CZentComPtr<I> As(IVeldElement* element) {
  CZentComPtr<I> typed;
  if (element) element->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&typed));
  return typed;
}

}  // namespace

CZentStringW CLoginViewPanel::AccountText() const { return CZentStringW(TextOf(El(L"AccountEdit"))); }

// Returns the first row with this account, or -1. The index is a position in m_accounts and is
// stale as soon as a row is erased or the list is refilled.
int CLoginViewPanel::FindRememberedAccount(const CZentStringW& account) const {
  for (size_t i = 0; i < m_accounts.size(); ++i)
    if (m_accounts[i].account == account) return static_cast<int>(i);
  return -1;
}

void CLoginViewPanel::SwitchDropDown(bool on) {
  if (auto edit = El(L"AccountEdit")) {
    for (const wchar_t* setting : {L"dropdown", L"dropdownbutton", L"dropdownlist"})
      edit->SetAttribute(setting, on ? L"1" : L"0");
  }
}

// Fills m_accounts and the drop-down rows, then decides what the account box starts with. It needs
// m_pwdEdit, so CreatePasswordInput has to run before it.
void CLoginViewPanel::InitAccountList() {
  auto edit = El(L"AccountEdit");
  if (!edit || !m_pwdEdit) return;
  m_accounts.clear();
  LoginLink().GetLoginAccList(m_accounts);
  if (m_accounts.empty()) SwitchDropDown(false);
  for (const auto& account : m_accounts) AddAccountItem(account.account, account.nickname);

  const CZentStringW last = LoginLink().GetLoginAccount();
  // The flag is read before it is cleared, and cleared after the element check above, so a panel
  // without its boxes does not use up the first list.
  const bool first = g_firstAccountList;
  g_firstAccountList = false;
  // The first list in the process starts with row 0 even when a login account is known. On a later
  // panel with a known account, that account goes into the box and the focus moves to the
  // password; without one, row 0 is used again.
  if (last.IsEmpty() || first) {
    if (m_accounts.empty()) return;
    // Row 0 goes into the edit as the panel's own doing, not the user's: no event.
    edit->SetText(m_accounts[0].account);
    if (auto box = As<IVeldCheckBox>(El(L"AutoLoginCbx"))) box->SetCheck(m_accounts[0].autoLogin);
    if (m_accounts[0].autoLogin) {
      m_fillingPassword = 1;
      m_pwdEdit->SetRememberPwdChar(kRememberedPasswordChars);
      m_fillingPassword = 0;
    }
  } else {
    edit->SetText(last);
    CZentComPtr<IVeldStandardWin> window = As<IVeldStandardWin>(m_root);
    if (window) window->ActivateWindow();
    m_pwdEdit->SetFocus();
  }
}

// When the item cannot be created the drop-down lacks this row, but m_accounts still holds the
// account, so typing it by hand still finds it.
void CLoginViewPanel::AddAccountItem(const CZentStringW& account, const CZentStringW& nickname) {
  auto edit = As<IVeldAccountEdit>(El(L"AccountEdit"));
  CZentComPtr<IVeldDropDownItem> item;
  if (!edit || FAILED(Util::Veld::CreateObject(veld::ClsidDropDownItem(), &item)) || !item) return;
  item->Initialize(edit);
  item->SetText(account);
  item->SetAttribute(L"text2", nickname);
  edit->AddDropDownItem(item);
}

// Brings the check box and the password box in line with the account now in the edit. False means
// that no remembered account matches, or that there is no password box, and leaves both controls
// as they were.
bool CLoginViewPanel::FillRememberedPassword() {
  const int index = FindRememberedAccount(AccountText());
  if (index < 0 || !m_pwdEdit) return false;
  tagYomoAccountItem& account = m_accounts[static_cast<size_t>(index)];
  // While this is set, OnPasswordChanged ignores changes. Without it the filling below would mark
  // the account as edited, and OnLoginClick would no longer try the remembered password.
  m_fillingPassword = 1;
  account.edited = 0;
  if (auto box = As<IVeldCheckBox>(El(L"AutoLoginCbx"))) box->SetCheck(account.autoLogin);
  if (account.autoLogin)
    m_pwdEdit->SetRememberPwdChar(kRememberedPasswordChars);
  else
    m_pwdEdit->Clear();
  m_fillingPassword = 0;
  return true;
}

void CLoginViewPanel::OnAccountSelected(IZentData*) {
  if (El(L"AccountEdit") && El(L"AutoLoginCbx")) FillRememberedPassword();
}

// An account that is not remembered gets an empty password box, so that what stood there for the
// previous account is not sent with the new name.
void CLoginViewPanel::OnAccountTextChanged(IZentData*) {
  CloseInputTip();
  if (El(L"AccountEdit") && m_pwdEdit && El(L"AutoLoginCbx") && !FillRememberedPassword()) {
    m_fillingPassword = 1;
    m_pwdEdit->Clear();
    m_fillingPassword = 0;
  }
}

// The event hands over the drop-down item, not an index, so the row is found again by its text. An
// item that matches no remembered account is ignored.
void CLoginViewPanel::OnAccountItemDeleted(IZentData* data) {
  if (!data) return;
  CZentComPtr<IVeldElement> item;
  data->GetInterface(L"pItem", __uuidof(IVeldElement), reinterpret_cast<void**>(&item));
  if (!item) return;
  const int index = FindRememberedAccount(CZentStringW(TextOf(item)));
  if (index < 0) return;
  // The uin is read from the row, so this call must come before the erase.
  LoginLink().DeleteAccount(m_accounts[static_cast<size_t>(index)].uin);
  m_accounts.erase(m_accounts.begin() + index);
  if (m_accounts.empty()) SwitchDropDown(false);
}

// Marks the account as edited when the change came from the user. From then on OnLoginClick uses
// the typed password for it, until FillRememberedPassword clears the mark.
void CLoginViewPanel::OnPasswordChanged(IZentData*) {
  CloseInputTip();
  if (!El(L"AccountEdit") || !El(L"AutoLoginCbx") || m_fillingPassword) return;
  const int index = FindRememberedAccount(AccountText());
  if (index >= 0) m_accounts[static_cast<size_t>(index)].edited = 1;
}

// 13 is the Enter key. An event without a readable key code does nothing.
void CLoginViewPanel::OnPasswordKey(IZentData* data) {
  int32_t key = 0;
  if (data && data->GetInt(L"key", &key) == S_OK && key == 13) OnLoginClick(nullptr);
}

// The password box and the NoReadProtocolFrame notice take turns: one is hidden when the other is
// shown. An event without data counts as unchecked and hides the password box.
void CLoginViewPanel::OnProtocolCheckChanged(IZentData* data) {
  int32_t checked = 0;
  if (data) data->GetInt(L"bChecked", &checked);
  if (auto frame = El(L"NoReadProtocolFrame")) frame->SetHidden(checked ? TRUE : FALSE);
  if (m_pwdEdit) m_pwdEdit->SetHidden(checked ? FALSE : TRUE);
}

// Tries the remembered password first and falls back to the typed one. The event argument is not
// used, which is why the Enter handlers may pass null.
void CLoginViewPanel::OnLoginClick(IZentData*) {
  auto edit = El(L"AccountEdit");
  if (!edit || !El(L"PasswordEdit") || !El(L"AutoLoginCbx")) return;
  CloseInputTip();
  const CZentStringW account = AccountText();
  if (account.IsEmpty()) {
    ShowInputTip(edit, L"账号输入为空", kAccountTip);
    return;
  }
  const int index = FindRememberedAccount(account);
  auto box = As<IVeldCheckBox>(El(L"AutoLoginCbx"));
  const int autoLogin = box && box->GetCheck() ? 1 : 0;
  // Both settings take the state of the one check box and are handed over before either way of
  // logging in is tried.
  LoginLink().SetRememberPwd(autoLogin);
  LoginLink().SetAutoLogin(autoLogin);
  if (index >= 0) {
    const tagYomoAccountItem& remembered = m_accounts[static_cast<size_t>(index)];
    // The login call comes last in the condition, so it is made just for an untouched row with a
    // saved password. If it returns 0, control goes on to the digest below as if the account were
    // not remembered.
    if (!remembered.edited && remembered.savedPassword &&
        LoginLink().LoginByRememberedPassword(remembered.uin, 0)) {
      Show(0);
      return;
    }
  }
  CZentComPtr<IZentBuffer> digest;
  if (m_pwdEdit) m_pwdEdit->GetPwdMd5(&digest);
  // No digest and a digest of length zero both count as an empty password. The buffer stays held
  // until the end of the method, so the pointer passed to LoginWithPwd is valid during that call.
  if (!digest || digest->GetLength() == 0) {
    ShowInputTip(m_pwdEdit, L"密码为空", kPasswordTip);
    return;
  }
  LoginLink().LoginWithPwd(account, digest->GetData());
  Show(0);
}

// handled stays FALSE even for Enter, so the message goes on to its normal processing after the
// login attempt.
LRESULT CLoginViewPanel::OnPreMessage(IVeldElement*, UINT message, WPARAM wParam, LPARAM,
                                      BOOL& handled) {
  handled = FALSE;
  if (message == VeldMsg::kKeyDown && wParam == 13) OnLoginClick(nullptr);
  return 0;
}

// Does nothing when no tip is up, so it can be called freely before showing a new one and during
// teardown.
void CLoginViewPanel::CloseInputTip() {
  if (!m_tip) return;
  m_tip->HideTip();
  m_tip->Destroy();
  m_tip.Release();
}

void CLoginViewPanel::ShowInputTip(IVeldElement* target, const wchar_t* text, int kind) {
  // The previous tip has to go first: m_tip must be empty before CreateObject writes a new pointer
  // into it, and this keeps at most one bubble on screen.
  CloseInputTip();
  if (!target || FAILED(Util::Veld::CreateObject(veld::ClsidBubbleTip(), &m_tip)) || !m_tip)
    return;
  m_tip->Bind(target);
  m_tip->SetAnchor(L"TOPLEFT");
  RECT rect{};
  target->GetWindowRect(&rect);
  m_tip->SetText(text);
  if (kind == kPasswordTip) {
    // The bubble hangs below the box, over the row of the auto-login check box: it starts
    // right of that box so that its text stays readable.
    LONG x = rect.left + 28;
    // Example: a password box from 100 to 300 with its bottom at 50, and a check box ending at
    // 150, give x = max(128, 158) = 158 and y = 48. A check box ending at 110 leaves x at 128, and
    // so does one that is hidden or reaches the right edge of the password box.
    RECT box{};
    CZentComPtr<IVeldElement> autoLogin = El(L"AutoLoginCbx");
    if (autoLogin && autoLogin->IsVisible() && SUCCEEDED(autoLogin->GetWindowRect(&box)) &&
        box.right < rect.right)
      x = std::max(x, box.right + kTipGap);
    m_tip->SetPos(x, rect.bottom - 2);
  } else {
    // For the account box the bubble overlaps the lower part of the target: left 100 and bottom 50
    // give the point (136, 38).
    m_tip->SetPos(rect.left + 36, rect.bottom - 12);
  }
  m_tip->ShowTip();
}

}  // namespace GUI
}  // namespace VurUrar
