// The settings side of the UI: the configuration panel, the settings window, the proxy and
// wildcard dialogs, the service notices and the account-status notices, driven through the
// toolkit as a user would, with the daemon link replaced by a recorder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "ConfigTestSupport.h"
#include "FrontendTestSupport.h"
#include "OpenedAddresses.h"
#include "PlacementTestSupport.h"
#include "TavlenFetch/FetchServices.h"
#include "TavlenFetch/TavlenFetch.h"
#include "TavlenFetch/tests/http_test_server.h"
#include "TavlenFetch/tests/tls_authority.h"
#include "TavlenFrontend/CommonCtrls/ControlClasses.h"
#include "TavlenFrontend/SourcePaths.h"
#include "TavlenFrontend/config/ConfigLink.h"
#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/config/ConfigView.h"
#include "TavlenFrontend/config/FreezeTips.h"
#include "TavlenFrontend/config/NotifyControls.h"
#include "TavlenFrontend/config/ProxyCheck.h"
#include "TavlenFrontend/config/ProxySettingView.h"
#include "TavlenFrontend/config/ServiceNotifyMgr.h"
#include "TavlenFrontend/config/SettingWnd.h"
#include "TavlenFrontend/config/WarningTips.h"
#include "TavlenFrontend/config/WildcardsWnd.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/loginui/AvatarDownload.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/settings/ProxyConfig.h"
#include "TavlenFrontend/settings/WildcardsConfig.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/win/hotkey.h"
#include "platform/win/special_folders.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentSettings.h"

using namespace VurUrar;
using namespace VurUrar::GUI;
using ProxyConfig::CProxyConfig;
using ProxyConfig::_STPROXYOPTION;

namespace {

// One call the configuration code made through configlink, kept in place of a message to the
// daemon. Both fields take part in the comparison, so a test can hold a whole list of calls,
// arguments included, against an expected one.
struct Sent {
  int request;
  int64_t argument;
  bool operator==(const Sent& o) const { return request == o.request && argument == o.argument; }
};

// Uses real settings stores, a real view manager and the toolkit, with two ends cut off: requests
// for the daemon land in m_sent and service reports in m_reports. A test sets values in m_centre
// or m_data, makes a view, acts on its controls and then looks at the stores and these two lists.
class ConfigTest : public frontendtest::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    const std::string theme = TAVLEN_FRONTEND_THEME;
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(theme.begin(), theme.end()).c_str(),
                      L"platformtheme:");
    Tavkit::RegisterControlClasses();
    // Static counters outlive the single test, so each one gets its own settings folder and
    // account: the first test in the process has folder config-settings-1 and account 480001, the
    // second config-settings-2 and 480002. Options stored by an earlier test are therefore not
    // found by a later one.
    static int round = 0;
    static int64_t next = 480000;
    m_uin = ++next;
    m_settings.Attach(ZentSettings::CreateSettingService(winplat::HomeFolder() + "/config-settings-" +
                                                         std::to_string(++round)));
    // The settings service and the account are in place before the stores are initialised with
    // that account; TearDown goes the other way and withdraws the service after the stores are
    // gone.
    Util::Core::GetPlatformCore()->RegisterService(ZentSettingServiceId(), m_settings);
    Util::Contact::SetSelfUin(m_uin);
    Util::Contact::SetPublicName(m_uin, L"小林");
    m_centre.reset(new CConfigCenter);
    m_centre->Initialize(m_uin, L"小林");
    m_data.reset(new CConfigData);
    m_data->Initialize(m_uin, L"小林");
    m_proxy.reset(new CProxyConfig);
    m_proxy->Initialize();
    m_mgr.reset(new CDiskViewMgr);
    // This sender and the report sink below capture the fixture but are kept outside it. TearDown
    // has to clear them, or a later call would reach a destroyed object.
    configlink::SetSenderForTesting(
        [this](int request, int64_t argument) { m_sent.push_back({request, argument}); });
    SetServiceReportSink([this](const std::string& id, const std::string& ext) {
      // An empty ext adds nothing, not even a blank: a show report reads tavlen_coupon_send_show,
      // while one with data reads tavlen_spacefull_popup_click, a blank and then its JSON text.
      // The tests compare these joined strings.
      m_reports.push_back(id + (ext.empty() ? "" : " " + ext));
    });
    ResetDetailFlagsForTesting();
    ResetServiceNotifyForTesting();
  }
  void TearDown() override {
    // The views go first, while the sender, the stores and the settings service they may still
    // call on their way out are in place.
    m_mgr.reset();
    configlink::SetSenderForTesting(nullptr);
    SetServiceReportSink(nullptr);
    m_proxy.reset();
    m_data.reset();
    m_centre.reset();
    Util::Core::GetPlatformCore()->RegisterService(ZentSettingServiceId(), nullptr);
    FS::RemoveFileSystem(L"platformtheme:");
    ToolkitTest::TearDown();
  }

  // Creates the view by its registered id and gives it back as the expected class. The result is
  // null when the view was not made or is of another class. The manager keeps the view, so the raw
  // pointer is good only until DestroyView or the reset in TearDown.
  template <class V>
  V* Make(const wchar_t* id) {
    DiskViewPtr view = m_mgr->CreateView(id, nullptr, nullptr);
    return dynamic_cast<V*>(view.get());
  }
  // Made and shown, as the registry's ShowView does.
  template <class V>
  CZentComPtr<IVeldElement> Shown(const wchar_t* id) {
    V* view = Make<V>(id);
    // A view that could not be made is not an error here: Root turns null into an empty pointer,
    // and callers that depend on the window assert on it.
    if (view) view->Show(5);
    return Root(view);
  }
  static CZentComPtr<IVeldElement> Root(CVeldView* view) {
    CZentComPtr<IVeldElement> root;
    if (view) view->GetRootElement(&root);
    return root;
  }
  static veld::CVeldNode* Node(IVeldElement* root, const wchar_t* name) {
    return veld::NodeOf(Child<IVeldElement>(root, name));
  }
  static std::wstring Attr(IVeldElement* e, const wchar_t* name) {
    BSTR v = nullptr;
    e->GetAttribute(name, &v);
    std::wstring s = veld::TextOf(v);
    SysFreeString(v);
    return s;
  }
  static void TurnUntil(const std::function<bool()>& done) { configtest::TurnUntil(done); }
  int Option(const wchar_t* name) {
    // -1 stays when GetUserOption writes nothing, so an expected 0 or 1 also shows that a value
    // was found.
    int value = -1;
    m_centre->GetUserOption(name, value);
    return value;
  }
  std::vector<int> Requests() const {
    std::vector<int> ids;
    for (const Sent& s : m_sent) ids.push_back(s.request);
    return ids;
  }

  int64_t m_uin = 0;
  CZentComPtr<IZentSettingService> m_settings;
  std::unique_ptr<CConfigCenter> m_centre;
  std::unique_ptr<CConfigData> m_data;
  std::unique_ptr<CProxyConfig> m_proxy;
  std::unique_ptr<CDiskViewMgr> m_mgr;
  std::vector<Sent> m_sent;
  std::vector<std::string> m_reports;
};

constexpr uint64_t kLocalDriveSpace = 1ull << 41;  // what the local drive service answers

// ---- the configuration panel ------------------------------------------------------------------

TEST_F(ConfigTest, ThePanelShowsTheVersionTheSpaceAndTheMembership) {
  // The totals are stored before the panel is made because the panel fills itself on creation: the
  // texts below are read without a call to show it, while its root is still hidden.
  m_centre->SetTotalSpace(static_cast<int64_t>(kLocalDriveSpace));
  m_centre->SetUsedSpace(0);
  frontendtest::RunOnUiLoop([&] {
    CConfigView* panel = Make<CConfigView>(L"ConfigWnd@ConfigView");
    ASSERT_TRUE(panel);
    auto root = Root(panel);
    ASSERT_TRUE(root);
    EXPECT_TRUE(root->IsHidden());
    EXPECT_EQ(L"当前版本(3.0.0.688)", Text(Child<IVeldText>(root, L"CurrentVersionStatic")));
    // The total of 2^41 bytes is 2 * 2^40, shown as 2.0TB. With nothing used the bar still stands
    // at 50 of its 1000 steps, the smallest position it takes in these tests.
    EXPECT_EQ(L"容量 0B/2.0TB", Text(Child<IVeldText>(root, L"UsedSpaceStatic")));
    auto bar = Child<IVeldProgressBar>(root, L"SpaceProgressBar");
    EXPECT_EQ(50, bar->GetPos());
    EXPECT_EQ(L"platformtheme:Config\\progress_storage_blue.gft", Attr(bar, L"image"));
    EXPECT_EQ(L"小林", Text(Child<IVeldText>(root, L"NickNameStatic")));
    EXPECT_EQ(L"开通会员", Text(Child<IVeldText>(root, L"VipPeridStatic")));
    EXPECT_TRUE(Child<IVeldText>(root, L"BuyVipStatic")->IsHidden());
    EXPECT_TRUE(Child<IVeldText>(root, L"BuySpaceStatic")->IsHidden());  // no buy switch stored
    EXPECT_NE(L"", Attr(Child<IVeldElement>(root, L"ConfigView"), L"bkimage"));
  });
}

