/*
 * Gives a thread a message queue on first use and runs window procedures on the thread that owns
 * the window. Windows, classes and the table of queues share one global mutex; each queue has its
 * own mutex and an eventfd that wakes its owner. Posting and sending store the work first and wake
 * afterwards, while waiting code drains the eventfd first and then looks at the queue, so a wake
 * that comes after the look still ends the poll. The two kinds of mutex are not held together, and
 * procedures run with neither held.
 */
#include "platform/win/message_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cwctype>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/error_codes.h"
#include "platform/win/thread_name.h"

namespace winplat {
namespace {

struct ThreadQueue;

// A SendMessage call from another thread, waiting for its result.
struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  bool done = false;  // guarded by the sender's queue mutex
  std::shared_ptr<ThreadQueue> sender;
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  UINT elapse;
  uint64_t due;
  TIMERPROC proc;
  bool announced;  // reported as new input since it became due
};

struct ThreadQueue {
  // Non-blocking, so Drain returns at once when nothing was written. The counter adds up and one
  // read resets it: three Wakes before a Drain count as one.
  explicit ThreadQueue(DWORD id) : tid(id) { wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~ThreadQueue() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
  void Wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd, &one, sizeof one);
    (void)r;
  }
  void Drain() {
    uint64_t v;
    ssize_t r = ::read(wakeFd, &v, sizeof v);
    (void)r;
  }

  const DWORD tid;
  int wakeFd;
  std::mutex m;  // guards the fields below up to the timers
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool quitPending = false;
  int quitCode = 0;
  UINT newBits = 0;
  bool alive = true;
  // Touched only on the owning thread.
  std::vector<Timer> timers;
  UINT_PTR nextThreadTimerId = 1;
};

struct Window {
  DWORD tid;
  WNDPROC proc;
  LONG_PTR userData;
  std::wstring classKey;
};

struct WindowClass {
  WNDPROC proc;
  ATOM atom;
  int windows;
};

struct Globals {
  std::mutex m;
  std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
  std::unordered_map<uintptr_t, Window> windows;
  std::map<std::wstring, WindowClass> classes;
  std::map<std::wstring, UINT> registeredMessages;
  // Window ids start just above HWND_BROADCAST (0xffff) and are not reused, so an old handle does
  // not come to name a newer window.
  uintptr_t nextHwnd = 0x10000;
  ATOM nextAtom = 0xC000;
  UINT nextMessage = 0xC000;
};

Globals& G() {
  // Allocated and not freed, so the tables are still there when a thread-local QueueHolder is
  // destroyed late in the program's exit.
  static Globals* g = new Globals;
  return *g;
}

std::wstring Fold(const wchar_t* s) {
  std::wstring out;
  for (; s != nullptr && *s; ++s) out.push_back(static_cast<wchar_t>(std::towlower(*s)));
  return out;
}

void TearDownQueue(const std::shared_ptr<ThreadQueue>& q);

// Its destructor runs at thread end and is what starts the teardown; a thread that used no queue
// has nothing to undo.
struct QueueHolder {
  std::shared_ptr<ThreadQueue> q;
  ~QueueHolder() {
    if (q) TearDownQueue(q);
  }
};
thread_local QueueHolder t_queue;

std::shared_ptr<ThreadQueue>& CurrentQueue() {
  if (!t_queue.q) {
    auto q = std::make_shared<ThreadQueue>(GetCurrentThreadId());
    std::lock_guard<std::mutex> g(G().m);
    G().queues[q->tid] = q;
    t_queue.q = q;
  }
  return t_queue.q;
}

void Reply(const std::shared_ptr<SentMessage>& sm, LRESULT result) {
  // Once done is set, the sender may return and its thread may end before Wake runs; the shared
  // pointer keeps its queue and descriptor alive until then.
  std::shared_ptr<ThreadQueue> sender = sm->sender;
  {
    std::lock_guard<std::mutex> g(sender->m);
    sm->result = result;
    sm->done = true;
  }
  sender->Wake();
}

