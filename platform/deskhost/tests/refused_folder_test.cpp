// A sync folder chosen in the application that another sync of the user keeps (a headless main
// job, daemon/run-main-job.sh, on a folder of its own) is refused before anything changes: the
// notice names both folders in the window's words, the folder in use stays stored, bookmarked
// and synced (a file from another device arrives in it), and on a first run the choice can be
// made again at once.  While a refusal is up, the window under it is drawn as one that takes no
// click, all its buttons alike, and after it as before.  Through the real host, its daemon and
// the job's, offscreen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <memory>

#ifdef TAVLEN_DESK_WITH_QT
#include <QImage>
#endif

#include "base/DiskUtilString.h"
#include "common/SyncPathRegistry.h"
#include "platform/deskhost/tests/DeskProgram.h"
#include "platform/deskhost/tests/HostSession.h"

namespace {

using namespace hostsession;
namespace fs = boost::filesystem;

class RefusedFolderTest : public HostSessionTest {
 protected:
  void TearDown() override {
    if (m_job > 0) {
      kill(-m_job, SIGINT);  // Ctrl-C: the job's script asks its daemon to quit
      if (daemon_test::WaitExit(m_job, std::chrono::seconds(60)) < 0) {
        kill(-m_job, SIGKILL);
        daemon_test::WaitExit(m_job);
      }
    }
    m_jobOutput.reset();
    HostSessionTest::TearDown();
  }

  // Another device puts a file into the drive's top folder.
  void PutFromAnotherDevice(const std::string& name, const std::string& text) {
    auto service = drivesvc::LocalDriveService::open({m_instance->drive});
    ASSERT_TRUE(service);
    drivesvc::DeviceClient phone(*service, kUin);
    ASSERT_EQ(0, phone.putFile(phone.mainKey(), name, text));
  }

  // Waits until `file` holds `text` (a sync brought it).
  static bool Arrives(const std::string& file, const std::string& text) {
    return PollUntil([&] { return daemon_test::ReadFile(file) == text; }, std::chrono::seconds(90));
  }

  // The headless main job on `folder`, as a terminal runs it (a process group of its own), with
  // the programs beside the host; returns once the drive's file `arrived` is in the folder.
  void StartJob(const std::string& folder, const std::string& arrived) {
    const std::string program = TAVLENDESK_PROGRAM;
    const std::string build = fs::path(program).parent_path().parent_path().string();
    const std::string script = std::string(getenv("TAVLEN_TEST_SOURCE_DIR")) + "/daemon/run-main-job.sh";
    const std::vector<std::string> argv = {"/bin/sh", script, build, folder};
    const std::vector<std::string> env = m_instance->Env();
    int out = -1, error = 0;
    m_job = daemon_test::SpawnJob(argv, env, m_instance->log, &out, &error);
    if (m_job < 0) FAIL() << "the job cannot be started: " << strerror(error);
    m_jobOutput.reset(new daemon_test::ProcessOutput(out, std::chrono::seconds(120)));
    ASSERT_TRUE(PollUntil([&] { return fs::exists(folder + "/" + arrived); },
                          std::chrono::seconds(120)))
        << m_jobOutput->Text();
  }


