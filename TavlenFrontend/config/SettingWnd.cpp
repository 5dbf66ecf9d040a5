/*
 * Builds the settings dialog from its layout, copies the stored options into the controls and
 * writes them back on OK, Apply or a confirmed close. CreateInternal finds the controls, then runs
 * LoadControls and BindEvents. The edit handlers go through MarkChanged, which enables Apply and
 * sets the flag that OnCloseRequest reads to decide whether to ask. ApplySettings is the one path
 * that saves, with the proxy before the options. The proxy test runs beside all this and reports
 * through a callback tied to the window's lifetime.
 */
#include "TavlenFrontend/config/SettingWnd.h"

#include <cstdlib>

#include "TavlenFrontend/config/ConfigLink.h"
#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/config/ProxyCheck.h"
#include "TavlenFrontend/login/DiskLoginMgr.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/settings/ProxyConfig.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "base/MessageLoop.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentData.h"

namespace VurUrar {
namespace GUI {

using configui::FindChild;
using configui::TextOf;
using ProxyConfig::CProxyConfig;

namespace {

const wchar_t kLayout[] = L"platformxtml:MainFrame.xml|SettingWnd";
const wchar_t kMessageView[] = L"VurUrarSetting@notifyView";

struct Hooks {
  std::function<int()> getAutoRun;
  std::function<void(int)> setAutoRun;
};
Hooks& TheHooks() {
  static Hooks hooks;
  return hooks;
}

// Without a config centre the fallback comes back: ReadOption(L"bAutoUpgrade", 1) then gives 1,
// which LoadControls shows as an unticked box.
int ReadOption(const wchar_t* name, int fallback) {
  int value = fallback;
  if (CConfigCenter* centre = CConfigCenter::GetSingletonPtr()) centre->GetUserOption(name, value);
  return value;
}

void WriteOption(CConfigCenter* centre, const wchar_t* name, int value) {
  centre->SetUserOption(name, value);
}

}  // namespace

void CVurUrarSetting::SetAutoRunHooks(std::function<int()> get, std::function<void(int)> set) {
  TheHooks().getAutoRun = std::move(get);
  TheHooks().setAutoRun = std::move(set);
}

CVurUrarSetting::CVurUrarSetting(const CZentStringW& id) : CVeldView(id) {}

CVurUrarSetting::~CVurUrarSetting() {
  // Listeners go first, since their handlers are members of this object and must not run for
  // events raised while the window is destroyed.
  m_events.RemoveAllListeners();
  if (m_window) m_window->Destroy();
}

void CVurUrarSetting::GetRootElement(IVeldElement** root) {
  if (root && m_window) m_window.CopyTo(root);
}

void CVurUrarSetting::CreateInternal(void*) {
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_window);
  if (!m_window) return;
  IVeldElement* w = m_window;
  m_ok = FindChild<IVeldButton>(w, L"SettingSubmitBtn");
  m_cancel = FindChild<IVeldButton>(w, L"SettingCancelBtn");
  m_apply = FindChild<IVeldButton>(w, L"SettingApplyBtn");
  m_reset = FindChild<IVeldButton>(w, L"ResetSyncButton");
  m_autoRun = FindChild<IVeldCheckBox>(w, L"SettingAutoRunCheckBox");
  m_createLink = FindChild<IVeldCheckBox>(w, L"SettingCreateLinkCheckBox");
  m_exitGroup = FindChild<IVeldElement>(w, L"SettingExitRadioBox");
  m_exitApp = FindChild<IVeldCheckBox>(w, L"ExitAppRadioBox");
  m_notExitApp = FindChild<IVeldCheckBox>(w, L"NotExitAppRadioBox");
  m_bubbleAll = FindChild<IVeldCheckBox>(w, L"ShowBubbleTipCbx");
  m_bubbleErrors = FindChild<IVeldCheckBox>(w, L"ShowErrTipCbx");
  m_bubbleNone = FindChild<IVeldCheckBox>(w, L"ShowNoTipCbx");
  m_proxyType = FindChild<IVeldComboBox>(w, L"SettingProxyTypeCombox");
  m_address = FindChild<IVeldEdit>(w, L"SettingProxyAddressEdit");
  m_port = FindChild<IVeldEdit>(w, L"SettingProxyPortEdit");
  m_user = FindChild<IVeldEdit>(w, L"SettingProxyNameEdit");
  m_password = FindChild<IVeldEdit>(w, L"SettingProxyPwdEdit");
  m_proxyTest = FindChild<IVeldButton>(w, L"ProxyTestBtn");
  m_bigChange = FindChild<IVeldCheckBox>(w, L"BigChangeNotifyCheckBox");
  m_autoUpdate = FindChild<IVeldCheckBox>(w, L"AutoCheckUpdateCheckBox");
  m_version = FindChild<IVeldText>(w, L"CurrentVersionStatic");
  m_syncDir = FindChild<IVeldButton>(w, L"SyncDirButton");
  m_checkUpdate = FindChild<IVeldButton>(w, L"CheckForUpdateBtn");
  m_wildcards = FindChild<IVeldButton>(w, L"WildcardsButton");
  // Controls not listed here, such as the proxy test, sync folder, update, reset and wildcards
  // buttons and the version text, may be missing: each use of them tests for null.
  if (!m_ok || !m_cancel || !m_apply || !m_proxyType || !m_address || !m_port || !m_user ||
      !m_password || !m_exitApp || !m_notExitApp || !m_bubbleAll || !m_bubbleErrors ||
      !m_bubbleNone || !m_autoRun || !m_createLink || !m_bigChange || !m_autoUpdate)
    return;  // the layout lacks a control the window cannot do without
  // Loading comes before binding, so that filling a control cannot reach the change handlers and
  // mark a freshly opened window as edited.
  LoadControls();
  BindEvents();
}

// The test button is enabled only if the shared helper returns true and no check is running, so
// switching the type during a check cannot enable it early.
void CVurUrarSetting::FillProxyEdits(int type) {
  const bool any = configui::FillProxyEdits({m_proxyType, m_address, m_port, m_user, m_password},
                                            type);
  if (m_proxyTest) m_proxyTest->SetEnabled(any && !m_proxyChecking ? TRUE : FALSE);
}

void CVurUrarSetting::LoadControls() {
  configui::FillProxyTypes(m_proxyType);
  CProxyConfig* proxy = CProxyConfig::GetSingletonPtr();
  // The numeric proxy type doubles as the combo index, so the rows added by FillProxyTypes must
  // follow the type's values. Without a proxy configuration row 0 is selected.
  m_selectedProxyType = proxy ? static_cast<int>(proxy->m_nCurrentProxyType) : 0;
  m_proxyType->SetCurSel(m_selectedProxyType);
  FillProxyEdits(m_selectedProxyType);
  m_apply->SetEnabled(FALSE);

  int autoRun = 0;
  if (TheHooks().getAutoRun)
    autoRun = TheHooks().getAutoRun();
  else if (CDiskLoginMgr* login = CDiskLoginMgr::GetSingletonPtr())
    login->GetAutoRun(&autoRun);
  m_autoRun->SetCheck(autoRun ? TRUE : FALSE);
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  m_createLink->SetCheck(centre && centre->IsNeedCreateFolderLink() ? TRUE : FALSE);

  m_bubbleMode = ReadOption(L"bShowBubbleTips", 0);
  // Any value but 2 and 3 ticks the first box, yet m_bubbleMode keeps what was read: a stored 0
  // that the user does not touch is written back as 0, not 1.
  m_bubbleErrors->SetCheck(m_bubbleMode == 2);
  m_bubbleNone->SetCheck(m_bubbleMode == 3);
  m_bubbleAll->SetCheck(m_bubbleMode != 2 && m_bubbleMode != 3);
  // Inverted: a ticked box stands for a stored 0. ApplySettings writes it the same way round, so
  // the two places must change together.
  m_autoUpdate->SetCheck(ReadOption(L"bAutoUpgrade", 1) == 0);
  // Non-zero means that closing does not exit, whatever the option's name suggests; ApplySettings
  // stores 0 when the exit box is ticked.
  const int closeHides = ReadOption(L"bCloseExit", 1);
  m_notExitApp->SetCheck(closeHides != 0);
  m_exitApp->SetCheck(closeHides == 0);
  m_bigChange->SetCheck(ReadOption(L"bFluctuateWarning", 0) != 0);
  if (m_version)
    m_version->SetText((L"(" + Util::Convert::Utf8ToWS(TAVLEN_VERSION_TEXT).Std() + L")").c_str());
}

void CVurUrarSetting::BindEvents() {
  typedef CVurUrarSetting S;
  m_events.AddListener(m_window, VeldEvent::kCloseRequest, &S::OnCloseRequest);
  m_events.AddListener(m_ok, VeldEvent::kClick, &S::OnOk);
  m_events.AddListener(m_cancel, VeldEvent::kClick, &S::OnCancel);
  m_events.AddListener(m_apply, VeldEvent::kClick, &S::OnApply);
  if (m_proxyTest) m_events.AddListener(m_proxyTest, VeldEvent::kClick, &S::OnProxyTest);
  if (m_checkUpdate) m_events.AddListener(m_checkUpdate, VeldEvent::kClick, &S::OnCheckUpdate);
  m_events.AddListener(m_address, VeldEvent::kEditChanged, &S::OnAddressChanged);
  m_events.AddListener(m_port, VeldEvent::kEditChanged, &S::OnAddressChanged);
  m_events.AddListener(m_proxyType, VeldEvent::kComboChanged, &S::OnProxyTypeChanged);
  if (m_syncDir) m_events.AddListener(m_syncDir, VeldEvent::kClick, &S::OnSyncDir);
  if (m_reset) m_events.AddListener(m_reset, VeldEvent::kClick, &S::OnResetSync);
  if (m_wildcards) m_events.AddListener(m_wildcards, VeldEvent::kClick, &S::OnWildcards);
  for (IVeldCheckBox* box : {m_autoRun.p(), m_autoUpdate.p(), m_bigChange.p()})
    m_events.AddListener(box, VeldEvent::kCheckChanged, &S::OnOptionChanged);
  m_events.AddListener(m_exitApp, VeldEvent::kCheckChanged, &S::OnExitApp);
  m_events.AddListener(m_notExitApp, VeldEvent::kCheckChanged, &S::OnNotExitApp);
  m_events.AddListener(m_createLink, VeldEvent::kCheckChanged, &S::OnLinkChanged);
  m_events.AddListener(m_bubbleAll, VeldEvent::kCheckChanged, &S::OnBubbleAll);
  m_events.AddListener(m_bubbleErrors, VeldEvent::kCheckChanged, &S::OnBubbleErrors);
  m_events.AddListener(m_bubbleNone, VeldEvent::kCheckChanged, &S::OnBubbleNone);
}

void CVurUrarSetting::Show(int command) { configui::ShowDialog(m_window, command); }

void CVurUrarSetting::OnClose() {
  // Done here as well as in the destructor, so a closed view that still exists no longer reacts to
  // its controls.
  m_events.RemoveAllListeners();
}

// Only a successful OnApply clears the flag again; undoing an edit by hand leaves it set, and
// closing still asks.
void CVurUrarSetting::MarkChanged() {
  m_apply->SetEnabled(TRUE);
  m_changed = 1;
}

bool CVurUrarSetting::ApplySettings() {
  // The proxy goes first because it is the only step that reports a refusal; options written
  // before it would stay written after one.
  if (!configui::ApplyProxy({m_proxyType, m_address, m_port, m_user, m_password},
                            m_selectedProxyType, kMessageView))
    return false;
  configlink::Send(configlink::kProxyChange);

  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  if (!centre) return true;
  const int autoRun = m_autoRun->GetCheck() ? 1 : 0;
  TAVLOG(1, L"ApplySettings", L"CVurUrarSetting auto run:%d", autoRun);
  if (TheHooks().setAutoRun)
    TheHooks().setAutoRun(autoRun);
  else if (CDiskLoginMgr* login = CDiskLoginMgr::GetSingletonPtr())
    login->SetAutoRun(autoRun);

  const int link = m_createLink->GetCheck() ? 1 : 0;
  const bool differs = link != centre->IsNeedCreateFolderLink();
  if (differs) centre->SetNeedCreateFolderLink(link);
  // The flag catches a box that was toggled and toggled back. With a stored 1, unticking and
  // ticking again gives link 1 and differs false, but m_linkChanged is 1, so the namespace is
  // created once more. With neither condition the file manager entry is left alone.
  if (differs || m_linkChanged) {
    if (CConfigData* data = CConfigData::GetSingletonPtr()) {
      if (link)
        data->CreateSyncFolderNamespace();
      else
        data->DeleteSyncFolderNamespace();
    }
  }
  // Taken from the member, not from the three boxes; ChooseBubbleMode keeps them in step.
  WriteOption(centre, L"bShowBubbleTips", m_bubbleMode);
  WriteOption(centre, L"bCloseExit", m_exitApp->GetCheck() ? 0 : 1);
  WriteOption(centre, L"bAutoUpgrade", m_autoUpdate->GetCheck() ? 0 : 1);
  WriteOption(centre, L"bFluctuateWarning", m_bigChange->GetCheck() ? 1 : 0);
  return true;
}

// Sets bCancelClose so that the event's sender does not close the window itself, and closes
// through the view instead. The window is not destroyed here but in the destructor. A null data is
// accepted.
void CVurUrarSetting::CloseAndDestroy(IZentData* data) {
  if (data) data->PutInt(L"bCancelClose", 1);
  Close(0);
}

void CVurUrarSetting::OnCloseRequest(IZentData* data) {
  if (!m_changed) {
    CloseAndDestroy(data);
    return;
  }
  CZentComPtr<IZentData> bag;
  bag.Attach(Util::Data::CreateZentData());
  bag->PutString(L"NotifyViewTips", L"是否保存设置更新?");
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr())
    mgr->ShowView(L"DiskSetting@notifyView", 1, nullptr, bag);
  // The bag carries the question out and the answer back, so this read relies on ShowView
  // returning only after the user has chosen. A 0 drops the edits and closes.
  if (bag->GetIntOr(L"NotifyViewOKRst") == 0) {
    CloseAndDestroy(data);
    return;
  }
  // A refused proxy keeps the window open with the user's edits.
  if (!ApplySettings()) {
    if (data) data->PutInt(L"bCancelClose", 1);
    return;
  }
  CloseAndDestroy(data);
}

