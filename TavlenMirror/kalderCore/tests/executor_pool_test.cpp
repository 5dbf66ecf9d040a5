// Executors over the shared pool of workers: each executor's limit and start order under a burst
// of tasks from many executors, one executor's blocked tasks beside another's, stop called from a
// task's own work, and the pool's end at process exit.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kalderCore/public/common/Exception.h"
#include "kalderCore/public/common/Executor.h"
#include "kalderCore/public/common/WorkerPool.h"

using namespace kalder;

namespace {

const auto kBound = std::chrono::seconds(20);

// A one-shot gate that tasks wait at until it is opened.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts events and waits for a number of them.
class Counter {
public:
    void add() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++n_;
        cv_.notify_all();
    }
    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kBound, [&] { return n_ >= n; });
    }
    int value() {
        std::lock_guard<std::mutex> lock(mutex_);
        return n_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int n_ = 0;
};

// A task that runs a function, and another one when it is cancelled.
class FnTask : public TaskBase {
public:
    FnTask(std::function<void()> work, std::function<void()> cancel)
        : work_(std::move(work)), cancel_(std::move(cancel)) {}
    void run() override { work_(); }
    void onCancel() override {
        if (cancel_) cancel_();
    }

private:
    std::function<void()> work_;
    std::function<void()> cancel_;
};

std::shared_ptr<FnTask> fn(std::function<void()> work, std::function<void()> cancel = nullptr) {
    return std::make_shared<FnTask>(std::move(work), std::move(cancel));
}

// The ids of the live threads.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

// Whether every thread but those in `before` has ended, within a generous bound: a joined
// thread's entry leaves /proc a moment after the join returns.
bool newThreadsEnd(const std::set<std::string>& before) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool onlyOld = true;
        for (const std::string& id : threadIds()) onlyOld = onlyOld && before.count(id) != 0;
        if (onlyOld) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
}

// What the tasks of one executor saw while a burst ran.
struct Lane {
    int limit;
    std::unique_ptr<Executor> executor;
    std::atomic<int> active{0};
    std::atomic<int> peak{0};
    std::mutex mutex;
    std::vector<int> starts;
};

}  // namespace

TEST(ExecutorPool, EachLimitHoldsAndLimitOneKeepsSubmissionOrderUnderABurst) {
    // Few workers for many tasks: executors compete for the pool, and the pool grows and queues.
    WorkerPool pool(WorkerPool::Limits{2, 6, 50});
    const int kTasks = 60;
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int limit : {1, 1, 2, 3, 5, 0}) {
        lanes.push_back(std::make_unique<Lane>());
        lanes.back()->limit = limit;
        lanes.back()->executor = std::make_unique<Executor>(limit, &pool);
    }
    Counter done;
    std::vector<std::thread> submitters;
    for (auto& l : lanes) {
        Lane* lane = l.get();
        submitters.emplace_back([lane, &done] {
            for (int i = 0; i < kTasks; ++i)
                lane->executor->submit(fn([lane, i, &done] {
                    const int now = ++lane->active;
                    int peak = lane->peak.load();
                    while (now > peak && !lane->peak.compare_exchange_weak(peak, now)) {
                    }
                    {
                        std::lock_guard<std::mutex> lock(lane->mutex);
                        lane->starts.push_back(i);
                    }
                    std::this_thread::yield();
                    --lane->active;
                    done.add();
                }));
        });
    }
    for (auto& t : submitters) t.join();
    ASSERT_TRUE(done.waitFor(kTasks * static_cast<int>(lanes.size())));
    for (auto& l : lanes) {
        SCOPED_TRACE("limit " + std::to_string(l->limit));
        l->executor.reset();  // waits for the last reports
        if (l->limit > 0) {
            EXPECT_LE(l->peak.load(), l->limit);
        }
        ASSERT_EQ(static_cast<size_t>(kTasks), l->starts.size());
        if (l->limit == 1) {
            for (int i = 0; i < kTasks; ++i) EXPECT_EQ(i, l->starts[i]);
        }
    }
    EXPECT_LE(pool.workerCount(), pool.limits().max);
}

TEST(ExecutorPool, ALanesNextTaskStartsOnTheWorkerWhoseTaskEnded) {
    WorkerPool pool(WorkerPool::Limits{4, 8, 1000});
    Executor lane(1, &pool);
    Executor other(0, &pool);
    Gate release;
    Counter done;
    std::mutex mutex;
    std::vector<std::thread::id> ran;
    auto record = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ran.push_back(std::this_thread::get_id());
    };
    // Queued behind a blocked first task, so each later one starts from the end of the one
    // before it.
    lane.submit(fn([&] {
        record();
        release.wait();
    }));
    const int kTasks = 6;
    for (int i = 1; i < kTasks; ++i)
        lane.submit(fn([&] {
            record();
            // A task that another executor starts meanwhile still gets a worker of its own.
            other.submit(fn([&] { done.add(); }));
            done.add();
        }));
    release.open();
    ASSERT_TRUE(done.waitFor(2 * (kTasks - 1)));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(static_cast<size_t>(kTasks), ran.size());
    for (int i = 1; i < kTasks; ++i) EXPECT_EQ(ran[0], ran[i]) << "task " << i;
}