  // The notice that shows now: its text, after which it is closed as the user closes it.
  std::string TakeNotice() {
    if (!PollUntil([&] { return Shown(kNotice); }, std::chrono::seconds(20)))
      return "no notice; views: " + Ask("views");
    const std::string text = Dump(kNotice)["WndTips"]["text"].asString();
    EXPECT_EQ("ok", Ask(std::string("click ") + kNotice + " OKBtn"));
    EXPECT_TRUE(PollUntil([&] { return !Shown(kNotice); }, std::chrono::seconds(20)));
    return text;
  }
#ifdef TAVLEN_DESK_WITH_QT
  // A window as it is drawn now, with its elements by name.
  struct Drawn {
    QImage picture;
    std::map<std::string, Json::Value> elements;
  };
  Drawn DrawnNow(const std::string& view, const std::string& name) {
    const std::string file = m_root + "/" + name + ".png";
    Drawn drawn;
    EXPECT_EQ("ok " + file, Ask("png " + view + " " + file));
    drawn.picture = QImage(QString::fromStdString(file));
    drawn.elements = Dump(view);
    return drawn;
  }
  // The part of the picture where an element is drawn.
  static QImage Part(const Drawn& drawn, const std::string& element) {
    std::string window;
    for (const auto& e : drawn.elements)
      if (e.second["depth"].asInt() == 0) window = e.first;
    const Json::Value origin = drawn.elements.at(window)["rect"];
    const Json::Value r = drawn.elements.at(element)["rect"];
    return drawn.picture.copy(r[0].asInt() - origin[0].asInt(), r[1].asInt() - origin[1].asInt(),
                              r[2].asInt() - r[0].asInt(), r[3].asInt() - r[1].asInt());
  }
#endif

  static std::string Inside(const std::string& folder, const std::string& other) {
    return "不支持设置该目录：" + folder + " 位于另一个同步目录 " + other + " 中，请重新选择。";
  }

  pid_t m_job = -1;
  std::unique_ptr<daemon_test::ProcessOutput> m_jobOutput;
};

// 菜单 → 设置 → 选择同步目录 → 更改目录 → a folder inside the job's folder → 确定.
TEST_F(RefusedFolderTest, AFolderInsideAJobsFolderIsRefusedAndTheFolderInUseGoesOnSyncing) {
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(SyncFirstFiles(&folder, 1));
  const std::string job = m_root + "/job";
  ASSERT_NO_FATAL_FAILURE(StartJob(job, "file0.txt"));
  const std::string inner = job + "/inner";
  daemon_test::fs::create_directories(inner);
  const std::string bookmarks = Bookmarks();
  ASSERT_EQ(folder, StoredFolder());

  ASSERT_NO_FATAL_FAILURE(ChangeFolderInTheSettings(inner));
  EXPECT_EQ(Inside(inner, job), TakeNotice());
  EXPECT_EQ(folder, Dump(kTree)["SelectSyncDirLocalPath"]["text"].asString());
  ASSERT_EQ("ok", Ask(std::string("click ") + kTree + " OkBtn"));
  ASSERT_TRUE(PollUntil([&] { return !Shown(kTree); })) << ShownTexts(kTree);

  // Nothing moved: the stored folder, the bookmark, the daemon that syncs it.
  EXPECT_EQ(folder, StoredFolder());
  EXPECT_EQ(bookmarks, Bookmarks());
  ASSERT_NO_FATAL_FAILURE(PutFromAnotherDevice("from-the-phone.txt", "sent from the phone\n"));
  EXPECT_TRUE(Arrives(folder + "/from-the-phone.txt", "sent from the phone\n"))
      << ShownTexts(kMain) << daemon_test::ReadFile(DeskLog());
  EXPECT_FALSE(fs::exists(inner + "/from-the-phone.txt"));
  // The application's daemon and the job's; a start that finds its data folder's daemon running
  // ends at once, so one may be seen for a moment.
  EXPECT_TRUE(PollUntil([&] { return daemon_test::DaemonPids(m_instance->home).size() == 2; }))
      << daemon_test::DaemonPids(m_instance->home).size() << " daemons";
}

// The first-run view offers the default folder, which lies inside the job's folder: its start
// and a folder chosen inside the job's folder are refused, the view stays, and another folder
// chosen at once syncs.
TEST_F(RefusedFolderTest, OnAFirstRunARefusedFolderIsChosenAgainAtOnce) {
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(PutFromAnotherDevice("before.txt", "there before\n"));
  ASSERT_NO_FATAL_FAILURE(OpenFirstRunView(&folder));
  const std::string job = fs::path(folder).parent_path().string();
  ASSERT_NO_FATAL_FAILURE(StartJob(job, "before.txt"));

  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " StartSyncBtn"));
  EXPECT_EQ(Inside(folder, job), TakeNotice());
  ASSERT_TRUE(ElementShown(kMain, "StartSyncBtn")) << ShownTexts(kMain);

  const std::string inner = job + "/inner";
  daemon_test::fs::create_directories(inner);
  const std::string mine = m_root + "/mine";
  daemon_test::fs::create_directories(mine);
  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " SettingStatic"));
  ASSERT_EQ("ok", Ask("pick " + inner));
  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " AlterLocalPath"));
  EXPECT_EQ(Inside(inner, job), TakeNotice());
  EXPECT_EQ(folder, Dump(kMain)["SelectedLocalPathStatic"]["text"].asString());

  ASSERT_EQ("ok", Ask("pick " + mine));
  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " AlterLocalPath"));
  ASSERT_TRUE(PollUntil([&] { return Dump(kMain)["SelectedLocalPathStatic"]["text"].asString() == mine; }))
      << ShownTexts(kMain) << Ask("views");
  EXPECT_FALSE(Shown(kNotice));
  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " SettingbackStatic"));
  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " StartSyncBtn"));
  EXPECT_TRUE(Arrives(mine + "/before.txt", "there before\n")) << ShownTexts(kMain);
  ASSERT_NO_FATAL_FAILURE(PutFromAnotherDevice("later.txt", "sent later\n"));
  EXPECT_TRUE(Arrives(mine + "/later.txt", "sent later\n")) << ShownTexts(kMain);
  EXPECT_EQ(mine, StoredFolder());
  EXPECT_FALSE(fs::exists(inner + "/before.txt"));
}

