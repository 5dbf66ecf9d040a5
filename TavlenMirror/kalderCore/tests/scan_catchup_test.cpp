// A side that changes while a run lists it: the run lists it again where it changed before it
// decides anything, so that a folder renamed during the listing is taken as moved (and never
// asked about as a large removal), while a side that never rests still gets synced; and a large
// change that a run over part of the folder finds is looked at over the whole folder before the
// user is asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MemoryRepository.h"
#include "kalder_test_util.h"
#include "syncrun_fixture.h"

using namespace kalder;
using kalder::testing::MemoryRepository;
using kalder_test::LogCapture;
using kalder_test::RecordingClient;
using kalder_test::RunProbe;
using kalder_test::TempDir;

namespace {

// A memory repository whose scans each run a hook before they list anything: the change it
// makes lands inside the run, after the run's scope was fixed.
class ChangingRepository : public MemoryRepository {
public:
    using MemoryRepository::MemoryRepository;
    ~ChangingRepository() override { stopScans(); }

    // Called with the number of the scan (1 for the first).
    std::function<void(int scan)> beforeScan;
    int scans() const { return scans_.load(); }

    void doScan(DiffPromise& promise, const std::vector<RecursiveFilePath>& scope, FileView* view,
                const PathFilter* filter) override {
        const int scan = ++scans_;
        if (beforeScan) beforeScan(scan);
        MemoryRepository::doScan(promise, scope, view, filter);
    }

private:
    std::atomic<int> scans_{0};
};

std::wstring fileIn(const std::wstring& folder, int d, int f) {
    return folder + L"/d" + std::to_wstring(d) + L"/f" + std::to_wstring(f);
}

bool called(MemoryRepository& repo, const std::wstring& call) {
    const std::vector<std::wstring> calls = repo.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class ScanCatchUp : public ::testing::Test {
protected:
    void SetUp() override {
        left.setScanSide(0);
        Error error;
        store.reset(Baseline::create(tmp / L"baseline.db", error));
        ASSERT_TRUE(store) << error.toString();
    }
    SynclinePtr makeRun(RunProbe& probe, const std::vector<RecursiveFilePath>& scope) {
        SynclinePtr run = Syncline::create();
        run->setScope(scope)
            .setBaseline(store.get())
            .setRepositories(&left, &right)
            .setListener(probe.listener())
            .setFluctuationRatio(0.3f)
            .setFluctuationCount(30);
        return run;
    }
    void syncAll() {
        RunProbe probe;
        SynclinePtr run = makeRun(probe, {RecursiveFilePath(FilePath(), -1)});
        run->start();
        ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
        ASSERT_EQ(0, run->getResult().code()) << run->getResult().toString();
    }

    LogCapture logs;
    TempDir tmp;
    std::unique_ptr<Baseline> store;
    ChangingRepository left{L"Local"};
    MemoryRepository right{L"Tavlen"};
};

// The client passes on what the side's watch reports while its run goes on. A run that covers
// the folder "big" alone begins; the folder is renamed before the run lists it, so the listing
// finds it gone and does not look at the new name: the run lists both names again and carries
// the rename to the other side as a move, without asking about a large change.
TEST_F(ScanCatchUp, AFolderRenamedWhileTheClientsRunListsItIsCarriedAsAMove) {
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 10; ++f)
            left.putFileWithParents(fileIn(L"big", d, f), "x" + std::to_string(f));
    for (int n = 0; n < 10; ++n) left.putFile(L"n" + std::to_wstring(n), "note");
    Error error;
    auto* client = new RecordingClient();
    ASSERT_EQ(client, Client::openInternal(client, tmp / L"work", &left, &right, error))
        << error.toString();
    std::atomic<int64_t> now{1700000000000};
    client->looper()->setClock([&now] { return now.load(); });
    client->setFluctuationThreshold(0.3f, 30);
    client->resume(true);
    ASSERT_TRUE(client->waitFinished(1));
    now += client->changeDelay();
    client->looper()->setClock([&now] { return now.load(); });
    ASSERT_TRUE(client->waitFinished(2));
    ASSERT_TRUE(client->finishedAt(1).verify);
    ASSERT_TRUE(right.has(fileIn(L"big", 3, 9)));
    right.clearCalls();

    const int scansBefore = left.scans();
    left.beforeScan = [&](int scan) {
        if (scan != scansBefore + 1) return;
        left.movePath(L"big", L"renamed");
        left.notify({RecursiveFilePath(L"big", -1), RecursiveFilePath(L"renamed", -1)});
    };
    left.notify({RecursiveFilePath(L"big", -1)});
    now += client->changeDelay();
    client->looper()->setClock([&now] { return now.load(); });
    ASSERT_TRUE(client->waitFinished(3));
    const RecordingClient::Finished run = client->finishedAt(2);
    ASSERT_EQ(1u, run.scope.size());
    EXPECT_EQ(L"big", run.scope[0].path.wstring());
    EXPECT_EQ(0, run.code) << run.message;
    EXPECT_EQ(0, client->fluctuatedCount()) << client->lastFluctuation().count;
    EXPECT_EQ(1u, logs.find(L"SCAN AGAIN left 2 paths").size());
    EXPECT_TRUE(called(right, L"rename big>renamed"));
    EXPECT_FALSE(called(right, L"erase big"));
    EXPECT_TRUE(right.has(fileIn(L"renamed", 3, 9)));
    EXPECT_FALSE(right.has(L"big"));
    left.beforeScan = nullptr;
    Client::close(client);
}

// Each listing again meets a new change: the run lists again a few times at most and then goes
// on with what it has; the last change is left to the next run.
TEST_F(ScanCatchUp, ASideThatNeverRestsIsListedAgainAFewTimesAndStillSynced) {
    left.putFile(L"a.txt", "a");
    ASSERT_NO_FATAL_FAILURE(syncAll());
    RunProbe probe;
    SynclinePtr run = makeRun(probe, {RecursiveFilePath(FilePath(), -1)});
    std::weak_ptr<Syncline> weak = run;
    const int scansBefore = left.scans();
    left.beforeScan = [&](int scan) {
        const std::wstring name = L"new" + std::to_wstring(scan - scansBefore);
        left.putFile(name, "made while listed");
        if (SynclinePtr r = weak.lock()) r->noteChanges({RecursiveFilePath(name, -1)}, false, true);
    };
    run->start();
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    left.beforeScan = nullptr;
    EXPECT_EQ(0, run->getResult().code()) << run->getResult().toString();
    EXPECT_EQ(1 + Syncline::kCatchUpRounds, left.scans() - scansBefore);
    EXPECT_EQ(static_cast<size_t>(Syncline::kCatchUpRounds),
              logs.find(L"changed while listed").size());
    for (int n = 1; n <= Syncline::kCatchUpRounds; ++n)
        EXPECT_TRUE(right.has(L"new" + std::to_wstring(n))) << n;
    EXPECT_FALSE(right.has(L"new" + std::to_wstring(Syncline::kCatchUpRounds + 1)));
}

// A run over part of the folder that finds a large change there lists the whole of the side it
// comes from again before it asks: the drive's rename of a folder that the run lists under its
// old name alone is then seen under both names, and only a change that is large over the whole
// folder is asked about.
TEST_F(ScanCatchUp, ALargeChangeFoundInPartOfTheFolderIsLookedAtWholeBeforeAsking) {
    const struct Case {
        const char* what;
        std::function<void(MemoryRepository& drive)> change;
        bool asks;
    } cases[] = {
        {"the folder renamed on the drive",
         [](MemoryRepository& drive) { drive.movePath(L"big", L"renamed"); }, false},
        {"the folder removed on the drive",
         [](MemoryRepository& drive) { drive.removePath(L"big"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        right.removePath(L"big");
        right.removePath(L"renamed");
        left.removePath(L"big");
        left.removePath(L"renamed");
        for (int d = 0; d < 4; ++d)
            for (int f = 0; f < 10; ++f)
                left.putFileWithParents(fileIn(L"big", d, f), "x" + std::to_string(d * 10 + f));
        left.putFile(L"a.txt", "a");
        ASSERT_NO_FATAL_FAILURE(syncAll());
        c.change(right);
        const size_t before = logs.find(L"whole before asking").size();

        RunProbe probe;
        SynclinePtr run = makeRun(probe, {RecursiveFilePath(L"big", -1)});
        run->start();
        ASSERT_TRUE(probe.waiter.waitFor([&] {
            for (int e : probe.events)
                if (e == Syncline::ResolveFluctuated || e == Syncline::SyncComplete) return true;
            return false;
        }));
        EXPECT_EQ(c.asks, probe.has(Syncline::ResolveFluctuated));
        EXPECT_EQ(before + 1, logs.find(L"SCAN AGAIN right whole before asking").size());
        if (c.asks) {
            EXPECT_EQ(45, run->getFluctuation().count);
            run->confirmFluctuation();
        }
        ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
        EXPECT_EQ(0, run->getResult().code()) << run->getResult().toString();
        EXPECT_EQ(right.paths(), left.paths());
        EXPECT_FALSE(left.has(L"big"));
        EXPECT_EQ(!c.asks, left.has(fileIn(L"renamed", 3, 9)));
    }
}

// Reports of changes that leave every name in place (a file written), or that come when the run
// found nothing gone or new, are left to the next run: the side is listed once.
TEST_F(ScanCatchUp, ChangesThatLeaveTheNamesAsTheyWereAreNotListedAgain) {
    left.putFile(L"a.txt", "a");
    left.putFile(L"b.txt", "b");
    ASSERT_NO_FATAL_FAILURE(syncAll());
    RunProbe probe;
    SynclinePtr run = makeRun(probe, {RecursiveFilePath(FilePath(), -1)});
    std::weak_ptr<Syncline> weak = run;
    const int scansBefore = left.scans();
    left.beforeScan = [&](int) {
        left.putFile(L"a.txt", "written again");
        if (SynclinePtr r = weak.lock())
            r->noteChanges({RecursiveFilePath(L"a.txt", -1)}, false, true);
    };
    run->start();
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    left.beforeScan = nullptr;
    EXPECT_EQ(0, run->getResult().code()) << run->getResult().toString();
    EXPECT_EQ(1, left.scans() - scansBefore);
    EXPECT_TRUE(logs.find(L"SCAN AGAIN").empty());
    EXPECT_EQ("written again", right.content(L"a.txt"));
}

}  // namespace