// The thread has ended: its windows go, and whoever waits in SendMessage for it gets 0.
void TearDownQueue(const std::shared_ptr<ThreadQueue>& q) {
  {
    // Leaves the table first, so QueueOf stops handing the queue out. A sender that fetched it
    // earlier checks alive under the queue's mutex: either its message is already in sent and is
    // answered with 0 below, or it sees alive false and returns 0 itself. Without both steps it
    // could wait for a reply that nobody gives.
    std::lock_guard<std::mutex> g(G().m);
    G().queues.erase(q->tid);
    for (auto it = G().windows.begin(); it != G().windows.end();) {
      // The entries go without WM_DESTROY or WM_NCDESTROY, so a procedure must not count on those
      // for cleanup at thread end.
      if (it->second.tid == q->tid) {
        auto c = G().classes.find(it->second.classKey);
        if (c != G().classes.end()) --c->second.windows;
        it = G().windows.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::deque<std::shared_ptr<SentMessage>> pending;
  {
    std::lock_guard<std::mutex> g(q->m);
    q->alive = false;
    pending.swap(q->sent);
    q->posted.clear();
  }
  for (auto& sm : pending) Reply(sm, 0);
}

bool LookupWindow(HWND hwnd, Window* out) {
  std::lock_guard<std::mutex> g(G().m);
  auto it = G().windows.find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == G().windows.end()) return false;
  *out = it->second;
  return true;
}

// Every window of the process, in creation order.
std::vector<HWND> AllWindows() {
  std::lock_guard<std::mutex> g(G().m);
  std::vector<uintptr_t> keys;
  for (const auto& w : G().windows) keys.push_back(w.first);
  // The map has no order, but ids grow by 4 with each window (0x10000, 0x10004, ...), so sorting
  // them gives the order of creation.
  std::sort(keys.begin(), keys.end());
  std::vector<HWND> out;
  for (uintptr_t k : keys) out.push_back(reinterpret_cast<HWND>(k));
  return out;
}

std::shared_ptr<ThreadQueue> QueueOf(DWORD tid) {
  std::lock_guard<std::mutex> g(G().m);
  auto it = G().queues.find(tid);
  return it == G().queues.end() ? nullptr : it->second;
}

LRESULT CallProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  Window win;
  // A window destroyed between the send and its delivery yields 0 here, and the sender still gets
  // its reply.
  if (!LookupWindow(hwnd, &win) || win.proc == nullptr) return 0;
  return win.proc(hwnd, message, w, l);
}

// Delivers every message sent to this thread from other threads.  True when any was delivered.
bool DeliverSentMessages(const std::shared_ptr<ThreadQueue>& q) {
  bool any = false;
  for (;;) {
    std::shared_ptr<SentMessage> sm;
    {
      std::lock_guard<std::mutex> g(q->m);
      if (q->sent.empty()) break;
      sm = q->sent.front();
      // Removed before the call: the procedure may itself send or peek and so come back into this
      // loop, which then goes on with the next message instead of this one.
      q->sent.pop_front();
    }
    any = true;
    Reply(sm, CallProc(sm->hwnd, sm->message, sm->wParam, sm->lParam));
  }
  return any;
}

bool Matches(const MSG& msg, HWND filter, UINT lo, UINT hi) {
  // A filter of -1 selects messages without a window, such as those from PostThreadMessageW; a
  // null filter accepts messages with or without one.
  if (filter == reinterpret_cast<HWND>(static_cast<intptr_t>(-1))) {
    if (msg.hwnd != nullptr) return false;
  } else if (filter != nullptr && msg.hwnd != filter) {
    return false;
  }
  if (lo == 0 && hi == 0) return true;
  return msg.message >= lo && msg.message <= hi;
}

// Milliseconds until the earliest timer is due (-1 when there is none); 0 when one is due.
int NextTimerWait(const ThreadQueue& q, bool unannouncedOnly) {
  uint64_t now = MonotonicMilliseconds();
  int best = -1;
  for (const Timer& t : q.timers) {
    // A timer already reported stays due until it is taken; counting it would give 0 each round
    // and keep a wait for new input from sleeping.
    if (unannouncedOnly && t.announced) continue;
    int w = t.due <= now ? 0 : static_cast<int>(std::min<uint64_t>(t.due - now, 0x7FFFFFFF));
    if (best < 0 || w < best) best = w;
  }
  return best;
}

// Queue status bits: what is waiting now, and what arrived since the last look.
void Status(ThreadQueue& q, UINT* current, UINT* fresh) {
  uint64_t now = MonotonicMilliseconds();
  UINT cur = 0;
  {
    std::lock_guard<std::mutex> g(q.m);
    if (!q.posted.empty() || q.quitPending) cur |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
    if (!q.sent.empty()) cur |= QS_SENDMESSAGE;
    for (Timer& t : q.timers) {
      if (t.due <= now) {
        cur |= QS_TIMER;
        // Reports the timer once per due time: cur keeps QS_TIMER while it stays due, but newBits
        // gets it at the first look. Peek and SetTimer clear the mark.
        if (!t.announced) {
          t.announced = true;
          q.newBits |= QS_TIMER;
        }
      }
    }
    *fresh = q.newBits;
  }
  *current = cur;
}

void PostTo(const std::shared_ptr<ThreadQueue>& q, const MSG& msg) {
  {
    std::lock_guard<std::mutex> g(q->m);
    q->posted.push_back(msg);
    q->newBits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  }
  q->Wake();
}

MSG MakeMsg(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  MSG m{};
  m.hwnd = hwnd;
  m.message = message;
  m.wParam = w;
  m.lParam = l;
  m.time = GetTickCount();
  return m;
}

BOOL Peek(MSG* msg, HWND hwnd, UINT lo, UINT hi, UINT remove) {
  auto& q = CurrentQueue();
  // Done before q->m is taken, as procedures run in here and may post to this same queue.
  DeliverSentMessages(q);
  {
    std::lock_guard<std::mutex> g(q->m);
    // A look counts as having seen everything, matching or not, so older input no longer ends a
    // wait for new input.
    q->newBits = 0;
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
      if (!Matches(*it, hwnd, lo, hi)) continue;
      if (msg != nullptr) *msg = *it;
      if (remove & PM_REMOVE) q->posted.erase(it);
      return TRUE;
    }
    // Reached when no posted message matched. The filters are not applied to WM_QUIT, and without
    // PM_REMOVE it is found again next time.
    if (q->quitPending) {
      if (msg != nullptr) *msg = MakeMsg(nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0);
      if (remove & PM_REMOVE) q->quitPending = false;
      return TRUE;
    }
  }
  if (lo == 0 && hi == 0 ? true : (WM_TIMER >= lo && WM_TIMER <= hi)) {
    uint64_t now = MonotonicMilliseconds();
    Timer* best = nullptr;
    for (Timer& t : q->timers) {
      if (t.due > now) continue;
      if (hwnd == reinterpret_cast<HWND>(static_cast<intptr_t>(-1)) && t.hwnd != nullptr) continue;
      if (hwnd != nullptr && hwnd != reinterpret_cast<HWND>(static_cast<intptr_t>(-1)) &&
          t.hwnd != hwnd)
        continue;
      if (best == nullptr || t.due < best->due) best = &t;
    }
    if (best != nullptr) {
      if (msg != nullptr)
        *msg = MakeMsg(best->hwnd, WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc));
      if (remove & PM_REMOVE) {
        // Counted from now and not from the old due time, so missed periods do not pile up: with a
        // period of 100, due at 1000 and taken at 1350, the next is due at 1450, after one message
        // instead of four.
        best->due = now + best->elapse;
        best->announced = false;
      }
      return TRUE;
    }
  }
  return FALSE;
}

