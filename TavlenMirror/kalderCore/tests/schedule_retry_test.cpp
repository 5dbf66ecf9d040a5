// When the client runs: retries on the back-off with a moved clock, verification runs, change
// notifications, forced runs while paused, cancellation, the fluctuation thresholds, and the
// state book's flush between runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "MemoryRepository.h"
#include "kalder_test_util.h"
#include "syncrun_fixture.h"

using namespace kalder;
using kalder::testing::MemoryRepository;
using kalder_test::LogCapture;
using kalder_test::RecordingClient;
using kalder_test::TempDir;

namespace {

const wchar_t* const kLockProbe = L"lock-probe";

// Lets a test hold the client's lock on a thread of its own: a change notification of
// kLockProbe asks the client's path rules under that lock, and this rule keeps it there until
// released (or until a bound wait ends, so that a deadlock fails instead of hanging).
class LockHoldingRule : public AbsPathRule {
public:
    bool accept(const FilePath& path, int, int) const override {
        if (path.wstring() != kLockProbe) return true;
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        cond_.notify_all();
        if (!cond_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; }))
            timedOut_ = true;
        return true;
    }
    void arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = released_ = false;
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cond_.notify_all();
    }
    bool timedOut() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timedOut_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    mutable bool held_ = false;
    mutable bool released_ = false;
    mutable bool timedOut_ = false;
};

class ScheduleClient : public RecordingClient {
public:
    using Client::scheduleRetry;

    // While set, every policy question of a run is answered while another thread holds the
    // client's lock and waits for the answer.
    std::atomic<bool> probeLock{false};
    std::shared_ptr<LockHoldingRule> lockRule = std::make_shared<LockHoldingRule>();
    // Runs once, when the next run resolves its differences (after both sides were scanned).
    void setAfterScan(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(probedMutex_);
        afterScan_ = std::move(hook);
    }

    std::vector<std::string> probed() {
        std::lock_guard<std::mutex> lock(probedMutex_);
        return probed_;
    }

protected:
    PathSet getLockedPaths(bool left) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(probedMutex_);
            hook.swap(afterScan_);
        }
        if (hook) hook();
        return whileLockedElsewhere("getLockedPaths", [&] { return Client::getLockedPaths(left); });
    }
    Solution onResolveConflict(Conflict kind, const FileInfoPtr& l, const FileInfoPtr& r) override {
        return whileLockedElsewhere("onResolveConflict",
                                    [&] { return Client::onResolveConflict(kind, l, r); });
    }
    FilePath onResolveRename(Repository* repo, const FilePath& name) override {
        return whileLockedElsewhere("onResolveRename",
                                    [&] { return Client::onResolveRename(repo, name); });
    }
    int resolveFlags() override {
        return whileLockedElsewhere("resolveFlags", [&] { return Client::resolveFlags(); });
    }

private:
    template <class F>
    auto whileLockedElsewhere(const char* name, F call) -> decltype(call()) {
        if (!probeLock.load()) return call();
        {
            std::lock_guard<std::mutex> lock(probedMutex_);
            probed_.push_back(name);
        }
        lockRule->arm();
        std::thread holder(
            [this] { onRepoChanged({RecursiveFilePath(kLockProbe, -1)}, false, true); });
        const bool held = lockRule->waitHeld();
        auto answer = call();
        lockRule->release();
        holder.join();
        if (!held) {
            std::lock_guard<std::mutex> lock(probedMutex_);
            probed_.push_back("lock not taken");
        }
        return answer;
    }

    std::mutex probedMutex_;
    std::vector<std::string> probed_;
    std::function<void()> afterScan_;
};

class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        left.setScanSide(0);
        Error error;
        client = new ScheduleClient();
        ASSERT_EQ(client, Client::openInternal(client, tmp.path(), &left, &right, error))
            << error.toString();
        clockNow = 1700000000000;
        client->looper()->setClock([this] { return clockNow.load(); });
    }
    void TearDown() override { Client::close(client); }

    // Moves the client's clock; due messages then run on its loop.
    void advance(int64_t ms) {
        clockNow += ms;
        client->looper()->setClock([this] { return clockNow.load(); });
    }
    // Waits for the next finished run and for the client to be done with it.
    RecordingClient::Finished next(size_t index) {
        EXPECT_TRUE(client->waitFinished(index + 1));
        client->getRunState();  // returns once the end of the run was handled
        return client->finishedAt(index);
    }
    bool queued(int64_t what) { return client->looper()->hasMessages(what, nullptr); }
    // Whether a run began after the first `finished` ones (is under way or over); call after
    // runDue, which lets a due request start its run.
    bool runBegan(size_t finished) {
        return client->getRunState() == 1 || client->finishedCount() > finished;
    }
    // Starts with one file, runs the first run and its verification, and leaves the client idle
    // with nothing queued: runs 0 and 1 are over.
    void startSettleAndGoIdle() {
        left.putFile(L"a.txt", "0");
        client->resume(true);
        ASSERT_EQ(0, next(0).code);
        advance(client->changeDelay());
        ASSERT_TRUE(next(1).verify);
        runDue();
        ASSERT_FALSE(queued(Client::MSG_SYNC)) << "idle";
    }
    // Runs every message of the client's loop that is due by now.
    void runDue() {
        std::promise<void> done;
        Handler marker(client->looper(), [&](const Message&) { done.set_value(); });
        marker.sendMessage(Message(77));
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(20)));
    }

    LogCapture logs;
    TempDir tmp;
    MemoryRepository left{L"Local"};
    MemoryRepository right{L"Tavlen"};
    ScheduleClient* client = nullptr;
    std::atomic<int64_t> clockNow{0};
};

