// Loopers and handlers: order by due time, removal, quit, wake-ups, exceptions, loop threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kalderCore/public/common/Exception.h"
#include "kalderCore/public/common/Handler.h"
#include "kalderCore/public/common/LoopThread.h"
#include "kalderCore/public/common/Looper.h"

using namespace kalder;

namespace {

// Records delivered message codes and lets the test wait for a count (no sleeping).
class Recorder {
public:
    // Runs on the loop's thread while the test reads from its own. The code and the thread id go
    // in under one lock, so index i means the same message in both lists.
    void add(int64_t what) {
        std::lock_guard<std::mutex> lock(mutex_);
        whats_.push_back(what);
        threads_.push_back(std::this_thread::get_id());
        cv_.notify_all();
    }
    // Counts from the start of the test, not from the last wait: after waitFor(2), waitFor(3)
    // waits for one more message. Gives false after 10 seconds, so a lost message fails the test
    // instead of hanging it.
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return whats_.size() >= n; });
    }
    std::vector<int64_t> whats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return whats_;
    }
    std::thread::id thread(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.at(i);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<int64_t> whats_;
    std::vector<std::thread::id> threads_;
};

// Time that moves when a test sets it. It is atomic because a loop thread may read it meanwhile,
// and the function from fn() reads the current value on each call, so an installed clock follows
// later changes.
struct FakeClock {
    std::atomic<int64_t> now{1000};
    Looper::Clock fn() {
        return [this] { return now.load(); };
    }
};

}  // namespace

TEST(Looper, DueTimeThenPostingOrder) {
    auto looper = std::make_shared<Looper>();
    FakeClock clock;
    looper->setClock(clock.fn());
    // No loop runs here: the test takes the messages itself with next(), so the handler's callback
    // stays empty.
    Handler h(looper.get(), [](const Message&) {});

    EXPECT_TRUE(h.sendMessageDelayed(300, Message(1)));
    EXPECT_TRUE(h.sendMessageDelayed(100, Message(2)));
    EXPECT_TRUE(h.sendMessageDelayed(100, Message(3)));
    EXPECT_TRUE(h.sendMessageDelayed(200, Message(4)));
    EXPECT_TRUE(h.sendMessage(Message(5)));
    EXPECT_TRUE(h.sendMessageDelayed(-5, Message(6)));  // counts as now
    EXPECT_TRUE(h.sendMessageDelayed(0, Message(7)));

    std::vector<int64_t> order;
    // With the clock at 1000, messages 5, 6 and 7 are due at 1000, 2 and 3 at 1100, 4 at 1200 and
    // 1 at 1300. Three are due now, so next() is called three times.
    for (int i = 0; i < 3; ++i) order.push_back(looper->next()->what);
    EXPECT_EQ(order, (std::vector<int64_t>{5, 6, 7}));
    EXPECT_EQ(looper->queueSize(), 4u);  // the rest is not due yet

    clock.now = 1100;
    order.clear();
    for (int i = 0; i < 2; ++i) order.push_back(looper->next()->what);
    EXPECT_EQ(order, (std::vector<int64_t>{2, 3}));
    // Both remaining messages are overdue by now, yet they still come by due time: 4 (1200) before
    // 1 (1300), though 1 was posted first.
    clock.now = 5000;
    order.clear();
    for (int i = 0; i < 2; ++i) order.push_back(looper->next()->what);
    EXPECT_EQ(order, (std::vector<int64_t>{4, 1}));
}

