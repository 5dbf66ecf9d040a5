// A write that lands on a local item after the local side checked it and before it moves or removes
// it for a change from the cloud stays a change to sync: the next run uploads it, or keeps both
// versions where the cloud changed the item as well. Each case runs where the file system
// exchanges two names, and where it refuses the exchange, the move without replacing, and
// second names of a file, as NTFS, exFAT, NFS, CIFS and FUSE file systems refuse some of them.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "kalder_test_util.h"
#include "kalderCore/public/common/FileCursor.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "syncrun_fixture.h"

using namespace kalder;
using kalder_test::makeDir;
using kalder_test::readFile;
using kalder_test::RecordingClient;
using kalder_test::writeFile;

namespace {

const char kBase[] = "written on both sides\n";
const char kLate[] = "appended after the check\n";

// A client that pairs the cloud's removals with its creations into moves, as the service's does:
// the cloud's moves reach the disk as moves.
class MovingClient : public RecordingClient {
public:
    static constexpr int kMovesOnTheCloud = 2;
    int resolveFlags() override { return RecordingClient::resolveFlags() | kMovesOnTheCloud; }
};

// What the file system refuses (kRefuse... of FileSystem.h).
class CheckedItemWriteTest : public kalder_test::ClientFixture,
                             public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        fileRefuseForTest(GetParam());
        // The user's write lands once on each victim, on the first check of it.
        disk->setCheckedHookForTest([this](const FilePath& path) {
            std::lock_guard<std::mutex> lock(mutex);
            const std::string native = path.native();
            if (!victims.count(native) || written.count(native)) return;
            std::ofstream(native, std::ios::app) << kLate;
            written.insert(native);
        });
    }
    void TearDown() override {
        ClientFixture::TearDown();
        fileRefuseForTest(0);
    }
    // Both sides agree on `files` after a first run.
    void startWith(const std::vector<std::wstring>& files) {
        for (const std::wstring& f : files) {
            const FilePath p = root / FilePath(f);
            makeDir(p.parentString());
            writeFile(p, kBase);
        }
        ASSERT_NO_FATAL_FAILURE(openClient(new MovingClient()));
        client->resume(true);
        ASSERT_TRUE(client->waitFinished(1));
        ASSERT_EQ(0, client->finishedAt(0).code) << client->finishedAt(0).message;
        for (const std::wstring& f : files) ASSERT_EQ(kBase, cloud.content(f));
    }

    void writeInto(const std::wstring& path) {
        std::lock_guard<std::mutex> lock(mutex);
        victims.insert((root / FilePath(path)).native());
    }
    bool wasWritten(const std::wstring& path) {
        std::lock_guard<std::mutex> lock(mutex);
        return written.count((root / FilePath(path)).native()) > 0;
    }

    // The contents of the files in `folder` on the cloud and here, each side's sorted.
    std::multiset<std::string> cloudContents(const std::wstring& folder) {
        std::multiset<std::string> out;
        for (const std::wstring& p : cloud.paths())
            if (FilePath(p).parentString() == FilePath(folder) && cloud.typeOf(p) == kTypeFile)
                out.insert(cloud.content(p));
        return out;
    }
    std::multiset<std::string> diskContents(const std::wstring& folder) {
        std::multiset<std::string> out;
        FileCursor cursor(root / FilePath(folder), true);
        while (cursor.moveNext())
            if (cursor.status.type == kTypeFile) out.insert(readFile(cursor.current));
        return out;
    }

    std::mutex mutex;
    std::set<std::string> victims, written;
};

const std::string kWithLate = std::string(kBase) + kLate;
const std::string kDriveEdit = "edited on the drive after the move\n";

