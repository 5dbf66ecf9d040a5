/*
 * Keeps a table of tasks and runs them on up to workerCount_ threads, or on the caller's own
 * thread through runHere. A task enters with add, is queued by start, is picked by next inside a
 * worker's loop and leaves the table once its run returns; one stopped before running leaves at
 * once. One mutex guards the table, the two waiting maps and the state changes, and it is released
 * while a task's run executes. Cancel notifications are copied out under the lock and posted to
 * notifier_ after it is dropped.
 */
#include "platform/drivesdk/TransferQueue.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

namespace drivesdk {

TransferQueue::TransferQueue(std::string name, size_t workers)
    : name_(std::move(name)), workerCount_(workers ? workers : 1), notifier_(name_ + "-n") {}

TransferQueue::~TransferQueue() {
  shutdown();
  notifier_.stop();
}

std::string TransferQueue::add(const std::string& prefix, std::shared_ptr<Task> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // nextId_ starts at 1, so the third task added with prefix "up" in process 41 becomes "up-41-3".
  std::string id = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(nextId_++);
  task->id = id;
  Entry& e = entries_[id];
  e.task = std::move(task);
  return id;
}

void TransferQueue::start(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.state != State::Created) return;
  it->second.state = State::Queued;
  it->second.order = nextOrder_++;
  // The waiting map holds an iterator into entries_, so a queued entry must leave its waiting map
  // whenever it leaves the table.
  waitingOf(it->second).emplace(it->second.order, it);
  stopping_ = false;
  ensureWorkers();
  wake_.notify_one();
}

bool TransferQueue::runHere(const std::string& id) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.state != State::Created) return false;
    // Claiming the task under the lock makes a later start, or a second runHere, find it no longer
    // Created and refuse it.
    it->second.state = State::Running;
    task = it->second.task;
    hereThreads_.push_back(std::this_thread::get_id());
  }
  task->run(*task);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(id);
    // Removes a single match, so a runHere nested in another on the same thread leaves the outer
    // one registered.
    hereThreads_.erase(std::find(hereThreads_.begin(), hereThreads_.end(),
                                 std::this_thread::get_id()));
  }
  hereEnded_.notify_all();
  return true;
}

void TransferQueue::ensureWorkers() {
  while (workers_.size() < workerCount_) workers_.emplace_back([this] { work(); });
}

void TransferQueue::stop(const std::string& id) {
  std::function<void()> cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    if (e.state == State::Running) {
      e.task->stopRequested = true;  // the worker ends it
      return;
    }
    if (e.state == State::Ended) return;
    // Copied before the erase, which may drop the last reference to the task.
    cancelled = e.task->cancelled;
    if (e.state == State::Queued) waitingOf(e).erase(e.order);
    entries_.erase(it);
  }
  if (cancelled) notifier_.post(cancelled);
}

void TransferQueue::delay(const std::set<std::string>& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& id : ids) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.delayed) continue;
    Entry& e = it->second;
    if (e.state == State::Queued) {
      waiting_.erase(e.order);
      // The start order is kept: of tasks 1, 2 and 3, delaying 1 gives 2, 3, 1.
      waitingDelayed_.emplace(e.order, it);
    }
    e.delayed = true;
  }
}

bool TransferQueue::claimEnd(Task& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(task.id);
  if (it == entries_.end() || it->second.state == State::Ended) return false;
  // The entry stays as Ended until run returns, so a second claim or a late stop finds nothing
  // left to do.
  it->second.state = State::Ended;
  return true;
}

std::shared_ptr<TransferQueue::Task> TransferQueue::next(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (stopping_) return nullptr;
    auto& waiting = waiting_.empty() ? waitingDelayed_ : waiting_;
    if (!waiting.empty()) {
      Entry& e = waiting.begin()->second->second;
      // Only the waiting node goes; the table entry that e refers to stays valid.
      waiting.erase(waiting.begin());
      e.state = State::Running;
      return e.task;
    }
    wake_.wait(lock);
  }
}

void TransferQueue::work() {
  // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    std::shared_ptr<Task> task = next(lock);
    if (!task) return;
    lock.unlock();
    task->run(*task);
    lock.lock();
    entries_.erase(task->id);
  }
}

void TransferQueue::shutdown() {
  std::vector<std::function<void()>> cancels;
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.state == State::Running) {
        it->second.task->stopRequested = true;
        ++it;
      } else {
        if (it->second.state != State::Ended && it->second.task->cancelled)
          cancels.push_back(it->second.task->cancelled);
        it = entries_.erase(it);
      }
    }
    // These maps may now hold iterators to erased entries, so they are emptied before the lock is
    // released.
    waiting_.clear();
    waitingDelayed_.clear();
    // Taking the threads out lets them be joined without the mutex, which they need in order to
    // exit, and leaves workers_ empty so a later start creates new ones.
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (auto& c : cancels) notifier_.post(c);
  {
    // Tasks running on their callers' threads end like a worker's (asked to stop above); a
    // shutdown from inside one of them does not wait for itself.
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    hereEnded_.wait(lock, [this, self] {
      return std::all_of(hereThreads_.begin(), hereThreads_.end(),
                         [self](const std::thread::id& t) { return t == self; });
    });
  }
  for (auto& w : workers) {
    // fini from inside a notification of this queue: that worker leaves by itself.
    if (w.get_id() == std::this_thread::get_id())
      w.detach();
    else
      w.join();
  }
  if (!notifier_.onLoopThread()) notifier_.drain();
}

}  // namespace drivesdk
