// 退出 while a window waits for an answer: the application and its daemon end as with every
// quit, the question stays unanswered, nothing it asked about is removed, and the next start
// asks again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "DeskProbeSession.h"
#include "platform/drivesvc/DeviceClient.h"

namespace {

using namespace deskprobe;

const int kFiles = 50;

class QuitWithQuestionTest : public DeskProbeSession {
 protected:
  static std::string NumberedFile(const std::string& folder, int i) {
    return folder + "/file" + std::to_string(i) + ".txt";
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
  // Signs in, starts the sync with kFiles files in the offered folder and waits until the drive
  // has them; the folder.
  void SyncFiles(std::string* folder) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_NO_FATAL_FAILURE(SignIn(false));
    ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "StartSyncBtn"); }))
        << ShownTexts(kMain);
    *folder = Dump(kMain)["SelectedLocalPathStatic"]["text"].asString();
    ASSERT_EQ('/', folder->empty() ? 0 : (*folder)[0]) << ShownTexts(kMain);
    daemon_test::fs::create_directories(*folder);
    for (int i = 0; i < kFiles; ++i)
      daemon_test::WriteFile(NumberedFile(*folder, i), "file " + std::to_string(i));
    ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " StartSyncBtn"));
    ASSERT_TRUE(PollUntil(
        [&] {
          return DriveFiles() == static_cast<size_t>(kFiles) &&
                 Dump(kMain)["SyncFilesStatusStatic"]["text"].asString() == "您的文件已是最新";
        },
        std::chrono::seconds(90)))
        << DriveFiles() << " files in the drive; " << ShownTexts(kMain);
  }
  void WaitForQuestion() {
    ASSERT_TRUE(PollUntil([&] { return Shown(kQuestion); }, std::chrono::seconds(60)))
        << Ask("views") << "\n" << ShownTexts(kMain);
  }
};

// Fifty synced files are removed by the person: the question opens.  The person chooses 退出 in
// the tray's panel and confirms it; tavlendesk ends with 0 and leaves no daemon, the drive keeps
// every file, and the next start asks the same question again (neither a 继续 nor a refusal
// that pauses the sync was given on the person's behalf).
TEST_F(QuitWithQuestionTest, QuitFromTheTrayWithTheQuestionOpenEndsBothAndRemovesNothing) {
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(SyncFiles(&folder));
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) paths.push_back(NumberedFile(folder, i));
  RemoveAtOnce(paths);
  ASSERT_NO_FATAL_FAILURE(WaitForQuestion());

  ASSERT_TRUE(ClickPanelEntry("ExitProcess", [&] { return Shown(kQuitConfirm); }))
      << Ask("views");
  ASSERT_EQ("ok", Ask(std::string("click ") + kQuitConfirm + " OKBtn"));
  const int status = daemon_test::WaitExit(m_host, std::chrono::seconds(20));
  ASSERT_NE(-1, status) << "tavlendesk still runs 20 s after 退出; " << Ask("views");
  m_host = -1;
  EXPECT_EQ(0, status);
  EXPECT_TRUE(PollUntil([&] { return daemon_test::DaemonPids(m_instance->home).empty(); },
                        std::chrono::seconds(15)))
      << daemon_test::DaemonPids(m_instance->home).size() << " daemon(s) still run";
  EXPECT_EQ(static_cast<size_t>(kFiles), DriveFiles());

  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(PollUntil([&] { return Shown(kLogin) || Shown(kMain); })) << Ask("views");
  if (!Shown(kMain)) {
    ASSERT_NO_FATAL_FAILURE(SignIn());
  }
  ASSERT_NO_FATAL_FAILURE(WaitForQuestion());
  EXPECT_EQ(std::to_string(kFiles), Dump(kQuestion)["ContentStatic"]["text"].asString());
  EXPECT_EQ(static_cast<size_t>(kFiles), DriveFiles());
}

}  // namespace
