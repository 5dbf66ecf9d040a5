#pragma once
// The daemon's one OS-facing file: its own executable, the search path, and the stop signals.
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
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace daemonos {

// The absolute path of the running program; empty when it cannot be read.
std::string OwnExecutablePath();
// Puts folder in front of PATH ("<folder>:<old value>"), so programs the daemon starts are
// found beside it first.
void PrependToSearchPath(const std::string& folder);
// Blocks SIGINT and SIGTERM in the calling thread and in every thread made after it.
void BlockStopSignals();
// Keeps the C heap to two arenas (unless MALLOC_ARENA_MAX says otherwise), before any thread
// exists: with an arena for each of the daemon's dozens of threads, memory freed by one thread
// stayed held in its own arena, and the daemon's peak grew by a fifth.
void LimitHeapArenas();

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
