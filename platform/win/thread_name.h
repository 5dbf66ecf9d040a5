#pragma once
// Thread ids and debugger-visible thread names.
#include <string>

#include "platform/win/win_types.h"

// The kernel's id of the calling thread (unique among the live threads of the system).
DWORD GetCurrentThreadId();

namespace winplat {

// Names a thread of this process as a debugger and ps(1) show it (at most 15 bytes are kept).
// A thread id of 0 or -1 means the calling thread.  Failures are ignored.
void SetThreadNameForDebugger(DWORD threadId, const char* name);
// The name of a thread of this process as the system shows it; empty when unknown.
std::string GetThreadNameForDebugger(DWORD threadId);

}  // namespace winplat
