// Delegates with tracked owners, and futures: result, status and cancel, waits, races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kalderCore/public/common/Future.h"

using namespace kalder;

namespace {
struct Res {
    int value = 0;
};
// The zero default matters: the last test expects step 0 from a future that completed without a
// status.
struct Stat {
    int step = 0;
};
using F = Future<Res, Stat>;
using P = Promise<Res, Stat>;
}  // namespace

TEST(Delegates, OwnerTrackingAndUntrackedCalls) {
    int calls = 0;
    auto owner = std::make_shared<int>(1);
    Delegate<int> tracked(owner, [&calls](int v) { calls += v; });
    Delegate<int> copy = tracked;
    EXPECT_TRUE(copy(2));
    EXPECT_EQ(copy.holder(), tracked.holder());
    // Neither delegate may keep the owner alive. If one did, tracked(5) would still run and calls
    // would be 7 instead of 2.
    owner.reset();
    EXPECT_FALSE(tracked(5));  // owner gone: skipped
    EXPECT_EQ(2, calls);

    Delegate<> plain([&calls] { ++calls; });
    EXPECT_TRUE(plain());
    // An empty delegate returns false, just like one whose owner is gone, and does not throw.
    EXPECT_FALSE(Delegate<>()());
    EXPECT_EQ(3, calls);
}

TEST(AsyncFuture, ResultStatusAndCancelFollowTheirTable) {
    P p = P::makeAsync();
    F f = p.future();
    std::vector<int> seen;
    // Codes these tests expect from wait: 0 while running, 1 with a result, 2 when cancelled, 4
    // when a status ended the wait.
    EXPECT_EQ(0, f.wait(0));
    EXPECT_THROW(f.result(), InvalidState);
    f.onStatus([&](const Stat& s) { seen.push_back(s.step); });  // no status yet: no call
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(p.setStatus(Stat{1}));
    f.onStatus([&](const Stat& s) { seen.push_back(100 + s.step); });  // late: called at once
    EXPECT_TRUE(p.setStatus(Stat{2}));
    // Callbacks run in the order they were added: Stat{1} gives 1, the late callback adds 101 at
    // once, then Stat{2} gives 2 and 102.
    EXPECT_EQ((std::vector<int>{1, 101, 2, 102}), seen);

    int result = 0, cancels = 0;
    auto owner = std::make_shared<int>(0);
    auto gone = std::make_shared<int>(0);
    f.onResult(owner, [&](const Res& r) { result += r.value; });
    f.onResult(gone, [&](const Res& r) { result += 1000; });
    // Must come before setResult, otherwise the second callback would add 1000 to result.
    gone.reset();
    p.onCancel([&] { ++cancels; });
    EXPECT_TRUE(p.setResult(Res{7}));
    // The first completion is final: a second result, a cancel and a further status all return
    // false, so result stays at 7.
    EXPECT_FALSE(p.setResult(Res{8}));
    EXPECT_FALSE(p.cancel());
    EXPECT_FALSE(p.setStatus(Stat{3}));
    EXPECT_EQ(7, result);
    EXPECT_EQ(0, cancels);
    EXPECT_EQ(1, f.wait(-1));
    EXPECT_EQ(7, f.get().value);
    f.onResult([&](const Res& r) { result += r.value; });  // after completion: at once
    EXPECT_EQ(14, result);
    p.onCancel([&] { ++cancels; });  // completed with a result: dropped
    EXPECT_EQ(0, cancels);
    f.onStatus([&](const Stat& s) { seen.push_back(s.step); });  // last status once more
    // The value before this was 102, so a 2 at the end proves the late callback ran, with Stat{2}
    // and not the refused Stat{3}.
    EXPECT_EQ(2, seen.back());
}

TEST(AsyncFuture, CancelledFutureRefusesResultAndThrows) {
    P p = P::makeAsync();
    F f = p.future();
    int results = 0, cancels = 0;
    f.onResult([&](const Res&) { ++results; });
    p.onCancel([&] { ++cancels; });
    EXPECT_TRUE(f.cancel());
    EXPECT_FALSE(p.setResult(Res{1}));
    EXPECT_EQ(0, results);
    EXPECT_EQ(1, cancels);
    EXPECT_EQ(2, f.wait(0));
    EXPECT_TRUE(f.isCancelled());
    try {
        f.get();
        // Reached only if get() returns instead of throwing.
        FAIL();
    } catch (const InvalidState& e) {
        EXPECT_STREQ("future had been cancelled.", e.what());
    }
    p.onCancel([&] { ++cancels; });              // cancelled: called at once
    f.onResult([&](const Res&) { ++results; });  // dropped
    EXPECT_EQ(2, cancels);
    EXPECT_EQ(0, results);
}

TEST(AsyncFuture, WaitWakesOnStatusAndRaceHasOneWinner) {
    P p = P::makeAsync();
    F f = p.future();
    // Statuses keep coming until the waiter is back, so one of them arrives while it waits.
    std::atomic<bool> back{false};
    std::thread t([&] {
        while (!back) {
            p.setStatus(Stat{1});
            std::this_thread::yield();
        }
    });
    int code = f.wait(-1);
    // Has to be set before the join, since the thread loops until it sees it.
    back = true;
    t.join();
    EXPECT_EQ(4, code);  // woken by a status, still running
    EXPECT_FALSE(f.isCompleted());
    for (int i = 0; i < 200; ++i) {
        // A promise completes only once, so each round needs a new one; repeating gives the two
        // threads many chances to interleave differently.
        P q = P::makeAsync();
        std::atomic<int> wins{0};
        std::thread a([&] { wins += q.setResult(Res{1}) ? 1 : 0; });
        std::thread b([&] { wins += q.cancel() ? 1 : 0; });
        a.join();
        b.join();
        // A sum of 2 would mean both calls claimed the completion, 0 that neither did.
        EXPECT_EQ(1, wins.load());
    }
}

TEST(DirectFuture, IsCompleteFromTheStart) {
    F f = F::completed(Res{3});
    int got = 0;
    f.onResult([&](const Res& r) { got = r.value; });
    EXPECT_EQ(3, got);
    // The long timeout is not used up, because the future is already complete.
    EXPECT_EQ(1, f.wait(1000000));
    EXPECT_FALSE(f.cancel());
    EXPECT_EQ(3, f.result().value);
    EXPECT_EQ(0, f.status().step);
}
