// What the baseline shares to stay small: path and digest texts shared by the records that name
// one file, folders shared between the store and its working copies until one of them writes,
// and a change log that keeps one change per path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/MutableFileInfo.h"
#include "kalder_test_util.h"

using namespace kalder;
using kalder_test::TempDir;

namespace {

BaselineEntryPtr file(const FilePath& path, int64_t size, const wchar_t* digest) {
    return BaseFileInfo::create(path, 'R', size, digest, nullptr, nullptr);
}
BaselineEntryPtr folder(const FilePath& path) {
    return BaseFileInfo::create(path, 'D', 0, L"", nullptr, nullptr);
}

std::vector<std::wstring> pathsOf(Baseline& b, const FilePath& under, bool recursive) {
    std::vector<BaselineEntryPtr> all;
    b.listChildren(under, all, recursive);
    std::vector<std::wstring> out;
    for (const auto& e : all) out.push_back(e->path.wstring());
    return out;
}

FilePath name(const wchar_t* folderName, int i) {
    return FilePath(folderName) / FilePath(L"f" + std::to_wstring(i));
}

class BaselineSharingTest : public kalder_test::BaselineFileTest {};

}  // namespace

TEST(SharedTexts, CopiesShareOneTextAndEmptyHoldsNone) {
    const FilePath a(std::wstring(L"Docs/Report.txt"));
    const FilePath copy = a;
    EXPECT_TRUE(copy.text().sharesWith(a.text()));
    EXPECT_EQ(a.wstring().c_str(), copy.wstring().c_str());
    // An equal text made apart is a text of its own, but compares equal without regard to case.
    const FilePath other(L"docs/report.TXT");
    EXPECT_FALSE(other.text().sharesWith(a.text()));
    EXPECT_EQ(a, other);

    // A join onto the empty root path is the right side itself.
    const FilePath joined = FilePath() / a;
    EXPECT_TRUE(joined.text().sharesWith(a.text()));
    EXPECT_EQ(L"/Docs/Report.txt", (FilePath() / FilePath(L"/Docs/Report.txt")).wstring());

    const FilePath empty(L"");
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(empty.text().sharesWith(FilePath().text()));
    EXPECT_EQ(L"", empty.wstring());
    EXPECT_EQ(0u, empty.length());

    SharedText text(std::wstring(L"abc"));
    SharedText moved(std::move(text));
    EXPECT_TRUE(text.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
    EXPECT_EQ(L"abc", moved.str());
    EXPECT_TRUE(moved == std::wstring(L"abc"));
    EXPECT_FALSE(moved == SharedText(std::wstring(L"abd")));
}

TEST(SharedTexts, CopiesOnManyThreadsLeaveTheTextWhole) {
    // Reference counts change on every thread that copies a path: the text lives until the
    // last copy goes, and never longer.
    const FilePath shared(std::wstring(L"folder/a name long enough to live on the heap.txt"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i) {
                FilePath copy = shared;
                FilePath moved = std::move(copy);
                if (moved.wstring().size() != shared.wstring().size()) std::abort();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(L"folder/a name long enough to live on the heap.txt", shared.wstring());
}

TEST(BaselineSharing, EntriesMadeFromInfosShareTheirPathAndKeepTheirDigest) {
    FileInfoFields f;
    f.path = FilePath(L"dir/file.bin");
    f.type = 'R';
    f.size = 3;
    f.digest = L"0123456789abcdef0123456789abcdef01234567";
    FileInfoPtr scanned = MutableFileInfo::create(f);

    BaselineEntryPtr entry = BaseFileInfo::fromSides(scanned, nullptr);
    ASSERT_NE(nullptr, entry);
    EXPECT_TRUE(entry->path.text().sharesWith(scanned->path().text()));
    EXPECT_EQ(scanned->digest(), entry->digest);
    EXPECT_EQ(3, entry->size);

    // An entry made from an entry's info (a baseline side) shares its path with that entry.
    FileInfoPtr side = std::make_shared<BaseFileInfo>(entry, true);
    BaselineEntryPtr again = BaseFileInfo::fromSides(nullptr, side);
    EXPECT_TRUE(again->path.text().sharesWith(entry->path.text()));
    EXPECT_EQ(entry->digest, again->digest);

    // The entry keeps what it shares when the info is gone.
    scanned.reset();
    side.reset();
    EXPECT_EQ(L"dir/file.bin", entry->path.wstring());
    EXPECT_EQ(L"0123456789abcdef0123456789abcdef01234567", entry->digest.str());
}

TEST_F(BaselineSharingTest, CopiesStayApartFolderByFolderWhenEitherSideWrites) {
    Error e;
    for (const wchar_t* f : {L"a", L"b", L"c"}) {
        ASSERT_TRUE(store->put(folder(f), e));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->put(file(name(f, i), i, L"d"), e));
    }
    const std::vector<std::wstring> storeB = pathsOf(*store, L"b", false);

    Baseline* first = store->copy();
    Baseline* second = store->copy();
    ASSERT_TRUE(first->put(file(name(L"a", 9), 9, L"new"), e));        // a folder gains one
    ASSERT_TRUE(first->put(file(name(L"b", 1), 100, L"changed"), e));  // one is replaced
    ASSERT_TRUE(second->remove(name(L"c", 0), e));                     // one goes
    ASSERT_TRUE(store->put(file(name(L"b", 7), 7, L"direct"), e));     // the store itself writes

    EXPECT_EQ((std::vector<std::wstring>{L"a/f0", L"a/f1", L"a/f2", L"a/f9"}),
              pathsOf(*first, L"a", false));
    EXPECT_EQ(100, first->find(name(L"b", 1))->size);
    EXPECT_EQ(1, store->find(name(L"b", 1))->size);
    EXPECT_EQ(1, second->find(name(L"b", 1))->size);
    EXPECT_EQ(nullptr, store->find(name(L"a", 9)));
    EXPECT_EQ(nullptr, second->find(name(L"a", 9)));
    EXPECT_EQ(nullptr, second->find(name(L"c", 0)));
    EXPECT_NE(nullptr, first->find(name(L"c", 0)));
    EXPECT_NE(nullptr, store->find(name(L"c", 0)));
    EXPECT_EQ(nullptr, first->find(name(L"b", 7)));
    EXPECT_EQ(storeB, pathsOf(*second, L"b", false));
    EXPECT_EQ(1 + 3 + 9 + 1,
              store->size());  // the root, three folders, their files, the direct one
    EXPECT_EQ(1 + 3 + 9 + 1, first->size());
    EXPECT_EQ(1 + 3 + 9 - 1, second->size());
    store->release(second);
    store->release(first);
    EXPECT_EQ(1 + 3 + 9 + 1, store->size());
}

TEST_F(BaselineSharingTest, FolderEmptiedAndFilledAgainKeepsCountsAndListings) {
    Error e;
    ASSERT_TRUE(store->put(folder(L"d"), e));
    for (int round = 0; round < 3; ++round) {
        Baseline* c = store->copy();
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->put(file(name(L"d", i), round, L"x"), e));
        ASSERT_TRUE(c->put(file(name(L"D", 0), round, L"y"), e));  // the same path, other case
        EXPECT_EQ(2 + 5, c->size());
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->remove(name(L"d", i), e));
        EXPECT_FALSE(c->remove(name(L"d", 0), e));
        EXPECT_EQ(0, c->forEachChild(L"d", nullptr, nullptr, false));
        EXPECT_EQ(2, c->size());
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(c->put(file(name(L"d", i), round, L"z"), e));
        ASSERT_TRUE(store->commit(c, e)) << e.describe();
        EXPECT_EQ((std::vector<std::wstring>{L"d", L"d/f0", L"d/f1"}), pathsOf(*store, L"", true));
        EXPECT_EQ(4, store->size());
    }
    reopen();
    EXPECT_EQ((std::vector<std::wstring>{L"d", L"d/f0", L"d/f1"}), pathsOf(*store, L"", true));
    EXPECT_EQ(2, store->find(name(L"d", 1))->size);
}