TEST_F(ConfigTest, TheSpaceBarTurnsRedFromNinetyPerCent) {
  // Positions are thousandths, cut down and not rounded, with a floor of 50. 1/200 of the drive is
  // 5 thousandths and becomes 50; 899.9 thousandths becomes 899 and stays blue; exactly 900 is the
  // first red one here. A total of 0 cannot be divided by and gives the floor as well.
  const struct {
    uint64_t used, total;
    long position;
    bool red;
  } cases[] = {
      {0, 0, 50, false},
      {kLocalDriveSpace / 200, kLocalDriveSpace, 50, false},           // 0.5 %
      {899900000000ull, 1000000000000ull, 899, false},  // 89.99 %
      {900000000000ull, 1000000000000ull, 900, true},   // 90 %
      {kLocalDriveSpace, kLocalDriveSpace, 1000, true},
  };
  // No overflow past 2^54 bytes; more used than the drive holds fills the bar's 0..1000 range.
  EXPECT_EQ(1000, CConfigView::SpacePosition(~0ull, ~0ull / 2));
  EXPECT_EQ(1000, CConfigView::SpacePosition(kLocalDriveSpace + 1, kLocalDriveSpace / 1000));
  // Half must come out as 500. Multiplying first would fail: 2^62 * 1000 is a multiple of 2^64, so
  // 64-bit arithmetic would leave 0.
  EXPECT_EQ(500, CConfigView::SpacePosition(1ull << 62, 1ull << 63));
  for (const auto& c : cases) {
    m_centre->SetUsedSpace(static_cast<int64_t>(c.used));
    m_centre->SetTotalSpace(static_cast<int64_t>(c.total));
    EXPECT_EQ(c.position, CConfigView::SpacePosition(c.used, c.total)) << c.used;
    frontendtest::RunOnUiLoop([&] {
      CConfigView* panel = Make<CConfigView>(L"ConfigWnd@ConfigView");
      ASSERT_TRUE(panel);
      auto bar = Child<IVeldProgressBar>(Root(panel), L"SpaceProgressBar");
      EXPECT_EQ(c.position, bar->GetPos());
      EXPECT_EQ(c.red ? L"platformtheme:Config\\progress_storage_red.gft"
                      : L"platformtheme:Config\\progress_storage_blue.gft",
                Attr(bar, L"image"))
          << c.used;
      // The four cases below a full drive remove their panel so that the next one is filled
      // afresh. Only the full case has used equal to kLocalDriveSpace; its panel stays for the
      // step after the loop.
      if (c.used != kLocalDriveSpace) m_mgr->DestroyView(L"");
    });
  }
  // A lower share from the main window keeps the red image until the next full fill.
  frontendtest::RunOnUiLoop([&] {
    CConfigView* panel = dynamic_cast<CConfigView*>(m_mgr->FindView(L"ConfigWnd@ConfigView").get());
    ASSERT_TRUE(panel);
    // One per cent is 10 thousandths, raised to the floor of 50. The call moves the bar and writes
    // the used space back to the centre, but leaves the image alone, so the bar is low and still
    // red.
    panel->UpdateSpaceInfo(1, 100);
    auto bar = Child<IVeldProgressBar>(Root(panel), L"SpaceProgressBar");
    EXPECT_EQ(50, bar->GetPos());
    EXPECT_EQ(L"platformtheme:Config\\progress_storage_red.gft", Attr(bar, L"image"));
    EXPECT_EQ(1, m_centre->GetUsedSpace());
  });
}

TEST_F(ConfigTest, MembershipAndTheBuySwitchChooseTheTexts) {
  tavlen::mobox::__tag_user_info_get_rsp info;
  info.tavlen_vip_info.tavlen_vip = true;
  info.tavlen_vip_info.super_vip = 1;
  info.tavlen_vip_info.is_post_pay = true;
  // The flags describe a super member who pays by phone bill. They and the buy switch are stored
  // before the panel is made, since the texts are chosen when it fills itself.
  m_centre->SetDiskUserInfo(info);
  m_centre->SetSpaceBuyStr(L"1");
  frontendtest::RunOnUiLoop([&] {
    CConfigView* panel = Make<CConfigView>(L"ConfigWnd@ConfigView");
    auto root = Root(panel);
    EXPECT_EQ(L"超级会员(话费续费中)", Text(Child<IVeldText>(root, L"VipPeridStatic")));
    EXPECT_FALSE(Child<IVeldText>(root, L"BuyVipStatic")->IsHidden());
    EXPECT_FALSE(Child<IVeldText>(root, L"BuySpaceStatic")->IsHidden());
    panel->ShowNearTray(TRUE, 1, POINT{100, 100});  // the tray never shows the phone-bill form
    EXPECT_EQ(0u, Text(Child<IVeldText>(root, L"VipPeridStatic")).find(L"超级会员"));
    EXPECT_NE(L"超级会员(话费续费中)", Text(Child<IVeldText>(root, L"VipPeridStatic")));
  });
  // Only the exact text 1 switches the entry on. An empty value, another digit and even x1, which
  // contains a 1, keep it hidden.
  for (const wchar_t* buy : {L"", L"0", L"2", L"x1"}) {
    m_centre->SetSpaceBuyStr(buy);
    frontendtest::RunOnUiLoop([&] {
      m_mgr->DestroyView(L"");  // the removals it posts end with this loop
      auto root = Root(Make<CConfigView>(L"ConfigWnd@ConfigView"));
      EXPECT_TRUE(Child<IVeldText>(root, L"BuySpaceStatic")->IsHidden()) << buy;
    });
  }
}

std::wstring ImageOf(IVeldImage* image) {
  BSTR text = nullptr;
  image->GetImage(&text);
  std::wstring s = veld::TextOf(text);
  SysFreeString(text);
  return s;
}

TEST_F(ConfigTest, TheMembershipIconComesOverHttpsOnlyAsAPictureAndIsKeptForTheNextFill) {
  const std::string caFile = std::string(getenv("HOME")) + "/config-ca.pem";
  // The server's certificate comes from an authority made for this test, whose file is later
  // handed to the fetch library; without that the https cases would fail at the handshake and no
  // request would be counted.
  tlstest::Authority authority("config test CA", caFile);
  tlstest::ServerTls tls = authority.Server();
  const std::string png = configtest::BadgePng();
  ASSERT_FALSE(png.empty());
  // Touched by the server's handler as well as by the loop's code, hence atomic.
  std::atomic<int> requests{0};
  fetchtest::HttpTestServer server(
      [&](const fetchtest::Request& r) {
        ++requests;
        if (r.target == "/badge/vip.png") return fetchtest::Respond(200, png);
        if (r.target == "/badge/page.png") return fetchtest::Respond(200, "<html>no picture</html>");
        return fetchtest::Respond(404, "");
      },
      tls.get());
  const std::string at = "127.0.0.1:" + std::to_string(server.Port()) + "/badge/";
  // The kept file carries the account number, so the icon of one account is not taken for
  // another's; here its presence on disk is what tells kept from not kept.
  const std::wstring icon =
      GetAvatarCacheDir().Std() + L"/vip_Level_" + std::to_wstring(m_uin) + L".png";
  const std::string iconFile(icon.begin(), icon.end());
  // The order of the cases matters. The first three run with no kept icon and must leave none, the
  // fourth stores one, and the fifth offers an address that is no picture but shows the kept icon,
  // with 0 requests. Moving the fifth up would make it behave like the third.
  const struct {
    std::string url;
    int requests;
    bool shown;
  } cases[] = {
      {"http://" + at + "vip.png", 0, false},    // never over plain http
      {"https://" + at + "missing.png", 1, false},
      {"https://" + at + "page.png", 1, false},  // not a picture: neither shown nor kept
      {"https://" + at + "vip.png", 1, true},
      {"https://" + at + "page.png", 0, true},   // the kept icon, without a transfer
  };
  for (const auto& c : cases) {
    tavlen::mobox::__tag_user_info_get_rsp info;
    info.tavlen_vip_info.tavlen_vip = true;
    info.tavlen_vip_info.tavlen_vip_img_url = c.url;
    m_centre->SetDiskUserInfo(info);
    requests = 0;
    frontendtest::RunOnUiLoop([&] {
      TavlenFetchStartup();  // as the host does, on the UI thread
      ZentSetCaFile(caFile.c_str());
      CConfigView* panel = Make<CConfigView>(L"ConfigWnd@ConfigView");
      ASSERT_TRUE(panel);
      auto image = Child<IVeldImage>(Root(panel), L"VipImgStatic");
      TurnUntil([&] { return !panel->LevelIconLoadingForTesting(); });
      EXPECT_FALSE(panel->LevelIconLoadingForTesting()) << c.url;
      EXPECT_EQ(c.requests, requests.load()) << c.url;
      EXPECT_EQ(c.shown ? L"OSRoot:" + icon : L"", ImageOf(image)) << c.url;
      EXPECT_EQ(c.shown, access(iconFile.c_str(), F_OK) == 0) << c.url;
      // The panel and its download go; the process's HTTP library stays started.
      boost::weak_ptr<CDiskView> gone = m_mgr->FindView(L"ConfigWnd@ConfigView");
      m_mgr->DestroyView(L"");
      // Removing the view is finished by tasks on this loop, so its turns are needed before the
      // weak pointer can expire. The library is shut down after that, when no panel is left that
      // could be loading.
      TurnUntil([&] { return gone.expired(); });
      EXPECT_TRUE(gone.expired());
      EXPECT_NE(nullptr, Http::Base::BigFileServiceForTesting());
      ZentSetCaFile(nullptr);
      TavlenFetchCleanup();
    });
  }
}

TEST_F(ConfigTest, ThePanelIsPlacedByModeAndHidesOutsideItsToggleSquare) {
  // A fixed work area makes the expected rectangle computable, and the cursor source reads a local
  // through a reference, so the test can move the pointer by assignment. Both sources must be
  // taken out at the end, because the local dies with the test.
  CConfigView::SetWorkAreaSource([] { return RECT{0, 0, 1920, 1040}; });
  POINT cursor{0, 0};
  CConfigView::SetCursorSource([&cursor] { return cursor; });
  frontendtest::RunOnUiLoop([&] {
    CConfigView* panel = Make<CConfigView>(L"ConfigWnd@ConfigView");
    auto root = Root(panel);
    // The tray reaches the panel through its anchored-panel interface.
    auto* anchored = dynamic_cast<ITrayAnchoredPanel*>(m_mgr->FindView(L"ConfigWnd@ConfigView").get());
    ASSERT_NE(nullptr, anchored);
    anchored->ShowNearTray(TRUE, 1, POINT{1900, 500});
    RECT r{};
    root->GetWindowRect(&r);
    EXPECT_EQ(250, r.right - r.left);
    EXPECT_EQ(490, r.bottom - r.top);
    // 1920 - 245 is 1675, and a width of 250 would end at 1925, 5 beyond the work area; moved back
    // inside, the panel starts at 1670. Vertically 500 + 490 is 990, less than 1040, so the top
    // stays.
    EXPECT_EQ(1920 - 250, r.left) << "245 from the right edge, then all of it inside";
    EXPECT_EQ(500, r.top);
    EXPECT_FALSE(root->IsHidden());
    EXPECT_FALSE(Child<IVeldElement>(root, L"ShowMainWnd")->IsHidden());

    // Mode 0 is the smaller form without the main-window entry: 240 by 450 at exactly the point
    // given, so its right edge is 540 and its bottom 650. The pointer positions tried below are
    // derived from these.
    panel->ShowNearTray(TRUE, 0, POINT{300, 200});
    root->GetWindowRect(&r);
    EXPECT_EQ(240, r.right - r.left);
    EXPECT_EQ(450, r.bottom - r.top);
    EXPECT_EQ(300, r.left);  // no clamp from the main window
    EXPECT_TRUE(Child<IVeldElement>(root, L"ShowMainWnd")->IsHidden());

    // The main window's configuration button lies on the toggle square: the panel stays.
    cursor = POINT{r.right - 90, r.top - 30};
    // With those edges the pointer is at 450,620, inside the square, and the auto-hide message is
    // ignored. The next try at 480,620 is 30 to the right, outside it, and the same message hides
    // the panel.
    veld::NodeOf(root)->SendVeldMessage(VeldMsg::kAutoHide, 0, 0);
    EXPECT_TRUE(panel->IsVisible());
    cursor = POINT{r.right - 60, r.top - 30};
    veld::NodeOf(root)->SendVeldMessage(VeldMsg::kAutoHide, 0, 0);
    EXPECT_FALSE(panel->IsVisible());
  });
  CConfigView::SetWorkAreaSource(nullptr);
  CConfigView::SetCursorSource(nullptr);
}

