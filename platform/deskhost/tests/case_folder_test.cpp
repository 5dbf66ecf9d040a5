// A folder whose name differs from the synced folder's in letter case alone is another folder on
// a file system that tells case apart: chosen from the main window's folder menu (更换目录) or
// from 设置, it is stored, the daemon syncs it and the file manager's bookmark moves to it.
// Through the real host and its daemon, offscreen.
#include <gtest/gtest.h>

#include <string>

#include "base/DiskUtilString.h"
#include "common/SyncPathRegistry.h"
#include "platform/deskhost/tests/HostSession.h"

namespace {

using namespace hostsession;
namespace fs = boost::filesystem;

class CaseFolderTest : public HostSessionTest {
 protected:
  // A right click on 本地同步目录, 更换目录 in its menu, and the picker answers `folder`.
  void ChooseFromTheMenu(const std::string& folder) {
    ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "SyncCompleteStackPanel"); }))
        << ShownTexts(kMain);
    ASSERT_EQ("ok", Ask("pick " + folder));
    ASSERT_EQ("ok", Ask(std::string("context ") + kMain + " SyncCompleteStackPanel"));
    ASSERT_TRUE(PollUntil([&] { return Ask("menu").find("更换目录") != std::string::npos; }))
        << Ask("menu");
    ASSERT_EQ("ok", Ask("choose 0"));
  }
  // The folder is the one stored, synced and bookmarked.
  void ExpectTaken(const std::string& folder, const std::string& arriving) {
    EXPECT_FALSE(Shown(kNotice)) << ShownTexts(kNotice);
    EXPECT_TRUE(PollUntil([&] { return StoredFolder() == folder; })) << StoredFolder();
    EXPECT_TRUE(SyncsInto(folder, arriving)) << ShownTexts(kMain) << daemon_test::ReadFile(DeskLog());
    EXPECT_TRUE(PollUntil([&] { return Bookmarks().find(folder + " ") != std::string::npos; }))
        << Bookmarks();
    EXPECT_TRUE(PollUntil([&] {
      return Dump(kMain)["LocalSyncFolderStatic"]["text"].asString() == folder;
    })) << ShownTexts(kMain);
  }
};

TEST_F(CaseFolderTest, AFolderThatDiffersInCaseAloneIsTakenFromTheMenuAndFromTheSettings) {
  std::string first;
  ASSERT_NO_FATAL_FAILURE(SyncFirstFiles(&first, 1));
  const std::string lower = m_root + "/w/sib", upper = m_root + "/w/SIB";
  fs::create_directories(lower);
  fs::create_directories(upper);

  ASSERT_NO_FATAL_FAILURE(ChooseFromTheMenu(lower));
  ASSERT_NO_FATAL_FAILURE(ExpectTaken(lower, "into-lower.txt"));
  ASSERT_NO_FATAL_FAILURE(ChooseFromTheMenu(upper));
  ASSERT_NO_FATAL_FAILURE(ExpectTaken(upper, "into-upper.txt"));
  ASSERT_NO_FATAL_FAILURE(ChooseInTheSettings(lower));
  ASSERT_NO_FATAL_FAILURE(ExpectTaken(lower, "into-lower-again.txt"));
  EXPECT_FALSE(fs::exists(upper + "/into-lower-again.txt"));
}

}  // namespace