TEST_F(ScheduleTest, TheFirstResumeStartsTheStateBooksFlushAndLaterResumesKeepItsPeriod) {
    // Values recorded during a run reach the file on the flush period, not only when the run
    // ends: that is how other processes see a path syncing.
    client->resume(false);
    EXPECT_TRUE(queued(Client::MSG_FLUSH_STATE_BOOK));
    client->stateBook()->put(L"x", SyncRecord::Syncing);
    advance(Client::kFlushInterval - 1);
    runDue();
    EXPECT_EQ(1u, client->stateBook()->pendingCount());
    advance(1);
    runDue();
    EXPECT_EQ(0u, client->stateBook()->pendingCount()) << "flushed with no run over";
    EXPECT_EQ(0u, client->finishedCount());

    // A short pause and a resume leave the timer where it was.
    client->pause(false);
    advance(1000);
    client->resume(false);
    client->stateBook()->put(L"y", SyncRecord::Syncing);
    advance(Client::kFlushInterval - 1000);
    runDue();
    EXPECT_EQ(0u, client->stateBook()->pendingCount());
}

TEST_F(ScheduleTest, FailedRunsAreRetriedOnTheBackOff) {
    client->setRetryLimit(100000);
    left.putFile(L"a.txt", "a");
    right.failNext(kOpPush, Error(21000005), L"a.txt", 3);
    client->resume(true);

    RecordingClient::Finished first = next(0);
    EXPECT_EQ(10002333, first.code);
    EXPECT_EQ(100000, first.retryLeft);
    EXPECT_EQ(1u, logs.find(L"RETRY after 25000ms, 99999/100000").size());
    advance(24999);
    EXPECT_TRUE(queued(Client::MSG_SYNC));
    advance(1);
    RecordingClient::Finished second = next(1);
    EXPECT_EQ(10002333, second.code);
    EXPECT_EQ(99999, second.retryLeft);
    EXPECT_EQ(first.chainId, second.chainId);
    EXPECT_EQ(1u, logs.find(L"RETRY after 40000ms, 99998/100000").size());
    advance(40000);
    RecordingClient::Finished third = next(2);
    EXPECT_EQ(first.chainId, third.chainId);
    EXPECT_EQ(1u, logs.find(L"RETRY after 65000ms, 99997/100000").size());
    advance(65000);
    RecordingClient::Finished fourth = next(3);
    EXPECT_EQ(0, fourth.code);
    EXPECT_EQ(first.chainId, fourth.chainId);
    EXPECT_EQ("a", right.content(L"a.txt"));

    // Success: one verification run after the change delay, then nothing.
    EXPECT_EQ(10000, client->changeDelay());
    advance(10000);
    RecordingClient::Finished verify = next(4);
    EXPECT_TRUE(verify.verify);
    EXPECT_EQ(0, verify.retryLeft);
    EXPECT_NE(first.chainId, verify.chainId);
    EXPECT_FALSE(queued(Client::MSG_SYNC));
    // The history holds the chain under the first run's id.
    ASSERT_NE(nullptr, client->history());
    const auto records = client->history()->records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(first.chainId, records.front().sync_id);
}

TEST_F(ScheduleTest,
       AutomaticFullSyncWaitsWhilePausedOrBusyAndAResumeAfterALongPauseRearmsTheTimers) {
    // Runs every message of the client's loop that is due by now.
    auto drain = [&] {
        std::promise<void> done;
        Handler marker(client->looper(), [&](const Message&) { done.set_value(); });
        marker.sendMessage(Message(77));
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(20)));
    };
    auto fullScope = [](const RecordingClient::Finished& f) {
        return f.scope.size() == 1 && f.scope[0].path.empty() && f.scope[0].depth == -1;
    };
    client->setAutoSyncInterval(60000, false);
    client->pause(false);
    advance(60000);
    drain();
    EXPECT_EQ(1u, logs.find(L"AUTO-FULL-SYNC triggered but sync had been PAUSED.").size());
    EXPECT_EQ(0u, client->finishedCount());
    EXPECT_FALSE(queued(Client::MSG_AUTO_FULL_SYNC)) << "paused, the timer is not armed again";

    // A resume after a pause longer than the interval arms the automatic sync and the state
    // book's flush again and asks for a full run.
    client->stateBook()->put(L"x", SyncRecord::Synced);
    ASSERT_EQ(1u, client->stateBook()->pendingCount());
    advance(1000);
    left.putFile(L"a.txt", "a");
    right.hold(kOpPush);
    client->resume(false);
    EXPECT_TRUE(queued(Client::MSG_AUTO_FULL_SYNC));
    EXPECT_TRUE(queued(Client::MSG_FLUSH_STATE_BOOK));
    advance(Client::kFlushInterval);
    drain();
    EXPECT_EQ(0u, client->stateBook()->pendingCount()) << "flushed";
    EXPECT_TRUE(queued(Client::MSG_FLUSH_STATE_BOOK)) << "and armed again";
    advance(client->changeDelay() - Client::kFlushInterval);
    ASSERT_TRUE(client->waitApplyStarted());

    // The timer meets the busy run: it tries again after the busy delay.
    advance(60000 - client->changeDelay());
    drain();
    EXPECT_EQ(1u,
              logs.find(L"AUTO-FULL-SYNC triggered but sync is ON, retry after 10 secs.").size());
    EXPECT_TRUE(queued(Client::MSG_AUTO_FULL_SYNC));
    right.releaseHeld();
    RecordingClient::Finished first = next(0);
    EXPECT_EQ(0, first.code);
    EXPECT_TRUE(fullScope(first));
    EXPECT_EQ("a", right.content(L"a.txt"));

    // Idle when the timer comes again: a full run, in place of the verification run due then,
    // and that verification too.
    advance(Client::kAutoSyncBusyDelay);
    RecordingClient::Finished second = next(1);
    EXPECT_TRUE(second.verify);
    EXPECT_TRUE(fullScope(second));
}

