// The pool of workers: it grows while every worker is busy, queues in order at its maximum,
// lets idle workers beyond its core end, and leaves no thread behind when destroyed (the jobs
// still queued then are run first).
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kalderCore/public/common/WorkerPool.h"

using namespace kalder;

namespace {

const auto kBound = std::chrono::seconds(20);

// Jobs that record their start and wait until their name is released.
class Jobs {
public:
    std::function<void()> job(const std::string& name) {
        return [this, name] {
            std::unique_lock<std::mutex> lock(mutex_);
            started_.push_back(name);
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_.count(name) || all_; });
        };
    }
    void release(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_.insert(name);
        cv_.notify_all();
    }
    void releaseAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        all_ = true;
        cv_.notify_all();
    }
    bool waitStarted(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kBound, [&] { return started_.size() >= n; });
    }
    std::vector<std::string> started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> started_;
    std::set<std::string> released_;
    bool all_ = false;
};

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The live threads once at most `n` are left, or after a generous bound: a joined thread's
// entry leaves /proc a moment after the join returns.
int threadCountDownTo(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int count = threadCount();
    while (count > n && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        count = threadCount();
    }
    return count;
}

}  // namespace

TEST(WorkerPool, GrowsWhileEveryWorkerIsBusyThenQueuesInPostedOrder) {
    Jobs jobs;
    WorkerPool pool(WorkerPool::Limits{1, 3, 60000});
    for (const char* n : {"a", "b", "c"}) pool.post(jobs.job(n));
    ASSERT_TRUE(jobs.waitStarted(3));  // all three at once, beyond the core of one
    EXPECT_EQ(3u, pool.workerCount());

    for (const char* n : {"d", "e"}) pool.post(jobs.job(n));
    EXPECT_EQ(2u, pool.queuedCount());
    jobs.release("b");
    ASSERT_TRUE(jobs.waitStarted(4));
    EXPECT_EQ("d", jobs.started()[3]);
    EXPECT_EQ(1u, pool.queuedCount());
    jobs.release("a");
    ASSERT_TRUE(jobs.waitStarted(5));
    EXPECT_EQ("e", jobs.started()[4]);
    EXPECT_EQ(3u, pool.workerCount());
    jobs.releaseAll();
}

TEST(WorkerPool, IdleWorkersBeyondTheCoreEndAndTheirThreadsAreJoined) {
    const int before = threadCount();
    Jobs jobs;
    WorkerPool pool(WorkerPool::Limits{1, 8, 1});
    for (int i = 0; i < 5; ++i) pool.post(jobs.job(std::to_string(i)));
    ASSERT_TRUE(jobs.waitStarted(5));
    EXPECT_EQ(5u, pool.workerCount());
    jobs.releaseAll();
    ASSERT_TRUE(pool.waitForWorkers(1, 20000));

    // The next post joins the ended threads: the core worker is left, and one more when the
    // post came before the core worker was idle again.
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    pool.post([&] {
        std::lock_guard<std::mutex> lock(m);
        ran = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return ran; }));
    }
    EXPECT_LE(threadCountDownTo(before + 2), before + 2);
    EXPECT_LE(pool.workerCount(), 2u);
}

TEST(WorkerPool, DestroyingRunsTheQueuedJobsAndJoinsEveryWorker) {
    const int before = threadCount();
    Jobs jobs;
    auto pool = std::make_unique<WorkerPool>(WorkerPool::Limits{2, 2, 60000});
    for (const char* n : {"a", "b", "c", "d", "e"}) pool->post(jobs.job(n));
    ASSERT_TRUE(jobs.waitStarted(2));
    EXPECT_EQ(3u, pool->queuedCount());

    // A job that throws is logged and its worker goes on.
    pool->post([] { throw std::runtime_error("job failed"); });
    jobs.releaseAll();
    pool.reset();
    EXPECT_EQ(5u, jobs.started().size());
    EXPECT_EQ(before, threadCountDownTo(before));
}
