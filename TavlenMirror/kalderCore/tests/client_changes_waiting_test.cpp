// What the client says waits for a run after the drive reports changed folders: a report that
// the drive's side marks as the echo of the client's own commits waits for nothing, any other
// report waits, also in a folder a run has just written into (after the run or during it), and
// a request to list everything waits.
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "kalder_test_util.h"

#include <chrono>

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
    // A report of the folder from the drive: changed elsewhere, or the echo of our commits.
    void hear(const wchar_t* folder, bool echo) {
        cloud.notify({RecursiveFilePath(FilePath(folder), -1, echo)});
    }
};

TEST_F(ClientChangesWaiting, OnlyReportsOfChangesMadeElsewhereWait) {
    // Heard one after another: each row adds its report to those before it.
    const struct {
        const wchar_t* folder;
        bool echo;
        int32_t waiting;
    } heard[] = {
        {L"docs", true, 0},   // the echo of the run's upload there
        {L"", true, 0},       // the echo of the root's upload and new folder
        {L"docs", true, 0},   // a later echo of the same folder
        {L"pics", false, -1}, // another device changed a folder the run only read
    };
    for (const auto& h : heard) {
        hear(h.folder, h.echo);
        EXPECT_EQ(h.waiting, driveWaiting()) << "after hearing \"" << h.folder << "\"";
    }
    EXPECT_EQ(1u, client->finishedCount()) << "no run took the reports up";
}

// Another device changes a folder right after the run wrote into it: the drive's first report
// of the folder is that change, not the run's echo.
TEST_F(ClientChangesWaiting, AChangeElsewhereInAFolderTheRunWroteWaits) {
    const struct {
        const wchar_t* what;
        const wchar_t* folder;
    } cases[] = {
        {L"the folder the run uploaded into", L"docs"},
        {L"the root, where the run made a folder", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hear(c.folder, false);
        EXPECT_EQ(-1, driveWaiting());
        // The next run takes it up; a change heard after it waits again.
        ASSERT_EQ(0, syncAll().code);
        EXPECT_EQ(0, driveWaiting());
    }
}

// The drive reports a folder while the run is still writing into it: a change made elsewhere
// waits after the run, the echo of the run's own commits does not.
TEST_F(ClientChangesWaiting, AReportDuringARunThatWritesThereWaitsUnlessItIsAnEcho) {
    for (bool echo : {false, true}) {
        SCOPED_TRACE(echo ? "echo" : "changed elsewhere");
        const std::wstring name = echo ? L"docs/echo.txt" : L"docs/elsewhere.txt";
        writeFile(root / FilePath(name), "more");
        cloud.hold(kOpPush);
        const size_t before = client->finishedCount();
        cloud.notifyAll();
        client->syncNow();
        ASSERT_TRUE(cloud.waitHeld(1, std::chrono::seconds(30)));
        hear(L"docs", echo);
        cloud.releaseHeld();  // also stops holding
        ASSERT_TRUE(client->waitFinished(before + 1));
        ASSERT_EQ(0, client->finishedAt(before).code) << client->finishedAt(before).message;
        ASSERT_EQ("more", cloud.content(FilePath(name)));
        EXPECT_EQ(echo ? 0 : -1, driveWaiting());
        ASSERT_EQ(0, syncAll().code);  // takes the report up
    }
}

TEST_F(ClientChangesWaiting, TheDrivesRequestToListEverythingAgainWaitsEvenWhereTheRunWrote) {
    cloud.notifyAll();
    EXPECT_EQ(-1, driveWaiting());
    RecordingClient::Finished next = syncAll();
    ASSERT_EQ(0, next.code) << next.message;
    EXPECT_EQ(0, driveWaiting());
}

}  // namespace
