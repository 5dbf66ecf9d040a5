// The thread pool: posting order on one thread, results and exceptions through futures,
// stopping with a task running and with tasks pending, and queueing after the stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/orbicore/OrbiThreadPool.h"

namespace {

// Upper limit for waits that should end almost at once; a stuck task then fails the assertion
// instead of waiting forever on the future.
constexpr auto kGenerous = std::chrono::seconds(30);

TEST(OrbiThreadPoolTest, OneThreadRunsTasksInPostingOrderOnOneThread) {
  OrbiThreadPool pool(1);
  EXPECT_EQ(1u, pool.threadCount());
  // Neither vector needs a lock: the single worker is the only writer, and the get() calls order
  // its writes before the reads below.
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 50; ++i) {
    done.push_back(pool.enqueue([&order, &threads, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    }));
  }
  for (auto& d : done) d.get();
  ASSERT_EQ(50u, order.size());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(i, order[i]);
  for (auto id : threads) EXPECT_EQ(threads[0], id);
  EXPECT_NE(std::this_thread::get_id(), threads[0]);
}

TEST(OrbiThreadPoolTest, ResultsAndExceptionsReachTheFuture) {
  OrbiThreadPool pool(2);
  // The arguments are stored with the task and passed when it runs: 40 plus the length of "ab" is
  // 42.
  auto sum =
      pool.enqueue([](int a, const std::string& b) { return a + static_cast<int>(b.size()); }, 40,
                   std::string("ab"));
  // The packaged task catches the exception and stores it in the future, so it is rethrown by
  // get() on this thread.
  auto fails = pool.enqueue([]() -> int { throw std::logic_error("bad task"); });
  EXPECT_EQ(42, sum.get());
  try {
    fails.get();
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("bad task", e.what());
  }
  // The worker survived the throwing task.
  EXPECT_EQ(7, pool.enqueue([] { return 7; }).get());
}

TEST(OrbiThreadPoolTest, StopWaitsForTheRunningTaskAndDropsThePendingOnes) {
  OrbiThreadPool pool(1);
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  // A plain bool is enough, because stop joins the worker that writes it before the test reads it.
  bool finished = false;
  auto running = pool.enqueue([&] {
    started.set_value();
    released.wait();
    finished = true;
  });
  // The only worker is held in the first task, so this one stays in the queue until stop drops it.
  auto pending = pool.enqueue([] { return 1; });
  // Without this wait, stop could come before the worker took the first task, and that task would
  // be dropped too.
  ASSERT_EQ(std::future_status::ready, started.get_future().wait_for(kGenerous));

  // stop blocks in join until the task is released, so it runs on another thread while this one
  // does the releasing.
  auto stopping = std::async(std::launch::async, [&pool] { pool.stop(); });
  // The stop cannot end while the task runs.
  EXPECT_EQ(std::future_status::timeout, stopping.wait_for(std::chrono::milliseconds(20)));
  release.set_value();
  ASSERT_EQ(std::future_status::ready, stopping.wait_for(kGenerous));
  EXPECT_TRUE(finished);
  running.get();
  try {
    pending.get();
    FAIL() << "a dropped task ran";
  } catch (const std::future_error& e) {
    EXPECT_EQ(std::future_errc::broken_promise, e.code());
  }
}

TEST(OrbiThreadPoolTest, QueueingOnAStoppedPoolThrows) {
  OrbiThreadPool pool(1);
  pool.stop();
  try {
    // The exception comes from post, straight to the caller, and not through a future.
    pool.enqueue([] {});
    FAIL() << "queued on a stopped pool";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("enqueue on stopped OrbiThreadPool", e.what());
  }
  pool.stop();  // a second stop does nothing
}

TEST(OrbiThreadPoolTest, DestructorWaitsForTheRunningTask) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Declared outside the block so that it outlives the pool and can be joined after the pool's
  // destructor has returned.
  std::thread releaser;
  {
    OrbiThreadPool pool(1);
    pool.enqueue([&] {
      started.set_value();
      released.wait();
      finished = true;
    });
    ASSERT_EQ(std::future_status::ready, started.get_future().wait_for(kGenerous));
    // Releasing from a second thread lets the destructor begin while the task may still be
    // waiting. Whichever comes first, finished must be true after the block.
    releaser = std::thread([&release] { release.set_value(); });
  }
  EXPECT_TRUE(finished);
  releaser.join();
}

TEST(OrbiThreadPoolTest, ATaskMayQueueTheNextOnItsOwnPool) {
  OrbiThreadPool pool(1);
  std::promise<int> second;
  // The inner enqueue takes the pool's mutex while the outer task is running, which would deadlock
  // if the worker held it during a task.
  pool.enqueue([&] { pool.enqueue([&] { second.set_value(2); }); });
  auto f = second.get_future();
  ASSERT_EQ(std::future_status::ready, f.wait_for(kGenerous));
  EXPECT_EQ(2, f.get());
}

}  // namespace
