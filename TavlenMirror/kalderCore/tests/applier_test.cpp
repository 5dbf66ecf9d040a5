// The appliers: update, replace, remove, erase, rename, keep-both; on both sides and the baseline;
// fallbacks, cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MemoryRepository.h"
#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/sync/Appliers.h"
#include "kalderCore/public/sync/PatchApplier.h"

using namespace kalder;
using kalder::testing::MeetingRepository;
using kalder::testing::MemoryMeta;
using kalder::testing::MemoryRepository;

namespace {

// Names its conflict copies at a fixed moment.
class FixedTimePolicy : public PatchPolicy {
public:
    // The repo passed in is the side whose item gets renamed: a patch from 'L' puts right_'s
    // display name "Tavlen" into the copy's name, and a patch from 'R' puts in "PC".
    FilePath onResolveRename(Repository* repo, const FilePath& name) override {
        std::tm t{};
        // tm_year counts from 1900 and tm_mon from 0, so 119 and 2 give March 2019. The tests
        // spell the whole moment out as "2019-03-07_09.05.31"; a change here must be repeated in
        // those strings.
        t.tm_year = 119;
        t.tm_mon = 2;
        t.tm_mday = 7;
        t.tm_hour = 9;
        t.tm_min = 5;
        t.tm_sec = 31;
        return conflictCopyName(name, repo->displayName(), t);
    }
};

// Gives the status lists readable words to compare. An action without a case shows up as "None",
// so it makes a list comparison fail instead of vanishing.
std::wstring actionName(int action) {
    switch (action) {
        case FileAction::Pull: return L"Pull";
        case FileAction::Push: return L"Push";
        case FileAction::MakeDir: return L"MakeDir";
        case FileAction::Remove: return L"Remove";
        case FileAction::Rename: return L"Rename";
        case FileAction::Erase: return L"Erase";
        default: return L"None";
    }
}

// Runs appliers between two in-memory repositories, while the baseline is a real database file in
// a temporary directory of its own. Tests write their items straight into left_ and right_, hand a
// patch to run(), then compare contents, recorded calls, statuses and baseline entries.
class ApplierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/applierXXXXXX";
        dir_ = mkdtemp(tmpl);
        Error error;
        store_.reset(Baseline::create(FilePath(wide(dir_) + L"/baseline.db"), error));
        ASSERT_TRUE(store_) << error.toString();
        // The appliers write to this working copy, not to the store itself. base() reads the same
        // copy, so a test sees entries that were never committed.
        copy_ = store_->copy();
    }
    // The copy belongs to the store and goes back first; then the store is closed, and only then
    // is the directory with its database file deleted. A test that commits the copy itself sets
    // copy_ to null beforehand.
    void TearDown() override {
        store_->release(copy_);
        store_.reset();
        system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Widens byte by byte without decoding, which is right for ASCII only. The temporary paths
    // used here meet that.
    static std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

    // Creates the applier with delegates that record statuses (repeats collapsed) and results.
    PatchApplierPtr make(const PatchPtr& patch, PatchPolicy* policy = nullptr) {
        // The delegates capture shared pointers by value instead of the fixture, so a callback
        // that arrives late from another thread still finds its mutex and its vectors alive.
        auto results = results_;
        auto statuses = statuses_;
        auto mutex = mutex_;
        return PatchApplierImpl::create(
            patch, copy_, &left_, &right_, policy,
            PatchResultDelegate([results, mutex](const _patch_result& r) {
                std::lock_guard<std::mutex> lock(*mutex);
                results->push_back(r);
            }),
            PatchStatusDelegate([statuses, mutex](const _patch_status& s) {
                std::lock_guard<std::mutex> lock(*mutex);
                // Role 'L' with FileAction::Pull becomes "L Pull". Just the directly preceding
                // entry is compared below, so repeated reports of one step collapse, while a step
                // that comes back later is listed again, as "B Push" is in the keep-both test.
                std::wstring text =
                    std::wstring(1, static_cast<wchar_t>(s.role)) + L" " + actionName(s.action);
                if (statuses->empty() || statuses->back() != text) statuses->push_back(text);
            }));
    }
    // Applies and waits for the one result.
    _patch_result run(const PatchPtr& patch, PatchPolicy* policy = nullptr) {
        // Kept in a member so that the applier outlives this call; the cancel test goes on using
        // it after the result is in. results_ must be empty on entry: an old result would end the
        // wait at once and be taken for the new one, so tests clear it between runs.
        applier_ = make(patch, policy);
        applier_->apply();
        // The result may come from another thread, hence the polling. The deadline turns a result
        // that never comes into a failed expectation instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // Locked in a scope of its own, so the mutex is free again before the yield and
                // the result delegate can get in.
                std::lock_guard<std::mutex> lock(*mutex_);
                if (!results_->empty()) break;
            }
            std::this_thread::yield();
        }
        std::lock_guard<std::mutex> lock(*mutex_);
        EXPECT_EQ(1u, results_->size());
        // With no result after the deadline the caller gets a default one, and the expectation
        // above has already marked the test as failed.
        return results_->empty() ? _patch_result() : results_->front();
    }
    // Returns a copy made under the lock, because a delegate may still append from another thread.
    std::vector<std::wstring> statuses() {
        std::lock_guard<std::mutex> lock(*mutex_);
        return *statuses_;
    }
    // Looks an entry up as one side recorded it. The result is null when the path has no entry,
    // which the tests use to prove that an entry is gone.
    FileInfoPtr base(const std::wstring& path, bool left) {
        return (left ? copy_->leftView() : copy_->rightView())->find(FilePath(path));
    }
    // A baseline entry made of the two sides' present items.
    void record(const std::wstring& path) {
        Error error;
        copy_->put(BaseFileInfo::fromSides(left_.info(path), right_.info(path)), error);
    }

    std::string dir_;
    std::unique_ptr<Baseline> store_;
    // Owned by store_, not by the fixture: it ends either with release() in TearDown or with a
    // commit, which frees it.
    Baseline* copy_ = nullptr;
    // The display names matter: they appear in the names of conflict copies, and so in the
    // expected strings.
    MemoryRepository left_{L"PC"};
    MemoryRepository right_{L"Tavlen"};
    PatchApplierPtr applier_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<_patch_result>> results_ =
        std::make_shared<std::vector<_patch_result>>();
    std::shared_ptr<std::vector<std::wstring>> statuses_ =
        std::make_shared<std::vector<std::wstring>>();
};

