// The main window: building, subscriptions, showing and closing, the configuration panel, the
// sync-folder panel, the folder panels with their menu and the history link.
#include "TavlenFrontend/mainwnd/VurUrarMain.h"

#include "TavlenFrontend/config/ConfigView.h"
#include "TavlenFrontend/config/ServiceNotifyMgr.h"
#include "TavlenFrontend/decide/DecideSupport.h"
#include "TavlenFrontend/decide/FolderSelectDlg.h"
#include "TavlenFrontend/decide/TakenFolder.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/mainwnd/BarCoorDinate.h"
#include "TavlenFrontend/mainwnd/MainRequests.h"
#include "TavlenFrontend/mainwnd/MainUtil.h"
#include "TavlenFrontend/mainwnd/YellowBar.h"
#include "TavlenFrontend/report/DataReportSupport.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "common/ConfigBase.h"
#include "common/ConfigCenter.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/thread_name.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

using namespace mainwnd;

namespace {

const wchar_t kLayout[] = L"platformxtml:MainFrame.xml|SyncMainWnd";
const wchar_t kHistoryView[] = L"HistoryPatch@SyncHistoryWnd";
const wchar_t kConfigView[] = L"ConfigWnd@ConfigView";

// CreateInternal looks these names up once under the root and keeps what it finds, so Element()
// returns null for a name missing here or in the layout. A handler that needs another element must
// have its name added here.
const wchar_t* const kBoundElements[] = {
    L"ConfigButton", L"ConfigFrame", L"SyncInervalCombox", L"VisitWebFrame", L"SettingFrame",
    L"ChangeSyncPathFrame", L"ChangeSyncModeFrame", L"ExitFrame", L"BeginnerGuideFrame",
    L"BeginnerGuideSyncFolderBtn", L"SyncAllStatic", L"SyncAllImageStatic", L"ScanningFrame",
    L"ScanningImage", L"ScanningPercantStatic", L"ScanningSignalStatic", L"ScanningStatic",
    L"ScanningPathStatic", L"ScanningProgressFrame", L"SyncStatusImg", L"RollingImg", L"SyncBtn",
    L"SyncFilesStatusStatic", L"ErrorTipsTextStatic", L"ErrTipsJumpStatic",
    L"SyncStatusWarningStatic", L"StatusLeft", L"StatusRight", L"HistoryStatic",
    L"SyncStatusFrame", L"SyncDetailListviewFrame", L"SyncCompleteFrame",
    L"LocalSyncFolderStatic", L"LocalSyncFolderNameStatic", L"SyncCompleteStackPanel",
    L"ServerSyncFolderNameStatic", L"SyncCompleteServerStackPanel", L"OpenVipFrame",
    L"OpenVipBtn", L"SyncModeSelectFrame", L"DirSyncFrame", L"AllSyncFrame",
    L"SyncModeSelectCanelBtn", L"QuerySyncModeFrame", L"QueryStartSyncBtn",
    L"QuerySelectModeBtn", L"QuerySelectLocalPathBtn", L"SelectedModeStatic",
    L"SelectedLocalPathStatic"};

BeginnerPanelCreator& PanelCreator() {
  static BeginnerPanelCreator creator;
  return creator;
}
CVurUrarMain::FolderPicker& Picker() {
  static CVurUrarMain::FolderPicker picker;
  return picker;
}

// The name arrives as a BSTR that this function must free, so the comparison is finished before
// SysFreeString. A null element matches no name.
bool SameName(IVeldElement* a, const wchar_t* name) {
  if (!a) return false;
  BSTR text = nullptr;
  a->GetName(&text);
  const bool same = veld::TextOf(text) == name;
  SysFreeString(text);
  return same;
}

}  // namespace

