// The hang monitor: which end marks count as hangs, the record folder a hang leaves, the probe's
// command lines, the bounded wait for the probe and the monitor's enabled state.  A script stands
// in for the probe and notes every start.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "perf/pulse/PerfMonitor.h"
#include "perf/record/HangRecord.h"
#include "perf_fixture.h"

using perf::ZentPerfMonitor;
using namespace perftest;

namespace {

class Monitor : public ::testing::Test {
 protected:
  Monitor() {
    // Blanks in both paths: each must reach its place whole.
    // One write per start, so that starts running side by side do not mix their lines.
    WriteScript(
        ProbePath(),
        "out=''\nfor a in \"$@\"; do out=\"$out$a\n\"; done\nprintf '%s--\\n' \"$out\" >> '" +
            dir.Path("calls") + "'\n");
  }
  std::string ProbePath() const { return dir.Path("fake probe"); }
  std::string Root() const { return dir.Path("my logs/TavlenPerf/"); }

  // The argument lists of the probe's starts so far, program name left out.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream in(ReadFile(dir.Path("calls")));
    for (std::string line; std::getline(in, line);) {
      if (line == "--")
        calls.emplace_back();
      else
        calls.back().push_back(line);
    }
    calls.pop_back();
    return calls;
  }

  // Waits for a probe that was started without waiting, at most 30 s.
  std::vector<std::vector<std::string>> WaitForCalls(size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Calls().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Calls();
  }

  TempDir dir;
};

TEST_F(Monitor, DumpsAWorkItemOfAtLeastTheThresholdAndLeavesNoFolderForShorterOnes) {
  const struct {
    const char* what;
    int32_t thresholdMs;  // -1: the default of 3000
    int64_t begin, end;
    int32_t check;
    bool hang;
  } cases[] = {
      {"exactly the default threshold", -1, 1000, 3001000, 1, true},
      {"one microsecond under it", -1, 1000, 3000999, 1, false},
      {"no begin mark: the end time is the duration", -1, 0, 3000000, 1, true},
      {"over the threshold without the check flag", -1, 0, 9000000, 0, false},
      {"a threshold of 0 takes any non-negative duration", 0, 500, 500, 1, true},
      {"a threshold of 0 and an end before the begin", 0, 500, 499, 1, false},
      {"a threshold past 2147483 ms does not wrap", 3000000, 0, 3000000000LL - 1, 1, false},
      {"and holds at its value", 3000000, 0, 3000000000LL, 1, true},
  };
  for (const auto& c : cases) {
    TempDir root;
    ZentPerfMonitor monitor(ProbePath(), root.Path() + "/TavlenPerf/");
    if (c.thresholdMs >= 0) monitor.SetHungConfig(c.thresholdMs, 2000, 10000);
    monitor.Start();
    if (c.begin) monitor.MarkBegin(c.begin, 1);
    size_t before = Calls().size();
    monitor.OnMarkEnd(c.end, c.check);
    EXPECT_EQ(c.hang ? 1u : 0u, Calls().size() - before) << c.what;
    EXPECT_EQ(c.hang ? 1u : 0u, FolderNames(root.Path("TavlenPerf")).size()) << c.what;
    EXPECT_EQ(c.hang, !monitor.RecordFolder().empty()) << c.what;
  }
}

