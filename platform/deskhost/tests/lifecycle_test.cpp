// The host's steps in one process: the instance lock, the objects start-up makes and the order
// teardown undoes them in, on the UI thread; the end of the UI when the daemon cannot be started;
// the restart the login manager asks for, which runs this program again with "switchaccount".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TavlenFrontend/config/ServiceNotifyMgr.h"
#include "TavlenFrontend/config/WarningTips.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/login/DiskLoginMgr.h"
#include "TavlenFrontend/netwatch/IPCheck.h"
#include "TavlenFrontend/netwatch/NetInfoEx.h"
#include "TavlenFrontend/runtime/TavlenMirrorUi.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/tests/FrontendTestSupport.h"
#include "TavlenFrontend/tray/DiskTrayMgr.h"
#include "common/DiskLog.h"
#include "ipc/IpcChannels.h"
#include "platform/deskhost/DeskHost.h"
#include "platform/deskhost/DeskOs.h"
#include "platform/deskhost/ProbeClient.h"
#include "platform/ipc/IpcSocket.h"
#include "platform/veld/VeldTesting.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/veld/VeldTray.h"
#ifdef TAVLEN_DESK_WITH_QT
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "TavlenFrontend/src/ViewVeld.h"
#include "platform/veld/qt/VeldQt.h"
#endif

namespace {

using deskhost::CDeskHost;

// This program run again by a host's restart ("<program> switchaccount") ends at once with this
// code, before any test runs.
constexpr int kRestartedWithSwitchAccount = 73;
const bool kRestarted = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t program = all.find('\0');
  if (program != std::string::npos &&
      all.compare(program + 1, std::string::npos, std::string("switchaccount\0", 14)) == 0)
    _exit(kRestartedWithSwitchAccount);
  return false;
}();

class LifecycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    frontendtest::UseTemporaryHome();
    // Headless: the host draws nothing without a display.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
  }
  void TearDown() override { veld::testing::ClearModalScripts(); }
};

CZentComPtr<IVeldElement> ChildOf(IVeldElement* window, const wchar_t* name) {
  CZentComPtr<IVeldElement> child;
  window->GetChildByName(name, __uuidof(IVeldElement), reinterpret_cast<void**>(&child));
  return child;
}

// The text of the window's element by that name.
std::wstring TextOf(IVeldElement* window, const wchar_t* name) {
  CZentComPtr<IVeldElement> child = ChildOf(window, name);
  if (!child) return L"<no " + std::wstring(name) + L">";
  BSTR text = nullptr;
  child->GetText(&text);
  std::wstring result = veld::TextOf(text);
  SysFreeString(text);
  return result;
}

