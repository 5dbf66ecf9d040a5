#pragma once
// The daemon's one OS-facing file: its own executable, the search path, the stop signals, and
// the bound on its own output file.
//
//   daemonos::BlockStopSignals();            // first thing, before any thread exists
//   daemonos::StopSignalWatcher watcher;
//   watcher.Start([](int sig) { /* post a close to the main loop */ });
//   ...
//   watcher.Stop();                           // joins the watcher thread
//
// SIGINT and SIGTERM are blocked in every thread (threads inherit the mask of the thread that
// made them) and taken by one watcher thread with sigwait, so no handler ever runs inside a
// lock of some other thread; the callback runs on the watcher thread.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace daemonos {

// The absolute path of the running program; empty when it cannot be read.
std::string OwnExecutablePath();
// Puts folder in front of PATH ("<folder>:<old value>"), so programs the daemon starts are
// found beside it first.
void PrependToSearchPath(const std::string& folder);
// Blocks SIGINT and SIGTERM in the calling thread and in every thread made after it.
void BlockStopSignals();
// Keeps the C heap to one arena (unless MALLOC_ARENA_MAX says otherwise), before any thread
// exists: memory freed by a thread of one arena is reused only by the threads of that arena.
// With an arena for each of the daemon's dozens of threads the peak grew by a fifth; with two,
// at the end of a sync of 80,000 files one arena still held 37 MiB free while the other had
// grown past it (the threads keep their own caches of small blocks, so one arena costs no CPU
// to speak of).
void LimitHeapArenas();

// The daemon's own output (standard output and error) goes wherever its starter pointed it:
// `tavlenctl launch` appends it to "tavlen_daemon.out" in the log folder.  When that is a regular
// file, it is kept to this many bytes and one older copy "<name>.1".
constexpr off_t kOutputFileLimit = 4 << 20;
// How often the running daemon looks at the size of its output file.
constexpr int kOutputCheckMs = 60 * 1000;
// How often the log thread writes the lines it holds.
constexpr int kLogWriteEveryMs = 1000;

// When a descriptor of `fds` writes to a regular file of more than `limit` bytes, the file
// becomes "<name>.1" (replacing the older copy) and a new empty file of the same name takes its
// place on every descriptor of `fds` that wrote to it.  A file that no longer goes by its name
// is emptied instead.  Terminals, pipes and /dev/null are left alone.  True when a file was
// rotated or emptied.
bool CapOutputFile(const std::vector<int>& fds, off_t limit);
// The same for the daemon's standard output and error with kOutputFileLimit.
bool CapOwnOutput();

class StopSignalWatcher {
 public:
  StopSignalWatcher() = default;
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // onSignal(signal number) runs on the watcher thread for each SIGINT or SIGTERM.
  void Start(std::function<void(int)> onSignal);
  // Ends and joins the watcher thread; a signal arriving now is swallowed.
  void Stop();

 private:
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
};

}  // namespace daemonos
