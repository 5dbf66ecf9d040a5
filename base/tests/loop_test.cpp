// Task loop: order of immediate and delayed tasks, tasks that never run, the thread tables.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/MessageLoop.h"
#include "loop_test_support.h"
#include "platform/win/thread_name.h"

using namespace looptest;
using VurUrar::CMessageLoop;
using VurUrar::Time;

typedef std::vector<std::string> Events;

TEST(LoopOrder, EqualDelaysRunInPostingOrderAndShorterDelayPostedLaterRunsFirst) {
  FakeClock clock;
  Log log;
  ManualLoop loop;
  loop.PostTask(new RecordTask(&log, "a20"), 20);
  loop.PostTask(new RecordTask(&log, "b20"), 20);
  loop.PostTask(new RecordTask(&log, "c5"), 5);
  EXPECT_EQ(0, loop.DoWork());  // all three go to the heap

  Time next;
  EXPECT_EQ(0, loop.DoDelayedWork(&next));
  EXPECT_EQ(Time::Now() + 5, next);
  clock.Advance(5);
  EXPECT_EQ(1, loop.DoDelayedWork(&next));
  EXPECT_EQ(Events{"run c5"}, log.Take());
  EXPECT_EQ(Time::Now() + 15, next);
  clock.Advance(15);
  EXPECT_EQ(1, loop.DoDelayedWork(&next));
  EXPECT_EQ(1, loop.DoDelayedWork(&next));
  EXPECT_EQ(0, loop.DoDelayedWork(&next));
  EXPECT_TRUE(next.IsNull());
  EXPECT_EQ((Events{"run a20", "run b20"}), log.Take());
}

TEST(LoopOrder, OneImmediateTaskPerDoWorkAndDelaysOfZeroOrBelowAreImmediate) {
  FakeClock clock;
  Log log;
  ManualLoop loop;
  loop.PostTask(new RecordTask(&log, "1"), 0);
  loop.PostTask(new RecordTask(&log, "2"), -5);
  loop.PostTask(new RecordTask(&log, "3"), 0);
  for (const char* name : {"1", "2", "3"}) {
    EXPECT_EQ(1, loop.DoWork());
    EXPECT_EQ(Events{std::string("run ") + name}, log.Take());
  }
  EXPECT_EQ(0, loop.DoWork());
  Time next;
  EXPECT_EQ(0, loop.DoDelayedWork(&next));
  EXPECT_TRUE(next.IsNull());
}

TEST(LoopOrder, TaskPostedWhileATaskRunsRunsOnALaterCall) {
  FakeClock clock;
  Log log;
  ManualLoop loop;
  loop.PostTask(MakeTask([&] {
    log.Add("outer");
    CMessageLoop::Current()->PostTask(new RecordTask(&log, "inner"), 0);
  }));
  EXPECT_EQ(1, loop.DoWork());
  EXPECT_EQ(Events{"outer"}, log.Take());
  EXPECT_EQ(1, loop.DoWork());
  EXPECT_EQ(Events{"run inner"}, log.Take());
}

TEST(LoopOrder, DoWorkAnswersNoWorkOnlyAfterFindingTheIncomingQueueEmpty) {
  // A pump that clears its wake-up before DoWork and wakes again only on an answer of 1
  // relies on this: a task posted behind a delayed tail of the taken batch is still found.
  FakeClock clock;
  Log log;
  ManualLoop loop;
  loop.PostTask(new RecordTask(&log, "a"), 0);
  loop.PostTask(new RecordTask(&log, "tail"), 60000);
  EXPECT_EQ(1, loop.DoWork());
  EXPECT_EQ(Events{"run a"}, log.Take());
  loop.PostTask(new RecordTask(&log, "b"), 0);
  loop.PostTask(new RecordTask(&log, "c"), 0);
  EXPECT_EQ(1, loop.DoWork()) << "b waits in the incoming queue behind the delayed tail";
  EXPECT_EQ(Events{"run b"}, log.Take());
  EXPECT_EQ(1, loop.DoWork());
  EXPECT_EQ(Events{"run c"}, log.Take());
  EXPECT_EQ(0, loop.DoWork());
  EXPECT_TRUE(log.Take().empty()) << "the delayed tail is not due";
}

TEST(LoopOrder, HeapOrderComparesDueTimesThenSequenceAcrossWrap) {
  typedef CMessageLoop::PendingTask P;
  struct Case {
    int64_t timeA, timeB;
    int32_t seqA, seqB;
    bool aRunsAfterB;
  } cases[] = {
      {10, 20, 5, 1, false},  // earlier due time runs first
      {20, 10, 1, 5, true},
      {10, 10, 1, 2, false},  // equal times: lower sequence first
      {10, 10, 2, 1, true},
      {10, 10, INT_MAX, INT_MIN, false},  // counter wrapped: INT_MIN was given after INT_MAX
      {10, 10, INT_MIN, INT_MAX, true},
  };
  for (const Case& c : cases) {
    P a(nullptr, Time(c.timeA)), b(nullptr, Time(c.timeB));
    a.sequence_num = c.seqA;
    b.sequence_num = c.seqB;
    EXPECT_EQ(c.aRunsAfterB, a < b) << c.timeA << " " << c.timeB << " " << c.seqA << " " << c.seqB;
  }
}