struct Later : VurUrar::CTask {
  explicit Later(std::function<void()> f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  std::function<void()> fn;
};

TEST_F(LifecycleTest, StartUpMakesTheUiObjectsAndTeardownUndoesThemInReverse) {
  CDeskHost host;
  ASSERT_TRUE(host.TakeInstanceLock());
  {
    CDeskHost second;
    EXPECT_FALSE(second.TakeInstanceLock()) << "one host per user";
  }
  EXPECT_TRUE(host.TakeInstanceLock()) << "the first keeps its lock";

  host.StartUp();
  auto* mgr = VurUrar::GUI::CDiskViewMgr::GetSingletonPtr();
  ASSERT_NE(nullptr, mgr);
  ASSERT_NE(nullptr, VurUrar::GUI::CDiskDelegate::GetSingletonPtr());
  EXPECT_EQ(host.UiLoop().get(), VurUrar::GUI::CDiskDelegate::GetSingleton().GetUiLoop());
  auto* worker = VurUrar::CTavlenMirror::GetSingletonPtr();
  ASSERT_NE(nullptr, worker) << "the delegate makes the UI worker";
  EXPECT_EQ(host.UiLoop().get(), worker->GetUiLoop()) << "the host starts it on the UI loop";
  ASSERT_NE(nullptr, VurUrar::CIpcServerProxy::GetSingletonPtr());
  auto* client = VurUrar::CIpcTavlenDaemonClientProxy::GetSingletonPtr();
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(host.UiLoop(), client->GetClientMgr()->GetReplyLoop())
      << "replies and notifications come back on the UI loop";
  // The two services of the UI library: the service notices and the warning tips.
  CZentComPtr<IServiceNotifyMgr> notices;
  Util::Core::GetService(__uuidof(IServiceNotifyMgr), &notices);
  EXPECT_TRUE(notices);
  CZentComPtr<IWarningTipsLogic> tips;
  Util::Core::GetService(__uuidof(IWarningTipsLogic), &tips);
  EXPECT_TRUE(tips);
  notices.Release();
  tips.Release();
  const std::string uiSocket = VurUrar::ipcsock::EndpointPath(L"TavlenConnectPipname");
  struct stat st {};
  EXPECT_EQ(0, stat(uiSocket.c_str(), &st));

  // The loop runs until something ends it; the UI channel reported ready on an earlier turn.
  host.UiLoop()->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
  host.UiLoop()->Run();
  EXPECT_EQ(0, host.UiChannelState());
  // The tray shows the signed-out icon; the network information and its watcher run.
  VurUrar::GUI::CDiskTrayMgr* tray = VurUrar::GUI::CDiskTrayMgr::GetSingletonPtr();
  ASSERT_NE(nullptr, tray);
  EXPECT_EQ(8, tray->get_TrayRecverWnd().GetIconType());
  veld::tray::IconRecord icon;
  ASSERT_TRUE(veld::tray::FirstIcon(&icon));
  EXPECT_EQ(L"Tavlen同步盘 - 未登录", icon.tip);
  ASSERT_NE(nullptr, VurUrar::CIPCheck::GetSingletonPtr());
  EXPECT_TRUE(VurUrar::CIPCheck::GetSingletonPtr()->IsRunning());
  EXPECT_NE(nullptr, VurUrar::CNetInfoEx::GetSingletonPtr());

  host.TearDown();
  Util::Core::GetService(__uuidof(IServiceNotifyMgr), &notices);
  EXPECT_FALSE(notices) << "teardown takes the services out";
  Util::Core::GetService(__uuidof(IWarningTipsLogic), &tips);
  EXPECT_FALSE(tips);
  EXPECT_EQ(nullptr, VurUrar::GUI::CDiskViewMgr::GetSingletonPtr());
  EXPECT_EQ(nullptr, VurUrar::GUI::CDiskDelegate::GetSingletonPtr());
  EXPECT_EQ(nullptr, VurUrar::CTavlenMirror::GetSingletonPtr());
  EXPECT_EQ(nullptr, VurUrar::GUI::CDiskTrayMgr::GetSingletonPtr());
  EXPECT_TRUE(veld::tray::Icons().empty()) << "the icon goes with the tray";
  EXPECT_EQ(nullptr, VurUrar::CIPCheck::GetSingletonPtr());
  EXPECT_EQ(nullptr, VurUrar::CNetInfoEx::GetSingletonPtr());
  EXPECT_EQ(nullptr, VurUrar::CIpcServerProxy::GetSingletonPtr());
  EXPECT_EQ(nullptr, VurUrar::CIpcTavlenDaemonClientProxy::GetSingletonPtr());
  EXPECT_FALSE(host.UiLoop());
  EXPECT_FALSE(host.ReadRestartRecord().requested) << "nothing asks for a restart yet";
}

// No daemon: six liveness checks 1000 ms apart, as the first task of the host's UI loop, then the
// loop runs until something ends it.  onSixth runs right after the sixth check.  True when the loop
// ended by itself (a stop after 20 s tells a loop that never ended).
bool FailSixChecksThenRunTheLoop(CDeskHost& host, std::function<void()> onSixth) {
  auto* delegate = VurUrar::GUI::CDiskDelegate::GetSingletonPtr();
  EXPECT_NE(nullptr, delegate);
  if (!delegate) return false;
  // The count of quick checks outlives the delegate: start far after any earlier check.
  static long now = 0;
  now += 100000;
  VurUrar::GUI::CDiskDelegate::SetLivenessClock([] { return now; });
  bool stopped = false;
  host.UiLoop()->PostTask(new Later([&] {
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(delegate->IsDeamonStillAlive(2000)) << i;
      EXPECT_EQ(0, delegate->GetDaemonFailed()) << i;
      now += 1000;
    }
    EXPECT_FALSE(delegate->IsDeamonStillAlive(2000));
    EXPECT_EQ(1, delegate->GetDaemonFailed());
    if (onSixth) onSixth();
    host.UiLoop()->PostTask(new Later([&] {
      stopped = true;
      host.UiLoop()->Quit();
    }), 20000);
  }), 0);
  host.UiLoop()->Run();
  VurUrar::GUI::CDiskDelegate::SetLivenessClock(nullptr);
  return !stopped;
}

const wchar_t kCannotSyncHere[] =
    L"在当前电脑上无法启动同步功能,请尝试重新打开软件或安装最新的Tavlen同步助手。";