void CVurUrarSetting::OnOk(IZentData* data) {
  if (!ApplySettings()) return;  // the message said why; the edits stay for the user to fix
  CloseAndDestroy(data);
}

void CVurUrarSetting::OnCancel(IZentData* data) { CloseAndDestroy(data); }

void CVurUrarSetting::OnApply(IZentData*) {
  if (!ApplySettings()) return;  // the window keeps its changed flag and its apply button
  // The window stays open, so it returns to its state after loading: a close right after this asks
  // nothing.
  m_apply->SetEnabled(FALSE);
  m_changed = 0;
}

void CVurUrarSetting::OnProxyTest(IZentData*) {
  if (m_proxyChecking) return;
  const std::string host = Util::Convert::Utf8FromWS(TextOf(m_address).Std()).Std();
  const uint16_t port = static_cast<uint16_t>(std::wcstol(TextOf(m_port).GetString(), nullptr, 10));
  // The typed values are tested on a worker; the button waits for the answer.
  m_proxyChecking = true;
  if (m_proxyTest) m_proxyTest->SetEnabled(FALSE);
  // The callback holds a bare this pointer, so the checker has to be tested before any member is
  // touched.
  LifetimeChecker alive = m_lifetime.MakeChecker();
  configui::CheckProxy(host, port, [this, alive](int result) {
    if (alive.IsAlive()) OnProxyTestDone(result);
  });
}