TEST_F(ApplierTest, AnUpdateCarriesAFileAcrossAndRecordsBothSides) {
    std::vector<std::wstring> lines;
    std::mutex linesMutex;
    // The sink refers to this test's locals, so it has to be taken out before they go out of
    // scope; that happens right after the run. Filtering by tag keeps other log output out of the
    // comparison.
    setLogSink(std::make_shared<delegate::Holder<LogSinkFunction>>(
        [&](LogLevel, const std::wstring& tag, const std::wstring& msg) {
            std::lock_guard<std::mutex> lock(linesMutex);
            if (tag == L"kd.DiskLib") lines.push_back(msg);
        }));
    left_.putFile(L"a.txt", "hello");
    auto r = run(
        PatchInfoStruct::create('L', '+', 'P', left_.info(L"a.txt"), nullptr, nullptr, nullptr));
    setLogSink(nullptr);
    EXPECT_EQ(0, r.error.code()) << r.error.toString();
    EXPECT_EQ("hello", right_.content(L"a.txt"));
    // The new file is read on the left, written on the right and then recorded. The borrow tried
    // beforehand leaves no status, just the log line checked below, and the result carries the
    // role and action of the last step.
    EXPECT_EQ((std::vector<std::wstring>{L"L Pull", L"R Push", L"B Push"}), statuses());
    EXPECT_EQ('B', r.role);
    EXPECT_EQ(FileAction::Push, r.action);
    // The right side has nothing with this content to lend, so one failed borrow is logged before
    // the applier turns to the pull.
    EXPECT_EQ((std::vector<std::wstring>{L"BORROW > a.txt failed."}), lines);
    auto l = base(L"a.txt", true), rt = base(L"a.txt", false);
    ASSERT_TRUE(l && rt);
    EXPECT_EQ(5, l->size());
    // File ids belong to their own repository. Each half of the entry must therefore hold the id
    // from its own side, and the right one exists only once the push has created the file.
    EXPECT_EQ(left_.fileIdOf(left_.info(L"a.txt")->meta()), left_.fileIdOf(l->meta()));
    EXPECT_EQ(right_.fileIdOf(right_.info(L"a.txt")->meta()), right_.fileIdOf(rt->meta()));
}

