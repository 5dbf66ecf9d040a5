// The application's daemon given another folder by `tavlenctl start OTHER` while the window shows
// its folder: the window says so at once in a notice naming both folders, its local folder shows
// OTHER, the application keeps OTHER for its next start, and a file from another device arrives
// there.  Through the real host and its daemon, offscreen.
#include <gtest/gtest.h>

#include <string>

#include "base/DiskUtilString.h"
#include "common/SyncPathRegistry.h"
#include "platform/deskhost/tests/HostSession.h"

namespace {

using namespace hostsession;
namespace fs = boost::filesystem;

const char kNotice[] = "VurUrarMain@notifyView";

class FollowedFolderTest : public HostSessionTest {
 protected:
  // The folder the application keeps for the account (its registry, as the next start reads it).
  std::string StoredFolder() {
    setenv("XDG_DATA_HOME", m_instance->data.c_str(), 1);
    std::wstring path;
    VurUrar::CExternAppInterface().GetSyncPathFromReg(L"SyncPath_" + std::to_wstring(kUin), path);
    return VurUrar::DiskUtil::Utf8FromWS(path);
  }
};

TEST_F(FollowedFolderTest, AFolderAnotherStartGaveTheDaemonIsSaidShownKeptAndSynced) {
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(SyncFirstFiles(&folder, 1));
  const std::string other = m_root + "/OtherD";
  // `tavlenctl start OTHER` from a terminal of the same session (the controller beside the host).
  const std::string ctl = fs::path(TAVLENDESK_PROGRAM).parent_path().string() + "/tavlenctl";
  const daemon_test::Ran moved = daemon_test::RunWithFiles(
      {ctl, "start", other}, m_instance->Env(), "/dev/null", m_root + "/start.out");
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

}  // namespace
