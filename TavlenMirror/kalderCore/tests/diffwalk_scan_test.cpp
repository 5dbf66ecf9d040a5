// The diff walk of a scan: new, changed and removed items, filters, name collisions, progress,
// cancel.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/DigestAhead.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/TextConv.h"
#include "MemoryRepository.h"
#include "kalder_test_util.h"

using namespace kalder;
using kalder_test::TempDir;

namespace {

// A local root, its repository and a baseline store that records what the root holds.
class ScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        kalder_test::makeDir(root);
        repo.reset(new DiskRepo(root, FilePath(), FilePath()));
        Error e;
        store.reset(Baseline::create(tmp / L"baseline.db", e));
        ASSERT_NE(nullptr, store);
    }
    FilePath root = FilePath(L"");
    // Records the present state of `rel` (and its subtree) in the store.
    void record(const wchar_t* rel) {
        Error e;
        _file_status st;
        ASSERT_TRUE(fileStatus(root / FilePath(rel), &st, e));
        FileInfoPtr info =
            repo->makeInfo(root / FilePath(rel), &st, Sha1Digest::create(root / FilePath(rel)), e);
        ASSERT_TRUE(store->put(BaseFileInfo::fromSides(info, nullptr), e));
    }
    _diff_result scan(const PathFilter* filter = nullptr,
                      std::vector<RecursiveFilePath> paths = {{L"", -1}}) {
        Baseline* copy = store->copy();
        DiffFuture f = repo->scan(paths, copy->leftView(), filter);
        _diff_result r = f.get();
        store->release(copy);
        return r;
    }
    static std::vector<std::wstring> kinds(const _diff_result& r) {
        std::vector<std::wstring> out;
        for (auto& d : r.diffs)
            out.push_back(std::wstring(1, static_cast<wchar_t>(d->kind())) + d->path().wstring());
        return out;
    }
    TempDir tmp;
    std::unique_ptr<DiskRepo> repo;
    std::unique_ptr<Baseline> store;
};

class DiffWalkTest : public ScanTest {
protected:
    void SetUp() override {
        root = tmp / L"root";
        ScanTest::SetUp();
    }
};

}  // namespace

TEST_F(DiffWalkTest, RemovedFolderReportsItsWholeBaselineSubtreeInPathOrder) {
    kalder_test::makeDir(root / L"gone/sub");
    kalder_test::writeFile(root / L"gone/sub/x.txt", "x");
    kalder_test::writeFile(root / L"gone/a.txt", "a");
    kalder_test::writeFile(root / L"keep.txt", "k");
    for (auto p : {L"gone", L"gone/sub", L"gone/sub/x.txt", L"gone/a.txt", L"keep.txt"}) record(p);
    EXPECT_TRUE(scan().diffs.empty());

    Error e;
    fileDelete(root / L"gone", e, true);
    _diff_result r = scan();
    EXPECT_EQ(0, r.error.code());
    EXPECT_EQ(
        (std::vector<std::wstring>{L"-gone", L"-gone/a.txt", L"-gone/sub", L"-gone/sub/x.txt"}),
        kinds(r));
}

TEST_F(DiffWalkTest, NewFolderIsReportedWholeEvenAtDepthZeroAndRootNever) {
    kalder_test::makeDir(root / L"new/deep");
    kalder_test::writeFile(root / L"new/deep/f.txt", "f");
    kalder_test::writeFile(root / L"new/g.txt", "g");
    _diff_result r = scan(nullptr, {{L"new", 0}});
    EXPECT_EQ((std::vector<std::wstring>{L"+new", L"+new/deep", L"+new/deep/f.txt", L"+new/g.txt"}),
              kinds(r));
    for (auto& d : r.diffs) EXPECT_EQ(nullptr, d->origin());
    EXPECT_EQ(L"4a0a19218e082a343a1b17e5333409af9d98f0f5",  // sha1("f")
              r.diffs[2]->present()->digest());
    _diff_result whole = scan();
    EXPECT_EQ(4u, whole.diffs.size());  // the root itself is never reported
}

