// The tray: icon, tooltip and balloons through a run, the balloon option, conflicts, the mouse
// and the menu, the broadcasts, the retries of a busy shell and the tray host's restart.
#include "StateAnswers.h"
#include "TrayTestSupport.h"

#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/config/ConfigView.h"
#include "TavlenFrontend/SourcePaths.h"
#include "TavlenFrontend/netwatch/NetInfoEx.h"
#include "TavlenFrontend/loginui/LoginHangMonitor.h"
#include "TavlenFrontend/tray/DiskTrayMgr.h"
#include "common/ConfigCenter.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentFS.h"
#include "platform/win/error_codes.h"
#include "platform/win/net_info.h"
#include "platform/zentcommon/ZentText.h"

namespace traytest {
namespace {

std::wstring T(const wchar_t* id) { return ZentLoadString(id, L"platform").Std(); }

ipc::CNotifySyncStateReq State(uint64_t state, uint64_t patches = 0) {
  ipc::CNotifySyncStateReq r;
  r.sync_state = state;
  r.patch_count = patches;
  return r;
}

ipc::ConflictItemPair Pair(const std::string& rightPath) {
  ipc::ConflictItemPair p;
  p.left.path = "local/" + rightPath;
  p.right.path = rightPath;
  return p;
}

// A network with a default route or none, for the network information.
class Network : public winplat::net::INetSource {
 public:
  bool Routes(std::vector<winplat::net::Route>* routes) override {
    routes->clear();
    if (connected) routes->push_back(winplat::net::Route{0, 0, 0x0101A8C0, 2, 100});
    return true;
  }
  bool Addresses(std::vector<winplat::net::AddressRow>* rows) override {
    rows->assign(1, winplat::net::AddressRow{0x0A01A8C0, 0x00FFFFFF, 2});
    return true;
  }
  bool Adapters(std::vector<winplat::net::Adapter>* adapters) override {
    adapters->clear();
    return true;
  }
  bool ArpLookup(uint32_t, unsigned char*) override { return false; }
  std::string HostName() override { return "desk"; }
  bool TcpReachable(const std::string&, uint16_t, int) override { return true; }
  bool connected = true;
};

void Deliver(CDiskDelegate* d, const std::vector<ipc::CNotifySyncStateReq>& states) {
  for (const auto& s : states) d->m_NotifySyncState(s);
}

TEST_F(TrayTest, ARunMovesTheIconFromSignedOutThroughSyncingToCompleteAndBack) {
  InLoop([&] {
    StartUiEnd(false);
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    tray.Mount();
    // Signed out at start.
    EXPECT_EQ(8, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(220, Icon().iconId);
    EXPECT_EQ(L"Tavlen同步盘 - 未登录", Icon().tip);
    // Signed in.
    login.signedIn = true;
    login.allComplete(0);
    EXPECT_EQ(0, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(T(L"TavlenSetupClient"), Icon().tip);
    EXPECT_EQ(214, Icon().iconId);
    // A run that synced three files.
    Deliver(m_delegate, {State(1), State(5, 3), State(6)});
    EXPECT_EQ(2, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(223, Icon().iconId);
    UINT elapse = 0;
    ASSERT_TRUE(winplat::QueryTimer(tray.GetTrayWnd(), 4, &elapse));
    EXPECT_EQ(150u, elapse);
    // The syncing frames turn on each tick.
    SendMessageW(tray.GetTrayWnd(), WM_TIMER, 4, 0);
    EXPECT_EQ(232, Icon().iconId);
    Deliver(m_delegate, {State(8)});
    EXPECT_EQ(1, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(211, Icon().iconId);
    EXPECT_EQ(L"Tavlen同步助手", Icon().balloonTitle);
    EXPECT_EQ(L"同步完成，本次同步3个文件(目录)", Icon().balloonText);
    EXPECT_EQ(500u, Icon().balloonTimeout);
    EXPECT_FALSE(tray.get_TrayRecverWnd().IsBalloonClickable());
    EXPECT_EQ((std::vector<int>{1, 1, 1, 2}), progress.statuses);
    // A syncing tick after the end stops its timer.
    SendMessageW(tray.GetTrayWnd(), WM_TIMER, 4, 0);
    EXPECT_FALSE(winplat::QueryTimer(tray.GetTrayWnd(), 4, &elapse));
    // Five seconds later: normal, and connected without any network information.
    ASSERT_TRUE(winplat::QueryTimer(tray.GetTrayWnd(), 3, &elapse));
    EXPECT_EQ(5000u, elapse);
    SendMessageW(tray.GetTrayWnd(), WM_TIMER, 3, 0);
    EXPECT_EQ(0, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(T(L"YomoSyncNew"), Icon().tip);
    EXPECT_FALSE(winplat::QueryTimer(tray.GetTrayWnd(), 3, &elapse));
  });
}

TEST_F(TrayTest, TheCompleteIconFallsBackToDisconnectedWhenTheNetworkIsGone) {
  Network network;
  network.connected = false;
  winplat::net::SetSourceForTesting(&network);
  InLoop([&] {
    StartUiEnd(false);
    CNetInfoEx net;
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    tray.Mount();
    Deliver(m_delegate, {State(1), State(5, 2), State(8)});
    ASSERT_EQ(1, tray.get_TrayRecverWnd().GetIconType());
    SendMessageW(tray.GetTrayWnd(), WM_TIMER, 3, 0);
    EXPECT_EQ(9, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(T(L"TavlenDisConnect"), Icon().tip);
    // A late tick once the type moved on changes nothing.
    tray.get_TrayRecverWnd().ModifyTaskBarIcon(2);
    SendMessageW(tray.GetTrayWnd(), WM_TIMER, 3, 0);
    EXPECT_EQ(2, tray.get_TrayRecverWnd().GetIconType());
  });
  winplat::net::SetSourceForTesting(nullptr);
}

TEST_F(TrayTest, TheEndOfARunPicksErrorCancelledCompleteOrNormal) {
  InLoop([&] {
    StartUiEnd(false);
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    tray.Mount();
    // Failed items win, and conflicts make the balloon clickable.
    progress.failed = 2;
    ipc::CNotifySyncStateReq end = State(8);
    end.conflicts = {Pair("a\\b\\x.txt")};
    Deliver(m_delegate, {State(1), State(5, 4), end});
    EXPECT_EQ(3, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(213, Icon().iconId);
    EXPECT_EQ(T(L"IDS_YOMOSYNC_SYNCERROR"), Icon().tip);
    EXPECT_EQ(L"同步错误，有1个文件冲突，点击处理", Icon().balloonText);
    EXPECT_TRUE(tray.get_TrayRecverWnd().IsBalloonClickable());
    EXPECT_EQ(4, progress.statuses.back());
    ASSERT_TRUE(tray.GetConflictItems());
    // A cancelled run only sets the status: the icon and the balloons stay.
    progress.failed = 0;
    const int balloons = Icon().balloonCount;
    ipc::CNotifySyncStateReq cancelled = State(8);
    cancelled.isCanceled = true;
    Deliver(m_delegate, {State(1), cancelled});
    EXPECT_EQ(2, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(3, progress.statuses.back());
    EXPECT_EQ(balloons, Icon().balloonCount);
    // A run that ends in error fails, even when it names no file and changed something.
    ipc::CNotifySyncStateReq failed = State(8);
    failed.error = 12000002;
    Deliver(m_delegate, {State(1), State(5, 1), failed});
    EXPECT_EQ(3, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(T(L"IDS_YOMOSYNC_SYNCERROR"), Icon().tip);
    EXPECT_EQ(L"同步错误", Icon().balloonText);
    EXPECT_EQ(4, progress.statuses.back());
    // Nothing synced: normal, no balloon.
    const int afterFailure = Icon().balloonCount;
    Deliver(m_delegate, {State(1), State(8)});
    EXPECT_EQ(0, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(L"Tavlen同步助手", Icon().tip);
    EXPECT_EQ(afterFailure, Icon().balloonCount);
    EXPECT_EQ(2, progress.statuses.back());
  });
}

// The progress manager ticks until its timer stops, which the main window posts when it hears of
// the run's end: a tick that comes after the tray heard of the end leaves the end's tooltip,
// while ticks during the next run show its progress again.
TEST_F(TrayTest, AProgressTickAfterTheRunsEndLeavesTheEndsTooltip) {
  ipc::CNotifySyncStateReq failed = State(8);
  failed.error = 12000002;
  const struct {
    const char* run;
    std::vector<ipc::CNotifySyncStateReq> states;
    int icon;
    std::wstring tip;
  } ends[] = {
      {"failed", {State(1), State(5, 1), failed}, 3, T(L"IDS_YOMOSYNC_SYNCERROR")},
      {"complete", {State(1), State(5, 3), State(8)}, 1, T(L"IDS_YOMOSYNC_SYNCCOMPLETE")},
      {"nothing synced", {State(1), State(8)}, 0, L"Tavlen同步助手"},
  };
  InLoop([&] {
    StartUiEnd(false);
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    tray.Mount();
    for (const auto& end : ends) {
      SCOPED_TRACE(end.run);
      Deliver(m_delegate, {end.states.begin(), end.states.end() - 1});
      progress.total(0);
      EXPECT_EQ(L"正在同步中...", Icon().tip);
      progress.total(2);
      EXPECT_EQ(L"当前有2个任务在进行", Icon().tip);
      Deliver(m_delegate, {end.states.back()});
      progress.total(0);
      EXPECT_EQ(end.icon, tray.get_TrayRecverWnd().GetIconType());
      EXPECT_EQ(end.tip, Icon().tip);
    }
  });
}

TEST_F(TrayTest, WithoutAProgressManagerSyncStatesAreIgnored) {
  SetTrayProgress(nullptr);
  InLoop([&] {
    StartUiEnd(false);
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    tray.Mount();
    Deliver(m_delegate, {State(1), State(5, 3), State(8)});
    EXPECT_EQ(8, tray.get_TrayRecverWnd().GetIconType());
  });
}

TEST_F(TrayTest, TheBalloonOptionFiltersUnforcedBalloonsAndTextsAreCut) {
  InLoop([&] {
    StartUiEnd(false);
    CConfigCenter centre;
    ASSERT_EQ(0, centre.Initialize(10003, L""));
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    CDiskTrayRecverWnd& wnd = tray.get_TrayRecverWnd();
    const struct {
      int option;
      int iconType;
      bool force;
      bool shown;
    } cases[] = {
        {3, 0, false, false}, {3, 0, true, true},  {2, 0, false, false},
        {2, 3, false, true},  {2, 1, true, true},  {0, 0, false, true},
        {1, 2, false, true},
    };
    for (const auto& c : cases) {
      centre.SetUserOption(L"bShowBubbleTips", c.option);
      wnd.ModifyTaskBarIcon(c.iconType);
      const int before = Icon().balloonCount;
      wnd.ShowBalloon(L"t", L"x", 1000, c.force);
      EXPECT_EQ(c.shown ? before + 1 : before, Icon().balloonCount)
          << "option " << c.option << " type " << c.iconType << " forced " << c.force;
    }
    // A tooltip of 200 characters shows its first 127; titles keep 63, texts 255.
    const std::wstring tip(200, L'字');
    wnd.SetTipText(tip);
    EXPECT_EQ(tip.substr(0, 127), Icon().tip);
    EXPECT_EQ(CZentStringW(tip), wnd.GetTipText());
    wnd.ShowBalloon(std::wstring(100, L'题'), std::wstring(300, L'文'), 10, true);
    EXPECT_EQ(std::wstring(63, L'题'), Icon().balloonTitle);
    EXPECT_EQ(std::wstring(255, L'文'), Icon().balloonText);
    // Any type outside 0..10 shows the normal picture.
    wnd.ModifyTaskBarIcon(42);
    EXPECT_EQ(214, Icon().iconId);
  });
}

// What the folder's kept files hold (the daemon's words for them in the state the application
// asks at each start and reconnect) is said once as the tray's balloon, and again when it
// changes; nothing while a state names none (also one asked before the daemon counted them), and
// nothing when the daemon's own balloon of its start said it already, whatever balloons came
// after.
TEST_F(TrayTest, TheKeptFilesOfTheDaemonsStateAreSaidOnceAsABalloon) {
  const std::wstring oneSaid =
      L"有1个文件（3.0 MiB）在同步中断时正被写入，之后又被改动，无法确认是否为您的改动，已保留在 "
      L"/home/u/Tavlen同步盘/10001/.kalder/10001/recycle/unfinished，不会被自动删除";
  const std::wstring twoSaid =
      L"有2个文件（4.0 MiB）在同步中断时正被写入，之后又被改动，无法确认是否为您的改动，已保留在 "
      L"/home/u/Tavlen同步盘/10001/.kalder/10001/recycle/unfinished，不会被自动删除";
  const std::wstring resetSaid =
      L"工作目录已重置，保留在 /home/u/Tavlen同步盘/10001/.kalder/10001/recycle/unfinished "
      L"的3个文件（2.1 GiB）仍在原处，不会被自动删除";
  const std::wstring runEnded = L"同步完成，本次同步1个文件(目录)";
  const struct {
    const char* what;
    std::wstring tip;  // the state's words for the kept files
    bool said;         // a balloon says them
    std::vector<std::wstring> daemonsBalloons;  // the daemon's own (23210), before the state
  } rows[] = {
      {"nothing kept", L"", false, {}},
      {"a start set a file aside", oneSaid, true, {}},
      {"the same after a reconnect", oneSaid, false, {}},
      {"the work folder was reset around more", resetSaid, true, {}},
      {"a state asked before the daemon counted them", L"", false, {}},
      {"the same once it counted them", resetSaid, false, {}},
      {"the daemon's start said two set aside, then a sync ended", twoSaid, false,
       {twoSaid, runEnded}},
      {"the same after a reconnect", twoSaid, false, {}},
  };
  InLoop([&] {
    StartDaemonEnd(new linktest::WithStateAnswers<linktest::DaemonFactory>);
    StartUiEnd(true);
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    tray.Mount();
    int answers = 0;
    boost::signals2::scoped_connection heard = m_delegate->SubscribeOnSyncStateGet(
        [&](const ipc::CSyncStateGetRsp&) { ++answers; }, 0);
    for (const auto& row : rows) {
      for (const std::wstring& text : row.daemonsBalloons) {
        ipc::CNotifyShowBubbleTipReq tip;
        tip.title = "Tavlen同步助手";
        tip.info = Util::Convert::Utf8FromWS(text).Std();
        tip.time_out = 20000;
        const int before = Icon().balloonCount;
        m_daemon->GetCmdMgr()
            ->Member<IPCServerCMD<23210, ipc::CNotifyShowBubbleTipReq,
                                  ipc::CNotifyShowBubbleTipRsp>>()(tip);
        ASSERT_TRUE(linktest::Spin(*m_loop, [&] { return Icon().balloonCount > before; }))
            << row.what;
        EXPECT_EQ(text, Icon().balloonText) << row.what;
      }
      ipc::CSyncStateGetRsp state;
      state.sync_folder = "/home/u/Tavlen同步盘/10001";
      state.kept_note = "what a console reads of them";
      state.kept_tip = Util::Convert::Utf8FromWS(row.tip).Std();
      linktest::DaemonStates().Answer(state);
      const int balloons = Icon().balloonCount;
      const int asked = answers;
      m_delegate->SyncStateGet();
      ASSERT_TRUE(linktest::Spin(*m_loop, [&] { return answers > asked; })) << row.what;
      if (!row.said) {
        EXPECT_EQ(balloons, Icon().balloonCount) << row.what;
        continue;
      }
      EXPECT_EQ(balloons + 1, Icon().balloonCount) << row.what;
      EXPECT_EQ(L"Tavlen同步助手", Icon().balloonTitle) << row.what;
      EXPECT_EQ(row.tip, Icon().balloonText) << row.what;
      EXPECT_EQ(20000u, Icon().balloonTimeout) << row.what;
      EXPECT_FALSE(tray.get_TrayRecverWnd().IsBalloonClickable()) << row.what;
    }
  });
}

TEST_F(TrayTest, AConflictShowsAForcedBalloonWhoseClickOpensTheConflictWindow) {
  InLoop([&] {
    StartUiEnd(false);
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    tray.Mount();
    CConfigCenter centre;
    ASSERT_EQ(0, centre.Initialize(10004, L""));
    centre.SetUserOption(L"bShowBubbleTips", 3);  // forced balloons come through all the same
    ipc::CNotifySyncConflictReq one;
    one.conflict = {Pair("a\\b\\x.txt")};
    m_delegate->m_NotifySyncConflict(one);
    EXPECT_EQ(L"文件\"x.txt\"同步发生冲突，已为您同时保留了本地和云端文件，点击处理冲突文件。",
              Icon().balloonText);
    EXPECT_EQ(L"Tavlen同步助手", Icon().balloonTitle);
    EXPECT_EQ(20000u, Icon().balloonTimeout);
    ipc::CNotifySyncConflictReq three;
    three.conflict = {Pair("a\\b\\x.txt"), Pair("y.txt"), Pair("c/z.txt")};
    m_delegate->m_NotifySyncConflict(three);
    EXPECT_EQ(L"\"x.txt\"等3个文件同步发生冲突，已为您同时保留了本地和云端文件，点击处理冲突文件。",
              Icon().balloonText);
    // An empty list changes nothing, the kept list included.
    m_delegate->m_NotifySyncConflict(ipc::CNotifySyncConflictReq());
    ASSERT_EQ(3u, tray.GetConflictItems()->size());
    // Signed out, a click opens nothing; signed in, the window gets the pairs, again and again.
    auto window = AddFakeView(views, L"VurUrarMain@ConflictWnd");
    veld::tray::UserBalloonClick();
    EXPECT_EQ(0, window->shownOverMain);
    login.signedIn = true;
    veld::tray::UserBalloonClick();
    veld::tray::UserBalloonClick();
    EXPECT_EQ(2, window->shownOverMain);
    ASSERT_EQ(3u, window->pairs.size());
    EXPECT_EQ("y.txt", window->pairs[1].right.path);
    // An unforced balloon's click raises nothing.
    tray.get_TrayRecverWnd().ShowBalloon(L"t", L"x", 10, false);
    centre.SetUserOption(L"bShowBubbleTips", 0);
    tray.get_TrayRecverWnd().ShowBalloon(L"t", L"x", 10, false);
    veld::tray::UserBalloonClick();
    EXPECT_EQ(2, window->shownOverMain);
  });
}

TEST_F(TrayTest, TheDesktopsSleepReachesTheRunningLoginHangMonitorOnly) {
  InLoop([&] {
    StartUiEnd(false);
    CYomoSyncTrayMgr tray;
    CLoginHangMonitor monitor;
    monitor.Start(nullptr);
    SendMessageW(tray.GetTrayWnd(), WM_POWERBROADCAST, 4, 0);  // going to sleep
    EXPECT_TRUE(monitor.IsSuspended());
    SendMessageW(tray.GetTrayWnd(), WM_POWERBROADCAST, 18, 0);  // woken
    EXPECT_FALSE(monitor.IsSuspended());
    // A stopped monitor hears nothing, and the notice finds nothing gone.
    monitor.Stop();
    SendMessageW(tray.GetTrayWnd(), WM_POWERBROADCAST, 4, 0);
    EXPECT_FALSE(monitor.IsSuspended());
  });
}

TEST_F(TrayTest, TheConflictPairsTravelInTheCreationBag) {
  std::vector<ipc::ConflictItemPair> pairs = {Pair("a/x.txt"), Pair("中文.txt")};
  pairs[1].left.size = 12;
  pairs[1].right.mtime = 1700000000;
  pairs[1].right.sha1 = "ab12";
  CZentComPtr<IZentData> bag;
  bag.Attach(Util::Data::CreateZentData());
  PutConflictItems(bag, pairs);
  const auto back = GetConflictItems(bag);
  ASSERT_EQ(2u, back.size());
  EXPECT_EQ("中文.txt", back[1].right.path);
  EXPECT_EQ("local/中文.txt", back[1].left.path);
  EXPECT_EQ(12, back[1].left.size);
  EXPECT_EQ(1700000000, back[1].right.mtime);
  EXPECT_EQ("ab12", back[1].right.sha1);
  EXPECT_TRUE(GetConflictItems(nullptr).empty());
}

TEST_F(TrayTest, TheMouseOpensTheMainWindowThePanelOrTheMenu) {
  InLoop([&] {
    StartBothEnds();
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    auto main = AddFakeView(views, L"MainWindow@VurUrarMain");
    auto panel = AddFakeView(views, L"ConfigWnd@ConfigView");
    auto loginPanel = AddFakeView(views, L"LoginPanel@LoginViewPanel");
    // Signed in: the main window, and the panel above the cursor.
    login.signedIn = true;
    veld::tray::UserLeftPress();
    EXPECT_EQ(std::vector<int>{1}, main->shows);
    veld::tray::UserRightClick(POINT{900, 1000});
    EXPECT_EQ(1, panel->shownNearTray);
    EXPECT_EQ(900, panel->anchor.x);
    EXPECT_EQ(1000 - 480, panel->anchor.y);
    EXPECT_EQ(nullptr, veld::testing::OpenMenu());
    // Signed out: the login panel, and the menu with sign-in and quit.
    login.signedIn = false;
    veld::tray::UserLeftPress();
    EXPECT_EQ(std::vector<int>{1}, loginPanel->shows);
    veld::tray::UserRightClick(POINT{10, 20});
    IVeldMenu* menu = veld::testing::OpenMenu();
    ASSERT_NE(nullptr, menu);
    auto names = [](IVeldMenu* m) {
      std::vector<std::wstring> list;
      for (veld::CVeldNode* item : veld::NodeOf(m)->children()) list.push_back(item->name());
      return list;
    };
    EXPECT_EQ(L"TrayMenu", veld::NodeOf(menu)->name());
    // The tray's window took the input before its menu opened.
    EXPECT_EQ(tray.get_TrayRecverWnd().GetHWND(), GetForegroundWindow());
    EXPECT_EQ((std::vector<std::wstring>{L"MenuItemLogin", L"MenuItemQuit"}), names(menu));
    EXPECT_TRUE(tray.IsMenuShowing());
    menu->CloseMenu();
    EXPECT_FALSE(tray.IsMenuShowing());
    // A sign-in under way offers the account change instead.
    login.inProgress = true;
    veld::tray::UserRightClick(POINT{10, 20});
    menu = veld::testing::OpenMenu();
    ASSERT_NE(nullptr, menu);
    EXPECT_EQ((std::vector<std::wstring>{L"MenuItemChangeAccount", L"MenuItemQuit"}),
              names(menu));
    // Quit reports the click, then asks the sign-in side to quit.
    UINT quitId = 0;
    for (veld::CVeldNode* item : veld::NodeOf(menu)->children())
      if (item->name() == L"MenuItemQuit") quitId = item->GetID();
    ASSERT_EQ(S_OK, menu->ChooseMenuItem(quitId));
    EXPECT_EQ(1, login.quits);
    ASSERT_TRUE(WaitFor([] { return Daemon().reports.size() == 1; }));
    const auto& items = Daemon().reports[0].table40.items;
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(200001, items[0].actiontype_id);
    EXPECT_EQ(30236, items[0].app_id);
  });
}

// Mend: the panel's quit entry quit at once, without asking and without reporting the click.
TEST_F(TrayTest, ThePanelsQuitEntryReportsTheClickAndAsksBeforeQuitting) {
  Util::Veld::Initialize();
  const std::string layouts = TAVLEN_FRONTEND_LAYOUTS;
  FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(layouts.begin(), layouts.end()).c_str(),
                    L"platformxtml:");
  int asked = 0, quitAtOnce = 0;
  configui::LoginActions actions;
  actions.hasLogin = [] { return true; };
  actions.quitWithConfirm = [&asked] {
    ++asked;
    return 0;  // the user declined
  };
  actions.quit = [&quitAtOnce] { ++quitAtOnce; };
  configui::SetLoginActions(actions);
  InLoop([&] {
    StartBothEnds();
    CDiskViewMgr views;
    DiskViewPtr view = views.CreateView(L"ConfigWnd@ConfigView", nullptr, nullptr);
    auto* panel = dynamic_cast<CConfigView*>(view.get());
    ASSERT_NE(nullptr, panel);
    panel->ShowNearTray(TRUE, 1, POINT{100, 100});
    CZentComPtr<IVeldElement> root;
    panel->GetRootElement(&root);
    CZentComPtr<IVeldElement> entry;
    root->GetChildByName(L"ExitProcess", __uuidof(IVeldElement), reinterpret_cast<void**>(&entry));
    ASSERT_TRUE(entry);
    veld::NodeOf(entry)->SendVeldMessage(VeldMsg::kClick, 0, 0);
    EXPECT_EQ(1, asked);
    EXPECT_EQ(0, quitAtOnce);
    ASSERT_TRUE(WaitFor([] { return Daemon().reports.size() == 1; }));
    const auto& items = Daemon().reports[0].table40.items;
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(200001, items[0].actiontype_id);
    views.DestroyView(L"");
  });
  configui::SetLoginActions(configui::LoginActions());
  FS::RemoveFileSystem(L"platformxtml:");
}

TEST_F(TrayTest, TheSignedInMenuHasItsRowsAndAnEndOfRunRebuildsItInPlace) {
  InLoop([&] {
    StartUiEnd(false);
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    tray.Mount();
    login.signedIn = true;
    tray.OnTrayMenuInternal();
    IVeldMenu* menu = veld::testing::OpenMenu();
    ASSERT_NE(nullptr, menu);
    std::vector<std::wstring> names;
    bool logoutEnabled = true;
    for (veld::CVeldNode* item : veld::NodeOf(menu)->children()) {
      if (item->IsSeparator()) continue;
      names.push_back(item->name());
      if (item->name() == L"MenuItemLogout") logoutEnabled = item->IsEnabled();
    }
    EXPECT_EQ((std::vector<std::wstring>{L"MenuItemVipDate", L"MenuItemShowMainWnd",
                                         L"MenuItemSyncStatus", L"MenuItemSyncAction",
                                         L"ShowCloudFile", L"MenuItemAdvice", L"MenuItemSettings",
                                         L"MenuItemAdvice", L"MenuItemLogout", L"MenuItemQuit"}),
              names);
    EXPECT_FALSE(logoutEnabled);  // the sync folder is not established yet
    // The end of a run closes the open menu and opens a fresh one with the new status.
    progress.statusAction = L"暂停同步";
    Deliver(m_delegate, {State(1), State(8)});
    IVeldMenu* fresh = veld::testing::OpenMenu();
    ASSERT_NE(nullptr, fresh);
    EXPECT_NE(menu, fresh);
    bool found = false;
    for (veld::CVeldNode* item : veld::NodeOf(fresh)->children())
      if (item->name() == L"MenuItemSyncAction") found = item->text() == L"暂停同步";
    EXPECT_TRUE(found);
    EXPECT_TRUE(tray.IsMenuShowing());
    // Without a status entry the status rows are left out.
    fresh->CloseMenu();
    progress.statusImage.Empty();
    tray.OnTrayMenuInternal();
    for (veld::CVeldNode* item : veld::NodeOf(veld::testing::OpenMenu())->children())
      EXPECT_NE(L"MenuItemSyncStatus", item->name());
    veld::testing::OpenMenu()->CloseMenu();
  });
}

TEST_F(TrayTest, TheNetworkBroadcastsChangeTheIconAndTheSync) {
  InLoop([&] {
    StartBothEnds();
    CConfigCenter centre;
    centre.SetInitComplete(1);  // the sync folder is established: the network's return syncs
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    const UINT netStatus = RegisterWindowMessageW(L"WM_NETCONNSTATUS");
    // Lost: disconnected picture and tip, the sync stops.
    SendMessageW(HWND_BROADCAST, netStatus, 0, 0);
    EXPECT_EQ(9, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(L"网络未连接", Icon().tip);
    ASSERT_TRUE(WaitFor([] { return Daemon().stops.size() == 1; }));
    EXPECT_EQ(1, Daemon().stops[0].option);
    // Back while signed out: nothing at all.
    SendMessageW(HWND_BROADCAST, netStatus, 1, 0);
    EXPECT_EQ(9, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(0, login.autoReLogins);
    // Back while signed in: normal, a re-login and a sync now.
    login.signedIn = true;
    SendMessageW(HWND_BROADCAST, netStatus, 1, 0);
    EXPECT_EQ(0, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(L"Tavlen同步助手", Icon().tip);
    EXPECT_EQ(1, login.autoReLogins);
    ASSERT_TRUE(WaitFor([] { return Daemon().startsNow == 1; }));
  });
}

TEST_F(TrayTest, ForceQuitClosesTheMainWindowAndEndsTheLoop) {
  CDiskViewMgr* views = new CDiskViewMgr;
  CYomoSyncTrayMgr* tray = new CYomoSyncTrayMgr;
  auto main = AddFakeView(*views, L"MainWindow@VurUrarMain");
  m_loop->PostTask(new linktest::Later([this] {
    StartUiEnd(false);
    PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"WM_FORCEQUIT"), 0, 0);
  }));
  m_loop->Run();  // returns only when the broadcast ended it
  EXPECT_EQ(std::vector<int>{0}, main->closes);
  delete tray;
  delete views;
  EXPECT_TRUE(veld::tray::Icons().empty());  // the icon goes with its manager
}

TEST_F(TrayTest, ABusyShellIsAskedAgainFiveSecondsLaterAndARestartedTrayGetsTheIconBack) {
  InLoop([&] {
    StartUiEnd(false);
    CDiskViewMgr views;
    EXPECT_EQ(5000u, CDiskTrayRecverWnd::RetryDelayMs());
    CDiskTrayRecverWnd::SetRetryDelayForTesting(1);
    veld::tray::FailNextCalls(ERROR_TIMEOUT, 2);
    CYomoSyncTrayMgr tray;
    EXPECT_TRUE(veld::tray::Icons().empty());  // the add timed out, and so does its retry
    EXPECT_TRUE(linktest::Spin(*m_loop, [] { return !veld::tray::Icons().empty(); }));
    // A modify that times out is repeated with the current picture.
    veld::tray::FailNextCalls(ERROR_TIMEOUT, 1);
    tray.get_TrayRecverWnd().ModifyTaskBarIcon(3);
    EXPECT_EQ(220, Icon().iconId);
    EXPECT_TRUE(linktest::Spin(*m_loop, [] { return Icon().iconId == 213; }));
    // Other failures are not repeated.
    veld::tray::FailNextCalls(ERROR_ACCESS_DENIED, 1);
    tray.get_TrayRecverWnd().ModifyTaskBarIcon(1);
    linktest::Spin(*m_loop, [] { return false; }, 20);
    EXPECT_EQ(213, Icon().iconId);
    CDiskTrayRecverWnd::SetRetryDelayForTesting(0);
    // The desktop's tray restarts: signed out shows the disconnected picture with its tip.
    veld::tray::TrayHostRestarted();
    EXPECT_EQ(9, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(T(L"SyncDisConnect"), Icon().tip);
    login.signedIn = true;
    veld::tray::TrayHostRestarted();
    EXPECT_EQ(0, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(T(L"IDS_SYNC_TITLE"), Icon().tip);
  });
}

TEST_F(TrayTest, ANoticeOfTheDaemonShowsTheLoginErrorAndCallsTheSignInSide) {
  InLoop([&] {
    StartUiEnd(false);
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    tray.Mount();
    auto notice = AddFakeView(views, L"LoginError@notifyView");
    ipc::CNotifyMessageReq m;
    m.err_code = 100201;
    m_delegate->m_NotifyMessage(m);
    EXPECT_EQ(1, login.reLogins);
    EXPECT_EQ(std::vector<int>{1}, notice->shows);
    m.err_code = 100202;
    m_delegate->m_NotifyMessage(m);
    EXPECT_EQ(1, login.ticketRefreshes);
    m.err_code = 52;
    m_delegate->m_NotifyMessage(m);
    EXPECT_EQ(1, login.quits);
    m.err_code = 7;
    m_delegate->m_NotifyMessage(m);
    EXPECT_EQ(2u, notice->shows.size());  // 100201 and 52; the ticket refresh shows none
    // A failed user-information reply stops the progress timers and restarts the sign-in.
    tavlen::mobox::__tag_user_info_get_rsp rsp;
    rsp.retcode = 0;
    m_delegate->m_UserInfoGet(rsp);
    EXPECT_EQ(1, login.reLogins);
    rsp.retcode = 12;
    m_delegate->m_UserInfoGet(rsp);
    EXPECT_EQ(2, login.reLogins);
    EXPECT_EQ(1, progress.timerStops);
    // A paused reply shows the paused picture.
    ipc::CIsSyncPausedRsp paused;
    paused.retcode = 0;
    paused.is_sync_paused = 1;
    m_delegate->m_SyncIsPausedGet(paused);
    EXPECT_EQ(10, tray.get_TrayRecverWnd().GetIconType());
    EXPECT_EQ(235, Icon().iconId);
  });
}

}  // namespace
}  // namespace traytest

#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"
#include "TavlenFrontend/tray/TrayProgressLink.h"

namespace traytest {
namespace {

TEST_F(TrayTest, TheMainWindowsProgressManagerIsReachedOnceItExists) {
  CTrayProgressLink link;
  SetTrayProgress(&link);
  InLoop([&] {
    StartUiEnd(false);
    CDiskViewMgr views;
    CYomoSyncTrayMgr tray;
    tray.Mount();
    // No progress manager yet: the run's states are left alone.
    Deliver(m_delegate, {State(1), State(8)});
    EXPECT_EQ(8, tray.get_TrayRecverWnd().GetIconType());
    {
      CSyncFilesUpdateMgr mgr;
      Deliver(m_delegate, {State(1), State(5, 2), State(8)});
      EXPECT_EQ(1, tray.get_TrayRecverWnd().GetIconType());
      CZentStringW image, action;
      mgr.GetStatusImageAndText(image, action);
      CZentStringW viaTray, actionViaTray;
      link.GetStatusImageAndText(viaTray, actionViaTray);
      EXPECT_EQ(action, actionViaTray);
      EXPECT_FALSE(actionViaTray.IsEmpty());
      EXPECT_EQ(0, link.GetFailedCount());
    }
    EXPECT_FALSE(link.IsPresent());
  });
  SetTrayProgress(nullptr);
}

}  // namespace
}  // namespace traytest