// The tray's panel near a tray at the bottom right and at the top right, and the settings window
// over a main window at the left, right and bottom edges, on screens of three sizes.
TEST_F(ConfigTest, TheTrayPanelAndTheSettingsWindowLieInsideTheScreen) {
  using frontendtest::InsideArea;
  for (const frontendtest::TestScreen& s : frontendtest::TestScreens()) {
    SCOPED_TRACE(s.Name());
    s.Use();
    const RECT area = s.Available();
    frontendtest::RunOnUiLoop([&] {
      CConfigView* panel = Make<CConfigView>(L"ConfigWnd@ConfigView");
      ASSERT_TRUE(panel);
      auto* anchored = dynamic_cast<ITrayAnchoredPanel*>(panel);
      // The tray's click point, raised by 480 as the tray does.
      for (POINT click : {POINT{s.width - 12, s.height - 10}, POINT{s.width - 12, 10}}) {
        // For a tray at the top the click is at y 10, so the point handed over is y -470, far
        // above the screen, and the panel must be moved down. In both cases it has to lie left of
        // the click, which is 12 from the right edge.
        anchored->ShowNearTray(TRUE, 1, POINT{click.x, click.y - 480});
        RECT r{};
        Root(panel)->GetWindowRect(&r);
        EXPECT_TRUE(InsideArea(r, area)) << "tray at y " << click.y;
        EXPECT_EQ(490, r.bottom - r.top);
      }
      // From the main window's configuration button, the main window at the right edge.
      anchored->ShowNearTray(TRUE, 0, POINT{s.width - 200, s.height - 300});
      RECT r{};
      Root(panel)->GetWindowRect(&r);
      EXPECT_TRUE(InsideArea(r, area));

      auto main = boost::make_shared<frontendtest::MainWindowStandIn>();
      main->Create(nullptr, nullptr);
      m_mgr->AddView(main);
      auto* settings = Make<CVurUrarSetting>(L"VurUrarSetting@VurUrarSetting");
      ASSERT_TRUE(settings);
      // The main window sits in the top left corner, then near the bottom right, then 60 beyond
      // the left edge, so following it blindly could put the settings window partly off screen.
      for (POINT at : {POINT{0, 0}, POINT{s.width - 420, s.height - 600}, POINT{-60, 200}}) {
        main->MoveTo(at.x, at.y);
        settings->Show(5);
        RECT shown{};
        Root(settings)->GetWindowRect(&shown);
        EXPECT_TRUE(InsideArea(shown, area)) << "main window at " << at.x << "," << at.y;
        // Shown again at a later state, the window keeps its place.
        settings->Show(5);
        RECT again{};
        Root(settings)->GetWindowRect(&again);
        EXPECT_EQ(shown.left, again.left);
        EXPECT_EQ(shown.top, again.top);
        // Hidden before the main window moves on, so that the next Show is a new showing and not a
        // repeated one.
        Root(settings)->SetHidden(TRUE);
      }
      m_mgr->DestroyView(L"");
    });
  }
  veld::SetScreenSource(nullptr);
}

TEST_F(ConfigTest, AnEntryClickHidesThePanelAndTheSyncEntryNeedsTheNetwork) {
  int syncActions = 0;
  // The panel reaches the sign-in code through these replaceable actions. The lambda counts in a
  // local, so an empty set goes back in before the test ends.
  configui::LoginActions actions;
  actions.hasLogin = [] { return true; };
  actions.doSyncAction = [&] { ++syncActions; };
  configui::SetLoginActions(actions);
  frontendtest::RunOnUiLoop([&] {
    CConfigView* panel = Make<CConfigView>(L"ConfigWnd@ConfigView");
    auto root = Root(panel);
    panel->ShowNearTray(TRUE, 0, POINT{10, 10});
    panel->OnNetStatusChanged(0);
    // The click hides the panel whether or not the action runs. With network status 0 the count
    // stays 0; after status 1 the same click brings it to 1.
    Node(root, L"SyncAction")->SendVeldMessage(VeldMsg::kClick, 0, 0);
    EXPECT_FALSE(panel->IsVisible());
    EXPECT_EQ(0, syncActions);
    panel->ShowNearTray(TRUE, 0, POINT{10, 10});
    panel->OnNetStatusChanged(1);
    Node(root, L"SyncAction")->SendVeldMessage(VeldMsg::kClick, 0, 0);
    EXPECT_EQ(1, syncActions);
    panel->OnSyncStatusChanged(L"MainFrame\\ic_pause.png", L"暂停同步");
    EXPECT_EQ(L"暂停同步", Text(Child<IVeldText>(root, L"SyncActionStatic")));
    // Pointer over an entry highlights it, leaving restores it.
    Node(root, L"VisitWebFrame")->SendVeldMessage(VeldMsg::kMouseEnter, 0, 0);
    EXPECT_EQ(L"ConfigHightLightFrame", Style(Child<IVeldElement>(root, L"VisitWebFrame")));
    Node(root, L"VisitWebFrame")->SendVeldMessage(VeldMsg::kMouseLeave, 0, 0);
    EXPECT_EQ(L"ConfigNormalFrame", Style(Child<IVeldElement>(root, L"VisitWebFrame")));
    // The settings entry opens the settings window (clicks on its text reach it through the
    // backend: config/tests/panel_clicks_test.cpp).
    Node(root, L"ChangeSyncPathFrame")->SendVeldMessage(VeldMsg::kClick, 0, 0);
    EXPECT_TRUE(m_mgr->FindView(L"VurUrarSetting@VurUrarSetting"));
  });
  configui::SetLoginActions(configui::LoginActions());
}

// ---- the settings window ----------------------------------------------------------------------

TEST_F(ConfigTest, TheSettingsWindowLoadsTheDefaultsAndOkWithoutAChangeStillWritesEverything) {
  frontendtest::RunOnUiLoop([&] {
    auto* settings = Make<CVurUrarSetting>(L"VurUrarSetting@VurUrarSetting");
    ASSERT_TRUE(settings);
    settings->Show(5);
    auto root = Root(settings);
    EXPECT_EQ(L"(3.0.0.688)", Text(Child<IVeldText>(root, L"CurrentVersionStatic")));
    EXPECT_TRUE(Child<IVeldCheckBox>(root, L"NotExitAppRadioBox")->GetCheck());
    EXPECT_FALSE(Child<IVeldCheckBox>(root, L"ExitAppRadioBox")->GetCheck());
    EXPECT_TRUE(Child<IVeldCheckBox>(root, L"ShowBubbleTipCbx")->GetCheck());
    EXPECT_FALSE(Child<IVeldCheckBox>(root, L"AutoCheckUpdateCheckBox")->GetCheck());
    // Apply waits for a change, while OK does not: pressing it with nothing edited still stores
    // the options and announces the proxy, which the expectations after the loop spell out.
    EXPECT_FALSE(Child<IVeldButton>(root, L"SettingApplyBtn")->IsEnabled());
    EXPECT_EQ(2u, Child<IVeldComboBox>(root, L"SettingProxyTypeCombox")->GetComboCount());
    EXPECT_FALSE(Child<IVeldEdit>(root, L"SettingProxyAddressEdit")->IsEnabled());
    Node(root, L"SettingSubmitBtn")->UserClick();
  });
  EXPECT_EQ(std::vector<int>{configlink::kProxyChange}, Requests());
  // Stored numbers do not follow the control states. The balloon box checked is stored as 0,
  // NotExitAppRadioBox as bCloseExit 1, and the update box left unchecked as bAutoUpgrade 1. The
  // next test turns each of them and gets 3, 0 and 0.
  EXPECT_EQ(0, Option(L"bShowBubbleTips"));
  EXPECT_EQ(1, Option(L"bCloseExit"));
  EXPECT_EQ(1, Option(L"bAutoUpgrade"));
  EXPECT_EQ(0, Option(L"bFluctuateWarning"));
  EXPECT_EQ(0u, m_proxy->m_nCurrentProxyType);
}

TEST_F(ConfigTest, ApplyingTheExitChoiceAndBalloonsStoresThem) {
  frontendtest::RunOnUiLoop([&] {
    auto root = Shown<CVurUrarSetting>(L"VurUrarSetting@VurUrarSetting");
    // The two choices exclude each other, as do the two balloon boxes: setting one clears its
    // partner without a second action by the user.
    Node(root, L"ExitAppRadioBox")->UserSetChecked(TRUE);
    EXPECT_FALSE(Child<IVeldCheckBox>(root, L"NotExitAppRadioBox")->GetCheck());
    Node(root, L"ShowNoTipCbx")->UserSetChecked(TRUE);
    EXPECT_FALSE(Child<IVeldCheckBox>(root, L"ShowBubbleTipCbx")->GetCheck());
    Node(root, L"AutoCheckUpdateCheckBox")->UserSetChecked(TRUE);
    EXPECT_TRUE(Child<IVeldButton>(root, L"SettingApplyBtn")->IsEnabled());
    Node(root, L"SettingApplyBtn")->UserClick();
    EXPECT_FALSE(Child<IVeldButton>(root, L"SettingApplyBtn")->IsEnabled());
  });
  EXPECT_EQ(0, Option(L"bCloseExit"));
  EXPECT_EQ(3, Option(L"bShowBubbleTips"));
  EXPECT_EQ(0, Option(L"bAutoUpgrade"));
}

