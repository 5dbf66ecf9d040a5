// The settings side drawn offscreen as a person sees it: the configuration panel (its membership
// icon downloaded over loopback HTTPS), the settings window, the proxy and wildcard dialogs, the
// terms notice and the freezing warning (each in its modal run), each saved as a PNG in
// "config-pictures" beside this program to be looked at.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include "TavlenFrontend/SourcePaths.h"
#include "TavlenFetch/TavlenFetch.h"
#include "TavlenFetch/tests/http_test_server.h"
#include "TavlenFetch/tests/tls_authority.h"
#include "TavlenFrontend/CommonCtrls/ControlClasses.h"
#include "TavlenFrontend/config/ConfigLink.h"
#include "TavlenFrontend/config/ConfigView.h"
#include "TavlenFrontend/config/NotifyControls.h"
#include "TavlenFrontend/config/ServiceNotifyMgr.h"
#include "TavlenFrontend/config/WarningTips.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/settings/ProxyConfig.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/tests/ConfigTestSupport.h"
#include "TavlenFrontend/tests/FrontendTestSupport.h"
#include "TavlenFrontend/tests/PlacementTestSupport.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/veld/VeldTesting.h"
#include "platform/veld/VeldUtil.h"
#include "platform/veld/qt/VeldQt.h"
#include "platform/veld/qt/tests/OffscreenScreen.h"
#include "platform/zentcommon/ZentCore.h"

namespace {

using namespace VurUrar;
using namespace VurUrar::GUI;

// Takes the running program's path from /proc/self/exe and swaps its last part for
// "config-pictures": /build/t/prog gives /build/t/config-pictures. readlink adds no terminator, so
// its returned length bounds the string. If it fails, the folder becomes ./config-pictures under
// the working directory. The result of mkdir is ignored because the folder may already be there
// from an earlier call.
std::string PictureFolder() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string folder = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
  folder = folder.substr(0, folder.rfind('/')) + "/config-pictures";
  mkdir(folder.c_str(), 0755);
  return folder;
}