TEST(LoopLifecycle, TaskPostedAfterRunReturnedIsDeletedUnrun) {
  Log log;
  CMessageLoop loop;
  loop.PostTask(new RecordTask(&log, "before"), 0);
  loop.PostTask(new CMessageLoop::QuitTask, 0);
  loop.Run();
  EXPECT_EQ(Events{"run before"}, log.Take());
  loop.PostTask(new RecordTask(&log, "after"), 0);
  EXPECT_EQ(Events{"del after"}, log.Take());  // deleted at once
  loop.PostTask(nullptr, 0);                   // accepted and ignored
  EXPECT_EQ(0, loop.IsQuit());
}

TEST(LoopLifecycle, DestructionDeletesImmediateTasksInPostingOrderThenDelayedEarliestFirst) {
  FakeClock clock;
  Log log;
  {
    ManualLoop loop;
    loop.PostTask(new RecordTask(&log, "i1"), 0);
    loop.PostTask(new RecordTask(&log, "d30"), 30);
    loop.PostTask(new RecordTask(&log, "i2"), 0);
    loop.PostTask(new RecordTask(&log, "d10"), 10);
    loop.PostTask(nullptr, 0);
    loop.PostTask(new RecordTask(&log, "d10b"), 10);
    loop.PostTask(new RecordTask(&log, "i3"), -1);
  }
  EXPECT_EQ((Events{"del i1", "del i2", "del i3", "del d10", "del d10b", "del d30"}), log.Take());
}

namespace {
// A task whose destructor posts another task to the loop being destroyed.
class ReposterTask : public VurUrar::CTask {
 public:
  ReposterTask(Log* log, CMessageLoop* loop) : log_(log), loop_(loop) {}
  ~ReposterTask() override {
    log_->Add("del reposter");
    loop_->PostTask(new RecordTask(log_, "posted-from-dtor"), 0);
  }
  void Run() override { log_->Add("run reposter"); }

 private:
  Log* log_;
  CMessageLoop* loop_;
};
}  // namespace

TEST(LoopLifecycle, TasksPostedByDestructorsDuringDestructionAreDeletedToo) {
  Log log;
  {
    CMessageLoop loop;
    loop.PostTask(new ReposterTask(&log, &loop), 0);
  }
  EXPECT_EQ((Events{"del reposter", "del posted-from-dtor"}), log.Take());
}

TEST(LoopLifecycle, DestroySubscribersRunByGroupBeforeTasksAreDeleted) {
  Log log;
  {
    CMessageLoop loop;
    loop.PostTask(new RecordTask(&log, "pending"), 0);
    loop.SubscribeOnDestroy([&] { log.Add("group2"); }, 2);
    loop.SubscribeOnDestroy([&] { log.Add("group1-a"); }, 1);
    loop.SubscribeOnDestroy([&] { log.Add("group1-b"); }, 1);
    boost::signals2::connection c = loop.SubscribeOnDestroy([&] { log.Add("gone"); }, 0);
    c.disconnect();
  }
  EXPECT_EQ((Events{"group1-a", "group1-b", "group2", "del pending"}), log.Take());
}

TEST(LoopTables, CurrentAndSelfFollowConstructionAndDestruction) {
  const uint32_t me = GetCurrentThreadId();
  EXPECT_EQ(nullptr, CMessageLoop::Current());
  {
    CMessageLoop loop;
    EXPECT_EQ(&loop, CMessageLoop::Current());
    EXPECT_EQ(&loop, CMessageLoop::Self(me));
    EXPECT_EQ(&loop, CMessageLoop::Self());
    CMessageLoop* seenFromOther = &loop;
    CMessageLoop* selfOnOther = &loop;
    std::thread([&] {
      seenFromOther = CMessageLoop::Self(me);
      selfOnOther = CMessageLoop::Self();  // no entry and no current loop on that thread
    }).join();
    EXPECT_EQ(&loop, seenFromOther);
    EXPECT_EQ(nullptr, selfOnOther);
  }
  EXPECT_EQ(nullptr, CMessageLoop::Current());
  EXPECT_EQ(nullptr, CMessageLoop::Self(me));
  EXPECT_EQ(nullptr, CMessageLoop::Self(0xFFFFFFF0u));  // never registered
}

