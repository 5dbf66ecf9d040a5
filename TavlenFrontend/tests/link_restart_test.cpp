// The daemon started again by the UI's client after it died, and not after the UI closed it.
#include <signal.h>

#include <fstream>
#include <sstream>

#include "LinkTestSupport.h"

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
