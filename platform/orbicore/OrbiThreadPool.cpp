/*
 * Runs queued tasks on a fixed set of threads that share one queue, one mutex and one stop flag.
 * Tasks enter through post, and each worker loops in work until stop sets the flag, wakes them all
 * and joins them.
 */
#include "platform/orbicore/OrbiThreadPool.h"

OrbiThreadPool::OrbiThreadPool(size_t threads) {
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

OrbiThreadPool::~OrbiThreadPool() { stop(); }

void OrbiThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) throw std::runtime_error("enqueue on stopped OrbiThreadPool");
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void OrbiThreadPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Pending tasks are taken out under the lock but destroyed later, since their destructors may
    // run foreign code.
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  // Destroyed outside the lock: a dropped task's packaged state breaks its promise here.
  dropped.clear();
}

void OrbiThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
      // Stopping wins over a task still queued.
      if (stopped_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the mutex released, so a task can enqueue on this pool.
    task();
  }
}
