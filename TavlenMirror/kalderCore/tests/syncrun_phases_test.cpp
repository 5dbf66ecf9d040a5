// One sync run between two in-memory repositories: its events, its outcomes, the fluctuation
// check, the apply scheduling (stages, dependencies, the limit of appliers) and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "MemoryRepository.h"
#include "kalder_test_util.h"
#include "syncrun_fixture.h"

using namespace kalder;
using kalder::testing::MemoryRepository;
using kalder_test::LogCapture;
using kalder_test::RunProbe;
using kalder_test::TempDir;

namespace {

// Answers 0 to a conflict, which makes the run give up in its resolve phase instead of choosing a
// side.
class AbortPolicy : public PatchPolicy {
public:
    Solution onResolveConflict(Conflict, const FileInfoPtr&, const FileInfoPtr&) override {
        return 0;
    }
};

// The baseline and the state book are files in a temporary folder and the two sides live in
// memory. They last for the whole test, so a second run starts from what the first one left.
class SynclineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Error error;
        // A fatal failure here keeps the test body from running, so the tests can use both stores
        // without checking them again.
        baseline.reset(Baseline::create(tmp / L"baseline.db", error));
        ASSERT_TRUE(baseline) << error.toString();
        book = StateBook::open(tmp / L"syncjour.db", error);
        ASSERT_TRUE(book) << error.toString();
        left.setScanSide(0);
    }

    // Returns the run unstarted, so a test can still call setters on it. The run gets plain
    // pointers to the stores and repositories and its listener points to `probe`; these have to
    // stay alive until SyncComplete has been delivered.
    SynclinePtr makeRun(RunProbe& probe, PatchPolicy* policy = nullptr) {
        SynclinePtr run = Syncline::create();
        run->setScope({RecursiveFilePath(FilePath(), -1)})
            .setBaseline(baseline.get())
            .setRepositories(&left, &right)
            .setStateBook(book.get())
            .setPolicy(policy)
            .setListener(probe.listener());
        return run;
    }

    // Runs to the end and answers the outcome.
    Error runOnce(PatchPolicy* policy = nullptr) {
        // Declared before the run, so it is destroyed after it.
        RunProbe probe;
        SynclinePtr run = makeRun(probe, policy);
        run->start();
        EXPECT_TRUE(probe.waitFor(Syncline::SyncComplete));
        return run->getResult();
    }

    // Members are destroyed in reverse order: the repositories and both stores go before the
    // folder that holds the store files, and the log capture goes last, so it still takes lines
    // logged during the teardown.
    LogCapture logs;
    TempDir tmp;
    std::unique_ptr<Baseline> baseline;
    std::unique_ptr<StateBook> book;
    MemoryRepository left{L"Local"};
    MemoryRepository right{L"Tavlen"};
};

TEST_F(SynclineTest, NothingToDoEmitsThePhaseEventsAndEndsWithNoDiffs) {
    RunProbe probe;
    SynclinePtr run = makeRun(probe);
    EXPECT_FALSE(run->isStarted());
    EXPECT_EQ(0, run->getPhase());
    SyncCounters counters;
    // A value other than zero shows that getCounters overwrites the struct even before the run has
    // started.
    counters.patchCount = 7;
    EXPECT_EQ(0, run->getCounters(&counters));
    EXPECT_EQ(0, counters.patchCount);

    run->start();
    run->start();  // a second start changes nothing
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    // The list jumps from 29 to 99: without differences nothing is resolved or applied. The exact
    // comparison also proves that the second start did not emit events twice.
    EXPECT_EQ((std::vector<int>{1, 10, 19, 20, 29, 99}), probe.snapshot());
    EXPECT_EQ(0, run->getResult().code());
    EXPECT_EQ(L"no diffs after scanned.", run->getResult().message());
    // The phase stays where the work stopped; it does not move on when the run completes. Other
    // tests use this to tell how far a run got.
    EXPECT_EQ(20, run->getPhase());
    EXPECT_FALSE(run->isActive());
    EXPECT_TRUE(run->isStarted());
    // Setters are refused after the end as well, because a run that has been started stays started
    // and cannot be reused.
    EXPECT_THROW(run->setVerify(true), InvalidState);
    EXPECT_FALSE(logs.find(L"NO CLEAN ").empty());
}

TEST_F(SynclineTest, SettersAfterStartThrow) {
    RunProbe probe;
    SynclinePtr run = makeRun(probe);
    // A setter answers the run itself, which is what lets makeRun chain its calls.
    EXPECT_EQ(run.get(), &run->setForced(true));
    run->start();
    // Caught by hand instead of with EXPECT_THROW so that the text of the exception can be
    // compared too.
    try {
        run->setScope({});
        FAIL() << "no exception";
    } catch (const InvalidState& e) {
        EXPECT_STREQ("syncline cannot be modified after started.", e.what());
    }
    // The run has to finish before the function returns: its events are written to `probe`, a
    // local of this test.
    probe.waitFor(Syncline::SyncComplete);
}

