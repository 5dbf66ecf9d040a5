// A conflict copy whose name is taken (two copies of one name made in one second, or an item of
// the user's or of the other side there) gets a number, on the local disk and in the keep-both
// applier on either side, and nothing fails.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MemoryRepository.h"
#include "client_fixture.h"
#include "kalder_test_util.h"
#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/CopyName.h"
#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/PatchApplier.h"
#include "syncrun_fixture.h"

using namespace kalder;
using kalder::testing::MemoryRepository;
using kalder_test::readFile;
using kalder_test::RecordingClient;
using kalder_test::writeFile;

namespace {

std::tm localAt(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

// The conflict copies of `name` named by `device` in each second from one before now to a bound
// after it: every name a copy made while the test runs is first given.
std::vector<std::wstring> copyNamesAround(const std::wstring& name, const std::wstring& device) {
    std::vector<std::wstring> names;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now - 1; t <= now + 30; ++t)
        names.push_back(conflictCopyName(FilePath(name), device, localAt(t)).wstring());
    return names;
}

size_t utf8Size(const std::wstring& text) { return toUtf8(text).size(); }

// The names in a folder.
std::vector<std::string> namesIn(const FilePath& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.native().c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        ::closedir(dir);
    }
    return names;
}

}  // namespace

TEST(CopyNameTaken, ANumberGoesBeforeTheCloseOfTheCopysPartOrBeforeTheExtension) {
    std::tm t{};
    t.tm_year = 119;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 31;
    const struct {
        const wchar_t* copy;
        int number;
        const wchar_t* numbered;
    } rows[] = {
        {L"report (来自Tavlen的冲突副本 2019-03-07_09.05.31).docx", 2,
         L"report (来自Tavlen的冲突副本 2019-03-07_09.05.31 2).docx"},
        // The time's dots start no extension.
        {L"d (来自PC的冲突副本 2019-03-07_09.05.31)", 3, L"d (来自PC的冲突副本 2019-03-07_09.05.31 3)"},
        {L"a.b.tar (来自vm的冲突副本 2019-03-07_09.05.31).gz", 12,
         L"a.b.tar (来自vm的冲突副本 2019-03-07_09.05.31 12).gz"},
        // A name of another policy's making.
        {L"notes.txt", 2, L"notes 2.txt"},
        {L".profile", 2, L".profile 2"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.numbered, numberedCopyName(FilePath(row.copy), row.number).wstring())
            << toUtf8(row.copy);
    // The copy of a name of the longest length keeps its copy's part and the number; its stem
    // gives way.
    for (const std::wstring& name :
         {std::wstring(251, L'n') + L".txt", std::wstring(83, L'\u6587') + L"ab.txt",
          L"x." + std::wstring(250, L'e')}) {
        const std::wstring copy = conflictCopyName(FilePath(name), L"vm", t).wstring();
        const std::wstring numbered = numberedCopyName(FilePath(copy), kCopyNumbers).wstring();
        EXPECT_GE(255u, utf8Size(numbered)) << toUtf8(numbered);
        EXPECT_NE(std::wstring::npos, numbered.find(L"的冲突副本 2019-03-07_09.05.31 99)"))
            << toUtf8(numbered);
        EXPECT_EQ(name.substr(0, 1), numbered.substr(0, 1));
    }
}

// A file changed after its check that cannot go back to its name is kept beside it as a conflict
// copy; where that name is taken, with a number.
TEST(CopyNameTaken, AChangedFileKeptAsACopyTakesANumberWhereItsNameIsTaken) {
    kalder_test::TempDir tmp;
    const FilePath root = tmp / L"root";
    kalder_test::makeDir(root);
    DiskRepo repo(root, tmp / L"library.db", tmp / L"recycle");
    writeFile(root / L"f.txt", "as checked\n");
    Error described;
    const FileInfoPtr checked = repo.makeInfo(root / L"f.txt", nullptr,
                                              Sha1Digest::create(root / L"f.txt"), described);
    ASSERT_EQ(0, described.code()) << described.describe();
    const std::vector<std::wstring> taken = copyNamesAround(L"f.txt", repo.displayName());
    for (const std::wstring& name : taken) writeFile(root / FilePath(name), "an earlier copy");
    repo.setMovedAsideHookForTest([&](const FilePath& target, const FilePath& aside) {
        std::ofstream(aside.native(), std::ios::app) << "written after the check\n";
        writeFile(target, "a new file of the user's");
    });
    const _repo_access_result r = repo.remove(checked).get();
    repo.setMovedAsideHookForTest(nullptr);
    EXPECT_EQ(12000001, r.error.code()) << r.error.describe();
    EXPECT_EQ("a new file of the user's", readFile(root / L"f.txt"));
    for (const std::wstring& name : taken)
        EXPECT_EQ("an earlier copy", readFile(root / FilePath(name))) << toUtf8(name);
    std::vector<std::string> numbered;
    for (const std::string& e : namesIn(root))
        if (e.find(" 2).txt") != std::string::npos) numbered.push_back(e);
    ASSERT_EQ(1u, numbered.size());
    EXPECT_EQ("as checked\nwritten after the check\n", readFile(root / FilePath(fromUtf8(numbered[0]))));
    EXPECT_EQ(taken.size() + 2, namesIn(root).size())
        << "nothing left under a staging name";
}

namespace {

// One keep-both patch applied between two in-memory repositories.
class KeepBothTaken : public ::testing::Test {
protected:
    void SetUp() override {
        Error error;
        store_.reset(Baseline::create(tmp_ / L"baseline.db", error));
        ASSERT_TRUE(store_) << error.toString();
        copy_ = store_->copy();
    }
    void TearDown() override { store_->release(copy_); }

    // The patch of `path` kept for the left side: the right side's item becomes the copy.
    _patch_result keepBothFor(const std::wstring& path, PatchPolicy* policy) {
        auto done = std::make_shared<std::vector<_patch_result>>();
        auto mutex = std::make_shared<std::mutex>();
        applier_ = PatchApplierImpl::create(
            PatchInfoStruct::create('L', '#', 'P', left_.info(path), right_.info(path), nullptr,
                                    nullptr),
            copy_, &left_, &right_, policy,
            PatchResultDelegate([done, mutex](const _patch_result& r) {
                std::lock_guard<std::mutex> lock(*mutex);
                done->push_back(r);
            }),
            PatchStatusDelegate([](const _patch_status&) {}));
        applier_->apply();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(*mutex);
                if (!done->empty() || std::chrono::steady_clock::now() > until) break;
            }
            std::this_thread::yield();
        }
        std::lock_guard<std::mutex> lock(*mutex);
        EXPECT_EQ(1u, done->size());
        return done->empty() ? _patch_result() : done->front();
    }

    kalder_test::TempDir tmp_;
    std::unique_ptr<Baseline> store_;
    Baseline* copy_ = nullptr;
    MemoryRepository left_{L"PC"};
    MemoryRepository right_{L"Tavlen"};
    PatchApplierPtr applier_;
};

