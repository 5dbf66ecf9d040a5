/*
 * Creates the named event, parses the arguments and runs one of the two modes while holding the
 * event's handle.
 */
#include "perf/probe/ProbeMain.h"

#include "perf/probe/FileUploader.h"
#include "perf/probe/MinidumpWriter.h"
#include "perf/probe/ProbeOptions.h"
#include "platform/win/error_codes.h"
#include "platform/win/event.h"

namespace perf {
namespace probe {

const wchar_t kInstanceEventName[] = L"{49C5F619-827D-4732-AC23-E03F6733C7B2}";

int RunProbe(const std::vector<std::string>& args, ProbeClock& clock,
             const std::string& recordsRoot) {
  HANDLE instance = CreateEventW(nullptr, FALSE, FALSE, kInstanceEventName);
  // An existing event still yields a handle; only the last error tells, so it is read before
  // another call can change it.
  bool existed = instance && GetLastError() == ERROR_ALREADY_EXISTS;
  ProbeOptions options = ParseProbeArgs(args);
  if (options.dump) {
    // Without a handle, upload mode does not start.
    WriteMiniDump(options.pid, options.dumpPath, static_cast<uint32_t>(options.threadId));
  } else if (instance && !existed) {
    CFileUploader uploader(options, recordsRoot, clock);
    uploader.Run();
  }
  if (instance) CloseHandle(instance);
  return 0;
}

}  // namespace probe
}  // namespace perf