TEST_F(SynclineTest, ChangesOfBothSidesReachTheOtherSideAndTheBaseline) {
    left.putFileWithParents(L"docs/a.txt", "alpha");
    left.putDir(L"empty");
    right.putFileWithParents(L"pics/b.jpg", "beta");
    Error result = runOnce();
    EXPECT_EQ(0, result.code()) << result.toString();
    EXPECT_EQ("alpha", right.content(L"docs/a.txt"));
    EXPECT_EQ('D', right.typeOf(L"empty"));
    EXPECT_EQ("beta", left.content(L"pics/b.jpg"));
    // The folders are in the list as well: a parent made on the way to a file gets its own
    // baseline entry and its own state.
    for (const wchar_t* p : {L"docs", L"docs/a.txt", L"empty", L"pics", L"pics/b.jpg"}) {
        EXPECT_TRUE(baseline->find(p)) << p;
        EXPECT_EQ(SyncRecord::Synced, book->get(p)) << p;
    }

    // Nothing left to do.
    RunProbe probe;
    // Uses the same baseline and state book as the first run; had that run not recorded its work,
    // these items would show up as differences again.
    SynclinePtr again = makeRun(probe);
    again->start();
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    EXPECT_EQ(L"no diffs after scanned.", again->getResult().message());

    // A removal on the right reaches the left and puts 40.
    right.removePath(L"docs/a.txt");
    EXPECT_EQ(0, runOnce().code());
    EXPECT_FALSE(left.has(L"docs/a.txt"));
    EXPECT_FALSE(baseline->find(L"docs/a.txt"));
    // The two stores differ here: the baseline drops the entry, while the state book keeps a
    // record that says the path was removed.
    EXPECT_EQ(SyncRecord::Removed, book->get(L"docs/a.txt"));
}

TEST_F(SynclineTest, TheScansDifferencesAreLetGoOnceThePatchesAreMadeAndTheirCountsStay) {
    for (int i = 0; i < 3; ++i) left.putFile(L"n" + std::to_wstring(i) + L".txt", "x");
    right.putFile(L"r.txt", "y");
    RunProbe probe;
    SynclinePtr run = makeRun(probe);
    // Weak pointers, so that the test's own list does not keep the differences alive and spoil the
    // check for expiry.
    std::vector<std::weak_ptr<DiffInfoStruct>> found;
    size_t leftFound = 0, rightFound = 0;
    bool emptyAtApply = false;
    // The lists can be looked at only from inside the events, as they are filled at ScanComplete
    // and empty again at ApplyStart. The locals need no atomics: the hook returns before the event
    // is recorded under the probe's mutex, and the test reads them after waitFor has taken that
    // mutex.
    probe.onEvent = [&](Syncline::Event e) {
        if (e == Syncline::ScanComplete) {
            leftFound = run->getLeftDiffs().size();
            rightFound = run->getRightDiffs().size();
            // Takes the addresses of the run's own lists, so no copy of them is made that would
            // hold the differences.
            for (const auto* diffs : {&run->getLeftDiffs(), &run->getRightDiffs()})
                found.insert(found.end(), diffs->begin(), diffs->end());
        } else if (e == Syncline::ApplyStart) {
            emptyAtApply = run->getLeftDiffs().empty() && run->getRightDiffs().empty();
        }
    };
    run->start();
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    ASSERT_EQ(0, run->getResult().code()) << run->getResult().toString();
    EXPECT_EQ(3u, leftFound);
    EXPECT_EQ(1u, rightFound);
    EXPECT_TRUE(emptyAtApply);
    // No copy of them is held anywhere else in the run (its ended scans included).
    for (const auto& diff : found) EXPECT_TRUE(diff.expired());
    // The counters still give 3 and 1 although the lists behind them are gone, and 3 + 1 matches
    // the four patch results below.
    SyncCounters counters;
    run->getCounters(&counters);
    EXPECT_EQ(3, counters.leftDiffCount);
    EXPECT_EQ(1, counters.rightDiffCount);
    EXPECT_EQ(4u, run->getPatchResults().size());
    EXPECT_EQ("x", right.content(L"n2.txt"));
    EXPECT_EQ("y", left.content(L"r.txt"));
}