void CVurUrarSetting::OnProxyTestDone(int result) {
  // Cleared first, because EnableProxyTest reads it and would otherwise leave the button disabled.
  m_proxyChecking = false;
  EnableProxyTest();
  CZentComPtr<IZentData> bag;
  bag.Attach(Util::Data::CreateZentData());
  bag->PutString(L"NotifyViewTips", result == 0 ? L"连接代理成功。" : L"连接代理失败。");
  bag->PutString(L"NotifyViewOKText", L"确定");
  bag->PutString(L"NotifyViewCancelText", L"Hide");
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr())
    mgr->ShowView(kMessageView, 1, nullptr, bag);
}

void CVurUrarSetting::OnCheckUpdate(IZentData*) { configlink::Send(configlink::kCheckForUpdate, 0); }

void CVurUrarSetting::EnableProxyTest() {
  if (!m_proxyTest) return;
  // Trimmed copies decide: an address of two spaces counts as empty and disables the button, while
  // the edit keeps what was typed.
  CZentStringW address = TextOf(m_address), port = TextOf(m_port);
  address.Trim();
  port.Trim();
  m_proxyTest->SetEnabled(!m_proxyChecking && !address.IsEmpty() && !port.IsEmpty());
}

void CVurUrarSetting::OnAddressChanged(IZentData*) {
  EnableProxyTest();
  MarkChanged();
}

