#include "platform/drivesvc/Sql.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace drivesvc {
namespace {

[[noreturn]] void fail(sqlite3* db, int rc) {
  throw SqlError{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

}  // namespace

namespace {

constexpr size_t kIdlePerText = 4;  // finished statements kept for one text
// Pages the log gathers before a commit copies them into the database (SQLite's default is
// 1000, about 4 MiB).  That copy runs inside the commit that crosses the mark, with a sync of
// the log and one of the database, and an upload waits for it; a page that many commits change
// (the folder's, the change feed's, the indexes') is copied once per checkpoint, not once per
// commit.  At 10000 pages (about 40 MiB of log) small uploads one after another took 10-25 %
// less time (5000 of them: 29.7-32.4 s against 34.1-44.1 s, on a busy machine).  The log is
// reused from its start after each checkpoint, so it stays that size.
constexpr int kCheckpointPages = 10000;

}  // namespace

Sql::Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), st_(other.st_), owner_(other.owner_), sql_(other.sql_) {
  other.st_ = nullptr;
}

Sql::Stmt& Sql::Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (st_) {
      if (owner_)
        owner_->recycle(sql_, st_);
      else
        sqlite3_finalize(st_);
    }
    db_ = other.db_;
    st_ = other.st_;
    owner_ = other.owner_;
    sql_ = other.sql_;
    other.st_ = nullptr;
  }
  return *this;
}

Sql::Stmt::~Stmt() {
  if (!st_) return;
  if (owner_)
    owner_->recycle(sql_, st_);
  else
    sqlite3_finalize(st_);
}

void Sql::recycle(const std::string* sql, sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  std::vector<sqlite3_stmt*>& idle = idle_[*sql];
  if (idle.size() < kIdlePerText)
    idle.push_back(st);
  else
    sqlite3_finalize(st);
}

Sql::Stmt& Sql::Stmt::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(st_, index, value);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Sql::Stmt& Sql::Stmt::bindText(int index, const std::string& value) {
  int rc =
      sqlite3_bind_text(st_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Sql::Stmt& Sql::Stmt::bindBlob(int index, const std::string& value) {
  int rc =
      sqlite3_bind_blob(st_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

Sql::Stmt& Sql::Stmt::bindNull(int index) {
  int rc = sqlite3_bind_null(st_, index);
  if (rc != SQLITE_OK) fail(db_, rc);
  return *this;
}

bool Sql::Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc);
}

void Sql::Stmt::run() {
  while (step()) {
  }
}

int64_t Sql::Stmt::integer(int column) const { return sqlite3_column_int64(st_, column); }

std::string Sql::Stmt::text(int column) const {
  const unsigned char* p = sqlite3_column_text(st_, column);
  int n = sqlite3_column_bytes(st_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string Sql::Stmt::blob(int column) const {
  const void* p = sqlite3_column_blob(st_, column);
  int n = sqlite3_column_bytes(st_, column);
  return p ? std::string(static_cast<const char*>(p), n) : std::string();
}

bool Sql::Stmt::isNull(int column) const { return sqlite3_column_type(st_, column) == SQLITE_NULL; }

Sql::Transaction::Transaction(Sql& db) : db_(db), nested_(db.inTransaction()) {
  db_.prepare(nested_ ? "SAVEPOINT nested" : "BEGIN IMMEDIATE").run();
}

Sql::Transaction::~Transaction() {
  if (done_) return;
  if (nested_)
    sqlite3_exec(db_.db_, "ROLLBACK TO nested; RELEASE nested", nullptr, nullptr, nullptr);
  else
    sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Sql::Transaction::commit() {
  db_.prepare(nested_ ? "RELEASE nested" : "COMMIT").run();
  done_ = true;
}

Sql::~Sql() {
  for (auto& text : idle_)
    for (sqlite3_stmt* st : text.second) sqlite3_finalize(st);
  if (db_) sqlite3_close_v2(db_);
}

bool Sql::open(const std::string& path, int busyTimeoutMs, std::string* error) {
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    return false;
  }
  path_ = path;
  sqlite3_busy_timeout(db_, busyTimeoutMs);
  try {
    switchToWal(busyTimeoutMs);
    // In WAL mode NORMAL keeps the database consistent through a crash, and a commit costs no
    // sync of its own; the service syncs the log (syncLog) before it answers a commit as done,
    // once for all the commits made meanwhile, so an answered commit survives a power loss.
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
    exec("PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointPages));
  } catch (const SqlError& e) {
    if (error) *error = e.message;
    return false;
  }
  return true;
}

void Sql::switchToWal(int busyTimeoutMs) {
  // The switch reads the database's header and then writes it.  When two processes open a new
  // database at once, the later one finds the other's write lock between the two and is answered
  // busy at once: SQLite does not wait there, since a reader waiting for a writer could wait for
  // ever.  So the switch is tried again, for as long as the busy timeout allows.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(busyTimeoutMs, 0));
  int pauseMs = 1;
  for (;;) {
    try {
      Stmt st = prepare("PRAGMA journal_mode=WAL");
      const std::string mode = st.step() ? st.text(0) : std::string();
      // A database that stays in another mode would lose what the log's sync promises.
      if (mode != "wal") throw SqlError{SQLITE_ERROR, "journal mode stays " + mode};
      return;
    } catch (const SqlError& e) {
      if ((e.code & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    pauseMs = std::min(pauseMs * 2, 50);
  }
}

void Sql::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw SqlError{rc, text};
  }
}

Sql::Stmt Sql::prepare(const std::string& sql) {
  auto it = idle_.find(sql);
  if (it == idle_.end()) it = idle_.emplace(sql, std::vector<sqlite3_stmt*>()).first;
  sqlite3_stmt* st = nullptr;
  if (!it->second.empty()) {
    st = it->second.back();
    it->second.pop_back();
  } else {
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) fail(db_, rc);
  }
  Stmt out(db_, st);
  out.owner_ = this;
  out.sql_ = &it->first;  // map keys stay where they are
  return out;
}

int64_t Sql::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

int Sql::changes() const { return sqlite3_changes(db_); }

int64_t Sql::totalChanges() const { return sqlite3_total_changes(db_); }

bool Sql::syncLog() const {
  int fd = ::open((path_ + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;  // no log: every commit is in the database file
  bool ok = fdatasync(fd) == 0;
  close(fd);
  return ok;
}

}  // namespace drivesvc
