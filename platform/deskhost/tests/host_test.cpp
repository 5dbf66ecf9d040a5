// tavlendesk as a process: it holds the UI endpoint and listens on it, a second one (from an
// environment with another runtime folder too) says that it already runs, ends with 0 and opens
// nothing (--running tells a script which, from either environment), the probe
// answers only when asked for, SIGTERM and SIGINT end it in order, its log is written while it
// runs, the controller's login and quit are answered, and an account with its automatic sign-in
// ticked comes back by itself after a restart until a log-out, which also ends the account's
// daemon.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "daemon/tests/daemon_test_env.h"
#include "ipc/IpcChannels.h"
#include "ipc/IpcConverters.h"
#include "ipc/IpcEndpointNames.h"
#include "platform/deskhost/ProbeClient.h"
#include "platform/deskhost/tests/DeskProgram.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/win/error_codes.h"
#include "platform/win/event.h"
#include "platform/win/kernel_object.h"

namespace {

using daemon_test::Instance;
using daemon_test::PollUntil;

using Clock = std::chrono::steady_clock;

const uint64_t kUin = 10001;  // the drive service's local account
const char kPassword[] = "open sesame";
const char kLogin[] = "LoginPanel@LoginViewPanel";
const char kMain[] = "MainWindow@VurUrarMain";

// An outside controller on the UI channel: the login (20201) and the quit (20205).
class ControllerClient : public VurUrar::CIpcClientMgrBase {
 public:
  ControllerClient() : CIpcClientMgrBase("Controller", VurUrar::UiEndpointNames().ToConfig()) {}
  ~ControllerClient() override { Shutdown(); }
  VurUrar::IPCClientCMD<20201, ipc::CLoginReq, ipc::CLoginRsp> m_cmdLogin{this};
  VurUrar::IPCClientCMD<20205, ipc::CControlQuitReq, ipc::CControlQuitRsp> m_cmdQuit{this};
};

// The answer's code, or 1000 when none came within the bound.
int Answer(std::future<int>& answer, std::chrono::seconds bound = std::chrono::seconds(60)) {
  return answer.wait_for(bound) == std::future_status::ready ? answer.get() : 1000;
}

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
  // With `out`, the program's standard output goes to a pipe whose reading end it receives.
  pid_t StartHost(bool probe, int* out = nullptr) { return StartHost(m_instance->Env(), probe, out); }
  pid_t StartHost(std::vector<std::string> env, bool probe, int* out = nullptr) {
    env.push_back("QT_QPA_PLATFORM=offscreen");
    if (probe) env.push_back("TAVLEN_UI_PROBE=1");
    pid_t pid = daemon_test::Spawn({TAVLENDESK_PROGRAM}, env, m_instance->log, out);
    if (pid > 0) m_started.push_back(pid);
    return pid;
  }
  std::string UiSocket() const { return m_instance->run + "/tavlen/TavlenConnectPipname"; }
  std::string DeskLog() const { return m_instance->data + "/Zenvoro/Logs/tavlendesk.tlg"; }
  // The account's password in the drive service.
  void SetPassword() {
    auto service = drivesvc::LocalDriveService::open({m_instance->drive});
    ASSERT_TRUE(service);
    ASSERT_EQ(0, service->setPassword(kUin, drivesvc::PasswordKind::kSignIn,
                                      drivesvc::passwordDigest(kPassword)));
  }
  // Whether the view is shown, through a probe connection made for the question (the host may
  // have replaced its program meanwhile).
  bool Shown(const std::string& view) {
    deskhost::CProbeClient probe;
    if (!probe.Connect(ProbeSocket())) return false;
    const std::string views = probe.Request("views", 5000);
    return views.find("{\"id\":\"" + view + "\",\"visible\":true}") != std::string::npos;
  }
  std::string Ask(const std::string& line) {
    deskhost::CProbeClient probe;
    if (!probe.Connect(ProbeSocket())) return "no probe";
    return probe.Request(line, 20000);
  }
  std::vector<pid_t> Daemons() const { return daemon_test::DaemonPids(m_instance->home); }
  std::string ProbeSocket() const { return m_instance->run + "/tavlen/tavlendesk-probe"; }
  // `tavlendesk --running`'s exit status, and that it said nothing.
  int RunningAnswer() { return RunningAnswer(m_instance->Env()); }
  int RunningAnswer(const std::vector<std::string>& env) {
    int out = -1;
    const pid_t pid =
        daemon_test::Spawn({TAVLENDESK_PROGRAM, "--running"}, env, m_instance->log, &out);
    if (pid <= 0) return -1;
    m_started.push_back(pid);  // ended at the test's end if it never answers
    EXPECT_EQ("", ReadAll(out));
    return daemon_test::WaitExit(pid);
  }
  // What a pipe carries until its writers close it, at most 64 KiB and 60 s; closes it.
  static std::string ReadAll(int fd) {
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (text.size() < 65536 && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
  }

  std::string m_root;
  std::unique_ptr<Instance> m_instance;
  std::vector<pid_t> m_started;
};

using daemon_test::Connectable;

TEST_F(HostTest, TheFirstHostHoldsTheUiEndpointAndASecondEndsWithZeroOpeningNothing) {
  EXPECT_EQ(1, RunningAnswer()) << "no tavlendesk runs yet";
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

  EXPECT_EQ(0, RunningAnswer());
  // The second start says why it opens nothing (a person who started it from a terminal sees
  // that, not a silent end).
  int out = -1;
  const pid_t second = StartHost(true, &out);
  ASSERT_GT(second, 0);
  const std::string said = ReadAll(out);
  EXPECT_EQ(0, daemon_test::WaitExit(second));
  EXPECT_NE(std::string::npos, said.find("Tavlen Desk is already running")) << said;
  struct stat after {};
  ASSERT_EQ(0, stat(UiSocket().c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "the second host opened no socket of its own";
  EXPECT_EQ(firstViews, probe.Request("views")) << "the first host still answers";
}

// A shell without XDG_RUNTIME_DIR (sudo -u, su, cron) has another runtime folder than the
// desktop session of the same user, so the UI endpoint's lock is elsewhere; the data folder is
// the same.  Whichever starts first, the other start says that the application runs and opens
// nothing, and --running answers 0 from both environments while it runs and 1 after.
TEST_F(HostTest, OneApplicationRunsForADataFolderWhateverRuntimeFolderEachStartIsGiven) {
  const std::vector<std::string> session = m_instance->Env();
  std::vector<std::string> bare;
  for (const std::string& e : session)
    if (e.compare(0, 16, "XDG_RUNTIME_DIR=") != 0) bare.push_back(e);
  const std::string bareProbe = m_instance->home + "/.local/state/tavlen-run/tavlendesk-probe";
  const struct {
    const char* what;
    const std::vector<std::string>& first;
    std::string firstProbe;
    const std::vector<std::string>& second;
  } orders[] = {
      {"the session's first", session, ProbeSocket(), bare},
      {"the bare shell's first", bare, bareProbe, session},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.what);
    const pid_t first = StartHost(order.first, true);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(daemon_test::WaitForPath(order.firstProbe));
    deskhost::CProbeClient probe;
    ASSERT_TRUE(probe.Connect(order.firstProbe));
    const std::string views = "ok [{\"id\":\"LoginPanel@LoginViewPanel\",\"visible\":true}]";
    ASSERT_EQ(views, probe.Request("views"));
    EXPECT_EQ(0, RunningAnswer(order.first));
    EXPECT_EQ(0, RunningAnswer(order.second));

    int out = -1;
    const pid_t second = StartHost(order.second, true, &out);
    ASSERT_GT(second, 0);
    const std::string said = ReadAll(out);
    EXPECT_EQ(0, daemon_test::WaitExit(second, std::chrono::seconds(30))) << said;
    EXPECT_NE(std::string::npos,
              said.find("Tavlen Desk is already running for this user: its window opens from "
                        "its icon in the tray."))
        << said;
    EXPECT_EQ(views, probe.Request("views")) << "the first host still answers";

    ASSERT_EQ(0, kill(first, SIGTERM));
    EXPECT_EQ(0, daemon_test::WaitExit(first));
    m_started.erase(std::find(m_started.begin(), m_started.end(), first));
    EXPECT_EQ(1, RunningAnswer(order.second)) << "nothing holds the lock after the end";
  }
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

// The host's own log follows it while it runs, as the daemon's does: a host killed at once
// leaves its start-up lines.
TEST_F(HostTest, TheLogIsWrittenWhileTheHostRunsAndSurvivesAKill) {
  const pid_t pid = StartHost(false);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(daemon_test::WaitForPath(UiSocket()));
  EXPECT_TRUE(PollUntil(
      [&] {
        return daemon_test::ReadFile(DeskLog()).find("UI channel ready") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << "the log holds: " << daemon_test::ReadFile(DeskLog());
  ASSERT_EQ(0, kill(pid, SIGKILL));
  daemon_test::WaitExit(pid);
  m_started.clear();
  EXPECT_NE(std::string::npos, daemon_test::ReadFile(DeskLog()).find("UI channel ready"));
}

// A controller waits for every answer: a login with a wrong password is answered with its
// failure at once, while the notice that tells the person still shows (nobody has to close it
// first), and a quit with 0 before the host ends (with 0).
TEST_F(HostTest, TheControllersLoginAndQuitAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(SetPassword());
  const pid_t pid = StartHost(true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(daemon_test::WaitAnswering(UiSocket()));
  boost::shared_ptr<ControllerClient> controller(new ControllerClient);
  std::promise<int> connected;
  controller->ConnectLoginSlot([&](int code) { connected.set_value(code); });
  controller->Connect(false);
  std::future<int> connection = connected.get_future();
  ASSERT_EQ(0, Answer(connection));

  auto login = std::make_shared<std::promise<int>>();
  ipc::CLoginReq req;
  req.uin = kUin;
  req.pwd_md5 = drivesvc::passwordDigest("not the password");
  controller->m_cmdLogin(req, [login](const ipc::CLoginReq&, const ipc::CLoginRsp& rsp) {
    login->set_value(rsp.retcode);
  });
  std::future<int> loginAnswer = login->get_future();
  const int loginCode = Answer(loginAnswer);
  EXPECT_NE(1000, loginCode) << "the login was not answered while the notice waited for a click";
  EXPECT_NE(0, loginCode);
  // The sign-in control's reason is shown to the person too; they close it.
  const char kNotice[] = "LoginError@notifyView";
  ASSERT_TRUE(PollUntil([&] { return Shown(kNotice); })) << Ask("views");
  EXPECT_EQ("ok", Ask(std::string("click ") + kNotice + " OKBtn"));
  EXPECT_TRUE(PollUntil([&] { return !Shown(kNotice); }));
  EXPECT_TRUE(Daemons().empty()) << "a refused sign-in starts no daemon";

  auto quit = std::make_shared<std::promise<int>>();
  controller->m_cmdQuit(ipc::CControlQuitReq(),
                        [quit](const ipc::CControlQuitReq&, const ipc::CControlQuitRsp& rsp) {
                          quit->set_value(rsp.retcode);
                        });
  std::future<int> quitAnswer = quit->get_future();
  EXPECT_EQ(0, Answer(quitAnswer)) << "1000: the quit was never answered";
  EXPECT_EQ(0, daemon_test::WaitExit(pid));
  m_started.clear();
}

// With its automatic sign-in ticked the account comes back by itself when the host starts again,
// without the login panel.  A log-out ends the account's daemon (its folder stops syncing, as
// at a quit) and the host, run again, waits at the login panel.
TEST_F(HostTest, AnAutomaticSignInComesBackAfterARestartUntilALogOutWhichEndsTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(SetPassword());
  pid_t pid = StartHost(true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(PollUntil([&] { return Shown(kLogin); }));
  const std::string panel = std::string(kLogin);
  ASSERT_EQ("ok", Ask("type " + panel + " AccountEdit " + std::to_string(kUin)));
  ASSERT_EQ("ok", Ask("type " + panel + " PwdSafeEdit " + kPassword));
  ASSERT_EQ("ok", Ask("check " + panel + " AutoLoginCbx 1"));
  ASSERT_EQ("ok", Ask("click " + panel + " AccountLoginBtn"));
  ASSERT_TRUE(PollUntil([&] { return Shown(kMain); })) << Ask("views");
  EXPECT_EQ(1u, Daemons().size());

  // A quit ends the daemon; the next start signs the account in by itself.
  ASSERT_EQ(0, kill(pid, SIGTERM));
  ASSERT_EQ(0, daemon_test::WaitExit(pid));
  m_started.clear();
  ASSERT_TRUE(PollUntil([&] { return Daemons().empty(); }, std::chrono::seconds(20)));
  pid = StartHost(true);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(PollUntil([&] { return Shown(kMain); })) << "no automatic sign-in: " << Ask("views");
  EXPECT_FALSE(Shown(kLogin));
  ASSERT_EQ(1u, Daemons().size());

  // Log-out through the panel's entry, confirmed.  The panel is a tray pop-up that may hide
  // again before the click reaches it: opened and clicked again until the question shows.
  bool asked = false;
  for (int attempt = 0; attempt < 5 && !asked; ++attempt) {
    ASSERT_EQ("ok", Ask("tray-click right 1200 780"));
    if (!PollUntil([&] { return Shown("ConfigWnd@ConfigView"); }, std::chrono::seconds(10)))
      continue;
    ASSERT_EQ("ok", Ask("click ConfigWnd@ConfigView ExitFrame"));
    asked = PollUntil([&] { return Shown("Logout@notifyView"); }, std::chrono::seconds(5));
  }
  ASSERT_TRUE(asked) << Ask("views");
  ASSERT_EQ("ok", Ask("click Logout@notifyView OKBtn"));
  // The host runs itself again (the same process) and waits at the login panel; no daemon of
  // the account is left to sync its folder.
  ASSERT_TRUE(PollUntil([&] { return Daemons().empty(); }, std::chrono::seconds(30)))
      << Daemons().size() << " daemon(s) still run after the log-out";
  ASSERT_TRUE(PollUntil([&] { return Shown(kLogin); })) << Ask("views");
  EXPECT_FALSE(Shown(kMain));
  EXPECT_TRUE(Daemons().empty());
}

}  // namespace
