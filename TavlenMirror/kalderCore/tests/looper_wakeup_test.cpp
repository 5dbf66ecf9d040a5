// Wake-ups of a looper: a post wakes the waiting thread only when it is due before what that
// thread sleeps until, and nothing posted from many threads at once is left waiting; replacing
// queued messages keeps one and moves its due time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kalderCore/public/common/Handler.h"
#include "kalderCore/public/common/LoopThread.h"
#include "kalderCore/public/common/Looper.h"

using namespace kalder;

namespace {

const int64_t kHour = 3600 * 1000;

// What a poster sent: its thread, its sequence number there and the delay it asked for.
struct Sent {
    int64_t thread;
    int64_t seq;
    int64_t delay;
};

// Collects delivered messages and lets the test wait for a count (no sleeping).
class Deliveries {
public:
    void add(const Message& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(Sent{m.what, m.arg1, m.arg2});
        cv_.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sent_.size() >= n; });
    }
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Sent> sent_;
};

// The delay of message `seq` of poster `thread`: due now, due in an hour or just after, so that
// a lost wake-up leaves a due message behind a head an hour away.
int64_t delayOf(int thread, int seq) {
    static const int64_t delays[] = {0, kHour, 0, kHour + 1, 0, 2 * kHour, 0, kHour};
    return delays[(seq * 3 + thread) % 8];
}

// Every message exactly once.
void expectEachOnce(const std::vector<Sent>& got, int threads, int perThread) {
    std::map<std::pair<int64_t, int64_t>, int> seen;
    for (const Sent& s : got) ++seen[{s.thread, s.seq}];
    EXPECT_EQ(static_cast<size_t>(threads * perThread), got.size());
    EXPECT_EQ(static_cast<size_t>(threads * perThread), seen.size());
    for (const auto& entry : seen) ASSERT_EQ(1, entry.second) << entry.first.first;
}

}  // namespace

TEST(LooperWakeups, OnlyAPostDueBeforeTheWaitingLoopsHeadWakesIt) {
    LoopThread thread;
    Looper* looper = thread.getLooper();
    std::atomic<int64_t> clock{1000};
    looper->setClock([&] { return clock.load(); });
    Deliveries got;
    Handler h(looper, [&](const Message& m) { got.add(m); });

    ASSERT_TRUE(h.sendMessageDelayed(kHour, Message(1)));
    const uint64_t base = looper->postWakeups();
    // Due with or after the head, moved later, removed: the loop wakes by itself at its head.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(h.sendMessageDelayed(kHour, Message(2)));
        ASSERT_TRUE(h.sendMessageDelayed(kHour + 1 + i, Message(3)));
        ASSERT_TRUE(h.replaceMessages(2 * kHour + i, Message(4), {4}));
    }
    ASSERT_TRUE(h.removeMessages(3));
    EXPECT_EQ(base, looper->postWakeups());
    EXPECT_EQ(52u, looper->queueSize());

    ASSERT_TRUE(h.sendMessage(Message(5)));  // due now, before the head
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_EQ(5, got.sent()[0].thread);
    EXPECT_LE(looper->postWakeups() - base, 1u);
}

TEST(LooperWakeups, PostsWhileTheLoopRunsAMessageWakeNothingAndAllRun) {
    LoopThread thread;
    Looper* looper = thread.getLooper();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    Deliveries got;
    Handler h(looper, [&](const Message& m) {
        if (m.what == 0) {
            entered.set_value();
            released.wait();
        }
        got.add(m);
    });
    ASSERT_TRUE(h.sendMessage(Message(0)));
    entered.get_future().wait();
    const uint64_t base = looper->postWakeups();
    for (int i = 1; i <= 100; ++i) ASSERT_TRUE(h.sendMessage(Message(i)));
    EXPECT_EQ(base, looper->postWakeups()) << "the loop looks at the queue before it waits";
    release.set_value();
    ASSERT_TRUE(got.waitFor(101));
    const std::vector<Sent> sent = got.sent();
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(i, sent[i].thread);
}

// Posters race the loop with messages due now and due later; the clock stands still while they
// post, so due times are exact. Every message due now must run without the clock moving (a lost
// wake-up would leave it behind a head an hour away), then the rest by due time, equal due times
// in each poster's order.
TEST(LooperWakeups, ConcurrentPostsAllRunByDueTimeThenPostingOrder) {
    const int kThreads = 4;
    const int kPerThread = 2000;
    LoopThread thread;
    Looper* looper = thread.getLooper();
    std::atomic<int64_t> clock{1000};
    looper->setClock([&] { return clock.load(); });
    Deliveries got;
    auto callback = std::make_shared<MessageCallbackHolder>([&](const Message& m) { got.add(m); });
    Handler h(looper, callback);
    auto target = std::make_shared<HandlerData>(looper, callback);

    size_t dueNow = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kPerThread; ++i) dueNow += delayOf(t, i) == 0 ? 1 : 0;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            start.wait();
            for (int i = 0; i < kPerThread; ++i) {
                const int64_t delay = delayOf(t, i);
                // Both ways in: through a handler, and straight into the looper.
                if (i % 2 == 0)
                    EXPECT_TRUE(h.sendMessageDelayed(delay, Message(t, i, delay)));
                else
                    EXPECT_TRUE(looper->enqueueMessage(std::make_shared<Looper::MsgHolder>(
                        Message(t, i, delay), 1000 + delay, target)));
                if (i % 64 == 0) std::this_thread::yield();  // let the loop run dry now and then
            }
        });
    go.set_value();
    for (std::thread& p : posters) p.join();
    ASSERT_TRUE(got.waitFor(dueNow)) << "a message due now was left waiting";
    EXPECT_EQ(dueNow, got.sent().size()) << "only messages due now ran";

    clock = 1000 + 2 * kHour;
    looper->setClock([&] { return clock.load(); });
    ASSERT_TRUE(got.waitFor(kThreads * kPerThread));
    const std::vector<Sent> sent = got.sent();
    expectEachOnce(sent, kThreads, kPerThread);
    std::map<std::pair<int64_t, int64_t>, int64_t> lastSeq;  // (thread, delay) -> seq
    for (size_t k = 0; k < sent.size(); ++k) {
        if (k > 0) {
          ASSERT_LE(sent[k - 1].delay, sent[k].delay) << "by due time, at " << k;
        }
        auto key = std::make_pair(sent[k].thread, sent[k].delay);
        auto it = lastSeq.find(key);
        if (it != lastSeq.end()) {
          ASSERT_LT(it->second, sent[k].seq) << "posting order";
        }
        lastSeq[key] = sent[k].seq;
    }
    EXPECT_EQ(0u, looper->queueSize());
}

