// The scan-progress value (follows the slower side, never goes back until reset) and the limiter
// that lets about two values a second reach the UI, on an injected millisecond clock.
#include <gtest/gtest.h>

#include "service/ScanProgress.h"

using VurUrar::CCompareProgressStrategy;
using VurUrar::CFrequentLocalProgressControl;

namespace {

kalder::_diff_status Status(int kind, int64_t done, int64_t total) {
  kalder::_diff_status s;
  s.kind = kind;
  s.done = done;
  s.total = total;
  return s;
}

}  // namespace

TEST(ScanProgressLimiter, PassesJumpsAndTheFirstNearlyDoneValueAndOtherwiseTwiceASecond) {
  int64_t now = 0;
  CFrequentLocalProgressControl limiter([&] { return now; });
  struct Step {
    int64_t tick;
    double value;
    bool sent;
  };
  const Step steps[] = {
      {1000, 0.60, true},   // a jump of more than 0.5 from nothing
      {1200, 0.62, false},  // 200 ms later
      {1300, 0.99, true},   // the first nearly done, however soon
      {1350, 0.995, false}, // nearly done again: held back like any other (sent at scan end)
      {1360, 1.2, false},   // still, however high
      {1400, 0.70, false},  // 100 ms after the last one sent
      {1801, 0.71, true},   // 501 ms after it
      {2300, 0.72, false},  // 499 ms
      {2301, 0.72, true},   // 500 ms
      {2302, 0.99, true},   // nearly done after one that was not
      {2500, 1.0, false},
      {2802, 1.0, true},    // the window has passed
  };
  for (const Step& s : steps) {
    now = s.tick;
    EXPECT_EQ(!s.sent, limiter.ShouldSkip(s.value)) << "tick " << s.tick << " value " << s.value;
  }
}

TEST(ScanProgressLimiter, TheFirstValueOfANewScanWaitsOutTheWindowOfTheLastRun) {
  int64_t now = 5000;
  CFrequentLocalProgressControl limiter([&] { return now; });
  EXPECT_FALSE(limiter.ShouldSkip(1.0));
  now = 5300;
  EXPECT_TRUE(limiter.ShouldSkip(0.5));
  now = 5500;
  EXPECT_FALSE(limiter.ShouldSkip(0.5));
}

TEST(ScanProgressStrategy, FollowsTheSlowerSideAndNeverGoesBackUntilReset) {
  CCompareProgressStrategy strategy;
  EXPECT_DOUBLE_EQ(0.5, strategy.UpdateProgress(Status(1, 400, 1000), true));  // cloud side still 0
  EXPECT_DOUBLE_EQ(0.55, strategy.UpdateProgress(Status(1, 20, 200), false));
  EXPECT_DOUBLE_EQ(0.7, strategy.UpdateProgress(Status(1, 100, 200), false));  // 0.5 + 0.5 * 0.4
  EXPECT_DOUBLE_EQ(0.7, strategy.UpdateProgress(Status(1, 300, 1000), true));  // lower: kept
  EXPECT_DOUBLE_EQ(0.7, strategy.UpdateProgress(Status(1, 5, 0), true));       // no count: ratio 0
  strategy.Reset();
  EXPECT_DOUBLE_EQ(0.5, strategy.UpdateProgress(Status(1, 0, 10), true));
  EXPECT_DOUBLE_EQ(0.5, strategy.UpdateProgress(Status(2, 10, 10), true));  // cloud side reset to 0
  EXPECT_DOUBLE_EQ(1.0, strategy.UpdateProgress(Status(2, 10, 10), false));
  // More scanned than counted on both sides goes past 1.0.
  strategy.UpdateProgress(Status(2, 15, 10), false);
  EXPECT_DOUBLE_EQ(1.25, strategy.UpdateProgress(Status(2, 15, 10), true));
}