// Whatever the order of posting, messages come out by due time, and equal due times in the
// order they were posted.
TEST(Looper, InsertionByDueTimeThenPostingOrder) {
    struct Row {
        const char* name;
        std::vector<int64_t> dueTimes;  // posted in this order; message i has what = i
        std::vector<int64_t> expected;  // the whats in delivery order
    };
    const std::vector<Row> rows = {
        {"ascending: each goes to the back", {1, 2, 2, 3}, {0, 1, 2, 3}},
        {"descending: each goes to the front", {4, 3, 2, 1}, {3, 2, 1, 0}},
        {"all equal: posting order", {7, 7, 7, 7}, {0, 1, 2, 3}},
        {"ties inside the queue", {5, 3, 5, 3, 4, 5, 1, 3}, {6, 1, 3, 7, 4, 0, 2, 5}},
        {"tie with the head", {2, 9, 2, 1, 1}, {3, 4, 0, 2, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto looper = std::make_shared<Looper>();
        // The clock stands at 100, past every due time in the rows, so each message can be taken
        // at once and the order depends on the queue alone.
        looper->setClock([] { return int64_t{100}; });
        // Puts the due time in directly rather than as a delay. In the row with ties inside the
        // queue, 6 is due at 1, then 1, 3 and 7 at 3, then 4 at 4, then 0, 2 and 5 at 5.
        for (size_t i = 0; i < row.dueTimes.size(); ++i)
            ASSERT_TRUE(looper->enqueueMessage(std::make_shared<Looper::MsgHolder>(
                Message(static_cast<int64_t>(i)), row.dueTimes[i], nullptr)));
        std::vector<int64_t> order;
        while (looper->queueSize() > 0) order.push_back(looper->next()->what);
        EXPECT_EQ(row.expected, order);
    }
}

TEST(Looper, RemoveMatchesEveryHandlerOfTheLooper) {
    auto looper = std::make_shared<Looper>();
    Handler h1(looper.get(), [](const Message&) {});
    Handler h2(looper.get(), [](const Message&) {});
    int objA = 0, objB = 0;
    auto payload = std::make_shared<int>(5);

    h1.sendMessage(Message(7, 0, 0, &objA));
    h2.sendMessage(Message(7, 0, 0, &objB));
    h2.sendMessage(Message(7, 0, 0, nullptr, payload));
    h1.sendMessage(Message(8));
    // The low 32 bits of this code are 7, so a comparison cut to 32 bits would take it for a 7 and
    // the final count of 2 would be wrong.
    h1.sendMessage(Message((int64_t(1) << 33) | 7));  // outside 32 bits: never matches 7

    // Asks through h2 for a message posted through h1: the search covers the looper's queue, not
    // one handler's messages.
    EXPECT_TRUE(h2.hasMessages(7, &objA));
    EXPECT_TRUE(h1.hasMessages(7, payload.get()));  // matches the data pointer too
    static int unrelated = 0;
    EXPECT_FALSE(h1.hasMessages(7, &unrelated));
    EXPECT_TRUE(h1.removeMessages(7, &objB));
    EXPECT_FALSE(h1.hasMessages(7, &objB));

    // A null object matches any object, so this takes both the message with objA and the one with
    // the payload.
    EXPECT_TRUE(h1.removeMessages(7, nullptr));  // also the one posted through h2
    EXPECT_FALSE(h2.hasMessages(7));
    EXPECT_FALSE(h2.removeMessages(7));
    EXPECT_TRUE(h2.hasMessages(8));
    // What is left is the 8 and the code above 32 bits.
    EXPECT_EQ(looper->queueSize(), 2u);
    EXPECT_EQ(payload.use_count(), 1);  // the removed message released its data
}

TEST(Looper, QuitRefusesPostsAndDropsQueued) {
    LoopThread thread;
    Looper* looper = thread.getLooper();
    FakeClock clock;
    looper->setClock(clock.fn());
    Recorder rec;
    Handler h(looper, [&](const Message& m) { rec.add(m.what); });
    auto payload = std::make_shared<int>(1);
    // Due at 61000 on a clock that stays at 1000, so it is still queued at the quit. Its payload's
    // use count shows later whether it was dropped.
    ASSERT_TRUE(h.sendMessageDelayed(60000, Message(1, 0, 0, nullptr, payload)));
    ASSERT_TRUE(h.sendMessage(Message(2)));
    // Message 2 must be delivered before the quit, or it could be dropped along with message 1.
    ASSERT_TRUE(rec.waitFor(1));
    looper->quit();
    EXPECT_FALSE(h.sendMessage(Message(3)));
    thread.quit();
    // A handler may outlive its looper: its calls then answer false.
    EXPECT_FALSE(h.sendMessage(Message(4)));  // the looper went with its thread
    EXPECT_FALSE(h.hasMessages(1));
    EXPECT_EQ(rec.whats(), (std::vector<int64_t>{2}));
    EXPECT_EQ(payload.use_count(), 1);  // the undelivered message went with the thread
    EXPECT_THROW(Handler(nullptr, [](const Message&) {}), NullPointer);
    // The check above covers the type of the exception, this one its text.
    try {
        Handler bad(nullptr, [](const Message&) {});
    } catch (const NullPointer& e) {
        EXPECT_STREQ(e.what(), "NO looper provided.");
    }
}

TEST(Looper, EarlierPostWakesTheWaitingLoop) {
    LoopThread thread;
    Looper* looper = thread.getLooper();
    FakeClock clock;
    looper->setClock(clock.fn());
    Recorder rec;
    Handler h(looper, [&](const Message& m) { rec.add(m.what); });
    h.sendMessageDelayed(3600 * 1000, Message(1));  // the loop now waits for this head
    h.sendMessage(Message(2));                      // a new head wakes it
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_TRUE(h.hasMessages(1));
    // Now 3601000, exactly when message 1 is due: a message is delivered at its due time, not just
    // after it.
    clock.now += 3600 * 1000;
    looper->setClock(clock.fn());  // the clock moved: look at the head again
    ASSERT_TRUE(rec.waitFor(2));
    EXPECT_EQ(rec.whats(), (std::vector<int64_t>{2, 1}));
}

TEST(Looper, CallbackExceptionsDoNotStopTheLoop) {
    LoopThread thread;
    Recorder rec;
    // Message 1 throws before it is recorded. That 2 arrives on the same loop afterwards shows
    // that the loop went on.
    Handler h(thread.getLooper(), [&](const Message& m) {
        if (m.what == 1) throw std::runtime_error("bad message");
        rec.add(m.what);
    });
    h.sendMessage(Message(1));
    h.sendMessage(Message(2));
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_EQ(rec.whats(), (std::vector<int64_t>{2}));
}

TEST(LoopThread, OneThreadPerStartAndQuitFromInside) {
    LoopThread thread;
    Looper* first = thread.getLooper();
    EXPECT_EQ(thread.getLooper(), first);
    Recorder rec;
    Handler h(first, [&](const Message& m) {
        // The message is recorded after quit() returns, so once the test has seen two messages the
        // quit is done and getLooper() starts a new thread.
        if (m.what == 9) thread.quit();  // on the loop thread: returns without waiting
        rec.add(m.what);
    });
    h.sendMessage(Message(1));
    h.sendMessage(Message(9));
    ASSERT_TRUE(rec.waitFor(2));
    std::thread::id oldThread = rec.thread(0);
    EXPECT_NE(oldThread, std::this_thread::get_id());

    Looper* second = thread.getLooper();  // a new thread with a new looper
    // A handler stays bound to the looper it was made with, so the new looper needs its own; h
    // keeps refusing posts below.
    Handler h2(second, [&](const Message& m) { rec.add(m.what); });
    h2.sendMessage(Message(3));
    ASSERT_TRUE(rec.waitFor(3));
    EXPECT_NE(rec.thread(2), std::this_thread::get_id());
    EXPECT_FALSE(h.sendMessage(Message(4)));  // the first looper has quit
    EXPECT_EQ(rec.whats(), (std::vector<int64_t>{1, 9, 3}));
}

TEST(LoopThread, IsCurrentOnlyOnItsOwnThreadAndFollowsARestart) {
    LoopThread thread;
    EXPECT_FALSE(thread.isCurrent()) << "not started";
    // Starts at -1, so a callback that never ran can't be mistaken for an answer of 0 or 1.
    std::atomic<int> inside{-1};
    Recorder rec;
    Handler h(thread.getLooper(), [&](const Message& m) {
        inside = thread.isCurrent() ? 1 : 0;
        if (m.what == 9) thread.quit();  // from inside: the message still runs on its thread
        // Asks again after quit(): the thread must still count as current until the callback is
        // over.
        if (m.what == 9 && !thread.isCurrent()) inside = 0;
        rec.add(m.what);
    });
    EXPECT_FALSE(thread.isCurrent()) << "the starting thread is not the loop thread";
    h.sendMessage(Message(9));
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_EQ(1, inside.load());

    std::atomic<int> second{-1};
    // The quit from inside ended the first run, so this getLooper() starts the thread again.
    Handler h2(thread.getLooper(), [&](const Message& m) {
        second = thread.isCurrent() ? 1 : 0;
        rec.add(m.what);
    });
    h2.sendMessage(Message(2));
    ASSERT_TRUE(rec.waitFor(2));
    EXPECT_EQ(1, second.load()) << "the restarted thread is current on itself";
    EXPECT_FALSE(thread.isCurrent());
    thread.quit();
    EXPECT_FALSE(thread.isCurrent());
}

TEST(LoopThread, JoinThread) {
    std::thread done([] {});
    EXPECT_TRUE(joinThread(done));
    EXPECT_FALSE(joinThread(done));  // no longer joinable

    // On its own thread it returns false at once.
    std::mutex m;
    std::thread self;
    // Starts as true, so the false expected below can come just from joinThread().
    bool answer = true;
    {
        // Held until the new thread is assigned to self. The thread takes the same lock first, so
        // it can't read self while it is still being written.
        std::lock_guard<std::mutex> lock(m);
        self = std::thread([&] {
            std::lock_guard<std::mutex> l(m);
            answer = joinThread(self);
        });
    }
    // The refused call left the thread joinable, so it is joined here, which also makes answer
    // ready to read.
    self.join();
    EXPECT_FALSE(answer);
    // A clock that counted seconds would give a value about a thousand times too small to pass.
    EXPECT_GT(currentTimeMillis(), 1500000000000LL);
}
