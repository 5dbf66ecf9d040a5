// tavlendesk through a signed-in session, as a person meets it: the files it and its daemon make
// for the account are the user's alone, and the children it starts (the updater, the account's
// daemon) leave no zombie behind when they end, also across the restart of a log-out.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include <json/json.h>

#include "TavlenFetch/tests/http_test_server.h"
#include "daemon/tests/daemon_test_env.h"
#include "platform/deskhost/ProbeClient.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/LocalDriveService.h"

namespace {

using daemon_test::Instance;
using daemon_test::PollUntil;
using Clock = std::chrono::steady_clock;

const uint64_t kUin = 10001;  // the drive service's local account
const char kPassword[] = "open sesame";
const char kLogin[] = "LoginPanel@LoginViewPanel";
const char kMain[] = "MainWindow@VurUrarMain";
const char kPanel[] = "ConfigWnd@ConfigView";

struct Child {
  pid_t pid;
  char state;        // 'Z': ended, and nobody collected it
  std::string name;  // the program's name as the kernel keeps it
};

// The children of a process, from /proc.
std::vector<Child> ChildrenOf(pid_t parent) {
  std::vector<Child> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = daemon_test::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    if (std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1) != parent) continue;
    children.push_back({pid, stat[close + 2], stat.substr(open + 1, close - open - 1)});
  }
  closedir(proc);
  return children;
}

std::string Describe(const std::vector<Child>& children) {
  std::string text;
  for (const Child& c : children)
    text += std::to_string(c.pid) + " " + c.name + " (" + c.state + ")  ";
  return text;
}

bool AnyZombie(pid_t parent) {
  for (const Child& c : ChildrenOf(parent))
    if (c.state == 'Z') return true;
  return false;
}

class HostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = daemon_test::MakeTempRoot("desksession");
    m_instance.reset(new Instance(m_root, "a", m_root + "/drive"));
    // This process looks at the host's runtime folder (the probe's socket).
    setenv("XDG_RUNTIME_DIR", m_instance->run.c_str(), 1);
    auto service = drivesvc::LocalDriveService::open({m_instance->drive});
    ASSERT_TRUE(service);
    ASSERT_EQ(0, service->setPassword(kUin, drivesvc::PasswordKind::kSignIn,
                                      drivesvc::passwordDigest(kPassword)));
  }
  void TearDown() override {
    if (m_host > 0) {
      for (const Child& c : ChildrenOf(m_host)) kill(c.pid, SIGKILL);
      kill(m_host, SIGKILL);
      daemon_test::WaitExit(m_host);
    }
    for (pid_t pid : daemon_test::DaemonPids(m_instance->home)) kill(pid, SIGKILL);
    std::system(("rm -rf " + m_root).c_str());
  }
  // The host under its probe, with the file-creation mask of a usual session.
  void StartHost() {
    std::vector<std::string> env = m_instance->Env();
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("TAVLEN_UI_PROBE=1");
    const mode_t mask = umask(022);
    m_host = daemon_test::Spawn({TAVLENDESK_PROGRAM}, env, m_instance->log);
    umask(mask);
    ASSERT_GT(m_host, 0);
  }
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
  // Whether the window shows the element, through the probe's dump.
  bool ElementShown(const std::string& view, const std::string& name) {
    const std::string answer = Ask("dump " + view);
    if (answer.rfind("ok ", 0) != 0) return false;
    Json::Value elements;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string body = answer.substr(3);
    if (!reader->parse(body.data(), body.data() + body.size(), &elements, nullptr)) return false;
    for (const Json::Value& e : elements)
      if (e["name"].asString() == name && e["visible"].asBool()) return true;
    return false;
  }
  std::string ProbeSocket() const { return m_instance->run + "/tavlen/tavlendesk-probe"; }
  std::string DataFolder() const { return m_instance->data + "/Zenvoro/TavlenDesk"; }

  // Signs the account in on the login panel as a person does; the main window shows and the
  // account's daemon runs.
  void SignIn() {
    ASSERT_TRUE(PollUntil([&] { return Shown(kLogin); })) << Ask("views");
    const std::string panel = kLogin;
    ASSERT_EQ("ok", Ask("type " + panel + " AccountEdit " + std::to_string(kUin)));
    ASSERT_EQ("ok", Ask("type " + panel + " PwdSafeEdit " + kPassword));
    ASSERT_EQ("ok", Ask("click " + panel + " AccountLoginBtn"));
    ASSERT_TRUE(PollUntil([&] { return Shown(kMain); })) << Ask("views");
    ASSERT_TRUE(PollUntil([&] { return daemon_test::DaemonPids(m_instance->home).size() == 1; }));
  }
  // Clicks an entry of the tray's panel.  The panel is a pop-up that may hide again before the
  // click reaches it: opened and clicked again until `then` holds.
  bool ClickPanelEntry(const std::string& entry, const std::function<bool()>& then) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (Ask("tray-click right 1200 780") != "ok") continue;
      if (!PollUntil([&] { return Shown(kPanel); }, std::chrono::seconds(10))) continue;
      if (Ask(std::string("click ") + kPanel + " " + entry) != "ok") continue;
      if (PollUntil(then, std::chrono::seconds(10))) return true;
    }
    return false;
  }

  std::string m_root;
  std::unique_ptr<Instance> m_instance;
  pid_t m_host = -1;
};

