// The executor: its limit of running tasks, pending and lagging tasks, stop and destruction.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kalderCore/public/common/Exception.h"
#include "kalderCore/public/common/Executor.h"

using namespace kalder;

namespace {

// Shared record of which tasks started, in order, and a way to wait for it.
struct Board {
    // Guards the fields below, which tasks change on worker threads while the test thread reads
    // them.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> started;
    std::vector<std::string> cancelled;
    int finished = 0;

    // Gives up after ten seconds and returns false, so a task that never starts fails the test
    // instead of hanging it. The predicate is checked before sleeping, so starts that came earlier
    // are not missed.
    bool waitStarted(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return started.size() >= n; });
    }
    // A true result does not mean that run() has returned: the count goes up before a task throws
    // or sets ran_.
    bool waitFinished(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished >= n; });
    }
    // Returns a copy, so a test can index or sort it while tasks go on recording.
    std::vector<std::string> order() {
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }
};

// A task that runs until it is released (or cancelled).
class GateTask : public TaskBase {
public:
    // The board is kept by reference and must outlive the task, so each test declares its board
    // before the executor.
    GateTask(Board& board, std::string name, bool throws = false)
        : board_(board), name_(std::move(name)), throws_(throws) {}
    void run() override {
        {
            // This lock ends before the wait on the gate below. Held any longer, it would keep a
            // second task from recording its start, and the waits on the board would block.
            std::lock_guard<std::mutex> lock(board_.mutex);
            board_.started.push_back(name_);
            board_.cv.notify_all();
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The gate stays open once released, so a release that comes before run() gets here is
            // not lost.
            cv_.wait(lock, [&] { return open_; });
        }
        {
            std::lock_guard<std::mutex> lock(board_.mutex);
            ++board_.finished;
            board_.cv.notify_all();
        }
        if (throws_) throw std::runtime_error("task failed");
        // Stays false for a task that threw or never ran.
        ran_ = true;
    }
    // Opens the gate after recording the name. A running task can then finish, which lets stop()
    // join its thread; for a task still queued nothing waits there.
    void onCancel() override {
        {
            std::lock_guard<std::mutex> lock(board_.mutex);
            board_.cancelled.push_back(name_);
        }
        release();
    }
    bool matches(const std::string& key) const override { return key == name_; }
    void release() {
        // Changing the flag under the mutex keeps a release from slipping in between the check of
        // open_ and the sleep in run().
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Atomic because the worker writes it and the test reads it without a lock.
    std::atomic<bool> ran_{false};

private:
    Board& board_;
    std::string name_;
    bool throws_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

std::shared_ptr<GateTask> task(Board& b, const std::string& name) {
    return std::make_shared<GateTask>(b, name);
}

}  // namespace

TEST(Executor, LimitHoldsTheThirdTaskUntilASlotFrees) {
    Board board;
    Executor ex(2);
    auto a = task(board, "a"), b = task(board, "b"), c = task(board, "c");
    ex.submit(a);
    ex.submit(b);
    ex.submit(c);
    ASSERT_TRUE(board.waitStarted(2));
    EXPECT_EQ(ex.runningCount(), 2u);
    EXPECT_EQ(ex.pendingCount(), 1u);
    // Both run at once on two workers: which one reaches the board first is theirs to race.
    std::vector<std::string> first = board.order();
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"a", "b"}));

    // Only one gate opens, so b keeps its slot and c can only take the one a leaves.
    a->release();
    ASSERT_TRUE(board.waitStarted(3));
    EXPECT_EQ(board.order()[2], "c");
    EXPECT_EQ(ex.pendingCount(), 0u);
    b->release();
    c->release();
    ASSERT_TRUE(board.waitFinished(3));
}

TEST(Executor, NoLimitStartsEverythingAndRaisingTheLimitStartsQueued) {
    Board board;
    // A limit of 0 means no limit: all four tasks leave the queue although none has been released.
    Executor free(0);
    std::vector<std::shared_ptr<GateTask>> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(task(board, "t" + std::to_string(i)));
        free.submit(tasks.back());
    }
    EXPECT_EQ(free.pendingCount(), 0u);
    ASSERT_TRUE(board.waitStarted(4));

    Board board2;
    Executor limited(1);
    auto a = task(board2, "a"), b = task(board2, "b"), c = task(board2, "c");
    limited.submit(a);
    limited.submit(b);
    limited.submit(c);
    EXPECT_EQ(limited.pendingCount(), 2u);
    // Raising the limit must itself start the two queued tasks, since a is still held at its gate.
    limited.setConcurrency(3);
    ASSERT_TRUE(board2.waitStarted(3));
    limited.setConcurrency(1);  // lowering stops nothing
    EXPECT_EQ(limited.runningCount(), 3u);
    for (auto& t : tasks) t->release();
    a->release();
    b->release();
    c->release();
}

