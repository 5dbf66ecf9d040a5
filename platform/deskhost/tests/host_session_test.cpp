// tavlendesk through a signed-in session, as a person meets it: the files it and its daemon make
// for the account are the user's alone, the children it starts (the updater, the account's
// daemon) leave no zombie behind when they end, also across the restart of a log-out, and the
// large-change question, refused, leaves the sync paused until the main window or the panel
// asks again.  The session cut short (stopped, killed, down) is in host_session_cut_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>

#include <json/json.h>

#include "TavlenFetch/tests/http_test_server.h"
#include "daemon/tests/daemon_test_env.h"
#include "platform/deskhost/tests/HostSession.h"
#include "platform/drivesvc/DeviceClient.h"
#include "platform/drivesvc/LocalDriveService.h"

namespace {

using namespace hostsession;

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

// What the main window says while the sync waits, paused: "" when it says just that.
std::string PausedLook(std::map<std::string, Json::Value> main, const std::string& texts) {
  std::string wrong;
  auto expect = [&](const std::string& name, const std::string& text) {
    if (!main[name]["visible"].asBool() || main[name]["text"].asString() != text)
      wrong += name + " is not \"" + text + "\"; ";
  };
  expect("StatusLeft", "已暂停");
  expect("SyncFilesStatusStatic", "同步已暂停");
  expect("SyncBtn", "开始同步");
  if (!main["SyncBtn"]["enabled"].asBool()) wrong += "the button is disabled; ";
  if (main["RollingImg"]["visible"].asBool()) wrong += "the syncing icon turns; ";
  for (const char* claim : {"本地目录与云端保持一致", "同步完成", "您的文件已是最新"})
    if (texts.find(claim) != std::string::npos) wrong += std::string("it says ") + claim + "; ";
  return wrong.empty() ? wrong : wrong + "\n" + texts;
}

}  // namespace

// Fifty files synced, then removed by the person: the question opens over the main window, and
// refused, the removal waits with the sync paused.  The main window shows the pause ("已暂停" and
// the button that starts the sync again), never that both sides agree, also once the daemon has
// ended the refused run; the button asks again, and the drive keeps every file.
TEST_F(HostSessionTest, ARefusedLargeRemovalLeavesTheMainWindowPausedAndItsButtonAsksAgain) {
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(OpenFirstRunView(&folder));
  const int kFiles = 50;
  ASSERT_NO_FATAL_FAILURE(StartSyncWithFiles(folder, kFiles));
  // The person moved the main window away from the screen's corner.
  ASSERT_EQ("ok", Ask(std::string("move ") + kMain + " 300 0"));
  ASSERT_NO_FATAL_FAILURE(WaitUntilSynced(kFiles));

  RemoveFiles(folder, kFiles);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the removal" : "asked again");
    ASSERT_NO_FATAL_FAILURE(WaitForQuestion());
    std::map<std::string, Json::Value> question = Dump(kQuestion);
    EXPECT_EQ(std::to_string(kFiles), question["ContentStatic"]["text"].asString());
    const std::pair<int, int> over = Centre(question["FluctuateWnd"]);
    const std::pair<int, int> main = Centre(Dump(kMain)["SyncMainWnd"]);
    EXPECT_NEAR(main.first, over.first, 2) << question["FluctuateWnd"]["screenRect"];
    EXPECT_NEAR(main.second, over.second, 2) << question["FluctuateWnd"]["screenRect"];

    ASSERT_NO_FATAL_FAILURE(RefuseQuestion());
    EXPECT_EQ("", PausedLook(Dump(kMain), ShownTexts(kMain)));
    EXPECT_EQ(static_cast<size_t>(kFiles), DriveFiles());
    if (round == 0) {
      ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " SyncBtn"));
    }
  }
}

