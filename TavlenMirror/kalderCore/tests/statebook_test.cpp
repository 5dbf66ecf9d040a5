// The state book: its table, case-blind paths, commits bounded by count and age, durability at
// commit and close, deletes, clear, an unopenable file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kalderCore/public/sync/StateBook.h"

using namespace kalder;

namespace {

// Gives each test a fresh directory under /tmp holding one database file, a way to open a book on
// it, and a second, read-only look at the table. Tests put states through the book and compare
// what it answers with what rows() finds: the book answers from waiting values too, while rows()
// sees only what has been committed. The difference between the two shows when a batch was
// written. Books are locals of the test bodies, so they are closed before TearDown deletes the
// directory.
class StateBookTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/statebookXXXXXX";
        dir_ = mkdtemp(tmpl);
        file_ = dir_ + "/syncjour.db";
    }
    void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }

    // Reports a failed open with EXPECT because gtest's ASSERT macros only work in functions
    // returning void; a caller can still receive a null book.
    std::unique_ptr<StateBook> open() {
        Error error;
        auto book = StateBook::open(FilePath(fromUtf8(file_)), error);
        EXPECT_EQ(0, error.code()) << error.toString();
        return book;
    }
    // Widens byte by byte, which is right only for ASCII; the fixture's own paths are ASCII.
    static std::wstring fromUtf8(const std::string& s) { return std::wstring(s.begin(), s.end()); }

    // Rows of the table as "path=state", read through a connection of its own.
    std::vector<std::string> rows() {
        sqlite3* db = nullptr;
        sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "select * from _kd_state_book_ order by _path_;", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) +
                          "=" + std::to_string(sqlite3_column_int(st, 1)));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

    std::string dir_, file_;
};

TEST_F(StateBookTest, CreatesItsCaseBlindPathTableAndKeepsEveryState) {
    {
        // The inner scope closes this book before the file is examined and opened again.
        auto book = open();
        ASSERT_TRUE(book);
        const int states[] = {10, 20, 30, 40, 50};
        for (int i = 0; i < 5; ++i)
            book->put(FilePath(L"f" + std::to_wstring(states[i])), states[i]);
        book->commit();
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file_.c_str(), &db));
    sqlite3_stmt* st = nullptr;
    // sqlite_master keeps the text of the CREATE statement, inner spacing included, so even a
    // change of blanks in the table's definition fails the comparison below.
    sqlite3_prepare_v2(db, "select sql from sqlite_master where name='_kd_state_book_';", -1, &st,
                       nullptr);
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
    EXPECT_EQ(
        "CREATE TABLE _kd_state_book_ (      _path_  TEXT    NOT NULL PRIMARY KEY COLLATE NOCASE, "
        "_stat_  INT     NOT NULL  )",
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ((std::vector<std::string>{"f10=10", "f20=20", "f30=30", "f40=40", "f50=50"}), rows());

    // A file whose table exists opens unchanged and its rows are loaded.
    auto again = open();
    EXPECT_EQ(40, again->get(L"F40"));
    EXPECT_EQ(0, again->get(L"never"));
}

TEST_F(StateBookTest, PathsDifferingInCaseAreOneRow) {
    auto book = open();
    book->put(L"A/b", 20);
    book->put(L"a/B", 30);
    EXPECT_EQ(30, book->get(L"A/B"));
    book->commit();
    // The later put wins in both value and spelling: A/b=20 followed by a/B=30 leaves the single
    // row a/B=30.
    EXPECT_EQ((std::vector<std::string>{"a/B=30"}), rows());
}

TEST_F(StateBookTest, PathsWaitInMemoryUntilTheCountBoundCommitsThemAll) {
    auto book = open();
    int64_t now = 0;
    // A clock that stands still keeps the age bound out of play, so only the count can trigger a
    // commit.
    book->setClock([&] { return now; });
    // A run's three states of one path wait as one value.
    const size_t paths = StateBook::kMaxPending - 1;
    for (int state : {SyncRecord::Pending, SyncRecord::Syncing, SyncRecord::Synced})
        for (size_t i = 0; i < paths; ++i) book->put(FilePath(L"p" + std::to_wstring(i)), state);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(paths, book->pendingCount());
    EXPECT_EQ(SyncRecord::Synced, book->get(L"P7"));  // waiting values answer
    EXPECT_EQ(0, book->get(L"never"));

    book->put(L"last", SyncRecord::Failed);
    EXPECT_EQ(StateBook::kMaxPending, rows().size());
    EXPECT_EQ(0u, book->pendingCount());
    EXPECT_EQ(SyncRecord::Synced, book->get(L"p7"));
    EXPECT_EQ(SyncRecord::Failed, book->get(L"last"));
}

