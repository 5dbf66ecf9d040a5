#pragma once
// Message pumps: the waiting half of a task loop.  Each waits for work, calls back into its loop
// (the delegate) for one immediate or one due delayed task at a time, and returns when told to
// quit.  CMessagePumpDefault waits on an event; CMessagePumpUI keeps the thread's window messages
// flowing through a message-only window; CMessagePumpIO also delivers I/O completions.
//
// Every Run has this shape; each pump's Run says where it differs:
//
//   did_work = DoWork();                       // one immediate task
//   if (quit) return;
//   for (;;) {
//     did_work |= <the pump's own sources>;    // UI: none here; IO: completions ready now
//     did_work |= DoDelayedWork(&next_time);   // one due delayed task; next_time: the next due
//     if (quit) return;
//     if (!did_work)
//       <wait for WakeForWork, or until next_time, or for a source of the pump's own>;
//     <the pump's own sources>;                // UI: one window message
//     did_work = DoWork();
//     if (quit) return;
//   }
//
// So an immediate task never waits behind more than one delayed task, and the pump sleeps only
// after a pass that found nothing to do.  Run, the Delegate calls and WakeAtDelayedWork belong
// to the thread that runs the pump (checked in debug builds); WakeForWork may come from any.
#include <atomic>
#include <list>
#include <memory>

#include "base/TimeLockEvent.h"
#include "base/base_export.h"
#include "platform/win/message_queue.h"

namespace VurUrar {

class TAVLEN_BASE_EXPORT CMessagePump {
 public:
  class TAVLEN_BASE_EXPORT Delegate {
   public:
    virtual ~Delegate();
    // 1 when a task ran; 0 only once no immediate task is queued (a pump that clears its
    // wake-up before the call may sleep on a 0).
    virtual int DoWork() = 0;
    // 1 when a task ran; *next receives the next due time (null when none).
    virtual int DoDelayedWork(Time* next) = 0;
  };

  CMessagePump();
  CMessagePump(const CMessagePump&) = delete;
  CMessagePump& operator=(const CMessagePump&) = delete;
  virtual ~CMessagePump();
  // Pumps until Quit.
  virtual void Run(Delegate* delegate) = 0;
  // Asks Run to return at its next check; wakes nobody.
  virtual void Quit();
  // Any thread: a task was posted.
  virtual void WakeForWork() = 0;
  // Loop thread: the earliest delayed task changed.
  virtual void WakeAtDelayedWork(const Time& delayedWorkTime) = 0;

 protected:
  // Milliseconds from now until t, truncated, capped at 2147483647 (may be negative).
  static int64_t MillisecondsUntil(const Time& t);

  // Binds the pump to the calling thread at the start of Run.
  void BindToRunThread();
  // True on the thread that runs the pump, or before it first ran.
  bool OnRunThread() const;

  int m_quit = 0;
  DWORD m_runThread = 0;
};

class TAVLEN_BASE_EXPORT CMessagePumpDefault : public CMessagePump {
 public:
  CMessagePumpDefault();
  ~CMessagePumpDefault() override;
  void Run(Delegate* delegate) override;
  void WakeForWork() override;
  void WakeAtDelayedWork(const Time& delayedWorkTime) override;

 private:
  CWaitableEvent m_event;
  Time m_delayedWorkTime;
  // Set by WakeForWork when it signals the event, cleared by the pump after each wait: posts that
  // find it set need no further signal.
  std::atomic<int> m_signalled{0};
};

// Owned by a shared_ptr: a message left for its window after it is gone (it may be let go on
// another thread, which cannot destroy the window) finds it through a weak link, never a dangling
// pointer.
class TAVLEN_BASE_EXPORT CMessagePumpUI : public CMessagePump,
                                          public std::enable_shared_from_this<CMessagePumpUI> {
 public:
  static const UINT kWorkMessage = 2024;
  static const UINT kMinTimerMs = 10;

  CMessagePumpUI();
  ~CMessagePumpUI() override;
  void Run(Delegate* delegate) override;
  // Also the thread's quit message when asked inside Run: a nested loop that turns this pump's
  // messages (a modal window's run, a wait that turns the loop) ends at it and posts it again
  // for the loop outside it, so the quit reaches Run however deep it was asked for.  Run takes
  // the message back when it returns.
  void Quit() override;
  void WakeForWork() override;
  void WakeAtDelayedWork(const Time& delayedWorkTime) override;

  HWND GetWindow() const { return m_hwnd; }
  UINT_PTR TimerId() const { return reinterpret_cast<UINT_PTR>(this); }

 private:
  static LRESULT WndProcThunk(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void Enlist();  // makes the window find this pump, once, before any message is sent to it
  void HandleWorkMessage();
  void HandleTimerMessage();
  int ProcessNextWindowsMessage();
  int ProcessMessageHelper(const MSG& msg);
  int ProcessPumpReplacementMessage();
  void WaitForWork();
  void RunTurns(Delegate* delegate);

  std::atomic<int> m_workPending{0};
  std::atomic<bool> m_enlisted{false};
  Time m_delayedWorkTime;
  HWND m_hwnd = nullptr;
  Delegate* m_delegate = nullptr;
  bool m_running = false;     // inside Run (the run thread only)
  bool m_quitPosted = false;  // Quit posted the thread's quit message
};

class TAVLEN_BASE_EXPORT CMessagePumpIO : public CMessagePump {
 public:
  class IOHandler;

  // The record of an overlapped operation on a handle registered with an IO loop.  A user that
  // gives up an operation still in flight sets handler to null; the pump then deletes the record
  // (allocate it with new) when its completion arrives.
  struct IOOverlapped {
    OVERLAPPED overlapped;
    IOHandler* handler;
  };

  class TAVLEN_BASE_EXPORT IOHandler {
   public:
    virtual ~IOHandler();
    virtual void OnIOCompletion(IOOverlapped* context, DWORD bytesTransfered, DWORD error) = 0;
  };

  struct DeferredCompletion {
    IOHandler* handler;
    IOOverlapped* context;
    DWORD bytesTransfered;
    DWORD error;
  };

  CMessagePumpIO();
  ~CMessagePumpIO() override;
  void Run(Delegate* delegate) override;
  void WakeForWork() override;
  void WakeAtDelayedWork(const Time& delayedWorkTime) override;

  void RegisterIOHandler(HANDLE file, IOHandler* handler);
  // 1 when one completion or the pump's own wake-up was handled, 0 when nothing arrived in time.
  int WaitForIOCompletion(DWORD timeout, IOHandler* filter);

 private:
  int WaitForIOCompletionInternal(DWORD timeout, IOHandler* filter);
  bool GetDeferred(IOHandler* filter, DeferredCompletion* item);

  HANDLE m_port = nullptr;
  std::atomic<int> m_wakePending{0};
  Time m_delayedWorkTime;
  std::list<DeferredCompletion> m_deferred;
  int m_deferredCount = 0;
};

typedef CMessagePumpIO::IOOverlapped IOOverlapped;

}  // namespace VurUrar