TEST_F(ScheduleTest, RetryDelayTable) {
    client->setRetryLimit(100000);
    struct Case {
        int remaining;
        const wchar_t* line;
    };
    for (const Case c : {Case{99999, L"RETRY after 25000ms, 99999/100000"},
                         Case{99998, L"RETRY after 40000ms, 99998/100000"},
                         Case{99990, L"RETRY after 1885000ms, 99990/100000"},
                         Case{99989, L"RETRY after 3000000ms, 99989/100000"},
                         Case{99980, L"RETRY after 3000000ms, 99980/100000"},
                         Case{100000, L"RETRY after 25000ms, 100000/100000"}}) {
        client->scheduleRetry(c.remaining);
        EXPECT_EQ(1u, logs.find(c.line).size()) << c.remaining;
    }
}

TEST_F(ScheduleTest, ChangedRulesCleanTheBaselineUntilARunSucceeds) {
    client->setRetryLimit(2);
    left.putFile(L"a.txt", "a");
    right.failNext(kOpPush, Error(21000005), L"a.txt", 1);
    client->setFilterChanged();
    client->resume(true);
    RecordingClient::Finished failed = next(0);
    EXPECT_EQ(10002333, failed.code);
    EXPECT_TRUE(failed.cleanBaseline);
    // The retry cleans again, since the failed run may not have committed its clean-up.
    advance(25000);
    RecordingClient::Finished retried = next(1);
    EXPECT_EQ(0, retried.code);
    EXPECT_TRUE(retried.cleanBaseline);
    advance(10000);
    RecordingClient::Finished verify = next(2);
    EXPECT_TRUE(verify.verify);
    EXPECT_FALSE(verify.cleanBaseline);
}

TEST_F(ScheduleTest, ACancelledRunIsNotRetried) {
    client->setRetryLimit(5);
    left.putFile(L"a.txt", "a");
    left.hold(kOpPull);
    client->resume(true);
    ASSERT_TRUE(client->waitApplyStarted());
    client->cancelRun();
    RecordingClient::Finished f = next(0);
    EXPECT_EQ(10009999, f.code);
    EXPECT_TRUE(f.cancelled);
    EXPECT_FALSE(queued(Client::MSG_SYNC));
    EXPECT_TRUE(logs.find(L"RETRY").empty());
    left.releaseHeld();
}

// Each case ends in a run that fails because one local file cannot be sent, in a different
// place of the schedule; `failures` runs in a row fail. Every failed run must leave its retry
// queued on the back-off, so that the file is sent once it can be, and the retries of one chain
// keep its id.
enum class FailingRun {
    // The whole root is pending (the drive asked for a rescan), a run with changes succeeds,
    // and the verification asked after it (with no budget) meets the file.
    Verification,
    // Sync now while running (with no budget).
    SyncNow,
    // A chain whose budget runs out.
    SpentBudget,
};
struct FailedRunCase {
    const char* name;
    FailingRun run;
    int limit;
    int failures;
    std::vector<std::wstring> retries;  // what each of them logs
};

void PrintTo(const FailedRunCase& c, std::ostream* os) { *os << c.name; }

class FailedRunTest : public ScheduleTest, public ::testing::WithParamInterface<FailedRunCase> {
protected:
    // Makes the case's failing run happen and answers its index.
    size_t failOnce(const FailedRunCase& c) {
        const Error cannotRead(21000005);
        switch (c.run) {
            case FailingRun::Verification: {
                startSettleAndGoIdle();
                right.notifyAll();
                left.putFile(L"b.txt", "b");
                left.notify({RecursiveFilePath(L"b.txt", -1)});
                advance(client->changeDelay());
                const RecordingClient::Finished changes = next(2);
                EXPECT_EQ(0, changes.code);
                EXPECT_FALSE(changes.verify);
                EXPECT_EQ("b", right.content(L"b.txt"));
                left.putFile(L"c.txt", "c");
                right.failNext(kOpPush, cannotRead, L"c.txt", c.failures);
                advance(client->changeDelay());
                return 3;
            }
            case FailingRun::SyncNow:
                startSettleAndGoIdle();
                left.putFile(L"c.txt", "c");
                right.failNext(kOpPush, cannotRead, L"c.txt", c.failures);
                left.notify({RecursiveFilePath(L"c.txt", -1)});
                client->syncNow();
                return 2;
            case FailingRun::SpentBudget:
                left.putFile(L"c.txt", "c");
                right.failNext(kOpPush, cannotRead, L"c.txt", c.failures);
                client->resume(true);
                return 0;
        }
        return 0;
    }
    std::vector<std::wstring> retryLines() {
        std::vector<std::wstring> out;
        for (const std::wstring& line : logs.find(L"RETRY after"))
            out.push_back(line.substr(line.find(L"RETRY after")));
        return out;
    }
};