// m_alive holds a pointer to this window, and callbacks that may run after it is gone keep a
// weak_ptr to m_alive and lock it first. The keys of m_menuCaptions serve as menu item ids and as
// keys into m_menuHandlers, so a new item needs an entry with the same key in both.
CVurUrarMain::CVurUrarMain(const CZentStringW& id)
    : CVeldView(id), m_alive(std::make_shared<CVurUrarMain*>(this)) {
  m_menuHandlers[0] = &CVurUrarMain::ChangeSyncPathFromMenu;
  m_menuHandlers[1] = nullptr;
  m_menuCaptions[0] = L"更换目录";
  std::string hungConfig;
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr()) hungConfig = config->GetServerHungConfig();
  m_hangCollector = std::make_shared<CHungCollect>(hungConfig);
  m_barCoordinator = std::make_shared<CBarCoorDinator>();
  m_logTransporter = std::make_shared<LogTransporter>();
}

// OnClose comes first, so that no listener, timer or subscription calls into a window being taken
// apart. The bars, panels and element references, which hang on the root, are let go before the
// root is destroyed.
CVurUrarMain::~CVurUrarMain() {
  OnClose();
  if (m_hangCollector) {
    m_hangCollector->Exit();
    m_hangCollector.reset();
  }
  m_logTransporter.reset();
  m_barCoordinator.reset();
  m_beginnerPanel.reset();
  m_configPanel.reset();
  m_yellowBar.reset();
  m_elements.clear();
  if (m_root) m_root->Destroy();
}

// The pointer is borrowed: the reference stays with m_elements, so callers must not release it,
// and it ends with the map in the destructor.
IVeldElement* CVurUrarMain::Element(const wchar_t* name) const {
  auto found = m_elements.find(name);
  return found == m_elements.end() ? nullptr : found->second.p();
}

// Hands out a reference of its own, which the caller must release. Without a root the output is
// left as it was, so callers should pass a pointer that starts null.
void CVurUrarMain::GetRootElement(IVeldElement** root) {
  if (root && m_root) {
    *root = m_root;
    m_root->AddRef();
  }
}

bool CVurUrarMain::IsVisible() const { return m_root && !m_root->IsHidden(); }

// The order matters: the elements are bound before InitViews and SubscribeEvents, which fetch them
// through Element(), and InitViews sets m_hwnd and makes the list manager that later steps use. If
// the layout gives no root, nothing else is set up.
void CVurUrarMain::CreateInternal(void*) {
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_root);
  if (!m_root) return;
  for (const wchar_t* name : kBoundElements) {
    CZentComPtr<IVeldElement> element = Child(m_root, name);
    if (element) m_elements[name] = element;
  }
  InitViews();
  SubscribeEvents();
  if (CConfigBase::IsTestEnv()) {
    CZentComPtr<IVeldStandardWin> window;
    m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    if (window) window->SetTitle(L"Tavlen同步助手：测试环境");
  }
  StartHangMonitor();
  m_yellowBar = std::make_shared<CYellowBar>();
  m_yellowBar->Create(m_root, 0);
  m_barCoordinator->SetYellowBar(m_yellowBar);
  m_barCoordinator->InitAdvertisingBar(m_root);
  if (CSyncFilesUpdateMgr* mgr = CSyncFilesUpdateMgr::GetSingletonPtr()) {
    std::weak_ptr<CVurUrarMain*> alive = m_alive;
    mgr->SetFinishedListCallback([alive](bool empty) {
      if (auto window = alive.lock()) (*window)->OnFinishedListChanged(empty);
    });
  }
}