// 菜单 → 设置 → 选择同步目录 → 更改目录 → the data home, which holds the application's own data
// folder: the refusal shows over the window.  While it is up, each button and link of the window
// is drawn as one that takes no click, 确定 as much as 取消; once it is closed each is drawn as
// before it, and 取消 closes the window with the folder in use kept.
TEST_F(RefusedFolderTest, UnderARefusalTheFolderWindowIsDrawnInactiveAndAfterItItsCancelWorks) {
#ifndef TAVLEN_DESK_WITH_QT
  GTEST_SKIP() << "this build draws no windows";
#else
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(SyncFirstFiles(&folder, 1));
  const std::string bookmarks = Bookmarks();
  ASSERT_NO_FATAL_FAILURE(OpenFolderWindowInTheSettings(m_instance->data));
  const Drawn before = DrawnNow(kTree, "before");
  ASSERT_EQ("ok", Ask(std::string("click ") + kTree + " LocalDirChangeBtn"));
  ASSERT_TRUE(PollUntil([&] { return Shown(kNotice); }, std::chrono::seconds(20))) << Ask("views");
  EXPECT_NE(std::string::npos,
            Dump(kNotice)["WndTips"]["text"].asString().find("包含本程序的数据目录"))
      << ShownTexts(kNotice);
  const Drawn under = DrawnNow(kTree, "under-the-refusal");
  ASSERT_EQ("ok", Ask(std::string("click ") + kNotice + " OKBtn"));
  ASSERT_TRUE(PollUntil([&] { return !Shown(kNotice); }, std::chrono::seconds(20)));
  const Drawn after = DrawnNow(kTree, "after");

  for (const char* element : {"OkBtn", "CancelBtn", "LocalDirChangeBtn", "ServerDirFreshBtn"}) {
    EXPECT_TRUE(Part(under, element) != Part(after, element))
        << element << " is drawn as taking clicks under the refusal; pictures in " << m_root;
    EXPECT_TRUE(Part(before, element) == Part(after, element))
        << element << " is drawn otherwise after the refusal than before it";
  }
  ASSERT_EQ("ok", Ask(std::string("click ") + kTree + " CancelBtn"));
  ASSERT_TRUE(PollUntil([&] { return !Shown(kTree); })) << ShownTexts(kTree);
  EXPECT_EQ(folder, StoredFolder());
  EXPECT_EQ(bookmarks, Bookmarks());
#endif
}

}  // namespace
