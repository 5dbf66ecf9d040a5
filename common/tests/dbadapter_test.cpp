// The SQLite statement wrapper: row collectors, prepared statements, bound values and the
// table layout check of the local databases.
#include "common/DataBaseAdapter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>

namespace VurUrar {
namespace {

// Drives the statement wrapper on a real SQLite file, because the lock tests need a second
// connection to the same data. Tables and rows are mostly prepared with plain sqlite3 calls and
// then read or changed through an adapter. The mode given to an adapter's constructor decides what
// ExecSqlite3 does with result rows, while prepared statements are walked with a parameter cursor
// and a column cursor. A test that locks the file must unlock it before it expects the first
// connection to work again.
class DbAdapterTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the name, so a leftover file is removed before opening.
    path_ = std::string(testing::TempDir()) + "/dbadapter_" + std::to_string(getpid()) + ".db";
    ::unlink(path_.c_str());
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path_.c_str(), &db_));
  }
  void TearDown() override {
    sqlite3_close(db_);
    if (other_) sqlite3_close(other_);
    ::unlink(path_.c_str());
  }
  // Goes straight to SQLite, so the test data does not depend on the wrapper under test.
  void Exec(const char* sql) {
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)) << sql;
  }
  // A second connection that holds the file locked.
  void LockFromOtherConnection() {
    // Meant for one call per test: other_ holds a single connection, and TearDown closes just that
    // one.
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path_.c_str(), &other_));
    // An exclusive lock keeps out readers as well as writers here, so even looking up a table's
    // layout fails.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other_, "begin exclusive;", nullptr, nullptr, nullptr));
  }
  // Ends the transaction and with it the lock; the connection itself stays open until TearDown.
  void Unlock() {
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other_, "commit;", nullptr, nullptr, nullptr));
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3* other_ = nullptr;
};

TEST_F(DbAdapterTest, CollectorsKeepLastRowAppendRowsAndLeaveTargetsWithoutRows) {
  Exec("create table t(a TEXT, b INT);");
  // The mode fixes what the target pointer must point to: an int for kInt, a wstring for kString,
  // a Rows for kVector.
  CDataBaseAdapter ints(CDataBaseAdapter::kInt);
  int n = 77;
  EXPECT_EQ(SQLITE_OK, ints.ExecSqlite3(db_, L"select max(b) from t", &n));
  EXPECT_EQ(0, n);  // max of an empty table is NULL
  // Set again to tell the two cases apart: a NULL row writes 0, while no row at all leaves the
  // caller's value.
  n = 77;
  EXPECT_EQ(SQLITE_OK, ints.ExecSqlite3(db_, L"select b from t", &n));
  EXPECT_EQ(77, n);  // no row: untouched

  Exec(
      "insert into t values('x', 1); insert into t values(' 12abc', 2); insert into t values(NULL, "
      "3);");
  // Each row overwrites the one before, so of 1, 2, 3 the last stays; the order by makes that
  // predictable.
  EXPECT_EQ(SQLITE_OK, ints.ExecSqlite3(db_, L"select b from t order by b", &n));
  EXPECT_EQ(3, n);
  EXPECT_EQ(SQLITE_OK, ints.ExecSqlite3(db_, L"select a from t where b=2", &n));
  EXPECT_EQ(12, n);  // atoi rules

  CDataBaseAdapter text(CDataBaseAdapter::kString);
  std::wstring s = L"old";
  EXPECT_EQ(SQLITE_OK, text.ExecSqlite3(db_, L"select a from t order by b", &s));
  // The NULL clears the string, so "old" does not survive as it would with no row.
  EXPECT_EQ(L"", s);  // last row is NULL

  CDataBaseAdapter rows(CDataBaseAdapter::kVector);
  CDataBaseAdapter::Rows out;
  EXPECT_EQ(SQLITE_OK, rows.ExecSqlite3(db_, L"select a, b from t order by b", &out));
  EXPECT_EQ(SQLITE_OK, rows.ExecSqlite3(db_, L"select a, b from t where b=1", &out));
  // The collector appends and does not clear: three rows from the first query and one from the
  // second. A caller reusing the vector must empty it first.
  ASSERT_EQ(4u, out.size());
  EXPECT_EQ((std::vector<std::wstring>{L"x", L"1"}), out[0]);
  EXPECT_EQ((std::vector<std::wstring>{L"", L"3"}), out[2]);
  EXPECT_EQ((std::vector<std::wstring>{L"x", L"1"}), out[3]);

  CDataBaseAdapter none(CDataBaseAdapter::kNone);
  EXPECT_EQ(SQLITE_OK,
            none.ExecSqlite3(db_, L"select * from t; insert into t values('y', 4);", &n));
  EXPECT_EQ(SQLITE_ERROR, none.ExecSqlite3(db_, L"select * from missing", nullptr));
  // A null connection is reported as an error code, not dereferenced.
  EXPECT_EQ(SQLITE_ERROR, ints.ExecSqlite3(nullptr, L"select 1", &n));
}

