// The sign-in windows drawn offscreen with Qt: the login panel in its modes and the
// second-password window, saved as PNG files in the build folder for a person to look at.
#include <QApplication>
#include <QComboBox>

#include <cstdlib>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QToolTip>
#include <QWidget>

#include "LoginUiTestSupport.h"
#include "TavlenFrontend/loginui/AvatarDownload.h"
#include "TavlenFrontend/loginui/LoginViewPanel.h"
#include "TavlenFrontend/loginui/Query2ndPswView.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/stores/KvStoreDB.h"
#include "common/AccountFacts.h"
#include "platform/gatewise/qt/GatewiseQt.h"
#include "platform/veld/qt/VeldQt.h"
#include "platform/veld/qt/tests/OffscreenScreen.h"

namespace {

using loginuitest::Account;
using loginuitest::RunSteps;
using namespace VurUrar::GUI;

class LoginScreensTest : public frontendtest::ToolkitTest {
 protected:
  void SetUp() override {
    // A small screen: the windows must fit it.
    veldqttest::UseOffscreenScreen(kScreenWidth, kScreenHeight, ::testing::TempDir());
    ToolkitTest::SetUp();
    loginuitest::MountTheme();
    if (!CKvStoreDB::GetSingletonPtr()) new CKvStoreDB;
    CKvStoreDB::GetSingletonPtr()->SetValue(L"ShowQRCWarning", L"FALSE");
    // Pictures of accounts are not fetched here: the items keep the default picture.
    SetAvatarFetcherForTesting(
        [](const std::string&, const std::wstring&, std::function<void(bool)>) { return 0; });
    const char* dir = getenv("TAVLEN_TEST_BINARY_DIR");
    out_ = std::string(dir ? dir : ".") + "/";
  }
  void TearDown() override {
    SetAvatarFetcherForTesting(nullptr);
    ToolkitTest::TearDown();
  }
  static CZentComPtr<IVeldElement> Root(CVeldView* view) {
    CZentComPtr<IVeldElement> root;
    view->GetRootElement(&root);
    return root;
  }
  bool Render(CVeldView* view, const std::string& name) {
    veld::qt::PumpOnce();
    return veld::qt::RenderToPng(Root(view), out_ + name);
  }
  static constexpr int kScreenWidth = 1000, kScreenHeight = 700;
  std::string out_;
  loginuitest::FakeLoginLink link_;
};

// The tool tip shown now, or null.
QWidget* ShownTip() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->inherits("QTipLabel") && top->isVisible()) return top;
  return nullptr;
}

