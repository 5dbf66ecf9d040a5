// The job queue: start order and threads with the limit 1, the order of the end's steps for
// a wrapped job and for the initial listing job, failures, the drained and failed streams,
// cancelled pending jobs (their requester hears 81000300), and a queue that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudCodes.h"
#include "cloud/JobQueue.h"
#include "cloud/RetryControl.h"
#include "cloud/ServerRepoAction.h"
#include "FakeCloudSdk.h"
#include "platform/orbicore/Logger.h"

using namespace ServerRepoAction;

namespace {

using Log = std::vector<std::string>;

class JobQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setCloudSdkForTesting(sdk_);
    setRetryRecord(std::make_shared<RetryControlMgr>());
    Logger::setSink([](const std::string&) {});
  }
  void TearDown() override {
    queue_.reset();
    setCloudSdkForTesting(nullptr);
    setRetryRecord(nullptr);
    Logger::setSink(nullptr);
  }

  // A make-directory job with the requester's handlers, wrapped in retry control.
  std::shared_ptr<MakeDirAction> Request(const std::string& name, Log* log) {
    auto job = std::make_shared<MakeDirAction>("P", name);
    job->asObservable().subscribe(
        nullptr,
        [log, name, job](std::exception_ptr) {
          log->push_back(name + " failed " + std::to_string(engineCodeOf(*job)));
        },
        [log, name] { log->push_back(name + " done"); });
    return job;
  }
  JobQueue::JobPtr Wrap(const std::shared_ptr<NetReqAction>& job) {
    return std::make_shared<RetryControlReq>(job);
  }
  std::vector<std::string> Started() {
    std::vector<std::string> names;
    for (const auto& c : sdk_->calls()) names.push_back(c.args.size() > 1 ? c.args[1] : c.op);
    return names;
  }

  std::shared_ptr<FakeCloudSdk> sdk_ = std::make_shared<FakeCloudSdk>();
  std::shared_ptr<JobQueue> queue_ = std::make_shared<JobQueue>(1);
};

TEST_F(JobQueueTest, LimitOneStartsJobsInOrderEachOnTheThreadThatEndedThePrevious) {
  Log log;
  sdk_->createdDir = std::make_shared<tavlen::lite::DirItem>();
  for (const char* name : {"A", "B", "C"}) {
    queue_->enqueue(Wrap(Request(name, &log)));
  }
  // A started at once on this thread; B and C wait.
  EXPECT_EQ(Log{"A"}, Started());
  EXPECT_EQ(2u, queue_->pendingCount());

  // Each end is delivered on a thread of its own; the next start happens inside it.
  sdk_->answerOnThread(0);
  EXPECT_EQ((Log{"A", "B"}), Started());
  sdk_->answerOnThread(0);
  EXPECT_EQ((Log{"A", "B", "C"}), Started());
  sdk_->answer(0);
  EXPECT_EQ((Log{"A done", "B done", "C done"}), log);
  EXPECT_EQ(0, queue_->runningCount());
}

TEST_F(JobQueueTest, BodiesRunOnTheThreadThatDeliveredThePreviousEnd) {
  // The fake records nothing about threads, so a job of the test's own notes it.
  struct Probe : JobQueue::JobBase {
    explicit Probe(std::vector<std::thread::id>* on) : on(on) {}
    rx::observable<JobQueue::Void> run() override {
      auto* self = this;
      return rx::observable<>::create<JobQueue::Void>([self](rx::subscriber<JobQueue::Void> s) {
        self->on->push_back(std::this_thread::get_id());
        self->end = s;
      });
    }
    std::vector<std::thread::id>* on;
    rx::subscriber<JobQueue::Void> end =
        rx::make_subscriber<JobQueue::Void>(nullptr, nullptr, nullptr);
  };
  std::vector<std::thread::id> on;
  auto a = std::make_shared<Probe>(&on), b = std::make_shared<Probe>(&on),
       c = std::make_shared<Probe>(&on);
  queue_->enqueue(a);
  queue_->enqueue(b);
  queue_->enqueue(c);
  ASSERT_EQ(1u, on.size());
  EXPECT_EQ(std::this_thread::get_id(), on[0]);
  std::thread ta([a] { a->end.on_completed(); });
  const auto idA = ta.get_id();
  ta.join();
  std::thread tb([b] { b->end.on_error(rx::make_coded_error(5)); });
  const auto idB = tb.get_id();
  tb.join();
  ASSERT_EQ(3u, on.size());
  EXPECT_EQ(idA, on[1]);
  EXPECT_EQ(idB, on[2]);  // a failure starts the next job just as a completion does
  c->end.on_completed();
}