// The daemon cannot be brought up: the quit task tells the user in the notice dialog, through
// the host's view registry, and then the UI loop ends.
TEST_F(LifecycleTest, SixFailedLivenessChecksShowTheNoticeAndEndTheUiLoop) {
  CDeskHost host;
  ASSERT_TRUE(host.TakeInstanceLock());
  host.StartUp();
  int shown = 0;
  std::wstring tips, ok;
  bool cancelShown = true;
  veld::testing::SetModalHook(L"VurUrarMain@notifyView", [&](IVeldStandardWin* window) {
    ++shown;
    tips = TextOf(window, L"WndTips");
    ok = TextOf(window, L"OKBtn");
    CZentComPtr<IVeldElement> cancel = ChildOf(window, L"CancelBtn");
    cancelShown = !cancel || !cancel->IsHidden();
    EXPECT_EQ(S_OK, veld::testing::RunScript(window, L"click OKBtn"));
  });
  EXPECT_TRUE(FailSixChecksThenRunTheLoop(host, [&] {
    EXPECT_EQ(0, shown) << "the notice comes on a later turn";
  })) << "the quit task ends the loop";
  EXPECT_EQ(1, shown);
  EXPECT_EQ(kCannotSyncHere, tips);
  EXPECT_EQ(L"确认", ok);
  EXPECT_FALSE(cancelShown) << "one button only";
  host.TearDown();
  EXPECT_EQ(nullptr, VurUrar::GUI::CDiskDelegate::GetSingletonPtr());
}

#ifdef TAVLEN_DESK_WITH_QT
// The same notice drawn offscreen, seen and answered through the probe as a person would.
TEST_F(LifecycleTest, TheDrawnNoticeIsSeenAndAnsweredThroughTheProbe) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TAVLEN_UI_PROBE", "1", 1);
  const char* keep = std::getenv("TAVLEN_TEST_PNG_DIR");  // to look at the picture
  const std::string png = std::string(keep ? keep : std::getenv("HOME")) + "/quit-notice.png";
  CDeskHost host;
  ASSERT_TRUE(host.TakeInstanceLock());
  host.StartUp();
  std::thread person;
  EXPECT_TRUE(FailSixChecksThenRunTheLoop(host, [&] {
    person = std::thread([&] {
      deskhost::CProbeClient probe;
      ASSERT_TRUE(probe.Connect(deskhost::ProbeSocketPath()));
      std::string views;
      // The login panel of a first start is there too; the notice joins it.
      for (int i = 0; i < 1000 && (views = probe.Request("views")).find("notifyView") ==
                                      std::string::npos;
           ++i) {
      }
      EXPECT_NE(std::string::npos,
                views.find("{\"id\":\"VurUrarMain@notifyView\",\"visible\":true}"));
      const std::string dump = probe.Request("dump VurUrarMain@notifyView");
      EXPECT_NE(std::string::npos,
                dump.find(Util::Convert::Utf8FromWS(kCannotSyncHere).Std()));
      EXPECT_NE(std::string::npos, dump.find("确认"));
      EXPECT_EQ("ok " + png, probe.Request("png VurUrarMain@notifyView " + png));
      EXPECT_EQ("ok", probe.Request("click VurUrarMain@notifyView OKBtn"));
    });
  }));
  if (person.joinable()) person.join();
  host.TearDown();
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("TAVLEN_UI_PROBE");
  struct stat st {};
  EXPECT_EQ(0, stat(png.c_str(), &st));
  EXPECT_GT(st.st_size, 1000);
}
#endif

