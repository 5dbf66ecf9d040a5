// The login panel: building, modes, fast login, QR warning, pages and closing.
#include "TavlenFrontend/loginui/LoginViewPanel.h"

#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/login/ShareLogin.h"
#include "TavlenFrontend/loginui/LoginPanelLink.h"
#include "TavlenFrontend/settings/UinMutex.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/stores/KvStoreDB.h"
#include "base/MessageLoop.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/error_codes.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

namespace {

const wchar_t kLayout[] = L"platformxtml:LoginWnd.xml|LoginView";
const wchar_t kModule[] = L"DiskLogin";

// Every element the panel works with, looked up by name under the root.
const wchar_t* const kElementNames[] = {
    L"ProxySettingBtn",    L"AccountLoginFrame",      L"AccountEdit",
    L"PasswordEdit",       L"AutoLoginCbx",           L"ForgetPwdStatic",
    L"AcountRegisterStatic", L"AccountLoginBtn",      L"QuickLoginStatic",
    L"FastLoginFrame",     L"GetFrontUserBtn",        L"GetNextUserBtn",
    L"FastLoginStackPanel", L"KyxCodeLoginFrame",     L"KyxCodeLoginWebkit",
    L"YomoCodeLoginFrame", L"IC_SCAN_OK",             L"QR_CODE",
    L"IC_SCAN_TEXT",       L"KyxCodeLoginBtn",        L"YomoCodeLoginBtn",
    L"AccountLoginLinkStatic", L"ProcotolCbx",        L"yinsiStatic",
    L"NoReadProtocolFrame", L"tavProtocolStatic",
};

// The address of the new object is not used here: the second lookup has to find it, so creating a
// CKvStoreDB must also register it as the singleton.
CKvStoreDB& KvStore() {
  if (!CKvStoreDB::GetSingletonPtr()) new CKvStoreDB;  // kept for the process, as its users do
  return *CKvStoreDB::GetSingletonPtr();
}

// Closes the loop it runs on: posted, so the toolkit finishes the close event first.
class QuitLoopTask : public CTask {
 public:
  // The loop is looked up when the task runs, not when it is posted; if there is none by then,
  // nothing happens.
  void Run() override {
    if (CMessageLoop* loop = CMessageLoop::Current()) loop->Quit();
  }
};

}  // namespace

// Hands this panel to its helpers but creates no window and no elements; until CreateInternal has
// run, El returns null for each name.
CLoginViewPanel::CLoginViewPanel(const CZentStringW& id)
    : CVeldView(id), m_events(this), m_frameMessages(this, &CLoginViewPanel::OnPreMessage),
      m_qr(this) {}

// The monitor was given the window's handle, so it is stopped before Uninit destroys the window.
// After a close through OnClose both steps run a second time here.
CLoginViewPanel::~CLoginViewPanel() {
  m_hang.Stop();
  Uninit();
}

// Null for a name that the layout did not provide, and for all names after Uninit has emptied the
// map. Callers therefore test the result each time.
CZentComPtr<IVeldElement> CLoginViewPanel::El(const wchar_t* name) const {
  auto it = m_elements.find(name);
  return it == m_elements.end() ? CZentComPtr<IVeldElement>() : it->second;
}

// Also removes the entry when the element is no longer found, so a repeated lookup does not leave
// an outdated pointer in the map.
void CLoginViewPanel::LookUp(const wchar_t* name) {
  CZentComPtr<IVeldElement> element;
  if (m_root)
    m_root->GetChildByName(name, __uuidof(IVeldElement), reinterpret_cast<void**>(&element));
  if (element)
    m_elements[name] = element;
  else
    m_elements.erase(name);
}

