// Timers on the UI loop under an injected clock: order, erasure, and the loop's end.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/MessageLoop.h"
#include "platform/zentcommon/ZentTimer.h"

namespace {

// Drives timers on a real UI message loop while time moves only where a test moves it. This
// variable is the clock in milliseconds that the fixture installs; Advance adds to it and asks for
// a timer check. RunScript queues its steps one after another, so callbacks set off by one step
// can run before the next. Recorder notes each call with its id, and timers also with the time, so
// tests compare order and moment as plain strings. The loop must exist before a timer is set,
// since timers belong to the current thread's loop.
uint64_t g_now = 0;

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Due times in the tests count from 1000, so a delay of 30 is due at 1030.
    g_now = 1000;
    ZentTimer::SetClockForTesting([] { return g_now; });
  }
  void TearDown() override { ZentTimer::SetClockForTesting(nullptr); }

  // Runs each step on a turn of its own, after what the step before queued, then ends the
  // loop (a loop runs once).
  static void RunScript(VurUrar::CMessageLoop& loop, std::vector<std::function<void()>> steps) {
    // The steps are shared because each task creates its successor; the list lives as long as a
    // task still refers to it.
    auto shared = std::make_shared<std::vector<std::function<void()>>>(std::move(steps));
    loop.PostTask(new StepTask(shared, 0), 0);
    loop.Run();
  }
  // A step that moves the clock and lets the loops look at their timers.
  static std::function<void()> Advance(uint64_t ms) {
    return [ms] {
      g_now += ms;
      ZentTimer::CheckNow();
    };
  }

 private:
  class StepTask : public VurUrar::CTask {
   public:
    StepTask(std::shared_ptr<std::vector<std::function<void()>>> steps, size_t index)
        : m_steps(std::move(steps)), m_index(index) {}
    void Run() override {
      (*m_steps)[m_index]();
      VurUrar::CMessageLoop* loop = VurUrar::CMessageLoop::Current();
      // The next task is queued only after the step has run, so it lines up behind whatever the
      // step queued. The quit task follows the last step in the same way, so timers which that
      // step made due still fire.
      if (m_index + 1 < m_steps->size()) {
        loop->PostTask(new StepTask(m_steps, m_index + 1), 0);
      } else {
        loop->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
      }
    }

   private:
    std::shared_ptr<std::vector<std::function<void()>>> m_steps;
    size_t m_index;
  };
};

struct Recorder {
  std::vector<std::string> fired;
  std::vector<UINT> erasedOnFire;  // ids to erase when the first timer fires
  // A test that fills erasedOnFire must set this first, as OnTimer hands it to the erase call.
  CZentTimerCallback<Recorder>* self = nullptr;
  void OnTimer(UINT id) {
    fired.push_back("timer " + std::to_string(id) + " at " + std::to_string(g_now));
    for (UINT victim : erasedOnFire) ZentTimer::EraseTimerCallback(self, victim);
    erasedOnFire.clear();
  }
  void OnAsyncCallback(UINT id) { fired.push_back("async " + std::to_string(id)); }
};

TEST_F(TimerTest, DueTimersFireInDueOrderOnTheLoopAndIntervalsKeepTheirPhase) {
  VurUrar::CMessageLoopUI loop;
  Recorder r;
  CZentTimerCallback<Recorder> cb(&r);
  // At 1100 the interval has missed 1030, 1060 and 1090 but fires once. Its next time is 1120,
  // four periods after 1000, and not 1130.
  ASSERT_EQ(S_OK, ZentTimer::SetInterval(30, &cb, 1));
  ASSERT_EQ(S_OK, ZentTimer::SetTimeout(50, &cb, 2));
  ASSERT_EQ(S_OK, ZentTimer::SetTimeout(50, &cb, 3));  // same due time: setting order
  EXPECT_TRUE(r.fired.empty()) << "never inside the call that set it";

  size_t left = 0;
  RunScript(loop,
            {Advance(29), [&] { EXPECT_TRUE(r.fired.empty()); },
             Advance(71),  // now 1100: interval due 1030 (fires once, next 1120), timeouts due 1050
             Advance(20),  // now 1120
             [&] {
               // Read while the interval is still set, so it is the one timer left; the second
               // erase below finds nothing and answers S_FALSE.
               left = ZentTimer::TimerCountForTesting();
               EXPECT_EQ(S_OK, ZentTimer::EraseTimerCallback(&cb, 1));
               EXPECT_EQ(S_FALSE, ZentTimer::EraseTimerCallback(&cb, 1));
             },
             Advance(1000)});
  const std::vector<std::string> expected = {"timer 1 at 1100", "timer 2 at 1100",
                                             "timer 3 at 1100", "timer 1 at 1120"};
  EXPECT_EQ(expected, r.fired);
  EXPECT_EQ(1u, left) << "timeouts go once fired";
}

