#include "platform/drivesvc/Sql.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/win/sqlite_file.h"

namespace drivesvc {
namespace {

[[noreturn]] void fail(sqlite3* db, int rc) {
  throw SqlError{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

}  // namespace

namespace {

constexpr size_t kIdlePerText = 4;  // finished statements kept for one text
// Pages the log gathers before they are copied into the database (SQLite's default is 1000,
// about 4 MiB): a page that many commits change (the folder's, the change feed's, the indexes')
// is copied once per checkpoint, not once per commit.  At 10000 pages (about 40 MiB of log)
// small uploads one after another took 10-25 % less time than at 1000.  The log is reused from
// its start after a checkpoint that copied it whole, so it stays about that size.
constexpr int kCheckpointPages = 10000;
// After a checkpoint that left pages behind, the next is asked for once the log grew by this
// part of the mark: a reader of another process that keeps the log from being copied whole
// (and so from being reused) does not make every commit ask for one.
constexpr int kCheckpointStepDivisor = 8;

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

// SQLite's own checkpoint runs inside the commit that crosses the mark, with a sync of the log
// and one of the database, and while a reader of another process kept the log from being reused
// it ran again in every commit after: an upload's answer waited for copies of up to 40 MiB.
// Here the copy runs on this thread instead, through a connection of its own, beside the
// writers.  When that connection cannot be opened, the commit that crosses the mark copies the
// log itself, as SQLite would.
class Sql::Checkpointer {
 public:
  Checkpointer(std::string path, int mark) : path_(std::move(path)), mark_(mark), nextAt_(mark) {}

  ~Checkpointer() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (db_) sqlite3_close_v2(db_);
  }

  // On the writer's thread after its commit (its write lock released): pages is the log's
  // length.  False when the writer is to copy the log itself.
  bool noteLog(int pages) {
    std::lock_guard<std::mutex> g(mutex_);
    if (failed_) return pages < mark_;
    if (pages < lastPages_) nextAt_ = mark_;  // the log began again from its start
    lastPages_ = pages;
    if (pages < nextAt_ || wanted_) return true;
    wanted_ = true;
    if (!thread_.joinable())
      thread_ = std::thread([this] { run(); });
    else
      wake_.notify_all();
    return true;
  }

  void hold(bool on) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      held_ = on;
    }
    wake_.notify_all();
  }

  void waitIdle() {
    std::unique_lock<std::mutex> g(mutex_);
    idle_.wait(g, [this] { return stop_ || failed_ || (!wanted_ && !running_); });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> g(mutex_);
    for (;;) {
      wake_.wait(g, [this] { return stop_ || (wanted_ && !held_); });
      if (stop_) return;
      running_ = true;
      g.unlock();
      int log = -1;
      const bool opened = openOnce();
      if (opened) {
        int copied = -1;
        // Busy (another process copies) or a reader in the way: the next ask tries again.
        sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        // The log is reused only when a writer begins with every page of it copied, which a
        // steady writer never lets a copy beside it reach: the pages committed meanwhile are
        // copied under the write lock, which is taken only when free (no busy handler here)
        // and held for these few pages alone.
        if (copied == log)
          sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, &log, &copied);
      }
      g.lock();
      running_ = false;
      wanted_ = false;
      if (!opened) failed_ = true;
      nextAt_ = std::max(mark_, std::max(log, lastPages_) + mark_ / kCheckpointStepDivisor);
      idle_.notify_all();
    }
  }

  bool openOnce() {
    if (db_) return true;
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK &&
        // A first read opens the connection's view of the log, which the checkpoint needs.
        sqlite3_exec(db_, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK)
      return true;
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }

  const std::string path_;
  const int mark_;
  sqlite3* db_ = nullptr;  // used on the thread alone
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::thread thread_;
  int nextAt_;
  int lastPages_ = 0;
  bool wanted_ = false, running_ = false, held_ = false, stop_ = false, failed_ = false;
};

Sql::Sql() : checkpointPages_(kCheckpointPages) {}

int Sql::afterCommit(void* self, sqlite3* db, const char* name, int pages) {
  Sql& sql = *static_cast<Sql*>(self);
  if (!sql.checkpointer_->noteLog(pages)) sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

void Sql::holdCheckpoints(bool hold) {
  if (checkpointer_) checkpointer_->hold(hold);
}

void Sql::waitForCheckpoints() {
  if (checkpointer_) checkpointer_->waitIdle();
}

Sql::~Sql() {
  checkpointer_.reset();
  for (auto& text : idle_)
    for (sqlite3_stmt* st : text.second) sqlite3_finalize(st);
  if (db_) sqlite3_close_v2(db_);
}

bool Sql::open(const std::string& path, int busyTimeoutMs, std::string* error) {
  // A FIFO in the store's place (or its log's) would hold SQLite's first read for ever.
  std::string culprit;
  if (winplat::CheckSqliteFiles(path, &culprit) != 0) {
    if (error) *error = "not a regular file: " + culprit;
    return false;
  }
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
    // Replaces SQLite's own hook (wal_autocheckpoint) with the checkpointer's.
    checkpointer_.reset(new Checkpointer(path, checkpointPages_));
    sqlite3_wal_hook(db_, &Sql::afterCommit, this);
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
