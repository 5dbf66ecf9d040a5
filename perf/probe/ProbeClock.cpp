/*
 * Reads monotonic time and sleeps in milliseconds for the probe.
 */
#include "perf/probe/ProbeClock.h"

#include <time.h>

#include <cerrno>

namespace perf {
namespace probe {

int64_t SystemProbeClock::NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SystemProbeClock::SleepMs(int64_t ms) {
  if (ms <= 0) return;
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  // nanosleep leaves the unslept rest in left, so a signal does not shorten the wait.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace probe
}  // namespace perf