QRect GlobalRect(QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

TEST_F(LoginScreensTest, TheLoginPanelInItsModesAndTheSecondPasswordWindowAreDrawn) {
  link_.remembered = {Account(10001, L"10001", L"Ann", 1, 1)};
  link_.pva = {Account(1, L"20001", L"小林"), Account(2, L"20002", L"Mia"),
               Account(3, L"20003", L"周末")};
  Util::Contact::SetSelfUin(10001);
  Util::Contact::SetPublicName(10001, L"Ann");
  std::unique_ptr<CDiskViewMgr> views;
  CLoginViewPanel* panel = nullptr;
  RunSteps({
      {[&] {
         ASSERT_TRUE(veld::qt::Install());
         ASSERT_TRUE(gatewise::qt::Install());
         views.reset(new CDiskViewMgr);
         views->ShowView(L"LoginPanel@LoginViewPanel", 5, nullptr, nullptr);
         panel = dynamic_cast<CLoginViewPanel*>(
             views->FindView(L"LoginPanel@LoginViewPanel").get());
         ASSERT_TRUE(panel);
       },
       [&] {
         BSTR image = nullptr;
         CZentComPtr<IVeldImage> code = Child<IVeldImage>(Root(panel), L"QR_CODE");
         code->GetImage(&image);
         const bool shown = SysStringLen(image) > 0;
         SysFreeString(image);
         return shown;
       }},
      {[&] {
         EXPECT_TRUE(Render(panel, "login_mode0_account.png"));
         // The window lies inside the small screen, centred.
         QWidget* window = veld::qt::WidgetOf(Root(panel));
         ASSERT_TRUE(window);
         const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
         EXPECT_EQ(QSize(kScreenWidth, kScreenHeight), screen.size());
         EXPECT_TRUE(screen.contains(window->frameGeometry()));
         EXPECT_LE(std::abs(screen.center().x() - window->geometry().center().x()), 4);
         // A sign-in without a password: the tip shows under the password box, not over it.
         Child<IVeldAccountEdit>(Root(panel), L"AccountEdit")->TypeText(L"30001");
         veld::NodeOf(Child<IVeldElement>(Root(panel), L"AccountLoginBtn"))
             ->SendVeldMessage(VeldMsg::kClick, 0, 0);
         veld::qt::PumpOnce();
         QWidget* tip = ShownTip();
         ASSERT_TRUE(tip);
         EXPECT_EQ(QString::fromStdWString(L"密码为空"), QToolTip::text());
         const QRect box =
             GlobalRect(veld::qt::WidgetOf(Child<IVeldElement>(Root(panel), L"PasswordEdit")));
         EXPECT_GE(tip->geometry().top(), box.bottom()) << "the tip's text starts below the box";
         // ... and covers nothing of the auto-login check box's text beside it.
         const QRect autoLogin =
             GlobalRect(veld::qt::WidgetOf(Child<IVeldElement>(Root(panel), L"AutoLoginCbx")));
         EXPECT_FALSE(tip->geometry().intersects(autoLogin)) << "the tip hides 自动登录";
         // The window with its tip, as a person sees them.
         QImage shot = window->grab().toImage();
         QPainter paint(&shot);
         paint.drawPixmap(tip->geometry().topLeft() - window->mapToGlobal(QPoint(0, 0)),
                          tip->grab());
         paint.end();
         EXPECT_TRUE(shot.save(QString::fromStdString(out_ + "login_password_empty_tip.png")));
         panel->SetLoginMode(CLoginViewPanel::kFastMode);
         EXPECT_TRUE(Render(panel, "login_mode1_fast.png"));
         panel->SetLoginMode(CLoginViewPanel::kKyxCodeMode);
         EXPECT_TRUE(Render(panel, "login_mode2_kyx.png"));
         panel->SetLoginMode(CLoginViewPanel::kYomoCodeMode);
         EXPECT_TRUE(Render(panel, "login_mode3_qr.png"));
         panel->Show(0);
         views->ShowView(L"LoginView@Query2ndPwdPanel", 5, nullptr, nullptr);
         auto* second = dynamic_cast<CQuery2ndPswView*>(
             views->FindView(L"LoginView@Query2ndPwdPanel").get());
         ASSERT_TRUE(second);
         EXPECT_TRUE(Render(second, "login_second_password.png"));
         second->SetLastResult(4);
         second->Show(1);
         EXPECT_TRUE(Render(second, "login_second_password_wrong.png"));
         views.reset();
         gatewise::qt::Uninstall();
         veld::qt::Uninstall();
       },
       nullptr},
  });
}

// Mend: a password typed with real keys showed in clear: the password box's own element had a
// text box of its own under the protected field, and the keys that reached it (the Tab from the
// account box, a click beside the field) were drawn there.  Typed as a user does, into whatever
// widget has the keys, the password shows nowhere in the window and reaches only the module.
TEST_F(LoginScreensTest, APasswordTypedWithRealKeysShowsOnlyAsMaskCharacters) {
  std::unique_ptr<CDiskViewMgr> views;
  CLoginViewPanel* panel = nullptr;
  QWidget* window = nullptr;
  const QString secret = QStringLiteral("s3cret!");
  // No widget of the window holds or draws the typed text.
  auto shownInClear = [&] {
    for (QLineEdit* edit : window->findChildren<QLineEdit*>())
      if (edit->echoMode() == QLineEdit::Normal && edit->text().contains(QStringLiteral("s3cret")))
        return true;
    return false;
  };
  RunSteps({
      {[&] {
         ASSERT_TRUE(veld::qt::Install());
         ASSERT_TRUE(gatewise::qt::Install());
         views.reset(new CDiskViewMgr);
         views->ShowView(L"LoginPanel@LoginViewPanel", 5, nullptr, nullptr);
         panel = dynamic_cast<CLoginViewPanel*>(
             views->FindView(L"LoginPanel@LoginViewPanel").get());
         ASSERT_TRUE(panel);
         veld::qt::PumpOnce();
         window = veld::qt::WidgetOf(Root(panel));
         ASSERT_TRUE(window);
       },
       // The protected field has joined the window.
       [&] {
         for (QLineEdit* edit : window->findChildren<QLineEdit*>())
           if (edit->echoMode() == QLineEdit::Password && edit->isVisible()) return true;
         return false;
       }},
      {[&] {
         window->activateWindow();
         QApplication::setActiveWindow(window);
         auto* account = qobject_cast<QComboBox*>(
             veld::qt::WidgetOf(Child<IVeldElement>(Root(panel), L"AccountEdit")));
         ASSERT_TRUE(account && account->lineEdit());
         account->lineEdit()->setFocus();
         QTest::keyClicks(account->lineEdit(), QStringLiteral("30001"));
         // The user goes on to the password: with Tab, then with a click on the password box.
         QTest::keyClick(account->lineEdit(), Qt::Key_Tab);
         QApplication::processEvents();
         QWidget* keys = QApplication::focusWidget();
         ASSERT_TRUE(keys);
         QTest::keyClicks(keys, secret);
         EXPECT_FALSE(shownInClear()) << "after Tab the keys reached " << keys->metaObject()->className();
         int length = 0;
         ASSERT_EQ(S_OK, panel->PasswordInput()->GetPwdLen(&length));
         EXPECT_EQ(secret.size(), length) << "Tab from the account box leads to the password";
         QWidget* box = veld::qt::WidgetOf(Child<IVeldElement>(Root(panel), L"PasswordEdit"));
         ASSERT_TRUE(box);
         for (const QPoint& at : {box->rect().center(), QPoint(box->width() - 6, box->height() / 2),
                                  QPoint(40, box->height() - 4)}) {
           const QPoint inWindow = box->mapTo(window, at);
           QWidget* under = window->childAt(inWindow);
           ASSERT_TRUE(under);
           QTest::mouseClick(under, Qt::LeftButton, Qt::NoModifier, under->mapFrom(window, inWindow));
           keys = QApplication::focusWidget();
           ASSERT_TRUE(keys);
           QTest::keyClick(keys, Qt::Key_A, Qt::ControlModifier);
           QTest::keyClick(keys, Qt::Key_Backspace);
           QTest::keyClicks(keys, secret);
           EXPECT_FALSE(shownInClear()) << "a click at (" << at.x() << "," << at.y()
                                        << ") gave the keys to " << keys->metaObject()->className();
         }
         // What the box holds: the typed length, in the protected module only.
         ASSERT_EQ(S_OK, panel->PasswordInput()->GetPwdLen(&length));
         EXPECT_EQ(secret.size(), length);
         // The picture a person sees: mask characters in the box.
         EXPECT_TRUE(Render(panel, "login_password_typed.png"));
         views.reset();
         gatewise::qt::Uninstall();
         veld::qt::Uninstall();
       },
       nullptr},
  });
}

}  // namespace