void CVurUrarSetting::OnProxyTypeChanged(IZentData*) {
  m_selectedProxyType = m_proxyType->GetCurSel();
  // A negative index, which means no selection, fills the edits as for type 0.
  FillProxyEdits(m_selectedProxyType < 0 ? 0 : m_selectedProxyType);
  MarkChanged();
}

void CVurUrarSetting::OnSyncDir(IZentData*) {
  // The settings window closes before the tree opens. The new view is given the main window's
  // view, not this one, and no member is used after Close.
  Close(0);
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr())
    mgr->ShowView(L"SyncDirTree@SyncDirTree", 5, mgr->FindView(L"MainWindow@VurUrarMain").get(),
                  nullptr);
}

void CVurUrarSetting::OnResetSync(IZentData*) {
  CZentComPtr<IZentData> bag;
  bag.Attach(Util::Data::CreateZentData());
  bag->PutString(L"NotifyViewTips",
                 L"重置同步信息后将重新进行同步，您的文件不会丢失，但可能会出现冲突的副本，确定重置吗？");
  bag->PutString(L"NotifyViewOKText", L"确定");
  bag->PutString(L"NotifyViewCancelText", L"取消");
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr())
    mgr->ShowView(L"VurUrarMain@notifyView", 1, nullptr, bag);
  // A 0 answer sends nothing and leaves the settings window open with its edits.
  if (bag->GetIntOr(L"NotifyViewOKRst") == 0) return;
  configlink::Send(configlink::kResetSync);
  Close(0);
}