TEST_P(FailedRunTest, LeavesItsRetryQueuedOnTheBackOff) {
    const FailedRunCase& c = GetParam();
    client->setRetryLimit(c.limit);
    size_t run = 0;
    ASSERT_NO_FATAL_FAILURE(run = failOnce(c));
    const RecordingClient::Finished failed = next(run);
    ASSERT_EQ(10002333, failed.code);
    for (int i = 1; i <= c.failures; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(queued(Client::MSG_SYNC)) << "no run follows the failed run";
        ASSERT_EQ(std::vector<std::wstring>(c.retries.begin(), c.retries.begin() + i),
                  retryLines());
        const std::wstring& line = c.retries[i - 1];
        const int64_t delay = std::stoll(line.substr(std::wcslen(L"RETRY after ")));
        advance(delay - 1);
        runDue();
        EXPECT_FALSE(runBegan(run + 1)) << "not before the back-off";
        advance(1);
        const RecordingClient::Finished retried = next(++run);
        EXPECT_EQ(i < c.failures ? 10002333 : 0, retried.code);
        EXPECT_EQ(failed.chainId, retried.chainId);
        EXPECT_FALSE(retried.verify);
    }
    EXPECT_EQ(c.retries, retryLines());
    EXPECT_EQ("c", right.content(L"c.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    EveryFailedRun, FailedRunTest,
    ::testing::Values(FailedRunCase{"AVerificationAfterARunWithChanges",
                                    FailingRun::Verification,
                                    100000,
                                    2,
                                    {L"RETRY after 25000ms, 99999/100000",
                                     L"RETRY after 40000ms, 99998/100000"}},
                      FailedRunCase{"SyncNowWhileRunning",
                                    FailingRun::SyncNow,
                                    100000,
                                    1,
                                    {L"RETRY after 25000ms, 99999/100000"}},
                      // Once the budget is spent the chain goes on at its longest delay.
                      FailedRunCase{"AChainWhoseBudgetIsSpent",
                                    FailingRun::SpentBudget,
                                    2,
                                    3,
                                    {L"RETRY after 25000ms, 1/2", L"RETRY after 40000ms, 0/2",
                                     L"RETRY after 40000ms, 0/2"}}),
    [](const ::testing::TestParamInfo<FailedRunCase>& info) { return info.param.name; });

TEST_F(ScheduleTest, AChangeNoticedLateInAFailedRunIsNotPutOffByItsBackOff) {
    client->setRetryLimit(100000);
    ASSERT_NO_FATAL_FAILURE(startSettleAndGoIdle());
    left.putFile(L"c.txt", "c");
    right.failNext(kOpPush, Error(21000005), L"c.txt", 1);
    left.notify({RecursiveFilePath(L"c.txt", -1)});
    // Once the run has scanned both sides, a file is made on the drive.
    client->setAfterScan([this] {
        right.putFile(L"d.txt", "d");
        right.notify({RecursiveFilePath(L"d.txt", -1)});
    });
    advance(client->changeDelay());
    ASSERT_EQ(10002333, next(2).code);
    EXPECT_TRUE(logs.find(L"RETRY").empty()) << "the change's request stands";

    advance(client->sideDelay(false));
    runDue();
    ASSERT_TRUE(runBegan(3)) << "the change waits no longer than its quiet";
    const RecordingClient::Finished after = next(3);
    EXPECT_EQ(0, after.code) << after.message;
    EXPECT_EQ(100000, after.retryLeft);
    EXPECT_EQ("d", left.content(L"d.txt"));
    EXPECT_EQ("c", right.content(L"c.txt"));
}

// While the whole root is pending, a change asks for no run of its own when a run of the root is
// asked for or under way already; when none is (the last run was cancelled) or only a retry
// waits on its back-off, it asks for one after its quiet.
TEST_F(ScheduleTest, AChangeWhileTheWholeRootIsPendingAsksForARunWhenNoneIsAskedFor) {
    client->setRetryLimit(100000);
    ASSERT_NO_FATAL_FAILURE(startSettleAndGoIdle());
    size_t runs = 2;
    enum class Before { Cancelled, RetryWaits };
    struct Case {
        const char* name;
        Before before;
        bool rescanAll;  // the change is a rescan of everything, else a path
    };
    const Case cases[] = {
        {"after a cancelled run, a path", Before::Cancelled, false},
        {"after a cancelled run, a rescan", Before::Cancelled, true},
        {"while a retry waits, a path", Before::RetryWaits, false},
        {"while a retry waits, a rescan", Before::RetryWaits, true},
    };
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A run of the whole root that ends without settling it.
        right.notifyAll();
        const std::wstring stuck = L"stuck" + std::to_wstring(++file) + L".txt";
        left.putFile(stuck, "s");
        const int applies = client->applyStartCount();
        if (c.before == Before::Cancelled)
            left.hold(kOpPull);
        else
            right.failNext(kOpPush, Error(21000005), stuck, 1);
        advance(client->sideDelay(false));
        if (c.before == Before::Cancelled) {
            ASSERT_TRUE(client->waitApplyStarted(applies + 1));
            client->cancelRun();
        }
        const RecordingClient::Finished ended = next(runs++);
        ASSERT_NE(0, ended.code);
        if (c.before == Before::Cancelled) left.releaseHeld();
        runDue();
        ASSERT_EQ(-1, client->pendingPaths().at(FilePath())) << "the root stays pending";
        ASSERT_EQ(c.before == Before::RetryWaits, queued(Client::MSG_SYNC));

        // A file made on the drive.
        const std::wstring made = L"made" + std::to_wstring(++file) + L".txt";
        right.putFile(made, "m");
        if (c.rescanAll)
            right.notifyAll();
        else
            right.notify({RecursiveFilePath(made, -1)});
        advance(client->sideDelay(false));
        runDue();
        ASSERT_TRUE(runBegan(runs)) << "the change asked for no run";
        const RecordingClient::Finished after = next(runs++);
        EXPECT_EQ(0, after.code) << after.message;
        EXPECT_EQ(100000, after.retryLeft) << "a change starts the back-off again";
        EXPECT_EQ("m", left.content(made));
        EXPECT_EQ("s", right.content(stuck));
        // Its verification settles the root.
        advance(client->changeDelay());
        EXPECT_TRUE(next(runs++).verify);
        runDue();
        ASSERT_TRUE(client->pendingPaths().empty());
        ASSERT_FALSE(queued(Client::MSG_SYNC));
    }
}

TEST_F(ScheduleTest, SyncNowWhilePausedRunsForcedAndSchedulesNothing) {
    left.putFile(L"a.txt", "a");
    ASSERT_TRUE(client->isPaused());
    client->syncNow();
    RecordingClient::Finished f = next(0);
    EXPECT_EQ(0, f.code);
    EXPECT_TRUE(f.forced);
    EXPECT_TRUE(client->isPaused());
    EXPECT_FALSE(queued(Client::MSG_SYNC));
    EXPECT_FALSE(queued(Client::MSG_SYNC_FORCED));
    // A plain request while paused is dropped.
    client->requestSync(false, true, false, 0);
    client->resume(false);  // paused: resumes, requests after the change delay
    EXPECT_FALSE(client->isPaused());
    EXPECT_TRUE(queued(Client::MSG_SYNC));
    client->resume(false);  // not paused: nothing
}

TEST_F(ScheduleTest, ChangesAfterAFullRunAreSyncedByPath) {
    client->setRetryLimit(7);
    left.putFile(L"a.txt", "1");
    left.putFile(L"b.txt", "1");
    client->resume(true);
    ASSERT_EQ(0, next(0).code);
    EXPECT_TRUE(queued(Client::MSG_SYNC));  // the verification run

    left.putFile(L"a.txt", "22");
    left.notify({RecursiveFilePath(L"a.txt", -1)});
    left.notify({RecursiveFilePath(L"a.txt", -1), RecursiveFilePath(L"sub/desktop.ini", -1)});
    right.putFile(L"c.txt", "3");
    right.notify({RecursiveFilePath(L"c.txt", -1)});
    const auto pending = client->pendingPaths();
    ASSERT_EQ(2u, pending.size());  // desktop.ini is filtered
    EXPECT_EQ(1u, pending.count(L"a.txt"));
    EXPECT_EQ(1u, pending.count(L"c.txt"));

    advance(9999);
    EXPECT_EQ(1u, client->finishedCount());
    advance(1);
    // The changes' request replaced the verification's, but the run is still that
    // verification: it settles the pending paths, and nothing follows it.
    RecordingClient::Finished partial = next(1);
    EXPECT_EQ(0, partial.code);
    EXPECT_TRUE(partial.verify);
    EXPECT_EQ(7, partial.retryLeft) << "the changes' budget";
    ASSERT_EQ(2u, partial.scope.size());
    EXPECT_EQ(L"a.txt", partial.scope[0].path.wstring());
    EXPECT_EQ("22", right.content(L"a.txt"));
    EXPECT_EQ("3", left.content(L"c.txt"));
    EXPECT_TRUE(client->pendingPaths().empty());
    runDue();
    EXPECT_FALSE(queued(Client::MSG_SYNC));

    // A rescan-all makes the whole root pending once.
    right.notifyAll();
    right.notifyAll();
    EXPECT_EQ(1u, client->pendingPaths().size());
    EXPECT_EQ(-1, client->pendingPaths().at(FilePath()));
}

TEST_F(ScheduleTest, AChangeNotifiedAfterARunScannedItsPathIsSyncedByTheNextRun) {
    ASSERT_NO_FATAL_FAILURE(startSettleAndGoIdle());

    // A folder changes on the drive; while the run that takes it has already scanned it, the
    // drive gets a second file there and the folder is notified again.
    client->pause(false);
    right.putDir(L"d");
    right.putFile(L"d/x.txt", "x");
    right.notify({RecursiveFilePath(L"d", -1)});
    client->setAfterScan([this] {
        right.putFile(L"d/y.txt", "y");
        right.notify({RecursiveFilePath(L"d", -1)});
    });
    client->syncNow();  // a forced run settles what it covered
    ASSERT_EQ(0, next(2).code);
    EXPECT_EQ("x", left.content(L"d/x.txt"));
    EXPECT_EQ(1u, client->pendingPaths().count(L"d")) << "notified during the run: still pending";

    client->resume(true);
    ASSERT_EQ(0, next(3).code);
    EXPECT_EQ("y", left.content(L"d/y.txt"));
}

TEST_F(ScheduleTest, ChangesDuringARunOfTheWholeRootLeaveOnlyTheirPathsToTheNextRun) {
    ASSERT_NO_FATAL_FAILURE(startSettleAndGoIdle());

    // The whole root becomes pending; a change noted before its run is covered by it.
    client->pause(false);
    right.notifyAll();
    right.putFile(L"e.txt", "e");
    right.notify({RecursiveFilePath(L"e.txt", -1)});
    // While the run goes over the root, a folder keeps changing on the drive.
    client->setAfterScan([this] {
        right.putDir(L"d");
        right.putFile(L"d/y.txt", "y");
        right.notify({RecursiveFilePath(L"d", -1)});
    });
    client->syncNow();
    RecordingClient::Finished whole = next(2);
    ASSERT_EQ(0, whole.code);
    ASSERT_EQ(1u, whole.scope.size()) << "the root covers the other pending path";
    EXPECT_TRUE(whole.scope[0].path.empty());
    EXPECT_EQ("e", left.content(L"e.txt"));
    const auto pending = client->pendingPaths();
    EXPECT_EQ(0u, pending.count(FilePath())) << "the root is settled";
    EXPECT_EQ(0u, pending.count(L"e.txt"));
    EXPECT_EQ(1u, pending.count(L"d")) << "notified during the run";

    // The next run goes over the changed folder alone, not the whole tree again.
    client->setAfterScan(nullptr);
    client->resume(true);
    RecordingClient::Finished after = next(3);
    ASSERT_EQ(0, after.code);
    ASSERT_EQ(1u, after.scope.size());
    EXPECT_EQ(L"d", after.scope[0].path.wstring());
    EXPECT_EQ("y", left.content(L"d/y.txt"));
}

TEST_F(ScheduleTest, ABurstOfChangesLeavesOneQueuedRunThatStartsTheChangeDelayAfterTheLast) {
    ASSERT_NO_FATAL_FAILURE(startSettleAndGoIdle());

    // Changes 400 ms apart (the clock moves without waking the loop): each moves the run to
    // the change delay after it, and the one queued request is moved, not posted again.
    const size_t idleQueue = client->looper()->queueSize();
    const uint64_t wakeups = client->looper()->postWakeups();
    for (int i = 1; i <= 100; ++i) {
        clockNow += 400;
        left.putFile(L"a.txt", std::to_string(i));
        left.notify({RecursiveFilePath(L"a.txt", -1)});
        right.notify({RecursiveFilePath(L"b" + std::to_wstring(i % 3) + L".txt", -1)});
        ASSERT_EQ(idleQueue + 1, client->looper()->queueSize()) << i;
    }
    EXPECT_LE(client->looper()->postWakeups() - wakeups, 1u) << "only the first change wakes";
    EXPECT_EQ(4u, client->pendingPaths().size());

    advance(client->changeDelay() - 1);
    runDue();
    EXPECT_EQ(0, client->getRunState()) << "not before the change delay after the last change";
    EXPECT_EQ(2u, client->finishedCount());
    advance(1);
    RecordingClient::Finished run = next(2);
    EXPECT_EQ(0, run.code);
    EXPECT_FALSE(run.verify);
    EXPECT_EQ(4u, run.scope.size());
    EXPECT_EQ("100", right.content(L"a.txt"));
    runDue();
    EXPECT_EQ(3u, client->finishedCount()) << "one run for the whole burst";
}

// The local side waits 5000 ms after its changes and the drive side 500 ms.
class SideQuietTest : public ScheduleTest {
protected:
    static constexpr int64_t kLocalQuiet = 5000;
    static constexpr int64_t kDriveQuiet = 500;
    void SetUp() override {
        left.setSyncDelay(kLocalQuiet);
        right.setSyncDelay(kDriveQuiet);
        ScheduleTest::SetUp();
    }
    // A new file on one side, notified.
    void change(bool local, const std::wstring& name) {
        MemoryRepository& repo = local ? left : right;
        repo.putFile(name, "x");
        repo.notify({RecursiveFilePath(name, -1)});
    }
};

TEST_F(SideQuietTest, ARunIsDueOnceTheQuietOfEachSidesLastChangeHasEnded) {
    EXPECT_EQ(kLocalQuiet, client->changeDelay());
    EXPECT_EQ(kLocalQuiet, client->sideDelay(true));
    EXPECT_EQ(kDriveQuiet, client->sideDelay(false));
    ASSERT_NO_FATAL_FAILURE(startSettleAndGoIdle());
    struct Step {
        int64_t at;
        bool local;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int64_t due;
    };
    const Case cases[] = {
        {"a drive change alone", {{0, false}}, 500},
        {"a local change alone", {{0, true}}, 5000},
        {"a burst of drive changes", {{0, false}, {400, false}, {800, false}}, 1300},
        {"a drive change waits for the local quiet", {{0, true}, {1000, false}}, 5000},
        {"a local change after a drive change keeps its quiet", {{0, false}, {200, true}}, 5200},
        {"a later local change restarts its quiet", {{0, true}, {1000, false}, {3000, true}}, 8000},
        {"a drive change late in the local quiet", {{0, true}, {4800, false}}, 5300},
        {"the clock stepped back an hour", {{0, true}, {-3600000, false}}, -3600000 + 5000},
    };
    size_t runs = 2;
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t start = clockNow;
        size_t changes = 0;
        for (const Step& step : c.steps) {
            clockNow = start + step.at;  // moves the clock without waking the loop
            change(step.local, L"f" + std::to_wstring(++file) + L".txt");
            ++changes;
        }
        advance(start + c.due - 1 - clockNow);
        runDue();
        EXPECT_EQ(0, client->getRunState()) << "not before the quiet ends";
        EXPECT_EQ(runs, client->finishedCount());
        advance(1);
        RecordingClient::Finished run = next(runs++);
        EXPECT_EQ(0, run.code);
        EXPECT_FALSE(run.verify);
        EXPECT_EQ(changes, run.scope.size());
        // No change came during the run: its verification waits the change delay.
        advance(client->changeDelay() - 1);
        runDue();
        EXPECT_EQ(0, client->getRunState());
        EXPECT_EQ(runs, client->finishedCount());
        advance(1);
        EXPECT_TRUE(next(runs++).verify);
        runDue();
        ASSERT_FALSE(queued(Client::MSG_SYNC));
    }
}

