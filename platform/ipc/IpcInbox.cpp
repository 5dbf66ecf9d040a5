#include "platform/ipc/IpcInbox.h"

#include <chrono>
#include <vector>

namespace VurUrar {

class CIpcInbox::DrainTask : public CTask {
 public:
  explicit DrainTask(const std::weak_ptr<CIpcInbox>& inbox) : m_inbox(inbox) {}
  void Run() override {
    if (std::shared_ptr<CIpcInbox> inbox = m_inbox.lock()) inbox->Drain(CMessageLoop::Current());
  }

 private:
  std::weak_ptr<CIpcInbox> m_inbox;
};

CIpcInbox::~CIpcInbox() {
  // Tasks are deleted unrun, outside the lock (their destructors may post).
  std::deque<Entry> drop;
  std::lock_guard<std::mutex> g(m_lock);
  drop.swap(m_entries);
}

void CIpcInbox::Post(const std::shared_ptr<CMessageLoop>& loop, uint64_t key, CTask* task,
                     uint64_t source) {
  std::unique_ptr<CTask> owned(task);
  if (!loop || !owned) return;
  std::unique_ptr<CTask> replaced;  // deleted outside the lock
  std::lock_guard<std::mutex> g(m_lock);
  if (key != 0) {
    // Look back over the keyed entries only: an unkeyed one is never passed.
    for (auto it = m_entries.rbegin(); it != m_entries.rend() && it->key != 0; ++it) {
      if (it->key != key || it->loop != loop) continue;
      replaced = std::move(it->task);
      m_entries.erase(std::next(it).base());
      ++m_replaced;
      break;
    }
  }
  m_entries.push_back(Entry{loop, key, std::move(owned), source});
  ScheduleLocked();
}

size_t CIpcInbox::DropFrom(uint64_t source) {
  if (source == 0) return 0;
  std::vector<std::unique_ptr<CTask>> dropped;  // deleted outside the lock (they may post)
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      if (it->source != source) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->task));
      it = m_entries.erase(it);
    }
  }
  return dropped.size();
}

void CIpcInbox::ScheduleLocked() {
  if (m_entries.empty()) return;
  const std::shared_ptr<CMessageLoop>& loop = m_entries.front().loop;
  // A drain posted to a loop that has gone since (or to another loop) serves nothing here.
  if (m_drainPosted && m_drainLoop.lock() == loop) return;
  m_drainPosted = true;
  m_drainLoop = loop;
  loop->PostTask(new DrainTask(weak_from_this()), 0);
}

void CIpcInbox::Schedule() {
  std::lock_guard<std::mutex> g(m_lock);
  ScheduleLocked();
}

void CIpcInbox::Drain(CMessageLoop* on) {
  {
    // From here on a new arrival posts a drain of its own: an entry that turns a nested loop
    // (a modal run, a wait for a reply) must still see what comes in meanwhile.
    std::lock_guard<std::mutex> g(m_lock);
    m_drainPosted = false;
  }
  // Whatever way this turn ends, an exception from an entry included, what still waits gets a
  // later turn.
  struct Rescheduler {
    CIpcInbox* inbox;
    ~Rescheduler() { inbox->Schedule(); }
  } rescheduler{this};

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(kMaxTurnMicros);
  for (size_t served = 0; served < kMaxEntriesPerTurn; ++served) {
    std::unique_ptr<CTask> task;
    {
      std::lock_guard<std::mutex> g(m_lock);
      // The entry belongs to another loop (the delivery loop was changed): its own drain serves it.
      if (m_entries.empty() || m_entries.front().loop.get() != on) return;
      task = std::move(m_entries.front().task);
      m_entries.pop_front();
    }
    task->Run();
    task.reset();
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

size_t CIpcInbox::Waiting() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_entries.size();
}

uint64_t CIpcInbox::Replaced() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_replaced;
}

}  // namespace VurUrar
