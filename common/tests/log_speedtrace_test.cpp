// The speed trace: elapsed-time lines of the scope timer and of named traces, measured with a
// test tick count, and the code-page conversion.
#include <gtest/gtest.h>

#include <string>

#include "common/DiskLog.h"
#include "common/LogTaskInternal.h"
#include "common/SpeedTrace.h"
#include "log_test_util.h"
#include "manual_loop.h"
#include "platform/win/clock.h"

using namespace VurUrar;

namespace {

// Checks the elapsed-time lines by replacing the tick source with g_tick, so a test decides
// exactly how many milliseconds pass between the start and end of a trace. The finished line
// travels through the disk log, whose tasks sit on the hand-driven loop_ until Settle runs them.
// LastLine and LineCount therefore settle first and then look at the lines the writer still holds
// in memory, not at a file. TearDown puts the tick source back, since it is shared by the whole
// process.
uint64_t g_tick = 1000;
uint64_t FakeTick() { return g_tick; }

class SpeedTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logtest::UsePrivateHome();
    winplat::SetTickSourceForTesting(&FakeTick);
    CDiskLog::InitDiskLog(&loop_, &loop_, false);
  }
  void TearDown() override { winplat::SetTickSourceForTesting(nullptr); }
  // Runs the log loop's tasks, including the drain task that wakes it for a batch of entries.
  void Settle() {
    loop_.RunDue();
    // This moves only the fake wall clock, not g_tick, so waiting for the log never lengthens a
    // measured trace.
    loop_.AdvanceAndRun(loglink::kWakeAfterMs);
  }
  std::string LastLine() {
    Settle();
    auto held = clib_log::HeldLines();
    return held.empty() ? std::string() : held.back();
  }
  size_t LineCount() {
    Settle();
    return clib_log::HeldLines().size();
  }
  looptest::ManualLoop loop_;
};

std::string Expected(const std::string& name, int ms) {
  std::string padded = name;
  // The name fills a column of 45 characters: "scan" gets 41 spaces before its number. A longer
  // name is left as it is.
  if (padded.size() < 45) padded.append(45 - padded.size(), ' ');
  return "SpeedTrace SpeedTrace:" + padded + std::to_string(ms) + "\r\n\n";
}

TEST_F(SpeedTraceTest, ScopeTimerLogsElapsedMilliseconds) {
  {
    CAutoSpeedTrace t(L"open folder");
    g_tick += 250;
  }
  std::string line = LastLine();
  ASSERT_GE(line.size(), Expected("open folder", 250).size());
  // The search skips the time and process prefix. If the marker were missing, npos + 1 wraps to 0
  // and the whole line is compared, which fails the test.
  EXPECT_EQ(Expected("open folder", 250), line.substr(line.find("]SpeedTrace ") + 1));
}

TEST_F(SpeedTraceTest, NamedTracesUseTheLatestBeginAndEndOnce) {
  DoBeginNamedTrace(L"scan");
  g_tick += 100;
  DoBeginNamedTrace(L"scan");  // begun twice: the later start counts
  g_tick += 40;
  DoEndNamedTrace(L"scan");
  std::string line = LastLine();
  EXPECT_EQ(Expected("scan", 40), line.substr(line.find("]SpeedTrace ") + 1));
  // Taken after settling, so an entry logged by mistake below would raise the second count.
  const size_t n = LineCount();
  DoEndNamedTrace(L"scan");  // ended already
  DoEndNamedTrace(L"never begun");
  DoBeginNamedTrace(L"cancelled");
  DoCancelNamedTrace(L"cancelled");
  DoEndNamedTrace(L"cancelled");
  EXPECT_EQ(n, LineCount());
}

TEST_F(SpeedTraceTest, LongNamesAreCutTo511Characters) {
  // Uncut, the line would have 11 + 600 + 1 + 2 = 614 characters: prefix, name, number and line
  // end.
  std::wstring line = SpeedTraceLine(std::wstring(600, L'n'), 5);
  EXPECT_EQ(511u, line.size());
  EXPECT_EQ(L"SpeedTrace:nnn", line.substr(0, 14));
  EXPECT_EQ(L"SpeedTrace:ab" + std::wstring(43, L' ') + L"12\r\n", SpeedTraceLine(L"ab", 12));
}

TEST_F(SpeedTraceTest, PrintAndInit) {
  DoSpeedTraceInit();
  EXPECT_NE(std::string::npos,
            LastLine().find("]SpeedTrace ======   SpeedTrace:  Begin Speed Trace   ======\n"));
  SpeedTrace_DoPrint(std::wstring(L"wide text"));
  EXPECT_NE(std::string::npos, LastLine().find("]SpeedTrace wide text\n"));
}

TEST(StringConvert, NarrowTextIsReadInCodePage936) {
  EXPECT_EQ(L"\u4e2d\u6587", StringConvert(std::string("\xd6\xd0\xce\xc4")));
  EXPECT_EQ(L"same", StringConvert(std::wstring(L"same")));
}

}  // namespace
