// TavlenProbe: writes a minidump of a hung host (dump mode) or uploads the hang records (upload
// mode); see perf/probe/ProbeMain.h.  Always exits with 0.
#include <string>
#include <vector>

#include "perf/probe/ProbeClock.h"
#include "perf/probe/ProbeMain.h"
#include "perf/record/PerfFolders.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  perf::probe::SystemProbeClock clock;
  perf::probe::RunProbe(args, clock, perf::RecordsRoot());
  return 0;
}
