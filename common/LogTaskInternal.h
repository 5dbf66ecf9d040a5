#pragma once
// The log's link to the task loops (internal to the common services library).
#include <functional>
#include <string>

#include <boost/signals2/connection.hpp>

#include "common/DiskLog.h"

namespace VurUrar {
namespace loglink {

// Numbers and texts of one entry, as the log task carries them to the log thread.
struct LogEntry {
  uint32_t kind = 48;
  int32_t level = 0;
  int32_t line = 0;
  uint32_t thread = 0;
  uint32_t tick = 0;
  int64_t time = 0;
  std::wstring file;
  std::wstring function;
  std::wstring module;
  std::wstring message;
};

// A task that writes the entry through CDiskLog::m_debug_log when it runs.
CTask* MakeLogTask(LogEntry&& entry);
// Deletes a task that was never handed to a loop.
void DiscardTask(CTask* task);
// Posts with delay 0 (the loop owns the task from then on).
void PostTask(CMessageLoop* loop, CTask* task);
// The calling thread's loop, or null.
CMessageLoop* CurrentLoop();
// A task that calls `fn` when it runs (and releases what `fn` holds when it is deleted).
CTask* MakeClosureTask(std::function<void()> fn);
// Calls `destroyed` when `loop` begins its destruction.
boost::signals2::connection WatchLoopDestroy(CMessageLoop* loop, std::function<void()> destroyed);
// Makes the loops log an exception that escapes a task, at level 1.
void InstallExceptionReporter();
// Writes one entry's line (module tag, one blank, message) through the process's writer.
void WriteEntry(const LogEntry& entry);
// Calling thread id and the system tick count (milliseconds).
uint32_t ThreadId();
uint32_t TickCount();

}  // namespace loglink
}  // namespace VurUrar
