// The daemon started again by the UI's client after it died, and not after the UI closed it.
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "LinkTestSupport.h"
#include "platform/win/named_sync.h"

using namespace VurUrar;
using namespace linktest;

namespace {

std::string ChildPath() {
  const char* bin = std::getenv("TAVLEN_TEST_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/frontend_link_daemon_child";
}

// "<pid> <arguments>" per start of the stand-in daemon.
std::vector<std::string> Starts(const std::string& log) {
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int PidOf(const std::string& line) { return std::atoi(line.c_str()); }

// Ends, on every way out of a test, the stand-in daemons it started that still run.
struct EndStarted {
  std::string log;
  ~EndStarted() {
    for (const std::string& line : Starts(log)) {
      std::ifstream command("/proc/" + std::to_string(PidOf(line)) + "/cmdline");
      std::string program;
      std::getline(command, program, '\0');
      if (program == ChildPath()) kill(PidOf(line), SIGKILL);
    }
  }
};

}  // namespace

TEST(DaemonProgram, IsTheDaemonFromTheProgramsOwnFolderWithItsSwitch) {
  frontendtest::UseTemporaryHome();
  CIpcTavlenDaemonClientProxy proxy;
  std::vector<std::string> argv = proxy.GetCmdMgr()->GetExeDaemonHelperPtr()->GetCommandLine();
  ASSERT_EQ(3u, argv.size());
  EXPECT_EQ("tavlen_daemon", argv[0].substr(argv[0].rfind('/') + 1));
  EXPECT_EQ("vivizodu", argv[1]);
  EXPECT_EQ("1", argv[2]);
}

TEST_F(LinkTest, ADaemonKilledIsStartedAgainAndOneClosedOnPurposeIsNot) {
  InLoop([&] {
    std::string log = std::string(std::getenv("HOME")) + "/daemon-starts.log";
    std::remove(log.c_str());
    setenv("TAVLEN_LINK_CHILD_LOG", log.c_str(), 1);
    StartUiEnd(false);
    auto mgr = m_client->GetCmdMgr();
    mgr->GetExeDaemonHelperPtr()->SetCommandLine({ChildPath(), "vivizodu", "1"});
    mgr->SetReconnectBackoff(10, 100);
    std::vector<int> logins;
    auto slot = m_client->StartupOmbrix([&](int code) { logins.push_back(code); }, 1);
    EXPECT_TRUE(slot.connected());
    ASSERT_TRUE(Spin(*m_loop, [&] { return !logins.empty(); }));
    ASSERT_EQ(std::vector<int>{0}, logins);
    ASSERT_EQ(1u, Starts(log).size());
    EXPECT_EQ(" vivizodu 1", Starts(log)[0].substr(Starts(log)[0].find(' ')));

    kill(PidOf(Starts(log)[0]), SIGKILL);
    ASSERT_TRUE(Spin(*m_loop, [&] { return logins.size() >= 2; }));
    EXPECT_EQ((std::vector<int>{0, 0}), logins);
    ASSERT_EQ(2u, Starts(log).size());
    EXPECT_NE(PidOf(Starts(log)[0]), PidOf(Starts(log)[1]));
    EXPECT_TRUE(m_delegate->IsDeamonStillAlive(5000));

    int rounds = mgr->GetReconnectRounds();
    m_client->CloseOmbrix(3000);
    EXPECT_EQ(nullptr, mgr->GetExeDaemonHelperPtr()->FindTavlenWnd());
    // Well past the longest pause: no round began, no daemon came.
    bool later = false;
    m_loop->PostTask(new Later([&] { later = true; }), 300);
    ASSERT_TRUE(Spin(*m_loop, [&] { return later; }));
    EXPECT_EQ(rounds, mgr->GetReconnectRounds());
    EXPECT_EQ(2u, Starts(log).size());
    EXPECT_EQ((std::vector<int>{0, 0}), logins);
    EXPECT_EQ(nullptr, mgr->GetExeDaemonHelperPtr()->FindTavlenWnd());
  });
}

// A daemon that ends lets go of its connection before its instance lock: for a moment the lock
// says it runs while nothing answers, and on a busy machine that moment is long enough for the
// client's first attempt to see it.  Here another process holds the lock across the kill, as
// the ending daemon does, until the client has looked at it once; the daemon is then started in
// that same round, not after a whole round of failed attempts.
TEST_F(LinkTest, ADaemonWhoseLockOutlivesItsConnectionIsStartedAgainInTheSameRound) {
  InLoop([&] {
    std::string log = std::string(std::getenv("HOME")) + "/daemon-starts.log";
    std::remove(log.c_str());
    setenv("TAVLEN_LINK_CHILD_LOG", log.c_str(), 1);
    EndStarted started{log};
    StartUiEnd(false);
    auto mgr = m_client->GetCmdMgr();
    mgr->GetExeDaemonHelperPtr()->SetCommandLine({ChildPath(), "vivizodu", "1"});
    mgr->SetReconnectBackoff(10, 100);
    // A round of 2 s: a daemon that was not started in it makes a failed login.
    mgr->SetConnectRetry(40, 50);
    std::vector<int> logins;
    auto slot = m_client->StartupOmbrix([&](int code) { logins.push_back(code); }, 1);
    ASSERT_TRUE(Spin(*m_loop, [&] { return !logins.empty(); }));
    ASSERT_EQ(std::vector<int>{0}, logins);
    ASSERT_EQ(1u, Starts(log).size());

    // The lock held beside the daemon, by a process that lets go when its input ends; it says
    // with a file that it holds it.
    const std::string lock =
        winplat::NamedObjectPath("event", DaemonEndpointNames().instanceEventName);
    const std::string held = std::string(std::getenv("HOME")) + "/held";
    std::unique_ptr<FILE, int (*)(FILE*)> holder(
        popen(("exec flock --shared '" + lock + "' sh -c 'touch \"" + held +
               "\"; exec cat >/dev/null'")
                  .c_str(),
              "w"),
        pclose);
    ASSERT_NE(nullptr, holder);
    ASSERT_TRUE(Spin(*m_loop, [&] { return access(held.c_str(), F_OK) == 0; }));
    std::unique_ptr<int, void (*)(int*)> watching(new int(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)),
                                                  [](int* fd) {
                                                    if (*fd >= 0) close(*fd);
                                                    delete fd;
                                                  });
    const int watch = *watching;
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, lock.c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
    int opens = 0, closes = 0;
    auto events = [&] {
      alignas(inotify_event) char buffer[4096];
      ssize_t got;
      while ((got = read(watch, buffer, sizeof buffer)) > 0)
        for (char* at = buffer; at < buffer + got;) {
          auto* e = reinterpret_cast<inotify_event*>(at);
          if (e->mask & IN_OPEN) ++opens;
          if (e->mask & IN_CLOSE_WRITE) ++closes;
          at += sizeof(inotify_event) + e->len;
        }
    };

    kill(PidOf(Starts(log)[0]), SIGKILL);
    // The client's look: it opens the lock file and closes it again; the killed daemon's own
    // close comes too, before or after.
    ASSERT_TRUE(Spin(*m_loop, [&] {
      events();
      return opens >= 1 && closes >= 2;
    })) << opens << " opens, " << closes << " closes";
    holder.reset();

    ASSERT_TRUE(Spin(*m_loop, [&] { return logins.size() >= 2; }));
    EXPECT_EQ((std::vector<int>{0, 0}), logins);
    EXPECT_EQ(2u, Starts(log).size());
    m_client->CloseOmbrix(3000);
  });
}