TEST_F(DiffWalkTest, ChangedFileAndFilteredPaths) {
    kalder_test::makeDir(root / L"a/skip");
    kalder_test::writeFile(root / L"a/f.txt", "one");
    kalder_test::writeFile(root / L"a/skip/s.txt", "s");
    for (auto p : {L"a", L"a/f.txt"}) record(p);
    kalder_test::writeFile(root / L"a/f.txt", "three");
    PathFilter filter;
    filter.add(filters::makeChildOf(L"a/skip"));
    _diff_result r = scan(&filter);
    ASSERT_EQ((std::vector<std::wstring>{L"+a/f.txt"}), kinds(r));
    EXPECT_NE(nullptr, r.diffs[0]->origin());
    EXPECT_EQ(5, r.diffs[0]->present()->size());
    EXPECT_EQ((PathSet{L"a", L"a/skip"}), r.filtered);
}

TEST_F(DiffWalkTest, ProgressCountsThenVisits) {
    kalder_test::makeDir(root / L"d");
    kalder_test::writeFile(root / L"d/f", "f");
    Baseline* copy = store->copy();
    DiffPromise p = DiffPromise::makeAsync();
    std::vector<_diff_status> seen;
    p.future().onStatus([&](const _diff_status& s) { seen.push_back(s); });
    std::vector<RecursiveFilePath> paths{{L"", -1}};
    PathFilter none;
    repo->doScan(p, paths, copy->leftView(), &none);
    store->release(copy);
    ASSERT_FALSE(seen.empty());
    size_t i = 0;
    while (i < seen.size() && !(seen[i].kind == 0 && seen[i].path == FilePath::UNKNOWN.wstring())) {
        EXPECT_EQ(0, seen[i].kind);
        EXPECT_EQ(0, seen[i].done);
        ++i;
    }
    ASSERT_LT(i, seen.size());
    EXPECT_EQ(3, seen[i].total);  // root, d, d/f
    for (++i; i < seen.size(); ++i) {
        EXPECT_NE(0, seen[i].kind);
        if (seen[i].kind == 1) {
            EXPECT_LE(seen[i].done, seen[i].total);
        }
    }
}

// The paths of a scan's items that failed alone, each with its code, in path order.
std::map<std::wstring, int> failedAlone(const _diff_result& r) {
    std::map<std::wstring, int> out;
    for (const auto& f : r.itemFailures) out[f.present->path().wstring()] = f.error.code();
    return out;
}

std::wstring failureText(const _diff_result& r, const std::wstring& path) {
    for (const auto& f : r.itemFailures)
        if (f.present->path().wstring() == path) return f.error.message();
    return std::wstring();
}