// Builds the window and then its parts in a fixed order, because later steps read what earlier
// ones set up. If the layout fails twice, the panel stays without a root and the methods that need
// one return early.
void CLoginViewPanel::CreateInternal(void*) {
  HRESULT hr = Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_root);
  if (!m_root) {
    Tavkit::FrontendLog(1, kModule, L"CLoginViewPanel::CreateInternal",
                        L"CreateInternal failed(%d), err(%d)", static_cast<int>(hr),
                        static_cast<int>(GetLastError()));
    // One more try at once; the layout is read from disk, waiting would not bring it.
    Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_root);
    if (!m_root) return;
  }
  m_hwnd = m_root->GetHWND();
  // The steps below reach the controls through El, so the map has to be filled before any of them.
  for (const wchar_t* name : kElementNames) LookUp(name);
  CreatePasswordInput();
  m_qr.Init();
  m_qr.StartQR();
  InitAccountList();
  // The listeners are added after the account list is filled, so the initial text and check box do
  // not arrive in the handlers as if the user had entered them.
  BindEvents();
  // Has to precede SetLoginMode, which shows the quick-login link according to whether
  // m_fastAccounts is empty.
  InitFast();
  SetLoginMode(kAccountMode);
  StartHangMonitor();

  CZentComPtr<IVeldWebCtrl> web;
  if (auto element = El(L"KyxCodeLoginWebkit"))
    element->QueryInterface(__uuidof(IVeldWebCtrl), reinterpret_cast<void**>(&web));
  if (web) {
    m_bridge.SetContextWebkit(web);
    // The subscription is made before Navigate, so that a login finished by the page cannot come
    // before there is a listener.
    m_bridgeKyx = m_bridge.SubscribeOnJSKyxLoginFin(
        [this](const std::string& code) { OnKyxLoginFin(code); });
    web->Navigate(kKyxLoginPage);
  }
  std::wstring warning;
  KvStore().GetValue(L"ShowQRCWarning", warning);
  // Just the exact text "FALSE" turns the warning off; a missing value or any other text leaves it
  // on.
  m_showQrWarning = warning == L"FALSE" ? 0 : 1;
}

// The "PasswordEdit" element of the layout is just a frame; the real input control is created here
// and put inside it. If that fails, m_pwdEdit stays null, and the code that uses it checks for
// that.
void CLoginViewPanel::CreatePasswordInput() {
  auto frame = El(L"PasswordEdit");
  if (!frame) return;
  CZentComPtr<IClassFactory> factory;
  factory.Attach(CreatePwdSafeEditFactory());
  if (!factory || FAILED(factory->CreateInstance(nullptr, __uuidof(IAFPwdSafeEdit),
                                                 reinterpret_cast<void**>(&m_pwdEdit))))
    return;
  m_pwdEdit->SetName(L"PwdSafeEdit");
  frame->AddChild(m_pwdEdit);
  m_pwdEdit->SetSize(200, 20);
  m_pwdEdit->SetPos(28, 10);
  m_pwdEdit->OnCreate();
  m_pwdEdit->put_hintText(L"密码");
  m_pwdEdit->put_capsLockTip(1);
  m_pwdEdit->SetHidden(FALSE);
}

// Without a window the caller's pointer is not written, so the caller should set it to null
// beforehand.
void CLoginViewPanel::GetRootElement(IVeldElement** root) {
  if (root && m_root) m_root.CopyTo(root);
}

// Shows the controls of one mode and hides those of the others. A value outside the range is
// ignored and the current mode stays.
void CLoginViewPanel::SetLoginMode(int mode) {
  if (mode < kAccountMode || mode > kYomoCodeMode) return;
  m_mode = mode;
  if (mode == kAccountMode) {
    // Tries the lookup again when the box was not found while the panel was being built.
    if (!El(L"AccountEdit")) LookUp(L"AccountEdit");
    if (auto edit = El(L"AccountEdit")) edit->SetFocus();
  }
  // The columns are indexed by the mode value, in the order account, fast, Kyx code, Yomo code, so
  // the mode constants have to run from 0 to 3 in that order. In fast mode, for example, column 1
  // shows just AccountLoginLinkStatic and FastLoginFrame.
  const struct {
    const wchar_t* name;
    bool shown[4];
  } table[] = {
      {L"AccountLoginLinkStatic", {false, true, true, true}},
      {L"KyxCodeLoginBtn", {true, false, false, false}},
      {L"YomoCodeLoginBtn", {true, false, false, false}},
      {L"FastLoginFrame", {false, true, false, false}},
      {L"KyxCodeLoginFrame", {false, false, true, false}},
      {L"YomoCodeLoginFrame", {false, false, false, true}},
      {L"AccountLoginFrame", {true, false, false, false}},
      {L"QuickLoginStatic", {!m_fastAccounts.empty(), false, false, false}},
  };
  for (const auto& row : table)
    if (auto element = El(row.name)) element->SetHidden(row.shown[mode] ? FALSE : TRUE);
  // The password box's own window follows the frames around it.
  if (m_pwdEdit) m_pwdEdit->SetHidden(m_pwdEdit->IsHidden());
  // Sets the scan display back to its starting state each time the mode is entered, so no mark
  // from an earlier scan remains.
  if (mode == kYomoCodeMode) {
    if (auto mark = El(L"IC_SCAN_OK")) mark->SetHidden(TRUE);
    if (auto text = El(L"IC_SCAN_TEXT")) text->SetText(ZentLoadString(L"LoginScanText"));
  }
}

