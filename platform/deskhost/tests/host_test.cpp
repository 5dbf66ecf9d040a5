// tavlendesk as a process: it holds the UI endpoint and listens on it, a second one ends with 0
// and opens nothing, the probe answers only when asked for, SIGTERM and SIGINT end it in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "daemon/tests/daemon_test_env.h"
#include "ipc/IpcEndpointNames.h"
#include "platform/deskhost/ProbeClient.h"
#include "platform/win/error_codes.h"
#include "platform/win/event.h"
#include "platform/win/kernel_object.h"

namespace {

using daemon_test::Instance;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = daemon_test::MakeTempRoot("deskhost");
    m_instance.reset(new Instance(m_root, "a", m_root + "/drive"));
    // This process looks at the host's runtime folder (lock files, sockets).
    setenv("XDG_RUNTIME_DIR", m_instance->run.c_str(), 1);
  }
  void TearDown() override {
    for (pid_t pid : m_started) {
      kill(pid, SIGKILL);
      daemon_test::WaitExit(pid);
    }
    std::system(("rm -rf " + m_root).c_str());
  }
  pid_t StartHost(bool probe) {
    std::vector<std::string> env = m_instance->Env();
    env.push_back("QT_QPA_PLATFORM=offscreen");
    if (probe) env.push_back("TAVLEN_UI_PROBE=1");
    pid_t pid = daemon_test::Spawn({TAVLENDESK_PROGRAM}, env, m_instance->log);
    if (pid > 0) m_started.push_back(pid);
    return pid;
  }
  std::string UiSocket() const { return m_instance->run + "/tavlen/TavlenConnectPipname"; }
  std::string ProbeSocket() const { return m_instance->run + "/tavlen/tavlendesk-probe"; }

  std::string m_root;
  std::unique_ptr<Instance> m_instance;
  std::vector<pid_t> m_started;
};

using daemon_test::Connectable;

TEST_F(HostTest, TheFirstHostHoldsTheUiEndpointAndASecondEndsWithZeroOpeningNothing) {
  ASSERT_GT(StartHost(true), 0);
  ASSERT_TRUE(daemon_test::WaitForPath(ProbeSocket()));
  deskhost::CProbeClient probe;
  ASSERT_TRUE(probe.Connect(ProbeSocket()));
  // A first start without an account shows the login panel.
  const std::string firstViews = "ok [{\"id\":\"LoginPanel@LoginViewPanel\",\"visible\":true}]";
  EXPECT_EQ(firstViews, probe.Request("views"));

  struct stat before {};
  ASSERT_EQ(0, stat(UiSocket().c_str(), &before));
  EXPECT_TRUE(S_ISSOCK(before.st_mode));
  EXPECT_TRUE(Connectable(UiSocket()));
  // The endpoint's instance lock is held: this process cannot take it.
  HANDLE lock = CreateEventW(nullptr, FALSE, FALSE,
                             VurUrar::UiEndpointNames().instanceEventName.c_str());
  ASSERT_NE(nullptr, lock);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  CloseHandle(lock);

  const pid_t second = StartHost(true);
  ASSERT_GT(second, 0);
  EXPECT_EQ(0, daemon_test::WaitExit(second));
  struct stat after {};
  ASSERT_EQ(0, stat(UiSocket().c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "the second host opened no socket of its own";
  EXPECT_EQ(firstViews, probe.Request("views")) << "the first host still answers";
}

TEST_F(HostTest, WithoutTheSwitchThereIsNoProbe) {
  ASSERT_GT(StartHost(false), 0);
  ASSERT_TRUE(daemon_test::WaitForPath(UiSocket()));
  // The host makes its probe before the UI socket: its absence now is final.
  deskhost::CProbeClient probe;
  EXPECT_FALSE(probe.Connect(ProbeSocket()));
  struct stat st {};
  EXPECT_NE(0, stat(ProbeSocket().c_str(), &st));
}

// A signal ends the UI loop and the usual teardown runs: the host exits 0 and takes its sockets
// (the UI endpoint and the probe) away, which it only does in the teardown.
TEST_F(HostTest, TermAndInterruptEndTheHostThroughItsTeardown) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    const pid_t pid = StartHost(true);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(daemon_test::WaitForPath(ProbeSocket()));
    ASSERT_TRUE(daemon_test::WaitForPath(UiSocket()));
    deskhost::CProbeClient probe;
    ASSERT_TRUE(probe.Connect(ProbeSocket()));
    // The loop turns: start-up is over (a first start shows the login panel).
    ASSERT_EQ("ok [{\"id\":\"LoginPanel@LoginViewPanel\",\"visible\":true}]", probe.Request("views"));

    ASSERT_EQ(0, kill(pid, signo));
    EXPECT_EQ(0, daemon_test::WaitExit(pid));
    m_started.clear();
    struct stat st {};
    EXPECT_NE(0, stat(UiSocket().c_str(), &st)) << "the UI endpoint was closed";
    EXPECT_NE(0, stat(ProbeSocket().c_str(), &st)) << "the probe was stopped";
  }
}

}  // namespace
