// TavlenProbe: writes a minidump of a hung host (dump mode) or uploads the hang records (upload
// mode); see perf/probe/ProbeMain.h.  Always exits with 0.
#include <string>
#include <vector>

#include "base/ProgramOptions.h"

#include "perf/probe/ProbeClock.h"
#include "perf/probe/ProbeMain.h"
#include "perf/record/PerfFolders.h"

namespace {

const char kUsage[] =
    "usage: TavlenProbe dump pid:N dumppath:FILE [threadid:N]\n"
    "       TavlenProbe [uploadurl:URL] [uploadinterval:MS] [quitinterval:MS] [delay]\n"
    "       TavlenProbe --help | --version\n"
    "The hang probe, started by the desktop application: in dump mode it writes a minidump of\n"
    "the hung process N to FILE; otherwise it uploads the recorded hangs and ends after a\n"
    "quiet interval.\n";

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (VurUrar::AnswerProgramOption(argc, argv, "TavlenProbe", kUsage, &code)) return code;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  perf::probe::SystemProbeClock clock;
  perf::probe::RunProbe(args, clock, perf::RecordsRoot());
  return 0;
}