// Mend: a refused proxy used to be followed by the close (OK) or by clearing the changed flag
// (apply), and the user's edits were lost.
TEST_F(ConfigTest, ARefusedProxyKeepsTheWindowOpenTheEditsAndTheChangedFlag) {
  veld::testing::SetModalScript(L"VurUrarSetting@notifyView", L"click OKBtn");
  // Stored beforehand so that a leak is visible: the test chooses ExitAppRadioBox, which would
  // store 0, and the value must still be 1 after the refusal.
  m_centre->SetUserOption(L"bCloseExit", 1);
  for (const wchar_t* button : {L"SettingSubmitBtn", L"SettingApplyBtn"}) {
    m_sent.clear();
    frontendtest::RunOnUiLoop([&] {
      auto* settings = Make<CVurUrarSetting>(L"VurUrarSetting@VurUrarSetting");
      settings->Show(5);
      auto root = Root(settings);
      Node(root, L"SettingProxyTypeCombox")->UserSelect(1);
      EXPECT_TRUE(Child<IVeldEdit>(root, L"SettingProxyAddressEdit")->IsEnabled());
      // An address without a port is what gets refused. The refusal holds back the whole window,
      // so the exit choice made next to it is not stored either.
      Child<IVeldEdit>(root, L"SettingProxyAddressEdit")->TypeText(L"proxy.example");
      Node(root, L"ExitAppRadioBox")->UserSetChecked(TRUE);
      // Earlier runs are still in the list, so the test compares with a starting count: exactly
      // one message must have appeared for this button.
      const size_t runs = veld::testing::ModalRunsForTesting().size();
      Node(root, button)->UserClick();
      ASSERT_EQ(runs + 1, veld::testing::ModalRunsForTesting().size()) << button;
      EXPECT_TRUE(m_mgr->FindView(L"VurUrarSetting@VurUrarSetting")) << button;
      EXPECT_FALSE(root->IsHidden());
      EXPECT_EQ(1, settings->IsChanged()) << button;
      EXPECT_TRUE(Child<IVeldButton>(root, L"SettingApplyBtn")->IsEnabled()) << button;
      EXPECT_EQ(L"proxy.example", Text(Child<IVeldEdit>(root, L"SettingProxyAddressEdit")));
      m_mgr->DestroyView(L"");
    });
    EXPECT_TRUE(m_sent.empty()) << button;
    EXPECT_EQ(1, Option(L"bCloseExit")) << button;
    EXPECT_EQ(0u, m_proxy->m_nCurrentProxyType);
  }
}

TEST_F(ConfigTest, AnHttpProxyWithAddressAndPortIsStoredAndSent) {
  frontendtest::RunOnUiLoop([&] {
    auto root = Shown<CVurUrarSetting>(L"VurUrarSetting@VurUrarSetting");
    Node(root, L"SettingProxyTypeCombox")->UserSelect(1);
    Child<IVeldEdit>(root, L"SettingProxyAddressEdit")->TypeText(L"10.0.0.8");
    // The test button needs both parts: with an address but no port it stays grey, and typing the
    // port enables it.
    EXPECT_FALSE(Child<IVeldButton>(root, L"ProxyTestBtn")->IsEnabled());
    Child<IVeldEdit>(root, L"SettingProxyPortEdit")->TypeText(L"3128");
    EXPECT_TRUE(Child<IVeldButton>(root, L"ProxyTestBtn")->IsEnabled());
    Node(root, L"SettingSubmitBtn")->UserClick();
  });
  EXPECT_EQ(std::vector<int>{configlink::kProxyChange}, Requests());
  // Type and records are stored apart: the current type says which record is in use, and
  // GetProxyOption reads the record of one type.
  EXPECT_EQ(1u, m_proxy->m_nCurrentProxyType);
  _STPROXYOPTION stored;
  m_proxy->GetProxyOption(ProxyConfig::PROXY_TYPE_HTTP, stored);
  EXPECT_EQ(L"10.0.0.8", stored.strAddress.Std());
  EXPECT_EQ(L"3128", stored.strPort.Std());
}

TEST_F(ConfigTest, ClosingAfterAChangeAsksAndNoSavesNothing) {
  veld::testing::SetModalScript(L"DiskSetting@notifyView", L"click CancelBtn");
  m_centre->SetUserOption(L"bCloseExit", 1);
  frontendtest::RunOnUiLoop([&] {
    auto root = Shown<CVurUrarSetting>(L"VurUrarSetting@VurUrarSetting");
    Node(root, L"ExitAppRadioBox")->UserSetChecked(TRUE);
    const size_t runs = veld::testing::ModalRunsForTesting().size();
    veld::NodeOf(root)->UserClose(2);
    EXPECT_EQ(runs + 1, veld::testing::ModalRunsForTesting().size());
  });
  EXPECT_TRUE(m_sent.empty());
  EXPECT_EQ(1, Option(L"bCloseExit"));
}

TEST_F(ConfigTest, ResetAsksWithItsTextAndSendsTheResetOnlyOnOk) {
  for (const wchar_t* answer : {L"click CancelBtn", L"click OKBtn"}) {
    std::wstring asked;
    // A hook rather than a script, because the question's text has to be read while the dialog
    // exists; the hook then plays the button click itself.
    veld::testing::SetModalHook(L"VurUrarMain@notifyView", [&](IVeldStandardWin* window) {
      asked = Text(Child<IVeldText>(window, L"WndTips"));
      veld::testing::RunScript(window, answer);
    });
    m_sent.clear();
    frontendtest::RunOnUiLoop([&] {
      auto root = Shown<CVurUrarSetting>(L"VurUrarSetting@VurUrarSetting");
      Node(root, L"ResetSyncButton")->UserClick();
      m_mgr->DestroyView(L"");
    });
    EXPECT_EQ(L"重置同步信息后将重新进行同步，您的文件不会丢失，但可能会出现冲突的副本，确定重置吗？",
              asked);
    if (std::wstring(answer) == L"click OKBtn")
      EXPECT_EQ(std::vector<int>{configlink::kResetSync}, Requests());
    else
      EXPECT_TRUE(m_sent.empty());
  }
}