// Names its conflict copies at one fixed moment, as two copies made in one second are named.
class OneSecondPolicy : public PatchPolicy {
public:
    FilePath onResolveRename(Repository* repo, const FilePath& name) override {
        std::tm t{};
        t.tm_year = 126;
        t.tm_mon = 11;
        t.tm_mday = 18;
        t.tm_min = 13;
        t.tm_sec = 47;
        return conflictCopyName(name, repo->displayName(), t);
    }
};

}  // namespace

TEST_F(KeepBothTaken, ACopysNameTakenOnEitherSideTakesTheNextFreeNumberOnBoth) {
    const std::wstring copy = L"r (来自Tavlen的冲突副本 2026-12-18_00.13.47).txt";
    const auto numbered = [&](int n) { return numberedCopyName(FilePath(copy), n).wstring(); };
    const struct {
        const char* what;
        std::vector<std::wstring> onRight, onLeft;  // the names taken on each side
        int number;                                 // the copy's number then
    } rows[] = {
        {"taken where the copy is made (the right)", {copy}, {}, 2},
        {"taken where the copy is written to (the left)", {}, {copy}, 2},
        {"taken on both sides, the next one on one", {copy, numbered(2)}, {copy, numbered(3)}, 4},
    };
    OneSecondPolicy policy;
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::wstring dir = L"d" + std::to_wstring(++n);
        for (MemoryRepository* side : {&left_, &right_}) side->putDir(dir);
        const std::wstring path = dir + L"/r.txt";
        left_.putFile(path, "mine");
        right_.putFile(path, "theirs");
        for (const std::wstring& name : row.onRight) right_.putFile(dir + L"/" + name, "taken");
        for (const std::wstring& name : row.onLeft) left_.putFile(dir + L"/" + name, "taken");
        const _patch_result r = keepBothFor(path, &policy);
        EXPECT_EQ(0, r.error.code()) << r.error.toString();
        const std::wstring made = dir + L"/" + numbered(row.number);
        ASSERT_TRUE(r.copyInfo);
        EXPECT_EQ(made, r.copyInfo->path().wstring());
        EXPECT_EQ("theirs", left_.content(made));
        EXPECT_EQ("theirs", right_.content(made));
        EXPECT_EQ("mine", left_.content(path));
        EXPECT_EQ("mine", right_.content(path));
        for (const std::wstring& name : row.onRight)
            EXPECT_EQ("taken", right_.content(dir + L"/" + name)) << toUtf8(name);
        for (const std::wstring& name : row.onLeft)
            EXPECT_EQ("taken", left_.content(dir + L"/" + name)) << toUtf8(name);
    }
}

namespace {

class CopyNameTakenSync : public kalder_test::ClientFixture {};

}  // namespace

// Both sides changed a file, and the names its copy is first given are taken in the folder: by
// files of the user's new there, and by files synced already. The run keeps both with a
// numbered copy on both sides, and ends without a failure.
TEST_F(CopyNameTakenSync, AConflictCopyWhoseNameIsTakenInTheFolderGetsANumberAndTheRunSucceeds) {
    writeFile(root / L"both.txt", "base");
    openClient(new RecordingClient());
    client->resume(true);
    ASSERT_TRUE(client->waitFinished(1));
    const std::vector<std::wstring> taken = copyNamesAround(L"both.txt", disk->displayName());
    const size_t half = taken.size() / 2;
    for (size_t i = 0; i < half; ++i) writeFile(root / FilePath(taken[i]), "synced before");
    RecordingClient::Finished first = syncAll();
    ASSERT_EQ(0, first.code) << first.message;
    for (size_t i = half; i < taken.size(); ++i)
        writeFile(root / FilePath(taken[i]), "the user's, new");

    writeFile(root / L"both.txt", "local edit");
    cloud.putFile(L"both.txt", "cloud edit, longer");
    RecordingClient::Finished run = syncAll();
    EXPECT_EQ(0, run.code) << run.message;
    EXPECT_EQ("cloud edit, longer", readFile(root / L"both.txt"));
    std::wstring copy;
    for (const std::wstring& p : cloud.paths())
        if (p.find(L"both (来自") == 0 && p.find(L" 2).txt") != std::wstring::npos) copy = p;
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ("local edit", cloud.content(copy));
    EXPECT_EQ("local edit", readFile(root / FilePath(copy)));
    for (size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(i < half ? "synced before" : "the user's, new", readFile(root / FilePath(taken[i])))
            << toUtf8(taken[i]);
}
