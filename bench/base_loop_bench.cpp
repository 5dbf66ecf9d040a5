// Posting and running one million empty tasks on a default task loop, from 1 and from 4
// producer threads, beside the same work on a single-threaded boost::asio io_context in the same
// run.  The ratio loop/asio of the wall times is printed at the end.
// bench-libs: TavlenBase_core Boost::system
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/Thread.h"

namespace {

const int kTasks = 1000000;
// Both benchmarks write here under keys such as "loop/4", and main looks up the same keys for the
// ratio.
std::map<std::string, double> g_seconds;  // wall seconds per iteration, by benchmark name

struct Counter {
  std::atomic<int> left{0};
  VurUrar::CWaitableEvent done;
};

class EmptyTask : public VurUrar::CTask {
 public:
  explicit EmptyTask(Counter* c) : c_(c) {}
  void Run() override {
    // fetch_sub returns the value before the subtraction, so exactly one task sees 1 and signals.
    // Relaxed order is enough for the count itself, as each decrement is still atomic.
    if (c_->left.fetch_sub(1, std::memory_order_relaxed) == 1) c_->done.Signal();
  }

 private:
  Counter* c_;
};

// The division must leave no remainder: 4 producers post 250000 tasks each. With a remainder the
// counter would never reach zero and the wait would not end. The joins only mean that everything
// is posted, not that it has run.
void Produce(int producers, const std::function<void(int)>& postMany) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] { postMany(kTasks / producers); });
  for (auto& t : threads) t.join();
}

void BM_TaskLoop(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  VurUrar::CThreadDefault thread("bench-loop");
  thread.StartThread();
  std::shared_ptr<VurUrar::CMessageLoop> loop = thread.GetMsgLoop();
  Counter counter;
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Set before the first post, because tasks start running while the producers are still
    // posting.
    counter.left = kTasks;
    Produce(producers, [&](int n) {
      for (int i = 0; i < n; ++i) loop->PostTask(new EmptyTask(&counter), 0);
    });
    // The clock stops after the last task has run, so posting, allocation and execution are all
    // measured.
    counter.done.Wait();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  g_seconds["loop/" + std::to_string(producers)] = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kTasks);
  loop.reset();
  thread.StopThread();
}

void BM_Asio(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  // The hint of 1 tells asio that a single thread will run the context.
  boost::asio::io_context ctx(1);
  // Without the guard, run() would return as soon as the queue was empty, before the first post or
  // between iterations.
  auto guard = boost::asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  Counter counter;
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    counter.left = kTasks;
    Produce(producers, [&](int n) {
      for (int i = 0; i < n; ++i)
        boost::asio::post(ctx, [&counter] {
          if (counter.left.fetch_sub(1, std::memory_order_relaxed) == 1) counter.done.Signal();
        });
    });
    counter.done.Wait();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  g_seconds["asio/" + std::to_string(producers)] = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kTasks);
  // Must come before the join: run() returns only once the guard is gone and the queue is empty.
  guard.reset();
  runner.join();
}

BENCHMARK(BM_TaskLoop)
    ->Arg(1)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_Asio)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const char* producers : {"1", "4"}) {
    // The numbers must match the Arg values above. A benchmark left out by a filter has no entry,
    // and its ratio is skipped.
    auto loop = g_seconds.find(std::string("loop/") + producers);
    auto asio = g_seconds.find(std::string("asio/") + producers);
    if (loop != g_seconds.end() && asio != g_seconds.end() && asio->second > 0)
      std::printf("ratio task loop / asio, %s producer(s): %.2f (goal: at most 1.20)\n", producers,
                  loop->second / asio->second);
  }
  return 0;
}
