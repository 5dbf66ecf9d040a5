// The SQLite layer's log checkpoints: a commit never copies the log into the database itself,
// the checkpointer's thread does, and the log is reused from its start once copied.
#include "platform/drivesvc/Sql.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

namespace {

using drivesvc::Sql;

constexpr int kMark = 16;            // pages
constexpr int kRowBytes = 3000;      // one row fills most of a page
constexpr int64_t kFrameBytes = 4096 + 24;

class SqlCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/sql_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
    folder_ = pattern;
    path_ = folder_ + "/drive.db";
  }
  void TearDown() override {
    std::remove((path_ + "-wal").c_str());
    std::remove((path_ + "-shm").c_str());
    std::remove(path_.c_str());
    rmdir(folder_.c_str());
  }

  static int64_t sizeOf(const std::string& file) {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }
  void open(Sql& db) {
    std::string error;
    db.setCheckpointPages(kMark);
    ASSERT_TRUE(db.open(path_, 5000, &error)) << error;
  }
  // One row in a transaction of its own: a commit of a page or two.
  static void addRow(Sql& db, int n) {
    Sql::Transaction tx(db);
    db.prepare("INSERT INTO t(n, body) VALUES(?1, ?2)")
        .bind(1, n)
        .bindBlob(2, std::string(kRowBytes, static_cast<char>('a' + n % 26)))
        .run();
    tx.commit();
  }
  static int64_t rowsIn(Sql& db) {
    Sql::Stmt st = db.prepare("SELECT count(*) FROM t");
    return st.step() ? st.integer(0) : -1;
  }

  std::string folder_, path_;
};

TEST_F(SqlCheckpointTest, CommitsPastTheMarkLeaveTheCopyToTheCheckpointer) {
  Sql db;
  open(db);
  db.exec("CREATE TABLE t(n INTEGER PRIMARY KEY, body BLOB)");
  db.holdCheckpoints(true);
  const int64_t before = sizeOf(path_);
  const int rows = 3 * kMark;
  for (int n = 0; n < rows; ++n) addRow(db, n);
  // Every commit is in the log alone: none copied it into the database on the way.
  EXPECT_EQ(before, sizeOf(path_));
  EXPECT_GE(sizeOf(path_ + "-wal"), rows * kFrameBytes);
  {
    Sql reader;
    open(reader);
    EXPECT_EQ(rows, rowsIn(reader));
  }
  db.holdCheckpoints(false);
  db.waitForCheckpoints();
  EXPECT_GE(sizeOf(path_), static_cast<int64_t>(rows) * kRowBytes);
  EXPECT_EQ(rows, rowsIn(db));
}

TEST_F(SqlCheckpointTest, TheLogIsReusedFromItsStartOnceCopied) {
  Sql db;
  open(db);
  db.exec("CREATE TABLE t(n INTEGER PRIMARY KEY, body BLOB)");
  const int rows = 40 * kMark;
  for (int n = 0; n < rows; ++n) {
    addRow(db, n);
    db.waitForCheckpoints();  // a copy asked for ends before the next commit
  }
  // Without reuse the log would hold every row; with it, the mark and a commit.
  EXPECT_LT(sizeOf(path_ + "-wal"), 2 * kMark * kFrameBytes);
  EXPECT_EQ(rows, rowsIn(db));
}

// A reader of another connection that holds its snapshot keeps the log from being copied whole:
// the writer goes on meanwhile, and once the reader lets go the log is copied and reused.
TEST_F(SqlCheckpointTest, AReaderHoldingItsSnapshotDelaysTheCopyButNoCommit) {
  Sql db;
  open(db);
  db.exec("CREATE TABLE t(n INTEGER PRIMARY KEY, body BLOB)");
  Sql reader;
  open(reader);
  reader.exec("BEGIN");
  EXPECT_EQ(0, rowsIn(reader));
  const int rows = 8 * kMark;
  for (int n = 0; n < rows; ++n) addRow(db, n);
  db.waitForCheckpoints();
  EXPECT_EQ(0, rowsIn(reader));
  reader.exec("COMMIT");
  for (int n = rows; n < 2 * rows; ++n) {
    addRow(db, n);
    if (n % kMark == 0) db.waitForCheckpoints();
  }
  db.waitForCheckpoints();
  EXPECT_EQ(2 * rows, rowsIn(reader));
  EXPECT_GE(sizeOf(path_), static_cast<int64_t>(rows) * kRowBytes);
}

}  // namespace