// The device store, the account's store and its option file hold the account's settings and
// records: once the person signed in and started the sync each is there, readable and writable
// by the user alone, though the processes that made them run with the usual mask 022.
TEST_F(HostSessionTest, TheFilesMadeForTheAccountAreTheUsersAlone) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "StartSyncBtn"); }))
      << Ask(std::string("dump ") + kMain);
  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " StartSyncBtn"));
  const std::string uin = std::to_string(kUin);
  for (const std::string& name : {std::string("tavc.db"), uin + ".db", uin + ".cfg"}) {
    SCOPED_TRACE(name);
    const std::string path = DataFolder() + "/" + name;
    ASSERT_TRUE(PollUntil([&] { return access(path.c_str(), F_OK) == 0; })) << "no " << path;
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
}

// A child ends and the host collects it at once: the updater that a person's update check
// started, and the account's daemon, which ends after the log-out while the host has already
// started itself again.  No zombie stays among the host's children while it runs.
TEST_F(HostSessionTest, EndedChildrenOfTheHostAreCollectedAlsoAcrossTheLogOutsRestart) {
  // An update server that offers a newer version for a person to install.
  const std::string offer =
      "{\"update_info_list\": [{\"version\": \"3.1.0.700\", \"manual\": true, "
      "\"url\": \"https://127.0.0.1/pkg/TavlenDeskInstall.deb\", "
      "\"hash\": \"0123456789abcdef0123456789abcdef\", \"message\": \"newer\"}]}";
  fetchtest::HttpTestServer server([&](const fetchtest::Request& r) {
    return r.target == "/conf" ? fetchtest::Respond(200, offer) : fetchtest::Respond(404, "");
  });
  daemon_test::fs::create_directories(DataFolder());
  daemon_test::WriteFile(DataFolder() + "/settings-user.json",
                         "{\"sections\": {\"platform\": {\"values\": {\"UpdateConfigUrl\": "
                         "\"http://127.0.0.1:" + std::to_string(server.Port()) + "/conf\"}}}}\n");
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(SignIn());

  // "Check for updates" on the panel starts the updater.
  pid_t updater = 0;
  auto updaterStarted = [&] {
    for (const Child& c : ChildrenOf(m_host))
      if (c.name == "TavlenUpgrader") updater = c.pid;
    return updater != 0;
  };
  ASSERT_TRUE(ClickPanelEntry("UpdateFrame", updaterStarted))
      << Describe(ChildrenOf(m_host)) << daemon_test::ReadFile(m_instance->log);
  // The person closes it (or it ended by itself already).
  kill(updater, SIGTERM);
  EXPECT_TRUE(PollUntil([&] { return !AnyZombie(m_host); }, std::chrono::seconds(30)))
      << "after the updater ended: " << Describe(ChildrenOf(m_host));

  // Log-out, confirmed: the host starts itself again and the daemon ends.
  ASSERT_TRUE(ClickPanelEntry("ExitFrame", [&] { return Shown("Logout@notifyView"); }))
      << Ask("views");
  ASSERT_EQ("ok", Ask("click Logout@notifyView OKBtn"));
  ASSERT_TRUE(PollUntil([&] { return daemon_test::DaemonPids(m_instance->home).empty(); }));
  ASSERT_TRUE(PollUntil([&] { return Shown(kLogin); })) << Ask("views");
  EXPECT_TRUE(PollUntil([&] { return !AnyZombie(m_host); }, std::chrono::seconds(30)))
      << "after the log-out: " << Describe(ChildrenOf(m_host));
  EXPECT_EQ(0, kill(m_host, 0)) << "the host still runs";
}

}  // namespace