// Names that differ only in case are never carried, whether the scan lists their folder or
// starts at one of them (as a scan of a change the watch saw does): each fails alone with a
// text naming the pair, and a known one is not reported removed.
TEST_F(DiffWalkTest, NamesThatCollideByCaseFailAloneAndAreNeverCarried) {
    kalder_test::makeDir(root / L"d");
    kalder_test::writeFile(root / L"d/Read.me", "1");
    record(L"d");
    record(L"d/Read.me");
    kalder_test::writeFile(root / L"d/READ.ME", "2");
    kalder_test::makeDir(root / L"Box/in");
    kalder_test::makeDir(root / L"box");
    kalder_test::writeFile(root / L"Box/in/x.txt", "x");
    kalder_test::writeFile(root / L"box/y.txt", "y");
    kalder_test::writeFile(root / L"new.txt", "n");
    const std::map<std::wstring, int> pair = {{L"d/READ.ME", kErrorInvalidPath},
                                              {L"d/Read.me", kErrorInvalidPath}};
    const std::map<std::wstring, int> boxes = {{L"Box", kErrorInvalidPath},
                                               {L"box", kErrorInvalidPath}};
    struct Case {
        const wchar_t* root;
        std::vector<std::wstring> diffs;
        std::map<std::wstring, int> failed;
    } cases[] = {
        {L"", {L"+new.txt"}, {}},  // both groups, filled in below
        {L"d/READ.ME", {}, pair},
        {L"d/read.me", {}, pair},
        {L"d", {}, pair},
        {L"Box/in/x.txt", {}, boxes},
        {L"box", {}, boxes},
        {L"new.txt", {L"+new.txt"}, {}},
    };
    cases[0].failed = pair;
    cases[0].failed.insert(boxes.begin(), boxes.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.root));
        _diff_result r = scan(nullptr, {{c.root, -1}});
        EXPECT_EQ(0, r.error.code());
        EXPECT_EQ(c.diffs, kinds(r));
        EXPECT_EQ(c.failed, failedAlone(r));
        // Each of the pair says what it is passed over for, naming both.
        if (c.failed.count(L"d/READ.ME")) {
            const std::wstring text = L"同一文件夹中的名称仅大小写不同，均不同步：\"READ.ME\", \"Read.me\"";
            EXPECT_EQ(text, failureText(r, L"d/READ.ME"));
            EXPECT_EQ(text, failureText(r, L"d/Read.me"));
        }
        // A known one stays known: neither removed nor carried.
        if (c.failed.count(L"d/Read.me")) {
            EXPECT_EQ(1u, r.filtered.count(L"d/read.me"));
        }
    }
}

// A file or folder whose name is not valid UTF-8 fails alone with a text that shows its name,
// each stray byte as \xNN; nothing is carried for it and the rest of the folder is. A scan from
// the path a change notice gives it (each stray byte made U+FFFD) meets it too.
TEST_F(DiffWalkTest, ANameThatIsNotUtf8FailsAloneWithItsBytesShown) {
    kalder_test::makeDir(root / L"d");
    kalder_test::writeFile(root / L"d/ok.txt", "ok");
    // Latin-1 and a byte that starts no character, as another system may have written them.
    const std::string dir = (root / L"d").native();
    std::ofstream(dir + "/caf\xE9.txt") << "latin-1";
    ASSERT_EQ(0, ::mkdir((dir + "/\xFF" "folder").c_str(), 0700));
    std::ofstream(dir + "/\xFF" "folder/inside.txt") << "inside";
    _diff_result r = scan();
    EXPECT_EQ(0, r.error.code());
    EXPECT_EQ((std::vector<std::wstring>{L"+d", L"+d/ok.txt"}), kinds(r));
    EXPECT_EQ((std::map<std::wstring, int>{{L"d/caf\uFFFD.txt", kErrorInvalidPath},
                                           {L"d/\uFFFDfolder", kErrorInvalidPath}}),
              failedAlone(r));
    EXPECT_EQ(L"名称不是有效的 UTF-8 文本，无法同步：\"caf\\xE9.txt\"",
              failureText(r, L"d/caf\uFFFD.txt"));
    EXPECT_EQ(L"名称不是有效的 UTF-8 文本，无法同步：\"\\xFFfolder\"",
              failureText(r, L"d/\uFFFDfolder"));
    for (const auto& f : r.itemFailures) EXPECT_EQ(nullptr, f.origin);

    const struct {
        const wchar_t* root;
        const wchar_t* failed;
    } noticed[] = {{L"d/caf\uFFFD.txt", L"d/caf\uFFFD.txt"},
                   {L"d/\uFFFDfolder/inside.txt", L"d/\uFFFDfolder"}};
    for (const auto& c : noticed) {
        SCOPED_TRACE(toUtf8(c.root));
        _diff_result from = scan(nullptr, {{c.root, -1}});
        EXPECT_EQ(0, from.error.code());
        EXPECT_TRUE(from.diffs.empty());
        EXPECT_EQ((std::map<std::wstring, int>{{c.failed, kErrorInvalidPath}}), failedAlone(from));
    }
}

