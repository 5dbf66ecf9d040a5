// The configuration panel clicked with the pointer through the Qt backend, offscreen: a press and
// a release on an entry's text, its icon or its bare edge run the entry once, from the main
// window's button and from the tray alike; the membership link inside the membership entry opens
// its page once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TavlenFrontend/SourcePaths.h"
#include "TavlenFrontend/CommonCtrls/ControlClasses.h"
#include "TavlenFrontend/config/ConfigLink.h"
#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/config/ConfigView.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/tests/FrontendTestSupport.h"
#include "TavlenFrontend/tests/OpenedAddresses.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/veld/qt/VeldQt.h"
#include "platform/veld/qt/tests/OffscreenScreen.h"
#include "platform/zentcommon/ZentCore.h"

namespace {

using namespace VurUrar;
using namespace VurUrar::GUI;

class PanelClicksTest : public frontendtest::ToolkitTest {
 protected:
  static void SetUpTestSuite() {
    frontendtest::UseTemporaryHome();
    veldqttest::UseOffscreenScreen(1600, 1000, std::getenv("HOME"));
  }
  void SetUp() override {
    ToolkitTest::SetUp();
    const std::string theme = TAVLEN_FRONTEND_THEME;
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(theme.begin(), theme.end()).c_str(),
                      L"platformtheme:");
    Tavkit::RegisterControlClasses();
    m_loop = std::make_shared<CMessageLoopUI>();
    ASSERT_TRUE(veld::qt::Install());
    Util::Contact::SetSelfUin(930001);
    Util::Contact::SetPublicName(930001, L"小林");
    m_centre.reset(new CConfigCenter);
    m_centre->Initialize(930001, L"小林");
    tavlen::mobox::__tag_user_info_get_rsp info;
    info.tavlen_vip_info.tavlen_vip = true;  // the membership link shows
    info.tavlen_vip_info.tavlen_end_time = 1830297600000ull;
    m_centre->SetDiskUserInfo(info);
    m_data.reset(new CConfigData);
    m_data->Initialize(930001, L"小林");
    m_mgr.reset(new CDiskViewMgr);
    configlink::SetSenderForTesting([this](int request, int64_t) {
      if (request == configlink::kCheckForUpdate) ++m_runs["UpdateFrame"];
    });
    configui::LoginActions actions;
    actions.hasLogin = [] { return true; };
    actions.logoutWithConfirm = [this] { ++m_runs["ExitFrame"]; };
    actions.quitWithConfirm = [this] {
      ++m_runs["ExitProcess"];
      return 0;  // the person said no
    };
    actions.doSyncAction = [this] { ++m_runs["SyncAction"]; };
    actions.openLocal = [this] { ++m_runs["VisitLocalPath"]; };
    configui::SetLoginActions(actions);
  }
  void TearDown() override {
    configui::SetLoginActions(configui::LoginActions());
    configlink::SetSenderForTesting(nullptr);
    m_mgr.reset();
    m_data.reset();
    m_centre.reset();
    veld::qt::Uninstall();
    FS::RemoveFileSystem(L"platformtheme:");
    ToolkitTest::TearDown();
  }

  // The widget the backend made for an element of the panel.
  static QWidget* WidgetOf(IVeldElement* root, const wchar_t* name) {
    return veld::qt::WidgetOf(Child<IVeldElement>(root, name));
  }
  // A press and a release of the left button at a point of a widget, as the desktop delivers
  // them to the widget under the pointer.
  static void ClickAt(QWidget* widget, QPoint at) {
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at);
    veld::qt::PumpOnce();
  }

  std::shared_ptr<CMessageLoopUI> m_loop;
  std::unique_ptr<CConfigCenter> m_centre;
  std::unique_ptr<CConfigData> m_data;
  std::unique_ptr<CDiskViewMgr> m_mgr;
  std::map<std::string, int> m_runs;  // by entry: how often its action ran
};