#ifdef TAVLEN_DESK_WITH_QT
// Mend: the drawn login panel showed a password typed with real keys in clear: the host had no
// protected input field, so the keys went to a plain text box of the toolkit.  Typed as a person
// does (Tab from the account box, a click on the password box) into whatever widget has the
// keys, the password shows nowhere in the window and only its mask characters are drawn.
TEST_F(LifecycleTest, APasswordTypedIntoTheDrawnLoginPanelShowsOnlyItsMask) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const char* keep = std::getenv("TAVLEN_TEST_PNG_DIR");  // to look at the picture
  const std::string png = std::string(keep ? keep : std::getenv("HOME")) + "/login-typed.png";
  CDeskHost host;
  ASSERT_TRUE(host.TakeInstanceLock());
  host.StartUp();
  const QString secret = QStringLiteral("s3cret!");
  QWidget* window = nullptr;
  CZentComPtr<IVeldElement> root;
  auto passwordField = [&]() -> QLineEdit* {
    for (QLineEdit* edit : window->findChildren<QLineEdit*>())
      if (edit->echoMode() == QLineEdit::Password && edit->isVisible()) return edit;
    return nullptr;
  };
  auto shownInClear = [&] {
    for (QLineEdit* edit : window->findChildren<QLineEdit*>())
      if (edit->echoMode() == QLineEdit::Normal && edit->text().contains(QStringLiteral("s3cret")))
        return true;
    return false;
  };
  int turns = 0;
  std::function<void()> step = [&] {
    auto* views = VurUrar::GUI::CDiskViewMgr::GetSingletonPtr();
    auto* panel = views ? dynamic_cast<VurUrar::GUI::CVeldView*>(
                              views->FindView(L"LoginPanel@LoginViewPanel").get())
                        : nullptr;
    if (panel && !root) panel->GetRootElement(&root);
    window = root ? veld::qt::WidgetOf(root) : nullptr;
    if ((!window || !window->isVisible() || !passwordField()) && ++turns < 2000) {
      host.UiLoop()->PostTask(new Later(step), 5);
      return;
    }
    host.UiLoop()->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
    ASSERT_TRUE(window && window->isVisible()) << "the login panel is drawn";
    ASSERT_TRUE(passwordField()) << "the password box has its masked field";
    window->activateWindow();
    QApplication::setActiveWindow(window);
    auto* account = qobject_cast<QComboBox*>(veld::qt::WidgetOf(ChildOf(root, L"AccountEdit")));
    ASSERT_TRUE(account && account->lineEdit());
    account->lineEdit()->setFocus();
    QTest::keyClicks(account->lineEdit(), QStringLiteral("30001"));
    QTest::keyClick(account->lineEdit(), Qt::Key_Tab);
    QApplication::processEvents();
    QWidget* keys = QApplication::focusWidget();
    ASSERT_TRUE(keys);
    QTest::keyClicks(keys, secret);
    EXPECT_FALSE(shownInClear()) << "after Tab the keys reached " << keys->metaObject()->className();
    EXPECT_EQ(QString(secret.size(), QChar(0x25CF)), passwordField()->displayText());
    QWidget* box = veld::qt::WidgetOf(ChildOf(root, L"PasswordEdit"));
    ASSERT_TRUE(box);
    const QPoint inWindow = box->mapTo(window, box->rect().center());
    QWidget* under = window->childAt(inWindow);
    ASSERT_TRUE(under);
    QTest::mouseClick(under, Qt::LeftButton, Qt::NoModifier, under->mapFrom(window, inWindow));
    QApplication::processEvents();
    keys = QApplication::focusWidget();
    ASSERT_TRUE(keys);
    QTest::keyClicks(keys, QStringLiteral("x"));
    EXPECT_FALSE(shownInClear()) << "after a click the keys reached " << keys->metaObject()->className();
    EXPECT_EQ(secret.size() + 1, passwordField()->displayText().size());
    EXPECT_TRUE(veld::qt::RenderToPng(root, png));
  };
  host.UiLoop()->PostTask(new Later(step), 0);
  host.UiLoop()->Run();
  host.TearDown();
  unsetenv("QT_QPA_PLATFORM");
  struct stat st {};
  EXPECT_EQ(0, stat(png.c_str(), &st));
}
#endif

// A restart asked for by the login manager (an account switch: its record {1, program,
// "switchaccount"}) ends the loop, tears the host down and runs this program again with
// "switchaccount" in the same process; the new program's first act above ends it.
TEST(HostRestartDeathTest, ARecordedRestartRunsTheProgramAgainWithSwitchAccount) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  frontendtest::UseTemporaryHome();
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
  EXPECT_EXIT(
      {
        CDeskHost host;
        if (!host.TakeInstanceLock()) _exit(1);
        host.StartUp();
        host.UiLoop()->PostTask(new Later([] {
          VurUrar::GUI::CDiskLoginMgr* login = VurUrar::GUI::CDiskLoginMgr::GetSingletonPtr();
          if (login == nullptr) _exit(2);
          login->ReLoginWhenUpdateTGTError();
        }), 0);
        host.RunStarted();
        _exit(3);  // no restart was run
      },
      ::testing::ExitedWithCode(kRestartedWithSwitchAccount), "");
  // The replaced process's own log lines reached its file before the program ran again.
  const std::string log =
      Util::Convert::Utf8FromWS(VurUrar::CDiskLog::GetLogFilePath()).Std() + "/tavlendesk.tlg";
  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(std::string::npos, text.str().find("tavlendesk start")) << log;
  EXPECT_NE(std::string::npos, text.str().find("tavlendesk end")) << text.str();
}

}  // namespace
