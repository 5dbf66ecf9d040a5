#include "platform/drivesvc/TaskLoop.h"

#include <pthread.h>

#include <exception>

namespace drivesvc {

struct TaskLoop::State {
  std::string name;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> queue;
  std::map<uint64_t, Clock::time_point> dueOf;
  uint64_t nextId = 1;
  uint64_t running = 0;
  bool stopping = false;
  // While the thread waits: the time it waits until (max: for any task).  A post wakes it only
  // when its task is due before that, so a timeout posted behind earlier tasks (one with every
  // request of an SDK) costs no wake-up, and neither does a post while a task runs.
  bool waiting = false;
  Clock::time_point wakeAt = Clock::time_point::max();
};

TaskLoop::TaskLoop(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  thread_ = std::thread(&TaskLoop::run, state_);
  threadId_ = thread_.get_id();
}

TaskLoop::~TaskLoop() { stop(); }

void TaskLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == threadId_)
      thread_.detach();  // the last owner let go from inside a task of this loop
    else
      thread_.join();
  }
  // Queued tasks are dropped outside the lock: their captures may own objects whose
  // destructors post again (and are refused).
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    dropped.swap(state_->queue);
    state_->dueOf.clear();
  }
  state_->idle.notify_all();
}

uint64_t TaskLoop::post(std::function<void()> task, std::chrono::milliseconds delay) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.stopping) return 0;
  uint64_t id = s.nextId++;
  Clock::time_point due = Clock::now() + delay;
  s.queue.emplace(std::make_pair(due, id), std::move(task));
  s.dueOf[id] = due;
  if (s.waiting && due < s.wakeAt) {
    s.waiting = false;  // one wake is enough until the thread waits again
    s.wake.notify_one();
  }
  return id;
}

bool TaskLoop::cancel(uint64_t id) {
  State& s = *state_;
  std::function<void()> dropped;
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.dueOf.find(id);
  if (it == s.dueOf.end()) return false;
  auto q = s.queue.find(std::make_pair(it->second, id));
  dropped = std::move(q->second);
  s.queue.erase(q);
  s.dueOf.erase(it);
  s.idle.notify_all();
  return true;
}

bool TaskLoop::onLoopThread() const { return std::this_thread::get_id() == threadId_; }

void TaskLoop::drain() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  uint64_t last = s.nextId - 1;
  Clock::time_point now = Clock::now();
  s.idle.wait(lock, [&] {
    if (s.stopping) return true;
    if (s.running != 0 && s.running <= last) return false;
    for (const auto& entry : s.queue) {
      if (entry.first.first > now) break;
      if (entry.first.second <= last) return false;
    }
    return true;
  });
}

void TaskLoop::run(std::shared_ptr<State> state) {
  State& s = *state;
  pthread_setname_np(pthread_self(), s.name.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.stopping) {
    if (s.queue.empty()) {
      s.waiting = true;
      s.wakeAt = Clock::time_point::max();
      s.wake.wait(lock);
      s.waiting = false;
      continue;
    }
    auto first = s.queue.begin();
    if (first->first.first > Clock::now()) {
      s.waiting = true;
      s.wakeAt = first->first.first;
      s.wake.wait_until(lock, s.wakeAt);
      s.waiting = false;
      continue;
    }
    std::function<void()> task = std::move(first->second);
    s.running = first->first.second;
    s.dueOf.erase(s.running);
    s.queue.erase(first);
    lock.unlock();
    try {
      task();
    } catch (const std::exception&) {
      // A task's failure is its own; the loop goes on with the next one.
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
    s.running = 0;
    s.idle.notify_all();
  }
}

}  // namespace drivesvc