TEST_F(ApplierTest, EqualSidesOnlyWriteTheBaseline) {
    left_.putFile(L"same", "x");
    right_.putFile(L"same", "x");
    // Both sides hold "x" under the same name, so the applier has nothing to transfer. Neither
    // repository may see a single call, yet the entry must still be written.
    auto r = run(PatchInfoStruct::create('L', '+', 'P', left_.info(L"same"), right_.info(L"same"),
                                         nullptr, nullptr));
    EXPECT_EQ(0, r.error.code());
    EXPECT_EQ((std::vector<std::wstring>{L"B Push"}), statuses());
    EXPECT_TRUE(left_.calls().empty());
    EXPECT_TRUE(right_.calls().empty());
    EXPECT_TRUE(base(L"same", true));
}

TEST_F(ApplierTest, AFolderUpdateRemovesAFileInItsWayFirst) {
    left_.putDir(L"d");
    right_.putFile(L"d", "in the way");
    auto r = run(PatchInfoStruct::create('L', '+', 'P', left_.info(L"d"), right_.info(L"d"),
                                         nullptr, nullptr));
    EXPECT_EQ(0, r.error.code()) << r.error.toString();
    // The order is the point: the name is still taken by a file when the patch starts, so the
    // removal has to come before the mkdir.
    EXPECT_EQ((std::vector<std::wstring>{L"remove d", L"mkdir d"}), right_.calls());
    EXPECT_EQ((std::vector<std::wstring>{L"R Remove", L"R MakeDir", L"B MakeDir"}), statuses());
    EXPECT_EQ('D', right_.typeOf(L"d"));
    EXPECT_EQ('D', base(L"d", false)->type());
}

TEST_F(ApplierTest, AStaleBorrowedCopyFallsBackToThePullAndASecondFailureEndsThePatch) {
    right_.putFile(L"f", "fresh");
    const std::string stale = dir_ + "/stale";
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // file is lent.
    std::ofstream(stale) << "stale";
    const FileInfoPtr item = right_.info(L"f");
    // The file is lent under the digest of "fresh" but contains "stale". If the applier took the
    // loan at its word, the left side would end up with the wrong content.
    left_.lend(item->digest(), DiskFileBody::create(FilePath(wide(stale)), false, 0));
    // Role 'R' makes the right side the source, so the borrow and the push happen on the left and
    // the pull on the right.
    auto r = run(PatchInfoStruct::create('R', '+', 'P', nullptr, item, nullptr, nullptr));
    EXPECT_EQ(0, r.error.code()) << r.error.toString();
    EXPECT_EQ("fresh", left_.content(L"f"));
    EXPECT_EQ((std::vector<std::wstring>{L"pull f"}), right_.calls());

    results_->clear();
    right_.putFile(L"g", "g");
    // Two failures are queued for pushes of "g", so a retry after the first fails as well. The
    // patch must then end with that very code and leave no file behind.
    left_.failNext(kOpPush, Error(21000005), L"g", 2);
    auto failed =
        run(PatchInfoStruct::create('R', '+', 'P', nullptr, right_.info(L"g"), nullptr, nullptr));
    EXPECT_EQ(21000005, failed.error.code());
    EXPECT_FALSE(left_.has(L"g"));
}

TEST_F(ApplierTest, AReplaceWhoseRemovalFailsPullsNothing) {
    left_.putFile(L"c", "mine");
    right_.putFile(L"c", "theirs");
    // Queues one failure, which the first run uses up; the second run below repeats the same patch
    // and gets its removal through.
    right_.failNext(kOpRemove, Error(21000005));
    auto r = run(PatchInfoStruct::create('L', '^', 'P', left_.info(L"c"), right_.info(L"c"),
                                         nullptr, nullptr));
    EXPECT_EQ(21000005, r.error.code());
    // The removal on the target comes before the pull from the source. When it fails, the left
    // side must not have been read at all and the old content on the right must still be there.
    EXPECT_TRUE(left_.calls().empty());
    EXPECT_EQ("theirs", right_.content(L"c"));

    results_->clear();
    statuses_->clear();
    auto ok = run(PatchInfoStruct::create('L', '^', 'P', left_.info(L"c"), right_.info(L"c"),
                                          nullptr, nullptr));
    EXPECT_EQ(0, ok.error.code()) << ok.error.toString();
    EXPECT_EQ("mine", right_.content(L"c"));
    EXPECT_EQ((std::vector<std::wstring>{L"R Remove", L"L Pull", L"R Push", L"B Push"}),
              statuses());
}

