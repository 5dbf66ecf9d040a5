// The host's steps in one process: the instance lock, the objects start-up makes and the order
// teardown undoes them in, on the UI thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/tests/FrontendTestSupport.h"
#include "ipc/IpcChannels.h"
#include "platform/deskhost/DeskHost.h"
#include "platform/ipc/IpcSocket.h"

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
  EXPECT_EQ(nullptr, VurUrar::CIpcServerProxy::GetSingletonPtr());
  EXPECT_EQ(nullptr, VurUrar::CIpcTavlenDaemonClientProxy::GetSingletonPtr());
  EXPECT_FALSE(host.UiLoop());
  EXPECT_FALSE(host.ReadRestartRecord().requested) << "nothing asks for a restart yet";
}

}  // namespace
