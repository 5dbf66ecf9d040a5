#include "base/MessagePump.h"

#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/win/completion_queue.h"
#include "platform/win/debug_check.h"
#include "platform/win/error_codes.h"
#include "platform/win/thread_name.h"

namespace VurUrar {

namespace {
const wchar_t kWindowClassName[] = L"DaemonUpdateIPC_WND";
const DWORD kAllInput = 0x1CFF;

// The wait of a pump that sleeps until a due time: the milliseconds until it, rounded up, so
// that a due time less than a millisecond away is slept out instead of polled for (a truncated
// wait of 0 turned the last millisecond before every delayed task into a busy loop).
int64_t WaitUntil(const Time& t) {
  const int64_t us = t.ToInternalValue() - Time::Now().ToInternalValue();
  if (us <= 0) return 0;
  const int64_t ms = (us + 999) / 1000;
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : ms;
}
}  // namespace

CMessagePump::Delegate::~Delegate() = default;

CMessagePump::CMessagePump() = default;
CMessagePump::~CMessagePump() = default;

void CMessagePump::Quit() { m_quit = 1; }

void CMessagePump::BindToRunThread() { m_runThread = GetCurrentThreadId(); }

bool CMessagePump::OnRunThread() const {
  return m_runThread == 0 || m_runThread == GetCurrentThreadId();
}

int64_t CMessagePump::MillisecondsUntil(const Time& t) {
  int64_t us = t.ToInternalValue() - Time::Now().ToInternalValue();
  int64_t ms = us / 1000;
  if (ms > std::numeric_limits<int>::max()) ms = std::numeric_limits<int>::max();
  return ms;
}

// ---- CMessagePumpDefault

CMessagePumpDefault::CMessagePumpDefault() : m_event(0, 0) {}
CMessagePumpDefault::~CMessagePumpDefault() = default;

// The shape of MessagePump.h; the pump's own source is its event only.
void CMessagePumpDefault::Run(Delegate* delegate) {
  BindToRunThread();
  int did = delegate->DoWork();
  if (m_quit) return;
  for (;;) {
    did |= delegate->DoDelayedWork(&m_delayedWorkTime);
    if (m_quit) return;
    if (!did) {
      if (m_delayedWorkTime.IsNull()) {
        m_event.Wait();
        m_signalled.store(0);
      } else {
        int64_t wait = WaitUntil(m_delayedWorkTime);
        if (wait <= 0) {
          m_delayedWorkTime = Time();
        } else {
          m_event.TimedWait(static_cast<int>(wait));
          m_signalled.store(0);
        }
      }
    }
    did = delegate->DoWork();
    if (m_quit) return;
  }
}

void CMessagePumpDefault::WakeForWork() {
  // Repeated wake-ups between two waits of the pump cost one signal.
  if (m_signalled.load(std::memory_order_acquire) == 0 && m_signalled.exchange(1) == 0)
    m_event.Signal();
}

void CMessagePumpDefault::WakeAtDelayedWork(const Time& delayedWorkTime) {
  TAVLEN_DCHECK(OnRunThread());
  m_delayedWorkTime = delayedWorkTime;
}

// ---- CMessagePumpUI

CMessagePumpUI::CMessagePumpUI() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &CMessagePumpUI::WndProcThunk;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClassName;
  RegisterClassExW(&wc);  // fails harmlessly when another pump registered it
  m_hwnd = CreateWindowExW(0, kWindowClassName, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           instance, nullptr);
}

namespace {

// Window -> its pump.  Window handles are never reused, so an entry outlives nothing it names.
std::mutex& PumpsMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_map<HWND, std::weak_ptr<CMessagePumpUI>>& Pumps() {
  static auto* pumps = new std::unordered_map<HWND, std::weak_ptr<CMessagePumpUI>>;
  return *pumps;
}

}  // namespace

void CMessagePumpUI::Enlist() {
  if (m_enlisted.load(std::memory_order_acquire) || m_hwnd == nullptr) return;
  std::lock_guard<std::mutex> g(PumpsMutex());
  if (m_enlisted.load(std::memory_order_relaxed)) return;
  Pumps()[m_hwnd] = weak_from_this();
  m_enlisted.store(true, std::memory_order_release);
}

CMessagePumpUI::~CMessagePumpUI() {
  if (m_enlisted.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(PumpsMutex());
    Pumps().erase(m_hwnd);
  }
  if (m_hwnd != nullptr) {
    KillTimer(m_hwnd, TimerId());
    DestroyWindow(m_hwnd);
  }
  UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));  // fails while other pumps live
}

