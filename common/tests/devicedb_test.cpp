// The device, first-run and Wi-Fi databases of the product's data folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/DataBaseAdapter.h"
#include "common/DeviceDb.h"
#include "common/FirstRunDb.h"
#include "common/WifiDb.h"

namespace VurUrar {
namespace {

// Runs three database classes against real SQLite files in a temporary directory. SetUp points
// XDG_DATA_HOME there before a database is opened, so the folder and file that Init creates fall
// inside it. The tests then work from two sides: through the adapter's own calls, which return 1
// for success and 0 for failure, and through separate raw sqlite3 connections that alter, lock or
// inspect the same file. The second side shows what reached the disk, not just what the adapter's
// own connection sees.
typedef std::vector<std::vector<std::wstring>> Rows;

class DeviceDbTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/devicedb_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    folder_ = root_ + "/Zenvoro/TavlenDesk";
  }
  void TearDown() override {
    // The timeout is shared by all adapters, so the 20 ms set by the busy test would otherwise
    // carry over into later tests.
    CDataBaseAdapter::SetBusyTimeoutMs(3000);
    system(("rm -rf '" + root_ + "'").c_str());
  }
  void Sql(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((folder_ + "/" + file).c_str(), &db));
    // EXPECT and not ASSERT, so that a failing statement still reaches the close below.
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sql;
    sqlite3_close(db);
  }

  std::string root_;
  std::string folder_;
};

TEST_F(DeviceDbTest, CommonDbCreatesFoldersAndRunsTheGenericOperations) {
  CCommonDB db;
  ASSERT_EQ(1, db.Init());
  ASSERT_EQ(0, access((folder_ + "/tavc.db").c_str(), F_OK));
  Rows rows;
  // An empty table is still a success: the result tells whether the statement ran, not whether it
  // found rows.
  EXPECT_EQ(1, db.select(L"devinfo", rows));
  EXPECT_TRUE(rows.empty());

  std::vector<std::wstring> empty = {L""};
  EXPECT_EQ(1, db.insert(L"devinfo", empty));
  EXPECT_EQ(1, db.update(L"devinfo", L"devid", L"00-1a-2b-3c-4d-5e"));
  EXPECT_EQ(1, db.select(L"devinfo", rows));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(L"00-1a-2b-3c-4d-5e", rows[0][0]);

  std::vector<std::wstring> quoted = {L"o'neil"};
  EXPECT_EQ(1, db.insert(L"devinfo", quoted));
  EXPECT_EQ(L"o'neil", quoted[0]);  // the caller's value is left alone
  std::vector<std::wstring> none;
  // Three ways to get 0: no values at all, a table that does not exist, and a column that does not
  // exist.
  EXPECT_EQ(0, db.insert(L"devinfo", none));
  EXPECT_EQ(0, db.insert(L"missing", quoted));
  EXPECT_EQ(0, db.update(L"devinfo", L"nosuchcolumn", L"x"));

  EXPECT_EQ(1, db.update(L"devinfo", L"devid", L"same"));  // every row
  rows.clear();
  std::vector<std::wstring> cols = {L"devid"}, vals = {L"same"};
  EXPECT_EQ(1, db.select(L"devinfo", rows, cols, vals));
  // Both inserted rows, the device id and o'neil, were overwritten with "same", hence two matches.
  EXPECT_EQ(2u, rows.size());
  EXPECT_EQ(1, db.del(L"devinfo"));
  rows.clear();
  EXPECT_EQ(1, db.select(L"devinfo", rows));
  EXPECT_TRUE(rows.empty());

  db.Uninit();
  EXPECT_EQ(0, db.select(L"devinfo", rows));
}

TEST_F(DeviceDbTest, DevInfoWithoutItsColumnIsRebuiltButABusyFileKeepsTheDeviceId) {
  {
    CCommonDB db;
    ASSERT_EQ(1, db.Init());
    std::vector<std::wstring> id = {L"00-1a-2b-3c-4d-5e"};
    ASSERT_EQ(1, db.insert(L"devinfo", id));
  }
  // The daemon holds the file while the UI opens it: nothing is dropped.
  CDataBaseAdapter::SetBusyTimeoutMs(20);
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((folder_ + "/tavc.db").c_str(), &other));
  // An exclusive lock keeps other connections from reading too, so Init cannot look at the table's
  // columns. That failure must not be taken for a missing column, or the device id would be
  // dropped with the table.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "begin exclusive;", nullptr, nullptr, nullptr));
  {
    CCommonDB db;
    EXPECT_EQ(0, db.Init());
  }
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "commit;", nullptr, nullptr, nullptr));
  sqlite3_close(other);
  {
    CCommonDB db;
    ASSERT_EQ(1, db.Init());
    Rows rows;
    ASSERT_EQ(1, db.select(L"devinfo", rows));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(L"00-1a-2b-3c-4d-5e", rows[0][0]);
  }

  Sql("tavc.db",
      "drop table devinfo; create table devinfo(other TEXT); insert into devinfo values('x');");
  CCommonDB db;
  ASSERT_EQ(1, db.Init());
  Rows rows;
  EXPECT_EQ(1, db.select(L"devinfo", rows));
  // The row 'x' is gone, which shows that the table was dropped and made again rather than
  // extended.
  EXPECT_TRUE(rows.empty());
  std::vector<std::wstring> id = {L"id"};
  EXPECT_EQ(1, db.insert(L"devinfo", id));
}