TEST_F(Monitor, NamesTheRecordAfterTheMarkAndSettingsAndPassesTheProbeEverySettingWhole) {
  ZentPerfMonitor monitor(ProbePath(), Root());
  monitor.SetUin(12);
  monitor.SetVersion(3, 0, 688);
  monitor.SetHungConfig(100, 1500, 9000);
  monitor.SetReportUrl("HTTPS://Report.Example/api/1/Minidump?key=Ünï code delay");
  monitor.SetMainThreadId(4242);
  monitor.Start();
  monitor.MarkBegin(1000, 5);
  monitor.OnMarkEnd(101000, 1);

  std::vector<std::string> folders = FolderNames(Root());
  ASSERT_EQ(1u, folders.size());
  perf::RecordFields fields;
  ASSERT_TRUE(perf::ParseRecordName(folders[0], &fields)) << folders[0];
  EXPECT_EQ(1, fields.markFlag);
  EXPECT_EQ(12u, fields.uin);
  EXPECT_EQ("3.0.688", fields.version);
  EXPECT_EQ(100000u, fields.hangTimeUs);
  EXPECT_EQ(Root() + folders[0] + "/", monitor.RecordFolder());

  auto calls = Calls();
  ASSERT_EQ(1u, calls.size());
  std::vector<std::string> expected{
      "dump",
      "pid:" + std::to_string(getpid()),
      "dumppath:" + Root() + folders[0] + "/hung.dmp",
      "uploadinterval:1500",
      "quitinterval:9000",
      "uploadurl:HTTPS://Report.Example/api/1/Minidump?key=Ünï code delay",
      "threadid:4242"};
  EXPECT_EQ(expected, calls[0]);
}

TEST_F(Monitor, StartsTheUploadWithoutWaitingAlsoWhenDisabled) {
  ZentPerfMonitor monitor(ProbePath(), Root());
  monitor.SetReportUrl("https://r.example/x");
  monitor.SetMainThreadId(-1);
  ASSERT_FALSE(monitor.Enabled());
  EXPECT_TRUE(monitor.LaunchUpload(false));
  EXPECT_TRUE(monitor.LaunchUpload(true));
  auto calls = WaitForCalls(2);
  ASSERT_EQ(2u, calls.size());
  std::vector<std::string> plain{"uploadinterval:2000", "quitinterval:10000",
                                 "uploadurl:https://r.example/x", "threadid:-1"};
  std::vector<std::string> delayed = plain;
  delayed.push_back("delay");
  // The two starts run side by side, so either may have written first.
  EXPECT_TRUE((calls[0] == plain && calls[1] == delayed) ||
              (calls[0] == delayed && calls[1] == plain));

  ZentPerfMonitor missing(dir.Path("no such probe"), Root());
  EXPECT_FALSE(missing.LaunchUpload(false));
}

TEST_F(Monitor, IgnoresMarksUntilStartedAndAfterARecordFolderCouldNotBeMade) {
  WriteFile(dir.Path("a file"), "");
  ZentPerfMonitor monitor(ProbePath(), dir.Path("a file/TavlenPerf/"));
  monitor.SetHungConfig(0, 2000, 10000);
  monitor.OnMarkEnd(10, 1);
  EXPECT_FALSE(monitor.Enabled());
  EXPECT_EQ(1, monitor.Start());
  EXPECT_EQ(1, monitor.Start());
  monitor.OnMarkEnd(10, 1);  // the folder cannot be made under a file
  EXPECT_FALSE(monitor.Enabled());
  EXPECT_EQ(0u, Calls().size());
  EXPECT_TRUE(monitor.RecordFolder().empty());
}

TEST_F(Monitor, StopsWaitingForAProbeThatDoesNotEndAndReapsIt) {
  WriteScript(ProbePath(), "echo $$ > '" + dir.Path("pid") + "'\nexec sleep 600\n");
  ZentPerfMonitor monitor(ProbePath(), Root());
  monitor.SetHungConfig(0, 2000, 10000);
  monitor.SetWaitLimit(1000);
  monitor.Start();
  auto started = std::chrono::steady_clock::now();
  monitor.OnMarkEnd(1, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  pid_t probe = static_cast<pid_t>(std::stol("0" + ReadFile(dir.Path("pid"))));
  ASSERT_GT(probe, 0);
  EXPECT_NE(0, kill(probe, 0));  // killed and reaped, no zombie left
  EXPECT_TRUE(monitor.Enabled());
}

}  // namespace