TEST_F(SideQuietTest, ChangesDuringARunGiveOneFurtherRunAfterTheirQuiet) {
    ASSERT_NO_FATAL_FAILURE(startSettleAndGoIdle());
    struct Case {
        const char* name;
        bool localToo;
        int64_t wait;  // after the run's end
    };
    const Case cases[] = {
        {"drive changes alone: as soon as the run ends", false, 0},
        {"a local change among them: the change delay", true, 5000},
    };
    size_t runs = 2;
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A local change starts a run; once it has scanned both sides, a burst of notices
        // comes from the drive, 100 ms apart, and the run then waits in its upload.
        std::vector<std::wstring> drive;
        for (int i = 0; i < 5; ++i) drive.push_back(L"down" + std::to_wstring(++file) + L".txt");
        const std::wstring local = L"up" + std::to_wstring(++file) + L".txt";
        std::promise<void> noted;
        client->setAfterScan([&] {
            for (const std::wstring& name : drive) {
                clockNow += 100;
                change(false, name);
            }
            if (c.localToo) change(true, local);
            noted.set_value();
        });
        right.hold(kOpPush);
        change(true, L"up" + std::to_wstring(++file) + L".txt");
        advance(kLocalQuiet);
        ASSERT_EQ(std::future_status::ready, noted.get_future().wait_for(std::chrono::seconds(20)));
        // The quiet of every notice ends while the run goes on: their request is dropped.
        advance(kLocalQuiet);
        runDue();
        EXPECT_EQ(1, client->getRunState());
        runDue();
        right.releaseHeld();
        ASSERT_EQ(0, next(runs++).code);

        if (c.wait > 0) {
            advance(c.wait - 1);
            runDue();
            EXPECT_EQ(0, client->getRunState()) << "not before the change delay";
            EXPECT_EQ(runs, client->finishedCount());
            advance(1);
        }
        RecordingClient::Finished further = next(runs++);
        EXPECT_EQ(0, further.code);
        EXPECT_TRUE(further.verify);
        for (const std::wstring& name : drive) EXPECT_EQ("x", left.content(name)) << name;
        runDue();
        EXPECT_EQ(runs, client->finishedCount()) << "one further run";
        ASSERT_FALSE(queued(Client::MSG_SYNC));
        ASSERT_TRUE(client->pendingPaths().empty());
    }
}

