#pragma once
// A task loop driven by hand on the test thread, with a wall clock the test moves: delayed
// tasks run when the test has advanced the clock to their due time, never by sleeping.
#include <cstdint>

#include "base/MessageLoop.h"
#include "platform/win/clock.h"

namespace looptest {

inline int64_t& FakeWall() {
  static int64_t now = 133591464000000000LL;  // 2024-05-01 in 100 ns units since 1601
  return now;
}

inline int64_t FakeWallSource() { return FakeWall(); }

class ManualLoop : public VurUrar::CMessageLoop {
 public:
  ManualLoop() { winplat::SetWallClockSourceForTesting(&FakeWallSource); }
  ~ManualLoop() override { winplat::SetWallClockSourceForTesting(nullptr); }

  // Runs immediate tasks and delayed tasks that are due now, until none is left; returns how
  // many ran.
  int RunDue() {
    int ran = 0;
    for (;;) {
      int r = DoWork();
      VurUrar::Time next;
      r += DoDelayedWork(&next);
      if (r == 0) break;
      ran += r;
    }
    return ran;
  }

  void Advance(int ms) { FakeWall() += static_cast<int64_t>(ms) * 10000; }

  // Advances by ms and runs what became due.
  int AdvanceAndRun(int ms) {
    Advance(ms);
    return RunDue();
  }
};

}  // namespace looptest
