// A run's appliers over the pool of workers: with pushes that each wait in their worker, the
// run's fifty appliers push at once, never more, and every file still arrives.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MemoryRepository.h"
#include "kalder_test_util.h"
#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/sync/StateBook.h"
#include "kalderCore/public/sync/Syncline.h"
#include "syncrun_fixture.h"

using namespace kalder;
using kalder::testing::MeetingRepository;
using kalder::testing::MemoryRepository;
using kalder_test::RunProbe;
using kalder_test::TempDir;

// Carries out a whole run from an in-memory left side to a right side that records how many pushes
// were in flight together. The run gets the baseline, state book and repositories as plain
// pointers, so they are declared before it and destroyed after it.
TEST(PoolApply, FiftyAppliersPushAtOnceAndNoMore) {
    TempDir tmp;
    Error error;
    std::unique_ptr<Baseline> baseline(Baseline::create(tmp / L"baseline.db", error));
    ASSERT_TRUE(baseline) << error.toString();
    std::unique_ptr<StateBook> book = StateBook::open(tmp / L"syncjour.db", error);
    ASSERT_TRUE(book) << error.toString();
    MemoryRepository left(L"Local");
    left.setScanSide(0);
    MeetingRepository right(50);
    // 120 files are more than two rounds of fifty, so a higher limit would have enough work to
    // show in the peak.
    for (int i = 0; i < 120; ++i)
        left.putFile(L"n" + std::to_wstring(i) + L".txt", std::to_string(i));

    RunProbe probe;
    SynclinePtr run = Syncline::create();
    run->setScope({RecursiveFilePath(FilePath(), -1)})
        .setBaseline(baseline.get())
        .setRepositories(&left, &right)
        .setStateBook(book.get())
        .setListener(probe.listener());
    run->start();
    // Results are read only after completion; a run that never completes ends the test here.
    ASSERT_TRUE(probe.waitFor(Syncline::SyncComplete));
    EXPECT_EQ(0, run->getResult().code()) << run->getResult().toString();
    EXPECT_EQ(50, right.peak());
    for (int i = 0; i < 120; ++i) {
        const std::wstring p = L"n" + std::to_wstring(i) + L".txt";
        EXPECT_EQ(std::to_string(i), right.content(p)) << p;
        // Each file must have arrived and also be recorded as synced.
        EXPECT_EQ(SyncRecord::Synced, book->get(p)) << p;
    }
}
