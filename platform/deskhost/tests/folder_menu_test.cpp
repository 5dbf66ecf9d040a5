// 更换目录 in the menu of the main window's local-folder panel (本地同步目录), as a person uses it
// on an X display with real pointer and key events (xdotool): a right click on the panel opens
// the menu at the pointer, a click on the entry opens the desktop's folder picker, which is
// cancelled, answered with a folder inside another sync's folder (refused with one 确认), or
// with a sound folder.  The application runs on after each, and the folder it keeps is the one
// its daemon syncs.  While the picker is open, the tray icon still opens its panel and 退出 there
// ends the application.  Pictures of the menu, the picker and the notice go to
// <build>/platform/folder_menu/.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/DiskUtilString.h"
#include "common/SyncFolderList.h"
#include "common/SyncPathRegistry.h"
#include "platform/deskhost/tests/DisplaySession.h"

namespace {

using namespace hostsession;
namespace fs = boost::filesystem;

class FolderMenuTest : public DisplaySessionTest {
 protected:
  FolderMenuTest() : DisplaySessionTest("folder_menu") {}

  // A right click on 本地同步目录 opens the menu at the pointer; a click on 更换目录 opens the
  // picker.  `shot` names the picture of the open menu ("" for none).
  void OpenPickerFromTheMenu(const std::string& shot) {
    // The panel shows once a run has ended (a run under way shows its transfers there).
    ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "SyncCompleteStackPanel"); }))
        << ShownTexts(kMain);
    const Point panel = OnScreen(kMain, "SyncCompleteStackPanel");
    ASSERT_TRUE(ClickAt(panel, "3"));
    Json::Value item;
    ASSERT_TRUE(PollUntil([&] {
      for (const Json::Value& i : Parse(Ask("menu")))
        if (i["text"].asString() == "更换目录" && i.isMember("screenRect")) item = i;
      return !item.isNull();
    }, std::chrono::seconds(20))) << "no menu: " << Ask("menu") << (Running() ? "" : Crash());
    // The menu's first entry starts at the pointer (Qt puts the menu's corner there).
    const Json::Value& r = item["screenRect"];
    EXPECT_LE(std::abs(r[0].asInt() - panel.x), 8) << r << " pointer " << panel.x << "," << panel.y;
    EXPECT_LE(std::abs(r[1].asInt() - panel.y), 8) << r << " pointer " << panel.x << "," << panel.y;
    if (!shot.empty()) Picture(shot);
    ASSERT_TRUE(ClickAt(Middle(r), "1"));
    ASSERT_TRUE(PollUntil([&] {
      return !Xdo({"search", "--onlyvisible", "--name", kPickerTitle}).empty() || !Running();
    }, std::chrono::seconds(20)));
    ASSERT_TRUE(Running()) << Crash();
  }
};

