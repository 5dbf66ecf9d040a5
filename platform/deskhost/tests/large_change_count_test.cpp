// The large-change question through the real host, daemon and drive service: the number it asks
// about is the number of items the change would take, however few lines the list needs to say it.
#include <dirent.h>

#include "DeskProbeSession.h"
#include "platform/drivesvc/DeviceClient.h"

namespace {

using namespace deskprobe;

class LargeChangeCountTest : public DeskProbeSession {
 protected:
  // The names in a local folder (none when it is not there).
  static size_t EntriesIn(const std::string& folder) {
    size_t count = 0;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return 0;
    while (dirent* e = readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++count;
    closedir(dir);
    return count;
  }
};

// A folder of 300 files, synced, is removed with its content on another device.  The list says
// it in one line, but 待同步的变动数 is every item the removal would take: 300 files and more.
TEST_F(LargeChangeCountTest, AFolderOfThreeHundredFilesRemovedOnAnotherDeviceCountsEveryFile) {
  const int kFiles = 300;
  std::string folderKey;
  {
    auto service = drivesvc::LocalDriveService::open({m_instance->drive});
    ASSERT_TRUE(service);
    drivesvc::DeviceClient phone(*service, kUin);
    ASSERT_EQ(0, phone.createDir(phone.mainKey(), "photos", &folderKey));
    for (int i = 0; i < kFiles; ++i)
      ASSERT_EQ(0, phone.putFile(folderKey, "p" + std::to_string(i) + ".jpg", "photo " + std::to_string(i)));
  }
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(SignIn(false));
  ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "StartSyncBtn"); })) << ShownTexts(kMain);
  const std::string folder = Dump(kMain)["SelectedLocalPathStatic"]["text"].asString();
  ASSERT_EQ('/', folder.empty() ? 0 : folder[0]) << ShownTexts(kMain);
  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " StartSyncBtn"));
  ASSERT_TRUE(PollUntil(
      [&] {
        return EntriesIn(folder + "/photos") == static_cast<size_t>(kFiles) &&
               Dump(kMain)["SyncFilesStatusStatic"]["text"].asString() == "您的文件已是最新";
      },
      std::chrono::seconds(180)))
      << EntriesIn(folder + "/photos") << " files arrived; " << ShownTexts(kMain);

  {
    auto service = drivesvc::LocalDriveService::open({m_instance->drive});
    ASSERT_TRUE(service);
    drivesvc::DeviceClient phone(*service, kUin);
    ASSERT_EQ(0, phone.remove({folderKey}, {}));
  }
  ASSERT_TRUE(PollUntil([&] { return Shown(kQuestion); }, std::chrono::seconds(120)))
      << Ask("views") << "\n" << ShownTexts(kMain);
  const std::string number = Dump(kQuestion)["ContentStatic"]["text"].asString();
  EXPECT_GE(std::atoi(number.c_str()), kFiles) << "待同步的变动数 " << number;
  EXPECT_EQ(static_cast<size_t>(kFiles), EntriesIn(folder + "/photos")) << "nothing is removed yet";
  EXPECT_EQ("ok", Ask(std::string("click ") + kQuestion + " CancelButton"));
}

}  // namespace
