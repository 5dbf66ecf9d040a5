#include "platform/drivesvc/TaskLoop.h"

#include <pthread.h>

#include <exception>
#include <vector>

namespace drivesvc {

TaskLoop::TaskLoop(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] { run(); });
}

TaskLoop::~TaskLoop() { stop(); }

void TaskLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
  // Queued tasks are dropped outside the lock: their captures may own objects whose
  // destructors post again.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(queue_);
    dueOf_.clear();
  }
  idle_.notify_all();
}

uint64_t TaskLoop::post(std::function<void()> task, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return 0;
  uint64_t id = nextId_++;
  Clock::time_point due = Clock::now() + delay;
  queue_.emplace(std::make_pair(due, id), std::move(task));
  dueOf_[id] = due;
  wake_.notify_one();
  return id;
}

bool TaskLoop::cancel(uint64_t id) {
  std::function<void()> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = dueOf_.find(id);
  if (it == dueOf_.end()) return false;
  auto q = queue_.find(std::make_pair(it->second, id));
  dropped = std::move(q->second);
  queue_.erase(q);
  dueOf_.erase(it);
  idle_.notify_all();
  return true;
}

bool TaskLoop::onLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void TaskLoop::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t last = nextId_ - 1;
  Clock::time_point now = Clock::now();
  idle_.wait(lock, [&] {
    if (stopping_) return true;
    if (running_ != 0 && running_ <= last) return false;
    for (const auto& entry : queue_) {
      if (entry.first.first > now) break;
      if (entry.first.second <= last) return false;
    }
    return true;
  });
}

void TaskLoop::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    if (first->first.first > Clock::now()) {
      wake_.wait_until(lock, first->first.first);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    running_ = first->first.second;
    dueOf_.erase(running_);
    queue_.erase(first);
    lock.unlock();
    try {
      task();
    } catch (const std::exception&) {
      // A task's failure is its own; the loop goes on with the next one.
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
    running_ = 0;
    idle_.notify_all();
  }
}

}  // namespace drivesvc
