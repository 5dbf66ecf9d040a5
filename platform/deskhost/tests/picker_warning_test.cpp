// The desktop's folder picker warns of a typed folder that does not exist in a window of its own,
// which waits for its answer in a loop of the desktop's.  Meanwhile the application's loop turns:
// the probe answers, the screen is drawn, and a signal that ends the application ends it with the
// warning open.  Answered, the warning leaves the picker, and the picker cancelled leaves the
// folder as it was.  On an X display with real key events (xdotool); pictures of the warning go
// to <build>/platform/picker_warning/.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/deskhost/tests/DisplaySession.h"

namespace {

using namespace hostsession;

enum class WarningEnd { kAnswered, kSignal };

class PickerWarningTest : public DisplaySessionTest,
                          public ::testing::WithParamInterface<WarningEnd> {
 protected:
  PickerWarningTest() : DisplaySessionTest("picker_warning") {}

  // The desktop's windows that bear the picker's title: the picker, and its warning over it.
  size_t PickerWindows() {
    const std::string ids = Xdo({"search", "--onlyvisible", "--name", kPickerTitle});
    size_t lines = 0;
    for (char c : ids) lines += c == '\n';
    return ids.empty() ? 0 : lines - 1;  // Xdo adds a line end of its own
  }
  // 同步设置 → 更改 on the first-run view: the folder picker opens.
  void OpenPickerOnTheFirstRunView() {
    ASSERT_NO_FATAL_FAILURE(StartHostOnDisplay());
    ASSERT_NO_FATAL_FAILURE(SignIn(false));
    ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "SettingStatic"); }))
        << ShownTexts(kMain);
    ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " SettingStatic"));
    ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "AlterLocalPath"); }))
        << ShownTexts(kMain);
    ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " AlterLocalPath"));
    ASSERT_TRUE(PollUntil([&] { return PickerWindows() == 1; }, std::chrono::seconds(20)))
        << "the picker did not open; " << Ask("views");
  }
};

TEST_P(PickerWarningTest, ThePickersWarningLeavesTheApplicationsLoopTurning) {
  ASSERT_NO_FATAL_FAILURE(OpenPickerOnTheFirstRunView());
  const std::string offered = Dump(kMain)["SelectedLocalPathStatic"]["text"].asString();
  ASSERT_FALSE(offered.empty()) << ShownTexts(kMain);
  ASSERT_NO_FATAL_FAILURE(AnswerPicker(m_root + "/no-such-folder"));
  ASSERT_TRUE(PollUntil([&] { return PickerWindows() == 2; }, std::chrono::seconds(20)))
      << "no warning over the picker";

  EXPECT_EQ("ok [", Ask("views").substr(0, 4)) << "the UI loop stands still under the warning";
  EXPECT_EQ(offered, Dump(kMain)["SelectedLocalPathStatic"]["text"].asString());
  Picture("warning-over-the-picker");

  if (GetParam() == WarningEnd::kSignal) {
    ASSERT_EQ(0, kill(m_host, SIGTERM));
    const int status = daemon_test::WaitExit(m_host, std::chrono::seconds(20));
    ASSERT_NE(-1, status) << "tavlendesk still runs 20 s after SIGTERM, the warning open";
    m_host = -1;
    EXPECT_EQ(0, status);
    EXPECT_TRUE(PollUntil([&] { return daemon_test::DaemonPids(m_instance->home).empty(); },
                          std::chrono::seconds(15)))
        << daemon_test::DaemonPids(m_instance->home).size() << " daemon(s) still run";
    return;
  }
  // The warning has the keyboard; Enter answers it, and the picker stays for another folder.
  ASSERT_FALSE(Xdo({"key", "Return"}).empty());
  ASSERT_TRUE(PollUntil([&] { return PickerWindows() == 1; }, std::chrono::seconds(20)))
      << PickerWindows() << " windows bear the picker's title";
  ASSERT_TRUE(FocusPicker());
  ASSERT_FALSE(Xdo({"key", "Escape"}).empty());
  ASSERT_TRUE(PollUntil([&] { return !PickerOpen(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(Running()) << Crash();
  EXPECT_FALSE(Shown(kNotice)) << ShownTexts(kNotice);
  EXPECT_EQ(offered, Dump(kMain)["SelectedLocalPathStatic"]["text"].asString());
  EXPECT_TRUE(ElementShown(kMain, "AlterLocalPath")) << ShownTexts(kMain);
}

INSTANTIATE_TEST_SUITE_P(Ends, PickerWarningTest,
                         ::testing::Values(WarningEnd::kAnswered, WarningEnd::kSignal),
                         [](const ::testing::TestParamInfo<WarningEnd>& info) {
                           return std::string(info.param == WarningEnd::kSignal ? "Signal"
                                                                                : "Answered");
                         });

}  // namespace