// Hooks the frame and root messages, gives the list manager its list view and picks the starting
// state: an empty sync path means the first-run view, a stored one leads to StartOmbrix. The
// configuration panel is made last.
void CVurUrarMain::InitViews() {
  m_hwnd = m_root->GetHWND();
  for (const wchar_t* name :
       {L"ConfigFrame", L"SyncModeSelectFrame", L"SyncCompleteStackPanel",
        L"SyncCompleteServerStackPanel", L"DirSyncFrame", L"AllSyncFrame"})
    m_frameMessages.AddTo(Element(name));
  m_rootMessages.AddTo(m_root);
  CSyncFilesUpdateMgr* mgr = CSyncFilesUpdateMgr::GetSingletonPtr();
  if (!mgr) mgr = new CSyncFilesUpdateMgr;
  mgr->SetListView(Element(L"SyncDetailListviewFrame"));

  CZentStringW path;
  unsigned long mode = 0;
  if (CConfigData* data = CConfigData::GetSingletonPtr()) {
    data->GetSyncPath(path);
    data->GetSyncMode(mode);
  }
  Tavkit::FrontendLog(2, L"VurUrarMain", L"InitViews", L"读取注册表本地同步目录（%ls）",
                      path.GetString());
  m_frame = kFrameIdle;
  if (path.IsEmpty()) {
    Tavkit::FrontendLog(1, L"VurUrarMain", L"InitViews", L"启动时没有读到同步目录!");
    // Nothing to sync yet: the first-run view asks for a folder, and the daemon is asked for
    // nothing until one is stored.
    m_firstRun = 1;
    ActiveFrame(kFrameIdle);
    ShowFirstRunView();
  } else {
    MainRequests()->StartOmbrix();
    ActiveFrame(kFrameIdle);
  }
  if (static_cast<int>(Util::Contact::GetLoginType()) == 2)
    ZentTimer::SetInterval(kUserInfoPeriodMs, &m_timer, kUserInfoTimer);

  m_configPanel.reset();
  if (CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr())
    m_configPanel = views->CreateView(kConfigView, this, nullptr);
}

void CVurUrarMain::ShowFirstRunView() {
  if (PanelCreator()) {
    ShowBeginnerView(true);
    return;
  }
  ShowElement(Element(L"BeginnerGuideFrame"), true);
}

// Called when a folder was refused. If the panel was already created, ShowBeginnerView merely
// refreshes it, so the explicit Show(true) is what brings a hidden panel back.
void CVurUrarMain::OfferFolderAgain() {
  m_firstRun = 1;
  ShowFirstRunView();
  if (m_beginnerPanel) m_beginnerPanel->Show(true);
}

// The panel, once created, takes precedence even while hidden, and then the guide frame is not
// looked at. With neither on show the call does nothing.
void CVurUrarMain::StartFromFirstRunView() {
  // Before the daemon has a folder, nothing runs that the button could pause: it starts the
  // sync as the first-run view's own button does, and the daemon's run gives it its look.
  if (m_beginnerPanel) {
    if (m_beginnerPanel->IsShown()) m_beginnerPanel->Start();
    return;
  }
  IVeldElement* guide = Element(L"BeginnerGuideFrame");
  if (guide && !guide->IsHidden()) ChangeSyncPath();
}