TEST_F(SynclineTest, ChangedRulesCleanNewlyExcludedEntriesFromTheBaseline) {
    // The first run has no rules and so puts both files into the baseline; the rule added later
    // then excludes an entry that is already there.
    left.putFile(L"keep.txt", "k");
    left.putFileWithParents(L"sub/skip.tmp", "s");
    ASSERT_EQ(0, runOnce().code());
    ASSERT_TRUE(baseline->find(L"sub/skip.tmp"));

    RunProbe probe;
    SynclinePtr run = makeRun(probe);
    // The rule names a file, not a path, and so also matches inside "sub". The folder itself does
    // not match and keeps its entry.
    run->setPathRules({filters::FileNameOf::create(L"skip.tmp")}).setCleanBaseline(true);
    run->start();
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    // The excluded entry leaves the baseline; the items stay on both sides.
    EXPECT_EQ(L"no diffs after scanned.", run->getResult().message());
    EXPECT_FALSE(baseline->find(L"sub/skip.tmp"));
    EXPECT_TRUE(baseline->find(L"sub"));
    EXPECT_TRUE(baseline->find(L"keep.txt"));
    EXPECT_EQ("s", left.content(L"sub/skip.tmp"));
    EXPECT_EQ("s", right.content(L"sub/skip.tmp"));
    // The leading bar is the one LogCapture puts before the message, so the text must start the
    // message. A count of one shows that the entry was cleaned once.
    EXPECT_EQ(1u, logs.find(L"|clean BL: sub/skip.tmp").size());
    EXPECT_EQ(1u, logs.find(L" after CLEAN ").size());
    EXPECT_TRUE(logs.find(L"fail to clean BL: ").empty());
}

TEST_F(SynclineTest, FluctuationTripsAndTheRunWaitsForConfirmation) {
    // 99 entries plus the root: a folder with 40 entries below it and 58 other files.
    left.putDir(L"big");
    // Four folders with nine files each make 4 + 36 = 40 entries. With "big" itself that is 41,
    // with the 58 loose files 99, and with the root 100.
    for (int i = 0; i < 4; ++i) {
        left.putDir(L"big/d" + std::to_wstring(i));
        for (int j = 0; j < 9; ++j)
            left.putFile(L"big/d" + std::to_wstring(i) + L"/f" + std::to_wstring(j),
                         "x" + std::to_string(j));
    }
    for (int i = 0; i < 58; ++i) left.putFile(L"f" + std::to_wstring(i), "y");
    ASSERT_EQ(0, runOnce().code());
    ASSERT_EQ(100, baseline->size());

    // Done once, before the loop: both cases look at the same pending removal of 41 entries, so
    // the first must not carry it out.
    left.removePath(L"big");
    struct Case {
        int32_t countThreshold;
        bool trips;
    };
    // The ratio of 0.3 is passed in both cases, since 41 of 100 is 0.41, so the count decides.
    // With a threshold of 41 the 41 removals do not trip the check, as the count has to be above
    // it; with 30 they do.
    for (const Case c : {Case{41, false}, Case{30, true}}) {
        // The first case goes on past the check, so the erase is held back on the right until the
        // cancel; otherwise "big" could be gone before the second case needs it. The second case
        // holds nothing and lets the removal through.
        right.hold(c.trips ? 0 : kOpErase);
        RunProbe probe;
        SynclinePtr run = makeRun(probe);
        run->setFluctuationRatio(0.3f).setFluctuationCount(c.countThreshold);
        run->start();
        if (!c.trips) {
            // Not tripped: only looked at, then cancelled before anything changes.
            ASSERT_TRUE(probe.waitFor(Syncline::ResolveComplete));
            run->cancel();
            ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
            EXPECT_FALSE(probe.has(Syncline::ResolveFluctuated));
            // The count is filled in even when the check does not trip; the error code is what
            // tells the two apart.
            EXPECT_EQ(41, run->getFluctuation().count);
            EXPECT_EQ(0, run->getFluctuation().error.code());
            continue;
        }
        ASSERT_TRUE(probe.waitFor(Syncline::ResolveFluctuated));
        const SyncFluctuation& f = run->getFluctuation();
        EXPECT_EQ(41, f.count);
        EXPECT_EQ(100, f.total);
        EXPECT_FLOAT_EQ(0.41f, static_cast<float>(f.count) / f.total);
        EXPECT_EQ(10004321, f.error.code());
        EXPECT_EQ(L"同步变化波动未得到用户确认.", f.error.message());
        // One patch stands for the whole folder, yet the count above is 41: the check counts the
        // entries that would go, not the patches.
        ASSERT_EQ(1u, f.patches.size());
        EXPECT_EQ('=', f.patches[0]->operation);
        // The capture spans both cases, so a count of one also proves that the first case did not
        // log a trip.
        EXPECT_EQ(1u, logs.find(L"FLUCTUATED √").size());
        EXPECT_FALSE(logs.find(L"FLUCTUATED 41/100 = 41%").empty());

        // Waiting: still active in phase 30, nothing dispatched, the right side untouched.
        SyncCounters counters;
        // getCounters answers the phase and fills the struct in the same call.
        EXPECT_EQ(30, run->getCounters(&counters));
        EXPECT_TRUE(run->isActive());
        EXPECT_EQ(0, counters.runningCount + counters.finishedCount);
        EXPECT_TRUE(right.has(L"big/d0/f0"));

        // Lets the waiting run go on to apply. The error stored in the fluctuation does not become
        // the outcome, which is 0 below.
        run->confirmFluctuation();
        ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
        EXPECT_EQ(0, run->getResult().code()) << run->getResult().toString();
        EXPECT_FALSE(right.has(L"big"));
        EXPECT_FALSE(baseline->find(L"big/d3/f8"));
        // A confirmation outside the wait does nothing.
        run->confirmFluctuation();
        // Exactly one ApplyStart and one ResolveComplete show that the second confirmation did not
        // set off another apply.
        const std::vector<int> events = probe.snapshot();
        EXPECT_EQ(1, std::count(events.begin(), events.end(), int(Syncline::ApplyStart)));
        EXPECT_EQ(1, std::count(events.begin(), events.end(), int(Syncline::ResolveComplete)));
    }
}

