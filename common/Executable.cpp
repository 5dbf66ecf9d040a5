/*
 * Runs the life of one asynchronous unit: Execute marks the start and raises the begin event,
 * OnComplete records the outcome and posts the end event, and Retry posts another Execute after a
 * growing delay. Posted tasks hold weak pointers, so a unit released in the meantime is skipped.
 * Retrying, delayed starts and the end event need a message loop on the calling thread and an
 * owning shared pointer.
 */
#include "common/Executable.h"

#include <mutex>

#include "common/DiskLog.h"

namespace VurUrar {

namespace {

// The mutex is never deleted, so it can still be locked while static objects are being destroyed
// at exit.
std::mutex& UniqueLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

uint64_t g_lastUnique = 0;

// Increments before returning, so the first number is 1 and 0 can stand for none.
uint64_t NextUnique() {
  std::lock_guard<std::mutex> g(UniqueLock());
  return ++g_lastUnique;
}

}  // namespace

// Creates the signal without a lock: threads that race each build one, a single exchange succeeds,
// and the losers connect to the winner's signal.
boost::signals2::connection CExecutableEvent::connect(int group, const Slot& slot,
                                                      boost::signals2::connect_position at) {
  Signal* signal = m_signal.load(std::memory_order_acquire);
  if (signal == nullptr) {
    Signal* made = new Signal;
    if (m_signal.compare_exchange_strong(signal, made, std::memory_order_acq_rel)) {
      signal = made;
    } else {
      delete made;  // another thread made it first; `signal` now holds theirs
    }
  }
  return signal->connect(group, slot, at);
}

CDiskExecutable::CDiskExecutable(const std::wstring& name) : m_name(name) {
  m_uniqueId = m_index = NextUnique();
}

CDiskExecutable::CDiskExecutable(const std::wstring& name, uint32_t commandId)
    : m_name(name), m_commandId(commandId) {
  m_uniqueId = m_index = NextUnique();
}

CDiskExecutable::~CDiskExecutable() = default;

// The elapsed total is not reset, so the times of repeated runs add up.
void CDiskExecutable::Execute() {
  m_completed = 0;
  m_startTime = Time::Now();
  m_beginSignal(this);
}

// Moving the start forward keeps time from counting twice: asked 5 units after the start and
// completed at 8, the total grows by 5 and then 3. A null start means that no run has begun.
void CDiskExecutable::AccumulateElapsed() {
  if (m_startTime.IsNull()) return;
  Time now = Time::Now();
  m_elapsed += now - m_startTime;
  m_startTime = now;
}

// After completion the total stands still. A clock set back could make it negative, which is
// reported as 0.
int64_t CDiskExecutable::GetElapsedTime() {
  if (!m_completed) AccumulateElapsed();
  return m_elapsed > 0 ? m_elapsed : 0;
}

void CDiskExecutable::ScheduleExecute(int delayMs) {
  if (delayMs <= 0) {
    Execute();
    return;
  }
  CMessageLoop* loop = CMessageLoop::Current();
  boost::weak_ptr<CDiskExecutable> self = weak_from_this();
  if (!loop || self.expired()) return;
  loop->PostTask(new CRetryTask(self), delayMs);
}

boost::signals2::connection CDiskExecutable::SubscribeOnBegin(const Slot& slot, int group) {
  return m_beginSignal.connect(group, slot, boost::signals2::at_back);
}

boost::signals2::connection CDiskExecutable::SubscribeOnEnd(const Slot& slot, int group) {
  return m_endSignal.connect(group, slot, boost::signals2::at_back);
}

// Time, flag and result are set before the task is posted, so end subscribers find them in place.
void CDiskExecutable::OnComplete(int code) {
  AccumulateElapsed();
  m_completed = 1;
  m_result = code;
  CDiskLog::LogThreadSafe(L"src\\DiskExecutable", __LINE__, L"VurUrar::CDiskExecutable::OnComplete",
                          2, L"OmbrixCommon", L"cmd=%ls, time(%llds), nCode(%d)", m_name.c_str(),
                          static_cast<long long>(m_elapsed), code);
  CMessageLoop* loop = CMessageLoop::Current();
  boost::weak_ptr<CDiskExecutable> self = weak_from_this();
  if (loop && !self.expired()) loop->PostTask(new CCompleteTask(self), 0);
}

// The count drops even when the call is refused. Starting at 3, the values tested are 3, 2 and 1,
// and the fourth call sees 0 and gives up. A pending retry blocks further ones until
// OnRetryComplete clears the flag.
int CDiskExecutable::Retry() {
  int before = m_retryCount--;
  if (before <= 0 || m_retryPending) return 0;
  CDiskLog::LogThreadSafe(L"src\\DiskExecutable", __LINE__, L"VurUrar::CDiskExecutable::Retry", 2,
                          L"OmbrixCommon", L"Retry atomic(%ls) retry(%d)", m_name.c_str(),
                          m_retryCount);
  CMessageLoop* loop = CMessageLoop::Current();
  boost::weak_ptr<CDiskExecutable> self = weak_from_this();
  if (!loop || self.expired()) return 0;
  loop->PostTask(new CRetryTask(self), static_cast<int>(m_retryDelay));
  m_retryDelay *= 2;
  m_retryPending = 1;
  return 1;
}

// The locked pointer keeps the unit alive until Execute returns, even if a subscriber releases the
// last other owner.
void CRetryTask::Run() {
  if (boost::shared_ptr<CDiskExecutable> exe = m_exe.lock()) exe->Execute();
}

void CDiskExecutable::CCompleteTask::Run() {
  if (boost::shared_ptr<CDiskExecutable> exe = m_exe.lock()) exe->m_endSignal(exe.get());
}

}  // namespace VurUrar
