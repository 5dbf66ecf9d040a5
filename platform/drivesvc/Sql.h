#pragma once
// A thin layer over SQLite for the drive service's tables: one connection, prepared statements
// with bound parameters (every value from a request goes in as a parameter, never as SQL text),
// and a transaction guard that rolls back unless committed.
//
//   drivesvc::Sql db;
//   db.open(path, 5000);
//   drivesvc::Sql::Stmt st = db.prepare("SELECT name FROM dirs WHERE dir_key=?1");
//   st.bindBlob(1, key);
//   while (st.step()) name = st.text(0);
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace drivesvc {

class Sql {
 public:
  class Stmt {
   public:
    Stmt() = default;
    Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&& other) noexcept;
    ~Stmt();
    Stmt& bind(int index, int64_t value);
    Stmt& bindText(int index, const std::string& value);
    Stmt& bindBlob(int index, const std::string& value);
    Stmt& bindNull(int index);
    // True while a row is there; false at the end.  Throws SqlError on a failure.
    bool step();
    // Runs to the end (for statements without rows).
    void run();
    int64_t integer(int column) const;
    std::string text(int column) const;
    std::string blob(int column) const;
    bool isNull(int column) const;

   private:
    friend class Sql;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* st_ = nullptr;
    Sql* owner_ = nullptr;  // takes the statement back for its text's next use
    const std::string* sql_ = nullptr;
  };

  // A transaction: BEGIN IMMEDIATE (the write lock at once, so two processes never both read
  // and then both write); rolled back by the destructor unless commit() ran.  Inside another
  // transaction it is a savepoint of it: commit() keeps its changes for the outer commit, the
  // destructor without commit() undoes only its own.
  class Transaction {
   public:
    explicit Transaction(Sql& db);
    ~Transaction();
    void commit();

   private:
    Sql& db_;
    bool nested_ = false;
    bool done_ = false;
  };

  Sql();
  ~Sql();
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // Opens (creating) the database in WAL mode with the busy timeout; false with error text.
  bool open(const std::string& path, int busyTimeoutMs, std::string* error);
  void exec(const std::string& sql);
  // A statement for the text; a finished one of the same text is reset and reused (compiling
  // costs more than most of the statements themselves).  Used under the connection's lock.
  Stmt prepare(const std::string& sql);
  int64_t lastInsertRowid() const;
  int changes() const;
  // Rows changed through this connection so far: tells whether a call wrote.
  int64_t totalChanges() const;
  // True inside a transaction (false again once SQLite rolled one back on its own).
  bool inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
  // Makes every commit made so far survive a power loss: the write-ahead log is synced (with
  // synchronous=NORMAL SQLite syncs it only before a checkpoint).  Touches only the log file,
  // so it may run on any thread, beside the connection's own use.
  bool syncLog() const;

  // The log's checkpoint (its pages copied into the database file, so that the log is reused
  // from its start) runs on a thread of its own with its own connection, once a commit leaves
  // the log at the mark or above: a commit never waits for one.  Tests set the mark before
  // open(), hold the copies back and wait for those asked for.
  void setCheckpointPages(int pages) { checkpointPages_ = pages; }
  void holdCheckpoints(bool hold);
  void waitForCheckpoints();

 private:
  class Checkpointer;
  // SQLite's hook after each commit of this connection: pages is the log's length.
  static int afterCommit(void* self, sqlite3* db, const char* name, int pages);

  void recycle(const std::string* sql, sqlite3_stmt* st);
  // Puts the database in WAL mode, trying again while another process holds it busy (up to
  // busyTimeoutMs); throws SqlError when it cannot.
  void switchToWal(int busyTimeoutMs);

  sqlite3* db_ = nullptr;
  std::string path_;
  std::map<std::string, std::vector<sqlite3_stmt*>> idle_;  // finished statements by text
  int checkpointPages_;
  std::unique_ptr<Checkpointer> checkpointer_;  // ended before the connection closes
};

// Thrown by the layer on any SQLite failure; the service turns it into kErrStorage.
struct SqlError {
  int code;
  std::string message;
};

}  // namespace drivesvc
