// The staging journal holds what is in flight and what could not be settled, nothing more: a
// record a start cannot settle, or a user's file the sync had to leave under a staging name,
// stays alone in it through any number of later writes and across a restart; a start reads the
// records of a kill at the end of a journal grown past what it reads whole; and a leftover of its
// own that a start cannot remove is named with why, never as a file to rename.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "kalderCore/public/common/BaselineView.h"
#include "kalderCore/public/common/Digest.h"
#include "kalderCore/tests/staging_journal_record.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/LocalBody.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/PathFilter.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalder_test_util.h"
#include "syncrun_fixture.h"

using namespace kalder;
using kalder_test::readFile;
using kalder_test::TempDir;
using kalder_test::writeFile;

namespace {

// A folder in which nothing can be created, removed or renamed while this lives: made
// immutable where the test runs as root (whom permission bits do not stop), else read-only.
class FrozenFolder {
public:
    explicit FrozenFolder(const FilePath& dir) : dir_(dir.native()) {
        if (::geteuid() != 0) {
            frozen_ = ::chmod(dir_.c_str(), 0555) == 0;
            return;
        }
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        frozen_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                  ::ioctl(fd, FS_IOC_SETFLAGS, &(flags |= FS_IMMUTABLE_FL)) == 0;
        if (fd >= 0) ::close(fd);
    }
    ~FrozenFolder() {
        if (!frozen_) return;
        if (::geteuid() != 0) {
            ::chmod(dir_.c_str(), 0755);
            return;
        }
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0)
            ::ioctl(fd, FS_IOC_SETFLAGS, &(flags &= ~FS_IMMUTABLE_FL));
        if (fd >= 0) ::close(fd);
    }
    bool frozen() const { return frozen_; }

private:
    std::string dir_;
    bool frozen_ = false;
};


class StagingJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp / L"root";
        kalder_test::makeDir(root / L"ro");
        writeFile(tmp / L"body", "a download\n");
    }
    FilePath journalOf(const wchar_t* library) const {
        return FilePath(fromUtf8((tmp / library).native() + ".staging"));
    }
    // Downloads `count` new files into the root, one after another; each must succeed.
    void download(DiskRepo& repo, int count, const std::wstring& prefix) {
        for (int i = 0; i < count; ++i) {
            const _repo_access_result r =
                repo.push(FilePath(prefix + std::to_wstring(i) + L".txt"), nullptr,
                          DiskFileBody::create(tmp / L"body", false, -1), 0)
                    .get();
            ASSERT_EQ(0, r.error.code()) << r.error.describe();
        }
    }
    TempDir tmp;
    FilePath root;
};

}  // namespace

// The earlier process had moved a user's file aside, and the file changed there, in a folder
// that has since become one where nothing can be renamed: the start cannot put it back, and its
// records stay, alone, through a thousand downloads and the next start.
TEST_F(StagingJournalTest, ARecordAStartCannotSettleStaysAloneThroughAThousandDownloads) {
    const FilePath aside = root / L"ro/f.txt.kdcopy-Ff0000";
    writeFile(aside, "the user's file, moved aside");
    _file_status checked;
    Error e;
    ASSERT_TRUE(fileStatus(aside, &checked, e));
    checked.mtime -= 10000000;  // written after the check
    writeFile(journalOf(L"library.db"),
              journalRecord('U', "ro/f.txt.kdcopy-Ff0000", "ro/f.txt", checked));
    FrozenFolder frozen(root / L"ro");
    if (!frozen.frozen()) GTEST_SKIP() << "this file system cannot make a folder unchangeable";

    std::string stays;
    {
        DiskRepo repo(root, tmp / L"library.db", tmp / L"recycle");
        ASSERT_EQ(0, repo.init(1).get().error.code());
        stays = readFile(journalOf(L"library.db"));
        EXPECT_NE(std::string::npos, stays.find("ro/f.txt.kdcopy-Ff0000")) << "not kept";
        ASSERT_NO_FATAL_FAILURE(download(repo, 1000, L"first"));
        ASSERT_EQ(stays.size(), readFile(journalOf(L"library.db")).size());
        EXPECT_EQ(stays, readFile(journalOf(L"library.db")));
    }
    // The next start (another journal name stands for another process) keeps the same.
    writeFile(journalOf(L"next.db"), stays);
    DiskRepo next(root, tmp / L"next.db", tmp / L"recycle");
    ASSERT_EQ(0, next.init(1).get().error.code());
    ASSERT_NO_FATAL_FAILURE(download(next, 10, L"next"));
    ASSERT_EQ(stays.size(), readFile(journalOf(L"next.db")).size());
    EXPECT_EQ(stays, readFile(journalOf(L"next.db")));
    EXPECT_EQ("the user's file, moved aside", readFile(aside));
}