TEST_F(SideQuietTest, DriveChangesFasterThanTheVerificationStillHaveTheirPathsSettled) {
    ASSERT_NO_FATAL_FAILURE(startSettleAndGoIdle());
    // During a burst the drive reports a change every second, before the verification of the
    // last run is due (the change delay after it). Each such change takes the verification's
    // place; the run it starts must still settle what it covered, or every later run would go
    // over every path changed since the burst began.
    size_t runs = 2;
    size_t widest = 0;
    for (int i = 1; i <= 8; ++i) {
        SCOPED_TRACE(i);
        change(false, L"down" + std::to_wstring(i) + L".txt");
        advance(kDriveQuiet);
        RecordingClient::Finished run = next(runs++);
        ASSERT_EQ(0, run.code);
        widest = std::max(widest, run.scope.size());
        if (run.verify) {
            EXPECT_TRUE(client->pendingPaths().empty());
        }
        advance(1000 - kDriveQuiet);
        runDue();
    }
    EXPECT_LE(widest, 2u) << "the scopes grew with the burst";
    EXPECT_EQ(10u, runs);
    // Once the burst ends, the last run is verified and nothing stays pending.
    advance(kLocalQuiet);
    runDue();
    EXPECT_TRUE(client->pendingPaths().empty());
    ASSERT_FALSE(queued(Client::MSG_SYNC));
}