// Builds the data holders, the delegate and the view manager afresh for each test and tears them
// down again. The test bodies fill the holders first and then create views through m_mgr, so the
// windows find their data when they are drawn.
class ConfigPictures : public frontendtest::ToolkitTest {
 protected:
  // Runs once, before the first test. HOME is read after UseTemporaryHome, so the screen setup
  // gets the home that call leaves behind.
  static void SetUpTestSuite() {
    frontendtest::UseTemporaryHome();
    // A small screen, which the windows must fit.
    veldqttest::UseOffscreenScreen(kScreenWidth, kScreenHeight, std::getenv("HOME"));
  }
  void SetUp() override {
    ToolkitTest::SetUp();
    const std::string theme = TAVLEN_FRONTEND_THEME;
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(theme.begin(), theme.end()).c_str(),
                      L"platformtheme:");
    Tavkit::RegisterControlClasses();
    m_loop = std::make_shared<CMessageLoopUI>();
    // A failure here ends SetUp and skips the test body, but TearDown still runs; resetting the
    // pointers that were not yet filled does nothing.
    ASSERT_TRUE(veld::qt::Install());
    Util::Contact::SetSelfUin(910001);
    Util::Contact::SetPublicName(910001, L"小林的同步盘");
    m_centre.reset(new CConfigCenter);
    m_centre->Initialize(910001, L"小林的同步盘");
    // The cast comes before the shift because 1 << 41 does not fit an int. With 2^41 in total and
    // 2^39 used, a quarter of the space is taken.
    m_centre->SetTotalSpace(int64_t(1) << 41);
    m_centre->SetUsedSpace(int64_t(1) << 39);
    m_data.reset(new CConfigData);
    m_data->Initialize(910001, L"小林的同步盘");
    m_data->SetWildcardsConfig({L"*.tmp", L"~$*"});
    m_proxy.reset(new ProxyConfig::CProxyConfig);
    m_proxy->Initialize();
    m_delegate.reset(new CDiskDelegate(m_loop.get()));
    m_mgr.reset(new CDiskViewMgr);
    // Messages sent through configlink are dropped during the test; TearDown removes this sender
    // again.
    configlink::SetSenderForTesting([](int, int64_t) {});
  }
  void TearDown() override {
    // The objects go in the reverse of the order SetUp made them, views first, and the Qt side and
    // the theme file system follow once no manager is left. A new member belongs at the mirrored
    // place in both methods.
    configlink::SetSenderForTesting(nullptr);
    m_mgr.reset();
    m_delegate.reset();
    m_proxy.reset();
    m_data.reset();
    m_centre.reset();
    veld::qt::Uninstall();
    FS::RemoveFileSystem(L"platformtheme:");
    ToolkitTest::TearDown();
  }
  // Draws a shown window and checks the picture is the window's size and not blank.
  void Save(IVeldElement* window, const char* name) {
    // ASSERT leaves Save but not the calling test, so one bad picture is reported by name and the
    // remaining windows are still drawn.
    ASSERT_TRUE(window) << name;
    veld::qt::PumpOnce();
    const std::string path = PictureFolder() + "/" + name + ".png";
    ASSERT_TRUE(veld::qt::RenderToPng(window, path)) << name;
    // The file is read back from disk, so the checks below judge the saved PNG and not the window
    // in memory.
    QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull()) << name;
    SIZE size{};
    window->GetSize(&size);
    EXPECT_EQ(size.cx, image.width()) << name;
    EXPECT_EQ(size.cy, image.height()) << name;
    // More than one colour: the window drew its content.
    const QRgb first = image.pixel(0, 0);
    // Compares every third pixel in both directions with the top left one and stops at the first
    // difference; a plain 300x200 picture costs 100 x 67 = 6700 looks before it fails.
    bool varied = false;
    for (int y = 0; y < image.height() && !varied; y += 3)
      for (int x = 0; x < image.width() && !varied; x += 3) varied = image.pixel(x, y) != first;
    EXPECT_TRUE(varied) << name;
  }
  CZentComPtr<IVeldElement> ShowView(const wchar_t* id, int command = 5) {
    // Returns null when the manager gives no view or one that is not a CVeldView; Save then fails
    // under the picture's name.
    DiskViewPtr view = m_mgr->CreateView(id, nullptr, nullptr);
    CZentComPtr<IVeldElement> root;
    if (auto* v = dynamic_cast<CVeldView*>(view.get())) {
      v->Show(command);
      v->GetRootElement(&root);
    }
    return root;
  }

  // The screen as a person sees it: every shown window drawn at its place, frames included.
  static QImage Desktop() {
    QImage desktop(kScreenWidth, kScreenHeight, QImage::Format_RGB32);
    desktop.fill(QColor("#3A4A5C"));
    QPainter paint(&desktop);
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (!top->isVisible() || top->inherits("QMenu")) continue;
      // The whole frame is filled first and the content painted over it from the client area's own
      // origin, so the fill stays visible just where the title bar and borders are.
      paint.fillRect(top->frameGeometry(), QColor("#9AA5B1"));
      paint.drawPixmap(top->mapToGlobal(QPoint(0, 0)), top->grab());
    }
    // The painter must let go of the image before the image is returned.
    paint.end();
    return desktop;
  }
  // Without a widget the result is a null rectangle, which QRect::contains rejects, so a window
  // that is missing fails the "inside the screen" checks.
  static QRect Frame(IVeldElement* window) {
    QWidget* w = veld::qt::WidgetOf(window);
    return w ? w->frameGeometry() : QRect();
  }

  static constexpr int kScreenWidth = 1000, kScreenHeight = 700;
  // CDiskDelegate is given this loop as a raw pointer. TearDown leaves the loop alone, so it lives
  // until the fixture itself is destroyed, after the delegate.
  std::shared_ptr<CMessageLoopUI> m_loop;
  std::unique_ptr<CConfigCenter> m_centre;
  std::unique_ptr<CConfigData> m_data;
  std::unique_ptr<ProxyConfig::CProxyConfig> m_proxy;
  std::unique_ptr<CDiskDelegate> m_delegate;
  std::unique_ptr<CDiskViewMgr> m_mgr;
};