// A proxy on loopback that answers late: its queue of connections is full, so a new connection
// opens only after the test lets the queued one in (and the caller's next try comes).
class LateProxy {
 public:
  // Makes a listener on a port the system picks: sin_port stays 0 through bind, and getsockname
  // then tells the real number. One connection of its own is opened at once to take the only place
  // in the queue.
  LateProxy() {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // On Linux a backlog of 0 still lets one finished connection wait. m_queued becomes that one,
    // and the opening packets of later callers are dropped, which leaves them retrying in SYN_SENT
    // instead of being refused.
    listen(m_listen, 0);
    socklen_t length = sizeof address;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(m_queued, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~LateProxy() {
    close(m_queued);
    close(m_listen);
    for (int s : m_accepted) close(s);
  }
  uint16_t Port() const { return m_port; }
  void Release() { m_accepted.push_back(accept(m_listen, nullptr, nullptr)); }
  // Whether a caller's connection is held: a socket to the port still in SYN_SENT.
  bool CallerHeld() const {
    // The kernel's table has a heading line, dropped first, then one line per socket with slot,
    // local address, remote address and state, addresses and ports in hex. For port 3128 the
    // remote field reads 0100007F:0C38; the part after the colon is parsed with base 16 and
    // compared with m_port.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = remote.find(':');
      if (state == "02" && colon != std::string::npos &&
          std::stoul(remote.substr(colon + 1), nullptr, 16) == m_port)
        return true;
    }
    return false;
  }

 private:
  int m_listen = -1, m_queued = -1;
  uint16_t m_port = 0;
  std::vector<int> m_accepted;
};

// A port on loopback where nothing listens.
uint16_t ClosedPort() {
  // The socket is bound so that the system hands out a free port, which is read back before the
  // socket is closed without listening. A connection to that port is then refused at once, as long
  // as nobody else takes it in between.
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

TEST_F(ConfigTest, TheProxyTestRunsOffTheUiLoopAndAnswersWhenTheProxyDoes) {
  LateProxy proxy;
  const uint16_t closed = ClosedPort();
  std::vector<std::wstring> answers;
  veld::testing::SetModalHook(L"VurUrarSetting@notifyView", [&](IVeldStandardWin* window) {
    answers.push_back(Text(Child<IVeldText>(window, L"WndTips")));
    veld::testing::RunScript(window, L"click OKBtn");
  });
  frontendtest::RunOnUiLoop([&] {
    auto root = Shown<CVurUrarSetting>(L"VurUrarSetting@VurUrarSetting");
    auto test = Child<IVeldButton>(root, L"ProxyTestBtn");
    Node(root, L"SettingProxyTypeCombox")->UserSelect(1);
    Child<IVeldEdit>(root, L"SettingProxyAddressEdit")->TypeText(L"127.0.0.1");
    Child<IVeldEdit>(root, L"SettingProxyPortEdit")->TypeText(std::to_wstring(proxy.Port()).c_str());
    Node(root, L"ProxyTestBtn")->UserClick();
    // The loop turns while the proxy keeps the answer; the button waits, typing goes on.
    TurnUntil([&] { return proxy.CallerHeld(); });
    ASSERT_TRUE(proxy.CallerHeld());
    int turns = 0;
    // A task that posts itself again until the counter is 50. Reaching 50 while the connection is
    // still held shows that the check does not block the loop. The pointer goes to a local, so the
    // test must wait for the last turn before it leaves.
    struct Turn : CTask {
      explicit Turn(int* n) : turns(n) {}
      void Run() override {
        if (++*turns < 50) CMessageLoop::Current()->PostTask(new Turn(turns), 0);
      }
      int* turns;
    };
    CMessageLoop::Current()->PostTask(new Turn(&turns), 0);
    TurnUntil([&] { return turns >= 50; });
    EXPECT_EQ(50, turns);
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(proxy.CallerHeld());
    EXPECT_FALSE(test->IsEnabled());
    Child<IVeldEdit>(root, L"SettingProxyNameEdit")->TypeText(L"kim");  // typing goes on
    // Typing can enable the test button, as the port does in an earlier test; while a check is
    // running it must stay grey, or a second check could start.
    EXPECT_FALSE(test->IsEnabled());
    proxy.Release();
    TurnUntil([&] { return !answers.empty(); });
    ASSERT_EQ(1u, answers.size());
    EXPECT_EQ(L"连接代理成功。", answers[0]);
    EXPECT_TRUE(test->IsEnabled());
    // Nothing listens: the test fails.
    Child<IVeldEdit>(root, L"SettingProxyPortEdit")->TypeText(std::to_wstring(closed).c_str());
    Node(root, L"ProxyTestBtn")->UserClick();
    TurnUntil([&] { return answers.size() == 2; });
    ASSERT_EQ(2u, answers.size());
    EXPECT_EQ(L"连接代理失败。", answers[1]);
    m_mgr->DestroyView(L"");
  });
  // A window closed before its answer comes gets nothing.
  LateProxy second;
  frontendtest::RunOnUiLoop([&] {
    auto root = Shown<CVurUrarSetting>(L"VurUrarSetting@VurUrarSetting");
    Node(root, L"SettingProxyTypeCombox")->UserSelect(1);
    Child<IVeldEdit>(root, L"SettingProxyAddressEdit")->TypeText(L"127.0.0.1");
    Child<IVeldEdit>(root, L"SettingProxyPortEdit")->TypeText(std::to_wstring(second.Port()).c_str());
    Node(root, L"ProxyTestBtn")->UserClick();
    boost::weak_ptr<CDiskView> gone = m_mgr->FindView(L"VurUrarSetting@VurUrarSetting");
    m_mgr->DestroyView(L"");
    // The window must be gone before the proxy lets the check finish; released earlier, the answer
    // could still find a window.
    TurnUntil([&] { return gone.expired(); });
    ASSERT_TRUE(gone.expired());
    second.Release();
    configui::WaitForProxyChecksForTesting();
    int left = 20;
    // The condition is asked 20 times and is true at the twentieth, which gives a posted answer
    // room to run. answers keeping its 2 entries shows that no box came for the closed window.
    TurnUntil([&] { return --left == 0; });  // the answer's turn comes and goes
  });
  EXPECT_EQ(2u, answers.size());
}

// ---- the proxy dialog -------------------------------------------------------------------------

TEST_F(ConfigTest, TheProxyDialogEnablesOkOnlyAfterASuccessfulApplyAndKeepsTheHttpRecord) {
  _STPROXYOPTION http;
  http.nType = 1;
  http.strAddress = L"10.1.1.1";
  http.strPort = L"8080";
  m_proxy->SetProxyOption(ProxyConfig::PROXY_TYPE_HTTP, http);
  m_proxy->m_nCurrentProxyType = 1;
  frontendtest::RunOnUiLoop([&] {
    auto root = Shown<CProxySettingView>(L"LoginPanel@ProxySetting");
    ASSERT_TRUE(root);
    EXPECT_FALSE(Child<IVeldButton>(root, L"SettingSubmitBtn")->IsEnabled());
    EXPECT_FALSE(Child<IVeldButton>(root, L"SettingApplyBtn")->IsEnabled());
    EXPECT_EQ(L"10.1.1.1", Text(Child<IVeldEdit>(root, L"SettingProxyAddressEdit")));
    Node(root, L"SettingProxyTypeCombox")->UserSelect(0);
    EXPECT_FALSE(Child<IVeldEdit>(root, L"SettingProxyAddressEdit")->IsEnabled());
    EXPECT_TRUE(Child<IVeldButton>(root, L"SettingApplyBtn")->IsEnabled());
    EXPECT_FALSE(Child<IVeldButton>(root, L"SettingSubmitBtn")->IsEnabled());
    // Apply is what stores the choice and unlocks OK; it greys itself until the next change.
    Node(root, L"SettingApplyBtn")->UserClick();
    EXPECT_TRUE(Child<IVeldButton>(root, L"SettingSubmitBtn")->IsEnabled());
    EXPECT_FALSE(Child<IVeldButton>(root, L"SettingApplyBtn")->IsEnabled());
    Node(root, L"SettingProxyTypeCombox")->UserSelect(1);  // back: the stored record again
    EXPECT_EQ(L"8080", Text(Child<IVeldEdit>(root, L"SettingProxyPortEdit")));
  });
  // Selecting HTTP again after the apply only shows the stored record. As it was not applied, the
  // current type remains 0, and the record itself outlived the switch to type 0.
  EXPECT_EQ(0u, m_proxy->m_nCurrentProxyType);
  _STPROXYOPTION kept;
  m_proxy->GetProxyOption(ProxyConfig::PROXY_TYPE_HTTP, kept);
  EXPECT_EQ(L"10.1.1.1", kept.strAddress.Std());
  EXPECT_TRUE(m_sent.empty());  // the dialog does not tell the daemon
}

// ---- the wildcard editor ----------------------------------------------------------------------

TEST_F(ConfigTest, TheEditorShowsTheStoredPatternsAndAddsAndDeletesBoxes) {
  m_data->SetWildcardsConfig({L"*.tmp", L"*.bak", L"~$*"});
  frontendtest::RunOnUiLoop([&] {
    auto root = Shown<CWildcardsWnd>(L"VurUrarMain@WildcardsWnd");
    ASSERT_TRUE(root);
    // Boxes are numbered from 0, and an unused one can be found although it is hidden; adding and
    // deleting shows or hides them. Three stored patterns fill 0 to 2 and leave number 3 hidden
    // with its delete control.
    auto hidden = [&](const wchar_t* name) { return Child<IVeldElement>(root, name)->IsHidden(); };
    EXPECT_EQ(L"~$*", Text(Child<IVeldEdit>(root, L"WildcardsEdit2")));
    EXPECT_FALSE(hidden(L"DeleteWildcardsStatic2"));
    EXPECT_TRUE(hidden(L"WildcardsEdit3"));
    EXPECT_TRUE(hidden(L"DeleteWildcardsStatic3"));
    Node(root, L"AddWildcardsConfigStatic")->UserClick();
    EXPECT_FALSE(hidden(L"WildcardsEdit3"));
    EXPECT_EQ(L"", Text(Child<IVeldEdit>(root, L"WildcardsEdit3")));
    EXPECT_FALSE(hidden(L"DeleteWildcardsStatic3"));
    Child<IVeldEdit>(root, L"WildcardsEdit3")->TypeText(L"*.swp");
    // Deleting moves the later text up instead of leaving a gap: box 2 held ~$*, takes *.swp from
    // box 3, and box 3, now unused, is hidden with its delete control.
    Node(root, L"DeleteWildcardsStatic2")->UserClick();
    EXPECT_EQ(L"*.swp", Text(Child<IVeldEdit>(root, L"WildcardsEdit2")));
    EXPECT_TRUE(hidden(L"WildcardsEdit3"));
    EXPECT_TRUE(hidden(L"DeleteWildcardsStatic3"));
  });
}

TEST_F(ConfigTest, SubmittingDropsBlanksAndRepeatsStoresAndMakesTheDaemonRestart) {
  veld::testing::SetModalScript(L"VurUrarMain@notifyView", L"click OKBtn");
  m_centre->SetServerSyncPathChanged(0);
  frontendtest::RunOnUiLoop([&] {
    auto root = Shown<CWildcardsWnd>(L"VurUrarMain@WildcardsWnd");
    // With no stored pattern one box shows, so three additions make four, numbers 0 to 3.
    for (int i = 0; i < 3; ++i) Node(root, L"AddWildcardsConfigStatic")->UserClick();
    // A leading blank counts as part of a pattern, so the second entry differs from the first and
    // is kept. The third repeats the first and the fourth is blanks only; both are dropped,
    // leaving two.
    const wchar_t* typed[] = {L"*.tmp", L" *.tmp", L"*.tmp", L"  "};
    for (int i = 0; i < 4; ++i)
      Child<IVeldEdit>(root, (L"WildcardsEdit" + std::to_wstring(i)).c_str())->TypeText(typed[i]);
    Node(root, L"SubmitBtn")->UserClick();
  });
  EXPECT_EQ((std::vector<CZentStringW>{L"*.tmp", L" *.tmp"}), m_data->GetWildcardsConfig());
  CZentStringW account;
  account.Format(L"%llu", static_cast<unsigned long long>(m_uin));
  EXPECT_EQ((std::vector<CZentStringW>{L"*.tmp", L" *.tmp"}), VurUrar::GetWildcardsConfig(account));
  EXPECT_EQ(std::vector<int>{configlink::kQuitDaemon}, Requests());
  EXPECT_EQ(1, m_centre->GetServerSyncPathChanged());

  // The same list again: nothing is stored, asked or sent.
  m_sent.clear();
  veld::testing::SetModalScript(L"VurUrarMain@notifyView", L"click CancelBtn");
  // An unchanged list must end before the question. The script would answer Cancel if it came, so
  // the count of modal runs is what proves that nothing was asked.
  const size_t runs = veld::testing::ModalRunsForTesting().size();
  frontendtest::RunOnUiLoop([&] {
    auto root = Shown<CWildcardsWnd>(L"VurUrarMain@WildcardsWnd");
    Node(root, L"SubmitBtn")->UserClick();
  });
  EXPECT_TRUE(m_sent.empty());
  EXPECT_EQ(runs, veld::testing::ModalRunsForTesting().size());
}

TEST_F(ConfigTest, ClearingEveryBoxSavesTheEmptyListWithoutAskingAndDecliningKeepsTheEditor) {
  m_data->SetWildcardsConfig({L"*.tmp"});
  veld::testing::SetModalScript(L"VurUrarMain@notifyView", L"click CancelBtn");
  frontendtest::RunOnUiLoop([&] {
    auto root = Shown<CWildcardsWnd>(L"VurUrarMain@WildcardsWnd");
    Child<IVeldEdit>(root, L"WildcardsEdit0")->TypeText(L"*.log");
    Node(root, L"SubmitBtn")->UserClick();  // declined: the editor stays with the edit
    EXPECT_TRUE(m_mgr->FindView(L"VurUrarMain@WildcardsWnd"));
    EXPECT_EQ(L"*.log", Text(Child<IVeldEdit>(root, L"WildcardsEdit0")));
    // A box with a single blank counts as empty, so this submit clears the list. The number of
    // modal runs does not move: an empty list is saved without the question that was declined
    // before.
    Child<IVeldEdit>(root, L"WildcardsEdit0")->TypeText(L" ");
    const size_t runs = veld::testing::ModalRunsForTesting().size();
    Node(root, L"SubmitBtn")->UserClick();
    EXPECT_EQ(runs, veld::testing::ModalRunsForTesting().size());
  });
  EXPECT_TRUE(m_data->GetWildcardsConfig().empty());
  EXPECT_EQ(std::vector<int>{configlink::kQuitDaemon}, Requests());
}

// ---- the support window -----------------------------------------------------------------------

TEST_F(ConfigTest, TheSupportWindowLoadsThePageAnswersItsCallsAndIsGoneAfterItsCloseBox) {
  frontendtest::RunOnUiLoop([&] {
    auto root = Shown<CVeldView>(L"AdviceSupport@AdviceSupport");
    ASSERT_TRUE(root);
    auto web = Child<IVeldWebCtrl>(root, L"SupportContent");
    ASSERT_TRUE(web);
    BSTR location = nullptr;
    web->GetLocation(&location);
    EXPECT_EQ(0u, veld::TextOf(location).find(L"https://tavlen.zenvoro.com/support?"));
    SysFreeString(location);
    // Both page calls are answered with S_OK and neither takes the window away; despite its name,
    // JSCloseWnd does not remove the view from the manager.
    EXPECT_EQ(S_OK, web->InvokeFromPage(L"JSCloseWnd", nullptr, nullptr));
    EXPECT_EQ(S_OK, web->InvokeFromPage(L"GetClientLog", nullptr, nullptr));
    EXPECT_TRUE(m_mgr->FindView(L"AdviceSupport@AdviceSupport"));
    CZentComPtr<IVeldStandardWin> window;
    root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    EXPECT_NE(0, window->GetShowState());
    m_mgr->FindView(L"AdviceSupport@AdviceSupport")->Show(0);  // hides without destroying
    EXPECT_EQ(0, window->GetShowState());
    EXPECT_FALSE(root->IsDestroyed());
    m_mgr->FindView(L"AdviceSupport@AdviceSupport")->Show(5);
    veld::NodeOf(root)->UserClose(2);
    // Closing by the box removes the view on a later turn, unlike Show(0) above, which leaves the
    // element alive and lets Show(5) bring it back.
    TurnUntil([&] { return !m_mgr->FindView(L"AdviceSupport@AdviceSupport"); });
    EXPECT_FALSE(m_mgr->FindView(L"AdviceSupport@AdviceSupport"));
  });
}

// ---- the service notices ----------------------------------------------------------------------

// A main window for the notices to open over and the bar to sit in: a plain window.
class CTestMainWindow : public CVeldView {
 public:
  explicit CTestMainWindow(const CZentStringW& id) : CVeldView(id) {}
  ~CTestMainWindow() override {
    if (m_root) m_root->Destroy();
  }
  void CreateInternal(void*) override {
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:DialogWnd.xml|MessageWnd", &m_root);
  }
  void GetRootElement(IVeldElement** root) override {
    if (root && m_root) m_root.CopyTo(root);
  }

 private:
  CZentComPtr<IVeldElement> m_root;
};

class NoticeTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // The notices hear answers through the delegate's signals, so a delegate must exist before
    // Start. The loop is held in a shared pointer and outlives the delegate, which was given its
    // raw address.
    m_loop = std::make_shared<CMessageLoopUI>();
    m_delegate.reset(new CDiskDelegate(m_loop.get()));
    m_centre->SetServiceAdjustTips(
        R"({"title":"服务条款更新","tips":"请阅读新的服务条款。","text":"查看详情","url":"https://tavlen.zenvoro.com/terms"})");
    m_centre->SetServiceAdjustTipsVipRenewal(
        R"({"normal":{"title":"会员续费","tips":"续费享更多空间","text":"立即续费","url":"https://tavlen.zenvoro.com/vip"},)"
        R"("overCapacity":{"title":"空间超出","tips":"空间已超出","text":"去扩容","url":"https://tavlen.zenvoro.com/cap"}})");
    // $LINK$ in warningText is where the days go: with 60 left it reads 60天后将清理文件. The empty
    // warningBarText makes the bar use that text too, cut before its last comma, which drops
    // 请及时处理.
    m_centre->SetServerFreezingTips(
        R"({"title":"账号已冻结","warningText":"您的账号已冻结，$LINK$后将清理文件，请及时处理","warningBarText":"",)"
        R"("buttonText":"购买空间","buttonUrl":"https://tavlen.zenvoro.com/buy","explainText1":"空间超出后账号被冻结。",)"
        R"("explainText2":"详见$LINK$","ruleLink":"冻结规则","ruleUrl":"https://tavlen.zenvoro.com/rule"})");
  }
  void TearDown() override {
    // The manager and the views are let go inside a running loop, because removing views posts
    // tasks. The factory follows once the views are gone, then the delegate and last the loop it
    // points to.
    InLoop([&] {
      m_notices.Release();
      m_mgr->DestroyView(L"");
    });
    m_factory.reset();
    m_delegate.reset();
    m_loop.reset();
    ConfigTest::TearDown();
  }
  // A loop runs once: every step gets a loop of its own (the delegate keeps the first one,
  // which never runs; the replies here are raised by the test itself).
  void InLoop(const std::function<void()>& body) { frontendtest::RunOnUiLoop(body); }
  // The manager as the host registers it, started from the main window.
  void Start(HWND mainWindow = nullptr) {
    // Creates the manager by class id and starts it. A null window gives the notices no owner;
    // tests that check for a blocked main window pass its handle.
    Util::Core::CreateObject(ClsidServiceNotifyMgr(), __uuidof(IServiceNotifyMgr),
                             reinterpret_cast<void**>(&m_notices));
    ASSERT_TRUE(m_notices);
    m_notices->Init(mainWindow);
  }
  // Builds a reply with the one terms item. ret is the item's own result: with 0 the value counts,
  // even an empty one, while with 1 the item is passed over and no notice follows.
  void AnswerTerms(const char* value, int ret = 0) {
    NetAPI::CCloudConfigGetRsp rsp;
    NetAPI::CCloudConfigItem item;
    item.key = "TAV_SERVICE_TERMS_AGREED";
    item.value = value;
    item.ret = ret;
    rsp.items.push_back(item);
    // The listeners run inside this call. When the answer opens a modal notice, the call returns
    // after that notice has closed, so what should happen while it shows has to be set with
    // WhileNoticeShows beforehand.
    m_delegate->m_CloudConfigGetComplete(NetAPI::CCloudConfigGetReq(), rsp);
  }
  void AnswerNotion(int actId, const char* url = "") {
    tavlen::act::__tag_act_get_notion_rsp rsp;
    rsp.popup_act_id = actId;
    rsp.popup_url = url;
    m_delegate->m_ActGetNotionComplete(rsp);
  }
  // Names of the notice panels now in the window's container; empty when no notice is chosen. It
  // hides the Shown template of ConfigTest, so a test of this class that needs that one has to
  // name the base.
  static std::vector<std::wstring> Shown(IVeldElement* window) {
    std::vector<std::wstring> names;
    auto container = Child<IVeldElement>(window, L"container");
    for (ULONG i = 0; container && i < container->GetChildCount(); ++i) {
      CZentComPtr<IVeldElement> c;
      container->GetChild(i, &c);
      BSTR name = nullptr;
      c->GetName(&name);
      names.push_back(veld::TextOf(name));
      SysFreeString(name);
    }
    return names;
  }
  static bool WindowShown(IVeldElement* window) {
    CZentComPtr<IVeldStandardWin> win;
    if (window) window->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&win));
    return win && win->GetShowState() != 0 && !window->IsHidden();
  }
  CZentComPtr<IVeldElement> ControlIn(IVeldElement* window, const wchar_t* name) {
    return Child<IVeldElement>(window, name);
  }
  // The main window, shown (its view class registered for the test's life); the notices'
  // owner.
  CZentComPtr<IVeldElement> ShowMainWindow() {
    if (!m_factory) {
      auto* views = new CVeldViewFactory;
      views->AddCreator(L"VurUrarMain", &CVeldViewFactory::CreateOf<CTestMainWindow>);
      m_factory.reset(new CDiskViewFactory(views));
    }
    DiskViewPtr main = m_mgr->CreateView(L"MainWindow@VurUrarMain", nullptr, nullptr);
    auto root = Root(dynamic_cast<CVeldView*>(main.get()));
    CZentComPtr<IVeldStandardWin> window;
    if (root) root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    if (window) window->ShowWindow(5);
    return root;
  }
  // What a person does while the notice window is up (its modal run); run again at every run.
  static void WhileNoticeShows(std::function<void(IVeldStandardWin*)> steps) {
    veld::testing::SetModalHook(L"ServiceNotify@NotifyWnd", std::move(steps));
  }
  static bool IsModal(IVeldElement* window) {
    CZentComPtr<IVeldStandardWin> win;
    if (window) window->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&win));
    return win && win->IsModal();
  }

  std::shared_ptr<CMessageLoopUI> m_loop;
  std::unique_ptr<CDiskDelegate> m_delegate;
  CZentComPtr<IServiceNotifyMgr> m_notices;
  std::unique_ptr<CDiskViewFactory> m_factory;
};