TEST_F(BaselineSharingTest, LongLogOfOnePathCommitsItsLastChange) {
    // Far more changes than the log keeps before it drops superseded ones.
    Error e;
    ASSERT_TRUE(store->put(file(L"gone", 1, L"g"), e));
    ASSERT_TRUE(store->put(file(L"kept", 1, L"k"), e));
    Baseline* c = store->copy();
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(c->put(file(L"busy", i, L"b"), e));
        ASSERT_TRUE(c->put(file(L"Gone", i, L"g"), e));
        ASSERT_TRUE(c->remove(L"GONE", e));
        ASSERT_TRUE(c->put(file(name(L"many", i), i, L"m"), e));
    }
    ASSERT_TRUE(c->put(file(L"KEPT", 7, L"k2"), e));
    ASSERT_TRUE(store->put(file(L"meanwhile", 1, L"w"), e));  // the store changed: log replayed
    ASSERT_TRUE(store->commit(c, e)) << e.describe();
    EXPECT_EQ(4999, store->find(L"busy")->size);
    EXPECT_EQ(nullptr, store->find(L"gone"));
    EXPECT_EQ(7, store->find(L"kept")->size);
    EXPECT_NE(nullptr, store->find(L"meanwhile"));
    EXPECT_EQ(5000, store->forEachChild(L"many", nullptr, nullptr, false));
    const int size = store->size();
    reopen();
    EXPECT_EQ(size, store->size());
    EXPECT_EQ(4999, store->find(L"busy")->size);
    EXPECT_EQ(nullptr, store->find(L"gone"));
    EXPECT_EQ(L"k2", store->find(L"kept")->digest.str());
}

