#pragma once
// A signed-in session of tavlendesk as a person meets it, for tests that look through the probe:
// a temporary home with the drive service's local account and its password, the host started
// offscreen under its probe, and the steps a person takes (sign in, open the tray's panel),
// each checked through what the windows show.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "daemon/tests/daemon_test_env.h"
#include "platform/deskhost/ProbeClient.h"
#include "platform/deskhost/tests/DeskProgram.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/LocalDriveService.h"

namespace deskprobe {

using daemon_test::PollUntil;

const uint64_t kUin = 10001;  // the drive service's local account
const char kPassword[] = "open sesame";
// The windows' view ids, as the probe names them.
const char kLogin[] = "LoginPanel@LoginViewPanel";
const char kMain[] = "MainWindow@VurUrarMain";
const char kPanel[] = "ConfigWnd@ConfigView";             // the tray's panel
const char kSettings[] = "VurUrarSetting@VurUrarSetting";  // 设置
const char kTree[] = "SyncDirTree@SyncDirTree";            // 选择同步目录
const char kNotice[] = "VurUrarMain@notifyView";           // the main window's notices
const char kQuestion[] = "VurUrarMain@FluctuateWnd";       // the large-change question
const char kQuitConfirm[] = "MainFrameClose@notifyView";   // 退出's question

class DeskProbeSession : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = daemon_test::MakeTempRoot("deskprobe");
    m_instance.reset(new daemon_test::Instance(m_root, "a", m_root + "/drive"));
    // This process looks at the host's runtime folder (the probe's socket).
    setenv("XDG_RUNTIME_DIR", m_instance->run.c_str(), 1);
    auto service = drivesvc::LocalDriveService::open({m_instance->drive});
    ASSERT_TRUE(service);
    ASSERT_EQ(0, service->setPassword(kUin, drivesvc::PasswordKind::kSignIn,
                                      drivesvc::passwordDigest(kPassword)));
  }
  void TearDown() override {
    if (m_host > 0) {
      kill(m_host, SIGKILL);
      daemon_test::WaitExit(m_host);
    }
    // The daemons, and whatever else of the home runs still (a job's script and controller).
    if (m_instance) daemon_test::EndProcessesOf(m_instance->home);
    std::system(("rm -rf " + m_root).c_str());
  }

  // The host under its probe, with the file-creation mask of a usual session.
  void StartHost() {
    std::vector<std::string> env = m_instance->Env();
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("TAVLEN_UI_PROBE=1");
    env.insert(env.end(), m_extraEnv.begin(), m_extraEnv.end());
    const mode_t mask = umask(022);
    m_host = daemon_test::Spawn({TAVLENDESK_PROGRAM}, env, m_instance->log);
    umask(mask);
    ASSERT_GT(m_host, 0);
  }
  // One probe request on a connection of its own (the host may have run itself again meanwhile).
  std::string Ask(const std::string& line) {
    deskhost::CProbeClient probe;
    if (!probe.Connect(m_instance->run + "/tavlen/tavlendesk-probe")) return "no probe";
    return probe.Request(line, 20000);
  }
  // Removes the files in one step as the daemon sees it: the daemon is held while they go, so
  // that no run of its meets the removal half done (a run that listed the folder before it ends
  // its listing after, with every removal among the changes made meanwhile).  Without the hold,
  // a run that follows the first sync may list the folder while the files go and apply the part
  // it saw, too small to be asked about.
  void RemoveAtOnce(const std::vector<std::string>& paths) {
    const std::vector<pid_t> daemons = daemon_test::DaemonPids(m_instance->home);
    for (pid_t pid : daemons) kill(pid, SIGSTOP);
    for (const std::string& path : paths) unlink(path.c_str());
    for (pid_t pid : daemons) kill(pid, SIGCONT);
  }
  bool Shown(const std::string& view) {
    return Ask("views").find("{\"id\":\"" + view + "\",\"visible\":true}") != std::string::npos;
  }
  // The elements of a window by name, from the probe's dump (empty when it has none).
  std::map<std::string, Json::Value> Dump(const std::string& view) {
    std::map<std::string, Json::Value> byName;
    const std::string answer = Ask("dump " + view);
    if (answer.rfind("ok ", 0) != 0) return byName;
    Json::Value elements;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string body = answer.substr(3);
    if (!reader->parse(body.data(), body.data() + body.size(), &elements, nullptr)) return byName;
    for (const Json::Value& e : elements) byName.emplace(e["name"].asString(), e);
    return byName;
  }
  // Every text the window shows, one a line.
  std::string ShownTexts(const std::string& view) {
    std::string all;
    for (const auto& e : Dump(view))
      if (e.second["visible"].asBool() && !e.second["text"].asString().empty())
        all += e.first + ": " + e.second["text"].asString() + "\n";
    return all;
  }
  bool ElementShown(const std::string& view, const std::string& name) {
    return Dump(view)[name]["visible"].asBool();
  }

  // Signs the account in on the login panel with its password, 自动登录 ticked or not; the main
  // window shows and the account's daemon runs.
  void SignIn(bool automatic) { SignInTicking(automatic ? "1" : "0"); }
  // Signs in leaving 自动登录 as the panel shows it.
  void SignIn() { SignInTicking(""); }
  void SignInTicking(const std::string& automatic) {
    ASSERT_TRUE(PollUntil([&] { return Shown(kLogin); })) << Ask("views");
    const std::string panel = kLogin;
    ASSERT_EQ("ok", Ask("type " + panel + " AccountEdit " + std::to_string(kUin)));
    ASSERT_EQ("ok", Ask("type " + panel + " PwdSafeEdit " + kPassword));
    if (!automatic.empty()) {
      ASSERT_EQ("ok", Ask("check " + panel + " AutoLoginCbx " + automatic));
    }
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

  std::string DeskLog() const { return m_instance->data + "/Zenvoro/Logs/tavlendesk.tlg"; }

  std::string m_root;
  std::unique_ptr<daemon_test::Instance> m_instance;
  pid_t m_host = -1;
  // More of the host's environment (handed on to the daemon it starts).
  std::vector<std::string> m_extraEnv;
};

}  // namespace deskprobe
