// tavlendesk's session cut short while the daemon goes on: the application stopped (a debugger, a
// frozen desktop) past what the daemon may owe its link, killed while the large-change question
// is open, or down while a run ends.  Each time it shows, once it goes on or starts again, what
// the daemon's state says: the question over the main window, or the end of the run it missed.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <json/json.h>

#include "daemon/tests/daemon_test_env.h"
#include "platform/deskhost/tests/DeskProgram.h"
#include "platform/deskhost/tests/HostSession.h"

namespace {

using namespace hostsession;

// Files whose removal makes a question too long for the link to hold while its reader stops:
// 700 names of 240 characters each.
std::string LongName(int i) { return "f" + std::to_string(1000 + i) + "-" + std::string(235, 'x') + ".txt"; }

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
  // What the daemon's channels logged of their links, and the last lines of its log.
  std::string LinkLines() {
    const std::string daemonLog =
        daemon_test::ReadFile(m_instance->data + "/Zenvoro/Logs/tavlen_deamon.tlg");
    std::string lines;
    for (size_t at = daemonLog.find("IpcChannel"); at != std::string::npos;
         at = daemonLog.find("IpcChannel", at + 1)) {
      const size_t end = daemonLog.find('\n', at);
      lines += daemonLog.substr(at, end == std::string::npos ? end : end + 1 - at);
    }
    const size_t tail = daemonLog.size() > 3000 ? daemonLog.size() - 3000 : 0;
    return lines + "...\n" + daemonLog.substr(tail);
  }
  // What `tavlenctl status` says of the application's daemon.
  std::string Status() {
    const std::string ctl =
        daemon_test::fs::path(TAVLENDESK_PROGRAM).parent_path().string() + "/tavlenctl";
    return daemon_test::RunWithFiles({ctl, "status"}, m_instance->Env(), "/dev/null",
                                     m_root + "/status.out")
        .out;
  }
  // The daemon waits for an answer to a large change.
  bool QuestionWaits() { return Status().find("waits for an answer") != std::string::npos; }
  // Now on the clock the logs' time stamps are read from, in milliseconds.
  static int64_t LogClockMs() {
    timeval now;
    gettimeofday(&now, nullptr);
    return int64_t(now.tv_sec) * 1000 + now.tv_usec / 1000;
  }
  // How many times the application's log says, in lines stamped at `since` or later, that its
  // link was told of notices it missed and asked the daemon's state.
  size_t MissedLinesSince(int64_t since) {
    const std::string log = daemon_test::ReadFile(DeskLog());
    size_t count = 0;
    for (size_t at = log.find(kMissedLine); at != std::string::npos;
         at = log.find(kMissedLine, at + 1)) {
      // The line begins "[[YYYY-MM-DD HH:MM:SS] MS][PID]".
      const size_t begin = log.rfind("\n[[", at);
      const size_t stamp = begin == std::string::npos ? 0 : begin + 1;
      tm when{};
      int ms = -1;
      const char* rest = strptime(log.c_str() + stamp + 2, "%Y-%m-%d %H:%M:%S]", &when);
      if (rest == nullptr || std::sscanf(rest, " %d]", &ms) != 1 || ms < 0 || ms > 999) continue;
      when.tm_isdst = -1;
      if (int64_t(mktime(&when)) * 1000 + ms >= since) ++count;
    }
    return count;
  }
  static constexpr char kMissedLine[] = "the daemon link missed ";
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

}  // namespace

// The person removes 700 synced files while the application is stopped (a debugger, a frozen
// desktop).  The daemon asks about the removal; the question alone passes what the application's
// link may be owed (lowered here), so the daemon drops it for the link, which it keeps.  Let go,
// the application reads what it was owed, hears how many notices it missed and asks the daemon's
// state: the question shows over the main window, which says that the sync waits for the answer,
// never that the folder agrees; refused, the drive keeps every file.
//
// What happens is read where it is known at once: the daemon's state through tavlenctl, and the
// application's own log, which it writes every second.  The daemon's log is no witness of when:
// it writes its lines in batches, and a daemon that waits for an answer logs little.
TEST_F(HostSessionCutTest, AQuestionRaisedWhileTheApplicationWasStoppedShowsWhenItGoesOn) {
  m_extraEnv.push_back("TAVLEN_TEST_IPC_OWED_BYTES=32768");
  // The daemon sees an idle machine: its pauses while the machine is busy (tested on their own)
  // would stretch the scan that finds the removal, and so the wait for the question, by the load
  // of whatever runs beside the test.
  m_extraEnv.push_back("TAVLEN_TEST_CPU_LOAD=0");
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(OpenFirstRunView(&folder));
  const int kFiles = 700;
  daemon_test::fs::create_directories(folder);
  for (int i = 0; i < kFiles; ++i) daemon_test::WriteFile(folder + "/" + LongName(i), "f");
  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " StartSyncBtn"));
  ASSERT_EQ("ok", Ask(std::string("move ") + kMain + " 300 40"));
  ASSERT_NO_FATAL_FAILURE(WaitUntilSynced(kFiles));

  ASSERT_EQ(0, kill(m_host, SIGSTOP));
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(folder + "/" + LongName(i));
  RemoveAtOnce(files);
  const bool asked = PollUntil([&] { return QuestionWaits(); }, std::chrono::seconds(90));
  const int64_t goesOnAt = LogClockMs();
  ASSERT_EQ(0, kill(m_host, SIGCONT));
  ASSERT_TRUE(asked) << "the daemon never asked about the removal\n" << Status() << LinkLines();
  // Told only after it went on: whatever it was told before it stopped was logged before then.
  ASSERT_TRUE(PollUntil([&] { return MissedLinesSince(goesOnAt) > 0; }, std::chrono::seconds(30)))
      << "the application was never told what it missed\n" << LinkLines();

  ASSERT_TRUE(PollUntil([&] { return Shown(kQuestion); }, std::chrono::seconds(30)))
      << Ask("views") << "\n" << ShownTexts(kMain);
  ExpectQuestionOverTheMainWindow(kFiles);
  EXPECT_EQ(std::string::npos, Logs().find("connection of process " + std::to_string(m_host) +
                                           " closed"))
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
