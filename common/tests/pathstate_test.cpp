// The overlay's path state reader over databases laid out as the sync engine writes them.
#include "common/PathStateDb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/DiskUtilString.h"

namespace VurUrar {
namespace {

// The engine's own table statements for the two files.
const char kBaselineCreate[] =
    "CREATE TABLE IF NOT EXISTS _baseline_content_ (      _path_  TEXT    NOT NULL PRIMARY KEY "
    "COLLATE NOCASE, _type_  INT     NOT NULL, _dgst_  TEXT            , _size_  BIGINT  NOT "
    "NULL, _left_  BLOB            , _rght_  BLOB               );";
const char kStateBookCreate[] =
    "CREATE TABLE IF NOT EXISTS _kd_state_book_ (      _path_  TEXT    NOT NULL PRIMARY KEY "
    "COLLATE NOCASE, _stat_  INT     NOT NULL  );";

typedef CPathStateDB::PathMap PathMap;

// Builds the two databases in a temporary ".kalder" folder and reads them through CPathStateDB.
// Exec writes through a short-lived connection of its own, so the reader meets the files as
// another program would leave them.
class PathStateTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/pathstate_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    // The trailing slash matters: the reader appends its file names straight to the folder it is
    // given.
    work_ = root_ + "/.kalder/";
    ASSERT_EQ(0, mkdir(work_.c_str(), 0700));
    folder_ = DiskUtil::Utf8ToWS(work_);
  }
  void TearDown() override { system(("rm -rf '" + root_ + "'").c_str()); }

