#pragma once
// The upload mode's time: its timers and its waits between attempts read and pass time only
// through this, so tests run them on a clock of their own.
#include <cstdint>

namespace perf {
namespace probe {

class ProbeClock {
 public:
  virtual ~ProbeClock() = default;
  // Monotonic milliseconds.
  virtual int64_t NowMs() = 0;
  virtual void SleepMs(int64_t ms) = 0;
};

// CLOCK_MONOTONIC and nanosleep.
class SystemProbeClock : public ProbeClock {
 public:
  int64_t NowMs() override;
  void SleepMs(int64_t ms) override;
};

}  // namespace probe
}  // namespace perf
