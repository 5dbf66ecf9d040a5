// The filter path databases in "DirBackup.db3": the (path, subPath) table of the lister and
// the numbered tables with their index.
#include "common/FilterPathDb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/DataBaseAdapter.h"

namespace VurUrar {
namespace {

// Checks two classes that keep lists of paths in one SQLite file, in a folder named by the number
// given to Init. CFilterHelperDB keeps all keys in one table, while CFilterPathDB gives each key a
// table of its own and records its number in IndexTable. In both, an empty key stands for the root
// and is stored under a fixed key. Results are read back through the class and also by Count,
// whose separate connection sees only what was committed.
class FilterDbTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/filterdb_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    file_ = root_ + "/Zenvoro/TavlenDesk/12345/DirBackup.db3";
  }
  void TearDown() override {
    // Closing here releases the exclusive lock even when a failed ASSERT leaves the test before
    // its commit.
    if (other_) sqlite3_close(other_);
    CDataBaseAdapter::SetBusyTimeoutMs(3000);
    system(("rm -rf '" + root_ + "'").c_str());
  }
  int Count(const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file_.c_str(), &db);
    // Stays -1 when the query fails, for instance on a missing table, which keeps that apart from
    // a count of 0.
    int n = -1;
    sqlite3_exec(
        db, sql,
        [](void* p, int, char** v, char**) {
          *static_cast<int*>(p) = atoi(v[0]);
          return 0;
        },
        &n, nullptr);
    sqlite3_close(db);
    return n;
  }

  std::string root_;
  std::string file_;
  sqlite3* other_ = nullptr;
};

TEST_F(FilterDbTest, HelperStoresListsPerKeyWithTheRootUnderTheFixedKey) {
  CFilterHelperDB db;
  EXPECT_EQ(&db, CFilterHelperDB::GetSingletonPtr());
  ASSERT_EQ(1, db.Init(12345));
  ASSERT_EQ(0, access(file_.c_str(), F_OK));

  std::vector<std::wstring> root = {L"/a", L"/b'c"};
  EXPECT_EQ(1, db.update(L"", root));
  // select appends to the vector, so an entry already there stays in front.
  std::vector<std::wstring> got = {L"keep"};
  EXPECT_EQ(1, db.select(CFilterHelperDB::g_strMainPath, got));
  EXPECT_EQ((std::vector<std::wstring>{L"keep", L"/a", L"/b'c"}), got);
  EXPECT_EQ(1, Count("select count(*) from PathTable where "
                     "path='B326CCD3-A0C5-44FD-B35B-9B77B2691A81' and subPath='/b''c'"));

  // Pairs need not be unique: the same subPath given twice is stored and returned twice.
  std::vector<std::wstring> twice = {L"/x", L"/x"};
  EXPECT_EQ(1, db.insert(L"/Dir'1", twice));
  got.clear();
  EXPECT_EQ(1, db.select(L"/Dir'1", got));
  EXPECT_EQ(2u, got.size());
  got.clear();
  // Here 0 also means that no row was found, unlike the row-based select of the device databases.
  EXPECT_EQ(0, db.select(L"/dir'1", got));  // keys compare exactly
  EXPECT_TRUE(got.empty());

  std::vector<std::wstring> none;
  // update replaces the key's whole list, so an empty list removes its rows and still succeeds.
  EXPECT_EQ(1, db.update(L"/Dir'1", none));
  EXPECT_EQ(0, db.select(L"/Dir'1", got));
  EXPECT_EQ(1, db.del(L"/never"));

  db.Uninit();
  EXPECT_EQ(0, db.select(L"", got));
  EXPECT_EQ(0, db.del(L""));
}

TEST_F(FilterDbTest, HelperRebuildsOnlyAMismatchedTableAndKeepsItWhenBusy) {
  {
    CFilterHelperDB db;
    ASSERT_EQ(1, db.Init(12345));
    std::vector<std::wstring> subs = {L"/kept"};
    ASSERT_EQ(1, db.update(L"/d", subs));
  }
  // Another process holds the file: the table is not read, not dropped.
  CDataBaseAdapter::SetBusyTimeoutMs(20);
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file_.c_str(), &other_));
  // Blocks reads as well as writes, so Init cannot check the table's layout and has to fail
  // without touching it.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other_, "begin exclusive;", nullptr, nullptr, nullptr));
  {
    CFilterHelperDB db;
    EXPECT_EQ(0, db.Init(12345));
    std::vector<std::wstring> more = {L"/more"};
    EXPECT_EQ(0, db.insert(L"/d", more));
  }
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other_, "commit;", nullptr, nullptr, nullptr));
  EXPECT_EQ(1, Count("select count(*) from PathTable where subPath='/kept'"));

  // A table of another layout is rebuilt.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other_, "drop table PathTable; create table PathTable(x TEXT);",
                                    nullptr, nullptr, nullptr));
  CFilterHelperDB db;
  ASSERT_EQ(1, db.Init(12345));
  std::vector<std::wstring> subs = {L"/new"};
  EXPECT_EQ(1, db.insert(L"/d", subs));
  EXPECT_EQ(1, Count("select count(*) from PathTable where path='/d' and subPath='/new'"));
}

TEST_F(FilterDbTest, PathDbNumbersTablesPerKey) {
  CFilterPathDB db;
  ASSERT_EQ(1, db.Init(12345));
  std::vector<std::wstring> values = {L"it's", L"two"};
  EXPECT_EQ(1, db.insert(L"/first", values));
  EXPECT_EQ((std::vector<std::wstring>{L"it''s", L"two"}), values);  // handed back escaped
  std::vector<std::vector<std::wstring>> rows;
  // Asking for an unknown key already uses up a number. That is why the root, stored next, gets 3
  // although Table2 does not exist.
  EXPECT_EQ(0, db.select(L"/second", rows));  // allocates Table2, never created
  EXPECT_EQ(1, db.select(L"/first", rows));
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(L"it's", rows[0][0]);
  EXPECT_EQ(1, Count("select count(*) from IndexTable where path='/first' and table_index=1"));
  EXPECT_EQ(1, Count("select count(*) from IndexTable where path='/second' and table_index=2"));
  EXPECT_EQ(2, Count("select count(*) from Table1"));

  std::vector<std::wstring> root = {L"r"};
  EXPECT_EQ(1, db.update(L"", root));
  EXPECT_EQ(1, Count("select count(*) from IndexTable where "
                     "path='B326CCD3-A0C5-44FD-B35B-9B77B2691A81' and table_index=3"));
  std::vector<std::wstring> one = {L"only"};
  // Replaces the two earlier rows and does not add to them.
  EXPECT_EQ(1, db.update(L"/first", one));
  rows.clear();
  EXPECT_EQ(1, db.select(L"/first", rows));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(L"only", rows[0][0]);
  EXPECT_EQ(1, db.del(L"/first"));
  // A count of 0 and not -1 shows that del empties the table but leaves it in place.
  EXPECT_EQ(0, Count("select count(*) from Table1"));
  db.Uninit();
  EXPECT_EQ(0, db.del(L"/first"));
}

}  // namespace
}  // namespace VurUrar