// A replace finds the user's file changed once it is aside and a new file at its name, and the
// folder has become one where nothing can be renamed: the changed file stays under its staging
// name, recorded, and the records of later downloads go once they are done.
TEST_F(StagingJournalTest, AUsersFileLeftUnderAStagingNameDoesNotHoldTheOtherRecords) {
    fileRefuseForTest(kRefuseExchange);
    DiskRepo repo(root, tmp / L"library.db", tmp / L"recycle");
    ASSERT_EQ(0, repo.init(1).get().error.code());
    writeFile(root / L"ro/f.txt", "as checked\n");
    Error e;
    FileInfoPtr checked =
        repo.makeInfo(root / L"ro/f.txt", nullptr, Sha1Digest::create(root / L"ro/f.txt"), e);
    ASSERT_NE(nullptr, checked);
    std::unique_ptr<FrozenFolder> frozen;
    FilePath leftAt;
    repo.setMovedAsideHookForTest([&](const FilePath& target, const FilePath& aside) {
        std::ofstream(aside.native(), std::ios::app) << "written after the check\n";
        writeFile(target, "a new file of the user's");
        frozen.reset(new FrozenFolder(root / L"ro"));
        leftAt = aside;
    });
    kalder_test::LogCapture lines;
    const _repo_access_result r =
        repo.push(FilePath(L"ro/f.txt"), checked, DiskFileBody::create(tmp / L"body", false, -1), 0)
            .get();
    repo.setMovedAsideHookForTest(nullptr);
    fileRefuseForTest(0);
    ASSERT_TRUE(frozen);
    if (!frozen->frozen()) GTEST_SKIP() << "this file system cannot make a folder unchangeable";
    EXPECT_EQ(12000001, r.error.code()) << r.error.describe();
    EXPECT_EQ("as checked\nwritten after the check\n", readFile(leftAt));
    EXPECT_EQ(1u, lines.find(L"stays at").size());

    const std::string stays = readFile(journalOf(L"library.db"));
    EXPECT_NE(std::string::npos, stays.find(toUtf8(leftAt.fileName().wstring()))) << "not kept";
    ASSERT_NO_FATAL_FAILURE(download(repo, 100, L"later"));
    ASSERT_EQ(stays.size(), readFile(journalOf(L"library.db")).size());
    EXPECT_EQ(stays, readFile(journalOf(L"library.db")));
}

// A journal an older version let grow past what a start reads whole: the records of the kill, at
// its end, are read and settled all the same.
TEST_F(StagingJournalTest, AStartSettlesTheRecordsAtTheEndOfAJournalPastWhatItReadsWhole) {
    const FilePath download = root / L"a.txt.kdcopy-AbC123";
    writeFile(download, "half a download");
    _file_status made;
    Error e;
    ASSERT_TRUE(fileStatus(download, &made, e));
    {
        std::ofstream out(journalOf(L"library.db").native(), std::ios::binary);
        const std::string block = std::string((1 << 20) - 1, 'x') + '\0';  // no record
        for (int i = 0; i < 33; ++i) out << block;
        out << journalRecord('D', "a.txt.kdcopy-AbC123", "a.txt")
            << journalRecord('M', "a.txt.kdcopy-AbC123", "a.txt", made);
    }
    DiskRepo repo(root, tmp / L"library.db", tmp / L"recycle");
    ASSERT_EQ(0, repo.init(1).get().error.code());
    EXPECT_FALSE(fileExists(download));
    EXPECT_EQ("", readFile(journalOf(L"library.db")));
}

// A copy a kill cut short between two of its writes, in a folder that has since become one where
// nothing can be removed: the start says which file it could not remove and why, its records
// stay for the next start, and neither the start nor a scan names it as a file to rename.
TEST_F(StagingJournalTest, ACutCopyAStartCannotRemoveIsNamedWithWhyAndNeverAsAFileToRename) {
    const FilePath cut = root / L"ro/f.txt.kdcopy-Cc0000";
    writeFile(cut, std::string(4096, 'c'));
    _file_status copying;
    Error e;
    ASSERT_TRUE(fileStatus(cut, &copying, e));
    copying.size = 3 << 20;  // the size the copy was to reach
    writeFile(journalOf(L"library.db"),
              journalRecord('D', "ro/f.txt.kdcopy-Cc0000", "ro/f.txt") +
                  journalRecord('C', "ro/f.txt.kdcopy-Cc0000", "ro/f.txt", copying));
    FrozenFolder frozen(root / L"ro");
    if (!frozen.frozen()) GTEST_SKIP() << "this file system cannot make a folder unchangeable";

    kalder_test::LogCapture lines;
    DiskRepo repo(root, tmp / L"library.db", tmp / L"recycle");
    ASSERT_EQ(0, repo.init(1).get().error.code());
    EXPECT_TRUE(fileExists(cut));
    const std::vector<std::wstring> said = lines.find(L"could not be removed");
    ASSERT_EQ(1u, said.size());
    EXPECT_NE(std::wstring::npos, said[0].find(cut.wstring()));
    EXPECT_NE(std::wstring::npos, said[0].find(L"(21000005)")) << said[0];  // access denied
    EXPECT_TRUE(lines.find(L"renamed, it syncs").empty());
    EXPECT_NE(std::string::npos,
              readFile(journalOf(L"library.db")).find("ro/f.txt.kdcopy-Cc0000"));

    FileViewFake none;
    PathFilter all;
    DiffPromise scanned = DiffPromise::makeAsync();
    repo.doScan(scanned, {{L"", -1}}, &none, &all);
    const _diff_result r = scanned.future().get();
    EXPECT_EQ(0, r.error.code()) << r.error.describe();
    for (const _diff_item_failure& f : r.itemFailures)
        ADD_FAILURE() << toUtf8(f.error.message());
}
