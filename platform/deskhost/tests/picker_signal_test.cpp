// A signal that ends the application ends it whatever window is open, the desktop's own folder
// picker included: tavlendesk exits with 0 within seconds and leaves no daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "DeskProbeSession.h"

namespace {

using namespace deskprobe;

class PickerSignalTest : public DeskProbeSession, public ::testing::WithParamInterface<int> {};

// The person opens 同步设置 and then 更改 in the first-run view: the folder picker (a Qt
// dialog, drawn offscreen) opens and nobody answers it.  While it is open the UI loop still
// turns (the probe answers); the signal then ends the application as at any other time.
TEST_P(PickerSignalTest, AnEndSignalEndsTheApplicationWithTheFolderPickerOpen) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(SignIn(false));
  ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "SettingStatic"); }))
      << ShownTexts(kMain);
  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " SettingStatic"));
  ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "AlterLocalPath"); }))
      << ShownTexts(kMain);
  const size_t logged = daemon_test::ReadFile(DeskLog()).size();
  ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " AlterLocalPath"));
  // The log thread writes on its own: the line comes whatever the UI loop does.
  ASSERT_TRUE(PollUntil(
      [&] {
        return daemon_test::ReadFile(DeskLog()).find("the folder picker opens", logged) !=
               std::string::npos;
      },
      std::chrono::seconds(30)))
      << "the picker was not opened";
  EXPECT_EQ("ok [", Ask("views").substr(0, 4)) << "the UI loop stands still under the picker";

  ASSERT_EQ(0, kill(m_host, GetParam()));
  const int status = daemon_test::WaitExit(m_host, std::chrono::seconds(20));
  ASSERT_NE(-1, status) << "tavlendesk still runs 20 s after the signal, its picker open";
  m_host = -1;
  EXPECT_EQ(0, status);
  EXPECT_TRUE(PollUntil([&] { return daemon_test::DaemonPids(m_instance->home).empty(); },
                        std::chrono::seconds(15)))
      << daemon_test::DaemonPids(m_instance->home).size() << " daemon(s) still run";
}

INSTANTIATE_TEST_SUITE_P(EndSignals, PickerSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Term" : "Interrupt");
                         });

}  // namespace