void CVurUrarMain::SubscribeEvents() {
  m_events.AddListener(m_root, VeldEvent::kCloseRequest, &CVurUrarMain::OnCloseRequest);
  m_events.AddFunction(Element(L"ConfigButton"), VeldEvent::kClick, [this](IUnknown*, UINT, IZentData*) {
    OnConfigButtonClick();
    return S_OK;
  });
  m_events.AddFunction(Element(L"SyncInervalCombox"), VeldEvent::kComboChanged,
                       [](IUnknown*, UINT, IZentData*) { return S_OK; });
  m_events.AddFunction(Element(L"LocalSyncFolderStatic"), VeldEvent::kLinkClick,
                       [](IUnknown*, UINT, IZentData*) {
                         MainRequests()->OpenLocal();
                         return S_OK;
                       });
  m_events.AddFunction(Element(L"ErrTipsJumpStatic"), VeldEvent::kLinkClick,
                       [this](IUnknown*, UINT, IZentData*) {
                         OnErrorTipsJumpClick();
                         return S_OK;
                       });
  m_events.AddFunction(Element(L"HistoryStatic"), VeldEvent::kLinkClick,
                       [this](IUnknown*, UINT, IZentData*) {
                         OnHistoryClick();
                         return S_OK;
                       });
  m_events.AddFunction(Element(L"OpenVipBtn"), VeldEvent::kClick,
                       [](IUnknown*, UINT, IZentData*) { return S_OK; });
  m_events.AddFunction(Element(L"SyncBtn"), VeldEvent::kClick, [this](IUnknown*, UINT, IZentData*) {
    OnSyncBtnClick();
    return S_OK;
  });
  m_events.AddFunction(Element(L"BeginnerGuideSyncFolderBtn"), VeldEvent::kClick,
                       [this](IUnknown*, UINT, IZentData*) {
                         ChangeSyncPath();
                         return S_OK;
                       });

  CDiskDelegate* d = CDiskDelegate::GetSingletonPtr();
  if (d) {
    // These lambdas capture the bare window pointer, so each connection has to be kept in
    // m_connections: OnClose clears that list, and a subscription left out of it could still call
    // the window afterwards.
    auto keep = [this](boost::signals2::connection c) { m_connections.emplace_back(c); };
    keep(d->SubscribeOnNotifySyncTotalProgress(
        [this](const ipc::CNotifySyncTotalProgressReq& r) { OnNotifyScanningTotalProgress(r); }, 0));
    keep(d->SubscribeOnConnectComplete([this](int v) { OnConnectComplete(v); }, 0));
    keep(d->SubscribeOnNotifySyncState(
        [this](const ipc::CNotifySyncStateReq& r) { OnNotifySyncState(r); }, 0));
    keep(d->SubscribeOnNotifySyncFileInfo(
        [this](const ipc::CNotifySyncFileInfoReq& r) { OnNotifySyncFileInfo(r); }, 0));
    keep(d->SubscribeOnSyncIsPausedGet([this](const ipc::CIsSyncPausedRsp& r) { OnSyncIsPausedGet(r); }, 0));
    keep(d->SubscribeOnNetStatusChanged([this](int c) { OnNetStatusChanged(c); }, 0));
    keep(d->SubscribeOnNotifySyncInterrupt(
        [this](const ipc::CNotifySyncInterruptReq& r) { OnNotifySyncInterrupt(r); }, 0));
    keep(d->SubscribeOnNotifyPush([this](const ipc::CNotifyPushReq& r) { OnNotifyPush(r); }, 0));
    keep(d->SubscribeOnSyncStateGet([this](const ipc::CSyncStateGetRsp& r) { OnSyncStateGet(r); }, 0));
    keep(d->SubscribeOnSyncFolderRefused([this](const std::wstring&) { OfferFolderAgain(); }, 0));
    // Another start gave the daemon another folder: the local folder shown is that one.  Given
    // before the first-run view started a sync, it ends the first run: the daemon syncs it, and
    // the view's offer would move that sync away.
    keep(d->SubscribeOnSyncFolderFollowed(
        [this](const std::wstring&) {
          if (m_firstRun || (m_beginnerPanel && m_beginnerPanel->IsShown())) {
            m_firstRun = 0;
            if (m_beginnerPanel) m_beginnerPanel->Show(false);
            ShowElement(Element(L"BeginnerGuideFrame"), false);
          }
          ShowFolderNames();
        },
        0));
    // A run counts as heard to its end only if its begin was the last one heard. After begin 7,
    // end 7 raises m_heardRunSequence to at least 7, while end 8 asks for the sync state instead,
    // since its begin did not arrive here. The maximum keeps a lower sequence from setting the
    // mark back.
    keep(d->SubscribeOnNotifySyncTaskBegin(
        [this](const ipc::CNotifySyncTaskBeginReq& r) { m_begunRunSequence = r.total_sync_sequence; },
        0));
    keep(d->SubscribeOnNotifySyncTaskEnd(
        [this](const ipc::CNotifySyncTaskEndReq& r) {
          if (r.total_sync_sequence == m_begunRunSequence) {
            m_heardRunSequence = std::max<uint64_t>(m_heardRunSequence, r.total_sync_sequence);
          } else if (IMainRequests* requests = MainRequests()) {
            requests->SyncStateGet();
          }
        },
        0));
    keep(d->SubscribeOnNotifyUserSpaceInfo(
        [this](const ipc::CNotifyUserSpaceInfoReq& r) { OnNotifyUserSpaceInfo(r); }, 0));
    keep(d->SubscribeOnNotifySyncConflict(
        [this](const ipc::CNotifySyncConflictReq& r) { OnNotifySyncConflict(r); }, 0));
  }
  if (CSyncFilesUpdateMgr* mgr = CSyncFilesUpdateMgr::GetSingletonPtr())
    m_connections.emplace_back(mgr->SubscribeOnTotalProgress([this](_TotalProgress& p) { OnTotalProgress(p); }));
}