LRESULT CMessagePumpUI::WndProcThunk(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kWorkMessage || message == WM_TIMER) {
    std::shared_ptr<CMessagePumpUI> pump;
    {
      std::lock_guard<std::mutex> g(PumpsMutex());
      auto it = Pumps().find(hwnd);
      if (it != Pumps().end()) pump = it->second.lock();
    }
    if (pump == nullptr) {
      // The pump was let go on a thread that could not destroy its window: this thread can.
      DestroyWindow(hwnd);
      return 0;
    }
    if (!pump->m_quit) {
      if (message == kWorkMessage) {
        pump->HandleWorkMessage();
      } else {
        pump->HandleTimerMessage();
      }
    }
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void CMessagePumpUI::WakeForWork() {
  if (m_workPending.exchange(1) != 0) return;
  Enlist();
  PostMessageW(m_hwnd, kWorkMessage, reinterpret_cast<WPARAM>(this), 0);
}

void CMessagePumpUI::WakeAtDelayedWork(const Time& delayedWorkTime) {
  Enlist();
  m_delayedWorkTime = delayedWorkTime;
  int64_t delay = kMinTimerMs;
  if (!delayedWorkTime.IsNull()) {
    delay = MillisecondsUntil(delayedWorkTime);
    if (delay < kMinTimerMs) delay = kMinTimerMs;
  }
  SetTimer(m_hwnd, TimerId(), static_cast<UINT>(delay), nullptr);
}

void CMessagePumpUI::HandleWorkMessage() {
  if (m_delegate == nullptr) {
    m_workPending.exchange(0);
    return;
  }
  MSG msg;
  BOOL have = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
  m_workPending.exchange(0);
  if (have) {
    WakeForWork();
    ProcessMessageHelper(msg);
  }
  if (m_delegate->DoWork()) WakeForWork();
}

void CMessagePumpUI::HandleTimerMessage() {
  KillTimer(m_hwnd, TimerId());
  if (m_delegate == nullptr) return;
  m_delegate->DoDelayedWork(&m_delayedWorkTime);
  if (!m_delayedWorkTime.IsNull()) WakeAtDelayedWork(m_delayedWorkTime);
}

int CMessagePumpUI::ProcessMessageHelper(const MSG& msg) {
  if (msg.message == WM_QUIT) {
    m_quit = 1;
    PostQuitMessage(static_cast<int>(msg.wParam));
    return 0;
  }
  if (msg.message == kWorkMessage && msg.hwnd == m_hwnd) return ProcessPumpReplacementMessage();
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
  return 1;
}

int CMessagePumpUI::ProcessPumpReplacementMessage() {
  MSG msg;
  BOOL have = PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
  m_workPending.exchange(0);
  if (!have) return 0;
  if (msg.message != WM_QUIT) WakeForWork();  // a quitting loop leaves no wake-up behind
  return ProcessMessageHelper(msg);
}

int CMessagePumpUI::ProcessNextWindowsMessage() {
  bool sentWaiting = (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0;
  MSG msg;
  if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return ProcessMessageHelper(msg);
  return sentWaiting ? 1 : 0;
}

void CMessagePumpUI::WaitForWork() {
  // Nothing due: sleep until a message, a timer or a post comes (each of them wakes the wait).
  DWORD timeout = INFINITE;
  if (!m_delayedWorkTime.IsNull()) {
    timeout = static_cast<DWORD>(WaitUntil(m_delayedWorkTime));
  }
  DWORD result = MsgWaitForMultipleObjectsEx(0, nullptr, timeout, kAllInput, MWMO_INPUTAVAILABLE);
  if (result == WAIT_OBJECT_0) {
    // A mouse message that belongs to another window must not turn the wait into a busy loop.
    DWORD status = HIWORD(GetQueueStatus(QS_MOUSE));
    MSG msg;
    if ((status & QS_MOUSE) != 0 &&
        !PeekMessageW(&msg, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_NOREMOVE))
      WaitMessage();
  }
}

void CMessagePumpUI::Run(Delegate* delegate) {
  m_running = true;
  RunTurns(delegate);
  m_running = false;
  // The quit message of Quit, put back by the nested loops it ended: nothing after this Run is
  // for it, and a later loop of the thread must not find it.
  MSG msg;
  if (m_quitPosted) PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
}

void CMessagePumpUI::Quit() {
  CMessagePump::Quit();
  if (!m_running || m_quitPosted || !OnRunThread()) return;
  m_quitPosted = true;
  PostQuitMessage(0);
}

// The shape of MessagePump.h, turned so that a window message comes first: one window message,
// then DoWork and DoDelayedWork in each pass; the delayed work's timer is dropped once nothing
// is due any more.
void CMessagePumpUI::RunTurns(Delegate* delegate) {
  BindToRunThread();
  m_delegate = delegate;
  ProcessNextWindowsMessage();
  if (m_quit) return;
  for (;;) {
    int did = delegate->DoWork();
    if (m_quit) return;
    did |= delegate->DoDelayedWork(&m_delayedWorkTime);
    if (did && m_delayedWorkTime.IsNull()) KillTimer(m_hwnd, TimerId());
    if (m_quit) return;
    if (!did) WaitForWork();
    ProcessNextWindowsMessage();
    if (m_quit) return;
  }
}

// ---- CMessagePumpIO

CMessagePumpIO::IOHandler::~IOHandler() = default;

CMessagePumpIO::CMessagePumpIO() {
  m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
}

CMessagePumpIO::~CMessagePumpIO() {
  if (m_port != nullptr) CloseHandle(m_port);
  m_deferred.clear();
  m_deferredCount = 0;
}

void CMessagePumpIO::WakeForWork() {
  if (m_wakePending.exchange(1) != 0) return;
  PostQueuedCompletionStatus(m_port, 0, reinterpret_cast<ULONG_PTR>(this),
                             reinterpret_cast<OVERLAPPED*>(this));
}

void CMessagePumpIO::WakeAtDelayedWork(const Time& delayedWorkTime) {
  TAVLEN_DCHECK(OnRunThread());
  m_delayedWorkTime = delayedWorkTime;
}

void CMessagePumpIO::RegisterIOHandler(HANDLE file, IOHandler* handler) {
  CreateIoCompletionPort(file, m_port, reinterpret_cast<ULONG_PTR>(handler), 1);
}

int CMessagePumpIO::WaitForIOCompletion(DWORD timeout, IOHandler* filter) {
  TAVLEN_DCHECK(OnRunThread());
  return WaitForIOCompletionInternal(timeout, filter);
}

bool CMessagePumpIO::GetDeferred(IOHandler* filter, DeferredCompletion* item) {
  for (auto it = m_deferred.begin(); it != m_deferred.end(); ++it) {
    if (filter == nullptr || it->handler == filter) {
      *item = *it;
      m_deferred.erase(it);
      --m_deferredCount;
      return true;
    }
  }
  return false;
}

int CMessagePumpIO::WaitForIOCompletionInternal(DWORD timeout, IOHandler* filter) {
  DeferredCompletion item = {};
  if (!GetDeferred(filter, &item)) {
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    DWORD bytes = 0;
    DWORD error = 0;
    if (!GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, timeout)) {
      if (overlapped == nullptr) return 0;
      error = GetLastError();
      bytes = 0;
    }
    if (key == reinterpret_cast<ULONG_PTR>(this) &&
        overlapped == reinterpret_cast<OVERLAPPED*>(this)) {
      m_wakePending.exchange(0);
      return 1;
    }
    item.handler = reinterpret_cast<IOHandler*>(key);
    item.context = reinterpret_cast<IOOverlapped*>(overlapped);
    item.bytesTransfered = bytes;
    item.error = error;
  }
  if (item.context != nullptr && item.context->handler == nullptr) {
    delete item.context;  // the operation was given up by its owner
    return 1;
  }
  if (filter != nullptr && item.handler != filter) {
    m_deferred.push_back(item);
    ++m_deferredCount;
    return 1;
  }
  // A packet without a handler key (posted by hand with key 0) has nobody to go to.
  if (item.handler != nullptr)
    item.handler->OnIOCompletion(item.context, item.bytesTransfered, item.error);
  return 1;
}

// The shape of MessagePump.h; the pump's own source is the completion port: ready completions
// are handled in each pass before the delayed work, and the wait is on the port (at most
// without limit when nothing is due).
void CMessagePumpIO::Run(Delegate* delegate) {
  BindToRunThread();
  int did = delegate->DoWork();
  if (m_quit) return;
  for (;;) {
    int io = WaitForIOCompletionInternal(0, nullptr);
    if (m_quit) return;
    int delayed = delegate->DoDelayedWork(&m_delayedWorkTime);
    if (m_quit) return;
    if (!did && !io && !delayed) {
      DWORD timeout = INFINITE;  // nothing due: until a completion or a post comes
      if (!m_delayedWorkTime.IsNull()) {
        timeout = static_cast<DWORD>(WaitUntil(m_delayedWorkTime));
      }
      WaitForIOCompletionInternal(timeout, nullptr);
    }
    did = delegate->DoWork();
    if (m_quit) return;
  }
}

}  // namespace VurUrar