// A staging file of a download under way is passed by; a file of the same form that no write of
// this process holds (a user's "notes.txt.kdcopy-Ab12Cd", or what a crash left) is not carried
// either, since a download's staging name could be it, and fails alone saying why and how to
// sync it. Reached by name, as a change notification names it, alike.
TEST_F(DiffWalkTest, AFileNamedLikeAStagingFileFailsAloneUnlessThisProcessIsWritingIt) {
    kalder_test::writeFile(root / L"a.txt", "a");
    kalder_test::writeFile(root / L"a.txt.kdcopy-Ab3dE9", "half a download");
    kalder_test::writeFile(root / L"notes.txt.kdcopy-Ab12Cd", "the user's notes");
    kalder_test::writeFile(root / L"b.kdcopy-notmine", "b");  // not of that form
    stagingBegins(root / L"a.txt.kdcopy-Ab3dE9");
    _diff_result r = scan();
    EXPECT_EQ((std::vector<std::wstring>{L"+a.txt", L"+b.kdcopy-notmine"}), kinds(r));
    EXPECT_EQ((std::map<std::wstring, int>{{L"notes.txt.kdcopy-Ab12Cd", kErrorInvalidPath}}),
              failedAlone(r));
    EXPECT_EQ(L"名称与未完成下载的临时文件形式相同，不同步（改名后即可同步）：\"notes.txt.kdcopy-Ab12Cd\"",
              failureText(r, L"notes.txt.kdcopy-Ab12Cd"));
    _diff_result byName = scan(nullptr, {{L"a.txt.kdcopy-Ab3dE9", -1}});
    EXPECT_TRUE(byName.diffs.empty());
    EXPECT_TRUE(byName.itemFailures.empty());
    byName = scan(nullptr, {{L"notes.txt.kdcopy-Ab12Cd", -1}});
    EXPECT_TRUE(byName.diffs.empty());
    EXPECT_EQ((std::map<std::wstring, int>{{L"notes.txt.kdcopy-Ab12Cd", kErrorInvalidPath}}),
              failedAlone(byName));
    // Its write over, a leftover of the same name is no longer this process's.
    stagingEnds(root / L"a.txt.kdcopy-Ab3dE9");
    EXPECT_EQ(2u, failedAlone(scan()).size());
}

TEST_F(DiffWalkTest, CancelledScanDropsItsResultAndKeepsTheBaselineAlive) {
    kalder_test::writeFile(root / L"big", std::string(4 << 20, 'b'));
    // Holds the scan at its first path until the test has cancelled it and let the copy go.
    struct Gate : AbsPathRule {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        mutable bool entered = false;
        bool open = false;
        bool accept(const FilePath&, int, int) const override {
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            return true;
        }
    };
    auto gate = std::make_shared<Gate>();
    PathFilter filter;
    filter.add(gate);
    Baseline* copy = store->copy();
    DiffFuture f = repo->scan({{L"", -1}}, copy->leftView(), &filter);
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->entered; });
    }
    f.cancel();
    store->release(copy);  // the scan still holds the copy until its task has ended
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    }
    EXPECT_EQ(2, f.wait(0));
    repo.reset();  // joins the scan thread
}