// Must run on the window's own thread, because the calling thread is the one recorded as the main
// thread, and after InitViews has set m_hwnd.
void CVurUrarMain::StartHangMonitor() {
  std::string config;
  if (CConfigCenter* center = CConfigCenter::GetSingletonPtr()) config = center->GetServerHungConfig();
  if (CHungConfigDB* db = CHungConfigDB::GetSingletonPtr()) db->SetHungConfig(config);
  m_hangCollector->SetMainThreadId(GetCurrentThreadId());
  m_hangCollector->StartMonitor(m_hwnd, static_cast<uint64_t>(Util::Contact::GetSelfUin()),
                                "MonitorThread");
}

// The command goes to ShowWindow as it is, 0 meaning hide. Hiding does not count as placing: after
// Show(0), the first Show(5) still centres the window and sets m_placed.
void CVurUrarMain::Show(int command) {
  if (!m_root) return;
  CZentComPtr<IVeldStandardWin> window;
  m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  if (!window) return;
  // Shown the first time, the window opens in the middle of the screen, and the questions that
  // centre over it with it; shown again, it keeps the place its user gave it.
  if (command != 0 && !m_placed) {
    window->CenterWindow(nullptr);
    m_placed = true;
  }
  window->ShowWindow(command);
  // OnClose clears m_hwnd, so it is read again here before the service notices are given it.
  m_hwnd = m_root->GetHWND();
  // The service notices sit on the main window.
  CZentComPtr<IServiceNotifyMgr> notices;
  Util::Core::GetService(__uuidof(IServiceNotifyMgr), &notices);
  if (notices) notices->Init(m_hwnd);
}

// Cuts the window off from what can still call it: element listeners, message hooks, timers,
// delegate signals and the list manager's callback. The destructor calls it too, so every step has
// to work when there is nothing left to remove.
void CVurUrarMain::OnClose() {
  m_closing = 1;
  m_hwnd = nullptr;
  m_events.RemoveAllListeners();
  m_frameMessages.RemoveAll();
  m_rootMessages.RemoveAll();
  ZentTimer::EraseTimerCallback(&m_timer);
  // Nothing the delegate or the list manager raises reaches this window again.
  m_connections.clear();
  if (CSyncFilesUpdateMgr* mgr = CSyncFilesUpdateMgr::GetSingletonPtr()) {
    mgr->StopTimers();
    mgr->SetFinishedListCallback(nullptr);
  }
}

void CVurUrarMain::OnConnectComplete(int value) {
  if (value != 0) Close(0);
}

// With bCloseExit stored and not 0, the close becomes a hide and is cancelled through
// bCancelClose. Otherwise QuitOmbrix decides: 0 cancels the close and returns early, leaving the
// history window open; any other result lets the close go on. The history window is closed after a
// hide as well as after a quit.
void CVurUrarMain::OnCloseRequest(IZentData* data) {
  int closeExit = 0;
  int readable = 0;
  if (CConfigData* config = CConfigData::GetSingletonPtr()) {
    int value = -1;
    readable = config->GetUserOption(L"bCloseExit", value) && value != -1;
    closeExit = value;
  }
  if (readable && closeExit != 0) {
    Show(0);
    if (data) data->PutInt(L"bCancelClose", 1);
  } else if (MainRequests()->QuitOmbrix() == 0) {
    if (data) data->PutInt(L"bCancelClose", 1);
    return;
  }
  if (CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr())
    if (DiskViewPtr history = views->FindView(kHistoryView)) history->Close(0);
}