// Connects the window, the controls and the login manager to the handlers. Elements missing from
// the layout are skipped. Uninit takes all these connections down again, and must do so because
// they call back into this object.
void CLoginViewPanel::BindEvents() {
  m_events.AddListener(m_root, VeldEvent::kCloseRequest, &CLoginViewPanel::OnClose);
  const struct {
    const wchar_t* name;
    UINT event;
    void (CLoginViewPanel::*handler)(IZentData*);
  } bindings[] = {
      {L"AccountLoginLinkStatic", VeldEvent::kLinkClick, &CLoginViewPanel::OnAccountLoginLinkClick},
      {L"QuickLoginStatic", VeldEvent::kLinkClick, &CLoginViewPanel::OnQuickLoginClick},
      {L"KyxCodeLoginBtn", VeldEvent::kClick, &CLoginViewPanel::OnKyxCodeLoginClick},
      {L"YomoCodeLoginBtn", VeldEvent::kClick, &CLoginViewPanel::OnYomoCodeLoginClick},
      {L"ForgetPwdStatic", VeldEvent::kLinkClick, &CLoginViewPanel::OnForgetPwdClick},
      {L"AcountRegisterStatic", VeldEvent::kLinkClick, &CLoginViewPanel::OnRegisterClick},
      {L"AccountLoginBtn", VeldEvent::kClick, &CLoginViewPanel::OnLoginClick},
      {L"GetFrontUserBtn", VeldEvent::kClick, &CLoginViewPanel::OnFrontUserClick},
      {L"GetNextUserBtn", VeldEvent::kClick, &CLoginViewPanel::OnNextUserClick},
      {L"ProxySettingBtn", VeldEvent::kClick, &CLoginViewPanel::OnProxySettingClick},
      {L"AccountEdit", VeldEvent::kAccountChosen, &CLoginViewPanel::OnAccountSelected},
      {L"AccountEdit", VeldEvent::kAccountTextChanged, &CLoginViewPanel::OnAccountTextChanged},
      {L"AccountEdit", VeldEvent::kAccountDeleted, &CLoginViewPanel::OnAccountItemDeleted},
      {L"tavProtocolStatic", VeldEvent::kLinkClick, &CLoginViewPanel::OnProtocolClick},
      {L"yinsiStatic", VeldEvent::kLinkClick, &CLoginViewPanel::OnPrivacyClick},
      {L"ProcotolCbx", VeldEvent::kCheckChanged, &CLoginViewPanel::OnProtocolCheckChanged},
  };
  for (const auto& b : bindings)
    if (auto element = El(b.name)) m_events.AddListener(element, b.event, b.handler);
  // The password control is not in the element map, so it cannot go through the table above.
  if (m_pwdEdit) {
    m_events.AddListener(m_pwdEdit, PwdEditEvent::kChanged, &CLoginViewPanel::OnPasswordChanged);
    m_events.AddListener(m_pwdEdit, PwdEditEvent::kKey, &CLoginViewPanel::OnPasswordKey);
  }
  // Messages in the account frame go through OnPreMessage, which lets Enter start the login there.
  if (auto frame = El(L"AccountLoginFrame")) m_frameMessages.AddTo(frame);
  // The slot captures this, so the connection has to be cut before the panel goes away; Uninit
  // does that.
  m_pvaUpdate = LoginLink().SubscribeOnSSOPVAUpdate([this] { OnPVAUpdate(); });
}

// ---- fast login

