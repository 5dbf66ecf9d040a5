// Multimedia timers over one timer thread; ticks are dispatched on the creating thread.
#include "platform/win/mm_timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/win/message_queue.h"
#include "platform/win/thread_name.h"

namespace {

const wchar_t kTickWindowClass[] = L"TavlenMmTimerTicks";
constexpr UINT kTickMessage = WM_APP + 0x3A1;

struct Event {
  UINT delay = 0;
  bool periodic = false;
  LPTIMECALLBACK callback = nullptr;
  DWORD_PTR user = 0;
  HWND owner = nullptr;
  uint64_t due = 0;
  bool queued = false;  // a tick waits in the owner's queue
  bool spent = false;   // a one-shot whose tick has been posted
};

// m_lock guards the event table, the running table and the clock state, and it is released while a
// callback runs, so a callback may start or kill events itself. A tick passes from PostDueLocked
// through the owner's message queue to Dispatch, which looks the id up again because the event may
// be gone by then.
class TimerThread {
 public:
  ~TimerThread() {
    {
      // The flag is set under the lock so that Main cannot test it, miss the notification and then
      // sleep through the join.
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

  MMRESULT Add(UINT delay, LPTIMECALLBACK callback, DWORD_PTR user, bool periodic, HWND owner) {
    std::lock_guard<std::mutex> g(m_lock);
    UINT id = m_nextId++;
    // After the largest id the counter skips 0, which timeSetEvent returns for failure.
    if (m_nextId == 0) m_nextId = 1;
    Event& e = m_events[id];
    e.delay = delay;
    e.periodic = periodic;
    e.callback = callback;
    e.user = user;
    e.owner = owner;
    e.due = NowLocked() + delay;
    // The thread starts with the first event. Main blocks on m_lock until this call returns, so it
    // finds the event complete.
    if (!m_thread.joinable()) m_thread = std::thread(&TimerThread::Main, this);
    m_wake.notify_all();
    return id;
  }

  MMRESULT Kill(UINT id) {
    std::unique_lock<std::mutex> g(m_lock);
    if (m_events.erase(id) == 0) return MMSYSERR_INVALPARAM;
    // A callback of this event running on another thread finishes before the owner goes on.
    DWORD self = GetCurrentThreadId();
    // The event is already out of the table, so no new tick can start. The wait ends when Dispatch
    // clears the running entry; a callback killing its own event passes at once, as it would
    // otherwise wait for itself.
    m_done.wait(g, [&] {
      auto it = m_running.find(id);
      return it == m_running.end() || it->second == self;
    });
    m_wake.notify_all();
    return TIMERR_NOERROR;
  }

  // On the owner's thread, from its tick window.
  void Dispatch(UINT id) {
    LPTIMECALLBACK callback;
    DWORD_PTR user;
    {
      std::lock_guard<std::mutex> g(m_lock);
      auto it = m_events.find(id);
      if (it == m_events.end()) return;  // killed after its tick was posted
      // Cleared before the callback runs, so a tick falling due during a long callback can be
      // queued behind it.
      it->second.queued = false;
      callback = it->second.callback;
      user = it->second.user;
      // A one-shot leaves the table before its callback, which is why callback and user were
      // copied out first.
      if (it->second.spent) m_events.erase(it);
      m_running[id] = GetCurrentThreadId();
    }
    callback(id, 0, user, 0, 0);
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_running.erase(id);
    }
    m_done.notify_all();
  }

  void SetManual(bool manual) {
    std::lock_guard<std::mutex> g(m_lock);
    // Manual time starts at the current steady time, so due times already set stay comparable: an
    // event due at 5000 when the clock freezes at 4990 falls due after Advance(10). A repeated
    // true does not reset the clock.
    if (manual && !m_manual) m_manualNow = SteadyMs();
    m_manual = manual;
    m_wake.notify_all();
  }

  void Advance(uint32_t ms) {
    std::lock_guard<std::mutex> g(m_lock);
    // The step is taken as one jump: a periodic event of 10 ms advanced by 35 ms posts one tick,
    // not three.
    m_manualNow += ms;
    PostDueLocked();
  }

  size_t Count() {
    std::lock_guard<std::mutex> g(m_lock);
    size_t n = 0;
    for (const auto& e : m_events)
      if (!e.second.spent) ++n;
    return n;
  }

 private:
  static uint64_t SteadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  uint64_t NowLocked() const { return m_manual ? m_manualNow : SteadyMs(); }

  // Posts one tick per due event (none while one still waits) and schedules the next.
  void PostDueLocked() {
    uint64_t now = NowLocked();
    for (auto& entry : m_events) {
      Event& e = entry.second;
      if (e.spent || e.due > now) continue;
      if (!e.queued && PostMessageW(e.owner, kTickMessage, entry.first, 0)) e.queued = true;
      if (e.periodic) {
        // Counting from the old due time avoids drift: with delay 10 and due 100, a pass at 105
        // gives 110. A pass at 137 finds 110 already past, so the next due time is 147.
        e.due += e.delay;
        if (e.due <= now) e.due = now + e.delay;  // a late owner gets no burst of ticks
      } else {
        // The entry must stay until Dispatch, which still needs its callback and user value.
        e.spent = true;
      }
    }
  }

  void Main() {
    winplat::SetThreadNameForDebugger(GetCurrentThreadId(), "mmtimer");
    std::unique_lock<std::mutex> g(m_lock);
    while (!m_stop) {
      if (m_manual) {
        // With a manual clock Advance posts the ticks, so this thread sleeps until the mode
        // changes, an event changes or the object is destroyed.
        m_wake.wait(g);
        continue;
      }
      PostDueLocked();
      uint64_t next = UINT64_MAX;
      for (const auto& e : m_events)
        if (!e.second.spent && e.second.due < next) next = e.second.due;
      if (next == UINT64_MAX) {
        m_wake.wait(g);
      } else {
        uint64_t now = SteadyMs();
        // Time may have moved on since the pass above; the test keeps the unsigned difference from
        // wrapping, and an overdue event goes straight to the next pass. Add and Kill cut the wait
        // short so that the earliest due time is worked out afresh.
        if (next > now) m_wake.wait_for(g, std::chrono::milliseconds(next - now));
      }
    }
  }

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::map<UINT, Event> m_events;
  std::map<UINT, DWORD> m_running;  // event id -> thread running its callback
  UINT m_nextId = 1;
  bool m_stop = false;
  bool m_manual = false;
  uint64_t m_manualNow = 0;
  std::thread m_thread;
};

TimerThread& Timers() {
  static TimerThread timers;
  return timers;
}

LRESULT TickWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kTickMessage) {
    Timers().Dispatch(static_cast<UINT>(wParam));
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The calling thread's tick window, made on first use; it goes with the thread's queue.
HWND OwnerWindow() {
  thread_local HWND window = nullptr;
  // The cached handle can outlive its window, so it is checked before reuse and replaced when
  // stale.
  if (window != nullptr && IsWindow(window)) return window;
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TickWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kTickWindowClass;
    RegisterClassExW(&wc);
  });
  window = CreateWindowExW(0, kTickWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  return window;
}

}  // namespace

MMRESULT timeSetEvent(UINT delay, UINT, LPTIMECALLBACK callback, DWORD_PTR user, UINT flags) {
  // A periodic event with delay 0 would be due on each pass and keep the timer thread from ever
  // sleeping.
  if (delay == 0 || callback == nullptr) return 0;
  HWND owner = OwnerWindow();
  if (owner == nullptr) return 0;
  return Timers().Add(delay, callback, user, (flags & TIME_PERIODIC) != 0, owner);
}

MMRESULT timeKillEvent(UINT timerId) {
  if (timerId == 0) return MMSYSERR_INVALPARAM;
  return Timers().Kill(timerId);
}

namespace winplat {

void UseManualMmTimerClock(bool manual) { Timers().SetManual(manual); }
void AdvanceMmTimerClock(uint32_t ms) { Timers().Advance(ms); }
size_t LiveMmTimerCount() { return Timers().Count(); }

}  // namespace winplat