TEST_F(BaselineSharingTest, ResetCopyDropsWhatItPutAndRemovedAgain) {
    Error e;
    ASSERT_TRUE(store->put(file(L"old", 1, L"o"), e));
    Baseline* c = store->copy();
    ASSERT_TRUE(c->reset(e));
    ASSERT_TRUE(c->put(file(L"tmp", 1, L"t"), e));
    ASSERT_TRUE(c->remove(L"tmp", e));
    ASSERT_TRUE(c->put(file(L"new", 1, L"n"), e));
    ASSERT_TRUE(store->put(file(L"meanwhile", 1, L"w"), e));  // forces the replay of the log
    ASSERT_TRUE(store->commit(c, e)) << e.describe();
    EXPECT_EQ((std::vector<std::wstring>{L"new"}), pathsOf(*store, L"", true));
    EXPECT_EQ(2, store->size());
    reopen();
    EXPECT_EQ((std::vector<std::wstring>{L"new"}), pathsOf(*store, L"", true));
}

TEST_F(BaselineSharingTest, EntriesAreFoundAndListedUnderTheParentTheirPathNames) {
    // The folder of an entry is looked up from a part of the entry's own text: the part must be
    // the path's parent for every form a path may take.
    const wchar_t* const paths[] = {L"top",    L"Top/Sub", L"top/sub/leaf.txt",
                                    L"/abs",   L"/abs/x",  L"a//b",
                                    L"//lead", L"tail/",   L"/"};
    Error e;
    Baseline* c = store->copy();
    for (const wchar_t* p : paths) ASSERT_TRUE(c->put(file(p, 1, L"x"), e)) << p;
    for (const wchar_t* p : paths) {
        const FilePath path(p);
        ASSERT_NE(nullptr, c->find(path)) << p;
        std::vector<BaselineEntryPtr> siblings;
        c->listChildren(path.parentString(), siblings, false);
        bool listed = false;
        for (const auto& s : siblings) listed = listed || s->path == path;
        EXPECT_TRUE(listed) << p;
    }
    for (const wchar_t* p : paths) ASSERT_TRUE(c->remove(p, e)) << p;
    EXPECT_EQ(1, c->size());
    ASSERT_TRUE(store->commit(c, e)) << e.describe();
    EXPECT_EQ(1, store->size());
}

TEST_F(BaselineSharingTest, CommittedCopiesMatchAModelOfTheirChanges) {
    // Random puts and removals over a few paths in varied case, committed both ways: taken over
    // whole (the store did not change meanwhile) and replayed (it did). Memory and the file end
    // as a plain map of the last change of each path says.
    std::map<std::wstring, int64_t> model;  // folded path -> size
    auto fold = [](const std::wstring& p) {
        std::wstring f;
        for (wchar_t c : p) f += foldPathChar(c);
        return f;
    };
    unsigned seed = 12345;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    Error e;
    for (int round = 0; round < 6; ++round) {
        const bool replay = round % 2 == 1;
        Baseline* c = store->copy();
        for (int op = 0; op < 3000; ++op) {
            std::wstring path = L"d" + std::to_wstring(next(3)) + L"/f" + std::to_wstring(next(40));
            if (next(2)) path[0] = L'D';
            const int64_t size = round * 10000 + op;
            if (next(3) == 0) {
                const bool had = model.erase(fold(path)) > 0;
                EXPECT_EQ(had, c->remove(path, e)) << path;
            } else {
                model[fold(path)] = size;
                ASSERT_TRUE(c->put(file(path, size, L"x"), e));
            }
        }
        if (replay) {
            ASSERT_TRUE(store->put(folder(L"d0"), e));  // the store changes meanwhile
            model[L"D0"] = 0;
        }
        ASSERT_TRUE(store->commit(c, e)) << e.describe();
        if (round == 5) reopen();
        std::vector<BaselineEntryPtr> all;
        store->listChildren(L"", all, true);
        std::map<std::wstring, int64_t> held;
        for (const auto& en : all) held[fold(en->path.wstring())] = en->size;
        for (const auto& folderName : {L"d0", L"d1", L"d2"}) {  // d1 and d2 have no entry
            std::vector<BaselineEntryPtr> below;
            store->listChildren(folderName, below, false);
            for (const auto& en : below) held[fold(en->path.wstring())] = en->size;
        }
        EXPECT_EQ(model, held) << "round " << round;
        EXPECT_EQ(static_cast<int>(model.size()) + 1, store->size()) << "round " << round;
    }
}