TEST_F(NoticeTest, AgreedTermsShowNothingAndOutstandingOnesShowTheSummaryThatCannotBeClosed) {
  InLoop([&] {
    Start();
    AnswerTerms("1");
    // The window exists even when no notice is due; it is empty and not shown, so the test looks
    // at its contents and its state, not at the pointer alone.
    IVeldElement* window = ServiceNoticeWindowForTesting();
    ASSERT_TRUE(window);
    EXPECT_TRUE(Shown(window).empty());
    EXPECT_FALSE(WindowShown(window));
  });
  EXPECT_EQ((std::vector<int>{configlink::kCloudConfigGet, configlink::kActGetNotion}),
            Requests());
  // Only 1 means agreed. 0, an empty text, another number and a letter each lead to the notice,
  // all with ret 0.
  for (const char* value : {"0", "", "2", "x"}) {
    m_sent.clear();
    int runs = 0;
    InLoop([&] {
      m_notices.Release();
      ResetServiceNotifyForTesting();
      auto main = ShowMainWindow();
      ASSERT_TRUE(main);
      Start(main->GetHWND());
      // The summary opens modally over the main window: the answer's call returns once it
      // closed, and the main window takes no input meanwhile.
      WhileNoticeShows([&](IVeldStandardWin* shown) {
        ++runs;
        IVeldElement* window = ServiceNoticeWindowForTesting();
        ASSERT_EQ(static_cast<IVeldElement*>(shown), window);
        EXPECT_TRUE(IsModal(window));
        EXPECT_FALSE(main->IsEnabled());
        EXPECT_EQ(std::vector<std::wstring>{L"sample"}, Shown(window)) << value;
        EXPECT_TRUE(WindowShown(window));
        EXPECT_EQ(L"服务条款更新", Text(Child<IVeldText>(window, L"titleText")));
        veld::NodeOf(window)->UserClose(2);  // vetoed: the terms must be answered
        EXPECT_TRUE(WindowShown(window)) << value;
        EXPECT_TRUE(IsModal(window));
        m_notices->Uninit();  // the UI quits
      });
      AnswerTerms(value);
      EXPECT_FALSE(WindowShown(ServiceNoticeWindowForTesting()));
      EXPECT_TRUE(main->IsEnabled());
      m_mgr->DestroyView(L"");
    });
    EXPECT_EQ(1, runs) << value;
  }
}