TEST_F(DiffWalkTest, EachListedNameMeetsItsOwnBaselineEntry) {
    // Known, new and gone names interleave in path order; one known name changed its case only.
    kalder_test::makeDir(root / L"m");
    for (auto n : {L"m/b.txt", L"m/d.txt", L"m/E.txt", L"m/f.txt"})
        kalder_test::writeFile(root / FilePath(n), "1");
    for (auto p : {L"m", L"m/b.txt", L"m/d.txt", L"m/E.txt", L"m/f.txt"}) record(p);
    Error e;
    ASSERT_TRUE(fileDelete(root / L"m/d.txt", e));
    ASSERT_TRUE(fileRename(root / L"m/E.txt", root / L"m/e.txt", e));
    kalder_test::writeFile(root / L"m/a.txt", "new");
    kalder_test::writeFile(root / L"m/c.txt", "new");
    kalder_test::writeFile(root / L"m/f.txt", "changed");
    _diff_result r = scan();
    ASSERT_EQ(0, r.error.code());
    ASSERT_EQ((std::vector<std::wstring>{L"+m/a.txt", L"+m/c.txt", L"-m/d.txt", L"+m/f.txt"}),
              kinds(r));
    EXPECT_EQ(nullptr, r.diffs[0]->origin());
    EXPECT_EQ(nullptr, r.diffs[1]->origin());
    EXPECT_NE(nullptr, r.diffs[3]->origin());
    EXPECT_TRUE(scan(nullptr, {{L"m", -1}, {L"m", -1}}).diffs.size() ==
                4u);  // a root given twice counts once
}

TEST_F(DiffWalkTest, NewFilesHashedAheadKeepTheirOwnDigestsAndThePathOrder) {
    // Files of every size class around folders and a filtered file, all new.
    std::map<std::wstring, std::string> contents;
    for (int i = 0; i < 90; ++i) {
        std::wstring n = L"t/" + std::wstring(1, static_cast<wchar_t>(L'a' + i % 26)) +
                         std::to_wstring(i);
        if (i % 30 == 7) n = L"t/sub" + std::to_wstring(i) + L"/inner";
        const size_t size = i % 11 == 0 ? DigestAhead::kRunFrom + i : static_cast<size_t>(i * 37);
        std::string content(size, static_cast<char>('0' + i % 10));
        if (!content.empty()) content[size / 2] = static_cast<char>(i);
        kalder_test::makeDir((root / FilePath(n)).parentString());
        kalder_test::writeFile(root / FilePath(n), content);
        contents[n] = content;
    }
    kalder_test::writeFile(root / L"t/skipped", "s");
    PathFilter filter;
    filter.add(filters::makeChildOf(L"t/skipped"));
    _diff_result r = scan(&filter);
    ASSERT_EQ(0, r.error.code());
    std::map<std::wstring, std::wstring> digests;
    FilePath previous;
    for (auto& d : r.diffs) {
        EXPECT_TRUE(previous.empty() || FilePathLess()(previous, d->path())) << d->path().wstring();
        previous = d->path();
        if (d->present()->type() == kTypeFile) digests[d->path().wstring()] = d->present()->digest().str();
    }
    ASSERT_EQ(contents.size(), digests.size());
    for (auto& [n, content] : contents)
        EXPECT_EQ(kalder::testing::sha1Hex(content), digests[n]) << n;
}

TEST_F(DiffWalkTest, LargeFilesHashedAheadAreRememberedForTheUpload) {
    DigestMemory::clear();
    // Every file's last change lies well before the reading starts.
    DigestMemory::setClock([] {
        struct timespec later;
        ::clock_gettime(CLOCK_REALTIME, &later);
        later.tv_sec += 3600;
        return later;
    });
    std::vector<std::string> contents;
    for (int i = 0; i < 6; ++i) {
        contents.push_back(std::string(DigestMemory::kMinSize + i, static_cast<char>('a' + i)));
        kalder_test::writeFile(root / FilePath(L"m" + std::to_wstring(i)), contents.back());
    }
    _diff_result r = scan();
    DigestMemory::setClock(nullptr);
    ASSERT_EQ(6u, r.diffs.size());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(kalder::testing::sha1Hex(contents[i]),
                  DigestMemory::lookup(root / FilePath(L"m" + std::to_wstring(i))))
            << i;
    DigestMemory::clear();
}
