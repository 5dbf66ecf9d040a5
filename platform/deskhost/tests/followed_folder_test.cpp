// The application's daemon given another folder by `tavlenctl start OTHER` while the window shows
// its folder: the window says so at once in a notice naming both folders, its local folder shows
// OTHER, the application keeps OTHER for its next start, and a file from another device arrives
// there.  On the first-run view, before 开始同步, the window follows OTHER too: the view closes,
// and the next start of the application syncs OTHER, not the folder the view offered.  Through
// the real host and its daemon, offscreen.
#include <gtest/gtest.h>

#include <string>

#include "base/DiskUtilString.h"
#include "common/SyncPathRegistry.h"
#include "platform/deskhost/tests/DeskProgram.h"
#include "platform/deskhost/tests/HostSession.h"

namespace {

using namespace hostsession;
namespace fs = boost::filesystem;

class FollowedFolderTest : public HostSessionTest {
 protected:
  // `tavlenctl start OTHER` from a terminal of the same session (the controller beside the host).
  daemon_test::Ran StartOther(const std::string& other) {
    const std::string ctl = fs::path(TAVLENDESK_PROGRAM).parent_path().string() + "/tavlenctl";
    return daemon_test::RunWithFiles({ctl, "start", other}, m_instance->Env(), "/dev/null",
                                     m_root + "/start.out");
  }
  // Signs in (自动登录 unticked) and waits until the main window shows.
  void StartAndSignIn() {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_NO_FATAL_FAILURE(SignIn(false));
  }
};

TEST_F(FollowedFolderTest, AFolderAnotherStartGaveTheDaemonIsSaidShownKeptAndSynced) {
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(SyncFirstFiles(&folder, 1));
  const std::string other = m_root + "/OtherD";
  const daemon_test::Ran moved = StartOther(other);
  ASSERT_EQ(0, moved.code) << moved.out;
  EXPECT_NE(std::string::npos, moved.out.find("the daemon no longer syncs " + folder)) << moved.out;

  ASSERT_TRUE(PollUntil([&] { return Shown(kNotice); }, std::chrono::seconds(20)))
      << Ask("views") << daemon_test::ReadFile(DeskLog());
  const std::string notice = Dump(kNotice)["WndTips"]["text"].asString();
  EXPECT_NE(std::string::npos, notice.find(other)) << notice;
  EXPECT_NE(std::string::npos, notice.find("原目录 " + folder + " 不再同步")) << notice;
  EXPECT_EQ("ok", Ask(std::string("click ") + kNotice + " OKBtn"));
  EXPECT_EQ(other, Dump(kMain)["LocalSyncFolderStatic"]["text"].asString()) << ShownTexts(kMain);
  EXPECT_EQ(other, StoredFolder());

  auto service = drivesvc::LocalDriveService::open({m_instance->drive});
  ASSERT_TRUE(service);
  drivesvc::DeviceClient phone(*service, kUin);
  ASSERT_EQ(0, phone.putFile(phone.mainKey(), "from-the-phone.txt", "sent from the phone\n"));
  EXPECT_TRUE(PollUntil(
      [&] { return daemon_test::ReadFile(other + "/from-the-phone.txt") == "sent from the phone\n"; },
      std::chrono::seconds(90)))
      << ShownTexts(kMain);
}

TEST_F(FollowedFolderTest, OnTheFirstRunViewAFolderAnotherStartGaveTheDaemonEndsTheFirstRun) {
  ASSERT_NO_FATAL_FAILURE(StartAndSignIn());
  ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "StartSyncBtn"); })) << ShownTexts(kMain);
  const std::string offered = Dump(kMain)["SelectedLocalPathStatic"]["text"].asString();
  ASSERT_FALSE(offered.empty()) << ShownTexts(kMain);
  const std::string other = m_root + "/OtherD";
  const daemon_test::Ran moved = StartOther(other);
  ASSERT_EQ(0, moved.code) << moved.out;

  ASSERT_TRUE(PollUntil([&] { return Shown(kNotice); }, std::chrono::seconds(20)))
      << Ask("views") << ShownTexts(kMain) << daemon_test::ReadFile(DeskLog());
  EXPECT_EQ("同步目录已由其他程序设为 " + other + "，该目录正在同步。",
            Dump(kNotice)["WndTips"]["text"].asString());
  const char* shots = getenv("TAVLEN_TEST_BINARY_DIR");
  if (shots) Ask(std::string("png ") + kNotice + " " + fs::absolute(shots).string() +
                 "/followed-on-first-run-notice.png");
  EXPECT_EQ("ok", Ask(std::string("click ") + kNotice + " OKBtn"));
  ASSERT_TRUE(PollUntil([&] { return !ElementShown(kMain, "StartSyncBtn"); })) << ShownTexts(kMain);
  EXPECT_EQ(other, Dump(kMain)["LocalSyncFolderStatic"]["text"].asString()) << ShownTexts(kMain);
  EXPECT_EQ(other, StoredFolder());
  EXPECT_NE(std::string::npos, Bookmarks().find(other + " ")) << Bookmarks();
  EXPECT_TRUE(SyncsInto(other, "on-the-first-run.txt")) << ShownTexts(kMain);
  EXPECT_TRUE(PollUntil([&] {
    return Dump(kMain)["SyncFilesStatusStatic"]["text"].asString() == "您的文件已是最新";
  })) << ShownTexts(kMain);
  if (shots) Ask(std::string("png ") + kMain + " " + fs::absolute(shots).string() +
                 "/followed-on-first-run-main.png");

  // The next start of the application, after it and its daemon were ended, syncs OTHER.
  kill(m_host, SIGKILL);
  daemon_test::WaitExit(m_host);
  m_host = -1;
  for (pid_t pid : daemon_test::DaemonPids(m_instance->home)) kill(pid, SIGKILL);
  ASSERT_TRUE(PollUntil([&] { return daemon_test::DaemonPids(m_instance->home).empty(); }));
  ASSERT_NO_FATAL_FAILURE(StartAndSignIn());
  EXPECT_TRUE(SyncsInto(other, "after-the-next-start.txt")) << ShownTexts(kMain);
  EXPECT_FALSE(ElementShown(kMain, "StartSyncBtn")) << ShownTexts(kMain);
  EXPECT_TRUE(PollUntil([&] {
    return Dump(kMain)["SyncFilesStatusStatic"]["text"].asString() == "您的文件已是最新";
  })) << ShownTexts(kMain);
  EXPECT_EQ(other, Dump(kMain)["LocalSyncFolderStatic"]["text"].asString()) << ShownTexts(kMain);
  EXPECT_EQ(other, StoredFolder());
  EXPECT_FALSE(fs::exists(offered)) << offered;
}

}  // namespace