TEST_F(ScheduleTest, FluctuationNeverTripsBeforeTheThresholdsAreSet) {
    for (int i = 0; i < 5; ++i) left.putFile(L"f" + std::to_wstring(i), "x");
    client->resume(true);
    ASSERT_EQ(0, next(0).code);

    // Unset thresholds: removing everything goes through unasked.
    for (int i = 0; i < 3; ++i) left.removePath(L"f" + std::to_wstring(i));
    right.notifyAll();
    client->syncNow();
    ASSERT_EQ(0, next(1).code);
    EXPECT_EQ(0, client->fluctuatedCount());
    EXPECT_FALSE(right.has(L"f0"));

    // Set: the run waits until the user confirms.
    client->setFluctuationThreshold(0.3f, 1);
    client->holdFluctuation.store(true);
    left.removePath(L"f3");
    left.removePath(L"f4");
    client->syncNow();
    ASSERT_TRUE(client->waitFluctuated());
    const SyncFluctuation f = client->lastFluctuation();
    EXPECT_EQ(2, f.count);
    EXPECT_EQ(10004321, f.error.code());
    EXPECT_TRUE(right.has(L"f3"));
    EXPECT_EQ(1, client->getRunState());
    client->confirmInterrupt();
    ASSERT_EQ(0, next(2).code);
    EXPECT_FALSE(right.has(L"f3"));
}

