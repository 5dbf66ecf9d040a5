// The large-change count of a run: each item of the baseline once, whatever patches name it; a
// folder moved with what it holds, however the resolver pairs its parts, as one item; an edited
// file under the folder's new name as one; and never more than the baseline holds.  What the
// change would do is said as a person names it: the folder's move in one item, an edited file as
// a content replaced at its new place, a folder removed with its content as one removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "MemoryRepository.h"
#include "kalder_test_util.h"
#include "syncrun_fixture.h"

using namespace kalder;
using kalder::testing::MemoryRepository;
using kalder_test::LogCapture;
using kalder_test::RunProbe;
using kalder_test::TempDir;

namespace {

std::wstring fileIn(const std::wstring& folder, int d, int f) {
    return folder + L"/d" + std::to_wstring(d) + L"/f" + std::to_wstring(f) + L".txt";
}

std::string contentOf(int d, int f) {
    return "file " + std::to_string(f) + " of folder " + std::to_string(d);
}

// A run with the thresholds the desktop client sets: over 30 items and over 30 %.
SynclinePtr startRun(Baseline* store, MemoryRepository& disk, MemoryRepository& drive,
                     RunProbe& probe) {
    SynclinePtr run = Syncline::create();
    run->setScope({RecursiveFilePath(FilePath(), -1)})
        .setBaseline(store)
        .setRepositories(&disk, &drive)
        .setListener(probe.listener())
        .setFluctuationRatio(0.3f)
        .setFluctuationCount(30);
    run->start();
    return run;
}

// A first run that brings the drive to the disk's tree; the baseline then holds `entries`.
void agreeFirst(Baseline* store, MemoryRepository& disk, MemoryRepository& drive, int entries) {
    RunProbe probe;
    SynclinePtr first = startRun(store, disk, drive, probe);
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    ASSERT_EQ(0, first->getResult().code()) << first->getResult().toString();
    ASSERT_EQ(entries, store->size());
}

std::string narrow(const FilePath& path) { return path.toUtf8(); }

// What a change would do in short: each move, each folder removed with its content (with the
// items it stands for), and how many single removals and replaced contents (with the first
// replaced path), each line with its side; the items must add up to the count.
std::string describe(const SyncFluctuation& f) {
    std::string moves;
    std::vector<std::string> folders;  // in the order of their paths
    int32_t removed = 0, replaced = 0, items = 0;
    FilePath firstReplaced;
    char side = '?';
    for (const FluctuationItem& i : f.items) {
        items += i.items;
        side = static_cast<char>(i.side);
        switch (i.operation) {
            case '~':
                moves += std::string(moves.empty() ? "" : "; ") + side + " moved " +
                         narrow(i.from) + " -> " + narrow(i.path);
                break;
            case '=':
                folders.push_back(std::string("; ") + side + " removed with its content " +
                                  narrow(i.path) + " (" + std::to_string(i.items) + ")");
                break;
            case '-': ++removed; break;
            case '^':
                if (replaced++ == 0 || i.path < firstReplaced) firstReplaced = i.path;
                break;
            default: moves += "; unexpected " + std::string(1, static_cast<char>(i.operation));
        }
    }
    std::sort(folders.begin(), folders.end());
    std::string out = moves;
    for (const std::string& f : folders) out += f;
    if (removed) out += std::string("; ") + side + " removed " + std::to_string(removed);
    if (replaced)
        out += std::string("; ") + side + " replaced " + std::to_string(replaced) + ", first " +
               narrow(firstReplaced);
    if (out.compare(0, 2, "; ") == 0) out.erase(0, 2);
    if (items != f.count) out += "; items add up to " + std::to_string(items);
    return out;
}

bool waitAskedOrDone(RunProbe& probe) {
    return probe.waiter.waitFor([&] {
        for (int e : probe.events)
            if (e == Syncline::ResolveFluctuated || e == Syncline::SyncComplete) return true;
        return false;
    });
}

TEST(FluctuationCount, EachItemCountsOnceAndNeverMoreThanTheBaselineHolds) {
    LogCapture logs;
    using Change = std::function<void(MemoryRepository & disk, MemoryRepository & drive)>;
    // Renames on the disk are paired by the resolver (into folder moves where a folder moved
    // whole, file moves elsewhere); the drive's are seen as removals and creations.
    const struct Case {
        const char* what;
        Change change;
        int32_t count;
        bool trips;
        const wchar_t* arrives;  // on both sides once the run has applied the change
        std::string said;        // what the change would do (describe)
    } cases[] = {
        {"a folder renamed on the disk",
         [](MemoryRepository& disk, MemoryRepository&) {
             disk.movePath(L"Projekte", L"Projekte 2026");
         },
         1, false, L"Projekte 2026/d19/f14.txt", "L moved Projekte -> Projekte 2026"},
        {"a folder renamed on the disk with ten of its files edited",
         [](MemoryRepository& disk, MemoryRepository&) {
             disk.movePath(L"Projekte", L"Projekte 2026");
             for (int d = 0; d < 20; d += 2) disk.putFile(fileIn(L"Projekte 2026", d, 4), "edited");
         },
         11, false, L"Projekte 2026/d18/f4.txt",
         "L moved Projekte -> Projekte 2026; L replaced 10, first Projekte 2026/d0/f4.txt"},
        // The move is taken from removals and creations: it counts nothing, but is said.
        {"a folder renamed on the drive with ten of its files edited",
         [](MemoryRepository&, MemoryRepository& drive) {
             drive.movePath(L"Projekte", L"Projekte 2026");
             for (int d = 0; d < 20; d += 2)
                 drive.putFile(fileIn(L"Projekte 2026", d, 4), "edited");
         },
         10, false, L"Projekte 2026/d18/f4.txt",
         "R moved Projekte -> Projekte 2026; R replaced 10, first Projekte 2026/d0/f4.txt"},
        // 100 edited files in all 20 folders: nothing is removed.
        {"a folder renamed on the disk with 100 of its files edited",
         [](MemoryRepository& disk, MemoryRepository&) {
             disk.movePath(L"Projekte", L"Projekte 2026");
             for (int d = 0; d < 20; ++d)
                 for (int f = 0; f < 15; f += 3)
                     disk.putFile(fileIn(L"Projekte 2026", d, f), "edited");
         },
         101, false, L"Projekte 2026/d19/f12.txt",
         "L moved Projekte -> Projekte 2026; L replaced 100, first Projekte 2026/d0/f0.txt"},
        {"a folder renamed on the drive with 100 of its files edited",
         [](MemoryRepository&, MemoryRepository& drive) {
             drive.movePath(L"Projekte", L"Projekte 2026");
             for (int d = 0; d < 20; ++d)
                 for (int f = 0; f < 15; f += 3)
                     drive.putFile(fileIn(L"Projekte 2026", d, f), "edited");
         },
         100, false, L"Projekte 2026/d19/f12.txt",
         "R moved Projekte -> Projekte 2026; R replaced 100, first Projekte 2026/d0/f0.txt"},
        // The ten emptied folders moved with the folder; the 150 files are gone.
        {"a folder renamed on the disk and 150 of its files removed",
         [](MemoryRepository& disk, MemoryRepository&) {
             disk.movePath(L"Projekte", L"Projekte 2026");
             for (int d = 0; d < 10; ++d)
                 for (int f = 0; f < 15; ++f) disk.removePath(fileIn(L"Projekte 2026", d, f));
         },
         151, true, nullptr, "L moved Projekte -> Projekte 2026; L removed 150"},
        // 210 files arrive in a new folder; six folders with their 90 files are gone.
        {"most of a folder's files moved to a new folder on the drive, the rest removed",
         [](MemoryRepository&, MemoryRepository& drive) {
             for (int d = 0; d < 14; ++d)
                 for (int f = 0; f < 15; ++f)
                     drive.putFileWithParents(fileIn(L"Neu", d, f), contentOf(d, f));
             drive.removePath(L"Projekte");
         },
         96, false, L"Neu/d13/f14.txt",
         "R moved Projekte -> Neu; R removed with its content Projekte/d14 (16); R removed with "
         "its content Projekte/d15 (16); R removed with its content Projekte/d16 (16); R removed "
         "with its content Projekte/d17 (16); R removed with its content Projekte/d18 (16); R "
         "removed with its content Projekte/d19 (16)"},
        {"a folder removed on the disk",
         [](MemoryRepository& disk, MemoryRepository&) { disk.removePath(L"Projekte"); }, 321, true,
         nullptr, "L removed with its content Projekte (321)"},
        // The drive reports each removed item on its own: still one folder with its content.
        {"a folder removed on the drive",
         [](MemoryRepository&, MemoryRepository& drive) { drive.removePath(L"Projekte"); }, 321,
         true, nullptr, "R removed with its content Projekte (321)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Error error;
        std::unique_ptr<Baseline> store(Baseline::create(dir / L"baseline.db", error));
        ASSERT_TRUE(store) << error.toString();
        MemoryRepository disk{L"Local"}, drive{L"Tavlen"};
        disk.setScanSide(0);
        // "Projekte": 20 folders of 15 files; 25 notes beside it: with the root, 347 entries.
        for (int d = 0; d < 20; ++d)
            for (int f = 0; f < 15; ++f)
                disk.putFileWithParents(fileIn(L"Projekte", d, f), contentOf(d, f));
        for (int n = 0; n < 25; ++n) disk.putFile(L"n" + std::to_wstring(n) + L".txt", "note");
        ASSERT_NO_FATAL_FAILURE(agreeFirst(store.get(), disk, drive, 347));

        c.change(disk, drive);
        RunProbe probe;
        SynclinePtr run = startRun(store.get(), disk, drive, probe);
        ASSERT_TRUE(waitAskedOrDone(probe));
        const SyncFluctuation& f = run->getFluctuation();
        EXPECT_EQ(c.count, f.count);
        EXPECT_EQ(347, f.total);
        EXPECT_LE(f.count, f.total);
        EXPECT_EQ(c.said, describe(f));
        EXPECT_EQ(c.trips, probe.has(Syncline::ResolveFluctuated));
        if (c.trips) {
            run->cancel();
            EXPECT_TRUE(probe.waitFor(Syncline::SyncComplete));
            continue;
        }
        ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
        EXPECT_EQ(0, run->getResult().code()) << run->getResult().toString();
        for (MemoryRepository* side : {&disk, &drive}) {
            EXPECT_TRUE(side->has(c.arrives)) << side->displayName();
            EXPECT_FALSE(side->has(L"Projekte")) << side->displayName();
        }
        EXPECT_EQ(disk.paths(), drive.paths());
    }
}

// The items a folder move covers count once however many patches name them: the moves of the
// parts of a folder that the resolver pairs one by one, and the removal of what is left of its
// old place; the patches that count are each listed once.
TEST(FluctuationCount, ThePatchesThatCountAreListedOnce) {
    LogCapture logs;
    TempDir dir;
    Error error;
    std::unique_ptr<Baseline> store(Baseline::create(dir / L"baseline.db", error));
    ASSERT_TRUE(store) << error.toString();
    MemoryRepository disk{L"Local"}, drive{L"Tavlen"};
    disk.setScanSide(0);
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 10; ++f) disk.putFileWithParents(fileIn(L"big", d, f), contentOf(d, f));
    ASSERT_NO_FATAL_FAILURE(agreeFirst(store.get(), disk, drive, 46));
    // Renamed with one file edited in each folder, and every other file of one folder removed.
    disk.movePath(L"big", L"renamed");
    for (int d = 0; d < 4; ++d) disk.putFile(fileIn(L"renamed", d, 0), "edited");
    for (int f = 1; f < 10; ++f) disk.removePath(fileIn(L"renamed", 3, f));

    RunProbe probe;
    SynclinePtr run = startRun(store.get(), disk, drive, probe);
    ASSERT_TRUE(waitAskedOrDone(probe));
    const SyncFluctuation& f = run->getFluctuation();
    // One move, four edited files, nine removed ones.
    EXPECT_EQ(14, f.count);
    int removals = 0, moves = 0;
    for (const PatchPtr& p : f.patches) {
        EXPECT_TRUE(p->operation == '=' || p->operation == '~') << p->toString();
        (p->operation == '~' ? moves : removals) += 1;
    }
    EXPECT_EQ(1, removals);
    EXPECT_EQ(1, moves);
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    EXPECT_EQ(0, run->getResult().code()) << run->getResult().toString();
    EXPECT_EQ("edited", drive.content(fileIn(L"renamed", 2, 0)));
    EXPECT_FALSE(drive.has(L"big"));
}

}  // namespace
