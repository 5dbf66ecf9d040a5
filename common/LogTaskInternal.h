#pragma once
// The log's link to the task loops (internal to the common services library).
#include <cstddef>
#include <functional>
#include <string>

#include <boost/signals2/connection.hpp>

#include "common/DiskLog.h"

namespace VurUrar {
namespace loglink {

// What the log thread needs of one entry to write its line: the module tag, one blank and the
// message ("%s %s"), already in UTF-8.
struct LogEntry {
  std::string text;
};

// Builds an entry's text.
LogEntry MakeEntry(const std::wstring& module, const std::wstring& message);

// When the log thread is woken for queued entries: kWakeAfterMs after the first of a batch, or
// at once when kWakeAtEntries entries or kWakeAtBytes bytes of text wait.
constexpr int kWakeAfterMs = 20;
constexpr size_t kWakeAtEntries = 256;
constexpr size_t kWakeAtBytes = 64 * 1024;

// A task that writes every queued entry (CDiskLog::LogTask), posted due at once (`now`) or
// kWakeAfterMs later; when it is deleted without having run, the queued entries are dropped.
CTask* MakeDrainTask(bool now);
// Writes the queued entries (the log task's work, on the log thread).
void DrainEntries(bool now);
// Drops the queued entries after a log task was deleted unrun.
void DropEntries();
// Makes `loop` call `prologue` before each of its tasks (null: nothing).
void SetTaskPrologue(CMessageLoop* loop, void (*prologue)());
// Posts due in `delay_ms` (the loop owns the task from then on).
void PostTask(CMessageLoop* loop, CTask* task, int delay_ms = 0);
// The calling thread's loop, or null.
CMessageLoop* CurrentLoop();
// A task that calls `fn` when it runs (and releases what `fn` holds when it is deleted).
CTask* MakeClosureTask(std::function<void()> fn);
// Calls `destroyed` when `loop` begins its destruction.
boost::signals2::connection WatchLoopDestroy(CMessageLoop* loop, std::function<void()> destroyed);
// Makes the loops log an exception that escapes a task, at level 1.
void InstallExceptionReporter();
// Writes one entry's line, logged at `time`, through the process's writer.
void WriteEntry(const char* text, size_t len, const struct timeval& time);
// Calling thread id and the system tick count (milliseconds).
uint32_t ThreadId();
uint32_t TickCount();

}  // namespace loglink
}  // namespace VurUrar