// Mend: the local drive service answers the terms item with ret 1 and an empty value, which
// read as "not agreed" and showed a notice that could not be closed at every start.
TEST_F(NoticeTest, AnItemTheServiceDidNotAnswerShowsNoNotice) {
  InLoop([&] {
    Start();
    // An empty value with ret 0 opened the notice in the test above; the same value with ret 1
    // must not, because the service gave no answer for the item.
    AnswerTerms("", 1);
    IVeldElement* window = ServiceNoticeWindowForTesting();
    ASSERT_TRUE(window);
    EXPECT_TRUE(Shown(window).empty());
    EXPECT_FALSE(WindowShown(window));
    // A later answer of the same request is still heard.
    bool heard = false;
    WhileNoticeShows([&](IVeldStandardWin*) {
      heard = Shown(ServiceNoticeWindowForTesting()) == std::vector<std::wstring>{L"sample"};
      m_notices->Uninit();
    });
    AnswerTerms("0");
    EXPECT_TRUE(heard);
  });
}

TEST_F(NoticeTest, TheDetailIsReadThenAgreedAndANonMemberSeesTheRenewal) {
  WhileNoticeShows([&](IVeldStandardWin*) {
    IVeldElement* window = ServiceNoticeWindowForTesting();
    ASSERT_TRUE(window);
    // moreBtn replaces the summary by the detail in the same window, so the container holds one
    // panel at a time.
    veld::NodeOf(Child<IVeldElement>(window, L"moreBtn"))->UserClick();
    EXPECT_EQ(std::vector<std::wstring>{L"detail"}, Shown(window));
    auto detail = Child<IVeldElement>(window, L"detail");
    CZentComPtr<IVeldWebCtrl> web = Child<IVeldWebCtrl>(window, L"webContent");
    BSTR location = nullptr;
    web->GetLocation(&location);
    EXPECT_EQ(L"https://tavlen.zenvoro.com/terms", veld::TextOf(location));
    SysFreeString(location);
    SIZE collapsed{};
    detail->GetSize(&collapsed);
    // The page reports the reader reached its end: the read box and enter button count.
    web->InvokeFromPage(L"OnDomScrollEnd", nullptr, nullptr);
    SIZE expanded{};
    detail->GetSize(&expanded);
    // Reaching the end of the page makes the panel 64 taller to hold the read box and the enter
    // button. The button still waits for the box to be checked, so the user goes through scroll,
    // check and enter in that order.
    EXPECT_EQ(collapsed.cy + 64, expanded.cy);
    EXPECT_FALSE(Child<IVeldButton>(window, L"enterBtn")->IsEnabled());
    veld::NodeOf(Child<IVeldElement>(window, L"readCheckBox"))->UserSetChecked(TRUE);
    EXPECT_TRUE(Child<IVeldButton>(window, L"enterBtn")->IsEnabled());
    veld::NodeOf(Child<IVeldElement>(window, L"enterBtn"))->UserClick();
    EXPECT_EQ(std::vector<std::wstring>{L"activity"}, Shown(window));
    EXPECT_EQ(L"会员续费", Text(Child<IVeldText>(Child<IVeldElement>(window, L"activity"),
                                                 L"titleText")));
    EXPECT_TRUE(IsModal(window));  // the same run: the window's content changed
    // closeBtn is looked up inside the activity panel, not in the whole window, since the
    // space-limit notice has a button of the same name.
    veld::NodeOf(Child<IVeldElement>(Child<IVeldElement>(window, L"activity"), L"closeBtn"))
        ->UserClick();
    EXPECT_FALSE(WindowShown(window));
  });
  InLoop([&] {
    Start();
    AnswerTerms("0");  // returns once the renewal notice was closed
    EXPECT_FALSE(WindowShown(ServiceNoticeWindowForTesting()));
  });
  // One modal run covers summary, detail and renewal. The agreement goes out to the service as the
  // third request.
  EXPECT_EQ(1u, veld::testing::ModalRunsForTesting().size());
  EXPECT_EQ((std::vector<int>{configlink::kCloudConfigGet, configlink::kActGetNotion,
                              configlink::kCloudConfigSet}),
            Requests());
}

TEST_F(NoticeTest, TheNotionsSpaceFullWarningShowsAndIsReported) {
  WhileNoticeShows([&](IVeldStandardWin*) {
    IVeldElement* window = ServiceNoticeWindowForTesting();
    EXPECT_EQ(std::vector<std::wstring>{L"spacelimit"}, Shown(window));
    EXPECT_TRUE(WindowShown(window));
    EXPECT_FALSE(Child<IVeldElement>(window, L"moreBtn0")->IsHidden());  // not a member
    EXPECT_TRUE(Child<IVeldElement>(window, L"moreBtn1")->IsHidden());
    veld::NodeOf(Child<IVeldElement>(Child<IVeldElement>(window, L"spacelimit"), L"closeBtn"))
        ->UserClick();
    EXPECT_FALSE(WindowShown(window));
  });
  InLoop([&] {
    Start();
    AnswerTerms("1");
    // The notion comes after the agreed terms; act id 2 chooses this warning, while id 1 in the
    // next test chooses the coupon offer.
    AnswerNotion(2);
    EXPECT_FALSE(WindowShown(ServiceNoticeWindowForTesting()));
  });
  EXPECT_EQ(1u, veld::testing::ModalRunsForTesting().size());
  EXPECT_EQ((std::vector<std::string>{"tavlen_spacefull_popup_show",
                                      R"(tavlen_spacefull_popup_click {"btnname":"close"})"}),
            m_reports);
}

// Mend: addresses a page or the notion hands over reach the browser only through the
// service-notify template and only when they are web addresses.
TEST_F(NoticeTest, PageAddressesReachTheBrowserOnlyAsWebAddressesThroughTheTemplate) {
  // Addresses with the schemes javascript, file and zenvoro come back empty. A web address is
  // percent-encoded into s_url, so its own ? and & cannot be taken for parts of the outer address.
  EXPECT_TRUE(configui::ServiceNotifyUrl(L"javascript:alert(1)", false).IsEmpty());
  EXPECT_TRUE(configui::ServiceNotifyUrl(L"file:///etc/passwd", false).IsEmpty());
  EXPECT_TRUE(configui::ServiceNotifyUrl(L"zenvoro:open", false).IsEmpty());
  const CZentStringW url = configui::ServiceNotifyUrl(L"https://shop.example/a?b=1&c=2", false);
  EXPECT_EQ(0u, url.Std().find(L"https://tavlen.zenvoro.com/notify?s_url=https%3A%2F%2Fshop.example%2Fa%3Fb%3D1%26c%3D2&"))
      << url.Std();
  // The mark joins with ? when the address has no query and with & when it has one; the last
  // argument decides between the endings novip and vip.
  EXPECT_EQ("https://a/b?aid=tv_desk_list_space_couponpop_novip",
            AppendMemberAid("https://a/b", "tv_desk_list_space_couponpop_", false));
  EXPECT_EQ("https://a/b?x=1&aid=tv_desk_list_space_couponpop_vip",
            AppendMemberAid("https://a/b?x=1", "tv_desk_list_space_couponpop_", true));

  frontendtest::OpenedAddresses opened;
  InLoop([&] {
    Start();
    AnswerTerms("1");
    AnswerNotion(1, "file:///etc/passwd");  // the offer page itself is refused
    CZentComPtr<IVeldWebCtrl> coupon =
        Child<IVeldWebCtrl>(ServiceNoticeControlForTesting(L"coupon"), L"content");
    ASSERT_TRUE(coupon);
    BSTR location = nullptr;
    coupon->GetLocation(&location);
    EXPECT_EQ(L"", veld::TextOf(location));
    SysFreeString(location);
  });
  InLoop([&] {
    m_notices.Release();
    ResetServiceNotifyForTesting();
    Start();
    AnswerTerms("1");
    AnswerNotion(1, "https://shop.example/offer");
    CZentComPtr<IVeldWebCtrl> coupon =
        Child<IVeldWebCtrl>(ServiceNoticeControlForTesting(L"coupon"), L"content");
    ASSERT_TRUE(coupon);
    BSTR location = nullptr;
    coupon->GetLocation(&location);
    EXPECT_EQ(0u, veld::TextOf(location).find(
                      L"https://tavlen.zenvoro.com/notify?s_url=https%3A%2F%2Fshop.example%2Foffer&"));
    SysFreeString(location);
    bool shown = false;
    WhileNoticeShows([&](IVeldStandardWin*) {
      shown = true;
      EXPECT_EQ(std::vector<std::wstring>{L"coupon"}, Shown(ServiceNoticeWindowForTesting()));
      // Each call is answered with S_OK, refused or not, so the return value does not tell which
      // address got out; opened.Lines() does.
      for (const wchar_t* target : {L"javascript:alert(1)", L"file:///etc/passwd",
                                    L"https://shop.example/coupon"}) {
        // The page hands its argument as a BSTR variant. A DISPPARAMS with one argument and no
        // named ones imitates a script call; the string belongs to the test and is freed after the
        // call.
        VARIANT arg{};
        arg.vt = VT_BSTR;
        arg.bstrVal = SysAllocString(target);
        DISPPARAMS params{&arg, nullptr, 1, 0};
        EXPECT_EQ(S_OK, coupon->InvokeFromPage(L"WebOpen", &params, nullptr));
        SysFreeString(arg.bstrVal);
      }
      VARIANT number{};
      number.vt = VT_I4;
      number.lVal = 7;
      DISPPARAMS params{&number, nullptr, 1, 0};
      coupon->InvokeFromPage(L"WebOpen", &params, nullptr);  // not text: nothing
      EXPECT_EQ(DISP_E_UNKNOWNNAME, coupon->InvokeFromPage(L"WebOther", nullptr, nullptr));
      EXPECT_TRUE(WindowShown(ServiceNoticeWindowForTesting()));  // a link leaves it open
      coupon->InvokeFromPage(L"WebClose", nullptr, nullptr);
    });
    coupon->InvokeFromPage(L"WebReady", nullptr, nullptr);
    // The offer must not open inside the page's own call, as the modal run would then be nested in
    // it.
    EXPECT_FALSE(shown);
    // The offer shows on a later turn of the loop.
    TurnUntil([&] { return shown; });
    EXPECT_TRUE(shown);
    EXPECT_FALSE(WindowShown(ServiceNoticeWindowForTesting()));
  });
  EXPECT_EQ((std::vector<std::string>{"tavlen_coupon_send_show", "tavlen_coupon_send_click"}),
            m_reports);
  // Four WebOpen calls leave one line, the https one. The member mark was added before the
  // encoding, so it stands inside s_url as %3Faid%3D and not as a parameter of the outer address.
  // The click report likewise appears once.
  const std::vector<std::string> lines = opened.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0u, lines[0].find("https://tavlen.zenvoro.com/notify?s_url=https%3A%2F%2Fshop.example%2Fcoupon%3Faid%3Dtv_desk_list_space_couponpop_novip"))
      << lines[0];
}

