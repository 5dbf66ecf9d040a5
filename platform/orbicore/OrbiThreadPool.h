#pragma once
// A fixed set of worker threads that run posted tasks.  With one thread, tasks run one at a
// time in posting order.  enqueue returns a future of the task's result; an exception that
// escapes a task reaches that future, never the worker.
//
//   OrbiThreadPool pool(1);
//   auto done = pool.enqueue([](int n) { return n * 2; }, 21);   // done.get() == 42
//
// stop() (and the destructor) lets the tasks that are running end, drops the ones not yet
// started (their futures report std::future_errc::broken_promise) and joins the workers.
// Queueing on a stopped pool throws std::runtime_error("enqueue on stopped OrbiThreadPool").
// A task may enqueue further tasks on its own pool; it must not stop or destroy the pool.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

class OrbiThreadPool {
 public:
  explicit OrbiThreadPool(size_t threads);
  ~OrbiThreadPool();
  OrbiThreadPool(const OrbiThreadPool&) = delete;
  OrbiThreadPool& operator=(const OrbiThreadPool&) = delete;

  template <class F, class... Args>
  auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<F, Args...>>;

  // Stops the pool as the destructor does; later calls do nothing.
  void stop();
  size_t threadCount() const { return workers_.size(); }

 private:
  void post(std::function<void()> task);
  void work();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
};

template <class F, class... Args>
auto OrbiThreadPool::enqueue(F&& f, Args&&... args)
    -> std::future<std::invoke_result_t<F, Args...>> {
  using R = std::invoke_result_t<F, Args...>;
  auto task = std::make_shared<std::packaged_task<R()>>(
      [f = std::forward<F>(f), tup = std::make_tuple(std::forward<Args>(args)...)]() mutable {
        return std::apply(std::move(f), std::move(tup));
      });
  std::future<R> result = task->get_future();
  post([task] { (*task)(); });
  return result;
}
