// tavlendesk through a signed-in session, as a person meets it: the files it and its daemon make
// for the account are the user's alone, and the children it starts (the updater, the account's
// daemon) leave no zombie behind when they end, also across the restart of a log-out.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <json/json.h>

#include "TavlenFetch/tests/http_test_server.h"
#include "daemon/tests/daemon_test_env.h"
#include "platform/deskhost/tests/DeskProbeSession.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/DeviceClient.h"
#include "platform/drivesvc/LocalDriveService.h"

namespace {

using namespace deskprobe;
using Clock = std::chrono::steady_clock;

const char kQuestion[] = "VurUrarMain@FluctuateWnd";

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

class HostSessionTest : public deskprobe::DeskProbeSession {
 protected:
  void TearDown() override {
    if (m_host > 0)
      for (const Child& c : ChildrenOf(m_host)) kill(c.pid, SIGKILL);
    DeskProbeSession::TearDown();
  }
  std::string ProbeSocket() const { return m_instance->run + "/tavlen/tavlendesk-probe"; }
  std::string DataFolder() const { return m_instance->data + "/Zenvoro/TavlenDesk"; }
  // How often the host's log says that the main window heard of a run's end.
  size_t RunEndsLogged() {
    const std::string log = daemon_test::ReadFile(DeskLog());
    const std::string line = "同步过程结束";
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }
  // The files in the drive's top folder.
  size_t DriveFiles() {
    auto service = drivesvc::LocalDriveService::open({m_instance->drive});
    if (!service) return 0;
    drivesvc::DeviceClient phone(*service, kUin);
    std::vector<tavlen::DirItem> dirs;
    std::vector<tavlen::FileItem> files;
    return phone.list(phone.mainKey(), &dirs, &files) == 0 ? files.size() : 0;
  }

  // Starts the host, signs in and waits for the first-run view; the folder the view offers.
  void OpenFirstRunView(std::string* folder) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "StartSyncBtn"); })) << ShownTexts(kMain);
    *folder = Dump(kMain)["SelectedLocalPathStatic"]["text"].asString();
    ASSERT_EQ('/', folder->empty() ? 0 : (*folder)[0]) << ShownTexts(kMain);
  }
  static std::string NumberedFile(const std::string& folder, int i) {
    return folder + "/file" + std::to_string(i) + ".txt";
  }
  // Puts `count` files in the first-run view's folder before the sync starts, then starts it.
  void StartSyncWithFiles(const std::string& folder, int count) {
    daemon_test::fs::create_directories(folder);
    for (int i = 0; i < count; ++i)
      daemon_test::WriteFile(NumberedFile(folder, i), "file " + std::to_string(i));
    ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " StartSyncBtn"));
  }
  // Waits until the drive holds `count` files and the main window says they are up to date.
  void WaitUntilSynced(int count) {
    ASSERT_TRUE(PollUntil(
        [&] {
          return DriveFiles() == static_cast<size_t>(count) &&
                 Dump(kMain)["SyncFilesStatusStatic"]["text"].asString() == "您的文件已是最新";
        },
        std::chrono::seconds(120)))
        << DriveFiles() << " files in the drive; " << ShownTexts(kMain);
  }
  // Opens the first-run view, starts the sync with `count` files in its folder and waits until
  // they are synced; the folder.
  void SyncFirstFiles(std::string* folder, int count) {
    ASSERT_NO_FATAL_FAILURE(OpenFirstRunView(folder));
    ASSERT_NO_FATAL_FAILURE(StartSyncWithFiles(*folder, count));
    ASSERT_NO_FATAL_FAILURE(WaitUntilSynced(count));
  }
  void RemoveFiles(const std::string& folder, int count) {
    for (int i = 0; i < count; ++i) unlink(NumberedFile(folder, i).c_str());
  }
  // Waits for the mass-change question.
  void WaitForQuestion() {
    ASSERT_TRUE(PollUntil([&] { return Shown(kQuestion); }, std::chrono::seconds(60)))
        << Ask("views") << "\n" << ShownTexts(kMain);
  }
  // Refuses the question; the daemon ends the run that waited, unapplied.
  void RefuseQuestion() {
    const size_t endsBefore = RunEndsLogged();
    ASSERT_EQ("ok", Ask(std::string("click ") + kQuestion + " CancelButton"));
    ASSERT_TRUE(PollUntil([&] { return !Shown(kQuestion) && RunEndsLogged() > endsBefore; },
                          std::chrono::seconds(60)))
        << Ask("views");
  }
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

