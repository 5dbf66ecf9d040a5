// The baseline store: table layout, puts and listings without regard to case, copies and their
// commits.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalder_test_util.h"

using namespace kalder;
using kalder_test::TempDir;

namespace {

// A second connection to the store's database file, so a test can compare what is on disk with
// what the store holds in memory.
struct Raw {
    sqlite3* db = nullptr;
    explicit Raw(const FilePath& p) { sqlite3_open(p.toUtf8().c_str(), &db); }
    ~Raw() { sqlite3_close(db); }
    // Each row becomes one string with its columns joined by "|". SQL NULL prints as NULL while
    // empty text prints as nothing, so the two stay distinguishable. A statement that does not
    // prepare gives an empty list, just as a query without rows does.
    std::vector<std::string> rows(const char* sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) row += "|";
                const unsigned char* t = sqlite3_column_text(st, i);
                // The column text belongs to SQLite and lasts only until the next step, so it is
                // copied into the row here.
                row += t ? reinterpret_cast<const char*>(t) : "NULL";
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }
};

BaselineEntryPtr file(const wchar_t* path, int64_t size, const wchar_t* digest,
                      const FileMeta* left = nullptr) {
    return BaseFileInfo::create(path, 'R', size, digest, left, nullptr);
}
// The type is stored as the character's number, so a folder's 'D' shows up as 68 in raw rows.
BaselineEntryPtr folder(const wchar_t* path) {
    return BaseFileInfo::create(path, 'D', 0, L"", nullptr, nullptr);
}

class BaselineTest : public kalder_test::BaselineFileTest {};

}  // namespace

TEST_F(BaselineTest, TableLayoutAndResetRow) {
    Raw raw(dir / L"baseline.db");
    // table_info gives index, name, type, not-null flag, default and primary-key position.
    // "0|_path_|TEXT|1|NULL|1" is thus column 0, required, without a default, and the key.
    EXPECT_EQ((std::vector<std::string>{"0|_path_|TEXT|1|NULL|1", "1|_type_|INT|1|NULL|0",
                                        "2|_dgst_|TEXT|0|NULL|0", "3|_size_|BIGINT|1|NULL|0",
                                        "4|_left_|BLOB|0|NULL|0", "5|_rght_|BLOB|0|NULL|0"}),
              raw.rows("PRAGMA table_info(_baseline_content_);"));
    // A new file: the root is in memory only.
    EXPECT_EQ(1, store->size());
    ASSERT_NE(nullptr, store->find(L""));
    EXPECT_EQ('D', store->find(L"")->type);
    EXPECT_TRUE(raw.rows("SELECT * FROM _baseline_content_;").empty());

    Error e;
    ASSERT_TRUE(store->put(file(L"a.txt", 3, L"d1"), e));
    ASSERT_TRUE(store->reset(e));
    // The reset dropped a.txt and wrote the root as a real row: empty path, 68 for 'D', empty (not
    // NULL) digest, size 0.
    EXPECT_EQ((std::vector<std::string>{"|68||0|NULL|NULL"}),
              raw.rows("SELECT _path_, _type_, _dgst_, _size_, coalesce(_left_, 'NULL'), "
                       "coalesce(_rght_, 'NULL') FROM _baseline_content_;"));
    EXPECT_EQ(1, store->size());
}

TEST_F(BaselineTest, PutNormalisesFoldersFindsWithoutCaseAndReloads) {
    Error e;
    DiskMeta meta(9, 10);
    // The size 55 and digest "xx" are deliberately wrong for a folder; they must read back as 0
    // and empty below.
    ASSERT_TRUE(store->put(BaseFileInfo::create(L"Docs", 'D', 55, L"xx", &meta, nullptr), e));
    ASSERT_TRUE(store->put(file(L"Docs/A.txt", 4, L"d1", &meta), e));
    ASSERT_TRUE(store->put(file(L"docs/a.TXT", 5, L"d2", &meta), e));  // replaces
    EXPECT_EQ(0, store->find(L"DOCS")->size);
    EXPECT_TRUE(store->find(L"docs")->digest.empty());
    EXPECT_EQ(5, store->find(L"DOCS/a.txt")->size);
    reopen();
    // The root, Docs and a single file: the two spellings of docs/a.txt share one entry, and the
    // second put won with size 5.
    EXPECT_EQ(3, store->size());
    auto entry = store->find(L"docs/a.txt");
    ASSERT_NE(nullptr, entry);
    // The left metadata has to come back from its blob as the same concrete type, with the file
    // index 9 it was built with, and the absent right side has to stay null.
    auto* left = dynamic_cast<const DiskMeta*>(entry->leftMeta());
    ASSERT_NE(nullptr, left);
    EXPECT_EQ(9u, left->fileIndex());
    EXPECT_EQ(nullptr, entry->rightMeta());
}