// Cancel, a refused folder and a sound folder, one after another in one session: the
// application runs on after each, and the folder stored is the folder the daemon syncs.
TEST_F(FolderMenuTest, EachOutcomeOfTheMenusFolderChoiceLeavesTheApplicationRunning) {
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(SyncAFirstFile(&folder));
  ASSERT_EQ(folder, StoredFolder());

  // The picker cancelled with Escape.
  ASSERT_NO_FATAL_FAILURE(OpenPickerFromTheMenu("menu-at-the-pointer"));
  Picture("picker");
  ASSERT_TRUE(FocusPicker());
  ASSERT_FALSE(Xdo({"key", "Escape"}).empty());
  ASSERT_TRUE(PollUntil([&] { return !PickerOpen(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(Running()) << Crash();
  EXPECT_FALSE(Shown(kNotice));
  EXPECT_EQ(folder, StoredFolder());

  // A folder inside another sync's folder: refused with a notice of one 确认.
  const std::string other = m_root + "/other", inner = other + "/inner";
  fs::create_directories(inner);
  fs::create_directories(m_root + "/other-data");
  setenv("XDG_STATE_HOME", (m_instance->home + "/.local/state").c_str(), 1);
  std::string why;
  VurUrar::CSyncFolderList list(VurUrar::CSyncFolderList::DefaultFolder(&why));
  ASSERT_EQ(VurUrar::CSyncFolderList::kFree, list.Take(m_root + "/other-data", other, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(OpenPickerFromTheMenu(""));
  ASSERT_NO_FATAL_FAILURE(AnswerPicker(inner));
  ASSERT_TRUE(PollUntil([&] { return Shown(kNotice) || !Running(); }, std::chrono::seconds(20)))
      << Ask("views") << (Running() ? "" : Crash());
  std::map<std::string, Json::Value> notice = Dump(kNotice);
  EXPECT_EQ("不支持设置该目录：" + inner + " 位于另一个同步目录 " + other + " 中，请重新选择。",
            notice["WndTips"]["text"].asString());
  EXPECT_TRUE(notice["OKBtn"]["visible"].asBool());
  EXPECT_EQ("确认", notice["OKBtn"]["text"].asString());
  EXPECT_FALSE(notice["CancelBtn"]["visible"].asBool()) << ShownTexts(kNotice);
  Picture("refusal-notice");
  ASSERT_TRUE(ClickAt(OnScreen(kNotice, "OKBtn"), "1"));
  ASSERT_TRUE(PollUntil([&] { return !Shown(kNotice) || !Running(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(Running()) << Crash();
  EXPECT_EQ(folder, StoredFolder());
  EXPECT_TRUE(SyncsInto(folder, "after-the-refusal.txt")) << ShownTexts(kMain);
  EXPECT_FALSE(fs::exists(inner + "/after-the-refusal.txt"));

  // A sound folder: stored, and the daemon starts again on it.
  const std::string chosen = m_root + "/chosen";
  fs::create_directories(chosen);
  ASSERT_NO_FATAL_FAILURE(OpenPickerFromTheMenu(""));
  ASSERT_NO_FATAL_FAILURE(AnswerPicker(chosen));
  ASSERT_TRUE(PollUntil([&] { return !PickerOpen() || !Running(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(Running()) << Crash();
  EXPECT_FALSE(Shown(kNotice)) << ShownTexts(kNotice);
  EXPECT_TRUE(PollUntil([&] { return StoredFolder() == chosen; })) << StoredFolder();
  EXPECT_TRUE(SyncsInto(chosen, "after-the-change.txt")) << ShownTexts(kMain);
  EXPECT_TRUE(Running()) << Crash();
}

// The tray icon takes the person's click while the picker or a notice is open (each runs a
// nested loop): its panel opens, and 退出 there ends the application with 0 and its daemon with it.
class TrayWithAWindowOpenTest : public FolderMenuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TrayWithAWindowOpenTest, TheTrayIconOpensItsPanelAndQuits) {
  const bool notice = GetParam();
  if (OnPath("trayer").empty()) GTEST_SKIP() << "no tray host (trayer) here";
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(SyncAFirstFile(&folder));
  Json::Value icon;
  ASSERT_TRUE(PollUntil([&] {
    icon = Parse(Ask("tray"))["screenRect"];
    return !icon.isNull();
  })) << Ask("tray");
  ASSERT_NO_FATAL_FAILURE(OpenPickerFromTheMenu(""));
  if (notice) {
    // The root is refused: its notice waits for 确认.
    ASSERT_NO_FATAL_FAILURE(AnswerPicker("/"));
    ASSERT_TRUE(PollUntil([&] { return Shown(kNotice) || !Running(); }, std::chrono::seconds(20)))
        << Ask("views") << (Running() ? "" : Crash());
  }

  ASSERT_TRUE(ClickAt(Middle(icon), "3"));
  ASSERT_TRUE(PollUntil([&] { return Shown(kPanel); }, std::chrono::seconds(20)))
      << "the tray icon took no click with the " << (notice ? "notice" : "picker")
      << " open; " << Ask("views");
  Picture(notice ? "tray-panel-over-the-notice" : "tray-panel-over-the-picker");
  ASSERT_TRUE(ClickAt(OnScreen(kPanel, "ExitProcess"), "1"));
  ASSERT_TRUE(PollUntil([&] { return Shown(kQuitConfirm); }, std::chrono::seconds(20)))
      << Ask("views");
  ASSERT_TRUE(ClickAt(OnScreen(kQuitConfirm, "OKBtn"), "1"));
  const int status = daemon_test::WaitExit(m_host, std::chrono::seconds(20));
  ASSERT_NE(-1, status) << "tavlendesk still runs 20 s after 退出; " << Ask("views");
  m_host = -1;
  EXPECT_EQ(0, status) << daemon_test::ReadFile(m_instance->log);
  EXPECT_TRUE(PollUntil([&] { return daemon_test::DaemonPids(m_instance->home).empty(); },
                        std::chrono::seconds(15)))
      << daemon_test::DaemonPids(m_instance->home).size() << " daemon(s) still run";
}

INSTANTIATE_TEST_SUITE_P(OpenWindows, TrayWithAWindowOpenTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Notice" : "Picker");
                         });

}  // namespace