// The centre of a window's place on the screen, from its dump.
std::pair<int, int> Centre(const Json::Value& window) {
  const Json::Value& r = window["screenRect"];
  return {(r[0].asInt() + r[2].asInt()) / 2, (r[1].asInt() + r[3].asInt()) / 2};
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

namespace {

// What the main window says while the mass-change question waits: "" when it says that the
// sync waits for the answer, and neither that both sides agree nor how far the comparison got.
std::string AwaitingLook(std::map<std::string, Json::Value> main, const std::string& texts) {
  std::string wrong;
  auto expect = [&](const std::string& name, const std::string& text) {
    if (!main[name]["visible"].asBool() || main[name]["text"].asString() != text)
      wrong += name + " is not \"" + text + "\"; ";
  };
  expect("SyncFilesStatusStatic", "同步等待您的确认");
  expect("StatusLeft", "等待确认");
  for (const char* name : {"SyncAllImageStatic", "ScanningFrame", "RollingImg"})
    if (main[name]["visible"].asBool()) wrong += std::string(name) + " shows; ";
  for (const char* claim : {"本地目录与云端保持一致", "同步完成", "您的文件已是最新"})
    if (texts.find(claim) != std::string::npos) wrong += std::string("it says ") + claim + "; ";
  return wrong.empty() ? wrong : wrong + "\n" + texts;
}

}  // namespace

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

namespace {

// Files whose removal makes a question too long for the link to hold while its reader stops:
// 700 names of 240 characters each.
std::string LongName(int i) { return "f" + std::to_string(1000 + i) + "-" + std::string(235, 'x') + ".txt"; }

}  // namespace

class HostSessionCutTest : public HostSessionTest {
 protected:
  // Every line the daemon and the host logged.
  std::string Logs() {
    std::string all;
    const std::string folder = m_instance->data + "/Zenvoro/Logs";
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') all += daemon_test::ReadFile(folder + "/" + e->d_name);
      closedir(dir);
    }
    return all + daemon_test::ReadFile(m_instance->log);
  }
  // The question shows over the main window with the number of the removed files, and the main
  // window says that the sync waits for the answer, never that both sides agree.
  void ExpectQuestionOverTheMainWindow(int files) {
    std::map<std::string, Json::Value> question = Dump(kQuestion);
    EXPECT_EQ(std::to_string(files), question["ContentStatic"]["text"].asString());
    const std::pair<int, int> over = Centre(question["FluctuateWnd"]);
    const Json::Value mainWindow = Dump(kMain)["SyncMainWnd"];
    const std::pair<int, int> main = Centre(mainWindow);
    EXPECT_NEAR(main.first, over.first, 2) << question["FluctuateWnd"]["screenRect"] << " over "
                                           << mainWindow["screenRect"];
    EXPECT_NEAR(main.second, over.second, 2) << question["FluctuateWnd"]["screenRect"] << " over "
                                             << mainWindow["screenRect"];
    EXPECT_EQ("", AwaitingLook(Dump(kMain), ShownTexts(kMain)));
  }
  // Leaves the window's picture in <build>/platform/host_session/ for a person to look at.
  void Picture(const std::string& view, const std::string& name) {
    const std::string folder =
        daemon_test::fs::absolute(daemon_test::BinaryDir() + "/../platform/host_session").string();
    daemon_test::fs::create_directories(folder);
    const std::string file = folder + "/" + name + ".png";
    EXPECT_EQ("ok " + file, Ask("png " + view + " " + file));
  }
  // Kills the application, as a crash does.
  void KillHost() {
    ASSERT_EQ(0, kill(m_host, SIGKILL));
    daemon_test::WaitExit(m_host);
    m_host = -1;
  }
  // Starts the application again, signed in.
  void StartAgain() {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_NO_FATAL_FAILURE(SignInIfAsked());
  }
  // Signs in when the login panel shows rather than the main window.
  void SignInIfAsked() {
    ASSERT_TRUE(PollUntil([&] { return Shown(kLogin) || Shown(kMain); })) << Ask("views");
    if (!Shown(kMain)) {
      ASSERT_NO_FATAL_FAILURE(SignIn());
    }
  }
};