// Waits for the queue's descriptor at most timeoutMs (-1: no limit).
void WaitQueue(ThreadQueue& q, int timeoutMs) {
  pollfd p{q.wakeFd, POLLIN, 0};
  ::poll(&p, 1, timeoutMs);
}

struct MsgWaitContext {
  ThreadQueue* q;
  DWORD mask;
  bool inputAvailable;
};

bool QueueReady(void* ctx) {
  auto* c = static_cast<MsgWaitContext*>(ctx);
  c->q->Drain();
  UINT cur, fresh;
  Status(*c->q, &cur, &fresh);
  UINT bits = c->inputAvailable ? (cur | fresh) : fresh;
  if (bits & c->mask) {
    // In this mode input is reported once: bits in the mask are cleared, so the next wait needs
    // something newer, while bits outside it stay for other callers. With inputAvailable they are
    // left alone, since cur can end the wait by itself.
    if (!c->inputAvailable) {
      std::lock_guard<std::mutex> g(c->q->m);
      c->q->newBits &= ~c->mask;
    }
    return true;
  }
  return false;
}

}  // namespace

bool QueryTimer(HWND hwnd, UINT_PTR id, UINT* elapse) {
  auto& q = CurrentQueue();
  // No lock is needed: the list belongs to the calling thread, so a timer of another thread is not
  // found.
  for (const Timer& t : q->timers) {
    if (t.hwnd == hwnd && t.id == id) {
      if (elapse != nullptr) *elapse = t.elapse;
      return true;
    }
  }
  return false;
}