// Handles messages sent to the root and returns 0 for all of them, leaving the BOOL argument
// untouched. 804 puts the configuration panel away, through SetPanelVisibility when it is a
// CConfigView and through Show(0) otherwise.
LRESULT CVurUrarMain::OnRootPreMessage(IVeldElement*, UINT message, WPARAM, LPARAM, BOOL&) {
  switch (message) {
    case 804:
      if (auto* panel = dynamic_cast<CConfigView*>(m_configPanel.get()))
        panel->SetPanelVisibility(FALSE, TRUE);
      else if (m_configPanel)
        m_configPanel->Show(0);
      break;
    case 904: ShowHistoryIfOpen(); break;
    case 907: RefreshLastSyncText(); break;
    default: break;
  }
  return 0;
}

// ---- panels ---------------------------------------------------------------------------------

void CVurUrarMain::OnConfigButtonClick() {
  if (!m_configPanel) return;
  if (auto* panel = dynamic_cast<CConfigView*>(m_configPanel.get())) {
    // A toggle; a panel the tray placed comes over to the window.
    const bool show = panel->Mode() == 1 || !panel->IsVisible();
    RECT frame{0, 0, 0, 0};
    if (m_root) m_root->GetWindowRect(&frame);
    // The panel is anchored to the top right corner of the window: with a frame whose right is
    // 1000 and top 100, and no scaling, the anchor is (752, 160).
    const POINT anchor{frame.right - Util::Veld::DPI::ScaleX(248),
                       frame.top + Util::Veld::DPI::ScaleY(60)};
    panel->ShowNearTray(show ? TRUE : FALSE, 0, anchor);
    return;
  }
  CZentComPtr<IVeldElement> panelRoot;
  if (auto* veldView = dynamic_cast<CVeldView*>(m_configPanel.get())) veldView->GetRootElement(&panelRoot);
  const bool show = !panelRoot || panelRoot->IsHidden();
  m_configPanel->Show(show ? 5 : 0);
}

RECT CVurUrarMain::GetConfigButtonRect() {
  RECT rect{0, 0, 0, 0};
  if (IVeldElement* button = Element(L"ConfigButton")) button->GetWindowRect(&rect);
  return rect;
}

// The panel is made on first need and kept. The visible flag applies at that creation alone; later
// calls refresh the panel and leave its visibility to Show.
void CVurUrarMain::ShowBeginnerView(bool visible) {
  if (!m_beginnerPanel) {
    if (!PanelCreator()) return;
    m_beginnerPanel = PanelCreator()();
    if (!m_beginnerPanel) return;
    m_beginnerPanel->Create(m_root, 0);
    m_beginnerPanel->Show(visible);
  }
  m_beginnerPanel->Refresh();
}

// Works out the sender by name, since one handler serves six frames; ConfigFrame and
// SyncModeSelectFrame match none of the three tests, so hovering over them or clicking them does
// nothing here.
LRESULT CVurUrarMain::OnFramePreMessage(IVeldElement* sender, UINT message, WPARAM wParam,
                                        LPARAM lParam, BOOL&) {
  const bool modeFrame = SameName(sender, L"DirSyncFrame") || SameName(sender, L"AllSyncFrame");
  const bool local = SameName(sender, L"SyncCompleteStackPanel");
  const bool cloud = SameName(sender, L"SyncCompleteServerStackPanel");
  switch (message) {
    case VeldMsg::kMouseEnter:
      if (modeFrame) sender->SetStyle(L"SelectSyncModeHighLightFrame");
      if (local || cloud) sender->SetStyle(L"MainHightLightFrame");
      break;
    case VeldMsg::kMouseLeave:
      if (modeFrame) sender->SetStyle(L"SelectSyncModeNormalFrame");
      // While the folder menu is open the pointer leaves the panel for the menu, so the highlight
      // stays; the menu's kMenuDestroyed handler puts the normal style back.
      if ((local || cloud) && !m_menuOpen) sender->SetStyle(L"MainNormalFrame");
      break;
    case VeldMsg::kClick:
      if (local) {
        sender->SetStyle(L"MainHightLightFrame");
        MainRequests()->OpenLocal();
      } else if (cloud) {
        CFmtString fmt;
        Url::GetSignFmt(fmt);
        fmt.PropertyDWord(L"WHERE", 1002, L"%lu");
        const CZentStringW templ = Url::LoadURLString(L"TAVLEN_URL");
        Url::OpenUrl(fmt.DoFormat(templ.GetString()).GetString(), 15);
      }
      break;
    case VeldMsg::kContextClick:
      if (local) {
        m_menuOpen = 1;
        sender->SetStyle(L"MainHightLightFrame");
        // The point is the panel's own: the menu opens where the pointer is on the screen.
        RECT placed{0, 0, 0, 0};
        // wParam and lParam are x and y inside the panel: with the panel at (300, 200) and the
        // point (12, 8), the menu opens at (312, 208). The cast through intptr_t and int keeps a
        // negative offset negative.
        sender->GetWindowRect(&placed);
        ShowSyncFolderMenu(placed.left + static_cast<int>(static_cast<intptr_t>(wParam)),
                           placed.top + static_cast<int>(static_cast<intptr_t>(lParam)));
      } else {
        m_menuOpen = 0;
      }
      break;
    default: break;
  }
  return 0;
}

