#include "base/MessageLoop.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#include <boost/signals2/signal.hpp>

#include "platform/win/debug_check.h"
#include "platform/win/thread_name.h"

namespace VurUrar {

namespace {

thread_local CMessageLoop* t_currentLoop = nullptr;

// Thread id -> loop; entries are set to null, never erased.
std::recursive_mutex& ThreadTableMutex() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}
std::map<uint32_t, CMessageLoop*>& ThreadTable() {
  static auto* t = new std::map<uint32_t, CMessageLoop*>;
  return *t;
}

void DefaultReporter(const char* what) {
  std::fprintf(stderr, "task loop: a task ended with an exception: %s\n", what);
}
std::atomic<CMessageLoop::ExceptionReporter> g_reporter{&DefaultReporter};

}  // namespace

struct CMessageLoop::Impl {
  boost::signals2::signal<void()> destroySignal;
  std::atomic<CMessageLoop*> live{nullptr};
  uint32_t constructingThread = 0;
  std::atomic<uint32_t> runThread{0};  // the thread in Run, 0 before the first Run
};

CMessageLoop::QueueLock::QueueLock() { InitializeCriticalSectionAndSpinCount(&m_section, 4000); }
CMessageLoop::QueueLock::~QueueLock() { DeleteCriticalSection(&m_section); }
void CMessageLoop::QueueLock::lock() { EnterCriticalSection(&m_section); }
void CMessageLoop::QueueLock::unlock() { LeaveCriticalSection(&m_section); }

CTask::CTask() = default;
CTask::~CTask() = default;

void CMessageLoop::QuitTask::Run() {
  CMessageLoop* loop = CMessageLoop::Current();
  if (loop != nullptr) loop->Quit();
}

bool CMessageLoop::PendingTask::operator<(const PendingTask& other) const {
  if (delayed_run_time < other.delayed_run_time) return false;
  if (delayed_run_time > other.delayed_run_time) return true;
  // Equal due times: the lower sequence number runs first, also across a wrap of the counter.
  int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(sequence_num) -
                                      static_cast<uint32_t>(other.sequence_num));
  return diff > 0;
}

CMessageLoop::CMessageLoop(Type type) : m_type(type), m_nextSequenceNum(0), m_impl(new Impl) {
  switch (type) {
    case TYPE_DEFAULT: m_pump = std::make_shared<CMessagePumpDefault>(); break;
    case TYPE_UI: m_pump = std::make_shared<CMessagePumpUI>(); break;
    case TYPE_IO: m_pump = std::make_shared<CMessagePumpIO>(); break;
  }
  m_impl->live.store(this);
  m_impl->constructingThread = GetCurrentThreadId();
  t_currentLoop = this;
  std::lock_guard<std::recursive_mutex> g(ThreadTableMutex());
  ThreadTable()[m_impl->constructingThread] = this;
}

CMessageLoop::~CMessageLoop() {
  m_impl->destroySignal();
  // From here on nothing is queued any more: a post racing with the destruction is deleted by
  // the poster instead of being left in the queues.
  {
    std::lock_guard<QueueLock> stopGuard(m_lock);
    m_impl->live.store(nullptr);
  }
  for (int pass = 0; pass < 100; ++pass) {
    DeletePendingTasks();
    ReloadWorkQueue();
    if (!DeletePendingTasks()) break;
  }
  if (t_currentLoop == this) t_currentLoop = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(ThreadTableMutex());
    auto& table = ThreadTable();
    for (uint32_t tid : {GetCurrentThreadId(), m_impl->constructingThread}) {
      auto it = table.find(tid);
      if (it != table.end() && it->second == this) it->second = nullptr;
    }
  }
}