// The person removes 700 synced files while the application is stopped (a debugger, a frozen
// desktop).  The daemon asks about the removal; the application takes nothing, so the daemon
// drops the notices past what its link may be owed (lowered here, so that a few hundred lines
// pass it), the question among them.  Let go, the application hears how many it missed and asks
// the daemon's state: the question shows over the main window, which says that the sync waits
// for the answer, never that the folder agrees; refused, the drive keeps every file.
TEST_F(HostSessionCutTest, AQuestionRaisedWhileTheApplicationWasStoppedShowsWhenItGoesOn) {
  m_extraEnv.push_back("TAVLEN_TEST_IPC_OWED_BYTES=32768");
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(OpenFirstRunView(&folder));
  const int kFiles = 700;
  daemon_test::fs::create_directories(folder);
  for (int i = 0; i < kFiles; ++i) daemon_test::WriteFile(folder + "/" + LongName(i), "f");
  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " StartSyncBtn"));
  ASSERT_EQ("ok", Ask(std::string("move ") + kMain + " 300 40"));
  ASSERT_NO_FATAL_FAILURE(WaitUntilSynced(kFiles));

  ASSERT_EQ(0, kill(m_host, SIGSTOP));
  for (int i = 0; i < kFiles; ++i) unlink((folder + "/" + LongName(i)).c_str());
  // Past the bound: the daemon drops the notices for the stopped application, the link stays.
  const std::string behind = "connection of process " + std::to_string(m_host) + " reads slowly";
  const bool wasBehind = PollUntil([&] { return Logs().find(behind) != std::string::npos; },
                                   std::chrono::seconds(90));
  ASSERT_EQ(0, kill(m_host, SIGCONT));
  ASSERT_TRUE(wasBehind) << "the daemon never dropped a notice for the stopped application";

  ASSERT_TRUE(PollUntil([&] { return Shown(kQuestion); }, std::chrono::seconds(30)))
      << Ask("views") << "\n" << ShownTexts(kMain);
  ExpectQuestionOverTheMainWindow(kFiles);
  EXPECT_EQ(std::string::npos,
            Logs().find("connection of process " + std::to_string(m_host) + " closed"))
      << "the daemon closed the stopped application's link";
  Picture(kMain, "stopped_main");
  Picture(kQuestion, "stopped_question");
  ASSERT_NO_FATAL_FAILURE(RefuseQuestion());
  EXPECT_EQ(static_cast<size_t>(kFiles), DriveFiles());
}

// The question is open when the application is killed; started again, it finds the daemon still
// waiting (the same process) and asks again, over its main window; the main window says that the
// sync waits for the answer.  The answer given in the new window goes to the waiting sync.
TEST_F(HostSessionCutTest, AQuestionOpenWhenTheApplicationWasKilledShowsWhenItStartsAgain) {
  std::string folder;
  const int kFiles = 50;
  ASSERT_NO_FATAL_FAILURE(SyncFirstFiles(&folder, kFiles));
  RemoveFiles(folder, kFiles);
  ASSERT_NO_FATAL_FAILURE(WaitForQuestion());
  const std::vector<pid_t> daemons = daemon_test::DaemonPids(m_instance->home);
  ASSERT_EQ(1u, daemons.size());

  ASSERT_NO_FATAL_FAILURE(KillHost());
  ASSERT_NO_FATAL_FAILURE(StartAgain());
  ASSERT_TRUE(PollUntil([&] { return Shown(kQuestion); }, std::chrono::seconds(30)))
      << Ask("views") << "\n" << ShownTexts(kMain);
  EXPECT_EQ(daemons, daemon_test::DaemonPids(m_instance->home)) << "the same daemon waits";
  ExpectQuestionOverTheMainWindow(kFiles);
  Picture(kMain, "restarted_main");
  Picture(kQuestion, "restarted_question");
  ASSERT_NO_FATAL_FAILURE(RefuseQuestion());
  EXPECT_EQ(static_cast<size_t>(kFiles), DriveFiles());
}

// Files are added while the application is down; the daemon uploads them with nobody to hear
// the run.  Started again, the window takes the end of the last run from the daemon's state
// (the upload's, or a later one's that found nothing), before the run the application starts
// itself, which is shown last, as the latest.
TEST_F(HostSessionCutTest, ARunThatEndedWhileTheApplicationWasDownIsTakenWithItsCount) {
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(SyncFirstFiles(&folder, 5));

  ASSERT_NO_FATAL_FAILURE(KillHost());
  for (int i = 5; i < 35; ++i)
    daemon_test::WriteFile(NumberedFile(folder, i), "file " + std::to_string(i));
  ASSERT_TRUE(PollUntil([&] { return DriveFiles() == 35; }, std::chrono::seconds(120)))
      << DriveFiles() << " files in the drive";

  ASSERT_NO_FATAL_FAILURE(StartAgain());
  ASSERT_TRUE(PollUntil([&] { return Logs().find("次同步结束,更新") != std::string::npos; },
                        std::chrono::seconds(30)))
      << ShownTexts(kMain) << daemon_test::ReadFile(DeskLog());
  ASSERT_TRUE(PollUntil(
      [&] { return Dump(kMain)["SyncFilesStatusStatic"]["text"].asString() == "您的文件已是最新"; }))
      << ShownTexts(kMain);
  Picture(kMain, "restarted_after_unheard_run");
}
