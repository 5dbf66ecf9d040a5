#pragma once
// The push SDK's callback thread: every callback of the SDK runs here, one at a time, in the
// order posted; delayed entries (request timeouts) run when due on the steady clock unless
// cancelled first.  The thread starts with the dispatcher and is joined by its destructor;
// entries still queued then are dropped unrun.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

class LyrnDispatcher {
 public:
  LyrnDispatcher();
  ~LyrnDispatcher();
  LyrnDispatcher(const LyrnDispatcher&) = delete;
  LyrnDispatcher& operator=(const LyrnDispatcher&) = delete;

  // Runs fn on the dispatcher thread after delayMs (0: next).  Returns an id for Cancel.
  uint64_t Post(std::function<void()> fn, uint32_t delayMs = 0);
  // True when the entry had not started: it will not run.
  bool Cancel(uint64_t id);
  // Waits until everything due now and queued before the call has run.  Not from the
  // dispatcher thread.
  void Drain();
  bool OnDispatcherThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

 private:
  typedef std::chrono::steady_clock Clock;
  void Run();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  // Ordered by (due time, id): equal due times run in posting order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> m_queue;
  std::map<uint64_t, Clock::time_point> m_dueOf;
  uint64_t m_nextId = 1;
  uint64_t m_running = 0;  // id of the entry that runs now, 0 when none
  bool m_stop = false;
  std::thread m_thread;
};