TEST_F(BaselineTest, ListingsAndRemovalKeepDescendants) {
    Error e;
    for (auto& en : {folder(L"a"), folder(L"a/b"), file(L"a/b/c", 1, L"x"), file(L"a/d", 1, L"y"),
                     file(L"z", 1, L"q")})
        ASSERT_TRUE(store->put(en, e));
    std::vector<BaselineEntryPtr> all;
    // A recursive listing of the root leaves out the root itself, hence 5, and parents come before
    // their descendants.
    EXPECT_EQ(5, store->listChildren(L"", all, true));
    std::vector<std::wstring> order;
    for (auto& en : all) order.push_back(en->path.wstring());
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"a/b", L"a/b/c", L"a/d", L"z"}), order);
    // Without recursion only a/b and a/d count, not a/b/c. The count is returned even though no
    // callback is given.
    EXPECT_EQ(2, store->forEachChild(L"a", nullptr, nullptr, false));
    EXPECT_EQ(0, store->listChildren(L"z", all, false));

    // Removing a folder takes out that one entry only. A caller that wants the subtree gone has to
    // remove the descendants itself.
    ASSERT_TRUE(store->remove(L"a", e));
    EXPECT_NE(nullptr, store->find(L"a/b/c"));
    EXPECT_EQ(1, store->forEachChild(L"a/b", nullptr, nullptr, false));
    Error untouched;
    // A path that isn't there gives false with the error code still 0, so false alone does not
    // mean that the database failed.
    EXPECT_FALSE(store->remove(L"nothing", untouched));
    EXPECT_EQ(0, untouched.code());

    std::vector<FileInfoPtr> infos;
    EXPECT_EQ(1, store->leftView()->listChildren(L"a/b", infos, false));
    EXPECT_EQ(L"a/b/c", infos[0]->path().wstring());
}

TEST_F(BaselineTest, CopiesCommitOnceAndStaleCopiesFail) {
    Error e;
    Baseline* first = store->copy();
    Baseline* second = store->copy();
    // Copying a copy returns the same object, and committing it to itself succeeds and leaves it
    // usable for the puts that follow.
    EXPECT_EQ(first, first->copy());
    EXPECT_TRUE(first->commit(first, e));
    ASSERT_TRUE(first->put(file(L"f", 1, L"d"), e));
    ASSERT_TRUE(second->put(file(L"g", 1, L"d"), e));
    // After a successful commit the copy is not released by the caller; a copy whose commit
    // failed, or that was never committed, is handed to release().
    ASSERT_TRUE(store->commit(first, e)) << e.describe();
    EXPECT_NE(nullptr, store->find(L"f"));

    Error stale;
    // The commit of `first` made every other outstanding copy stale, so `second` is refused and
    // its g never reaches the store. A direct put on the store does not have this effect, as a
    // later test shows.
    EXPECT_FALSE(store->commit(second, stale));
    EXPECT_EQ(10001001, stale.code());
    EXPECT_EQ(L"基线副本已失效", stale.message());
    EXPECT_EQ(nullptr, store->find(L"g"));
    store->release(second);

    Error none;
    // A null copy fails with the same code as a stale one; only the message tells them apart.
    EXPECT_FALSE(store->commit(nullptr, none));
    EXPECT_EQ(10001001, none.code());
    EXPECT_EQ(builtinString(17), none.message());
}

TEST_F(BaselineTest, ResetCopyCommitsRootAndLog) {
    Error e;
    ASSERT_TRUE(store->put(file(L"old", 1, L"d"), e));
    Baseline* c = store->copy();
    ASSERT_TRUE(c->put(file(L"kept", 2, L"k"), e));
    // Reset also discards what the copy itself put before it, so neither "old" nor "kept" survives
    // the commit, and only the root and "new" are written.
    ASSERT_TRUE(c->reset(e));
    ASSERT_TRUE(c->put(file(L"new", 3, L"n"), e));
    ASSERT_TRUE(store->commit(c, e)) << e.describe();
    Raw raw(dir / L"baseline.db");
    EXPECT_EQ((std::vector<std::string>{"", "new"}),
              raw.rows("SELECT _path_ FROM _baseline_content_ ORDER BY 1;"));
    EXPECT_EQ(nullptr, store->find(L"old"));
    EXPECT_EQ(2, store->size());
}