TEST_F(JobQueueTest, WrappedJobRequesterRunsBeforeTheNextJobStarts) {
  Log log;
  auto a = Request("A", &log);
  auto b = Request("B", &log);
  a->asObservable().subscribe(nullptr, nullptr, [this, &log] {
    log.push_back("after A: started " + std::to_string(sdk_->calls().size()));
  });
  queue_->enqueue(Wrap(a));
  queue_->enqueue(Wrap(b));
  sdk_->answer(0);
  EXPECT_EQ((Log{"A done", "after A: started 1"}), log);
  EXPECT_EQ((Log{"A", "B"}), Started());
  sdk_->answer(0);
}

// A job queued behind another is started by the thread that waits for it (a transfer lane's
// worker) when that thread takes the start, not by the thread on which the job before ended;
// a job enqueued on its waiter's own thread, or one whose waiter does not take it, starts
// where the queue schedules it.
TEST_F(JobQueueTest, AQueuedJobsStartGoesToItsWaiterWhenTheWaiterTakesIt) {
  struct Case {
    const char* name;
    bool waiterTakes;
    bool waiterIsEnqueuer;
    Log startedAfterAsEnd;  // the calls made once A's end was delivered on a thread of its own
  };
  const Case cases[] = {
      {"taken by the waiter", true, false, Log{"A"}},
      {"waiter declines", false, false, Log{"A", "B"}},
      {"waiter is the ending thread's enqueuer", true, true, Log{"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk_ = std::make_shared<FakeCloudSdk>();
    setCloudSdkForTesting(sdk_);
    sdk_->createdDir = std::make_shared<tavlen::lite::DirItem>();
    queue_ = std::make_shared<JobQueue>(1);
    Log log;
    auto a = Request("A", &log);
    auto b = Request("B", &log);
    std::function<void()> handed;
    int offers = 0;
    b->startOnWaiter = [&](std::function<void()>& start) {
      ++offers;
      if (!c.waiterTakes) return false;
      handed = std::move(start);
      return true;
    };
    if (c.waiterIsEnqueuer) {
      // B waits on the thread that delivers A's end: nothing to hand over.
      queue_->enqueue(Wrap(a));
      std::thread t([&] {
        b->waiter = std::this_thread::get_id();
        queue_->enqueue(Wrap(b));
        EXPECT_EQ(Log{"A"}, Started());
        sdk_->answer(0);
      });
      t.join();
      EXPECT_EQ(c.startedAfterAsEnd, Started());
    } else {
      // The waiter stays parked until A's end was delivered, then runs what it was handed.
      std::promise<void> go;
      std::shared_future<void> released = go.get_future().share();
      std::thread waiter([&, released] {
        released.wait();
        if (handed) handed();
      });
      b->waiter = waiter.get_id();
      queue_->enqueue(Wrap(a));
      queue_->enqueue(Wrap(b));
      sdk_->answerOnThread(0);
      EXPECT_EQ(c.startedAfterAsEnd, Started());
      EXPECT_EQ(1, queue_->runningCount());  // B holds the slot, handed or started
      go.set_value();
      waiter.join();
      EXPECT_EQ((Log{"A", "B"}), Started());
    }
    EXPECT_EQ(c.waiterIsEnqueuer ? 0 : 1, offers);
    sdk_->answer(0);
    EXPECT_EQ((Log{"A done", "B done"}), log);
    EXPECT_EQ(0, queue_->runningCount());
  }
}

TEST_F(JobQueueTest, InitialListingJobStartsTheNextBeforeItsRequesterRuns) {
  Log log;
  auto init = std::make_shared<InitSyncAction>("ROOT", false);
  init->asObservable().subscribe(nullptr, nullptr, [this, &log] {
    log.push_back("init done: calls " + std::to_string(sdk_->calls().size()));
  });
  queue_->enqueue(init);
  queue_->enqueue(Wrap(Request("B", &log)));
  sdk_->numberDone(3, "", true, 0);
  sdk_->listDone("", true, OrbiTavlenDataFromNone, 0);
  // count, list, then B's createDir: B was started before the init requester ran.
  EXPECT_EQ(Log{"init done: calls 3"}, log);
  sdk_->answer(0);
}

TEST_F(JobQueueTest, FailedJobsReachFinishedAndFailedAndDrainedOnlyAtTheEnd) {
  Log log;
  std::vector<int> finishedCodes, failedCodes;
  int drained = 0;
  queue_->finished.get_observable().subscribe(
      [&](const JobQueue::Outcome& o) { finishedCodes.push_back(rx::code_of(o.second, 0)); },
      nullptr, nullptr);
  queue_->failed.get_observable().subscribe(
      [&](const JobQueue::Outcome& o) { failedCodes.push_back(rx::code_of(o.second, 0)); }, nullptr,
      nullptr);
  queue_->drained.get_observable().subscribe([&](const JobQueue::Void&) { ++drained; }, nullptr,
                                             nullptr);

  queue_->enqueue(Wrap(Request("A", &log)));
  queue_->enqueue(Wrap(Request("B", &log)));
  sdk_->answer(1234);
  EXPECT_EQ(0, drained);  // B is running
  sdk_->answer(0);
  EXPECT_EQ((Log{"A failed 83001234", "B done"}), log);
  EXPECT_EQ((std::vector<int>{1234, 0}), finishedCodes);
  EXPECT_EQ(std::vector<int>{1234}, failedCodes);
  EXPECT_EQ(1, drained);
}

TEST_F(JobQueueTest, AJobEndingInsideItsStartFreesItsSlotForTheNextAtOnce) {
  struct Instant : JobQueue::JobBase {
    Instant(Log* log, std::string name) : log(log), name(std::move(name)) {}
    rx::observable<JobQueue::Void> run() override {
      auto* self = this;
      return rx::observable<>::create<JobQueue::Void>([self](rx::subscriber<JobQueue::Void> s) {
        self->log->push_back(self->name);
        s.on_completed();
      });
    }
    Log* log;
    std::string name;
  };
  Log log;
  auto blocker = Request("A", &log);
  queue_->enqueue(Wrap(blocker));
  queue_->enqueue(std::make_shared<Instant>(&log, "B"));
  queue_->enqueue(std::make_shared<Instant>(&log, "C"));
  EXPECT_TRUE(log.empty());
  sdk_->answer(0);  // A ends; B and C start and end one after another on this thread
  EXPECT_EQ((Log{"A done", "B", "C"}), log);
  EXPECT_EQ(0, queue_->runningCount());
}

TEST_F(JobQueueTest, LimitZeroNeverStartsAJob) {
  Log log;
  auto closed = std::make_shared<JobQueue>(0);
  closed->enqueue(Wrap(Request("A", &log)));
  EXPECT_TRUE(sdk_->calls().empty());
  EXPECT_EQ(1u, closed->pendingCount());
}

TEST_F(JobQueueTest, CancelledPendingJobIsNotRunAndItsRequesterHearsCancelled) {
  Log log;
  queue_->enqueue(Wrap(Request("A", &log)));
  auto b = Request("B", &log);
  queue_->enqueue(Wrap(b));
  queue_->enqueue(Wrap(Request("C", &log)));
  b->requestCancel();
  sdk_->answer(0);
  // B dropped at the head, C taken in the same pass.
  EXPECT_EQ((Log{"A", "C"}), Started());
  EXPECT_EQ((Log{"A done", "B failed " + std::to_string(cloudcode::kCancelled)}), log);
  EXPECT_TRUE(b->wasDropped());
  sdk_->answer(0);
  EXPECT_EQ("C done", log.back());
}

TEST_F(JobQueueTest, DestroyedQueueCancelsPendingJobsAndIgnoresTheRunningJobsLaterEnd) {
  Log log;
  queue_->enqueue(Wrap(Request("A", &log)));
  queue_->enqueue(Wrap(Request("B", &log)));
  queue_.reset();
  EXPECT_EQ(Log{"B failed " + std::to_string(cloudcode::kCancelled)}, log);
  sdk_->answer(0);  // A's end reaches its requester; the end hook finds no queue
  EXPECT_EQ("A done", log.back());
  EXPECT_EQ(Log{"A"}, Started());
}

// Nobody but the queue holds the running job, and the queue goes away: it is destroyed at once
// (the job's end hooks and the queue's observer hold it weakly), and the job's later end, on an
// SDK thread, touches nothing of it.
TEST_F(JobQueueTest, ARunningJobDoesNotKeepItsQueueAliveAndItsLaterEndLeavesTheQueueAlone) {
  // Made without make_shared, so that the queue's memory goes with it: a hook that kept a plain
  // pointer would read freed memory, which the sanitizer build reports.
  queue_ = std::shared_ptr<JobQueue>(new JobQueue(1));
  Log log;
  queue_->enqueue(Wrap(Request("A", &log)));
  queue_->enqueue(Wrap(Request("B", &log)));
  std::weak_ptr<JobQueue> watch = queue_;
  queue_.reset();
  EXPECT_TRUE(watch.expired());
  sdk_->answerOnThread(0);
  EXPECT_EQ((Log{"B failed " + std::to_string(cloudcode::kCancelled), "A done"}), log);
}

// The requester keeps nothing of its job and the SDK answers twice: the job lives until the SDK
// lets go of its callback, the second answer changes nothing, and the next job starts once.
TEST_F(JobQueueTest, ASecondAnswerAfterTheEndFindsTheJobAliveAndChangesNothing) {
  std::vector<std::string> lines;
  Logger::setSink([&lines](const std::string& line) { lines.push_back(line); });
  Log log;
  std::weak_ptr<JobQueue::JobBase> first, second;
  {
    auto a = std::make_shared<MakeDirAction>("P", "A");
    a->asObservable().subscribe(
        nullptr, [&log](std::exception_ptr e) { log.push_back("A failed " + rx::what_of(e)); },
        [&log] { log.push_back("A done"); });
    auto b = std::make_shared<DownloadAction>(std::make_shared<tavlen::lite::FileItem>());
    b->asObservable().subscribe(
        nullptr, [&log](std::exception_ptr e) { log.push_back("B failed " + rx::what_of(e)); },
        [&log] { log.push_back("B done"); });
    first = queue_->enqueue(Wrap(a));
    second = queue_->enqueue(Wrap(b));
  }
  sdk_->answerTwice(31, 0);  // a failure, then a late success
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(Log{"A failed 31"}, log);
  EXPECT_EQ((std::vector<std::string>{"ServerRepo::makeDir - errorcode:31"}), lines);
  sdk_->answerTwice(0, 32);  // a success, then a late failure
  EXPECT_TRUE(second.expired());
  EXPECT_EQ((Log{"A failed 31", "B done"}), log);
  EXPECT_EQ(2u, lines.size());
  EXPECT_EQ(2u, sdk_->calls().size());
  EXPECT_EQ(0u, sdk_->pendingCount());
}

TEST_F(JobQueueTest, EnqueueAfterShutdownDropsTheJobAtOnce) {
  Log log;
  queue_->shutdown();
  queue_->enqueue(Wrap(Request("A", &log)));
  EXPECT_TRUE(sdk_->calls().empty());
  EXPECT_EQ(Log{"A failed " + std::to_string(cloudcode::kCancelled)}, log);
}

TEST_F(JobQueueTest, ManyThreadsEnqueueingAndEndingKeepTheLimitAndRunEachJobOnce) {
  // Each job ends on a thread of its own, started from its body.
  struct Counted : JobQueue::JobBase {
    Counted(std::atomic<int>* active, std::atomic<int>* peak, std::atomic<int>* runs,
            std::vector<std::thread>* threads, std::mutex* lock)
        : active(active), peak(peak), runs(runs), threads(threads), lock(lock) {}
    rx::observable<JobQueue::Void> run() override {
      auto* self = this;
      return rx::observable<>::create<JobQueue::Void>([self](rx::subscriber<JobQueue::Void> s) {
        ++*self->runs;
        const int now = ++*self->active;
        int seen = self->peak->load();
        while (now > seen && !self->peak->compare_exchange_weak(seen, now)) {
        }
        std::lock_guard<std::mutex> g(*self->lock);
        self->threads->emplace_back([self, s] {
          --*self->active;
          s.on_completed();
        });
      });
    }
    std::atomic<int>*active, *peak, *runs;
    std::vector<std::thread>* threads;
    std::mutex* lock;
  };
  auto queue = std::make_shared<JobQueue>(3);
  std::atomic<int> active{0}, peak{0}, runs{0}, ended{0};
  std::vector<std::thread> enders;
  std::mutex lock;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto job = std::make_shared<Counted>(&active, &peak, &runs, &enders, &lock);
        job->asObservable().subscribe(nullptr, nullptr, [&ended] { ++ended; });
        queue->enqueue(job);
      }
    });
  }
  for (auto& t : producers) t.join();
  // Join enders until every job has ended (enders may add enders while we join).
  for (size_t joined = 0;;) {
    std::thread next;
    {
      std::lock_guard<std::mutex> g(lock);
      if (joined == enders.size()) {
        if (ended.load() == 200) break;
        continue;
      }
      next = std::move(enders[joined++]);
    }
    next.join();
  }
  EXPECT_EQ(200, runs.load());
  EXPECT_EQ(200, ended.load());
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(0, queue->runningCount());
  EXPECT_EQ(0u, queue->pendingCount());
}

}  // namespace