TEST_F(ScheduleTest, PolicyAnswersNeverWaitForTheClientsLock) {
    // The run asks its policy under the run's lock, while other threads may hold the client's
    // lock and wait for the run (a confirmation, the event relay): the client's answers must
    // come without the client's lock.
    client->addPathRule(client->lockRule);
    left.putFile(L"both.txt", "base");
    client->resume(true);
    ASSERT_EQ(0, next(0).code);

    left.putFile(L"both.txt", "left edit");
    right.putFile(L"both.txt", "right edit, longer");
    client->probeLock.store(true);
    client->setAutoSyncInterval(0, true);  // a full run at once
    RecordingClient::Finished f = next(1);
    client->probeLock.store(false);
    EXPECT_EQ(0, f.code) << f.message;
    EXPECT_FALSE(client->lockRule->timedOut());
    std::vector<std::string> probed = client->probed();
    std::sort(probed.begin(), probed.end());
    probed.erase(std::unique(probed.begin(), probed.end()), probed.end());
    EXPECT_EQ((std::vector<std::string>{"getLockedPaths", "onResolveConflict", "onResolveRename",
                                        "resolveFlags"}),
              probed);
    // The keep-both copy was made with the client's name for it.
    bool copied = false;
    for (const std::wstring& p : right.paths()) copied = copied || p.find(L"both (") == 0;
    EXPECT_TRUE(copied);
}

TEST_F(ScheduleTest, CloseWhileARunWaitsForItsAppliers) {
    left.putFile(L"a.txt", "a");
    right.hold(kOpPush);
    client->resume(true);
    ASSERT_TRUE(client->waitApplyStarted());
    Client::close(client);  // cancels, stops the run's thread and the client's loop
    client = nullptr;
    right.releaseHeld();
}

}  // namespace

TEST(ScheduleThrowingStep, ARunWhoseScanThrowsCompletesAndIsRetriedOnTheBackOff) {
    // The differ refuses once as a shut-down queue does; the run must still end, so that the
    // client schedules the retry instead of waiting for a run that never completes.
    class ThrowOnceScan : public MemoryRepository {
    public:
        using MemoryRepository::MemoryRepository;
        std::atomic<int> throwsLeft{1};
        DiffFuture scan(const std::vector<RecursiveFilePath>& paths, FileView* view,
                        const PathFilter* filter) override {
            if (throwsLeft.fetch_sub(1) > 0) throw InvalidState("TaskQueue had been shutdown.");
            return MemoryRepository::scan(paths, view, filter);
        }
    };
    LogCapture logs;
    TempDir tmp;
    ThrowOnceScan left{L"Local"};
    MemoryRepository right{L"Tavlen"};
    left.setScanSide(0);
    left.putFile(L"a.txt", "a");
    std::atomic<int64_t> clockNow{1700000000000};
    Error error;
    auto* client = new ScheduleClient();
    ASSERT_EQ(client, Client::openInternal(client, tmp.path(), &left, &right, error))
        << error.toString();
    client->looper()->setClock([&] { return clockNow.load(); });
    client->setRetryLimit(100000);
    client->resume(true);

    ASSERT_TRUE(client->waitFinished(1));
    client->getRunState();
    EXPECT_EQ(999, client->finishedAt(0).code);
    EXPECT_EQ(L"TaskQueue had been shutdown.", client->finishedAt(0).message);
    EXPECT_EQ(1u, logs.find(L"RETRY after 25000ms, 99999/100000").size());
    clockNow += 25000;
    client->looper()->setClock([&] { return clockNow.load(); });
    ASSERT_TRUE(client->waitFinished(2));
    client->getRunState();
    EXPECT_EQ(0, client->finishedAt(1).code);
    EXPECT_EQ("a", right.content(L"a.txt"));
    Client::close(client);
}