TEST_F(DbAdapterTest, NonAsciiTextDecodesAsUtf8InEveryReader) {
  Exec("create table t(a TEXT);");
  const std::wstring value = L"/home/\u5f20\u4e09/\u540c\u6b65 \u00e9";
  CDataBaseAdapter writer(CDataBaseAdapter::kNone);
  // Bound as a parameter, so the text is encoded on the way in, and the kString collector, the
  // kVector collector and the column cursor must each give it back unchanged.
  EXPECT_EQ(SQLITE_OK, writer.ExecSqlite3(db_, L"insert into t values(?);", {value}, nullptr));

  CDataBaseAdapter text(CDataBaseAdapter::kString);
  std::wstring s;
  EXPECT_EQ(SQLITE_OK, text.ExecSqlite3(db_, L"select a from t", &s));
  EXPECT_EQ(value, s);
  CDataBaseAdapter rows(CDataBaseAdapter::kVector);
  CDataBaseAdapter::Rows out;
  EXPECT_EQ(SQLITE_OK, rows.ExecSqlite3(db_, L"select a from t", &out));
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(value, out[0][0]);
  CDataBaseAdapter stmt(CDataBaseAdapter::kNone);
  ASSERT_EQ(SQLITE_OK, stmt.Sqlite3Prepare(db_, L"select a from t"));
  ASSERT_EQ(SQLITE_ROW, stmt.Sqlite3Step());
  std::wstring col;
  stmt.Sqlite3ColumnString(col);
  EXPECT_EQ(value, col);
  // The step stopped on a row, so the statement is still active; SQLite refuses to close a
  // connection that has unfinalized statements.
  EXPECT_EQ(SQLITE_OK, stmt.Sqlite3FinalizeStmt());
}

TEST_F(DbAdapterTest, BoundValuesAreNeverSql) {
  Exec("create table t(k TEXT, v TEXT);");
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  // Pasted between quotes, this text would end the literal and run the drop. Bound, it is an
  // ordinary value, and the later select shows that the table still exists and the text is intact.
  const std::wstring evil = L"x'); drop table t; --";
  EXPECT_EQ(SQLITE_OK,
            a.ExecSqlite3(db_, L"insert into t values(?, ?);", {L"it's", evil}, nullptr));
  CDataBaseAdapter text(CDataBaseAdapter::kString);
  std::wstring v;
  EXPECT_EQ(SQLITE_OK, text.ExecSqlite3(db_, L"select v from t where k = ?;", {L"it's"}, &v));
  EXPECT_EQ(evil, v);
}

TEST_F(DbAdapterTest, PreparedStatementCursors) {
  Exec("create table t(a TEXT, b INT, c BLOB, d INT);");
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  ASSERT_EQ(SQLITE_OK, a.Sqlite3Prepare(db_, L"insert into t values(?, ?, ?, ?);"));
  // The zero in the middle shows that the size given is what counts, not a terminator.
  const unsigned char blob[3] = {1, 0, 2};
  const uint32_t size = sizeof(blob);
  // The bind calls take no index: each fills the next parameter, so they must follow the order a,
  // b, c, d.
  EXPECT_EQ(SQLITE_OK, a.Sqlite3Bind(std::wstring(L"one")));
  EXPECT_EQ(SQLITE_OK, a.Sqlite3Bind(-5));
  EXPECT_EQ(SQLITE_OK, a.Sqlite3BindBLOB(blob, size));
  // 4294967295 does not fit a signed 32-bit integer, so it must travel as 64 bits both here and
  // when read back.
  EXPECT_EQ(SQLITE_OK, a.Sqlite3Bind(static_cast<uint64_t>(0xFFFFFFFFull)));
  // The statement has four parameters and this is the fifth bind. The error does no harm to the
  // four before it, as the step that follows succeeds.
  EXPECT_EQ(SQLITE_RANGE, a.Sqlite3BindNull());  // past the last parameter
  EXPECT_EQ(SQLITE_DONE, a.Sqlite3Step());
  EXPECT_EQ(1, a.LastInsertRowId());
  // Reset keeps the bindings and restarts the parameter cursor at 1.
  EXPECT_EQ(SQLITE_OK, a.Sqlite3ResetStmt());
  // Only the first parameter is bound again, so the second row is "two" with the -5, blob and
  // number of the first.
  EXPECT_EQ(SQLITE_OK, a.Sqlite3Bind(L"two"));
  EXPECT_EQ(SQLITE_DONE, a.Sqlite3Step());

  // A second prepare finalizes the first; only the first statement of the text is prepared.
  ASSERT_EQ(SQLITE_OK,
            a.Sqlite3Prepare(db_, L"select a, b, c, d from t order by rowid; delete from t;"));
  EXPECT_EQ(4, a.ColumnCount());
  ASSERT_EQ(SQLITE_ROW, a.Sqlite3Step());
  int wrong = 42;
  a.Sqlite3ColumnInt(wrong);  // column a is TEXT: untouched, cursor moves on
  EXPECT_EQ(42, wrong);
  std::wstring text = L"keep";
  a.Sqlite3ColumnString(text);  // column b is INTEGER
  EXPECT_EQ(L"keep", text);
  uint32_t got = 0;
  const unsigned char* bytes = a.Sqlite3ColumnBLOB(got);
  ASSERT_EQ(3u, got);
  EXPECT_EQ(2, bytes[2]);
  uint64_t d = 0;
  a.Sqlite3ColumnUInt64(d);
  EXPECT_EQ(0xFFFFFFFFull, d);
  ASSERT_EQ(SQLITE_ROW, a.Sqlite3Step());  // the column cursor restarts at 0
  a.Sqlite3ColumnString(text);
  EXPECT_EQ(L"two", text);
  int b = 0;
  a.Sqlite3ColumnInt(b);
  EXPECT_EQ(-5, b);  // binding kept from the first run
  std::wstring byName;
  a.Sqlite3ColumnStringForColumnName(byName);  // column 1 is not TEXT
  EXPECT_EQ(L"", byName);
  EXPECT_EQ(SQLITE_DONE, a.Sqlite3Step());
  EXPECT_EQ(SQLITE_OK, a.Sqlite3FinalizeStmt());
  EXPECT_EQ(SQLITE_OK, a.Sqlite3FinalizeStmt());  // nothing left to finalize

  int rows = 0;
  CDataBaseAdapter count(CDataBaseAdapter::kInt);
  EXPECT_EQ(SQLITE_OK, count.ExecSqlite3(db_, L"select count(*) from t", &rows));
  EXPECT_EQ(2, rows);  // the delete after the first statement never ran

  CDataBaseAdapter empty(CDataBaseAdapter::kNone);
  // With nothing prepared, binding reports misuse and the two queries answer 0.
  EXPECT_EQ(SQLITE_MISUSE, empty.Sqlite3Bind(1));
  EXPECT_EQ(0, empty.ColumnCount());
  EXPECT_EQ(0, empty.LastInsertRowId());
}

