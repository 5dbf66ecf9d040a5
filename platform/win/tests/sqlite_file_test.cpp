// A new SQLite file made whole before its name appears: its tables and journal mode, a file
// already there, a failing schema, leftovers of ended processes, makers racing, and a maker
// killed at any moment.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/sqlite_file.h"

namespace {

using winplat::MakeSqliteFile;
using winplat::SqliteJournal;

const char kSchema[] =
    "BEGIN;CREATE TABLE t(a TEXT PRIMARY KEY, b INTEGER);CREATE INDEX t_b ON t(b);"
    "INSERT INTO t VALUES('first', 1);COMMIT;";

class SqliteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/sqlite_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    for (const std::string& name : Names()) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }

  std::set<std::string> Names() const {
    std::set<std::string> out;
    DIR* d = opendir(dir_.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    closedir(d);
    return out;
  }

  std::string dir_;
};

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The journal mode the file's header gives a new connection, and whether it holds the
// schema's row and passes SQLite's own check; "" when it does not open.
struct Opened {
  std::string mode;
  std::string check;
  int rows = -1;
};

Opened Open(const std::string& path) {
  Opened out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  auto text = [db](const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
  };
  out.mode = text("PRAGMA journal_mode");
  out.check = text("PRAGMA integrity_check");
  const std::string rows = text("SELECT count(*) FROM t WHERE a='first' AND b=1");
  out.rows = rows.empty() ? -1 : atoi(rows.c_str());
  sqlite3_close(db);
  return out;
}

}  // namespace

TEST_F(SqliteFile, AMissingFileIsMadeWithItsTablesModeAndJournalAndNothingBeside) {
  struct Case {
    SqliteJournal journal;
    mode_t mode;
    const char* expectMode;
    char headerByte;  // bytes 18 and 19: 1 rollback, 2 write-ahead log
  };
  for (const Case& c : {Case{SqliteJournal::kRollback, 0644, "delete", 1},
                        Case{SqliteJournal::kWal, 0600, "wal", 2}}) {
    const std::string path = dir_ + "/made.db";
    ASSERT_TRUE(MakeSqliteFile(path, kSchema, c.journal, c.mode));
    EXPECT_EQ(Names(), std::set<std::string>{"made.db"});
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, c.mode & ~mask);
    const std::string bytes = Bytes(path);
    ASSERT_GT(bytes.size(), 100u);
    EXPECT_EQ(bytes[18], c.headerByte);
    EXPECT_EQ(bytes[19], c.headerByte);
    const Opened o = Open(path);
    EXPECT_EQ(o.mode, c.expectMode);
    EXPECT_EQ(o.check, "ok");
    EXPECT_EQ(o.rows, 1);
    unlink(path.c_str());
  }
}

TEST_F(SqliteFile, AFileAlreadyThereIsLeftAsItIs) {
  const std::string path = dir_ + "/there.db";
  {
    std::ofstream out(path, std::ios::binary);
    out << "not a database";
  }
  EXPECT_TRUE(MakeSqliteFile(path, kSchema, SqliteJournal::kWal, 0600));
  EXPECT_EQ(Bytes(path), "not a database");
  // An empty file too: SQLite fills it on its first write, as before.
  std::ofstream(dir_ + "/empty.db").close();
  EXPECT_TRUE(MakeSqliteFile(dir_ + "/empty.db", kSchema, SqliteJournal::kWal, 0600));
  EXPECT_EQ(Bytes(dir_ + "/empty.db"), "");
  EXPECT_EQ(Names(), (std::set<std::string>{"there.db", "empty.db"}));
}

TEST_F(SqliteFile, AFailedMakingLeavesNothing) {
  const char* failing[] = {"CREATE TABLE t(a); CREATE TABLE t(a);", "BEGIN; NOT SQL; COMMIT;"};
  for (SqliteJournal journal : {SqliteJournal::kRollback, SqliteJournal::kWal}) {
    for (const char* schema : failing) {
      EXPECT_FALSE(MakeSqliteFile(dir_ + "/bad.db", schema, journal, 0644)) << schema;
      EXPECT_TRUE(Names().empty()) << schema;
    }
  }
  EXPECT_FALSE(MakeSqliteFile(dir_ + "/no/such/folder.db", kSchema, SqliteJournal::kWal, 0644));
}

TEST_F(SqliteFile, LeftoversOfEndedProcessesGoThoseOfRunningOnesStay) {
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string endedName = "made.db.new-" + std::to_string(ended) + "-0";
  const std::string runningName = "made.db.new-" + std::to_string(getppid()) + "-0";
  for (const std::string& name : {endedName, endedName + "-wal", endedName + "-journal",
                                  runningName, std::string("other.db.new-1-0")})
    std::ofstream(dir_ + "/" + name).close();
  ASSERT_TRUE(MakeSqliteFile(dir_ + "/made.db", kSchema, SqliteJournal::kWal, 0600));
  EXPECT_EQ(Names(), (std::set<std::string>{"made.db", runningName, "other.db.new-1-0"}));
}