void CLoginViewPanel::InitFast() {
  std::vector<tagYomoAccountItem> accounts;
  LoginLink().GetPVAList(accounts);
  m_fastAccounts = accounts;
  Tavkit::FrontendLog(1, kModule, L"CLoginViewPanel::InitFast", L"InitFast size(%d)",
                      static_cast<int>(m_fastAccounts.size()));
  // Without accounts there is neither a shared login to look for nor a list to build.
  if (m_fastAccounts.empty()) return;

  std::vector<tagYomoAccountItem> remembered;
  LoginLink().GetLoginAccList(remembered);
  // The first remembered account, or an empty string when none is remembered.
  const CZentStringW candidate = remembered.empty() ? CZentStringW() : remembered[0].account;
  CZentStringW recorded;
  if (IsNeedShareLogin(candidate, recorded)) {
    Tavkit::FrontendLog(1, kModule, L"CLoginViewPanel::InitFast",
                        L"Check is need share login size(%d)",
                        static_cast<int>(m_fastAccounts.size()));
    const tagYomoAccountItem* taken = nullptr;
    // Looks for an account that IsUinLoginIn confirms. An empty recorded name accepts the first
    // such account. With "1002" recorded and both "1001" and "1002" confirmed, "1001" is passed
    // over after an empty share record is written, and "1002" is taken.
    for (const auto& account : m_fastAccounts) {
      Tavkit::FrontendLog(1, kModule, L"CLoginViewPanel::InitFast", L"Check IsUinLoginIn(%ls)",
                          account.account.GetString());
      if (!IsUinLoginIn(account.account.Std())) continue;
      if (recorded.IsEmpty() || recorded == account.account) {
        taken = &account;
        break;
      }
      WriteShareLoginInfo(0, CZentStringW());
    }
    if (taken) {
      Tavkit::FrontendLog(1, kModule, L"CLoginViewPanel::InitFast",
                          L"Check IsUinLoginIn success(%ls)", taken->account.GetString());
      // From here on Show returns without doing anything, so the login window is not brought up by
      // it while the shared account logs in.
      m_shareLogin = 1;
      // A copy, because taken points into m_fastAccounts, and the reference would dangle if that
      // list were refilled during the login call.
      const CZentStringW account = taken->account;
      LoginLink().LoginAccount(account);
      WriteShareLoginInfo(1, account);
      return;
    }
  }

  // This method runs again on account updates, so the old list is disconnected before it is
  // dropped and cannot report a selection any more.
  m_fastSelected.disconnect();
  m_fastList.reset();
  m_fastList = std::make_shared<CAvatarLogin>();
  m_fastList->SetContainer(El(L"FastLoginStackPanel"));
  m_fastList->SetAccounts(m_fastAccounts);
  m_fastList->Build();
  m_fastSelected =
      m_fastList->SubscribeOnUserSelected([this](unsigned index) { OnFastUserSelected(index); });
  // With two accounts both buttons are off; with three, the next button is on. The front button
  // starts off because the new list stands at its beginning.
  if (auto next = El(L"GetNextUserBtn")) next->SetEnabled(m_fastAccounts.size() > 2);
  if (auto front = El(L"GetFrontUserBtn")) front->SetEnabled(FALSE);
}

void CLoginViewPanel::OnFrontUserClick(IZentData*) {
  if (!m_fastList) return;
  // The result tells whether another step back is possible and so sets the front button. Having
  // stepped back, there is something ahead again, so the next button is switched on
  // unconditionally.
  const bool more = m_fastList->ShowPrevious();
  if (auto front = El(L"GetFrontUserBtn")) front->SetEnabled(more);
  if (auto next = El(L"GetNextUserBtn")) next->SetEnabled(TRUE);
}

void CLoginViewPanel::OnNextUserClick(IZentData*) {
  if (!m_fastList) return;
  const bool more = m_fastList->ShowNext();
  if (auto next = El(L"GetNextUserBtn")) next->SetEnabled(more);
  if (auto front = El(L"GetFrontUserBtn")) front->SetEnabled(TRUE);
}

void CLoginViewPanel::OnFastUserSelected(unsigned index) {
  // The index comes from the avatar list, while m_fastAccounts may have been refilled since that
  // list was built, so it is checked against the present size.
  if (index >= m_fastAccounts.size()) return;
  // Copied so that the name stays valid for SetValue even if the list changes during LoginAccount.
  const CZentStringW account = m_fastAccounts[index].account;
  LoginLink().LoginAccount(account);
  KvStore().SetValue(L"FastLoginAccount", account.Std());
  Show(0);
}