void CMessageLoop::PostTask(CTask* task, int delayMs) {
  if (m_impl->live.load(std::memory_order_acquire) == nullptr) {
    delete task;
    return;
  }
  PendingTask pending(task, delayMs > 0 ? Time::Now() + delayMs : Time());
  bool queued = false;
  std::shared_ptr<CMessagePump> pump;
  {
    // The loop's lock also serves as the stop guard: the check that the loop still runs and the
    // queuing are one step against Run's end and destruction, which clear the live pointer
    // under the same lock.  (One lock per post instead of two.)
    std::lock_guard<QueueLock> lock(m_lock);
    if (m_impl->live.load(std::memory_order_relaxed) != nullptr && m_pump) {
      // Only the post that finds the incoming queue empty wakes the pump: the loop takes the
      // whole queue at once after that wake-up, so later posts before it ride along, and the
      // first post after it finds the queue empty again.
      if (m_incomingQueue.empty()) pump = m_pump;
      m_incomingQueue.push_back(pending);
      queued = true;
    }
  }
  if (!queued) {
    delete task;  // stopped meanwhile (or no pump): deleted outside the lock
    return;
  }
  if (pump) pump->WakeForWork();  // the copy keeps the pump alive against a racing destruction
}

bool CMessageLoop::OnLoopThread() const {
  const uint32_t runner = m_impl->runThread.load(std::memory_order_relaxed);
  return runner == 0 || runner == GetCurrentThreadId();
}

void CMessageLoop::Run() {
  m_impl->runThread.store(GetCurrentThreadId(), std::memory_order_relaxed);
  if (m_pump) m_pump->Run(this);
  std::lock_guard<QueueLock> stopGuard(m_lock);
  m_impl->live.store(nullptr);
}

void CMessageLoop::Quit() {
  if (m_pump) m_pump->Quit();
}

CMessageLoop* CMessageLoop::Current() { return t_currentLoop; }

CMessageLoop* CMessageLoop::Self(uint32_t threadId) {
  std::lock_guard<std::recursive_mutex> g(ThreadTableMutex());
  auto it = ThreadTable().find(threadId);
  return it == ThreadTable().end() ? nullptr : it->second;
}

CMessageLoop* CMessageLoop::Self() {
  CMessageLoop* loop = Self(GetCurrentThreadId());
  return loop != nullptr ? loop : Current();
}

void CMessageLoop::SetThreadName(const std::string& name) {
  winplat::SetThreadNameForDebugger(GetCurrentThreadId(), name.c_str());
  m_threadName = name;
}

boost::signals2::connection CMessageLoop::SubscribeOnDestroy(const std::function<void()>& slot,
                                                             int group) {
  return m_impl->destroySignal.connect(group, slot, boost::signals2::at_back);
}

void CMessageLoop::SetExceptionReporter(ExceptionReporter reporter) {
  g_reporter.store(reporter != nullptr ? reporter : &DefaultReporter);
}

void CMessageLoop::PendingQueue::pop_front() {
  if (++m_head < m_items.size()) return;
  // Drained: keep the memory for the next batch, unless a burst left far more than has been in
  // use for a long run of batches since.
  const size_t used = m_items.size();
  m_items.clear();
  m_head = 0;
  if (m_items.capacity() <= kKeptCapacity || used >= m_items.capacity() / 8) {
    m_smallBatches = 0;
  } else if (++m_smallBatches >= kSmallBatchesBeforeRelease) {
    std::vector<PendingTask>().swap(m_items);
    m_smallBatches = 0;
  }
}

void CMessageLoop::ReloadWorkQueue() {
  if (!m_workQueue.empty()) return;
  std::lock_guard<QueueLock> lock(m_lock);
  m_incomingQueue.swap(m_workQueue);
}

void CMessageLoop::AddToDelayedWorkQueue(PendingTask& pendingTask) {
  pendingTask.sequence_num = m_nextSequenceNum;
  m_nextSequenceNum = static_cast<int32_t>(static_cast<uint32_t>(m_nextSequenceNum) + 1u);
  m_delayedWorkQueue.push_back(pendingTask);
  std::push_heap(m_delayedWorkQueue.begin(), m_delayedWorkQueue.end());
}

void CMessageLoop::SetTaskPrologue(void (*prologue)()) {
  m_prologue.store(prologue, std::memory_order_release);
}

void CMessageLoop::RunTask(CTask* task) {
  if (task == nullptr) return;
  try {
    if (void (*prologue)() = m_prologue.load(std::memory_order_acquire)) prologue();
    task->Run();
  } catch (const std::exception& e) {
    g_reporter.load()(e.what());
  } catch (...) {
    g_reporter.load()("unknown exception");
  }
  delete task;
}

