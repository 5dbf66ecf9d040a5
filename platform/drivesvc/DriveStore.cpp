// The tables and the reads of the drive; the changes to the tree are in DriveTree.cpp.
#include "platform/drivesvc/DriveStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "platform/drivesvc/DriveNames.h"
#include "platform/win/sqlite_file.h"

namespace drivesvc {
namespace {

// fillFile reads these columns by position: file_id is 0, size 2, md5 4, pdir_key 9 and attr 10. A
// column put in the middle shifts the ones after it, so this list and the indexes in fillFile must
// change together.
const char kFileColumns[] =
    "file_id, name, size, sha, md5, ctime, mtime, attr_mtime, version, pdir_key, attr";
// Read by position in fillDir, where pdir_key is column 4 and may be NULL. Keep the two in step.
const char kDirColumns[] = "dir_key, name, ctime, mtime, pdir_key, attr";

// Announced uploads older than this are dropped with their keys.
constexpr int64_t kUploadLifetimeMs = 24 * 3600 * 1000;

// The tables of a drive; every statement may run again on a drive that has them.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS accounts(uin INTEGER PRIMARY KEY, name TEXT NOT NULL,"
    " nick TEXT NOT NULL, root_key BLOB NOT NULL, main_key BLOB NOT NULL, ctime INTEGER NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS dirs(dir_key BLOB PRIMARY KEY, uin INTEGER NOT NULL, pdir_key "
    "BLOB,"
    " name TEXT NOT NULL, fold TEXT NOT NULL, ctime INTEGER NOT NULL, mtime INTEGER NOT NULL,"
    " attr INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS dirs_parent ON dirs(pdir_key, fold);"
    "CREATE TABLE IF NOT EXISTS files(file_id TEXT PRIMARY KEY, uin INTEGER NOT NULL,"
    " pdir_key BLOB NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL, size INTEGER NOT NULL,"
    " sha BLOB NOT NULL, md5 BLOB, ctime INTEGER NOT NULL, mtime INTEGER NOT NULL,"
    " attr_mtime INTEGER NOT NULL, version INTEGER NOT NULL, attr INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS files_parent ON files(pdir_key, fold);"
    "CREATE INDEX IF NOT EXISTS files_sha ON files(sha);"
    "CREATE TABLE IF NOT EXISTS changes(stamp INTEGER PRIMARY KEY AUTOINCREMENT,"
    " uin INTEGER NOT NULL, dir_key BLOB NOT NULL, time INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS changes_uin ON changes(uin, stamp);"
    "CREATE TABLE IF NOT EXISTS uploads(check_key BLOB PRIMARY KEY, uin INTEGER NOT NULL,"
    " pdir_key BLOB NOT NULL, name TEXT NOT NULL, file_id TEXT NOT NULL, size INTEGER NOT NULL,"
    " sha BLOB NOT NULL, md5 BLOB, ctime INTEGER NOT NULL, attr_mtime INTEGER NOT NULL,"
    " replace_sha BLOB NOT NULL, mtime INTEGER NOT NULL, created INTEGER NOT NULL,"
    " attr INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS config(uin INTEGER NOT NULL, key TEXT NOT NULL, value TEXT,"
    " PRIMARY KEY(uin, key));"
    "CREATE TABLE IF NOT EXISTS clipboard(version INTEGER PRIMARY KEY AUTOINCREMENT,"
    " uin INTEGER NOT NULL, device_id TEXT, body BLOB NOT NULL, ctime INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS small_bodies(sha BLOB PRIMARY KEY, size INTEGER NOT NULL,"
    " body BLOB NOT NULL);";

}  // namespace

// Length alone decides: 20 bytes pass through without a look at their content and 40 go to
// fromHex. A carried value of 32 characters, for instance, gives an empty string, which callers
// must take as no digest.
std::string rawSha(const std::string& carried) {
  if (carried.size() == 20) return carried;
  if (carried.size() == 40) return fromHex(carried);
  return std::string();
}

// A caller may supply its own clock. Filling in the system clock here lets now() call nowMs
// without testing it first.
DriveStore::DriveStore(StoreOptions options) : options_(std::move(options)) {
  if (!options_.nowMs) {
    options_.nowMs = [] {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    };
  }
}

int64_t DriveStore::now() const { return options_.nowMs(); }

// The order matters: the body store, the database file, the connection, the tables, then the work
// that needs the tables. False comes back at the first step that fails, and an SqlError from the
// later steps is turned into a message rather than thrown to the caller.
bool DriveStore::open(std::string* error) {
  if (!bodies_.open(options_.folder, options_.syncBodies, error)) return false;
  const std::string path = options_.folder + "/drive.db";
  // A new drive's file is made whole with its tables before it is opened (two syncs, where
  // SQLite making it in place takes six); when that fails, SQLite makes it below.
  std::string schema = std::string("BEGIN;") + kSchema + "COMMIT;";
  // The result is not looked at, since createSchema runs the same CREATE statements again and the
  // tables come out the same either way.
  winplat::MakeSqliteFile(path, schema.c_str(), winplat::SqliteJournal::kWal, 0644);
  // A failure names the database: the reason alone ("unable to open database file") does not.
  const std::string cannot = "cannot open the database " + path + ": ";
  if (!db_.open(path, options_.busyTimeoutMs, error)) {
    if (error) *error = cannot + *error;
    return false;
  }
  try {
    // Listings read a folder's rows through its index and the kernel caches the file: a small
    // page cache keeps a large drive's process small (SQLite's default is 2 MiB).
    db_.exec("PRAGMA cache_size=-512");
    // Must come before the DELETE below, which needs the uploads table to exist.
    createSchema();
    Sql::Transaction tx(db_);
    // The cutoff is now minus 86,400,000 ms. With the clock at 100,000,000, rows created before
    // 13,600,000 go; one exactly 24 hours old stays, because the comparison is strict.
    db_.prepare("DELETE FROM uploads WHERE created < ?1").bind(1, now() - kUploadLifetimeMs).run();
    tx.commit();
    if (options_.syncBodies) {
      // The database and its log exist now: their names in the folder are made to last, once,
      // so that a later sync of the log alone keeps a commit.
      int fd = ::open(options_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        fsync(fd);
        ::close(fd);
      }
      db_.syncLog();
    }
  } catch (const SqlError& e) {
    if (error) *error = cannot + e.message;
    return false;
  }
  return true;
}

void DriveStore::createSchema() {
  // The look for a missing column and the ALTER that adds it share one write transaction. Without
  // it, two processes opening the same older drive could both find attr missing, and the second
  // ALTER would fail on a duplicate column.
  Sql::Transaction tx(db_);
  db_.exec(kSchema);
  // A drive made before files and folders kept their permission bits gets the column (0: none
  // recorded).
  for (const char* table : {"files", "uploads", "dirs"}) {
    bool has = false;
    Sql::Stmt cols = db_.prepare(std::string("PRAGMA table_info(") + table + ")");
    while (cols.step()) has |= cols.text(1) == "attr";
    if (!has)
      db_.exec(std::string("ALTER TABLE ") + table + " ADD COLUMN attr INTEGER NOT NULL DEFAULT 0");
  }
  tx.commit();
}

std::string DriveStore::newKey() {
  // One generator per thread, seeded on the thread's first call, so drawing a key needs no lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string key(16, '\0');
  // Two 64-bit draws fill the 16 bytes, the first bytes 0 to 7 and the second 8 to 15, each with
  // its low byte first. The loop writes eight bytes at a time, so the key length must stay a
  // multiple of 8.
  for (size_t i = 0; i < key.size(); i += 8) {
    uint64_t r = gen();
    for (size_t k = 0; k < 8; ++k) key[i + k] = static_cast<char>(r >> (8 * k));
  }
  return key;
}

// File ids are text while folder keys are raw bytes: the same 16 random bytes become 32
// hexadecimal characters for the TEXT column file_id.
std::string DriveStore::newFileId() { return toHex(newKey()); }

// ----- accounts -----

std::vector<Account> DriveStore::accounts() {
  std::vector<Account> out;
  // The uin breaks ties between accounts created in the same millisecond, so the order is the same
  // on each call.
  Sql::Stmt st = db_.prepare("SELECT uin, name, nick FROM accounts ORDER BY ctime, uin");
  while (st.step()) {
    Account a;
    a.uin = static_cast<uint64_t>(st.integer(0));
    a.name = st.text(1);
    a.nick = st.text(2);
    out.push_back(a);
  }
  return out;
}

// A null row makes this a plain test for existence, and a false result leaves row untouched.
// SQLite integers are signed, so a uin above 2^63-1 is stored as a negative number; the cast is
// the same when writing and when looking up, so it is still found.
bool DriveStore::account(uint64_t uin, AccountRow* row) {
  Sql::Stmt st =
      db_.prepare("SELECT uin, name, nick, root_key, main_key FROM accounts WHERE uin=?1");
  st.bind(1, static_cast<int64_t>(uin));
  if (!st.step()) return false;
  if (row) {
    row->account.uin = uin;
    row->account.name = st.text(1);
    row->account.nick = st.text(2);
    row->rootKey = st.blob(3);
    row->mainKey = st.blob(4);
  }
  return true;
}

AccountRow DriveStore::ensureAccount(uint64_t uin, const std::string& name,
                                     const std::string& nick) {
  AccountRow row;
  Sql::Transaction tx(db_);
  // Looked up inside the write transaction, so two processes adding the same uin take turns and
  // the second finds the first one's row. For an account that exists, name and nick are ignored
  // and the stored ones come back.
  if (!account(uin, &row)) {
    int64_t t = now();
    row.account = Account{uin, name, nick};
    row.rootKey = newKey();
    row.mainKey = newKey();
    db_.prepare(
           "INSERT INTO accounts(uin, name, nick, root_key, main_key, ctime) "
           "VALUES(?1,?2,?3,?4,?5,?6)")
        .bind(1, static_cast<int64_t>(uin))
        .bindText(2, name)
        .bindText(3, nick)
        .bindBlob(4, row.rootKey)
        .bindBlob(5, row.mainKey)
        .bind(6, t)
        .run();
    // The root has a NULL parent and an empty name. totals relies on that NULL to leave roots out
    // of its count.
    db_.prepare(
           "INSERT INTO dirs(dir_key, uin, pdir_key, name, fold, ctime, mtime) "
           "VALUES(?1,?2,NULL,'','',?3,?3)")
        .bindBlob(1, row.rootKey)
        .bind(2, static_cast<int64_t>(uin))
        .bind(3, t)
        .run();
    // The main folder goes directly under the root. The account row already carries mainKey, and
    // all three inserts commit together, so no other process sees an account without its folders.
    db_.prepare(
           "INSERT INTO dirs(dir_key, uin, pdir_key, name, fold, ctime, mtime) "
           "VALUES(?1,?2,?3,?4,?5,?6,?6)")
        .bindBlob(1, row.mainKey)
        .bind(2, static_cast<int64_t>(uin))
        .bindBlob(3, row.rootKey)
        .bindText(4, kMainFolderName)
        .bindText(5, foldName(kMainFolderName))
        .bind(6, t)
        .run();
  }
  tx.commit();
  return row;
}

int32_t DriveStore::ensureMainDir(uint64_t uin, std::string* key) {
  Sql::Transaction tx(db_);
  AccountRow row;
  if (!account(uin, &row)) return kErrNotSignedIn;
  // The usual case: the key in the account row still names a folder, and nothing is written.
  // Because the test runs inside the transaction, two processes that find the folder gone cannot
  // both make a new one.
  if (dir(uin, row.mainKey, nullptr)) {
    *key = row.mainKey;
    return 0;
  }
  // Another device deleted it: a new main folder takes its name, or the first free variant.
  std::string name = kMainFolderName;
  // The plain name is tried while n is 2. If it is taken, the next round tries "TavlenDesk (2)",
  // then "TavlenDesk (3)", and so on. Folders and files are both searched because siblings of
  // either kind share one set of folded names.
  for (int n = 2; n < 1000; ++n) {
    Sql::Stmt taken = db_.prepare(
        "SELECT 1 FROM dirs WHERE pdir_key=?1 AND fold=?2 UNION ALL "
        "SELECT 1 FROM files WHERE pdir_key=?1 AND fold=?2");
    taken.bindBlob(1, row.rootKey).bindText(2, foldName(name));
    if (!taken.step()) break;
    name = std::string(kMainFolderName) + " (" + std::to_string(n) + ")";
  }
  int64_t t = now();
  *key = newKey();
  db_.prepare(
         "INSERT INTO dirs(dir_key, uin, pdir_key, name, fold, ctime, mtime) "
         "VALUES(?1,?2,?3,?4,?5,?6,?6)")
      .bindBlob(1, *key)
      .bind(2, static_cast<int64_t>(uin))
      .bindBlob(3, row.rootKey)
      .bindText(4, name)
      .bindText(5, foldName(name))
      .bind(6, t)
      .run();
  // Without this the account would keep pointing at the deleted folder, and the next call would
  // make yet another one.
  db_.prepare("UPDATE accounts SET main_key=?2 WHERE uin=?1")
      .bind(1, static_cast<int64_t>(uin))
      .bindBlob(2, *key)
      .run();
  // The feed names the folder whose children changed, so the root is noted here and not the new
  // folder.
  noteChange(uin, row.rootKey, t);
  tx.commit();
  return 0;
}

// ----- reads -----

void DriveStore::fillFile(Sql::Stmt& st, tavlen::FileItem* out) {
  out->set_file_id(st.text(0));
  out->set_filename(st.text(1));
  out->set_file_size(st.integer(2));
  // The full size and the current size come from the same column, so a listed file is reported as
  // complete.
  out->set_file_cursize(st.integer(2));
  out->set_file_sha(st.blob(3));
  // A NULL md5 leaves the field unset, which a reader can tell apart from an empty value.
  if (!st.isNull(4)) out->set_file_md5(st.blob(4));
  out->set_file_ctime(st.integer(5));
  out->set_file_mtime(st.integer(6));
  out->set_file_attr_mtime(static_cast<uint64_t>(st.integer(7)));
  out->set_file_version(static_cast<uint32_t>(st.integer(8)));
  out->set_pdir_key(st.blob(9));
  // Zero stands for no permission bits recorded, so the field is left unset and a client does not
  // take it for a file without permissions.
  if (st.integer(10) != 0) out->set_file_attr(static_cast<uint64_t>(st.integer(10)));
}

void DriveStore::fillDir(Sql::Stmt& st, tavlen::DirItem* out) {
  out->set_dir_key(st.blob(0));
  out->set_dir_name(st.text(1));
  out->set_dir_ctime(st.integer(2));
  out->set_dir_mtime(st.integer(3));
  // A root has no parent, and its field stays unset.
  if (!st.isNull(4)) out->set_pdir_key(st.blob(4));
  if (st.integer(5) != 0) out->set_dir_attr(static_cast<uint64_t>(st.integer(5)));
}

// The uin is part of the condition, so a key that belongs to another account reads as not found.
// With a null out this is a test for existence, as children and ensureMainDir use it.
bool DriveStore::dir(uint64_t uin, const std::string& key, tavlen::DirItem* out) {
  Sql::Stmt st =
      db_.prepare(std::string("SELECT ") + kDirColumns + " FROM dirs WHERE dir_key=?1 AND uin=?2");
  st.bindBlob(1, key).bind(2, static_cast<int64_t>(uin));
  if (!st.step()) return false;
  if (out) fillDir(st, out);
  return true;
}

// Bound to the account in the same way as dir; out may be null here too.
bool DriveStore::file(uint64_t uin, const std::string& id, tavlen::FileItem* out) {
  Sql::Stmt st = db_.prepare(std::string("SELECT ") + kFileColumns +
                             " FROM files WHERE file_id=?1 AND uin=?2");
  st.bindText(1, id).bind(2, static_cast<int64_t>(uin));
  if (!st.step()) return false;
  if (out) fillFile(st, out);
  return true;
}

int32_t DriveStore::children(uint64_t uin, const std::string& key,
                             std::vector<tavlen::DirItem>* dirs,
                             std::vector<tavlen::FileItem>* files) {
  // This tells a missing folder from an empty one, which returns 0 with nothing added. It also
  // settles the owner, which is why the queries below go by pdir_key alone.
  if (!dir(uin, key, nullptr)) return kErrNotFound;
  Sql::Stmt ds = db_.prepare(std::string("SELECT ") + kDirColumns +
                             " FROM dirs WHERE pdir_key=?1 ORDER BY fold");
  // Rows are appended, so whatever the caller's vectors already hold stays in front. The index on
  // pdir_key and fold serves both the condition and the order.
  ds.bindBlob(1, key);
  while (ds.step()) {
    dirs->emplace_back();
    fillDir(ds, &dirs->back());
  }
  Sql::Stmt fs = db_.prepare(std::string("SELECT ") + kFileColumns +
                             " FROM files WHERE pdir_key=?1 ORDER BY fold");
  fs.bindBlob(1, key);
  while (fs.step()) {
    files->emplace_back();
    fillFile(fs, &files->back());
  }
  return 0;
}

int32_t DriveStore::childrenPage(uint64_t uin, const std::string& key, uint64_t offset,
                                 uint32_t count, std::vector<tavlen::DirItem>* dirs,
                                 std::vector<tavlen::FileItem>* files, uint64_t* dirTotal,
                                 uint64_t* fileTotal) {
  // One read transaction, so the totals and the page agree.
  db_.exec("BEGIN");
  // SQLite does not nest BEGIN, so this must not be called while a transaction is open on this
  // connection. Each way out has to end the transaction, or the next BEGIN would fail.
  try {
    if (!dir(uin, key, nullptr)) {
      db_.exec("COMMIT");
      return kErrNotFound;
    }
    Sql::Stmt dc = db_.prepare("SELECT COUNT(*) FROM dirs WHERE pdir_key=?1");
    dc.bindBlob(1, key).step();
    *dirTotal = static_cast<uint64_t>(dc.integer(0));
    Sql::Stmt fc = db_.prepare("SELECT COUNT(*) FROM files WHERE pdir_key=?1");
    fc.bindBlob(1, key).step();
    *fileTotal = static_cast<uint64_t>(fc.integer(0));
    // Folders and files form one list, folders first. With 5 folders and 10 files, offset 3 and
    // count 4 give folders 3 and 4 (counted from 0), which leaves 2, then files 0 and 1.
    uint64_t left = count;
    if (offset < *dirTotal) {
      Sql::Stmt ds = db_.prepare(std::string("SELECT ") + kDirColumns +
                                 " FROM dirs WHERE pdir_key=?1 ORDER BY fold LIMIT ?2 OFFSET ?3");
      ds.bindBlob(1, key).bind(2, static_cast<int64_t>(left)).bind(3, static_cast<int64_t>(offset));
      while (ds.step()) {
        dirs->emplace_back();
        fillDir(ds, &dirs->back());
        --left;
      }
    }
    // When folders have filled the page, left is 0 and the files are not queried at all.
    if (left > 0) {
      // An offset beyond the folders carries on into the files: with 5 folders, offset 7 starts at
      // file 2. A page that begins among the folders takes files from the first one.
      uint64_t fileOffset = offset > *dirTotal ? offset - *dirTotal : 0;
      Sql::Stmt fs = db_.prepare(std::string("SELECT ") + kFileColumns +
                                 " FROM files WHERE pdir_key=?1 ORDER BY fold LIMIT ?2 OFFSET ?3");
      fs.bindBlob(1, key)
          .bind(2, static_cast<int64_t>(left))
          .bind(3, static_cast<int64_t>(fileOffset));
      while (fs.step()) {
        files->emplace_back();
        fillFile(fs, &files->back());
      }
    }
    db_.exec("COMMIT");
  } catch (...) {
    db_.exec("ROLLBACK");
    throw;
  }
  return 0;
}

void DriveStore::totals(uint64_t uin, uint64_t* dirs, uint64_t* files, uint64_t* usedSpace,
                        int64_t* mtime) {
  // The account's root is left out of both the count and the newest time, as the user did not make
  // it.
  Sql::Stmt d =
      db_.prepare("SELECT COUNT(*), MAX(mtime) FROM dirs WHERE uin=?1 AND pdir_key IS NOT NULL");
  d.bind(1, static_cast<int64_t>(uin));
  d.step();
  *dirs = static_cast<uint64_t>(d.integer(0));
  int64_t dirMtime = d.integer(1);
  // Sizes are added per row, so two files with the same body count twice. SUM over no rows is
  // NULL, which COALESCE turns into 0.
  Sql::Stmt f =
      db_.prepare("SELECT COUNT(*), COALESCE(SUM(size),0), MAX(mtime) FROM files WHERE uin=?1");
  f.bind(1, static_cast<int64_t>(uin));
  f.step();
  *files = static_cast<uint64_t>(f.integer(0));
  *usedSpace = static_cast<uint64_t>(f.integer(1));
  *mtime = std::max(dirMtime, f.integer(2));
}

// ----- change feed -----

int64_t DriveStore::latestStamp() {
  // sqlite_sequence remembers the highest stamp ever handed out, even after trimFeed has deleted
  // its row, so the result does not fall back as MAX(stamp) could. There is no entry until the
  // first change is noted, which gives 0.
  Sql::Stmt st = db_.prepare("SELECT seq FROM sqlite_sequence WHERE name='changes'");
  return st.step() ? st.integer(0) : 0;
}

void DriveStore::changesSince(uint64_t uin, int64_t since, size_t limit,
                              std::vector<std::pair<std::string, int64_t>>* changed,
                              int64_t* latest, bool* overflow) {
  // One read transaction, so the stamp and the list agree.
  db_.exec("BEGIN");
  try {
    *latest = latestStamp();
    Sql::Stmt floor = db_.prepare("SELECT value FROM meta WHERE key='feed_floor'");
    // The floor is the highest stamp already deleted and is absent until the first trim. With a
    // floor of 500, a reader at 500 has lost nothing, while one at 499 would miss entry 500 and
    // gets overflow.
    int64_t trimmed = floor.step() ? floor.integer(0) : 0;
    // A position the feed no longer holds (trimmed), or never held (from another service
    // folder or a damaged cursor): the reader must look at everything.
    *overflow = since < 0 || since < trimmed || since > *latest;
    if (!*overflow) {
      // Grouping gives one entry per folder with its newest time, however often it changed. One
      // row more than limit is asked for, to tell a full list from a cut one: with limit 100, 100
      // rows are complete and 101 mean overflow.
      Sql::Stmt st = db_.prepare(
          "SELECT dir_key, MAX(time) FROM changes WHERE uin=?1 AND stamp>?2 AND stamp<=?3"
          " GROUP BY dir_key LIMIT ?4");
      st.bind(1, static_cast<int64_t>(uin))
          .bind(2, since)
          .bind(3, *latest)
          .bind(4, static_cast<int64_t>(limit + 1));
      while (st.step()) changed->emplace_back(st.blob(0), st.integer(1));
      // The size counts whatever is in the vector, so the caller must pass it empty. A partial
      // list is dropped, since a reader that trusted it and moved on to latest would miss the
      // remaining folders.
      if (changed->size() > limit) {
        changed->clear();
        *overflow = true;
      }
    }
    db_.exec("COMMIT");
  } catch (...) {
    db_.exec("ROLLBACK");
    throw;
  }
}

int64_t DriveStore::changeTime() {
  // The last entry by stamp, of whichever account. If it has time 1000 and the clock reads 1000,
  // or was set back to 900, the result is 1001; at 1500 the clock is used as it is.
  Sql::Stmt last = db_.prepare("SELECT time FROM changes ORDER BY stamp DESC LIMIT 1");
  const int64_t t = now();
  return last.step() ? std::max(t, last.integer(0) + 1) : t;
}

void DriveStore::noteChange(uint64_t uin, const std::string& dirKey, int64_t time) {
  // Counted before the insert and not taken back by a rollback, so the counter shows changes
  // attempted through this object, not those committed. The stamp itself comes from AUTOINCREMENT.
  ++changesNoted_;
  db_.prepare("INSERT INTO changes(uin, dir_key, time) VALUES(?1,?2,?3)")
      .bind(1, static_cast<int64_t>(uin))
      .bindBlob(2, dirKey)
      .bind(3, time)
      .run();
}

void DriveStore::trimFeed() {
  // The feed keeps its last kFeedKeep entries; a reader from before them is told to look at
  // everything (overflow).
  constexpr int64_t kFeedKeep = 100000;
  // Most calls only count; the thousandth does the work. The counter lives in this object, so each
  // process counts its own calls.
  if (++commitsSinceTrim_ < 1000) return;
  // Reset before the transaction, so a trim that throws is tried again 1000 calls later, not on
  // the next one.
  commitsSinceTrim_ = 0;
  Sql::Transaction tx(db_);
  // At latest stamp 100,250 the cut is 250: stamps 1 to 250 go and 251 to 100,250 stay. Stamps are
  // shared by all accounts, so the limit holds for the whole drive. A young feed gives a cut of 0
  // or less and is left alone.
  int64_t cut = latestStamp() - kFeedKeep;
  if (cut > 0) {
    db_.prepare("DELETE FROM changes WHERE stamp<=?1").bind(1, cut).run();
    // The floor is stored in the same transaction as the deletion, so a reader cannot see the gap
    // without the floor that reports it. MAX keeps a lower cut from moving the floor back.
    db_.prepare(
           "INSERT INTO meta(key, value) VALUES('feed_floor', ?1) ON CONFLICT(key) DO UPDATE SET "
           "value=MAX(value, ?1)")
        .bind(1, cut)
        .run();
  }
  tx.commit();
}

// ----- settings and clipboard -----

std::string DriveStore::setting(uint64_t uin, const std::string& key, bool* found) {
  Sql::Stmt st = db_.prepare("SELECT value FROM config WHERE uin=?1 AND key=?2");
  st.bind(1, static_cast<int64_t>(uin)).bindText(2, key);
  *found = st.step();
  // A missing key and a stored empty value both give an empty string; found tells them apart.
  return *found ? st.text(0) : std::string();
}

void DriveStore::setSetting(uint64_t uin, const std::string& key, const std::string& value) {
  Sql::Transaction tx(db_);
  // The primary key on uin and key makes this one statement either add the setting or replace its
  // value.
  db_.prepare(
         "INSERT INTO config(uin, key, value) VALUES(?1,?2,?3) ON CONFLICT(uin, key) DO UPDATE SET "
         "value=?3")
      .bind(1, static_cast<int64_t>(uin))
      .bindText(2, key)
      .bindText(3, value)
      .run();
  tx.commit();
}

int64_t DriveStore::addClipboard(uint64_t uin, const std::string& deviceId,
                                 const std::string& body) {
  Sql::Transaction tx(db_);
  db_.prepare("INSERT INTO clipboard(uin, device_id, body, ctime) VALUES(?1,?2,?3,?4)")
      .bind(1, static_cast<int64_t>(uin))
      .bindText(2, deviceId)
      .bindBlob(3, body)
      .bind(4, now())
      .run();
  // version is the table's INTEGER PRIMARY KEY and therefore its rowid. SQLite keeps the last
  // rowid per connection, so an insert by another process does not show up here.
  int64_t version = db_.lastInsertRowid();
  tx.commit();
  return version;
}

std::vector<std::string> DriveStore::clipboardSince(uint64_t uin, int64_t since, int64_t* latest) {
  std::vector<std::string> out;
  *latest = since;
  // Oldest first and at most 100, with latest moving to the last one returned. From 10, with
  // versions 11 to 260 waiting, a call returns 11 to 110 and sets latest to 110; the caller passes
  // that back for more. An empty result leaves latest at since. Versions run across accounts, so
  // gaps are normal.
  Sql::Stmt st = db_.prepare(
      "SELECT version, body FROM clipboard WHERE uin=?1 AND version>?2 ORDER BY version LIMIT 100");
  st.bind(1, static_cast<int64_t>(uin)).bind(2, since);
  while (st.step()) {
    *latest = st.integer(0);
    out.push_back(st.blob(1));
  }
  return out;
}

// ----- bodies -----

bool DriveStore::hasBody(const std::string& sha, uint64_t size) {
  // Tested against the hard limit and not keepBelow, so a body kept under an earlier, larger
  // setting is still found after the option is lowered.
  if (size <= kMaxKeptBody) {
    Sql::Stmt st =
        db_.prepare("SELECT 1 FROM small_bodies WHERE sha=?1 AND size=?2 AND length(body)=?2");
    // The same size is matched against the size column and the real length of the body, so a row
    // whose body does not have its recorded length counts as absent and the file store is asked
    // instead.
    st.bindBlob(1, sha).bind(2, static_cast<int64_t>(size));
    if (st.step()) return true;
  }
  return bodies_.hasBody(sha, size);
}

bool DriveStore::keptBody(const std::string& sha, uint64_t size, std::string* body) {
  // Larger bodies are never kept in the table, so this needs no query. False also covers a body
  // that exists as a file, which the caller must then read from the body store.
  if (size > kMaxKeptBody) return false;
  // Only a body of exactly the size asked for is read: no more than that comes into memory.
  Sql::Stmt st =
      db_.prepare("SELECT body FROM small_bodies WHERE sha=?1 AND size=?2 AND length(body)=?2");
  st.bindBlob(1, sha).bind(2, static_cast<int64_t>(size));
  if (!st.step()) return false;
  *body = st.blob(0);
  return body->size() == size;
}

int DriveStore::countBodies() {
  // The table and the body files are counted separately and added up, so a body held in both
  // places counts twice.
  Sql::Stmt st = db_.prepare("SELECT COUNT(*) FROM small_bodies");
  st.step();
  return static_cast<int>(st.integer(0)) + bodies_.countBodies();
}

// ----- consistency -----

int DriveStore::countRowsWithoutBody() {
  int missing = 0;
  // Covers the files of all accounts with a lookup per row. A missing body that three files share
  // is counted three times, as rows are counted here and not bodies.
  Sql::Stmt st = db_.prepare("SELECT sha, size FROM files");
  while (st.step())
    if (!hasBody(st.blob(0), static_cast<uint64_t>(st.integer(1)))) ++missing;
  return missing;
}

}  // namespace drivesvc