// Carries a menu choice past the closing of the menu. It holds a weak_ptr and the item's key, not
// a handler, and looks the handler up when it runs; a window that is gone or a null entry, such as
// key 1, makes it do nothing.
class CVurUrarMain::CMenuChoiceTask : public CTask {
 public:
  CMenuChoiceTask(std::weak_ptr<CVurUrarMain*> window, int key)
      : m_window(std::move(window)), m_key(key) {}
  void Run() override {
    auto window = m_window.lock();
    if (!window) return;
    CVurUrarMain* w = *window;
    auto handler = w->m_menuHandlers.find(m_key);
    if (handler != w->m_menuHandlers.end() && handler->second) (w->*(handler->second))();
  }

 private:
  std::weak_ptr<CVurUrarMain*> m_window;
  int m_key;
};

// Builds the menu anew for each call, with one item per caption, and opens it at screen
// coordinates x and y. The listeners are added before Popup, so that no choice or closing is
// missed.
void CVurUrarMain::ShowSyncFolderMenu(int x, int y) {
  CZentComPtr<IVeldMenu> menu;
  Util::Veld::CreateObject(veld::ClsidMenu(), &menu);
  if (!menu) return;
  menu->Initialize(nullptr, nullptr);
  menu->SetName(L"FolderRBtnMenu");
  menu->SetStyle(L"SyncRBtnMenu");
  std::weak_ptr<CVurUrarMain*> alive = m_alive;
  for (const auto& caption : m_menuCaptions) {
    CZentComPtr<IVeldMenuItem> item;
    menu->AppendItem(L"", caption.second.c_str(), static_cast<UINT>(caption.first), &item);
    const int key = caption.first;
    // The choice runs on its own turn of the loop, once the menu is closed and gone: it opens
    // the picker and may open a notice, each in a nested loop.
    m_events.AddFunction(item, VeldEvent::kMenuItemChosen, [alive, key](IUnknown*, UINT, IZentData*) {
      PostWindowTask(new CMenuChoiceTask(alive, key), 0);
      return S_OK;
    });
  }
  // The highlight and m_menuOpen, both set at the context click, are undone together here, once
  // the menu is gone.
  m_events.AddFunction(menu, VeldEvent::kMenuDestroyed, [alive](IUnknown*, UINT, IZentData*) {
    auto window = alive.lock();
    if (!window) return S_OK;
    if (IVeldElement* panel = (*window)->Element(L"SyncCompleteStackPanel"))
      panel->SetStyle(L"MainNormalFrame");
    (*window)->m_menuOpen = 0;
    return S_OK;
  });
  menu->Popup(x, y);
}

void CVurUrarMain::ChangeSyncPathFromMenu() { ChangeSyncPath(); }

