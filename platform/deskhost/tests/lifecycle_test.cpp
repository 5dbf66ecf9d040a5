// The host's steps in one process: the instance lock, the objects start-up makes and the order
// teardown undoes them in, on the UI thread; the end of the UI when the daemon cannot be started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/runtime/TavlenMirrorUi.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/tests/FrontendTestSupport.h"
#include "ipc/IpcChannels.h"
#include "platform/deskhost/DeskHost.h"
#include "platform/ipc/IpcSocket.h"
#include "platform/veld/VeldTesting.h"

namespace {

using deskhost::CDeskHost;

class LifecycleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    frontendtest::UseTemporaryHome();
    // Headless: the host draws nothing without a display.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
  }
  void TearDown() override {
    veld::testing::ClearModalScripts();
    VurUrar::GUI::CDiskDelegate::SetLivenessClock(nullptr);
  }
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
  const std::string uiSocket = VurUrar::ipcsock::EndpointPath(L"TavlenConnectPipname");
  struct stat st {};
  EXPECT_EQ(0, stat(uiSocket.c_str(), &st));

  // The loop runs until something ends it; the UI channel reported ready on an earlier turn.
  host.UiLoop()->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
  host.UiLoop()->Run();
  EXPECT_EQ(0, host.UiChannelState());

  host.TearDown();
  EXPECT_EQ(nullptr, VurUrar::GUI::CDiskViewMgr::GetSingletonPtr());
  EXPECT_EQ(nullptr, VurUrar::GUI::CDiskDelegate::GetSingletonPtr());
  EXPECT_EQ(nullptr, VurUrar::CTavlenMirror::GetSingletonPtr());
  EXPECT_EQ(nullptr, VurUrar::CIpcServerProxy::GetSingletonPtr());
  EXPECT_EQ(nullptr, VurUrar::CIpcTavlenDaemonClientProxy::GetSingletonPtr());
  EXPECT_FALSE(host.UiLoop());
  EXPECT_FALSE(host.ReadRestartRecord().requested) << "nothing asks for a restart yet";
}

// No daemon: six liveness checks 1000 ms apart give up on it; the quit task tells the user in
// the notice dialog, through the host's view registry, and then the UI loop ends.
TEST_F(LifecycleTest, SixFailedLivenessChecksShowTheNoticeAndEndTheUiLoop) {
  CDeskHost host;
  ASSERT_TRUE(host.TakeInstanceLock());
  host.StartUp();
  auto* delegate = VurUrar::GUI::CDiskDelegate::GetSingletonPtr();
  ASSERT_NE(nullptr, delegate);
  long now = 200000;  // far from any earlier check: the count starts afresh
  VurUrar::GUI::CDiskDelegate::SetLivenessClock([&] { return now; });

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

  bool safetyQuit = false;
  host.UiLoop()->PostTask(new Later([&] {
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(delegate->IsDeamonStillAlive(2000)) << i;
      EXPECT_EQ(0, delegate->GetDaemonFailed()) << i;
      now += 1000;
    }
    EXPECT_FALSE(delegate->IsDeamonStillAlive(2000));
    EXPECT_EQ(1, delegate->GetDaemonFailed());
    EXPECT_EQ(0, shown) << "the notice comes on a later turn";
    // Only if the quit task never ended the loop.
    host.UiLoop()->PostTask(new Later([&] {
      safetyQuit = true;
      host.UiLoop()->Quit();
    }), 20000);
  }), 0);
  host.UiLoop()->Run();
  EXPECT_FALSE(safetyQuit) << "the quit task ends the loop";
  EXPECT_EQ(1, shown);
  EXPECT_EQ(L"在当前电脑上无法启动同步功能,请尝试重新打开软件或安装最新的Tavlen同步助手。", tips);
  EXPECT_EQ(L"确认", ok);
  EXPECT_FALSE(cancelShown) << "one button only";
  host.TearDown();
  EXPECT_EQ(nullptr, VurUrar::GUI::CDiskDelegate::GetSingletonPtr());
}

}  // namespace
