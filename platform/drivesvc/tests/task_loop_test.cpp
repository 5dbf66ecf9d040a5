// The loop that runs the service's answers and each SDK's callbacks: a post reaches a waiting
// loop whatever it waits for, and posts made while a task runs are all run, in order.
#include "platform/drivesvc/TaskLoop.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace {

using drivesvc::TaskLoop;
using std::chrono::hours;
using std::chrono::milliseconds;
constexpr auto kWait = std::chrono::seconds(20);

// The loop waits for a timer far ahead (an SDK's request timeout); what is posted before that
// timer is due runs when it is due, not when the timer is.
TEST(TaskLoopTest, ATaskDueBeforeTheAwaitedTimerRunsWithoutWaitingForIt) {
  struct Case {
    const char* what;
    milliseconds delay;
  };
  for (const Case& c : {Case{"now", milliseconds(0)}, Case{"soon", milliseconds(1)}}) {
    SCOPED_TRACE(c.what);
    TaskLoop loop("test");
    std::promise<void> farRan;
    loop.post([&farRan] { farRan.set_value(); }, hours(1));
    // A second task behind the first timer: the loop goes on waiting for the first.
    loop.post([] {}, hours(2));
    loop.drain();  // the loop is waiting for the timer now (or about to)
    std::promise<void> ran;
    loop.post([&ran] { ran.set_value(); }, c.delay);
    EXPECT_EQ(std::future_status::ready, ran.get_future().wait_for(kWait));
    EXPECT_EQ(std::future_status::timeout, farRan.get_future().wait_for(milliseconds(0)));
  }
}

TEST(TaskLoopTest, PostsMadeWhileATaskRunsAllRunInPostingOrder) {
  TaskLoop loop("test");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  loop.post([&started, released] {
    started.set_value();
    released.wait();
  });
  ASSERT_EQ(std::future_status::ready, started.get_future().wait_for(kWait));
  std::vector<int> order;
  std::promise<void> last;
  for (int i = 0; i < 100; ++i) loop.post([&order, i] { order.push_back(i); });
  // A timer posted among them must not hold back the ones after it.
  loop.post([&order] { order.push_back(-1); }, hours(1));
  loop.post([&last] { last.set_value(); });
  release.set_value();
  ASSERT_EQ(std::future_status::ready, last.get_future().wait_for(kWait));
  ASSERT_EQ(100u, order.size());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(i, order[i]);
}

}  // namespace
