#pragma once
// Writes the minidump of a process (MinidumpFormat.h): its threads with registers and stacks,
// its loaded files, the machine, and the hang stream naming the watched thread.
#include <cstdint>
#include <string>

#include "perf/probe/ProcessCapture.h"

namespace perf {
namespace probe {

// The file's bytes for an image; the watched thread is mainThreadId when the image has it, else
// the process's first thread.  Empty when the image does not fit the format's 32-bit offsets.
std::string BuildMinidump(const ProcessCapture& capture, uint32_t mainThreadId, uint32_t timeStamp);

// Creates path anew (readable by the user alone), then captures pid and writes its minidump.
// Nothing happens for pid 0 or an empty path; a process that cannot be read leaves the file
// empty.  True when a dump was written.
bool WriteMiniDump(uint32_t pid, const std::string& path, uint32_t mainThreadId);

}  // namespace probe
}  // namespace perf