void CLoginViewPanel::OnPVAUpdate() {
  // After Uninit there are no controls left to update.
  if (!m_root) return;
  // The list is read before the switch because the branches decide by whether it is empty.
  LoginLink().GetPVAList(m_fastAccounts);
  switch (m_mode) {
    case kAccountMode:
      if (m_fastAccounts.empty()) return;
      // The mode does not change here, so the link has to be shown directly; SetLoginMode would
      // otherwise be the one to do it.
      if (auto quick = El(L"QuickLoginStatic")) quick->SetHidden(FALSE);
      InitFast();
      break;
    case kKyxCodeMode:
    case kYomoCodeMode:
      InitFast();
      break;
    // Fast mode makes no sense without accounts, so an emptied list sends the user back to the
    // account form.
    case kFastMode:
      if (!m_fastAccounts.empty())
        InitFast();
      else
        SetLoginMode(kAccountMode);
      break;
    default:
      InitFast();
      SetLoginMode(kAccountMode);
      break;
  }
}

// ---- modes, warning, pages

void CLoginViewPanel::OnKyxCodeLoginClick(IZentData*) {
  // The mode is switched before the warning is shown, so that cancelling the warning can switch
  // back to the account form.
  SetLoginMode(kKyxCodeMode);
  if (m_showQrWarning) ShowQRCodeWarning();
}

void CLoginViewPanel::OnYomoCodeLoginClick(IZentData*) {
  SetLoginMode(kYomoCodeMode);
  if (m_showQrWarning) ShowQRCodeWarning();
}

// One data bag carries the texts to the view and its answers back. Without a bag or a view manager
// the warning is left out and the code mode stays.
void CLoginViewPanel::ShowQRCodeWarning() {
  CZentComPtr<IZentData> bag;
  bag.Attach(Util::Data::CreateZentData());
  CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr();
  if (!bag || !views) return;
  bag->PutString(L"NotifyViewTips",
                 L"手机Yomo/Kyxapp扫描二维码登录有效期较短,可能无法自动登录。推荐您使用账号密码进行"
                 L"自动登录，Kyxapp用户可使用绑定的Yomo号进行登录。");
  bag->PutString(L"NotifyViewOKText", L"继续");
  bag->PutString(L"NotifyViewCancelText", L"账号登录");
  bag->PutString(L"NotifyViewCheck", L"FALSE");
  bag->PutString(L"NotifyViewCheckTips", L"不再提示");
  bag->PutString(L"NotifyViewTipsType", L"WARNING");
  views->ShowView(L"LoginViewPanel@notifyView", 1, nullptr, bag);
  // The answers are read straight after ShowView, so the view has to be done with the bag by then.
  // Both values start at 0, so a missing answer counts as neither checked nor cancelled.
  int32_t checked = 0, cancelled = 0;
  bag->GetInt(L"NotifyViewCheckRst", &checked);
  bag->GetInt(L"NotifyViewCancelRst", &cancelled);
  // The two answers are independent: a user may tick the box and also cancel, and then both
  // branches run. The member is changed along with the stored value so that this panel stops
  // warning at once.
  if (checked) {
    KvStore().SetValue(L"ShowQRCWarning", L"FALSE");
    m_showQrWarning = 0;
  }
  if (cancelled) SetLoginMode(kAccountMode);
}

// The string found under the key is a template. WHERE is set as an unsigned decimal number, 1007
// for the password page and 1006 for registration, and has to be set before DoFormat.
void CLoginViewPanel::OpenKeyedPage(const wchar_t* key, unsigned long where) {
  CFmtString fmt;
  Url::GetSignFmt(fmt);
  fmt.PropertyDWord(L"WHERE", where, L"%lu");
  const CZentStringW address = fmt.DoFormat(ZentLoadString(key));
  Url::OpenUrl(address, 0);
}

void CLoginViewPanel::OnForgetPwdClick(IZentData*) { OpenKeyedPage(L"YOMO_JUMP_URL", 1007); }
void CLoginViewPanel::OnRegisterClick(IZentData*) { OpenKeyedPage(L"TAVLEN_URL", 1006); }
void CLoginViewPanel::OnProtocolClick(IZentData*) { Url::OpenUrl(kTermsPage, 0); }
void CLoginViewPanel::OnPrivacyClick(IZentData*) { Url::OpenUrl(kPrivacyPage, 0); }

void CLoginViewPanel::OnProxySettingClick(IZentData*) {
  if (CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr())
    views->ShowView(L"LoginPanel@ProxySetting", 1, this, nullptr);
}