TEST_F(BaselineTest, FailedCommitLeavesMemoryAsTheFile) {
    Error e;
    ASSERT_TRUE(store->put(file(L"keep", 1, L"k"), e));
    {
        Raw raw(dir / L"baseline.db");
        // The trigger is part of the database schema, so it also acts on the store's own
        // connection. RAISE(ABORT) undoes only the failing insert, which leaves it to the commit
        // to roll back the changes already made in its transaction.
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_exec(raw.db,
                               "CREATE TRIGGER refuse BEFORE INSERT ON _baseline_content_ "
                               "WHEN NEW._path_ = 'zbad' BEGIN SELECT RAISE(ABORT, 'no'); END;",
                               nullptr, nullptr, nullptr));
    }
    Baseline* c = store->copy();
    ASSERT_TRUE(c->put(file(L"a", 1, L"x"), e));
    ASSERT_TRUE(c->remove(L"keep", e));
    // This is the last change made in the copy and also the last path in sort order, so in either
    // order the put of "a" comes before the failure.
    ASSERT_TRUE(c->put(file(L"zbad", 1, L"y"), e));
    Error fail;
    EXPECT_FALSE(store->commit(c, fail));
    EXPECT_EQ(22000019, fail.code());
    // Rolled back in the file, so not in memory either.
    EXPECT_EQ(nullptr, store->find(L"a"));
    EXPECT_NE(nullptr, store->find(L"keep"));
    store->release(c);
    reopen();
    EXPECT_EQ(nullptr, store->find(L"a"));
    EXPECT_NE(nullptr, store->find(L"keep"));
}

TEST_F(BaselineTest, PathPutAndRemovedWithinOneCopyCommits) {
    Error e;
    Baseline* c = store->copy();
    ASSERT_TRUE(c->put(file(L"tmp", 1, L"x"), e));
    // The store's table never held "tmp", so the commit must not treat a removal that matches no
    // row as a failure.
    ASSERT_TRUE(c->remove(L"tmp", e));
    ASSERT_TRUE(c->put(file(L"stay", 1, L"s"), e));
    EXPECT_TRUE(store->commit(c, e)) << e.describe();
    EXPECT_EQ(0, e.code());
    EXPECT_EQ(nullptr, store->find(L"tmp"));
    EXPECT_NE(nullptr, store->find(L"stay"));
}

TEST(BaselineMisc, FromSidesAndFake) {
    EXPECT_EQ(nullptr, BaseFileInfo::fromSides(nullptr, nullptr));
    DiskMeta meta(1, 2);
    FileInfoPtr right = std::make_shared<BaseFileInfo>(
        BaseFileInfo::create(L"p", 'R', 4, L"d", nullptr, &meta), false);
    BaselineEntryPtr e = BaseFileInfo::fromSides(nullptr, right);
    EXPECT_EQ(L"p", e->path.wstring());
    EXPECT_EQ(4, e->size);
    EXPECT_EQ(nullptr, e->leftMeta());
    ASSERT_NE(nullptr, e->rightMeta());
    // The entry carries its own metadata object and does not point at the caller's local one.
    EXPECT_NE(&meta, e->rightMeta());

    BaselineFake* fake = BaselineFake::instance();
    // The second round shows that using the shared instance does not change its answers. A put
    // reports 999, whereas a commit fails without setting an error; the size is 0 and not 1,
    // because there is no root here either.
    for (int i = 0; i < 2; ++i) {
        Error err;
        EXPECT_FALSE(fake->put(e, err));
        EXPECT_EQ(999, err.code());
        EXPECT_EQ(L"Baseline had been invalid.", err.message());
        Error untouched;
        EXPECT_FALSE(fake->commit(fake, untouched));
        EXPECT_EQ(0, untouched.code());
        EXPECT_EQ(nullptr, fake->copy());
        EXPECT_EQ(0, fake->size());
        EXPECT_EQ(nullptr, fake->leftView()->find(L""));
    }
}

TEST(BaselineMisc, UnopenableFileGivesNull) {
    Error e;
    // SQLite can create a missing database file but not its missing folder, so opening fails and
    // create() returns null with a code.
    EXPECT_EQ(nullptr, Baseline::create(L"/nonexistent_kalder_dir/baseline.db", e));
    EXPECT_EQ(22000014, e.code());
}

