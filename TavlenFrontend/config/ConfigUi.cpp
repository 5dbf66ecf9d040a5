/*
 * Serves the settings windows and notices with wrappers that answer a missing manager, view or
 * interface with nothing or an empty result. The login wrappers ask an installed action first and
 * the live manager second. The dialog helpers reach windows through the view manager, the proxy
 * helpers move one record between the edits and CProxyConfig, and the notice helpers check, sign
 * and encode a target before the browser sees it.
 */
#include "TavlenFrontend/config/ConfigUi.h"

#include <cwctype>

#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/login/DiskLoginMgr.h"
#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"
#include "TavlenFrontend/settings/ProxyConfig.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "base/MessageLoop.h"
#include "common/DiskLog.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentText.h"
#include "platform/win/shell.h"

namespace VurUrar {
namespace GUI {
namespace configui {

namespace {

const wchar_t kMainWindowView[] = L"MainWindow@VurUrarMain";
// An address of the product's web domain: the client version cookie goes with its pages.
const wchar_t kWebDomainUrl[] = L"https://tavlen.zenvoro.com/";

LoginActions& Actions() {
  static LoginActions actions;
  return actions;
}

}  // namespace

void SetLoginActions(const LoginActions& actions) { Actions() = actions; }

bool HasLogin() {
  if (Actions().hasLogin) return Actions().hasLogin();
  CDiskLoginMgr* login = CDiskLoginMgr::GetSingletonPtr();
  return login && login->HasLogin();
}
void LogoutWithConfirm() {
  if (Actions().logoutWithConfirm) return Actions().logoutWithConfirm();
  if (CDiskLoginMgr* login = CDiskLoginMgr::GetSingletonPtr()) login->LogoutWithConfirm(nullptr);
}
void OpenLocal() {
  if (Actions().openLocal) return Actions().openLocal();
  if (CDiskLoginMgr* login = CDiskLoginMgr::GetSingletonPtr()) login->OpenLocal();
}
void QuitUi() {
  if (Actions().quit) return Actions().quit();
  if (CDiskLoginMgr* login = CDiskLoginMgr::GetSingletonPtr()) login->DoQuitOmbrix();
}
int QuitWithConfirm() {
  if (Actions().quitWithConfirm) return Actions().quitWithConfirm();
  CDiskLoginMgr* login = CDiskLoginMgr::GetSingletonPtr();
  return login ? login->QuitOmbrix() : 0;
}
// Falls back on the sync list manager, not on the login manager as the functions above do.
void DoSyncAction() {
  if (Actions().doSyncAction) return Actions().doSyncAction();
  if (CSyncFilesUpdateMgr* progress = CSyncFilesUpdateMgr::GetSingletonPtr()) progress->DoSyncAction();
}

CZentStringW TextOf(IVeldElement* element) {
  if (!element) return CZentStringW();
  BSTR text = nullptr;
  element->GetText(&text);
  // GetText hands over a BSTR that this function must free, so the text is copied first;
  // SysFreeString accepts a null one.
  CZentStringW result(veld::TextOf(text));
  SysFreeString(text);
  return result;
}

void ShowMessage(const wchar_t* viewId, const CZentStringW& message, const wchar_t* okText) {
  CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
  if (!mgr) return;
  CZentComPtr<IZentData> bag;
  bag.Attach(Util::Data::CreateZentData());
  bag->PutString(L"NotifyViewTips", message.GetString());
  bag->PutString(L"NotifyViewOKText", okText);
  bag->PutString(L"NotifyViewCancelText", L"Hide");
  mgr->ShowView(viewId, 1, nullptr, bag);
}

HWND WindowOfView(const wchar_t* viewId) {
  CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
  if (!mgr) return nullptr;
  // A view that is not a CVeldView fails the cast, and the caller gets null.
  CVeldView* view = dynamic_cast<CVeldView*>(mgr->FindView(viewId).get());
  if (!view) return nullptr;
  CZentComPtr<IVeldElement> root;
  view->GetRootElement(&root);
  return root ? root->GetHWND() : nullptr;
}

void ShowDialog(IVeldElement* window, int command) {
  if (!window || (command != 1 && command != 5)) return;
  CZentComPtr<IVeldStandardWin> win;
  window->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&win));
  if (!win) return;
  // Centring comes before showing, so the dialog does not appear in one place and jump to another.
  win->CenterWindow(WindowOfView(kMainWindowView));
  win->ShowWindow(5);
  win->ActivateWindow();
}

void ShowModalOver(IVeldElement* window, HWND owner) {
  CZentComPtr<IVeldStandardWin> win;
  if (window) window->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&win));
  if (!win) return;
  // Starting a second modal run for a window already in one would nest the loops, so it is just
  // shown again.
  if (win->IsModal()) {
    win->ShowWindow(5);
    return;
  }
  int code = 0;
  win->ShowModal(owner, 0, &code);
}

// fn is moved into the task, so what it captured lives until the turn that runs it; without a loop
// it is destroyed unrun.
void PostLater(std::function<void()> fn) {
  struct Later : CTask {
    explicit Later(std::function<void()> f) : fn(std::move(f)) {}
    void Run() override { fn(); }
    std::function<void()> fn;
  };
  if (CMessageLoop* loop = CMessageLoop::Current()) loop->PostTask(new Later(std::move(fn)), 0);
}

