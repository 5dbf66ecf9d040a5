// What the client says waits for a run after the drive reports changed folders: a folder that
// another device changed waits, the drive's first report of a folder a run changed there itself
// (the echo of its own upload) does not, also when it comes after later runs, and a report of
// the folder after its echo waits.
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "kalder_test_util.h"

#include <chrono>
#include <thread>

using namespace kalder;
using kalder_test::makeDir;
using kalder_test::RecordingClient;
using kalder_test::writeFile;

namespace {

// Longer than any test: with the client's clock held still, no run starts unless asked for.
const int64_t kQuietHeld = 3600 * 1000;

class ClientChangesWaiting : public kalder_test::ClientFixture {
protected:
    // The first run uploads "top.txt" and "docs/up.txt" (making "docs") and downloads
    // "pics/p.txt"; nothing runs after it unless the test asks.
    void SetUp() override {
        ClientFixture::SetUp();
        writeFile(root / L"top.txt", "top");
        makeDir(root / L"docs");
        writeFile(root / L"docs/up.txt", "up");
        cloud.putFileWithParents(L"pics/p.txt", "from another device");
        openClient(new RecordingClient());
        client->updateChangeDelay(kQuietHeld);
        client->resume(true);
        ASSERT_TRUE(client->waitFinished(1));
        ASSERT_EQ(0, client->finishedAt(0).code) << client->finishedAt(0).message;
        ASSERT_EQ("up", cloud.content(L"docs/up.txt"));
        ASSERT_EQ(0, driveWaiting());
    }
    // -1 when a drive change waits, else 0: the disk's notes of the files written before a
    // run may come after it began, and are counted on their own.
    int32_t driveWaiting() { return client->changesWaiting() == -1 ? -1 : 0; }
    void hear(const wchar_t* folder) { cloud.notify({RecursiveFilePath(FilePath(folder), -1)}); }
};

TEST_F(ClientChangesWaiting, TheDrivesReportsOfFoldersTheRunChangedAreEchoesAndOthersWait) {
    // Heard one after another: each row adds its report to those before it.
    const struct {
        const wchar_t* folder;
        int32_t waiting;
    } heard[] = {
        {L"docs", 0},  // the folder the run uploaded into
        {L"", 0},      // the root, where the run uploaded and made a folder
        {L"pics", -1}, // a folder the run only downloaded from: another device changed it
        {L"docs", -1},
    };
    for (const auto& h : heard) {
        hear(h.folder);
        EXPECT_EQ(h.waiting, driveWaiting()) << "after hearing \"" << h.folder << "\"";
    }
    EXPECT_EQ(1u, client->finishedCount()) << "no run took the reports up";
}

TEST_F(ClientChangesWaiting, AFolderReportedAgainAfterItsEchoWaitsAlsoAfterTheNextRun) {
    hear(L"docs");
    EXPECT_EQ(0, driveWaiting());
    // A run that changes nothing on the drive takes the report up.
    RecordingClient::Finished next = syncAll();
    ASSERT_EQ(0, next.code) << next.message;
    EXPECT_EQ(0, driveWaiting());
    hear(L"docs");
    EXPECT_EQ(-1, driveWaiting());
}

// The drive reports a run's commits when its feed is next asked, which may be after the runs
// that followed it.
TEST_F(ClientChangesWaiting, AnEchoHeardAfterALaterRunIsStillAnEchoOnce) {
    RecordingClient::Finished next = syncAll();  // changes nothing on the drive
    ASSERT_EQ(0, next.code) << next.message;
    hear(L"");
    hear(L"docs");
    EXPECT_EQ(0, driveWaiting()) << "the first run's echo";
    hear(L"docs");
    EXPECT_EQ(-1, driveWaiting()) << "a change after the echo";
}

// The drive reported the folder while the run was still writing there: its later commits are
// reported after the run, also their echo; after the next run a report is a change.
TEST_F(ClientChangesWaiting, AReportDuringTheRunLeavesOneMoreEchoUntilTheNextRunEnds) {
    hear(L"docs");  // the first run's echo
    writeFile(root / L"docs/second.txt", "second");
    cloud.hold(kOpPush);
    const size_t before = client->finishedCount();
    cloud.notifyAll();
    client->syncNow();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (cloud.heldCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // between polls
    ASSERT_EQ(1u, cloud.heldCount());
    hear(L"docs");
    cloud.releaseHeld();  // also stops holding
    ASSERT_TRUE(client->waitFinished(before + 1));
    ASSERT_EQ(0, client->finishedAt(before).code) << client->finishedAt(before).message;
    ASSERT_EQ("second", cloud.content(L"docs/second.txt"));
    EXPECT_EQ(0, driveWaiting());
    hear(L"docs");
    EXPECT_EQ(0, driveWaiting()) << "the echo of the commit after the first report";

    ASSERT_EQ(0, syncAll().code);  // changes nothing on the drive
    hear(L"docs");
    EXPECT_EQ(-1, driveWaiting());
}

TEST_F(ClientChangesWaiting, TheDrivesRequestToListEverythingAgainWaitsEvenWhereTheRunWrote) {
    cloud.notifyAll();
    EXPECT_EQ(-1, driveWaiting());
    RecordingClient::Finished next = syncAll();
    ASSERT_EQ(0, next.code) << next.message;
    EXPECT_EQ(0, driveWaiting());
}

}  // namespace