size_t PostedMessageCount() {
  auto& q = CurrentQueue();
  std::lock_guard<std::mutex> g(q->m);
  return q->posted.size();
}

}  // namespace winplat

using winplat::G;

HMODULE GetModuleHandleW(const wchar_t*) {
  static int self;
  return &self;
}

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (wc == nullptr || wc->lpszClassName == nullptr || wc->lpfnWndProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring key = winplat::Fold(wc->lpszClassName);
  std::lock_guard<std::mutex> g(G().m);
  if (G().classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  ATOM atom = G().nextAtom++;
  G().classes[key] = winplat::WindowClass{wc->lpfnWndProc, atom, 0};
  return atom;
}

BOOL UnregisterClassW(const wchar_t* className, HINSTANCE) {
  std::wstring key = winplat::Fold(className);
  std::lock_guard<std::mutex> g(G().m);
  auto it = G().classes.find(key);
  if (it == G().classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (it->second.windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  G().classes.erase(it);
  return TRUE;
}

HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* windowName,
                     DWORD style, int x, int y, int width, int height, HWND parent, void* menu,
                     HINSTANCE instance, void* param) {
  // Makes sure the thread has a queue before other threads can find the window; otherwise
  // PostMessageW and SendMessageW could reach a window whose owner has no queue.
  winplat::CurrentQueue();
  std::wstring key = winplat::Fold(className);
  HWND hwnd;
  {
    std::lock_guard<std::mutex> g(G().m);
    auto it = G().classes.find(key);
    if (it == G().classes.end()) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    ++it->second.windows;
    uintptr_t id = G().nextHwnd;
    G().nextHwnd += 4;
    G().windows[id] = winplat::Window{GetCurrentThreadId(), it->second.proc, 0, key};
    hwnd = reinterpret_cast<HWND>(id);
  }
  // Lives on this stack frame, so a procedure has to copy what it needs from lParam before it
  // returns.
  CREATESTRUCTW cs{
      param,      instance,  menu,   parent, height, width, y, x, static_cast<LONG>(style),
      windowName, className, exStyle};
  LPARAM l = reinterpret_cast<LPARAM>(&cs);
  // The window is already in the table, so the procedure can use hwnd during these calls. A 0 from
  // WM_NCCREATE skips WM_CREATE; either refusal goes through DestroyWindow, so the procedure also
  // gets WM_DESTROY and WM_NCDESTROY for a window that was never finished.
  if (winplat::CallProc(hwnd, WM_NCCREATE, 0, l) == 0 ||
      winplat::CallProc(hwnd, WM_CREATE, 0, l) == -1) {
    DestroyWindow(hwnd);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  winplat::Window win;
  if (!winplat::LookupWindow(hwnd, &win)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (win.tid != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The entry stays in the table during both calls, so the procedure can still read its user data,
  // for example to free it at WM_NCDESTROY.
  winplat::CallProc(hwnd, WM_DESTROY, 0, 0);
  winplat::CallProc(hwnd, WM_NCDESTROY, 0, 0);
  auto& q = winplat::CurrentQueue();
  // Cleared after the procedure has run, so timers it set and messages it posted to the window go
  // too.
  q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                 [hwnd](const winplat::Timer& t) { return t.hwnd == hwnd; }),
                  q->timers.end());
  {
    std::lock_guard<std::mutex> g(q->m);
    q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(),
                                   [hwnd](const MSG& m) { return m.hwnd == hwnd; }),
                    q->posted.end());
  }
  std::lock_guard<std::mutex> g(G().m);
  auto it = G().windows.find(reinterpret_cast<uintptr_t>(hwnd));
  // Looked up again because the procedure may have destroyed the window itself; the class count
  // then drops once and not twice.
  if (it != G().windows.end()) {
    auto c = G().classes.find(it->second.classKey);
    if (c != G().classes.end()) --c->second.windows;
    G().windows.erase(it);
  }
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  winplat::Window win;
  return winplat::LookupWindow(hwnd, &win) ? TRUE : FALSE;
}

namespace {
std::atomic<HWND> g_foreground{nullptr};
}  // namespace

BOOL SetForegroundWindow(HWND hwnd) {
  if (!IsWindow(hwnd)) return FALSE;
  g_foreground.store(hwnd);
  return TRUE;
}

HWND GetForegroundWindow() {
  HWND hwnd = g_foreground.load();
  // Destroying a window does not reset g_foreground; the test here hides a dead handle, and null
  // is returned.
  return hwnd && IsWindow(hwnd) ? hwnd : nullptr;
}

LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  switch (msg) {
    // CreateWindowExW takes 0 as a refusal, so a procedure that passes WM_NCCREATE on to this one
    // needs this answer.
    case WM_NCCREATE: return TRUE;
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    default: return 0;
  }
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  std::lock_guard<std::mutex> g(G().m);
  auto it = G().windows.find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == G().windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR old = 0;
  if (index == GWLP_USERDATA) {
    old = it->second.userData;
    it->second.userData = value;
  } else if (index == GWLP_WNDPROC) {
    old = reinterpret_cast<LONG_PTR>(it->second.proc);
    it->second.proc = reinterpret_cast<WNDPROC>(value);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
  }
  return old;
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  winplat::Window win;
  if (!winplat::LookupWindow(hwnd, &win)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (index == GWLP_USERDATA) return win.userData;
  if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(win.proc);
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  winplat::Window win;
  if (!winplat::LookupWindow(hwnd, &win)) return 0;
  if (processId != nullptr) *processId = static_cast<DWORD>(::getpid());
  return win.tid;
}

UINT RegisterWindowMessageW(const wchar_t* name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring key = winplat::Fold(name);
  std::lock_guard<std::mutex> g(G().m);
  auto it = G().registeredMessages.find(key);
  if (it != G().registeredMessages.end()) return it->second;
  UINT m = G().nextMessage++;
  G().registeredMessages[key] = m;
  return m;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd == HWND_BROADCAST) {
    for (HWND each : winplat::AllWindows()) PostMessageW(each, msg, wParam, lParam);
    return TRUE;
  }
  if (hwnd == nullptr) {
    winplat::PostTo(winplat::CurrentQueue(), winplat::MakeMsg(nullptr, msg, wParam, lParam));
    return TRUE;
  }
  winplat::Window win;
  std::shared_ptr<winplat::ThreadQueue> q;
  if (!winplat::LookupWindow(hwnd, &win) || !(q = winplat::QueueOf(win.tid))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  winplat::PostTo(q, winplat::MakeMsg(hwnd, msg, wParam, lParam));
  return TRUE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Unlike a null hwnd in PostMessageW, this does not create a queue: the target thread must have
  // made its own through an earlier call.
  std::shared_ptr<winplat::ThreadQueue> q = winplat::QueueOf(threadId);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  winplat::PostTo(q, winplat::MakeMsg(nullptr, msg, wParam, lParam));
  return TRUE;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd == HWND_BROADCAST) {
    for (HWND each : winplat::AllWindows()) SendMessageW(each, msg, wParam, lParam);
    return 0;
  }
  winplat::Window win;
  if (!winplat::LookupWindow(hwnd, &win)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (win.tid == GetCurrentThreadId())
    return win.proc != nullptr ? win.proc(hwnd, msg, wParam, lParam) : 0;
  std::shared_ptr<winplat::ThreadQueue> target = winplat::QueueOf(win.tid);
  if (!target) return 0;
  auto& self = winplat::CurrentQueue();
  auto sm = std::make_shared<winplat::SentMessage>();
  sm->hwnd = hwnd;
  sm->message = msg;
  sm->wParam = wParam;
  sm->lParam = lParam;
  sm->sender = self;
  {
    std::lock_guard<std::mutex> g(target->m);
    if (!target->alive) return 0;
    target->sent.push_back(sm);
    target->newBits |= QS_SENDMESSAGE;
  }
  target->Wake();
  // Waits for done without a time limit. Drain can also swallow the wake of a message posted to
  // this thread meanwhile, but the message stays in posted, and GetMessageW, WaitMessage and
  // WaitObjects look before they poll.
  for (;;) {
    self->Drain();
    // Messages sent to this thread meanwhile are delivered, so two threads sending to each other
    // do not block each other.
    winplat::DeliverSentMessages(self);
    {
      std::lock_guard<std::mutex> g(self->m);
      if (sm->done) return sm->result;
    }
    winplat::WaitQueue(*self, -1);
  }
}

void PostQuitMessage(int exitCode) {
  auto& q = winplat::CurrentQueue();
  {
    std::lock_guard<std::mutex> g(q->m);
    // A flag and not a queued message, so posted messages go first, and a second call before
    // retrieval just replaces the exit code.
    q->quitPending = true;
    q->quitCode = exitCode;
    q->newBits |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  }
  q->Wake();
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  return winplat::Peek(msg, hwnd, filterMin, filterMax, removeFlags);
}

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (hwnd != nullptr && hwnd != reinterpret_cast<HWND>(static_cast<intptr_t>(-1)) &&
      !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  auto& q = winplat::CurrentQueue();
  for (;;) {
    q->Drain();
    if (winplat::Peek(msg, hwnd, filterMin, filterMax, PM_REMOVE))
      return msg->message == WM_QUIT ? FALSE : TRUE;
    winplat::WaitQueue(*q, winplat::NextTimerWait(*q, false));
  }
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr) return 0;
  // The procedure given to SetTimer arrives in lParam and is called without a window lookup, which
  // also serves timers that have no window.
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (msg->hwnd == nullptr) return 0;
  winplat::Window win;
  if (!winplat::LookupWindow(msg->hwnd, &win) || win.tid != GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return win.proc != nullptr ? win.proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

DWORD GetQueueStatus(UINT flags) {
  auto& q = winplat::CurrentQueue();
  UINT cur, fresh;
  winplat::Status(*q, &cur, &fresh);
  {
    std::lock_guard<std::mutex> g(q->m);
    q->newBits &= ~flags;
  }
  // With one posted message and QS_ALLINPUT, the first call gives 0x00080008 and a second one
  // 0x00080000: the message is still waiting but no longer new.
  return MAKELONG(static_cast<WORD>(fresh & flags), static_cast<WORD>(cur & flags));
}

BOOL WaitMessage() {
  auto& q = winplat::CurrentQueue();
  for (;;) {
    q->Drain();
    winplat::DeliverSentMessages(q);
    UINT cur, fresh;
    winplat::Status(*q, &cur, &fresh);
    // Sent messages have just been delivered, so their bit alone does not end the wait.
    if (fresh & (QS_ALLINPUT & ~QS_SENDMESSAGE)) return TRUE;
    winplat::WaitQueue(*q, winplat::NextTimerWait(*q, true));
  }
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                  DWORD wakeMask, DWORD flags) {
  auto& q = winplat::CurrentQueue();
  winplat::MsgWaitContext ctx{q.get(), wakeMask, (flags & MWMO_INPUTAVAILABLE) != 0};
  // Timers become due without anyone writing the queue's descriptor: wait in slices up to the
  // next due timer.
  const bool infinite = milliseconds == INFINITE;
  const uint64_t deadline = infinite ? 0 : winplat::MonotonicMilliseconds() + milliseconds;
  for (;;) {
    DWORD slice = milliseconds;
    // Without MWMO_INPUTAVAILABLE, timers already announced are left out, because QueueReady would
    // not report them and a slice of 0 would repeat.
    int t = (wakeMask & QS_TIMER) ? winplat::NextTimerWait(*q, !ctx.inputAvailable) : -1;
    uint64_t now = winplat::MonotonicMilliseconds();
    DWORD left = infinite ? INFINITE : (now >= deadline ? 0 : static_cast<DWORD>(deadline - now));
    slice = left;
    if (t >= 0 && (slice == INFINITE || static_cast<DWORD>(t) < slice))
      slice = static_cast<DWORD>(t);
    DWORD r = winplat::WaitObjects(count, handles, (flags & MWMO_WAITALL) != 0, slice, q->wakeFd,
                                   &winplat::QueueReady, &ctx);
    // A timeout is final when the slice was all the time left. With QS_TIMER in the mask, 500 ms
    // to wait and a timer due in 120, the slice is 120, and the look at its end finds the timer
    // and returns WAIT_OBJECT_0 + count.
    if (r != WAIT_TIMEOUT || slice == left) return r;
  }
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask) {
  return MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wakeMask,
                                     waitAll ? MWMO_WAITALL : 0);
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  auto& q = winplat::CurrentQueue();
  if (hwnd != nullptr) {
    winplat::Window win;
    if (!winplat::LookupWindow(hwnd, &win) || win.tid != GetCurrentThreadId()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
  }
  if (elapse < 10) elapse = 10;
  if (elapse > 0x7FFFFFFF) elapse = 0x7FFFFFFF;
  uint64_t due = winplat::MonotonicMilliseconds() + elapse;
  if (hwnd == nullptr) {
    bool exists = false;
    // A timer without a window keeps the given id when it restarts an existing one; otherwise the
    // id is replaced, so a thread's first call with id 7 returns 1.
    for (auto& t : q->timers) exists = exists || (t.hwnd == nullptr && t.id == id && id != 0);
    if (!exists) id = q->nextThreadTimerId++;
  }
  for (auto& t : q->timers) {
    if (t.hwnd == hwnd && t.id == id) {
      t.elapse = elapse;
      t.due = due;
      t.proc = proc;
      t.announced = false;
      // A result of 0 means failure, so a window timer with id 0 returns 1; it is still stored
      // under 0, and KillTimer and QueryTimer need 0 to find it.
      return hwnd != nullptr && id == 0 ? 1 : id;
    }
  }
  q->timers.push_back(winplat::Timer{hwnd, id, elapse, due, proc, false});
  return hwnd != nullptr && id == 0 ? 1 : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  auto& q = winplat::CurrentQueue();
  for (auto it = q->timers.begin(); it != q->timers.end(); ++it) {
    if (it->hwnd == hwnd && it->id == id) {
      // WM_TIMER is made in Peek and not queued, so after this none is left behind for the timer
      // except one already retrieved.
      q->timers.erase(it);
      return TRUE;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}