TEST_F(DeviceDbTest, ATransactionsTableAndRowLastOnlyTogetherAtCommit) {
  auto tables = [&]() {
    sqlite3* db = nullptr;
    // Stays -1 if the open or the query fails, so a failure cannot pass for a file with no tables.
    int count = -1;
    if (sqlite3_open((folder_ + "/tavc.db").c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "select count(*) from sqlite_master", -1, &st, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        count = sqlite3_column_int(st, 0);
      // Also reached when the prepare failed; finalizing a null statement does nothing.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return count;
  };
  std::vector<std::wstring> id = {L"00-1a-2b-3c-4d-5e"};
  {
    CCommonDB db;
    ASSERT_EQ(1, db.InitInTransaction());
    ASSERT_EQ(1, db.insert(L"devinfo", id));
  }  // gone before Commit, as in a kill: neither the table nor the row stays
  EXPECT_EQ(0, tables());
  {
    CCommonDB db;
    ASSERT_EQ(1, db.InitInTransaction());
    ASSERT_EQ(1, db.insert(L"devinfo", id));
    EXPECT_EQ(1, db.Commit());
  }
  // sqlite_master holds one row per table or index, so 1 means devinfo alone.
  EXPECT_EQ(1, tables());
  CCommonDB db;
  ASSERT_EQ(1, db.Init());
  Rows rows;
  ASSERT_EQ(1, db.select(L"devinfo", rows));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(id[0], rows[0][0]);
}

TEST_F(DeviceDbTest, FirstRunDbTablesAndConditionalSelect) {
  CFirstRunDB db;
  // The name becomes part of a file name, as 42 becomes 42.fsdb, so one that climbs out of the
  // folder is refused.
  EXPECT_EQ(0, db.Init(L"../outside"));
  EXPECT_EQ(0, db.Init(L""));
  ASSERT_EQ(1, db.Init(L"42"));
  ASSERT_EQ(0, access((folder_ + "/42.fsdb").c_str(), F_OK));
  std::vector<std::wstring> flags = {L"1", L"2", L"it's", L"0"};
  EXPECT_EQ(1, db.insert(L"firstrun", flags));
  std::vector<std::wstring> other = {L"1", L"3", L"x", L"0"};
  EXPECT_EQ(1, db.insert(L"firstrun", other));
  Rows rows;
  // Columns and values pair up by position and must all match: both rows have tavlen 1, but only
  // the first has wifi "it's".
  std::vector<std::wstring> cols = {L"tavlen", L"wifi"}, vals = {L"1", L"it's"};
  EXPECT_EQ(1, db.select(L"firstrun", rows, cols, vals));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ((std::vector<std::wstring>{L"1", L"2", L"it's", L"0"}), rows[0]);
  std::vector<std::wstring> bad = {L"nosuch"}, one = {L"1"};
  EXPECT_EQ(0, db.select(L"firstrun", rows, bad, one));
  // Two columns with one value cannot be paired, so the select fails.
  EXPECT_EQ(0, db.select(L"firstrun", rows, cols, one));
  rows.clear();
  EXPECT_EQ(1, db.select(L"devinfo", rows));
  EXPECT_TRUE(rows.empty());
}

TEST_F(DeviceDbTest, WifiDbEscapesTheCallersValuesAndClosesWhenATableCannotBeMade) {
  CWifiDB db;
  ASSERT_EQ(1, db.Init(L"wifi"));
  std::vector<std::wstring> row = {L"u'1", L"/p", L"1", L"me", L"t", L"1"};
  // Unlike CCommonDB's insert, this one changes the caller's vector, so a caller that still needs
  // the raw text must keep a copy.
  EXPECT_EQ(1, db.insert(L"history", row));
  EXPECT_EQ(L"u''1", row[0]);  // handed back escaped
  Rows rows;
  std::vector<std::wstring> cols = {L"FileUuid"}, vals = {L"u'1"};
  EXPECT_EQ(1, db.select(L"history", rows, cols, vals));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(L"u'1", rows[0][0]);  // stored unchanged
  EXPECT_EQ(L"u''1", vals[0]);
  db.Uninit();

  // Tables and indexes share one set of names in SQLite, so an index called history keeps the
  // table of that name from being created.
  Sql("wifi.db3", "drop table history; create table h2(x); create index history on h2(x);");
  CWifiDB broken;
  EXPECT_EQ(0, broken.Init(L"wifi"));
  EXPECT_EQ(0, broken.select(L"config", rows));  // left closed
}

}  // namespace
}  // namespace VurUrar