TEST_F(TimerTest, AnErasedTimerNeverFiresEvenWhenErasedByACallbackOfTheSameTurn) {
  VurUrar::CMessageLoopUI loop;
  Recorder r;
  CZentTimerCallback<Recorder> cb(&r);
  r.self = &cb;
  r.erasedOnFire = {6};
  // The due times are 1010 for timer 5 and 1020 for timer 6, and both have passed at 1050. Timer 5
  // goes first and erases 6 before its turn comes.
  ZentTimer::SetTimeout(10, &cb, 5);
  ZentTimer::SetInterval(20, &cb, 6);  // due in the same turn as 5, after it
  ZentTimer::SetTimeout(10, &cb, 7);
  ZentTimer::EraseTimerCallback(&cb, 7);
  RunScript(loop, {Advance(50),
                   [&] {
                     EXPECT_EQ(std::vector<std::string>{"timer 5 at 1050"}, r.fired);
                     // Setting a pair again replaces its timer.
                     ZentTimer::SetTimeout(10, &cb, 8);
                     // Set at 1050, this moves the due time from 1060 to 1090, so the check at
                     // 1070 finds nothing and the one at 1090 fires.
                     ZentTimer::SetTimeout(40, &cb, 8);
                   },
                   Advance(20), [&] { EXPECT_EQ(1u, r.fired.size()); }, Advance(20)});
  EXPECT_EQ((std::vector<std::string>{"timer 5 at 1050", "timer 8 at 1090"}), r.fired);
}

TEST_F(TimerTest, TimersGoWithTheirLoopAndWithTheirCallbackObject) {
  Recorder r;
  CZentTimerCallback<Recorder> cb(&r);
  {
    VurUrar::CMessageLoopUI loop;
    ZentTimer::SetInterval(10, &cb, 1);
    EXPECT_EQ(1u, ZentTimer::TimerCountForTesting());
  }
  EXPECT_EQ(0u, ZentTimer::TimerCountForTesting()) << "the loop's end took its timers";
  VurUrar::CMessageLoopUI next;
  // A second loop on the same thread must not inherit the interval, even with the clock far past
  // its due time.
  RunScript(next, {Advance(100)});
  EXPECT_TRUE(r.fired.empty());

  {
    Recorder gone;
    // Declared after gone, so it is destroyed first and erases its timer while the recorder still
    // exists.
    CZentTimerCallback<Recorder> goneCb(&gone);
    ZentTimer::SetInterval(10, &goneCb, 1);
  }
  EXPECT_EQ(0u, ZentTimer::TimerCountForTesting()) << "a destroyed callback erased its timers";
  EXPECT_EQ(E_FAIL, [&] {
    HRESULT hr = S_OK;
    // The join comes before hr is read, so the result of the other thread is complete by then.
    std::thread([&] { hr = ZentTimer::SetTimeout(1, &cb, 1); }).join();
    return hr;
  }()) << "a thread without a loop has no timers";
}

TEST_F(TimerTest, AsyncCallbacksRunOnALaterTurnOnceUnlessErased) {
  VurUrar::CMessageLoopUI loop;
  Recorder r;
  CZentAsyncCallback<Recorder> cb(&r);
  // Setting the same id twice leaves one pending call, so async 1 appears once.
  EXPECT_EQ(S_OK, ZentTimer::SetAsyncCallback(&cb, 1));
  EXPECT_EQ(S_FALSE, ZentTimer::SetAsyncCallback(&cb, 1)) << "already waiting";
  EXPECT_EQ(S_OK, ZentTimer::SetAsyncCallback(&cb, 2));
  EXPECT_EQ(S_OK, ZentTimer::SetAsyncCallback(&cb, 3));
  EXPECT_EQ(S_OK, ZentTimer::EraseAsyncCallback(&cb, 2));
  EXPECT_TRUE(r.fired.empty());
  RunScript(loop, {[&] {
                     EXPECT_EQ((std::vector<std::string>{"async 1", "async 3"}), r.fired);
                     ZentTimer::SetAsyncCallback(&cb, 4);
                     // Without an id this erases everything waiting for the callback. The empty
                     // step after it gives async 4 a turn in which it would have run.
                     ZentTimer::EraseAsyncCallback(&cb);
                   },
                   [] {}});
  EXPECT_EQ(2u, r.fired.size());
}

}  // namespace