TEST(LoopRun, QuitTaskFromAnotherThreadStopsRunAndDelayedTasksRunOnTime) {
  Log log;
  std::atomic<CMessageLoop*> loopPtr{nullptr};
  VurUrar::CWaitableEvent ready;
  std::thread t([&] {
    CMessageLoop loop;
    loop.PostTask(MakeTask([&] { log.Add("delayed"); }), 1);
    loop.PostTask(MakeTask([&] {
      loopPtr = CMessageLoop::Current();
      ready.Signal();
    }));
    loop.Run();
    log.Add("returned");
  });
  ASSERT_EQ(1, ready.Wait());
  // The delayed task runs before the quit: post the quit from the delayed task's successor.
  loopPtr.load()->PostTask(MakeTask([&] { log.Add("ping"); }), 3);
  loopPtr.load()->PostTask(new CMessageLoop::QuitTask, 5);
  t.join();
  EXPECT_EQ((Events{"delayed", "ping", "returned"}), log.Take());
}

// A loop that counts how often its pump asks for delayed work.
class CountingLoop : public CMessageLoop {
 public:
  using CMessageLoop::CMessageLoop;
  int DoDelayedWork(Time* next) override {
    ++delayedCalls;
    return CMessageLoop::DoDelayedWork(next);
  }
  int delayedCalls = 0;
};

TEST(LoopRun, EachPumpSleepsUntilADelayedTaskIsDueInsteadOfPollingForIt) {
  for (auto type : {CMessageLoop::TYPE_DEFAULT, CMessageLoop::TYPE_IO, CMessageLoop::TYPE_UI}) {
    SCOPED_TRACE(static_cast<int>(type));
    CountingLoop loop(type);
    bool ran = false;
    // Three tasks a few milliseconds apart: each wait ends at its due time, not before it, so
    // the pump asks a few times per task (and not thousands of times in the last millisecond).
    for (int ms : {4, 8, 12}) loop.PostTask(MakeTask([&ran] { ran = true; }), ms);
    loop.PostTask(new CMessageLoop::QuitTask, 16);
    loop.Run();
    EXPECT_TRUE(ran);
    EXPECT_LT(loop.delayedCalls, 40);
  }
}

TEST(LoopRun, ExceptionEscapingATaskIsReportedAndTheLoopGoesOn) {
  static std::vector<std::string>* reported = new std::vector<std::string>;
  reported->clear();
  CMessageLoop::SetExceptionReporter([](const char* what) { reported->push_back(what); });
  Log log;
  CMessageLoop loop;
  loop.PostTask(MakeTask([] { throw std::runtime_error("boom"); }));
  loop.PostTask(new RecordTask(&log, "next"));
  loop.PostTask(new CMessageLoop::QuitTask);
  loop.Run();
  CMessageLoop::SetExceptionReporter(nullptr);
  EXPECT_EQ(std::vector<std::string>{"boom"}, *reported);
  EXPECT_EQ(Events{"run next"}, log.Take());
}

TEST(LoopRun, PostsFromManyThreadsAllRunOnce) {
  std::atomic<int> ran{0};
  CMessageLoop loop;
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p)
    posters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) loop.PostTask(MakeTask([&] { ++ran; }), 0);
    });
  std::thread joiner([&] {
    for (auto& t : posters) t.join();
    loop.PostTask(new CMessageLoop::QuitTask, 0);
  });
  loop.Run();
  joiner.join();
  EXPECT_EQ(8000, ran.load());
}

TEST(LoopRun, BurstsFromManyThreadsOntoAnIdleLoopAllRun) {
  // Each burst meets a loop that has gone idle; only the post that finds the queue empty wakes
  // it, and every task of the burst must still run.  The tasks own what they count on, so
  // that a loop left running after a failed burst never writes into this test's frame.
  struct Burst {
    std::atomic<int> left{0};
    VurUrar::CWaitableEvent done{0, 0};
  };
  auto state = std::make_shared<Burst>();
  auto* loop = new CMessageLoop;
  std::thread runner([loop] { loop->Run(); });
  bool allRan = true;
  for (int burst = 0; burst < 100 && allRan; ++burst) {
    state->left = 4 * 50;
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; ++p)
      posters.emplace_back([loop, state] {
        for (int i = 0; i < 50; ++i)
          loop->PostTask(MakeTask([state] {
                           if (--state->left == 0) state->done.Signal();
                         }),
                         0);
      });
    for (auto& t : posters) t.join();
    allRan = state->done.TimedWait(10000) == 1;
    EXPECT_TRUE(allRan) << "burst " << burst << ", tasks left " << state->left.load();
  }
  if (!allRan) {
    runner.detach();  // the loop sleeps for good: leave it, and what its tasks own, to the
                      // process's end
    return;
  }
  loop->PostTask(MakeTask([loop] { loop->Quit(); }), 0);  // Quit on the loop's own thread
  runner.join();
  delete loop;
}