// The first-run view: nothing runs before its folder is handed to the daemon.  The header's
// 开始同步 starts the sync as the view's own button does (the view goes, the drive's file
// arrives); the header never shows the look of a sync (暂停同步, the turning icon) before the
// main window heard of a run.
TEST_F(HostSessionTest, TheHeadersStartButtonInTheFirstRunViewStartsTheSync) {
  {
    auto service = drivesvc::LocalDriveService::open({m_instance->drive});
    ASSERT_TRUE(service);
    drivesvc::DeviceClient phone(*service, kUin);
    ASSERT_EQ(0, phone.putFile(phone.mainKey(), "hello.txt", "hello\n"));
  }
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(OpenFirstRunView(&folder));
  const std::map<std::string, Json::Value> before = Dump(kMain);
  ASSERT_EQ("开始同步", before.at("SyncBtn")["text"].asString());
  const size_t statesBefore = [&] {
    const std::string log = daemon_test::ReadFile(DeskLog());
    size_t count = 0;
    for (size_t at = log.find("同步状态改变"); at != std::string::npos; at = log.find("同步状态改变", at + 1)) ++count;
    return count;
  }();
  ASSERT_EQ(0u, statesBefore);

  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " SyncBtn"));
  std::map<std::string, Json::Value> after = Dump(kMain);
  const bool syncingLook = after["SyncBtn"]["text"].asString() == "暂停同步" ||
                           after["RollingImg"]["visible"].asBool();
  if (syncingLook) {
    // Only a run the daemon reported may give the button that look.
    EXPECT_TRUE(PollUntil(
        [&] { return daemon_test::ReadFile(DeskLog()).find("同步状态改变") != std::string::npos; },
        std::chrono::seconds(10)))
        << "the look of a sync without a run: " << ShownTexts(kMain);
  }
  // The view handed its folder over and went; the drive's file arrives.
  EXPECT_TRUE(PollUntil([&] { return !ElementShown(kMain, "StartSyncBtn"); }, std::chrono::seconds(20)))
      << ShownTexts(kMain);
  EXPECT_TRUE(PollUntil([&] { return daemon_test::ReadFile(folder + "/hello.txt") == "hello\n"; },
                        std::chrono::seconds(60)))
      << ShownTexts(kMain);
}

// Fifty files synced, then removed by the person, who refuses the removal.  The configuration
// panel then reads 继续同步, opened from the tray and from the main window's 菜单 alike, and the
// entry resumes the sync: the question comes back.  While the question waits the main window
// says so, never that both sides agree; the drive keeps every file.
TEST_F(HostSessionTest, AfterARefusedLargeRemovalThePanelsContinueEntryAsksAgain) {
  std::string folder;
  const int kFiles = 50;
  ASSERT_NO_FATAL_FAILURE(SyncFirstFiles(&folder, kFiles));
  RemoveFiles(folder, kFiles);

  // The panel, opened as a person opens it, reads 继续同步; its entry is clicked.
  const std::function<bool()> fromTray = [&] {
    return Ask("tray-click right 1200 780") == "ok" &&
           PollUntil([&] { return Shown(kPanel); }, std::chrono::seconds(10));
  };
  const std::function<bool()> fromMenu = [&] {
    return Ask(std::string("click ") + kMain + " ConfigButton") == "ok" &&
           PollUntil([&] { return Shown(kPanel); }, std::chrono::seconds(10));
  };
  const std::pair<const char*, std::function<bool()>> openings[] = {
      {"the removal", nullptr}, {"from the tray", fromTray}, {"from 菜单", fromMenu}};
  for (const auto& opening : openings) {
    SCOPED_TRACE(opening.first);
    if (opening.second) {
      ASSERT_TRUE(opening.second()) << Ask("views");
      EXPECT_EQ("继续同步", Dump(kPanel)["SyncActionStatic"]["text"].asString());
      ASSERT_EQ("ok", Ask(std::string("click ") + kPanel + " SyncAction"));
    }
    ASSERT_NO_FATAL_FAILURE(WaitForQuestion());
    EXPECT_EQ("", AwaitingLook(Dump(kMain), ShownTexts(kMain)));
    ASSERT_NO_FATAL_FAILURE(RefuseQuestion());
    // The panel learns of the pause from the daemon.
    ASSERT_TRUE(PollUntil(
        [&] { return Dump(kPanel)["SyncActionStatic"]["text"].asString() == "继续同步"; },
        std::chrono::seconds(10)))
        << ShownTexts(kPanel);
  }
  EXPECT_EQ(static_cast<size_t>(kFiles), DriveFiles());
}