// Files the cloud moved are moved here; the line written into each between the check and the
// move reaches the cloud with the next run under the new name, or, where the cloud changed the
// file again meanwhile, both versions are kept on both sides. Then both sides agree.
TEST_P(CheckedItemWriteTest, AWriteIntoAFileBeingMovedHereIsUploadedOrKeptBesideTheDrivesEdit) {
    struct Case {
        const wchar_t* from;
        const wchar_t* to;
        bool driveEditsAgain;
    };
    const Case cases[] = {
        {L"a/f08.txt", L"a/f09.txt", false},     // renamed in its folder
        {L"b/f08.txt", L"b2/f08.txt", false},    // moved to another folder
        {L"c/f08.txt", L"c2/f08.txt", true},     // moved, then edited on the drive
    };
    std::vector<std::wstring> files;
    for (const Case& c : cases) files.push_back(c.from);
    files.push_back(L"b2/beside.txt");
    files.push_back(L"c2/beside.txt");
    ASSERT_NO_FATAL_FAILURE(startWith(files));
    for (const Case& c : cases) {
        writeInto(c.from);
        cloud.movePath(c.from, c.to);
    }

    RecordingClient::Finished move = syncAll();
    EXPECT_EQ(0, move.code) << move.message;
    for (const Case& c : cases) {
        SCOPED_TRACE(FilePath(c.to).toUtf8());
        ASSERT_TRUE(wasWritten(c.from)) << "the move here never checked the file";
        EXPECT_EQ(kWithLate, readFile(root / FilePath(c.to)));
        EXPECT_FALSE(fileExists(root / FilePath(c.from)));
        if (c.driveEditsAgain) cloud.putFile(c.to, kDriveEdit);
    }

    RecordingClient::Finished next = syncAll();
    EXPECT_EQ(0, next.code) << next.message;
    for (const Case& c : cases) {
        SCOPED_TRACE(FilePath(c.to).toUtf8());
        const std::wstring folder = FilePath(c.to).parentString().wstring();
        std::multiset<std::string> want{kWithLate};
        if (c.driveEditsAgain) want.insert(kDriveEdit);
        if (folder != L"a") want.insert(kBase);  // the file beside it
        EXPECT_EQ(want, cloudContents(folder));
        EXPECT_EQ(want, diskContents(folder));
        if (!c.driveEditsAgain) {
            EXPECT_EQ(kWithLate, cloud.content(c.to));
        }
    }
    EXPECT_EQ(L"no diffs after scanned.", syncAll().message);
}

// A file the cloud removed or changed is removed or replaced here only while it is what the
// check found: the line written into it between the check and the act keeps it, and the next run
// uploads it, beside the drive's own edit where there is one.
TEST_P(CheckedItemWriteTest, AWriteIntoAFileBeingRemovedOrReplacedHereIsKeptAndUploaded) {
    struct Case {
        const wchar_t* path;
        bool removedOnTheDrive;  // else edited there
    };
    const Case cases[] = {
        {L"r/f08.txt", true},
        {L"u/f08.txt", false},
    };
    std::vector<std::wstring> files;
    for (const Case& c : cases) files.push_back(c.path);
    ASSERT_NO_FATAL_FAILURE(startWith(files));
    for (const Case& c : cases) {
        writeInto(c.path);
        if (c.removedOnTheDrive)
            cloud.removePath(c.path);
        else
            cloud.putFile(c.path, kDriveEdit);
    }

    syncAll();
    for (const Case& c : cases) {
        SCOPED_TRACE(FilePath(c.path).toUtf8());
        ASSERT_TRUE(wasWritten(c.path)) << "the file was never checked here";
        EXPECT_EQ(kWithLate, readFile(root / FilePath(c.path)));
    }

    RecordingClient::Finished next = syncAll();
    EXPECT_EQ(0, next.code) << next.message;
    for (const Case& c : cases) {
        SCOPED_TRACE(FilePath(c.path).toUtf8());
        const std::wstring folder = FilePath(c.path).parentString().wstring();
        std::multiset<std::string> want{kWithLate};
        if (!c.removedOnTheDrive) want.insert(kDriveEdit);
        EXPECT_EQ(want, cloudContents(folder));
        EXPECT_EQ(want, diskContents(folder));
    }
    EXPECT_EQ(L"no diffs after scanned.", syncAll().message);
}

// A file changed on both sides is set aside here as the conflict copy; the line written into it
// between the check and that move reaches the drive in the copy, beside the drive's version.
TEST_P(CheckedItemWriteTest, AWriteIntoALocalFileBeingSetAsideAsTheConflictCopyReachesTheDrive) {
    ASSERT_NO_FATAL_FAILURE(startWith({L"k/f08.txt"}));
    const std::string localEdit = "edited here\n";
    writeFile(root / L"k/f08.txt", localEdit);
    cloud.putFile(L"k/f08.txt", kDriveEdit);
    writeInto(L"k/f08.txt");

    syncAll();
    ASSERT_TRUE(wasWritten(L"k/f08.txt")) << "the conflict was not settled by a move here";
    syncAll();
    const std::multiset<std::string> want{kDriveEdit, localEdit + kLate};
    EXPECT_EQ(want, cloudContents(L"k"));
    EXPECT_EQ(want, diskContents(L"k"));
    EXPECT_EQ(kDriveEdit, readFile(root / L"k/f08.txt"));
    EXPECT_EQ(L"no diffs after scanned.", syncAll().message);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, CheckedItemWriteTest,
    ::testing::Values(0, kRefuseExchange, kRefuseExchange | kRefuseNoReplace,
                      kRefuseExchange | kRefuseNoReplace | kRefuseLinks),
    [](const ::testing::TestParamInfo<int>& info) {
        switch (info.param) {
            case 0: return std::string("Exchanging");
            case kRefuseExchange: return std::string("NoExchange");
            case kRefuseExchange | kRefuseNoReplace: return std::string("NoExchangeNorNoReplace");
            default: return std::string("OneNamePerFileNoFlags");
        }
    });

}  // namespace