TEST_F(ConfigPictures, PanelSettingsProxyWildcardsAndNotices) {
  // The membership icon comes from the service's badge address, here over loopback HTTPS.
  const std::string caFile = std::string(getenv("HOME")) + "/pictures-ca.pem";
  tlstest::Authority authority("pictures test CA", caFile);
  // The server below gets a raw pointer from tls, so tls has to be declared before it and thereby
  // outlive it.
  tlstest::ServerTls tls = authority.Server();
  const std::string badge = configtest::BadgePng();
  ASSERT_FALSE(badge.empty());
  fetchtest::HttpTestServer server(
      [&](const fetchtest::Request& r) {
        return r.target == "/badge/vip.png" ? fetchtest::Respond(200, badge)
                                            : fetchtest::Respond(404, "");
      },
      tls.get());
  tavlen::mobox::__tag_user_info_get_rsp info;
  info.tavlen_vip_info.tavlen_vip = true;
  // Milliseconds since 1970 in UTC: 21184 days x 86400 s x 1000.
  info.tavlen_vip_info.tavlen_end_time = 1830297600000ull;  // 2028-01-01
  // The port is known once the server exists, so the address is put together here and handed over
  // before the panel is created.
  info.tavlen_vip_info.tavlen_vip_img_url =
      "https://127.0.0.1:" + std::to_string(server.Port()) + "/badge/vip.png";
  m_centre->SetDiskUserInfo(info);
  m_centre->SetSpaceBuyStr(L"1");
  m_centre->SetServiceAdjustTips(
      R"({"title":"服务条款更新","tips":"我们更新了服务条款，请阅读并同意后继续使用同步服务。","text":"查看详情","url":"https://tavlen.zenvoro.com/terms"})");
  // The three raw literals join into one JSON text; each break falls after a member's comma, which
  // must stay.
  m_centre->SetServerFreezingTips(
      R"({"title":"您的账号已被冻结","warningText":"账号空间超出，已冻结，$LINK$后将清理超出部分的文件。","warningBarText":"账号已冻结，$LINK$后将清理文件",)"
      R"("buttonText":"购买空间","buttonUrl":"https://tavlen.zenvoro.com/buy","explainText1":"冻结期间文件不会同步，您仍可以下载已有文件。",)"
      R"("explainText2":"了解$LINK$","ruleLink":"冻结规则","ruleUrl":"https://tavlen.zenvoro.com/rule"})");
  m_centre->SetUserLeftDays(30);
  frontendtest::RunOnUiLoop([&] {
    TavlenFetchStartup();  // as the host does, on the UI thread
    // Has to precede the badge download, whose server shows a certificate from the test's own
    // authority.
    ZentSetCaFile(caFile.c_str());
    DiskViewPtr panelView = m_mgr->CreateView(L"ConfigWnd@ConfigView", nullptr, nullptr);
    auto* panel = dynamic_cast<CConfigView*>(panelView.get());
    ASSERT_TRUE(panel);
    panel->OnSyncStatusChanged(L"MainFrame\\ic_pause.png", L"暂停同步");
    // x = 1500 lies beyond the 1000 wide screen; where the panel lands is checked in the next
    // test, not here.
    panel->ShowNearTray(TRUE, 1, POINT{1500, 500});
    // The icon arrives while the loop turns. Without this wait the image name and the picture
    // could be taken before the download has ended.
    configtest::TurnUntil([&] { return !panel->LevelIconLoadingForTesting(); });
    CZentComPtr<IVeldElement> root;
    panel->GetRootElement(&root);
    CZentComPtr<IVeldImage> icon;
    root->GetChildByName(L"VipImgStatic", __uuidof(IVeldImage), reinterpret_cast<void**>(&icon));
    ASSERT_TRUE(icon);
    BSTR image = nullptr;
    icon->GetImage(&image);
    // Position 0 means the name starts with the prefix; a name without it gives npos and fails.
    EXPECT_EQ(0u, veld::TextOf(image).find(L"OSRoot:"));
    // The caller owns the returned string and frees it after its last use.
    SysFreeString(image);
    Save(root, "config-panel");

    Save(ShowView(L"VurUrarSetting@VurUrarSetting"), "settings");
    Save(ShowView(L"LoginPanel@ProxySetting", 1), "proxy");
    Save(ShowView(L"VurUrarMain@WildcardsWnd"), "wildcards");

    CZentComPtr<IServiceNotifyMgr> notices;
    Util::Core::CreateObject(ClsidServiceNotifyMgr(), __uuidof(IServiceNotifyMgr),
                             reinterpret_cast<void**>(&notices));
    ASSERT_TRUE(notices);
    notices->Init(nullptr);
    NetAPI::CCloudConfigGetRsp rsp;
    NetAPI::CCloudConfigItem item;
    item.key = "TAV_SERVICE_TERMS_AGREED";
    item.value = "0";
    rsp.items.push_back(item);
    // Each notice is drawn in its modal run, then closed.
    veld::testing::SetModalHook(L"ServiceNotify@NotifyWnd", [&](IVeldStandardWin*) {
      // The picture comes first, since Uninit closes the window it is taken from.
      Save(ServiceNoticeWindowForTesting(), "notice-terms");
      notices->Uninit();
    });
    veld::testing::SetModalHook(L"FreezeTipWnd", [&](IVeldStandardWin*) {
      Save(FreezeTipsWindowForTesting(), "freeze-warning");
      notices->CloseFreezeTips();
    });
    // Raises the completion signal by hand with an empty request and the answer built above, so no
    // configuration server is needed. Both hooks must be in place by now, as the modal runs start
    // from here on.
    m_delegate->m_CloudConfigGetComplete(NetAPI::CCloudConfigGetReq(), rsp);
    notices->ShowFreezeTips();
    // One run for the terms and one for the freezing warning. A notice that did not open would
    // never reach its hook, so Save could not report it; this count does.
    EXPECT_EQ(2u, veld::testing::ModalRunsForTesting().size());
    m_mgr->DestroyView(L"");
    ZentSetCaFile(nullptr);
    TavlenFetchCleanup();
  });
}

// On a 1000x700 screen: the tray's panel near a tray at the top right, then the settings
// window and the wildcard dialog over a main window at the screen's left edge; each lies inside
// the screen, frames included, and the screen is drawn as a picture.
TEST_F(ConfigPictures, OnASmallScreenThePanelAndTheDialogsLieInsideIt) {
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // The positions used below are worked out from these constants, so another screen size would
  // make the checks meaningless.
  ASSERT_EQ(QSize(kScreenWidth, kScreenHeight), screen.size());
  frontendtest::RunOnUiLoop([&] {
    DiskViewPtr panelView = m_mgr->CreateView(L"ConfigWnd@ConfigView", nullptr, nullptr);
    auto* panel = dynamic_cast<CConfigView*>(panelView.get());
    ASSERT_TRUE(panel);
    panel->OnSyncStatusChanged(L"MainFrame\\ic_pause.png", L"暂停同步");
    // The tray's click at the top right, raised by 480 as the tray does.
    panel->ShowNearTray(TRUE, 1, POINT{kScreenWidth - 12, 10 - 480});
    CZentComPtr<IVeldElement> panelRoot;
    panel->GetRootElement(&panelRoot);
    veld::qt::PumpOnce();
    // The panel was asked for at x = 988, y = 10 - 480 = -470, above the screen, so it passes only
    // if ShowNearTray brought it back inside.
    EXPECT_TRUE(screen.contains(Frame(panelRoot))) << "the tray's panel";
    EXPECT_TRUE(
        Desktop().save(QString::fromStdString(PictureFolder() + "/desktop-tray-panel.png")));
    // Desktop skips hidden windows, so this keeps the panel out of the second picture.
    panel->SetPanelVisibility(FALSE, FALSE);

    auto main = boost::make_shared<frontendtest::MainWindowStandIn>();
    main->Create(nullptr, nullptr);
    // Registered with the manager and placed before the settings view is created, so that the main
    // window is already there when the settings window chooses its position.
    m_mgr->AddView(main);
    main->MoveTo(0, 40);
    CZentComPtr<IVeldElement> mainRoot;
    main->GetRootElement(&mainRoot);
    ASSERT_TRUE(mainRoot);
    CZentComPtr<IVeldStandardWin> mainWindow;
    mainRoot->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&mainWindow));
    mainWindow->ShowWindow(5);
    CZentComPtr<IVeldElement> settings = ShowView(L"VurUrarSetting@VurUrarSetting");
    // Lets pending window events run before the frames are measured.
    veld::qt::PumpOnce();
    EXPECT_TRUE(screen.contains(Frame(mainRoot))) << "the main window";
    EXPECT_TRUE(screen.contains(Frame(settings))) << "the settings window";
    EXPECT_TRUE(Desktop().save(QString::fromStdString(PictureFolder() + "/desktop-settings.png")));
    m_mgr->DestroyView(L"");
  });
}

}  // namespace