void CVurUrarSetting::OnWildcards(IZentData*) {
  Close(0);
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr())
    mgr->ShowView(L"VurUrarMain@WildcardsWnd", 5,
                  mgr->FindView(L"MainWindow@VurUrarMain").get(), nullptr);
}

void CVurUrarSetting::OnOptionChanged(IZentData*) { MarkChanged(); }

void CVurUrarSetting::OnLinkChanged(IZentData*) {
  MarkChanged();
  // Kept apart from m_changed, because ApplySettings must know about this box in particular, even
  // when its final value equals the stored one.
  m_linkChanged = 1;
}

void CVurUrarSetting::OnExitApp(IZentData* data) {
  // Only a box that becomes ticked clears its partner. If that clearing raises an event of its
  // own, it carries bChecked 0 and ends at MarkChanged, so the two handlers cannot keep calling
  // each other.
  if (data && data->GetIntOr(L"bChecked")) m_notExitApp->SetCheck(FALSE);  // one radio group
  MarkChanged();
}
void CVurUrarSetting::OnNotExitApp(IZentData* data) {
  if (data && data->GetIntOr(L"bChecked")) m_exitApp->SetCheck(FALSE);
  MarkChanged();
}

// Acts only on the box that was ticked: mode 2 sets m_bubbleMode to 2, ticks the errors box and
// clears the other two. An event with bChecked 0 leaves the mode as it is, so unticking a box does
// not change what ApplySettings stores.
void CVurUrarSetting::ChooseBubbleMode(IZentData* data, int mode) {
  if (data && data->GetIntOr(L"bChecked")) {
    m_bubbleMode = mode;
    // The three balloon choices are one radio group.
    m_bubbleAll->SetCheck(mode == 1);
    m_bubbleErrors->SetCheck(mode == 2);
    m_bubbleNone->SetCheck(mode == 3);
  }
  MarkChanged();
}
void CVurUrarSetting::OnBubbleAll(IZentData* data) { ChooseBubbleMode(data, 1); }
void CVurUrarSetting::OnBubbleErrors(IZentData* data) { ChooseBubbleMode(data, 2); }
void CVurUrarSetting::OnBubbleNone(IZentData* data) { ChooseBubbleMode(data, 3); }

}  // namespace GUI
}  // namespace VurUrar
