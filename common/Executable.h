#pragma once
// CDiskExecutable: the base of every asynchronous unit of work (commands and the atomic steps
// they run).  Each unit has a name, a process-wide unique number, a result code with an error
// text, an elapsed-time account, a bounded retry with growing delay (3000, 6000, 12000 ms),
// and two events, begin and end.  The end event is never raised inside the call that
// completes the unit: completion is posted to the calling thread's loop and the subscribers
// run on a later turn.  Executables are always owned by shared pointers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/trackable.hpp>
#include <boost/weak_ptr.hpp>

#include "base/MessageLoop.h"
#include "base/TimeLockEvent.h"
#include "common/shared_export.h"

namespace VurUrar {

class CDiskExecutable;

// One event of an executable: a boost signal made on its first subscription.  Most executables
// are never watched for most of their events (a one-way IPC notice has nobody on its begin or
// progress), and an unconnected boost signal still costs several allocations: thousands of
// notices queued at once held megabytes in signals nobody listened to.  Subscribing and raising
// may happen on different threads; the signal, once made, stays until the event goes.
class TAVLEN_SHARED_EXPORT CExecutableEvent {
 public:
  using Signal = boost::signals2::signal<void(CDiskExecutable*),
                                         boost::signals2::optional_last_value<void>, int>;
  using Slot = Signal::slot_type;

  CExecutableEvent() = default;
  ~CExecutableEvent() { delete m_signal.load(std::memory_order_acquire); }
  CExecutableEvent(const CExecutableEvent&) = delete;
  CExecutableEvent& operator=(const CExecutableEvent&) = delete;

  boost::signals2::connection connect(int group, const Slot& slot,
                                      boost::signals2::connect_position at);
  void operator()(CDiskExecutable* executable) const {
    if (Signal* signal = m_signal.load(std::memory_order_acquire)) (*signal)(executable);
  }

 private:
  std::atomic<Signal*> m_signal{nullptr};
};

class TAVLEN_SHARED_EXPORT CDiskExecutable
    : public boost::signals2::trackable,
      public boost::enable_shared_from_this<CDiskExecutable> {
 public:
  using Signal = CExecutableEvent::Signal;
  using Slot = CExecutableEvent::Slot;

  class CCompleteTask;

  explicit CDiskExecutable(const std::wstring& name);
  CDiskExecutable(const std::wstring& name, uint32_t commandId);
  virtual ~CDiskExecutable();
  CDiskExecutable(const CDiskExecutable&) = delete;
  CDiskExecutable& operator=(const CDiskExecutable&) = delete;

  // Starts a run: clears the completed flag, notes the start time, raises the begin signal.
  virtual void Execute();
  virtual int64_t GetElapsedTime();
  virtual uint64_t GetUniqueID() { return m_uniqueId; }
  virtual uint64_t GetLastUniqueID() { return m_uniqueId; }

  // delay <= 0: Execute now; otherwise a retry task on the calling thread's loop.
  void ScheduleExecute(int delayMs);

  boost::signals2::connection SubscribeOnBegin(const Slot& slot, int group);
  boost::signals2::connection SubscribeOnEnd(const Slot& slot, int group);

  const std::wstring& GetName() const { return m_name; }
  const std::wstring& GetErrMsg() const { return m_errMsg; }
  int GetResult() const { return m_result; }
  void ResetResult(int code) {
    m_result = code;
    m_errMsg.clear();
  }
  int GetRetryCount() const { return m_retryCount; }
  int IsCompleted() const { return m_completed; }
  uint64_t GetGroup() const { return m_group; }
  void SetGroup(uint64_t group) { m_group = group; }
  uint64_t GetIndex() const { return m_index; }
  uint32_t GetCommandId() const { return m_commandId; }

 protected:
  // Ends the run; derived classes call it exactly once per run.
  virtual void OnComplete(int code);
  // 1 when a new run was scheduled, 0 otherwise.  Every call uses up one retry.
  int Retry();
  void OnRetryComplete(int code) {
    m_retryResult = code;
    m_retryPending = 0;
  }
  // Adds the time since the start to the elapsed total and moves the start to now.
  void AccumulateElapsed();

  CExecutableEvent m_beginSignal;
  CExecutableEvent m_endSignal;
  std::wstring m_name;
  std::wstring m_errMsg;
  int m_result = 0;
  int m_retryResult = 0;
  int m_retryCount = 3;
  uint32_t m_retryDelay = 3000;
  int m_retryPending = 0;
  int64_t m_elapsed = 0;
  int m_completed = 0;
  Time m_startTime;
  uint32_t m_commandId = 0;
  uint64_t m_index = 0;
  uint64_t m_group = 0;
  uint64_t m_uniqueId = 0;

  friend class CRetryTask;
  friend class CCompleteTask;
};

// Runs the executable again when it still exists.
class TAVLEN_SHARED_EXPORT CRetryTask : public CTask {
 public:
  explicit CRetryTask(const boost::weak_ptr<CDiskExecutable>& exe) : m_exe(exe) {}
  void Run() override;

 private:
  boost::weak_ptr<CDiskExecutable> m_exe;
};

// Raises the end signal of the executable when it still exists.
class TAVLEN_SHARED_EXPORT CDiskExecutable::CCompleteTask : public CTask {
 public:
  explicit CCompleteTask(const boost::weak_ptr<CDiskExecutable>& exe) : m_exe(exe) {}
  void Run() override;

 private:
  boost::weak_ptr<CDiskExecutable> m_exe;
};

}  // namespace VurUrar
