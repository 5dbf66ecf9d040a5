#pragma once
// Tasks and the task loop.  Every long-lived object does its work on one thread that owns one
// loop; other threads wrap their calls in tasks and post them, with an optional delay.  The loop
// runs each task at most once, on its own thread, and deletes it; tasks that never run are
// deleted unrun.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "base/MessagePump.h"
#include "base/TimeLockEvent.h"
#include "base/base_export.h"
#include "platform/win/critical_section.h"

namespace VurUrar {

// The unit of work: created on the heap by the poster, owned by the loop once posted.
class TAVLEN_BASE_EXPORT CTask {
 public:
  CTask();
  virtual ~CTask();
  virtual void Run() = 0;
};

class TAVLEN_BASE_EXPORT CMessageLoop : public CMessagePump::Delegate {
 public:
  enum Type { TYPE_DEFAULT = 0, TYPE_UI = 1, TYPE_IO = 2 };

  // Quits the loop of the thread that runs it.
  class TAVLEN_BASE_EXPORT QuitTask : public CTask {
   public:
    void Run() override;
  };

  struct PendingTask {
    CTask* task;
    Time delayed_run_time;  // 0 for an immediate task
    int32_t sequence_num;
    PendingTask(CTask* t = nullptr, const Time& when = Time())
        : task(t), delayed_run_time(when), sequence_num(0) {}
    // Heap order: true when this entry runs after other.
    bool operator<(const PendingTask& other) const;
  };

  explicit CMessageLoop(Type type = TYPE_DEFAULT);
  ~CMessageLoop() override;
  CMessageLoop(const CMessageLoop&) = delete;
  CMessageLoop& operator=(const CMessageLoop&) = delete;

  // Any thread.  delayMs 0 or below: immediate.  The loop owns the task in every case; a task
  // posted to a loop that has stopped running is deleted unrun.
  virtual void PostTask(CTask* task, int delayMs = 0);
  // Runs on the calling (the loop's) thread until Quit.
  void Run();
  // Makes the pump return after the running task; wakes nothing (from another thread, post a
  // QuitTask instead).
  void Quit();

  static CMessageLoop* Current();
  // The loop registered for a thread id; null when it never had one or it has been destroyed.
  static CMessageLoop* Self(uint32_t threadId);
  // The calling thread's registered loop, else Current().
  static CMessageLoop* Self();

  // Any thread: `prologue` is called on the loop's thread before each task it runs (null:
  // nothing).  The log uses it to write the entries logged before a task was posted.
  void SetTaskPrologue(void (*prologue)());

  int IsQuit() const { return 0; }
  Type GetType() const { return m_type; }

  void SetThreadName(const std::string& name);
  const std::string& GetThreadName() const { return m_threadName; }

  // Connects a slot to the signal raised at the start of destruction, on the destroying thread;
  // lower groups are called first.
  boost::signals2::connection SubscribeOnDestroy(const std::function<void()>& slot, int group);

  // Receives the text of an exception that escaped a task (the loop goes on).  The default
  // writes it to stderr; the log service installs its own.
  typedef void (*ExceptionReporter)(const char* what);
  static void SetExceptionReporter(ExceptionReporter reporter);

 protected:
  int DoWork() override;
  int DoDelayedWork(Time* nextDelayedWorkTime) override;

  void ReloadWorkQueue();
  void AddToDelayedWorkQueue(PendingTask& pendingTask);
  void RunTask(CTask* task);
  int DeletePendingTasks();

  CMessagePump* GetPump() const { return m_pump.get(); }
  // True on the thread that runs the loop (any thread before it first ran): the only one that
  // may take its work.
  bool OnLoopThread() const;

 private:
  // A first-in first-out queue of pending tasks that keeps its memory when drained, so that
  // posting does not allocate under the loop's lock once the queues have grown to the load.
  class PendingQueue {
   public:
    bool empty() const { return m_head == m_items.size(); }
    PendingTask& front() { return m_items[m_head]; }
    void push_back(const PendingTask& task) { m_items.push_back(task); }
    void pop_front();
    void swap(PendingQueue& other) {
      m_items.swap(other.m_items);
      std::swap(m_head, other.m_head);
      std::swap(m_smallBatches, other.m_smallBatches);
    }

   private:
    static const size_t kKeptCapacity = 65536;
    static const int kSmallBatchesBeforeRelease = 256;
    std::vector<PendingTask> m_items;
    size_t m_head = 0;
    int m_smallBatches = 0;  // batches in a row that used less than an eighth of the memory
  };

  // The lock of the incoming queue (and stop guard).  It is held only for a few instructions
  // and never while a task runs, so a contender spins briefly before it sleeps.
  class QueueLock {
   public:
    QueueLock();
    ~QueueLock();
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
    void lock();
    void unlock();

   private:
    CRITICAL_SECTION m_section;
  };

  struct Impl;
  // The loop thread's own state.
  Type m_type;
  PendingQueue m_workQueue;
  std::vector<PendingTask> m_delayedWorkQueue;  // a heap
  std::string m_threadName;
  std::shared_ptr<CMessagePump> m_pump;
  int32_t m_nextSequenceNum;
  // What every post touches, on cache lines of its own: the loop thread's work above does not
  // take them away from the posting threads.
  std::atomic<void (*)()> m_prologue{nullptr};
  alignas(64) std::unique_ptr<Impl> m_impl;  // destroy signal, stop guard, live pointer
  QueueLock m_lock;
  PendingQueue m_incomingQueue;
  alignas(64) char m_end = 0;  // nothing after the posters' lines shares them
};

class TAVLEN_BASE_EXPORT CMessageLoopUI : public CMessageLoop {
 public:
  CMessageLoopUI();
  static CMessageLoopUI* Current();
};

class TAVLEN_BASE_EXPORT CMessageLoopIO : public CMessageLoop {
 public:
  CMessageLoopIO();
  static CMessageLoopIO* Current();
  void RegisterIOHandler(HANDLE file, CMessagePumpIO::IOHandler* handler);
  int WaitForIOCompletion(DWORD timeout, CMessagePumpIO::IOHandler* filter);
};

}  // namespace VurUrar
