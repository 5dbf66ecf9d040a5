#pragma once
// Every operating-system call of the hang monitor: its clocks, the host's own folder, and starting,
// waiting for and letting go of the probe program.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace perf {
namespace pulse {

// CLOCK_MONOTONIC in microseconds.
int64_t MonotonicMicros();
// Milliseconds of the monotonic clock and seconds since 1970, each cut to its low 32 bits.
uint32_t TickCount32();
uint32_t UnixSeconds32();
// The folder of the running executable ("/proc/self/exe"), with a trailing '/'; empty when unknown.
std::string ExecutableFolder();
int64_t CurrentProcessId();

// A started program; pid 0 when nothing runs.
struct Child {
  pid_t pid = 0;
  int pidfd = -1;
};

// Starts argv[0] with the argument vector, the caller's environment and folder, and none of the
// caller's descriptors beyond 0, 1 and 2.  Also reaps programs let go of earlier.
Child StartProgram(const std::vector<std::string>& argv);
// Waits up to limitMs for the program to end; a program still running then is killed.  Either way
// it is reaped.  True when it ended by itself.
bool WaitProgram(Child* child, int limitMs);
// Lets the program run on; it is reaped by a later start once it has ended.
void ReleaseProgram(Child* child);

// Lets programs started by this process read it with ptrace (where the kernel restricts that to
// ancestors), or withdraws that again.
void AllowTracingByChildren(bool allow);

}  // namespace pulse
}  // namespace perf