TEST_F(BaselineTest, CopiesAndStoreNeverSeeEachOthersUncommittedChanges) {
    Error e;
    ASSERT_TRUE(store->put(file(L"a", 1, L"a"), e));
    ASSERT_TRUE(store->put(folder(L"f"), e));
    Baseline* first = store->copy();
    Baseline* second = store->copy();
    ASSERT_TRUE(first->put(file(L"f/new", 1, L"n"), e));
    ASSERT_TRUE(first->remove(L"a", e));
    // This direct put leaves the existing copies valid, yet neither of them sees it.
    ASSERT_TRUE(store->put(file(L"direct", 1, L"d"), e));  // the store changes after the copies
    EXPECT_NE(nullptr, second->find(L"a"));
    EXPECT_EQ(nullptr, second->find(L"f/new"));
    EXPECT_EQ(nullptr, second->find(L"direct"));
    EXPECT_EQ(nullptr, first->find(L"direct"));
    EXPECT_EQ(nullptr, store->find(L"f/new"));
    EXPECT_NE(nullptr, store->find(L"a"));
    store->release(second);

    // The store changed since `first` was made: its log goes on top of the store's state.
    ASSERT_TRUE(store->commit(first, e)) << e.describe();
    // Had the copy's memory simply replaced the store's, "direct" would be lost here.
    EXPECT_NE(nullptr, store->find(L"direct"));
    EXPECT_NE(nullptr, store->find(L"f/new"));
    EXPECT_EQ(nullptr, store->find(L"a"));

    // Nothing changed since `third` was made: the committed memory is the copy's.
    Baseline* third = store->copy();
    FileView* view = third->leftView();
    // The view is read again after the commit has taken `third` over, so the handle must be
    // obtained before that.
    std::shared_ptr<const void> keep = view->keepAlive();  // as a scan holds it
    ASSERT_TRUE(third->put(file(L"f/more", 2, L"m"), e));
    ASSERT_TRUE(third->remove(L"direct", e));
    ASSERT_TRUE(store->commit(third, e)) << e.describe();
    ASSERT_TRUE(store->put(file(L"after", 1, L"x"), e));
    // The store and the view may share memory after the commit, so this removal must not reach the
    // view, which still finds f/new below.
    ASSERT_TRUE(store->remove(L"f/new", e));
    EXPECT_EQ(nullptr, view->find(L"after"));  // the committed copy is not changed by the store
    EXPECT_NE(nullptr, view->find(L"f/new"));
    std::vector<BaselineEntryPtr> all;
    store->listChildren(L"", all, true);
    std::vector<std::wstring> paths;
    for (auto& en : all) paths.push_back(en->path.wstring());
    EXPECT_EQ((std::vector<std::wstring>{L"after", L"f", L"f/more"}), paths);
    FileInfoMap children;
    // Both the folder argument and the map's keys ignore case: "F" finds f, and "f/MORE" finds
    // f/more, its only child left, with size 2.
    EXPECT_EQ(1, store->leftView()->mapChildren(L"F", children, false));
    ASSERT_EQ(1u, children.count(L"f/MORE"));
    EXPECT_EQ(2, children.begin()->second->size());
    reopen();
    all.clear();
    store->listChildren(L"", all, true);
    EXPECT_EQ(3u, all.size());
}

TEST_F(BaselineTest, DigestsAreStoredAndReadBackAsTheirTexts) {
    // "mixed" differs from "lower" by one capital B, so a store that kept only the digest's value
    // would lose the difference. Keep the names in ascending order, because the list is compared
    // with rows sorted by path.
    const std::vector<std::pair<const wchar_t*, const char*>> digests = {
        {L"lower", "0123456789abcdef0123456789abcdef01234567"},
        {L"md5", "900150983cd24fb0d6963f7d28e17f72"},
        {L"mixed", "0123456789aBcdef0123456789abcdef01234567"},
        {L"upper", "0123456789ABCDEF0123456789ABCDEF01234567"},
    };
    Error e;
    for (const auto& d : digests)
        ASSERT_TRUE(store->put(file(d.first, 1, fromUtf8(d.second).c_str()), e));
    Raw raw(dir / L"baseline.db");
    std::vector<std::string> want;
    for (const auto& d : digests) want.push_back(toUtf8(d.first) + "|" + d.second);
    EXPECT_EQ(want, raw.rows("SELECT _path_, _dgst_ FROM _baseline_content_ ORDER BY _path_;"));
    // The check above covers the text in the file; the reload covers turning that text back into a
    // digest with its letter case intact.
    reopen();
    for (const auto& d : digests) {
        ASSERT_NE(nullptr, store->find(d.first));
        EXPECT_EQ(fromUtf8(d.second), store->find(d.first)->digest.str());
    }
}