// A removal whose content the same run brings back under another name on the same side is a
// move the resolver did not pair: the drive reports a renamed folder as its items removed and new
// ones made, and a folder copied and then removed on the disk has new identities.  Only what
// really goes away counts toward a large change.
TEST_F(SynclineTest, ItemsTheRunTakesAsMovedAreNotCountedAsRemoved) {
    using Change = std::function<void(MemoryRepository& left, MemoryRepository& right)>;
    // "big": 4 folders of 10 files; 40 files in "loose"; 12 files of one content in "same": with
    // the root, 100 entries.
    const auto content = [](int d, int f) { return "content " + std::to_string(d * 10 + f); };
    // Each file below "big" has a content of its own, d3/f9 for example "content 39", so a removed
    // file can be matched with the one that brings its content back. The tree has 45 entries in
    // "big" (1 + 4 + 40), 41 in "loose" and 13 in "same": 99, and 100 with the root.
    const auto big = [](int d) { return L"big/d" + std::to_wstring(d); };
    // `count` is what is left of the removals once moved items are taken out. `arrives` and `gone`
    // are null for the cases that trip, which are cancelled before either is read.
    const struct Case {
        const char* what;
        Change change;
        int32_t count;
        bool trips;
        const wchar_t* arrives;  // on both sides once the run has applied the change
        const wchar_t* gone;     // on neither side then
    } cases[] = {
        {"a folder renamed on the drive",
         [](MemoryRepository&, MemoryRepository& right) { right.movePath(L"big", L"renamed"); },
         0, false, L"renamed/d3/f9", L"big"},
        {"a folder copied and then removed on the disk",
         [&](MemoryRepository& left, MemoryRepository&) {
             // The same tree is built under "copy" with the same contents, and the original is
             // removed after that; both happen before the run scans, so it sees 45 removals and 45
             // matching arrivals, and 0 count.
             for (int d = 0; d < 4; ++d)
                 for (int f = 0; f < 10; ++f)
                     left.putFileWithParents(L"copy/d" + std::to_wstring(d) + L"/f" +
                                                 std::to_wstring(f),
                                             content(d, f));
             left.removePath(L"big");
         },
         0, false, L"copy/d3/f9", L"big"},
        {"a folder removed on the drive, other contents made there",
         [&](MemoryRepository&, MemoryRepository& right) {
             right.removePath(L"big");
             // The prefix makes contents that match none of the removed ones, so the arrivals
             // cancel nothing and all 45 entries of "big" count.
             for (int f = 0; f < 40; ++f)
                 right.putFileWithParents(L"other/f" + std::to_wstring(f), "new " + content(0, f));
         },
         45, true, nullptr, nullptr},
        {"a folder renamed on the drive and 35 files removed there",
         [](MemoryRepository&, MemoryRepository& right) {
             // The 45 moved entries cancel out. What remains are the 35 files removed from
             // "loose", a folder that stays because five files are left in it: 35 is above the
             // threshold of 30 and 0.35 above the ratio.
             right.movePath(L"big", L"renamed");
             for (int f = 0; f < 35; ++f) right.removePath(L"loose/f" + std::to_wstring(f));
         },
         35, true, nullptr, nullptr},
        {"one file made of the content of twelve removed ones",
         [](MemoryRepository&, MemoryRepository& right) {
             // Thirteen entries go, the folder and its twelve files. The single new file can
             // account for only one removal although its content equals that of twelve, so 12
             // still count, too few to trip.
             right.removePath(L"same");
             right.putFile(L"kept.txt", "one content");
         },
         12, false, L"kept.txt", L"same"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets fresh stores and sides, so the change of one case cannot leak into the
        // count of the next.
        TempDir dir;
        Error error;
        std::unique_ptr<Baseline> store(Baseline::create(dir / L"baseline.db", error));
        ASSERT_TRUE(store) << error.toString();
        MemoryRepository disk{L"Local"}, drive{L"Tavlen"};
        disk.setScanSide(0);
        for (int d = 0; d < 4; ++d)
            for (int f = 0; f < 10; ++f)
                disk.putFileWithParents(big(d) + L"/f" + std::to_wstring(f), content(d, f));
        for (int f = 0; f < 40; ++f)
            disk.putFileWithParents(L"loose/f" + std::to_wstring(f), "loose " + std::to_string(f));
        for (int f = 0; f < 12; ++f)
            disk.putFileWithParents(L"same/s" + std::to_wstring(f), "one content");
        // Starts the run before returning it, so `probe` must have been set up by the caller. The
        // first run uses the same thresholds and still has to finish without a confirmation: its
        // 99 new entries do not count as removals.
        auto runWith = [&](RunProbe& probe) {
            SynclinePtr run = Syncline::create();
            run->setScope({RecursiveFilePath(FilePath(), -1)})
                .setBaseline(store.get())
                .setRepositories(&disk, &drive)
                .setListener(probe.listener())
                .setFluctuationRatio(0.3f)
                .setFluctuationCount(30);
            run->start();
            return run;
        };
        {
            RunProbe probe;
            SynclinePtr first = runWith(probe);
            ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
            ASSERT_EQ(0, first->getResult().code()) << first->getResult().toString();
            ASSERT_EQ(100, store->size());
        }

        c.change(disk, drive);
        RunProbe probe;
        SynclinePtr run = runWith(probe);
        // Waits for whichever event comes first, because a tripped run does not reach SyncComplete
        // by itself. The loop reads `events` directly: the predicate runs with the mutex held, and
        // has() would lock it a second time.
        ASSERT_TRUE(probe.waiter.waitFor([&] {
            for (int e : probe.events)
                if (e == Syncline::ResolveFluctuated || e == Syncline::SyncComplete) return true;
            return false;
        }));
        EXPECT_EQ(c.trips, probe.has(Syncline::ResolveFluctuated));
        const SyncFluctuation& f = run->getFluctuation();
        EXPECT_EQ(c.count, f.count);
        EXPECT_EQ(100, f.total);
        // The listed patches are removals only; new and moved items have no place among what the
        // user is asked to confirm.
        for (const PatchPtr& p : f.patches)
            EXPECT_TRUE(p->operation == '-' || p->operation == '=') << p->toString();
        if (c.trips) {
            // Ends the waiting run without a confirmation; otherwise it would stay active while
            // the locals it points to go away.
            run->cancel();
            EXPECT_TRUE(probe.waitFor(Syncline::SyncComplete));
            continue;
        }
        ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
        EXPECT_EQ(0, run->getResult().code()) << run->getResult().toString();
        for (MemoryRepository* side : {&disk, &drive}) {
            EXPECT_TRUE(side->has(c.arrives)) << side->displayName();
            EXPECT_FALSE(side->has(c.gone)) << side->displayName();
        }
    }
}

TEST_F(SynclineTest, AtMostFiftyAppliersRunAtOnce) {
    for (int i = 0; i < 120; ++i)
        left.putFile(L"n" + std::to_wstring(i) + L".txt", std::to_string(i));
    // Held pulls keep the started appliers from finishing, so the number running at once can grow
    // to its limit and stay there to be counted.
    left.hold(kOpPull);
    RunProbe probe;
    SynclinePtr run = makeRun(probe);
    std::atomic<int> maxRunning{0};
    std::atomic<int> updates{0};
    // The hook can ask the run for its counters since the probe does not hold its lock at this
    // point. The maximum is followed over all events, so it also covers the later part in which
    // finished appliers make room for others.
    probe.onEvent = [&](Syncline::Event e) {
        SyncCounters c;
        run->getCounters(&c);
        maxRunning.store(std::max(maxRunning.load(), c.runningCount));
        if (e == Syncline::ApplyUpdate) ++updates;
    };
    run->start();
    // The predicate reads an atomic changed by the hook, not `events`. It is still woken in time,
    // because the listener notifies after each hook.
    ASSERT_TRUE(probe.waiter.waitFor([&] { return updates.load() >= 50; }));
    SyncCounters counters;
    run->getCounters(&counters);
    EXPECT_EQ(50, counters.runningCount);
    // 120 patches less the 50 running.
    EXPECT_EQ(70, counters.pendingCount);
    // A confirmation in the middle of APPLY must not queue the patches again.
    run->confirmFluctuation();

    // The held appliers can now finish, and the 70 pending ones take their places.
    left.releaseHeld();
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    EXPECT_EQ(0, run->getResult().code()) << run->getResult().toString();
    // Still 50 after the whole run: refilling the free places did not go over the limit either.
    EXPECT_EQ(50, maxRunning.load());
    EXPECT_EQ(120u, run->getPatchResults().size());
    const std::vector<int> events = probe.snapshot();
    EXPECT_EQ(120, std::count(events.begin(), events.end(), int(Syncline::ApplyOne)));
    for (int i = 0; i < 120; ++i) {
        const std::wstring p = L"n" + std::to_wstring(i) + L".txt";
        EXPECT_EQ(SyncRecord::Synced, book->get(p)) << p;
        EXPECT_EQ(std::to_string(i), right.content(p));
    }
    // Every result is popped once, in order, then none.
    size_t popped = 0;
    while (run->popResult()) ++popped;
    EXPECT_EQ(120u, popped);
}

TEST_F(SynclineTest, AFailedFolderFailsItsContentForTheDependency) {
    left.putFileWithParents(L"A/f.txt", "f");
    left.putFile(L"ok.txt", "ok");
    // Refuses the next creation of "A" on the right. The refusal is used up by this run, which is
    // why the run at the end of the test succeeds.
    right.failNext(kOpMakeDir, Error(21000005), L"A");
    RunProbe probe;
    SynclinePtr run = makeRun(probe);
    run->start();
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    // The outcome says that the run got to its end but some items failed; the cause for each path
    // is in getFailures.
    EXPECT_EQ(10002333, run->getResult().code());
    EXPECT_EQ(L"同步完成但存在同步失败的文件/文件夹.", run->getResult().message());
    const auto failures = run->getFailures();
    ASSERT_EQ(2u, failures.size());
    EXPECT_EQ(21000005, failures.at(L"A").code());
    // The file was not refused itself. It carries the code for a failed dependency, as the folder
    // it belongs in could not be made.
    EXPECT_EQ(10008888, failures.at(L"A/f.txt").code());
    EXPECT_EQ(SyncRecord::Failed, book->get(L"A"));
    EXPECT_EQ(SyncRecord::Failed, book->get(L"A/f.txt"));
    EXPECT_EQ(SyncRecord::Synced, book->get(L"ok.txt"));
    // The answers follow the outcome of the path in this run: 2 for a failed one, 3 for a synced
    // one and 0 for a path the run had nothing to do with.
    EXPECT_EQ(2, run->queryPath(L"A"));
    EXPECT_EQ(3, run->queryPath(L"ok.txt"));
    EXPECT_EQ(0, run->queryPath(L"elsewhere"));
    const std::vector<int> events = probe.snapshot();
    // Three events for "A", "A/f.txt" and "ok.txt": an item that fails for its dependency is
    // reported like one that was tried.
    EXPECT_EQ(3, std::count(events.begin(), events.end(), int(Syncline::ApplyOne)));
    // The committed baseline took what succeeded; the run still reports its failure.
    EXPECT_TRUE(baseline->find(L"ok.txt"));
    // The failed folder stays out of the baseline, so the next scan finds it as a difference
    // again.
    EXPECT_FALSE(baseline->find(L"A"));

    // The next run retries the failed paths and completes.
    EXPECT_EQ(0, runOnce().code());
    EXPECT_EQ("f", right.content(L"A/f.txt"));
}

TEST_F(SynclineTest, AFolderRemovedInTheCloudWaitsForItsFilesAndFailsWithThem) {
    // Without the collapse pass the local folder's removal waits for the removals of its
    // files; one of them is refused, so the folder stays and fails for the dependency.
    class NoPasses : public PatchPolicy {
    public:
        // With no flags the removal stays one patch per item. Otherwise a single patch could stand
        // for the whole folder and there would be no order between folder and files to test.
        int resolveFlags() override { return 0; }
    } policy;
    left.putFileWithParents(L"A/f1.txt", "1");
    left.putFile(L"A/f2.txt", "2");
    ASSERT_EQ(0, runOnce(&policy).code());
    ASSERT_EQ("1", right.content(L"A/f1.txt"));
    right.removePath(L"A");
    // Refuses one of the two file removals; the other does not depend on it and goes through, as
    // checked below.
    left.failNext(kOpRemove, Error(21000005), L"A/f1.txt");
    RunProbe probe;
    SynclinePtr run = makeRun(probe, &policy);
    run->start();
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    EXPECT_EQ(10002333, run->getResult().code());
    const auto failures = run->getFailures();
    // Here the dependency runs the other way from a creation: the file fails with its own error,
    // and the folder above it fails because of the file.
    ASSERT_EQ(2u, failures.size());
    EXPECT_EQ(21000005, failures.at(L"A/f1.txt").code());
    EXPECT_EQ(10008888, failures.at(L"A").code());
    EXPECT_TRUE(left.has(L"A/f1.txt"));
    EXPECT_FALSE(left.has(L"A/f2.txt"));
    EXPECT_EQ(SyncRecord::Failed, book->get(L"A"));
    EXPECT_EQ(SyncRecord::Removed, book->get(L"A/f2.txt"));
    // Taken before the next run, which does remove "A" and would add that call to the list.
    const auto calls = left.calls();
    EXPECT_EQ(calls.end(), std::find(calls.begin(), calls.end(), L"remove A"))
        << "the folder was never tried";

    // The next run removes what is left.
    EXPECT_EQ(0, runOnce(&policy).code());
    EXPECT_FALSE(left.has(L"A"));
}

TEST_F(SynclineTest, PatchesWaitingForEachOtherEndTheRunAsADeadlock) {
    // A cloud scan that raced with the cloud's own changes reports a folder as removed and a
    // new file inside it in the same listing. The folder's removal waits for the file, the
    // file waits for its folder: nothing can start, and the run must end instead of waiting.
    class RacingScan : public MemoryRepository {
    public:
        using MemoryRepository::MemoryRepository;
        // While `racing` is off this is the plain scan. When it is on, the real scan runs into a
        // promise of its own, the removal of "D" is added to its result, and the changed result is
        // then handed to the caller's promise.
        void doScan(DiffPromise& promise, const std::vector<RecursiveFilePath>& scope,
                    FileView* view, const PathFilter* filter) override {
            if (!racing) return MemoryRepository::doScan(promise, scope, view, filter);
            DiffPromise inner = DiffPromise::makeAsync();
            MemoryRepository::doScan(inner, scope, view, filter);
            _diff_result result = inner.future().get();
            // The removal needs the known entry of "D" from the view; without a view, or before
            // the first run has recorded the folder, nothing is added.
            FileInfoPtr folder = view ? view->find(FilePath(L"D")) : nullptr;
            if (folder) result.diffs.push_back(DiffInfoStruct::create('-', folder, nullptr));
            promise.setResult(result);
        }
        bool racing = false;
    };
    RacingScan cloud{L"Tavlen"};
    // The first run, with `racing` still off, brings "D" to the cloud and into the baseline, so
    // that its removal can be reported later.
    left.putDirWithParents(L"D");
    RunProbe first;
    SynclinePtr seed = makeRun(first);
    // Replaces the right side that makeRun has set; the baseline and the state book stay those of
    // the fixture.
    seed->setRepositories(&left, &cloud);
    seed->start();
    ASSERT_TRUE(first.waitFor(Syncline::SyncComplete));
    ASSERT_EQ(0, seed->getResult().code());
    ASSERT_EQ('D', cloud.typeOf(L"D"));

    cloud.putFile(L"D/new.txt", "n");
    // Switched between the two runs, when no scan is reading it.
    cloud.racing = true;
    RunProbe probe;
    SynclinePtr run = makeRun(probe);
    run->setRepositories(&left, &cloud);
    run->start();
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    // The run ends with a code of its own for this state. Reaching SyncComplete at all is the main
    // point, since neither patch could ever have started.
    EXPECT_EQ(10006666, run->getResult().code()) << run->getResult().toString();
    const auto dead = logs.find(L"DEAD patch: [");
    ASSERT_EQ(2u, dead.size());
    // Front to back: removals come first; each line names the patch's stage.
    EXPECT_NE(std::wstring::npos, dead[0].find(L"DEAD patch: [2] R- [] D")) << dead[0];
    EXPECT_NE(std::wstring::npos, dead[1].find(L"DEAD patch: [1] R+    D/new.txt")) << dead[1];
    // No patch was tried, so there are no results, and the left side is as it was before the run.
    EXPECT_TRUE(run->getPatchResults().empty());
    EXPECT_TRUE(left.has(L"D"));
    EXPECT_FALSE(left.has(L"D/new.txt"));
}

TEST_F(SynclineTest, CancelDuringApplyCommitsWhatWasDone) {
    left.putFile(L"a.txt", "a");
    left.putFile(L"b.txt", "b");
    // Keeps both files from being copied before the cancel, which makes the outcome independent of
    // timing.
    left.hold(kOpPull);
    RunProbe probe;
    SynclinePtr run = makeRun(probe);
    run->start();
    // Waits until applying is under way, so the cancel hits the apply phase and not an earlier
    // one.
    ASSERT_TRUE(probe.waitFor(Syncline::ApplyUpdate));
    run->cancel();
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    EXPECT_TRUE(run->isCancelled());
    EXPECT_FALSE(run->isActive());
    EXPECT_EQ(10009999, run->getResult().code());
    EXPECT_EQ(L"同步已取消.", run->getResult().message());
    // A cancelled run goes straight to SyncComplete and leaves out the event for a finished apply
    // phase.
    EXPECT_FALSE(probe.has(Syncline::ApplyComplete));
    left.releaseHeld();  // late results of cancelled appliers are ignored
    EXPECT_EQ(0u, run->getPatchResults().size());
    EXPECT_FALSE(right.has(L"a.txt"));
}

TEST_F(SynclineTest, APolicyAnswerOfZeroAbortsTheResolve) {
    // The same path with different contents on both sides and no baseline entry to tell which one
    // changed: a conflict that the policy has to answer.
    left.putFile(L"c.txt", "left");
    right.putFile(L"c.txt", "right side");
    AbortPolicy policy;
    RunProbe probe;
    SynclinePtr run = makeRun(probe, &policy);
    run->start();
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    // This code differs from the 10009999 of a run stopped with cancel(), so the two endings can
    // be told apart.
    EXPECT_EQ(11009999, run->getResult().code());
    EXPECT_EQ(L"操作已中断：Patch met conflict(s) then abort.", run->getResult().message());
    EXPECT_EQ("left", left.content(L"c.txt"));
    EXPECT_EQ("right side", right.content(L"c.txt"));
    // The run stopped in the phase that follows the scan, before any patch was applied; that is
    // why both contents are unchanged.
    EXPECT_EQ(30, run->getPhase());
}

TEST_F(SynclineTest, AFailedInitialisationEndsTheRunInInit) {
    class FailingInit : public MemoryRepository {
    public:
        // Answers with a future that is already complete and carries an error, the regular way for
        // a repository to refuse. The next test covers one that throws instead.
        InitFuture init(int64_t) override {
            _repo_init_result r;
            r.error.set(21000005, L"no access");
            return InitFuture::completed(r);
        }
    } failing;
    RunProbe probe;
    SynclinePtr run = Syncline::create();
    // Scope, state book and policy are left out, as the run does not get past its initialisation.
    run->setBaseline(baseline.get())
        .setRepositories(&failing, &right)
        .setListener(probe.listener());
    run->start();
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    EXPECT_EQ(21000005, run->getResult().code());
    // Phase 10 shows that no scan was begun, and the empty list of differences agrees with it.
    EXPECT_EQ(10, run->getPhase());
    EXPECT_TRUE(run->getLeftDiffs().empty());
    EXPECT_FALSE(logs.find(L"after INIT left").empty());
}

TEST_F(SynclineTest, APhaseStepThatThrowsEndsTheRunWithItsError) {
    // A repository refusing work after its queue was shut down, and a differ that cannot start
    // its thread: the run still completes, with the refusal as its outcome.
    class ThrowingInit : public MemoryRepository {
    public:
        using MemoryRepository::MemoryRepository;
        // Thrown from the call itself, so there is no future through which the run could learn of
        // the failure; it has to catch the exception.
        InitFuture init(int64_t) override { throw InvalidState("TaskQueue had been shutdown."); }
    };
    class ThrowingScan : public MemoryRepository {
    public:
        using MemoryRepository::MemoryRepository;
        DiffFuture scan(const std::vector<RecursiveFilePath>&, FileView*,
                        const PathFilter*) override {
            // A different exception type from the other class, to show that the run does not
            // handle just its own InvalidState.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread could not start");
        }
    };
    ThrowingInit throwingInit{L"Local"};
    ThrowingScan throwingScan{L"Local"};
    throwingScan.setScanSide(0);
    struct Case {
        Repository* repo;
        int phase;
        std::wstring message;
    } cases[] = {
        {&throwingInit, 10, L"TaskQueue had been shutdown."},
        {&throwingScan, 20, L"thread could not start"},
    };
    for (const Case& c : cases) {
        RunProbe probe;
        SynclinePtr run = Syncline::create();
        run->setBaseline(baseline.get())
            .setRepositories(c.repo, &right)
            .setListener(probe.listener());
        run->start();
        ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete)) << c.phase;
        EXPECT_EQ(999, run->getResult().code()) << c.phase;
        // Searches for the text instead of comparing it whole, because what() of a system_error
        // can add the description of the error code to the given words.
        EXPECT_NE(std::wstring::npos, run->getResult().message().find(c.message))
            << run->getResult().message();
        EXPECT_EQ(c.phase, run->getPhase());
        EXPECT_FALSE(run->isActive());
    }
}