TEST(ExecutorPool, BlockedTasksOfOneExecutorDoNotStopAnothersTasks) {
    // As the cloud side does: transfer lanes with small limits whose tasks block for long, and
    // folder operations without a limit, all on one pool whose core is smaller than the lanes.
    WorkerPool pool(WorkerPool::Limits{2, 64, 1000});
    Executor transfers(4, &pool);
    Executor uploads(1, &pool);
    Executor folders(0, &pool);
    Gate release;
    Counter blocked;
    for (int i = 0; i < 6; ++i)
        transfers.submit(fn([&] {
            blocked.add();
            release.wait();
        }));
    uploads.submit(fn([&] {
        blocked.add();
        release.wait();
    }));
    ASSERT_TRUE(blocked.waitFor(5));  // four transfers and the upload hold five workers

    Counter quick;
    for (int i = 0; i < 20; ++i) folders.submit(fn([&] { quick.add(); }));
    EXPECT_TRUE(quick.waitFor(20));
    EXPECT_EQ(5, blocked.value());
    EXPECT_EQ(2u, transfers.pendingCount());
    release.open();
    EXPECT_TRUE(blocked.waitFor(7));
}

TEST(ExecutorPool, AtThePoolsMaximumATaskWaitsForTheFirstWorkerThatFrees) {
    WorkerPool pool(WorkerPool::Limits{1, 2, 1000});
    Executor slow(0, &pool);
    Executor other(0, &pool);
    Gate first, second;
    Counter blocked;
    slow.submit(fn([&] {
        blocked.add();
        first.wait();
    }));
    slow.submit(fn([&] {
        blocked.add();
        second.wait();
    }));
    ASSERT_TRUE(blocked.waitFor(2));
    Counter ran;
    other.submit(fn([&] { ran.add(); }));
    EXPECT_EQ(1u, pool.queuedCount());
    EXPECT_EQ(0, ran.value());
    first.open();
    EXPECT_TRUE(ran.waitFor(1));
    second.open();
}

TEST(ExecutorPool, StopFromATasksOwnWorkCancelsTheOthersAndWaitsForAllButItself) {
    auto ex = std::make_unique<Executor>(2);
    Gate holdB, goStop, stopped, finishA;
    Counter started;
    std::mutex mutex;
    std::vector<std::string> cancelled;
    auto note = [&](const char* name) {
        std::lock_guard<std::mutex> lock(mutex);
        cancelled.push_back(name);
    };
    std::atomic<bool> bEnded{false}, cRan{false};
    bool bEndedAtStop = false;
    bool refused = false;
    ex->submit(fn(
        [&] {
            started.add();
            holdB.wait();
            bEnded = true;
        },
        [&] {
            note("b");
            holdB.open();
        }));
    ASSERT_TRUE(started.waitFor(1));
    ex->submit(fn(
        [&] {
            started.add();
            goStop.wait();
            ex->stop();  // b is cancelled and waited for; a itself is not
            bEndedAtStop = bEnded.load();
            try {
                ex->submit(fn([] {}));
            } catch (const InvalidState& e) {
                refused = std::string(e.what()) == "TaskQueue had been shutdown.";
            }
            stopped.open();
            finishA.wait();
        },
        [&] { note("a"); }));
    ASSERT_TRUE(started.waitFor(2));
    ex->submit(fn([&] { cRan = true; }, [&] { note("c"); }));  // pending: both slots are taken
    EXPECT_EQ(1u, ex->pendingCount());
    goStop.open();
    stopped.wait();
    EXPECT_TRUE(bEndedAtStop);
    EXPECT_TRUE(refused);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Pending before running; the running ones in no particular order.
        ASSERT_EQ(3u, cancelled.size());
        EXPECT_EQ("c", cancelled[0]);
        std::sort(cancelled.begin() + 1, cancelled.end());
        EXPECT_EQ((std::vector<std::string>{"c", "a", "b"}), cancelled);
    }

    // Destroying the executor waits for a, the task that stopped it.
    std::thread destroy([&] { ex.reset(); });
    finishA.open();
    destroy.join();
    EXPECT_FALSE(cRan);
}

TEST(ExecutorPool, ATaskMayDestroyItsOwnExecutor) {
    // The last reference to the executor is dropped by its own task: the task's end must not
    // reach the destroyed executor (the sanitizers see it if it does).
    auto* ex = new Executor(1);
    Counter ended;
    ex->submit(fn([&] {
        delete ex;
        ended.add();
    }));
    ASSERT_TRUE(ended.waitFor(1));
}

TEST(ExecutorPoolExit, ThePoolEndsEveryWorkerAtProcessExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A sanitizer may start a thread of its own with the first thread: that one stays.
            std::thread([] {}).join();
            static std::set<std::string> before = threadIds();
            // Registered before the shared pool exists, so it runs after the pool is gone.
            std::atexit([] { _exit(newThreadsEnd(before) ? 0 : 3); });
            Gate release;
            Counter blocked;
            auto* ex = new Executor(0);  // left to the process's end, as a leaked repository
            for (int i = 0; i < 12; ++i)
                ex->submit(fn([&] {
                    blocked.add();
                    release.wait();
                }));
            if (!blocked.waitFor(12)) _exit(4);
            release.open();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