TEST_F(SqliteFile, MakersRacingAllUseTheOneFileThatWon) {
  for (int round = 0; round < 5; ++round) {
    const std::string path = dir_ + "/race" + std::to_string(round) + ".db";
    std::vector<std::thread> makers;
    bool made[8] = {};
    for (int i = 0; i < 8; ++i)
      makers.emplace_back(
          [&, i] { made[i] = MakeSqliteFile(path, kSchema, SqliteJournal::kWal, 0600); });
    for (std::thread& t : makers) t.join();
    for (bool m : made) EXPECT_TRUE(m);
    const Opened o = Open(path);
    EXPECT_EQ(o.check, "ok");
    EXPECT_EQ(o.rows, 1);
  }
  EXPECT_EQ(Names().size(), 5u);
}

// A maker killed at any moment leaves no file or the whole file under the name; the next
// making in the folder completes it and clears the leftovers.
TEST_F(SqliteFile, AMakerKilledAtAnyMomentLeavesAFileThatOpensOrNone) {
  for (int round = 0; round < 6; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      for (int i = 0;; ++i) {
        MakeSqliteFile(dir_ + "/f" + std::to_string(i) + ".db", kSchema,
                       i % 2 ? SqliteJournal::kWal : SqliteJournal::kRollback, 0600);
        if (write(ready[1], "x", 1) != 1) _exit(1);
      }
    }
    close(ready[1]);
    // Killed while making a file a few files in: where depends on the round.
    char buf[1];
    for (int made = 0; made <= round; ++made) ASSERT_EQ(read(ready[0], buf, 1), 1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    for (const std::string& name : Names()) {
      if (name.find(".new-") != std::string::npos) continue;
      const Opened o = Open(dir_ + "/" + name);
      EXPECT_EQ(o.check, "ok") << name;
      EXPECT_EQ(o.rows, 1) << name;
    }
    for (int i = 0; i <= round + 3; ++i)
      ASSERT_TRUE(MakeSqliteFile(dir_ + "/f" + std::to_string(i) + ".db", kSchema,
                                 i % 2 ? SqliteJournal::kWal : SqliteJournal::kRollback, 0600));
    for (const std::string& name : Names()) {
      EXPECT_EQ(name.find(".new-"), std::string::npos) << name;
      EXPECT_EQ(Open(dir_ + "/" + name).rows, 1) << name;
    }
    for (const std::string& name : Names()) unlink((dir_ + "/" + name).c_str());
  }
}

// SQLite opens a FIFO at a database's name (or its journal's, its log's) and then waits on its
// first read for ever: what is not a regular file there is told before SQLite is given it.
TEST_F(SqliteFile, WhatIsNotARegularFileAtADatabaseOrBesideItIsTold) {
  const std::string path = dir_ + "/state.db";
  ASSERT_TRUE(winplat::MakeSqliteFile(path, kSchema, winplat::SqliteJournal::kWal, 0600));
  EXPECT_EQ(0, winplat::CheckSqliteFiles(path));
  EXPECT_EQ(0, winplat::CheckSqliteFiles(dir_ + "/none.db"));
  const std::string target = dir_ + "/elsewhere.db";
  ASSERT_EQ(0, link(path.c_str(), target.c_str()));
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string at = dir_ + "/state.db" + suffix;
    for (const char* kind : {"fifo", "link"}) {
      const std::string moved = at + ".away";
      const bool main = std::string(suffix).empty();
      if (main) {
        ASSERT_EQ(0, rename(at.c_str(), moved.c_str()));
      }
      ASSERT_EQ(0, std::string(kind) == "fifo" ? mkfifo(at.c_str(), 0600)
                                              : symlink(target.c_str(), at.c_str()));
      std::string culprit;
      EXPECT_EQ(EINVAL, winplat::CheckSqliteFiles(path, &culprit)) << kind << " at " << at;
      EXPECT_EQ(at, culprit);
      // A link is followed where asked (a file named by a setting); a FIFO never is.
      EXPECT_EQ(std::string(kind) == "link" ? 0 : EINVAL,
                winplat::CheckSqliteFiles(path, nullptr, winplat::kFollow))
          << kind << " at " << at;
      unlink(at.c_str());
      if (main) {
        ASSERT_EQ(0, rename(moved.c_str(), at.c_str()));
      }
    }
  }
  EXPECT_EQ(0, winplat::CheckSqliteFiles(path));
}