TEST_F(NoticeTest, AFrozenAccountGetsTheRedBarWhoseLinkShowsTheWindowAgainAndStatusZeroEndsIt) {
  CZentComPtr<IUnknown> logic;
  Util::Core::CreateObject(ClsidWarningTipsLogic(), __uuidof(IWarningTipsLogic),
                           reinterpret_cast<void**>(&logic));
  ASSERT_TRUE(logic);
  Util::Core::GetPlatformCore()->RegisterService(__uuidof(IWarningTipsLogic), logic);
  m_centre->SetUserStatus(1);
  // 60 days left is still the red form; the next test shows that 61 gives the normal one, so the
  // limit lies between them.
  m_centre->SetUserLeftDays(60);
  InLoop([&] {
    auto root = ShowMainWindow();
    ASSERT_TRUE(root);
    Start(root->GetHWND());
    int runs = 0;
    // The freezing-warning window opens modally over the main window, twice: after the
    // answer, and again from the bar's link.
    veld::testing::SetModalHook(L"FreezeTipWnd", [&](IVeldStandardWin* shown) {
      ++runs;
      IVeldElement* window = FreezeTipsWindowForTesting();
      ASSERT_EQ(static_cast<IVeldElement*>(shown), window);
      EXPECT_TRUE(IsModal(window));
      EXPECT_FALSE(root->IsEnabled());
      // The first run checks the red form and closes the window as a user would. The second,
      // opened from the bar's link, goes on below and plays the account being released.
      if (runs == 1) {
        EXPECT_EQ(L"RedBackGround", Style(Child<IVeldElement>(window, L"container")));
        EXPECT_EQ(L"#FFFFFF", Attr(Child<IVeldElement>(window, L"title"), L"color"));
        veld::NodeOf(window)->UserClose(2);  // the user closes it
        return;
      }
      // Status 0 afterwards: the bar goes, the window closes, the sync starts.
      m_notices->RefreshUserStatus();
      // The reply is raised within the modal run: it removes the bar and the window while this
      // hook is still on the stack, which is why window must not be used after it.
      tavlen::mobox::__tag_user_info_get_rsp info;
      info.retcode = 0;
      info.clean_info.user_status = 0;
      m_delegate->m_UserInfoGet(info);
      EXPECT_FALSE(Child<IVeldText>(root, L"1"));
      EXPECT_EQ(nullptr, FreezeTipsWindowForTesting());
    });
    AnswerTerms("1");
    EXPECT_EQ(1, runs);
    EXPECT_TRUE(root->IsEnabled());
    // The bar: the red form with white texts, the days in the text and the link after it.
    auto text = Child<IVeldText>(root, L"0");
    auto link = Child<IVeldText>(root, L"1");
    ASSERT_TRUE(text && link);
    // The bar is reached by climbing from its text: first the row, then the content, then the
    // element that carries the background style.
    CZentComPtr<IVeldElement> row, content, bar;
    text->GetParent(&row);
    row->GetParent(&content);
    content->GetParent(&bar);
    EXPECT_EQ(L"RedBackGround", Style(bar));
    EXPECT_FALSE(bar->IsHidden());
    // The fallback text with the days, cut before its last comma.
    EXPECT_EQ(L"您的账号已冻结，60天后将清理文件", Text(text));
    EXPECT_EQ(L"了解详情", Text(link));
    EXPECT_EQ(L"RichStaticEx_WhiteLink", Style(link));
    EXPECT_EQ(L"#FFFFFF", Attr(text, L"color"));
    EXPECT_EQ(L"#FFFFFF", Attr(link, L"color"));
    veld::NodeOf(link)->UserClick();  // the freezing-warning window comes again
    EXPECT_EQ(2, runs);
    EXPECT_TRUE(root->IsEnabled());
    EXPECT_FALSE(Child<IVeldText>(root, L"1"));
    EXPECT_EQ(nullptr, FreezeTipsWindowForTesting());
  });
  // Order and arguments both count: two requests at the start, the status asked again by
  // RefreshUserStatus, and the sync start with -1 once status 0 has arrived.
  EXPECT_EQ((std::vector<Sent>{{configlink::kCloudConfigGet, 0},
                               {configlink::kActGetNotion, 0},
                               {configlink::kUserInfoGet, 0},
                               {configlink::kSyncStart, -1}}),
            m_sent);
  Util::Core::GetPlatformCore()->RegisterService(__uuidof(IWarningTipsLogic), nullptr);
}

TEST_F(NoticeTest, SixtyOneDaysGiveTheNormalFormAndAStatusTwoReplyChangesNothing) {
  CZentComPtr<IUnknown> logic;
  Util::Core::CreateObject(ClsidWarningTipsLogic(), __uuidof(IWarningTipsLogic),
                           reinterpret_cast<void**>(&logic));
  Util::Core::GetPlatformCore()->RegisterService(__uuidof(IWarningTipsLogic), logic);
  m_centre->SetUserLeftDays(61);
  // No user status is set here, so the terms answer does not open the window by itself;
  // ShowFreezeTips opens it and the hook runs once.
  veld::testing::SetModalHook(L"FreezeTipWnd", [&](IVeldStandardWin*) {
    IVeldElement* window = FreezeTipsWindowForTesting();
    ASSERT_TRUE(window);
    EXPECT_EQ(L"NormalBackGround", Style(Child<IVeldElement>(window, L"container")));
    EXPECT_EQ(L"您的账号已冻结，<a>61天</a>后将清理文件，请及时处理",
              Text(Child<IVeldElement>(window, L"describe")));
    // The requests of the start are cleared, so the list at the end holds just the status request
    // made in this hook.
    m_sent.clear();
    m_notices->RefreshUserStatus();
    tavlen::mobox::__tag_user_info_get_rsp info;
    // Status 2 leaves the window open and sends no sync start; with 0 in its place the window
    // would close as in the test above.
    info.clean_info.user_status = 2;
    m_delegate->m_UserInfoGet(info);
    EXPECT_EQ(window, FreezeTipsWindowForTesting());
    EXPECT_TRUE(IsModal(window));
    veld::NodeOf(window)->UserClose(2);
  });
  InLoop([&] {
    Start();
    AnswerTerms("1");
    m_notices->ShowFreezeTips();
  });
  EXPECT_EQ(1u, veld::testing::ModalRunsForTesting().size());
  EXPECT_EQ(std::vector<int>{configlink::kUserInfoGet}, Requests());
  Util::Core::GetPlatformCore()->RegisterService(__uuidof(IWarningTipsLogic), nullptr);
}

// Mend: the frozen-account page's window took the desktop's Alt+F4 for itself and never gave
// it back; now it registers no global hot key, and its page's addresses go through the
// template like every notice's.
TEST_F(NoticeTest, TheFrozenAccountPageTakesNoHotKeyAndOpensOnlyWebAddresses) {
  frontendtest::OpenedAddresses opened;
  InLoop([&] {
    CFreezedTipWndV2 page;
    page.Create();
    ASSERT_TRUE(page.Web());
    EXPECT_EQ(0, winplat::HotKeyRegistrationsForTesting());
    page.Load(nullptr);
    BSTR location = nullptr;
    page.Web()->GetLocation(&location);
    EXPECT_EQ(0u, veld::TextOf(location).find(L"https://tavlen.zenvoro.com/frozen?"));
    SysFreeString(location);
    for (const wchar_t* target : {L"file:///etc/shadow", L"https://tavlen.zenvoro.com/buy"}) {
      VARIANT arg{};
      arg.vt = VT_BSTR;
      arg.bstrVal = SysAllocString(target);
      DISPPARAMS params{&arg, nullptr, 1, 0};
      EXPECT_EQ(S_OK, page.Web()->InvokeFromPage(L"FreezeBuy", &params, nullptr));
      SysFreeString(arg.bstrVal);
    }
    // Two refreshes send two status requests. The answer is awaited through a subscription that
    // ends with status 0, together with the window; status 2 leaves the window up.
    page.Web()->InvokeFromPage(L"FreezeRefresh", nullptr, nullptr);
    page.Web()->InvokeFromPage(L"FreezeRefresh", nullptr, nullptr);
    EXPECT_TRUE(page.IsSubscribed());
    tavlen::mobox::__tag_user_info_get_rsp info;
    info.clean_info.user_status = 2;
    m_delegate->m_UserInfoGet(info);
    EXPECT_TRUE(page.Window());
    info.clean_info.user_status = 0;
    m_delegate->m_UserInfoGet(info);
    EXPECT_FALSE(page.Window());
    EXPECT_FALSE(page.IsSubscribed());
  });
  // The page says it is ready: the window opens modally over the owner on the next turn, and
  // the page's close ends it.
  InLoop([&] {
    auto main = ShowMainWindow();
    CFreezedTipWndV2 page;
    page.Create();
    page.Load(main->GetHWND());
    bool ran = false;
    veld::testing::SetModalHook(L"FreezedWndV2", [&](IVeldStandardWin* shown) {
      ran = true;
      EXPECT_EQ(static_cast<IVeldElement*>(shown), page.Window());
      EXPECT_TRUE(IsModal(page.Window()));
      EXPECT_FALSE(main->IsEnabled());
      // The page ends the modal run from inside, so the hook needs no click, and the owner takes
      // input again afterwards.
      page.Web()->InvokeFromPage(L"WebClose", nullptr, nullptr);
    });
    EXPECT_EQ(S_OK, page.Web()->InvokeFromPage(L"FreezeReady", nullptr, nullptr));
    EXPECT_FALSE(ran);
    TurnUntil([&] { return ran; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(page.Window());
    EXPECT_TRUE(main->IsEnabled());
  });
  const std::vector<std::string> lines = opened.Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0u, lines[0].find("https://tavlen.zenvoro.com/notify?s_url=https%3A%2F%2Ftavlen.zenvoro.com%2Fbuy"))
      << lines[0];
  EXPECT_EQ((std::vector<int>{configlink::kUserInfoGet, configlink::kUserInfoGet}), Requests());
}

}  // namespace