void FillProxyTypes(IVeldComboBox* combo) {
  for (const wchar_t* text : {L"不使用代理", L"HTTP代理"}) {
    CZentComPtr<IVeldElement> item;
    Util::Veld::CreateObject(veld::ClsidComboItem(), __uuidof(IVeldElement),
                             reinterpret_cast<void**>(&item));
    if (!item) continue;
    item->SetText(text);
    item->SetStyle(L"SyncComboxItem");
    combo->AppendComboItem(item);
  }
}

// For type 0 the fresh option is written, which blanks the four edits and returns false. The same
// blanks appear for another type when there is no CProxyConfig, but the edits are then enabled.
bool FillProxyEdits(const ProxyEdits& edits, int type) {
  ProxyConfig::_STPROXYOPTION option;
  option.nType = type;
  if (type != 0) {
    if (ProxyConfig::CProxyConfig* proxy = ProxyConfig::CProxyConfig::GetSingletonPtr())
      proxy->GetProxyOption(static_cast<ProxyConfig::ProxyType>(type), option);
  }
  edits.address->SetText(option.strAddress.GetString());
  edits.user->SetText(option.strUser.GetString());
  edits.password->SetText(option.strPassword.GetString());
  edits.port->SetText(option.strPort.GetString());
  for (IVeldEdit* edit : {edits.address, edits.port, edits.user, edits.password})
    edit->SetEnabled(type != 0 ? TRUE : FALSE);
  return !option.strAddress.IsEmpty() || !option.strPort.IsEmpty();
}

bool ApplyProxy(const ProxyEdits& edits, int type, const wchar_t* messageView) {
  ProxyConfig::CProxyConfig* proxy = ProxyConfig::CProxyConfig::GetSingletonPtr();
  if (!proxy) {
    ShowMessage(messageView, L"读取代理设置失败!", L"确认");
    return false;
  }
  ProxyConfig::_STPROXYOPTION option;
  // A negative type, such as a combo box index of -1 for no selection, counts as 0. The edits are
  // then not read, so text left in them cannot make the check below fail.
  option.nType = type < 0 ? 0 : type;
  if (option.nType != 0) {
    option.strAddress = TextOf(edits.address);
    option.strPort = TextOf(edits.port);
    option.strUser = TextOf(edits.user);
    option.strPassword = TextOf(edits.password);
    // Checked before the two writes below: an address with an empty port shows the message,
    // returns false and leaves the type in force unchanged.
    if (option.strAddress.IsEmpty() || option.strPort.IsEmpty()) {
      ShowMessage(messageView, L"代理URL地址或端口号为空!", L"确认");
      return false;
    }
  }
  // Changes the configuration object; telling the daemon is a separate request,
  // configlink::kProxyChange.
  proxy->m_nCurrentProxyType = static_cast<unsigned int>(option.nType);
  proxy->SetProxyOption(static_cast<ProxyConfig::ProxyType>(option.nType), option);
  return true;
}

bool IsWebAddress(const CZentStringW& address) { return winplat::IsWebAddress(address.Std()); }

CZentStringW ServiceNotifyUrl(const CZentStringW& target, bool chatVariant,
                              bool encodeSpaceAsPlus) {
  // A page may hand any text here ("WebOpen", "FreezeBuy", a notion's popup address): only a
  // web address travels on, so that no other scheme reaches the browser through the service.
  if (!IsWebAddress(target)) {
    TAVLOG(1, L"ServiceNotify", L"refused a target that is not a web address");
    return CZentStringW();
  }
  CFmtString fmt;
  Url::GetSignFmt(fmt);
  Url::GetVersionAndUinFmt(fmt);
  // Encoding keeps the target's own separators out of the outer address: the "&" in "?a=1&b=2"
  // travels as "%26" rather than starting a new parameter of the service page.
  fmt.PropertyStr(L"S_URL",
                  Util::Encode::EncodeUrl(target, TRUE, encodeSpaceAsPlus ? TRUE : FALSE)
                      .GetString());
  const CZentStringW templ = chatVariant
                                 ? Url::LoadURLString(L"TAVLENDESK_ServiceNotify_URL")
                                 : ZentLoadString(L"TAVLENDESK_ServiceNotify_URL", L"platform");
  return fmt.DoFormat(templ.GetString());
}

bool OpenThroughServiceNotify(const CZentStringW& target, bool chatVariant,
                              bool encodeSpaceAsPlus) {
  const CZentStringW url = ServiceNotifyUrl(target, chatVariant, encodeSpaceAsPlus);
  // Empty for a refused target or an empty template; false tells the caller that no page was
  // opened.
  if (url.IsEmpty()) return false;
  Url::OpenUrl(url.GetString(), Url::URL_MODIFY_ALL);
  return true;
}

void SetClientVersionCookie(IVeldWebCtrl* web) {
  if (!web) return;
  const std::wstring value = L"TavlenDesk/" + Util::Convert::Utf8ToWS(TAVLEN_VERSION_TEXT).Std();
  // Bound to the product's domain, not to the page the control shows; the value is "TavlenDesk/"
  // followed by the version text.
  web->SetCookie(kWebDomainUrl, L"tav_client_ver", value.c_str());
}

}  // namespace configui
}  // namespace GUI
}  // namespace VurUrar