TEST_F(DbAdapterTest, LockedDatabaseGivesBusyAfterRetries) {
  Exec("create table t(a TEXT);");
  LockFromOtherConnection();
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  // Both overloads, with and without bound values, give up in the end and hand the lock error to
  // the caller.
  EXPECT_EQ(SQLITE_BUSY, a.ExecSqlite3(db_, L"insert into t values('x');", nullptr));
  EXPECT_EQ(SQLITE_BUSY, a.ExecSqlite3(db_, L"insert into t values(?);", {L"x"}, nullptr));
  Unlock();
  // The same adapter works once the lock is gone, so the failed tries left nothing behind in it.
  EXPECT_EQ(SQLITE_OK, a.ExecSqlite3(db_, L"insert into t values('x');", nullptr));
}

TEST_F(DbAdapterTest, EnsureTableRebuildsOnlyOnAConfirmedMismatch) {
  // Used both when the table is missing and when it has to be rebuilt, so it must contain the
  // columns named in the check.
  const std::wstring create = L"create table devinfo(devid varchar(18));";
  // Missing: created.
  EXPECT_EQ(SQLITE_OK, CDataBaseAdapter::EnsureTable(db_, L"devinfo", {L"devid"}, create));
  Exec("insert into devinfo values('00-1a-2b-3c-4d-5e');");
  // Present with the column (any case): kept with its rows.
  EXPECT_EQ(SQLITE_OK, CDataBaseAdapter::EnsureTable(db_, L"devinfo", {L"DevId"}, create));
  int rows = 0;
  CDataBaseAdapter count(CDataBaseAdapter::kInt);
  EXPECT_EQ(SQLITE_OK, count.ExecSqlite3(db_, L"select count(*) from devinfo", &rows));
  EXPECT_EQ(1, rows);

  // Busy: the layout cannot be read, nothing is dropped.
  sqlite3_close(db_);
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path_.c_str(), &db_));  // no cached schema
  LockFromOtherConnection();
  EXPECT_EQ(SQLITE_BUSY, CDataBaseAdapter::EnsureTable(db_, L"devinfo", {L"devid"}, create));
  Unlock();
  // The row is still there, so a busy result was not taken for a missing column. The adapter gets
  // the connection with each call and so can go on with the reopened one.
  EXPECT_EQ(SQLITE_OK, count.ExecSqlite3(db_, L"select count(*) from devinfo", &rows));
  EXPECT_EQ(1, rows);

  // Lacking the column: rebuilt empty with the expected layout.
  Exec("drop table devinfo; create table devinfo(other TEXT); insert into devinfo values('x');");
  EXPECT_EQ(SQLITE_OK, CDataBaseAdapter::EnsureTable(db_, L"devinfo", {L"devid"}, create));
  // Preset to -1 so that a count of 0 can be told from a target never written.
  rows = -1;
  // Naming devid makes the query fail if the old layout still stands, and the null test would
  // count the old row had it been carried over without a value.
  EXPECT_EQ(SQLITE_OK,
            count.ExecSqlite3(db_, L"select count(*) from devinfo where devid is null", &rows));
  EXPECT_EQ(0, rows);
}

}  // namespace
}  // namespace VurUrar
