// Progress reports of a run's appliers: fifty appliers report from the pool's threads at once, and
// the run still keeps each patch's last status; reports that come while an ApplyUpdate is queued
// are read by that one, so there is at most one ApplyUpdate per report, and the last one
// delivered reads the last report.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "MemoryRepository.h"
#include "kalder_test_util.h"
#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/sync/Syncline.h"
#include "syncrun_fixture.h"

using namespace kalder;
using kalder::testing::MeetingRepository;
using kalder::testing::MemoryRepository;
using kalder_test::RunProbe;
using kalder_test::TempDir;

namespace {

struct StatusRun {
    int updates = 0;
    int results = 0;
    PatchStatusMap statuses;
    _patch_status last;
    _patch_status lastDelivered;  // read by the listener at the run's last ApplyUpdate
    int code = -1;
};

// Syncs `files` new files from a memory repository to one whose pushes wait until `meet` of
// them are inside at once, and counts the run's events.
StatusRun runWithStatuses(const TempDir& tmp, int files, int meet) {
    StatusRun out;
    Error error;
    std::unique_ptr<Baseline> baseline(Baseline::create(tmp / L"baseline.db", error));
    EXPECT_TRUE(baseline) << error.toString();
    if (!baseline) return out;
    MemoryRepository left(L"Local");
    left.setScanSide(0);
    MeetingRepository right(meet);
    for (int i = 0; i < files; ++i)
        left.putFile(L"n" + std::to_wstring(i) + L".txt", std::string(i + 1, 'x'));

    RunProbe probe;
    SynclinePtr run = Syncline::create();
    run->setScope({RecursiveFilePath(FilePath(), -1)})
        .setBaseline(baseline.get())
        .setRepositories(&left, &right)
        .setListener(probe.listener());
    Syncline* raw = run.get();
    probe.onEvent = [&out, raw](Syncline::Event e) {
        if (e == Syncline::ApplyUpdate) out.lastDelivered = raw->getLastPatchStatus();
    };
    run->start();
    EXPECT_TRUE(probe.waitFor(Syncline::SyncComplete));
    const std::vector<int> events = probe.snapshot();
    out.updates = static_cast<int>(std::count(events.begin(), events.end(), Syncline::ApplyUpdate));
    out.results = static_cast<int>(std::count(events.begin(), events.end(), Syncline::ApplyOne));
    out.statuses = run->getPatchStatuses();
    out.last = run->getLastPatchStatus();
    out.code = run->getResult().code();
    return out;
}

}  // namespace

TEST(SynclineStatus, ReportsOfFiftyAppliersAtOnceEachKeepTheirLastStatusAndEvent) {
    // One file alone tells how many reports a copy makes (its dispatch included).
    TempDir oneTmp;
    const StatusRun one = runWithStatuses(oneTmp, 1, 1);
    ASSERT_EQ(0, one.code);
    ASSERT_EQ(1, one.results);
    ASSERT_GE(one.updates, 1) << "the dispatch";
    // The dispatch, the pull's progress, the push's progress and the entry in the baseline:
    // when the loop reads each report before the next one comes, none share an ApplyUpdate.
    const int reportsOfOne = 4;

    TempDir tmp;
    const int files = 120;
    const StatusRun many = runWithStatuses(tmp, files, 50);
    ASSERT_EQ(0, many.code);
    EXPECT_EQ(files, many.results);
    EXPECT_GE(many.updates, files) << "every dispatch is one";
    EXPECT_LE(many.updates, files * reportsOfOne) << "a report emitted twice";
    ASSERT_EQ(static_cast<size_t>(files), many.statuses.size());
    for (const auto& entry : many.statuses) {
        // The last report of a copy is its entry in the baseline, after the push to the other
        // side: a status kept from before (the pull, the push) shows as another role.
        const _patch_status& s = entry.second;
        ASSERT_TRUE(s.patch);
        EXPECT_EQ(entry.first, s.patch);
        EXPECT_EQ(Patch::Both, s.role) << s.patch->toString();
        EXPECT_EQ(FileAction::Push, s.action) << s.patch->toString();
    }
    ASSERT_TRUE(many.last.patch);
    EXPECT_EQ(Patch::Both, many.last.role);
    EXPECT_EQ(many.last.patch, many.lastDelivered.patch) << "the last report never delivered";
    EXPECT_EQ(many.last.role, many.lastDelivered.role);
    EXPECT_EQ(many.last.action, many.lastDelivered.action);
}