TEST_F(ApplierTest, BaselinePatchesTouchOnlyTheBaseline) {
    left_.putDir(L"d");
    right_.putDir(L"d");
    // Role 'B' aims the patch at the baseline alone: '+' records the two present items, and '-'
    // further down drops the entry, given its two recorded halves instead of present items.
    auto r = run(PatchInfoStruct::create('B', '+', 'P', left_.info(L"d"), right_.info(L"d"),
                                         nullptr, nullptr));
    EXPECT_EQ(0, r.error.code());
    EXPECT_EQ((std::vector<std::wstring>{L"B MakeDir"}), statuses());
    ASSERT_TRUE(base(L"d", true));

    results_->clear();
    statuses_->clear();
    auto gone = run(PatchInfoStruct::create('B', '-', 'c', nullptr, nullptr, base(L"d", true),
                                            base(L"d", false)));
    EXPECT_EQ(0, gone.error.code());
    EXPECT_EQ((std::vector<std::wstring>{L"B Remove"}), statuses());
    EXPECT_FALSE(base(L"d", true));
    // Covers both runs, since the calls are not cleared in between.
    EXPECT_TRUE(left_.calls().empty() && right_.calls().empty());
}

TEST_F(ApplierTest, RemovingOrErasingAnUnknownItemFailsWith999) {
    for (int op : {'-', '='}) {
        results_->clear();
        // Neither a present item nor a baseline entry is given, so the patch has no path to work
        // on. It must fail before any call reaches the right side.
        auto r = run(PatchInfoStruct::create('L', op, 'c', nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(999, r.error.code()) << static_cast<char>(op);
        EXPECT_EQ(L"已删除的文件（夹）", r.error.message());
    }
    EXPECT_TRUE(right_.calls().empty());
}

TEST_F(ApplierTest, AnEraseRemovesTheWholeSubtreeFromTheBaseline) {
    // Parents come before children, both here and in the files added below.
    for (auto d : {L"D", L"D/s"}) {
        left_.putDir(d);
        right_.putDir(d);
    }
    right_.putFile(L"D/s/f", "1");
    right_.putFile(L"D/g", "2");
    left_.putFile(L"D/s/f", "1");
    left_.putFile(L"D/g", "2");
    for (auto p : {L"D", L"D/s", L"D/s/f", L"D/g"}) record(p);
    auto r =
        run(PatchInfoStruct::create('L', '=', 'c', nullptr, nullptr, base(L"D", true), nullptr));
    EXPECT_EQ(0, r.error.code()) << r.error.toString();
    // The repository gets one call for the top folder and takes the contents along. The baseline
    // has to drop the entries beneath it too, which is why all four paths are checked next.
    EXPECT_EQ((std::vector<std::wstring>{L"erase D"}), right_.calls());
    EXPECT_FALSE(right_.has(L"D"));
    for (auto p : {L"D", L"D/s", L"D/s/f", L"D/g"}) EXPECT_FALSE(base(p, false)) << p;
    EXPECT_EQ((std::vector<std::wstring>{L"R Erase", L"B Erase"}), statuses());
}

TEST_F(ApplierTest, ARenameMovesTheSubtreeOfEntries) {
    for (auto* repo : {&left_, &right_}) {
        repo->putDir(L"A");
        repo->putFile(L"A/f", "content");
    }
    record(L"A");
    record(L"A/f");
    // Taken before the run, because the entry can no longer be found under its old path
    // afterwards.
    const FileInfoPtr oldRightF = base(L"A/f", false);
    // The rename has already happened on the left. The patch pairs the present item "B" with the
    // recorded item "A", and the right side has to follow with a single call.
    left_.movePath(L"A", L"B");
    auto r = run(PatchInfoStruct::create('L', '~', 'P', left_.info(L"B"), nullptr, base(L"A", true),
                                         nullptr));
    EXPECT_EQ(0, r.error.code()) << r.error.toString();
    EXPECT_EQ((std::vector<std::wstring>{L"rename A>B"}), right_.calls());
    EXPECT_EQ("content", right_.content(L"B/f"));
    EXPECT_FALSE(base(L"A", true));
    EXPECT_FALSE(base(L"A/f", true));
    auto moved = base(L"B/f", false);
    ASSERT_TRUE(moved);
    // The moved entry must keep the old digest and file id: the file only changed its place, so
    // nothing about its content may be lost on the way.
    EXPECT_EQ(oldRightF->digest(), moved->digest());
    EXPECT_EQ(right_.fileIdOf(oldRightF->meta()), right_.fileIdOf(moved->meta()));
    EXPECT_EQ((std::vector<std::wstring>{L"R Rename", L"B Rename"}), statuses());

    // Only the letter case changes.
    results_->clear();
    left_.movePath(L"B", L"b");
    auto caseOnly = run(PatchInfoStruct::create('L', '~', 'P', left_.info(L"b"), nullptr,
                                                base(L"B", true), nullptr));
    EXPECT_EQ(0, caseOnly.error.code()) << caseOnly.error.toString();
    // Lookups ignore letter case, so finding the item proves nothing about the rename. The stored
    // spelling has to be compared, here and for the entry found through "B/F".
    EXPECT_EQ(L"b", right_.spelling(L"B"));
    EXPECT_EQ(L"b/f", base(L"B/F", true)->path().wstring());

    // The old path is unknown to the other side.
    results_->clear();
    left_.putFile(L"x", "1");
    const FileInfoPtr x = left_.info(L"x");
    // Takes over the fields of "x" and swaps just the path, so the item passes as a recorded one
    // whose name contains a quotation mark. The message expected below shows that mark with an &
    // in front.
    FileInfoFields f(x);
    f.path = FilePath(L"no\"pe");
    auto bad = run(PatchInfoStruct::create('L', '~', 'P', left_.info(L"x"), nullptr,
                                           MutableFileInfo::create(f), nullptr));
    EXPECT_EQ(12000000, bad.error.code());
    EXPECT_EQ(L"无效路径：\"no&\"pe\"", bad.error.message());
}

TEST_F(ApplierTest, KeepBothMakesTheConflictCopyOnBothSides) {
    left_.putFile(L"report.docx", "mine");
    right_.putFile(L"report.docx", "theirs");
    FixedTimePolicy policy;
    auto r = run(PatchInfoStruct::create('L', '#', 'P', left_.info(L"report.docx"),
                                         right_.info(L"report.docx"), nullptr, nullptr),
                 &policy);
    ASSERT_EQ(0, r.error.code()) << r.error.toString();
    // The right side's item is the one renamed, hence "Tavlen" in the name. The addition goes
    // before the extension, so the copy remains a .docx.
    const std::wstring copy = L"report (来自Tavlen的冲突副本 2019-03-07_09.05.31).docx";
    // First the right side's item moves to the copy's name, which frees the original one. Then the
    // copy travels right to left and is recorded, and after it the own item travels left to right
    // and is recorded.
    EXPECT_EQ((std::vector<std::wstring>{L"R Rename", L"R Pull", L"L Push", L"B Push", L"L Pull",
                                         L"R Push", L"B Push"}),
              statuses());
    EXPECT_EQ("mine", left_.content(L"report.docx"));
    EXPECT_EQ("mine", right_.content(L"report.docx"));
    EXPECT_EQ("theirs", left_.content(copy));
    EXPECT_EQ("theirs", right_.content(copy));
    ASSERT_TRUE(r.copyInfo);
    EXPECT_EQ(copy, r.copyInfo->path().wstring());
    EXPECT_TRUE(base(copy, true) && base(copy, false) && base(L"report.docx", true));

    // Folders: renamed, created, recorded; nothing is pulled or pushed.
    results_->clear();
    left_.putDir(L"d");
    right_.putDir(L"d");
    // Drops the calls left over from the file part, so the lists below hold the folder run alone.
    left_.clearCalls();
    right_.clearCalls();
    // The mirrored case: with role 'R' the left folder is renamed, so the copy is named after
    // "PC". The left then needs a new "d", and the right needs the copy.
    auto folders = run(PatchInfoStruct::create('R', '#', 'P', left_.info(L"d"), right_.info(L"d"),
                                               nullptr, nullptr),
                       &policy);
    ASSERT_EQ(0, folders.error.code()) << folders.error.toString();
    const std::wstring dcopy = L"d (来自PC的冲突副本 2019-03-07_09.05.31)";
    EXPECT_EQ((std::vector<std::wstring>{L"rename d>" + dcopy, L"mkdir d"}), left_.calls());
    EXPECT_EQ((std::vector<std::wstring>{L"mkdir " + dcopy}), right_.calls());

    // A failed rename leaves no copy in the result.
    results_->clear();
    left_.putFile(L"z", "1");
    right_.putFile(L"z", "2");
    right_.failNext(kOpRename, Error(21000005));
    auto failed = run(PatchInfoStruct::create('L', '#', 'P', left_.info(L"z"), right_.info(L"z"),
                                              nullptr, nullptr));
    EXPECT_EQ(21000005, failed.error.code());
    EXPECT_FALSE(failed.copyInfo);
}

TEST_F(ApplierTest, KeepBothFallsBackToPullingWhenABorrowedCopyCannotBeWritten) {
    // Both contents are lent by the side they are written to; the first write of each fails,
    // so the applier pulls the content from its own repository instead.  A second failure of
    // the same write ends the patch with it.
    const std::wstring copy = L"report (来自Tavlen的冲突副本 2019-03-07_09.05.31).docx";
    // One row per failing write. With one failure the borrowed write fails and the pulled one
    // succeeds, so the code is 0; with two the pulled write fails as well and its error becomes
    // the result.
    struct Case {
        const char* what;
        bool copySide;  // the other side's item, written under the copy's name; else the own item
        int failures;
        int code;
    } cases[] = {
        {"copy written after a pull", true, 1, 0},
        {"own item written after a pull", false, 1, 0},
        {"copy fails twice", true, 2, 21000005},
        {"own item fails twice", false, 2, 21000005},
    };
    FixedTimePolicy policy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        results_->clear();
        // The previous row leaves files under both names, so both are removed on both sides before
        // the next one starts.
        for (MemoryRepository* repo : {&left_, &right_}) {
            repo->removePath(L"report.docx");
            repo->removePath(copy);
        }
        left_.putFile(L"report.docx", "mine");
        right_.putFile(L"report.docx", "theirs");
        const std::string mine = dir_ + "/mine", theirs = dir_ + "/theirs";
        std::ofstream(mine) << "mine";
        std::ofstream(theirs) << "theirs";
        // Each side lends what it is about to receive: the left holds the bytes of "theirs" for
        // the copy, the right those of "mine" for the own item. Without these loans the first
        // write would not be a borrowed one.
        left_.lend(right_.info(L"report.docx")->digest(),
                   DiskFileBody::create(FilePath(wide(theirs)), false, 0));
        right_.lend(left_.info(L"report.docx")->digest(),
                    DiskFileBody::create(FilePath(wide(mine)), false, 0));
        // The copy is written on the left and the own item on the right, so the failure is queued
        // on the side and path of that write.
        if (c.copySide)
            left_.failNext(kOpPush, Error(21000005), copy, c.failures);
        else
            right_.failNext(kOpPush, Error(21000005), L"report.docx", c.failures);
        left_.clearCalls();
        right_.clearCalls();
        auto r = run(PatchInfoStruct::create('L', '#', 'P', left_.info(L"report.docx"),
                                             right_.info(L"report.docx"), nullptr, nullptr),
                     &policy);
        EXPECT_EQ(c.code, r.error.code()) << r.error.toString();
        // The fallback reads from the side that owns the content. The copy is pulled under its new
        // name, because the right side has already renamed it by then.
        const std::wstring pulled = c.copySide ? L"pull " + copy : L"pull report.docx";
        const auto calls = c.copySide ? right_.calls() : left_.calls();
        EXPECT_EQ(1, std::count(calls.begin(), calls.end(), pulled)) << "the fallback pulls once";
        if (c.code == 0) {
            EXPECT_EQ("theirs", left_.content(copy));
            EXPECT_EQ("theirs", right_.content(copy));
            EXPECT_EQ("mine", right_.content(L"report.docx"));
        } else if (c.copySide) {
            EXPECT_FALSE(left_.has(copy));
        } else {
            EXPECT_EQ("theirs", right_.content(copy))
                << "the copy was made before the own item failed";
            // The rename had freed this name and the write meant to fill it failed twice, so
            // nothing is left under it on the right.
            EXPECT_FALSE(right_.has(L"report.docx"));
        }
    }
}

TEST_F(ApplierTest, CancelEndsThePatchOnceAndNothingMoreHappens) {
    left_.putFile(L"a", "1");
    auto patch =
        PatchInfoStruct::create('L', '+', 'P', left_.info(L"a"), nullptr, nullptr, nullptr);
    auto before = make(patch);
    before->cancel();
    before->apply();
    // Read from the applier itself, because a cancelled applier does not call the result delegate;
    // results_ is still empty after both cancelled ones.
    EXPECT_EQ(12000001, before->result().error.code());
    EXPECT_EQ(L"操作已取消", before->result().error.message());
    EXPECT_TRUE(left_.calls().empty());

    // Cancelled while the push is held: the late completion does nothing.
    right_.hold(kOpPush);
    auto during = make(patch);
    during->apply();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Cancelling before the push is really held would test the earlier case once more.
    while (right_.heldCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    during->cancel();
    right_.releaseHeld();
    // The push itself still completes when released, but the applier must neither record it nor
    // report it.
    EXPECT_FALSE(base(L"a", true));
    EXPECT_TRUE(results_->empty());

    // Cancel after the end changes nothing.
    right_.removePath(L"a");  // the held push went through after all
    auto done = run(patch);
    EXPECT_EQ(0, done.error.code());
    applier_->cancel();
    EXPECT_EQ(0, applier_->result().error.code());
    EXPECT_EQ(1u, results_->size());

    // An unknown operation is refused while the applier is being built, so no patch of that kind
    // gets as far as apply().
    EXPECT_THROW(
        make(PatchInfoStruct::create('L', '?', 'P', left_.info(L"a"), nullptr, nullptr, nullptr)),
        InvalidState);
}

// An item whose path, once armed, stops the first thread that reads it until the test lets it
// go: a step stopped there has passed its checks and is about to write the working copy.
class GatedInfo : public FileInfoStruct {
public:
    explicit GatedInfo(FileInfoPtr inner) : inner_(std::move(inner)) {}
    // Stops one reader only: armed_ is cleared on the first hit, so later reads pass straight
    // through. Waiting gives up the mutex, which lets waitReached() and open() in. The members are
    // mutable because path() is const.
    const FilePath& path() const override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (armed_) {
            armed_ = false;
            reached_ = true;
            cond_.notify_all();
            // Bounded, so that a step that stops here while holding what cancel needs fails
            // the test instead of hanging it.
            cond_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
        }
        return inner_->path();
    }
    int type() const override { return inner_->type(); }
    int64_t size() const override { return inner_->size(); }
    const DigestValue& digest() const override { return inner_->digest(); }
    const FileMeta* meta() const override { return inner_->meta(); }

    void arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
    }
    // False means that no step reached the gate within 20 seconds. reached_ stays set, so it makes
    // no difference whether the step or the test gets there first.
    bool waitReached() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(20), [this] { return reached_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cond_.notify_all();
    }

private:
    FileInfoPtr inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    mutable bool armed_ = false;
    mutable bool reached_ = false;
    bool open_ = false;
};