TEST(Executor, PendingBeforeLagging) {
    Board board;
    Executor ex(1);
    auto a = task(board, "a"), b = task(board, "b"), c = task(board, "c");
    ex.submit(a);
    ex.submit(b);
    ex.submit(c);
    ASSERT_TRUE(board.waitStarted(1));
    // The queue was b, c. Moving b out leaves one pending and one lagging task.
    ex.lagPending("b");  // held back: queued as lagging, even though it came first
    EXPECT_EQ(ex.pendingCount(), 1u);
    EXPECT_EQ(ex.laggingCount(), 1u);
    EXPECT_TRUE(b->isLagging());

    a->release();
    ASSERT_TRUE(board.waitStarted(2));
    EXPECT_EQ(board.order()[1], "c");
    // The limit is 1, so b gets its turn only after c has ended too.
    c->release();
    ASSERT_TRUE(board.waitStarted(3));
    EXPECT_EQ(board.order()[2], "b");
    b->release();
    ASSERT_TRUE(board.waitFinished(3));
}

TEST(Executor, LaggingTasksStartOnlyIntoFreeSlots) {
    Board board;
    Executor ex(2);
    auto a = task(board, "a"), b = task(board, "b");
    std::vector<std::shared_ptr<GateTask>> held;
    ex.submit(a);
    ex.submit(b);
    for (const char* n : {"c", "d", "e"}) {
        held.push_back(task(board, n));
        ex.submit(held.back());
    }
    ASSERT_TRUE(board.waitStarted(2));
    for (const char* n : {"c", "d", "e"}) ex.lagPending(n);
    EXPECT_EQ(ex.laggingCount(), 3u);

    // One slot frees: one lagging task starts, not all three.
    a->release();
    ASSERT_TRUE(board.waitStarted(3));
    EXPECT_EQ(board.order()[2], "c");
    EXPECT_EQ(ex.laggingCount(), 2u);
    // The two are b, still at its gate, and c, which took the slot of a.
    EXPECT_EQ(ex.runningCount(), 2u);

    b->release();
    // d and e may not have started yet; their open gates let them run straight through as slots
    // free up.
    for (auto& t : held) t->release();
    ASSERT_TRUE(board.waitFinished(5));
}

TEST(Executor, LagRunningFreesItsSlot) {
    Board board;
    Executor ex(1);
    auto a = task(board, "a"), b = task(board, "b");
    ex.submit(a);
    ex.submit(b);
    ASSERT_TRUE(board.waitStarted(1));
    ex.lagRunning("a");
    ASSERT_TRUE(board.waitStarted(2));  // b starts while a still runs
    // A lagging task gives up its slot but still counts as running: a and b make 2 under a limit
    // of 1.
    EXPECT_EQ(ex.runningCount(), 2u);
    EXPECT_TRUE(a->isLagging());

    // Submission counts lagging running tasks; the next dispatch counts only active ones.
    auto c = task(board, "c");
    ex.submit(c);
    EXPECT_EQ(ex.pendingCount(), 1u);
    a->release();
    b->release();
    ASSERT_TRUE(board.waitStarted(3));
    c->release();
    ASSERT_TRUE(board.waitFinished(3));
}

TEST(Executor, StopCancelsJoinsAndRefusesMore) {
    Board board;
    auto ex = std::make_unique<Executor>(1);
    auto a = task(board, "a"), b = task(board, "b");
    ex->submit(a);
    ex->submit(b);
    ASSERT_TRUE(board.waitStarted(1));
    ex->stop();  // a is cancelled (which releases it) and joined; b never runs
    EXPECT_TRUE(a->ran_);
    EXPECT_FALSE(b->ran_);
    EXPECT_EQ(board.order(), (std::vector<std::string>{"a"}));
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        // The order matters: the queued task is cancelled before the running one.
        EXPECT_EQ(board.cancelled, (std::vector<std::string>{"b", "a"}));
    }
    try {
        ex->submit(task(board, "late"));
        FAIL() << "submit after stop";
    } catch (const InvalidState& e) {
        EXPECT_STREQ(e.what(), "TaskQueue had been shutdown.");
    }
    ex->dispatch();  // does nothing
    EXPECT_EQ(ex->runningCount(), 0u);
    ex.reset();
}

TEST(Executor, DestructionWaitsForRunningTasks) {
    Board board;
    std::shared_ptr<GateTask> a = task(board, "a");
    std::weak_ptr<GateTask> weak = a;
    {
        Executor ex(0);
        // The gate of a is never released here. It can open only through onCancel(), so the count
        // of 1 below also shows that destruction cancels running tasks.
        ex.submit(a);
        // Drops the test's own reference, so that only the executor's side could keep the task
        // alive.
        a.reset();
        ASSERT_TRUE(board.waitStarted(1));
    }
    // The task's thread has ended before the executor was gone; nothing refers to it any more.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(board.finished, 1);
}

TEST(Executor, ThrowingTaskDoesNotStallTheQueue) {
    Board board;
    Executor ex(1);
    auto bad = std::make_shared<GateTask>(board, "bad", true);
    auto next = task(board, "next");
    ex.submit(bad);
    ex.submit(next);
    bad->release();
    // With one slot, next can start only once the exception has ended the run of bad.
    ASSERT_TRUE(board.waitStarted(2));
    next->release();
    // The throwing task is included, because it counts itself as finished before it throws.
    ASSERT_TRUE(board.waitFinished(2));
}