TEST_F(PanelClicksTest, AClickOnAnEntrysTextIconOrEdgeRunsTheEntryOnce) {
  struct Case {
    const wchar_t* entry;
    const wchar_t* part;  // the element under the pointer; null: the entry's bare edge
  };
  const Case cases[] = {
      {L"ExitProcess", L"ExitProcessText"},       {L"ExitProcess", nullptr},
      {L"ExitFrame", L"ExitText"},                {L"ExitFrame", nullptr},
      {L"UpdateFrame", L"UpdateText"},            {L"UpdateFrame", nullptr},
      {L"SyncAction", L"SyncActionStatic"},       {L"SyncAction", L"SyncActionImageStatic"},
      {L"SyncAction", nullptr},                   {L"VisitLocalPath", L"VisitLocalText"},
  };
  frontendtest::RunOnUiLoop([&] {
    DiskViewPtr view = m_mgr->CreateView(L"ConfigWnd@ConfigView", nullptr, nullptr);
    auto* panel = dynamic_cast<CConfigView*>(view.get());
    ASSERT_TRUE(panel);
    panel->OnSyncStatusChanged(L"MainFrame\\ic_pause.png", L"暂停同步");
    CZentComPtr<IVeldElement> root;
    panel->GetRootElement(&root);
    // Mode 0 is the main window's button, mode 1 the tray's icon.
    for (int mode : {0, 1}) {
      for (const Case& c : cases) {
        const std::string entry(c.entry, c.entry + wcslen(c.entry));
        const std::string part = c.part ? std::string(c.part, c.part + wcslen(c.part)) : "edge";
        SCOPED_TRACE(entry + " clicked on " + part + " in mode " + std::to_string(mode));
        panel->ShowNearTray(TRUE, mode, POINT{900, 300});
        veld::qt::PumpOnce();
        QWidget* entryWidget = WidgetOf(root, c.entry);
        ASSERT_TRUE(entryWidget && entryWidget->isVisible());
        const int before = m_runs[entry];
        if (c.part) {
          QWidget* partWidget = WidgetOf(root, c.part);
          ASSERT_TRUE(partWidget && partWidget->isVisible());
          ASSERT_EQ(entryWidget, partWidget->parentWidget());
          ClickAt(partWidget, partWidget->rect().center());
        } else {
          const QPoint edge(2, 2);
          ASSERT_EQ(nullptr, entryWidget->childAt(edge)) << "the point lies on no child";
          ClickAt(entryWidget, edge);
        }
        EXPECT_EQ(before + 1, m_runs[entry]);
        EXPECT_FALSE(panel->IsVisible()) << "the click hides the panel";
      }
    }
    m_mgr->DestroyView(L"");
  });
}

// The membership entry and the membership link inside it open the same page: a click on the
// link opens it once, and so does one on the entry's text.
TEST_F(PanelClicksTest, TheMembershipLinkInsideItsEntryOpensThePageOnce) {
  frontendtest::OpenedAddresses opened;
  frontendtest::RunOnUiLoop([&] {
    DiskViewPtr view = m_mgr->CreateView(L"ConfigWnd@ConfigView", nullptr, nullptr);
    auto* panel = dynamic_cast<CConfigView*>(view.get());
    ASSERT_TRUE(panel);
    CZentComPtr<IVeldElement> root;
    panel->GetRootElement(&root);
    size_t pages = 0;
    for (const wchar_t* part : {L"BuyVipStatic", L"VipPeridStatic"}) {
      SCOPED_TRACE(std::string(part, part + wcslen(part)));
      panel->ShowNearTray(TRUE, 0, POINT{900, 300});
      veld::qt::PumpOnce();
      QWidget* widget = WidgetOf(root, part);
      ASSERT_TRUE(widget && widget->isVisible());
      ClickAt(widget, widget->rect().center());
      EXPECT_EQ(++pages, opened.Lines().size());
    }
    m_mgr->DestroyView(L"");
  });
}

}  // namespace