// Stages put patches in an order that suits the tree: making or changing folders and removing
// files is stage 0, bringing files is stage 1, and removing folders is stage 2. A folder thus
// exists before its files arrive and is removed after its content.
TEST_F(SynclineTest, StagesOfPatches) {
    auto info = [](const wchar_t* path, int type) {
        FileInfoFields f;
        f.path = path;
        f.type = type;
        return MutableFileInfo::create(f);
    };
    struct Case {
        int op;
        int type;
        int stage;
    };
    // The operation alone does not settle the stage: '-' is stage 0 for a file but 2 for a folder,
    // and '#' is 0 for a folder but 1 for a file.
    for (const Case c : {Case{'-', 'R', 0}, Case{'+', 'D', 0}, Case{'~', 'D', 0}, Case{'-', 'D', 2},
                         Case{'=', 'D', 2}, Case{'+', 'R', 1}, Case{'^', 'R', 1}, Case{'#', 'D', 0},
                         Case{'#', 'R', 1}}) {
        FileInfoPtr i = info(L"x", c.type);
        // The same info is passed for both items, so the stage can depend only on the operation
        // and the type under test.
        PatchPtr p = PatchInfoStruct::create('L', c.op, 'P', i, i, nullptr, nullptr);
        EXPECT_EQ(c.stage, Syncline::stageOf(p)) << char(c.op) << char(c.type);
    }
}

}  // namespace