// Threads that take from one looper together: a post is never left queued while they all wait.
TEST(LooperWakeups, SeveralThreadsTakingFromOneLooperMissNothing) {
    const int kTakers = 3;
    const int kPosters = 3;
    const int kPerThread = 2000;
    auto looper = std::make_shared<Looper>();
    std::atomic<int64_t> clock{1000};
    looper->setClock([&] { return clock.load(); });
    Deliveries got;
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t)
        takers.emplace_back([&] {
            while (std::shared_ptr<Looper::MsgHolder> m = looper->next()) got.add(*m);
        });
    Handler h(looper.get(), [](const Message&) {});
    size_t dueNow = 0;
    for (int t = 0; t < kPosters; ++t)
        for (int i = 0; i < kPerThread; ++i) dueNow += delayOf(t, i) == 0 ? 1 : 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                EXPECT_TRUE(h.sendMessageDelayed(delayOf(t, i), Message(t, i, delayOf(t, i))));
        });
    for (std::thread& p : posters) p.join();
    EXPECT_TRUE(got.waitFor(dueNow)) << "a message due now was left waiting";

    clock = 1000 + 2 * kHour;
    looper->setClock([&] { return clock.load(); });
    EXPECT_TRUE(got.waitFor(kPosters * kPerThread));
    looper->quit();
    for (std::thread& t : takers) t.join();
    expectEachOnce(got.sent(), kPosters, kPerThread);
}

TEST(LooperReplace, KeepsOneEqualMessageAndMovesItWhereANewPostWouldGo) {
    struct Row {
        const char* name;
        Message message;             // replaces codes 1 and 2
        int64_t delay;               // from the clock at 100
        std::vector<int64_t> order;  // code + 10 * arg1 of each message in delivery order
    };
    // Queued before each row, in this order: code 1 due 150, code 3 due 150, code 2 due 120,
    // code 3 due 300.
    const std::vector<Row> rows = {
        {"equal: moved later, behind what is due then", Message(1), 200, {3, 3, 1}},
        {"equal: moved earlier", Message(1), 0, {1, 3, 3}},
        {"equal: to the same time, behind the one posted after it", Message(1), 50, {3, 1, 3}},
        {"other arguments: a new message", Message(1, 7), 50, {3, 71, 3}},
        {"the other code, equal: kept and moved", Message(2), 250, {3, 3, 2}},
        {"the other code, other arguments: a new message", Message(2, 5), 100, {3, 52, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto looper = std::make_shared<Looper>();
        looper->setClock([] { return int64_t{100}; });
        Handler h(looper.get(), [](const Message&) {});
        ASSERT_TRUE(h.sendMessageDelayed(50, Message(1)));
        ASSERT_TRUE(h.sendMessageDelayed(50, Message(3)));
        ASSERT_TRUE(h.sendMessageDelayed(20, Message(2)));
        ASSERT_TRUE(h.sendMessageDelayed(200, Message(3)));
        ASSERT_TRUE(h.replaceMessages(row.delay, row.message, {1, 2}));
        looper->setClock([] { return int64_t{1000}; });
        std::vector<int64_t> order;
        while (looper->queueSize() > 0) {
            std::shared_ptr<Looper::MsgHolder> m = looper->next();
            order.push_back(m->what + m->arg1 * 10);
        }
        EXPECT_EQ(row.order, order);
    }
}

TEST(LooperReplace, ReleasesWhatItRemovesAndWakesTheLoopWhenMovedEarlier) {
    LoopThread thread;
    Looper* looper = thread.getLooper();
    std::atomic<int64_t> clock{1000};
    looper->setClock([&] { return clock.load(); });
    Deliveries got;
    Handler h(looper, [&](const Message& m) { got.add(m); });
    Handler other(looper, [&](const Message& m) { got.add(m); });
    auto payload = std::make_shared<int>(1);
    ASSERT_TRUE(h.sendMessageDelayed(kHour, Message(1, 0, 0, nullptr, payload)));
    ASSERT_TRUE(other.sendMessageDelayed(kHour, Message(1)));
    // The copy posted through the other handler is not equal: it goes too.
    ASSERT_TRUE(h.replaceMessages(kHour, Message(1), {1}));
    EXPECT_EQ(1, payload.use_count());
    EXPECT_EQ(1u, looper->queueSize());
    ASSERT_TRUE(h.replaceMessages(0, Message(1, 9), {1}));  // due now: the loop wakes for it
    ASSERT_TRUE(got.waitFor(1));
    EXPECT_EQ(9, got.sent()[0].seq);
    EXPECT_EQ(0u, looper->queueSize());

    thread.quit();
    EXPECT_FALSE(h.replaceMessages(0, Message(1), {1}));
}