TEST_F(StateBookTest, TheFirstPutAfterTheAgeBoundCommits) {
    auto book = open();
    int64_t now = 5000;
    book->setClock([&] { return now; });
    book->put(L"a", SyncRecord::Pending);
    // The age runs from the first waiting put, at 5000. One millisecond short of the bound b still
    // waits; one more and the put of a commits the batch, its own new value included, hence a=30
    // beside b=10.
    now += StateBook::kMaxPendingMillis - 1;
    book->put(L"b", SyncRecord::Pending);
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(2u, book->pendingCount());

    now += 1;
    book->put(L"a", SyncRecord::Synced);
    EXPECT_EQ((std::vector<std::string>{"a=30", "b=10"}), rows());

    // The next period starts with the next put, not with the commit.
    now += 10 * StateBook::kMaxPendingMillis;
    book->put(L"b", SyncRecord::Synced);
    now += StateBook::kMaxPendingMillis - 1;
    book->put(L"c", SyncRecord::Synced);
    EXPECT_EQ((std::vector<std::string>{"a=30", "b=10"}), rows());
    now += 1;
    book->put(L"d", SyncRecord::Removed);
    EXPECT_EQ((std::vector<std::string>{"a=30", "b=30", "c=30", "d=40"}), rows());
}

TEST_F(StateBookTest, ACommitOrCloseLeavesEveryWaitingValueInTheFile) {
    struct Case {
        const char* name;
        bool commitBeforeClose;
    };
    for (const Case c : {Case{"commit at the end of a run", true}, Case{"close", false}}) {
        {
            auto book = open();
            book->setClock([] { return int64_t(0); });
            for (int i = 0; i < 300; ++i)
                book->put(FilePath(L"d/f" + std::to_wstring(i)), SyncRecord::Synced);
            book->put(L"d/f7", SyncRecord::Failed);
            // Zero for a path that has no row adds none, so the count stays at 300; f7 was
            // likewise overwritten and not added.
            book->put(L"gone", 0);
            EXPECT_TRUE(rows().empty()) << c.name;
            if (c.commitBeforeClose) {
                book->commit();
                EXPECT_EQ(300u, rows().size()) << c.name;
            }
        }
        auto reopened = open();
        EXPECT_EQ(300u, rows().size()) << c.name;
        EXPECT_EQ(SyncRecord::Synced, reopened->get(L"D/F299")) << c.name;
        EXPECT_EQ(SyncRecord::Failed, reopened->get(L"d/f7")) << c.name;
        // Both cases use the same file, as SetUp runs once per test; without this the second would
        // find the first one's rows where it expects none.
        reopened->clear();
    }
}

TEST_F(StateBookTest, PutOfZeroDeletesTheRowAndForgetsTheState) {
    auto book = open();
    book->put(L"x", 30);
    // Committed first, so that the zero has to delete a row in the file and not merely replace a
    // waiting value.
    book->commit();
    book->put(L"x", 0);
    book->commit();
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(0, book->get(L"x"));
}

TEST_F(StateBookTest, ABatchThatCannotBeginStaysPendingForTheNextCommit) {
    auto book = open();
    book->put(L"kept", 30);
    book->commit();
    // Without a busy timeout, the commit against the locked file fails immediately instead of
    // waiting for the lock.
    sqlite3_busy_timeout(book->database()->handle(), 0);

    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file_.c_str(), &other));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
    book->put(L"new", 50);
    book->put(L"kept", 0);
    book->commit();  // BEGIN fails: nothing is lost
    // The deletion counts as a waiting value like the new state, and it answers for the path: get
    // gives 0 although the file still holds kept=30.
    EXPECT_EQ(2u, book->pendingCount());
    EXPECT_EQ(50, book->get(L"new"));
    EXPECT_EQ(0, book->get(L"kept"));
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    EXPECT_EQ((std::vector<std::string>{"kept=30"}), rows());
    book->commit();
    EXPECT_EQ(0u, book->pendingCount());
    EXPECT_EQ((std::vector<std::string>{"new=50"}), rows());
}

TEST_F(StateBookTest, ClearEmptiesEverything) {
    auto book = open();
    book->put(L"a", 30);
    book->commit();
    // Leaves a in the file and b only waiting, so clear has to drop both kinds.
    book->put(L"b", 20);
    book->clear();
    EXPECT_EQ(0, book->get(L"a"));
    EXPECT_EQ(0, book->get(L"b"));
    EXPECT_TRUE(rows().empty());
}

TEST_F(StateBookTest, AnUnopenableFileGivesNoBook) {
    Error error;
    // SQLite creates a missing database file but not its missing parent directories, so this open
    // has to fail.
    auto book = StateBook::open(FilePath(L"/nonexistent-dir/x/syncjour.db"), error);
    EXPECT_FALSE(book);
    EXPECT_NE(0, error.code());
}

}  // namespace
