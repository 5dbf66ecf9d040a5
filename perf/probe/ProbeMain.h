#pragma once
// The probe program's run: the single-instance event, then dump mode or upload mode.  The exit
// code is 0 in every case.
//
//   dump mode    write the minidump and end (whether or not another run holds the event)
//   upload mode  end at once when another run (of either mode) holds the event; else upload
//                the records until a quiet quit interval has passed
#include <string>
#include <vector>

#include "perf/probe/ProbeClock.h"

namespace perf {
namespace probe {

// The name of the single-instance event.
extern const wchar_t kInstanceEventName[];

// args: the arguments after the program name.
int RunProbe(const std::vector<std::string>& args, ProbeClock& clock,
             const std::string& recordsRoot);

}  // namespace probe
}  // namespace perf
