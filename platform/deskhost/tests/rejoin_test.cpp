// tavlendesk killed alone while its daemon runs on, then started from the other environment of
// the same user (a desktop session with XDG_RUNTIME_DIR, a shell without it): it joins that
// daemon as a start from the daemon's own environment would, shows the signed-in main window,
// and its quit ends that daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "daemon/tests/daemon_test_env.h"
#include "platform/deskhost/ProbeClient.h"
#include "platform/deskhost/tests/DeskProgram.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/LocalDriveService.h"

namespace {

using daemon_test::Instance;
using daemon_test::PollUntil;

const uint64_t kUin = 10001;  // the drive service's local account
const char kPassword[] = "open sesame";
const char kLogin[] = "LoginPanel@LoginViewPanel";
const char kMain[] = "MainWindow@VurUrarMain";

class RejoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = daemon_test::MakeTempRoot("deskrejoin");
    m_instance.reset(new Instance(m_root, "a", m_root + "/drive"));
    auto service = drivesvc::LocalDriveService::open({m_instance->drive});
    ASSERT_TRUE(service);
    ASSERT_EQ(0, service->setPassword(kUin, drivesvc::PasswordKind::kSignIn,
                                      drivesvc::passwordDigest(kPassword)));
    m_session = m_instance->Env();
    for (const std::string& e : m_session)
      if (e.compare(0, 16, "XDG_RUNTIME_DIR=") != 0) m_bare.push_back(e);
  }
  void TearDown() override {
    // The hosts this test started, then whatever they started (the daemon) in its home.
    for (pid_t pid : m_started) {
      kill(pid, SIGKILL);
      daemon_test::WaitExit(pid);
    }
    for (pid_t pid : daemon_test::ProcessesOf(m_instance->home)) kill(pid, SIGKILL);
    PollUntil([&] { return daemon_test::ProcessesOf(m_instance->home).empty(); },
              std::chrono::seconds(20));
    std::system(("rm -rf " + m_root).c_str());
  }
  pid_t StartHost(std::vector<std::string> env) {
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("TAVLEN_UI_PROBE=1");
    const pid_t pid = daemon_test::Spawn({TAVLENDESK_PROGRAM}, env, m_instance->log);
    if (pid > 0) m_started.push_back(pid);
    return pid;
  }
  // The probe of the running host, in either environment's runtime folder (where it is tells
  // nothing of what a person sees).
  std::string Ask(const std::string& line) {
    for (const std::string& socket : {SessionProbe(), BareProbe()}) {
      deskhost::CProbeClient probe;
      if (probe.Connect(socket)) return probe.Request(line, 20000);
    }
    return "no probe";
  }
  bool Shown(const std::string& view) {
    return Ask("views").find("{\"id\":\"" + view + "\",\"visible\":true}") != std::string::npos;
  }
  std::string SessionProbe() const { return m_instance->run + "/tavlen/tavlendesk-probe"; }
  std::string BareProbe() const {
    return m_instance->home + "/.local/state/tavlen-run/tavlendesk-probe";
  }
  std::vector<pid_t> Daemons() const { return daemon_test::DaemonPids(m_instance->home); }
  std::string DeskLog() const { return m_instance->data + "/Zenvoro/Logs/tavlendesk.tlg"; }

  std::string m_root;
  std::unique_ptr<Instance> m_instance;
  std::vector<std::string> m_session, m_bare;
  std::vector<pid_t> m_started;
};

TEST_F(RejoinTest, AnApplicationKilledAloneJoinsItsDaemonFromTheOtherEnvironment) {
  const struct {
    const char* what;
    const std::vector<std::string>& first;
    const std::vector<std::string>& second;
  } orders[] = {
      {"signed in from the session, started again from a bare shell", m_session, m_bare},
      {"signed in from a bare shell, started again from the session", m_bare, m_session},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.what);
    const pid_t first = StartHost(order.first);
    ASSERT_GT(first, 0);
    // The first round signs in with its automatic sign-in ticked; the second finds it ticked.
    ASSERT_TRUE(PollUntil([&] { return Shown(kLogin) || Shown(kMain); })) << Ask("views");
    if (!Shown(kMain)) {
      const std::string panel = kLogin;
      ASSERT_EQ("ok", Ask("type " + panel + " AccountEdit " + std::to_string(kUin)));
      ASSERT_EQ("ok", Ask("type " + panel + " PwdSafeEdit " + kPassword));
      ASSERT_EQ("ok", Ask("check " + panel + " AutoLoginCbx 1"));
      ASSERT_EQ("ok", Ask("click " + panel + " AccountLoginBtn"));
    }
    ASSERT_TRUE(PollUntil([&] { return Shown(kMain); })) << Ask("views");
    const std::vector<pid_t> daemons = Daemons();
    ASSERT_EQ(1u, daemons.size());

    // Killed alone: the daemon runs on, its sockets in the first environment's folder.
    ASSERT_EQ(0, kill(first, SIGKILL));
    daemon_test::WaitExit(first);
    m_started.erase(std::find(m_started.begin(), m_started.end(), first));
    ASSERT_EQ(daemons, Daemons());

    const pid_t second = StartHost(order.second);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(PollUntil([&] { return Shown(kMain); }, std::chrono::seconds(30)))
        << "the main window never showed: " << Ask("views") << "\nthe log holds:\n"
        << daemon_test::ReadFile(DeskLog());
    EXPECT_FALSE(Shown(kLogin));
    EXPECT_EQ(daemons, Daemons()) << "the running daemon was joined, no other started";

    // Its quit reaches the daemon it joined, which ends with it.
    ASSERT_EQ(0, kill(second, SIGTERM));
    EXPECT_EQ(0, daemon_test::WaitExit(second));
    m_started.erase(std::find(m_started.begin(), m_started.end(), second));
    EXPECT_TRUE(PollUntil([&] { return Daemons().empty(); }, std::chrono::seconds(20)))
        << "the quit did not reach the daemon";
    for (pid_t pid : Daemons()) kill(pid, SIGKILL);
    ASSERT_TRUE(PollUntil([&] { return Daemons().empty(); }, std::chrono::seconds(20)));
  }
}

}  // namespace
