#pragma once
// The probe's command line: one setting per argument, "key:value", keys without regard to case,
// values exactly as given (a path with blanks or a URL with capitals arrives whole).  Later
// arguments override earlier ones; arguments that match no key are ignored.
//
//   dump                 dump mode (else upload mode)
//   pid:<n>              process to dump                      0
//   dumppath:<path>      minidump file                        empty
//   uploadinterval:<ms>  period of the upload timer           2000
//   quitinterval:<ms>    quiet time before the end            10000
//   uploadurl:<url>      report endpoint                      empty
//   threadid:<n>         the watched (hung) thread            0
//   delay                wait 30 s before handling the timers
//
// Numbers are read like atoi: text that is no number gives 0.
#include <cstdint>
#include <string>
#include <vector>

namespace perf {
namespace probe {

struct ProbeOptions {
  bool dump = false;
  uint32_t pid = 0;
  std::string dumpPath;
  int32_t uploadIntervalMs = 2000;
  int32_t quitIntervalMs = 10000;
  std::string uploadUrl;
  int32_t threadId = 0;
  bool delay = false;
};

// args: the arguments after the program name.
ProbeOptions ParseProbeArgs(const std::vector<std::string>& args);

}  // namespace probe
}  // namespace perf