// Answers 0 only after a swap that found the incoming queue empty.  A pump may have spent its
// wake-up on this call and only wakes again on an answer of 1, and a post that finds the
// incoming queue non-empty wakes nobody: a batch whose tail held only delayed tasks must not
// end the call while newer tasks wait in the incoming queue.
int CMessageLoop::DoWork() {
  TAVLEN_DCHECK(OnLoopThread());
  for (;;) {
    ReloadWorkQueue();
    if (m_workQueue.empty()) return 0;
    while (!m_workQueue.empty()) {
      PendingTask pending = m_workQueue.front();
      m_workQueue.pop_front();
      if (pending.delayed_run_time.IsNull()) {
        // The task may run a loop of its own (a modal window) that only the pump's wake-up
        // reaches: what else waits leaves one pending, or it would wait for that loop's end.
        bool more = !m_workQueue.empty();
        if (!more) {
          std::lock_guard<QueueLock> lock(m_lock);
          more = !m_incomingQueue.empty();
        }
        if (more && m_pump) m_pump->WakeForWork();
        RunTask(pending.task);
        return 1;
      }
      AddToDelayedWorkQueue(pending);
      if (m_delayedWorkQueue.front().task == pending.task &&
          m_delayedWorkQueue.front().sequence_num == pending.sequence_num && m_pump)
        m_pump->WakeAtDelayedWork(pending.delayed_run_time);
    }
  }
}

int CMessageLoop::DoDelayedWork(Time* nextDelayedWorkTime) {
  TAVLEN_DCHECK(OnLoopThread());
  if (m_delayedWorkQueue.empty()) {
    *nextDelayedWorkTime = Time();
    return 0;
  }
  if (Time::Now() < m_delayedWorkQueue.front().delayed_run_time) {
    *nextDelayedWorkTime = m_delayedWorkQueue.front().delayed_run_time;
    return 0;
  }
  std::pop_heap(m_delayedWorkQueue.begin(), m_delayedWorkQueue.end());
  PendingTask pending = m_delayedWorkQueue.back();
  m_delayedWorkQueue.pop_back();
  if (!m_delayedWorkQueue.empty())
    *nextDelayedWorkTime = m_delayedWorkQueue.front().delayed_run_time;
  RunTask(pending.task);
  return 1;
}

int CMessageLoop::DeletePendingTasks() {
  int had = !m_workQueue.empty() || !m_delayedWorkQueue.empty();
  while (!m_workQueue.empty()) {
    PendingTask pending = m_workQueue.front();
    m_workQueue.pop_front();
    if (!pending.delayed_run_time.IsNull()) {
      AddToDelayedWorkQueue(pending);
    } else {
      delete pending.task;
    }
  }
  while (!m_delayedWorkQueue.empty()) {
    std::pop_heap(m_delayedWorkQueue.begin(), m_delayedWorkQueue.end());
    PendingTask pending = m_delayedWorkQueue.back();
    m_delayedWorkQueue.pop_back();
    delete pending.task;
  }
  return had;
}

CMessageLoopUI::CMessageLoopUI() : CMessageLoop(TYPE_UI) {}
CMessageLoopUI* CMessageLoopUI::Current() {
  return static_cast<CMessageLoopUI*>(CMessageLoop::Current());
}

CMessageLoopIO::CMessageLoopIO() : CMessageLoop(TYPE_IO) {}
CMessageLoopIO* CMessageLoopIO::Current() {
  return static_cast<CMessageLoopIO*>(CMessageLoop::Current());
}

void CMessageLoopIO::RegisterIOHandler(HANDLE file, CMessagePumpIO::IOHandler* handler) {
  static_cast<CMessagePumpIO*>(GetPump())->RegisterIOHandler(file, handler);
}

int CMessageLoopIO::WaitForIOCompletion(DWORD timeout, CMessagePumpIO::IOHandler* filter) {
  return static_cast<CMessagePumpIO*>(GetPump())->WaitForIOCompletion(timeout, filter);
}

}  // namespace VurUrar