  void Exec(const char* file, const std::string& sql) {
    sqlite3* db = nullptr;
    // Opening creates a missing file, so the first Exec on a name also makes that database.
    ASSERT_EQ(SQLITE_OK, sqlite3_open((work_ + file).c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
    sqlite3_close(db);
  }
  void MakeEngineFiles() {
    Exec("baseline.db", kBaselineCreate);
    Exec("syncjour.db", kStateBookCreate);
  }
  // The type, size and digest are fillers for the columns; the expected states depend only on the
  // path being there.
  void Baseline(const char* path) {
    Exec("baseline.db", std::string("INSERT OR REPLACE INTO _baseline_content_ (_path_, _type_, "
                                    "_size_, _dgst_, _left_, _rght_) VALUES ('") +
                            path + "', 1, 10, 'abc', NULL, NULL);");
  }
  // The numeric stat is what the reader translates: 20 becomes 1, 30 becomes 2 and 50 becomes 4.
  void Jour(const char* path, int stat) {
    Exec("syncjour.db",
         std::string("INSERT OR REPLACE INTO _kd_state_book_ (_path_, _stat_) VALUES ('") + path +
             "', " + std::to_string(stat) + ");");
  }

  std::string root_;
  std::string work_;
  std::wstring folder_;
};

TEST_F(PathStateTest, MapsStateBookValuesAndBaselineRows) {
  MakeEngineFiles();
  Baseline("Docs/A.txt");
  Baseline("both");
  Jour("syncing", 20);
  Jour("Done", 30);
  Jour("broken", 50);
  // 40 has no translation, so this path is left out of the result.
  Jour("other", 40);
  Jour("both", 20);

  CPathStateDB db;
  EXPECT_EQ(&db, CPathStateDB::GetSingletonPtr());
  EXPECT_FALSE(db.IsOpen(folder_));
  ASSERT_TRUE(db.Open(folder_));
  EXPECT_TRUE(db.IsOpen(folder_));

  PathMap current, changed;
  ASSERT_TRUE(db.QueryPathState(folder_, current, PathMap(), changed));
  // Keys come back in lower case, and a baseline row counts as 2. "both" has a baseline row and a
  // state book value of 20; in this form the state book wins and gives 1.
  EXPECT_EQ(
      (PathMap{{L"docs/a.txt", 2}, {L"both", 1}, {L"syncing", 1}, {L"done", 2}, {L"broken", 4}}),
      current);
  EXPECT_EQ(current, changed);  // everything is new against an empty previous map

  PathMap one;
  ASSERT_TRUE(db.QueryPathState(folder_, one));
  EXPECT_EQ(2, one[L"both"]);  // here the baseline wins
  EXPECT_EQ(0u, one.count(L"other"));

  EXPECT_TRUE(db.close(folder_));
  EXPECT_FALSE(db.IsOpen(folder_));
  EXPECT_FALSE(db.QueryPathState(folder_, one));
  // Closing a folder that was never opened counts as success.
  EXPECT_TRUE(db.close(L"/never/"));
}

TEST_F(PathStateTest, ChangedHoldsNewChangedAndVanishedPaths) {
  MakeEngineFiles();
  Baseline("a");
  Baseline("b");
  Jour("c", 50);
  CPathStateDB db;
  ASSERT_TRUE(db.Open(folder_));
  // Against the files, "a" is unchanged, "b" goes from 1 to 2, "c" is new and "d" has vanished.
  const PathMap previous = {{L"a", 2}, {L"b", 1}, {L"d", 1}};
  // Filled beforehand to show that the call merges into changed and doesn't clear it.
  PathMap current, changed = {{L"b", 9}, {L"z", 7}};
  ASSERT_TRUE(db.QueryPathState(folder_, current, previous, changed));
  EXPECT_EQ((PathMap{{L"a", 2}, {L"b", 2}, {L"c", 4}}), current);
  // "b" has its old 9 overwritten by the new state 2, and "z" stays although neither map mentions
  // it. The vanished "d" is listed with its previous value 1, so a caller can't tell from this map
  // alone that it is gone.
  EXPECT_EQ((PathMap{{L"b", 2}, {L"c", 4}, {L"d", 1}, {L"z", 7}}), changed);
}

TEST_F(PathStateTest, FailuresAreReportedAndLeaveChangedAlone) {
  // No baseline file: the open fails and leaves the folder closed.
  Exec("syncjour.db", kStateBookCreate);
  CPathStateDB db;
  EXPECT_FALSE(db.Open(folder_));
  EXPECT_FALSE(db.IsOpen(folder_));
  // Folder without its trailing separator: the names run on and nothing opens.
  Exec("baseline.db", kBaselineCreate);
  EXPECT_FALSE(db.Open(folder_.substr(0, folder_.size() - 1)));

  // Empty tables are a successful read.
  ASSERT_TRUE(db.Open(folder_));
  PathMap current, changed;
  EXPECT_TRUE(db.QueryPathState(folder_, current, PathMap{{L"gone", 2}}, changed));
  // A path missing from readable but empty tables counts as vanished, in contrast to the failed
  // read further down, which reports no change at all.
  EXPECT_EQ((PathMap{{L"gone", 2}}), changed);
  db.close(folder_);

  // Files without the engine's tables: both reads fail.
  Exec("baseline.db", "DROP TABLE _baseline_content_;");
  Exec("syncjour.db", "DROP TABLE _kd_state_book_;");
  // Opening needs only the two files; missing tables show up at the first query.
  ASSERT_TRUE(db.Open(folder_));
  // Drops "gone" from the earlier call, as the map would otherwise not be empty after the failure.
  changed.clear();
  PathMap previous = {{L"x", 2}};
  EXPECT_FALSE(db.QueryPathState(folder_, current, previous, changed));
  EXPECT_TRUE(changed.empty());
  PathMap one;
  EXPECT_FALSE(db.QueryPathState(folder_, one));  // neither file could be read

  // One file readable: the one-map form still answers.
  db.close(folder_);
  Exec("baseline.db", kBaselineCreate);
  Baseline("kept");
  ASSERT_TRUE(db.Open(folder_));
  EXPECT_TRUE(db.QueryPathState(folder_, one));
  EXPECT_EQ((PathMap{{L"kept", 2}}), one);
  changed.clear();
  // Comparing with a previous map needs both files. With only one readable, "x" might look
  // vanished merely because its table could not be read.
  EXPECT_FALSE(db.QueryPathState(folder_, current, previous, changed));
  EXPECT_TRUE(changed.empty());
}

}  // namespace
}  // namespace VurUrar