// Returns true when the choice has been passed on to UserSyncPathChange, and false when the user
// cancelled or the folder was refused. The checks run before anything is stored, so a refusal
// leaves the settings, m_chosenSyncPath and the guide frame as they were.
bool CVurUrarMain::ChangeSyncPath() {
  std::wstring chosen;
  if (Picker()) {
    if (!Picker()(L"选择本地同步目录", &chosen)) return false;
  } else {
    CFolderSelectDlg dialog;
    // The picker opens in the current sync folder (home when there is none yet).
    const std::wstring current = SyncPath();
    if (!dialog.OpenDlg(m_hwnd, L"选择本地同步目录", current.c_str())) return false;
    chosen = dialog.GetSelectedPath().Std();
  }
  // A picker may also return success with an empty path; that counts as no choice and shows no
  // notice.
  if (chosen.empty()) return false;
  CDataReportSupport::ReportClickChangeLocalPath();
  // The notice of a refused folder has one 确认, as in the settings and on the first run.
  auto refuse = [](const std::wstring& tips) {
    decide::ShowNotice(tips, L"Hide", L"ERROR");
    return false;
  };
  // The root (or no folder at all) never holds the sync folder: the user picks again.
  if (!IsAcceptableSyncFolder(chosen)) return refuse(L"不支持设置根目录，请重新选择。");
  CConfigData* data = CConfigData::GetSingletonPtr();
  CZentStringW stored;
  if (data) data->GetSyncPath(stored);
  // A folder another sync keeps is not stored: the daemon would refuse it, and the folder in
  // use, the bookmark and the running sync stay as they are.
  const std::wstring taken = decide::TakenFolderReason(chosen);
  if (!taken.empty()) return refuse(taken + decide::kChooseAgain);
  m_chosenSyncPath = chosen;
  // Names that differ in case alone are two folders unless the file system makes them one.
  if (!SameFolder(chosen, stored.Std())) {
    // Choosing the stored folder again skips this block, so no change is marked and nothing is
    // written, yet UserSyncPathChange below is still called.
    if (CConfigCenter* center = CConfigCenter::GetSingletonPtr()) center->SetServerSyncPathChanged(1);
    if (data) {
      // The bookmark moves once the daemon has taken the folder (the delegate).
      data->SetSyncPathHasMoved(L"1");
      data->SetSyncPath(CZentStringW(chosen));
      data->SetSyncPath();
    }
    Tavkit::FrontendLog(2, L"read reg", L"ChangeSyncPath", L"CVurUrarMain sycnpath:%ls", chosen.c_str());
  }
  ShowElement(Element(L"BeginnerGuideFrame"), false);
  MainRequests()->UserSyncPathChange();
  Tavkit::FrontendLog(2, L"VurUrarMain", L"ChangeSyncPath", L"更换或设置同步模式:%u,本地同步目录:%ls", 1u,
                      chosen.c_str());
  return true;
}

void CVurUrarMain::OnHistoryClick() {
  CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr();
  if (!views) return;
  DiskViewPtr history = views->FindView(kHistoryView);
  if (!history) history = views->CreateView(kHistoryView, nullptr, nullptr);
  if (history) history->Show(1);
}

// Unlike OnHistoryClick this never creates the view: root message 904 brings up a history window
// that already exists and otherwise has no effect.
void CVurUrarMain::ShowHistoryIfOpen() {
  CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr();
  if (!views) return;
  if (DiskViewPtr history = views->FindView(kHistoryView)) history->Show(5);
}

// Has to be called before CreateInternal to affect the first-run view shown at start; a panel
// already created is kept, whatever is set later.
void CVurUrarMain::SetBeginnerPanelCreator(BeginnerPanelCreator creator) {
  PanelCreator() = std::move(creator);
}
// The picker is read at each ChangeSyncPath, so a replacement counts from the next choice on; an
// empty one brings back CFolderSelectDlg. It returns false for a cancelled choice and otherwise
// writes the folder to its second argument.
void CVurUrarMain::SetFolderPicker(FolderPicker picker) { Picker() = std::move(picker); }

}  // namespace GUI
}  // namespace VurUrar
