// The remembered accounts of the sign-in window clicked with the pointer through the Qt backend,
// offscreen: a press and a release on an account's picture, its name or the item's bare edge
// sign that account in once.
#include <QTest>
#include <QWidget>

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "LoginUiTestSupport.h"
#include "TavlenFrontend/loginui/AvatarDownload.h"
#include "TavlenFrontend/loginui/LoginViewPanel.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/stores/KvStoreDB.h"
#include "platform/gatewise/qt/GatewiseQt.h"
#include "platform/veld/qt/VeldQt.h"
#include "platform/veld/qt/tests/OffscreenScreen.h"

namespace {

using loginuitest::Account;
using namespace VurUrar::GUI;

// Clicks the same remembered account in three places and checks the request that reaches the fake
// login link. SetUp prepares the offscreen screen, the theme, the key-value store and a silent
// picture fetcher before a panel exists. The test then builds a fresh panel for each place,
// switches it to fast mode, clicks with Qt and compares the calls recorded in link_.
class FastLoginClicksTest : public frontendtest::ToolkitTest {
 protected:
  void SetUp() override {
    veldqttest::UseOffscreenScreen(1000, 700, ::testing::TempDir());
    ToolkitTest::SetUp();
    loginuitest::MountTheme();
    if (!CKvStoreDB::GetSingletonPtr()) new CKvStoreDB;
    CKvStoreDB::GetSingletonPtr()->SetValue(L"ShowQRCWarning", L"FALSE");
    SetAvatarFetcherForTesting(
        [](const std::string&, const std::wstring&, std::function<void(bool)>) { return 0; });
  }
  void TearDown() override {
    SetAvatarFetcherForTesting(nullptr);
    ToolkitTest::TearDown();
  }
  loginuitest::FakeLoginLink link_;
};

TEST_F(FastLoginClicksTest, AClickOnAnAccountsPictureNameOrEdgeSignsItInOnce) {
  link_.pva = {Account(1, L"20001", L"小林"), Account(2, L"20002", L"Mia")};
  frontendtest::RunOnUiLoop([&] {
    ASSERT_TRUE(veld::qt::Install());
    ASSERT_TRUE(gatewise::qt::Install());
    // The element under the pointer in the second item; null: the item's bare edge.
    for (const wchar_t* part : std::vector<const wchar_t*>{L"FastLoginUserAvatar", L"FastLoginUserName", nullptr}) {
      SCOPED_TRACE(part ? std::string(part, part + wcslen(part)) : std::string("edge"));
      // Emptied each round, so the comparison below sees the calls of one click only.
      link_.calls.clear();
      auto views = std::make_unique<CDiskViewMgr>();
      views->ShowView(L"LoginPanel@LoginViewPanel", 5, nullptr, nullptr);
      auto* panel =
          dynamic_cast<CLoginViewPanel*>(views->FindView(L"LoginPanel@LoginViewPanel").get());
      ASSERT_TRUE(panel);
      panel->SetLoginMode(CLoginViewPanel::kFastMode);
      veld::qt::PumpOnce();
      CZentComPtr<IVeldElement> root, stack, item;
      panel->GetRootElement(&root);
      stack = Child<IVeldElement>(root, L"FastLoginStackPanel");
      ASSERT_TRUE(stack && stack->GetChildCount() == 2);
      // Index 1 is account 20002; a click that landed on the first item would record 20001
      // instead.
      stack->GetChild(1, &item);
      QWidget* itemWidget = veld::qt::WidgetOf(item);
      ASSERT_TRUE(itemWidget && itemWidget->isVisible());
      if (part) {
        QWidget* widget = veld::qt::WidgetOf(Child<IVeldElement>(item, part));
        ASSERT_TRUE(widget && widget->isVisible());
        QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
      } else {
        const QPoint edge(3, 3);
        // If a child covered (3, 3), the round would test that child and not the bare edge.
        ASSERT_EQ(nullptr, itemWidget->childAt(edge)) << "the point lies on no child";
        QTest::mouseClick(itemWidget, Qt::LeftButton, Qt::NoModifier, edge);
      }
      veld::qt::PumpOnce();
      // Comparing the whole list fails on no call, on a second call and on the wrong account
      // alike.
      EXPECT_EQ(std::vector<std::wstring>{L"LoginAccount 20002"}, link_.calls);
      // The views hold toolkit elements, so they go before the next round and before both backends
      // are uninstalled.
      views.reset();
    }
    gatewise::qt::Uninstall();
    veld::qt::Uninstall();
  });
}

}  // namespace