void CLoginViewPanel::OnKyxLoginFin(const std::string& code) {
  // Show comes before the signal, and nothing of the panel is used once the slots have run.
  Show(0);
  m_kyxLoginFin(code);
}

void CLoginViewPanel::OnQRCodeLoginResult(const CZentStringW& account, IZentSSOBuffer* ticket) {
  // LoginWithQRC takes a reference to a smart pointer, so the raw ticket needs a local holder for
  // the call.
  CZentComPtr<IZentSSOBuffer> held(ticket);
  LoginLink().LoginWithQRC(account, held);
  Show(0);
}

CZentComPtr<IVeldElement> CLoginViewPanel::QrElement(const wchar_t* name) { return El(name); }

// ---- showing, refreshing, closing

void CLoginViewPanel::Show(int command) {
  // A shared login keeps the window out of sight, so no command gets through once m_shareLogin is
  // set.
  if (!m_root || m_shareLogin) return;
  CZentComPtr<IVeldStandardWin> window;
  m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  if (!window) return;
  // 5 centres and activates the window, 1 just activates it, and other values go straight to
  // ShowWindow.
  if (command == 5) {
    window->CenterWindow(nullptr);
    window->ActivateWindow();
  } else if (command == 1) {
    window->ActivateWindow();
  }
  window->ShowWindow(command);
}

void CLoginViewPanel::Refresh(int) {
  if (m_root) {
    CZentComPtr<IVeldStandardWin> window;
    m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    if (window) {
      window->ShowWindow(1);
      window->ActivateWindow();
    }
  }
  auto link = El(L"AccountLoginLinkStatic");
  // SetLoginMode hides this link in account mode and shows it in the other three, so a hidden link
  // means the account form is up and the fast list is not needed.
  if (link && link->IsHidden()) return;
  if (LoginLink().IsUpdatePVA()) {
    // The pending mark is cleared before the list is fetched, so one update is handled once. If
    // the list turns out empty, the panel returns to the account form.
    LoginLink().ResetUpdatePVA();
    LoginLink().GetPVAList(m_fastAccounts);
    if (m_fastAccounts.empty()) SetLoginMode(kAccountMode);
  }
}

boost::signals2::connection CLoginViewPanel::SubscribeOnKyxLoginFin(
    const KyxLoginFinSignal::slot_type& slot, int group) {
  // Slots in lower-numbered groups are called first.
  return m_kyxLoginFin.connect(group, slot);
}

// Needs m_hwnd, and has to run on the UI thread because Start records the calling thread as the
// one to watch.
void CLoginViewPanel::StartHangMonitor() { m_hang.Start(m_hwnd); }

void CLoginViewPanel::StopHangMonitor() { m_hang.Stop(); }

// Undoes CreateInternal. The event sources are cut off first, so that destroying the window does
// not call handlers whose elements are already gone; then the references to child controls are
// released, and the root goes last.
void CLoginViewPanel::Uninit() {
  m_qr.Uninit();
  m_events.RemoveAllListeners();
  m_frameMessages.RemoveAll();
  m_pvaUpdate.disconnect();
  m_bridgeKyx.disconnect();
  m_fastSelected.disconnect();
  CloseInputTip();
  m_fastList.reset();
  m_elements.clear();
  m_pwdEdit.Release();
  if (m_root) {
    // Destroy is called explicitly because dropping this reference alone need not end the window
    // while others hold it.
    m_root->Destroy();
    m_root.Release();
  }
}

void CLoginViewPanel::OnClose(IZentData* data) {
  // Stopped first, so the time spent taking the window down is not reported as a hang.
  StopHangMonitor();
  // The close goes on after this handler: the window is taken down by the view, not the toolkit.
  if (!data) {
    // Without event data there is no toolkit close to cancel: the panel is just torn down, and the
    // login account and the message loop are left alone.
    Uninit();
    return;
  }
  // Tells the toolkit not to carry out its own close, since Close and Uninit below take the window
  // down.
  data->PutInt(L"bCancelClose", 1);
  Close(0);
  Uninit();
  LoginLink().ClearLoginAccount();
  // The task is created just when this thread has a loop to take it.
  if (CMessageLoop* loop = CMessageLoop::Current()) loop->PostTask(new QuitLoopTask, 0);
}

}  // namespace GUI
}  // namespace VurUrar