// The run cancels its appliers and then commits (and so frees) its working copy. A step that
// had passed its checks before the cancel must not write into the freed copy afterwards
// (under ASan a write there is a use after free).
TEST_F(ApplierTest, AStepOvertakenByCancelAndCommitLeavesTheFreedCopyAlone) {
    // Each row prepares the repositories, fills in the patch and returns the gated item built into
    // it, so the loop can drive both cases in the same way.
    struct Row {
        const char* name;
        std::function<std::shared_ptr<GatedInfo>(PatchPtr&)> setUp;
    };
    const std::vector<Row> rows = {
        {"update of equal sides (baseline write only)",
         [this](PatchPtr& patch) {
             left_.putFile(L"same", "x");
             right_.putFile(L"same", "x");
             auto gated = std::make_shared<GatedInfo>(left_.info(L"same"));
             patch = PatchInfoStruct::create('L', '+', 'P', gated, right_.info(L"same"), nullptr,
                                             nullptr);
             return gated;
         }},
        {"rename of a folder (entries moved one by one)",
         [this](PatchPtr& patch) {
             for (auto* repo : {&left_, &right_}) {
                 repo->putDir(L"A");
                 repo->putFile(L"A/f", "content");
             }
             record(L"A");
             record(L"A/f");
             left_.movePath(L"A", L"B");
             auto gated = std::make_shared<GatedInfo>(left_.info(L"B"));
             patch =
                 PatchInfoStruct::create('L', '~', 'P', gated, nullptr, base(L"A", true), nullptr);
             return gated;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Error error;
        // The row before has committed its copy and set the pointer to null, so this one needs a
        // new copy before its set-up records entries.
        if (!copy_) copy_ = store_->copy();
        PatchPtr patch;
        const std::shared_ptr<GatedInfo> gated = row.setUp(patch);
        auto delivered = std::make_shared<std::atomic<int>>(0);
        PatchApplierPtr applier = PatchApplierImpl::create(
            patch, copy_, &left_, &right_, nullptr,
            PatchResultDelegate([delivered](const _patch_result&) { ++*delivered; }),
            PatchStatusDelegate([gated](const _patch_status& s) {
                // Armed no earlier than this, since path() is also read while the patch is built
                // and by earlier steps; a stop there would not be the one under test.
                if (s.role == 'B') gated->arm();  // the step's last stretch: the baseline write
            }));
        // Runs on its own thread because apply() may itself block at the gate, and this thread has
        // to cancel and commit meanwhile.
        std::thread worker([applier] { applier->apply(); });
        ASSERT_TRUE(gated->waitReached());
        applier->cancel();
        ASSERT_TRUE(store_->commit(copy_, error)) << error.toString();
        // Also keeps TearDown from releasing a copy that no longer exists.
        copy_ = nullptr;  // freed with the commit
        // Only now does the stopped step go on, with its applier cancelled and the copy freed. It
        // has to notice this before it writes.
        gated->open();
        worker.join();
        EXPECT_EQ(12000001, applier->result().error.code());
        // The step may run on a repository thread: wait until it has let go of the applier.
        std::weak_ptr<PatchApplierImpl> gone = applier;
        applier.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!gone.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_TRUE(gone.expired());
        EXPECT_EQ(0, delivered->load());
    }
}

TEST_F(ApplierTest, AnOperationRefusedAfterShutdownEndsThePatchWithAnError) {
    left_.putFile(L"a", "1");
    right_.shutdownExecutors();
    auto r =
        run(PatchInfoStruct::create('L', '+', 'P', left_.info(L"a"), nullptr, nullptr, nullptr));
    // The code is the same as for a cancel; the message tells them apart by naming the reason the
    // queue gave. Unlike a cancel, this end is delivered to the result delegate.
    EXPECT_EQ(12000001, r.error.code());
    EXPECT_EQ(L"操作已中断：TaskQueue had been shutdown.", r.error.message());
}

}  // namespace

TEST_F(ApplierTest, FiftyUpdatesPushAtOnceEvenWhenEveryPushWaitsInItsWorker) {
    // As many as a run applies at once; far more than the pool keeps on a small machine.
    const int kAppliers = 50;
    // Built with the number of pushes that are to meet. If the appliers shared fewer threads than
    // that, waiting pushes would keep the remaining ones from starting.
    MeetingRepository target(kAppliers);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<_patch_result> results;
    std::vector<PatchApplierPtr> appliers;
    for (int i = 0; i < kAppliers; ++i) {
        const std::wstring path = L"f" + std::to_wstring(i) + L".txt";
        left_.putFile(path, std::to_string(i));
        appliers.push_back(PatchApplierImpl::create(
            PatchInfoStruct::create('L', '+', 'P', left_.info(path), nullptr, nullptr, nullptr),
            copy_, &left_, &target, nullptr, PatchResultDelegate([&](const _patch_result& r) {
                // The callbacks use the locals above by reference and come from several threads,
                // so the list is guarded and all fifty results have to be in before the test
                // returns.
                std::lock_guard<std::mutex> lock(mutex);
                results.push_back(r);
                cv.notify_all();
            }),
            PatchStatusDelegate()));
    }
    // Started only after all are built, so that the pushes overlap as much as possible; the vector
    // keeps the appliers alive meanwhile.
    for (auto& a : appliers) a->apply();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60),
                                [&] { return results.size() == static_cast<size_t>(kAppliers); }));
    }
    // A peak of fifty proves that the pushes were all in progress at the same time, not merely
    // that each one finished.
    EXPECT_EQ(kAppliers, target.peak());
    for (const auto& r : results) EXPECT_EQ(0, r.error.code()) << r.error.toString();
    EXPECT_EQ("49", target.content(L"f49.txt"));
}
