/*
 * Keeps a Win32-style registry in SQLite files: one for the user, one for the machine and one for
 * volatile keys. The entry points turn their text into wide strings, resolve the handle into a
 * copy of its key description, look up which file holds the key and run their SQL there through
 * ReadOn or WriteTxn. A handle holds a path, a view and access rights but no connection, so calls
 * look the key up again by its folded path. Connections and open handles are shared by all
 * threads, each table behind its own mutex, and a connection has a further mutex for the
 * statements run on it. RegistryCloseFiles must run while no other registry call is in progress.
 */
#include "platform/win/registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/special_folders.h"
#include "platform/win/sqlite_file.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers: the platform's conversions and its one case folding.

std::string ToUtf8(const std::wstring& w) { return winplat::WideToUtf8(w); }
std::wstring FromUtf8(const std::string& s) { return winplat::Utf8ToWide(s); }

// wchar_t text -> UTF-16LE bytes, and back.
std::string WideToUtf16LE(const wchar_t* p, size_t n) {
  // Built from pointer and length, so NULs inside the text or at its end are kept; a REG_MULTI_SZ
  // needs them.
  return winplat::ToUtf16LEBytes(std::wstring(p, n));
}
std::wstring Utf16LEToWide(const std::string& bytes) { return winplat::FromUtf16LEBytes(bytes); }

// Key and value names compare without regard to case: the folded form is the upper case.
std::string Fold(const std::wstring& w) { return ToUtf8(winplat::FoldCase(w)); }

// These types hold text and are converted between the caller's form and UTF-16LE. Data of another
// type is stored and returned byte for byte.
bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ || type == REG_LINK;
}

// The present time as a FILETIME count: units of 100 ns since 1601, the last constant being the
// distance from 1601 to 1970. One second and 500 ns after the Unix epoch gives 10000000 + 5 +
// 116444736000000000 = 116444736010000005.
int64_t NowFileTime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + 116444736000000000LL;
}

// Makes the folder and its missing parents, all with mode 0700. The search starts one past the
// last slash, so a leading "/" is not taken for a folder: "/a/b" makes "/a", then "/a/b" when find
// returns npos.
bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return false;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // mkdir reports EEXIST for a plain file as well, so this last look decides whether a folder
  // really stands there.
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The text before the last slash: "/x/user.db" gives "/x". Empty when there is no slash, which
// MakeDirs then refuses.
std::string Parent(const std::string& path) {
  size_t at = path.rfind('/');
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// ---------------------------------------------------------------------------------------------
// Hive files

enum class FileKind { User, Machine, Volatile };

// One open connection with the lock that its users share. It is owned by g_dbs or g_retired, and
// GetDb hands out bare pointers to it.
struct Db {
  ~Db() {
    if (db) sqlite3_close_v2(db);
  }
  // Held for a whole read or a whole transaction. The connection is shared between threads, so
  // without it one thread's statements could land inside another's transaction.
  std::mutex mu;
  sqlite3* db = nullptr;
  // WriteTxn refuses such a connection. GetDb looks at the file again when a writer asks, and
  // replaces the connection if the file has become writable.
  bool readonly = false;
};

// Guards g_dbs and g_retired. RegistryCloseFiles takes a connection's mu while holding this one,
// so code that holds a mu must not call GetDb.
std::mutex g_dbsMutex;
// Keyed by path, not by kind: if the path of a hive changes while the program runs, the next call
// opens the new file beside the old connection.
std::map<std::string, std::unique_ptr<Db>> g_dbs;
// Connections replaced while a call might still use them; closed with the others.
std::vector<std::unique_ptr<Db>> g_retired;

// An empty path means that the hive has no place on this machine; GetDb then answers null.
std::string FilePathOf(FileKind kind) {
  switch (kind) {
    case FileKind::User: return winplat::RegistryUserFile();
    case FileKind::Machine: return winplat::RegistryMachineFile();
    case FileKind::Volatile: return winplat::RegistryVolatileFile();
  }
  return std::string();
}

// One transaction: a fresh file gets its tables with one sync, and a kill leaves all or none.
// Immediate, so that two processes making the same file wait for each other, not fail.
const char* kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS reg_keys(root TEXT NOT NULL, view INTEGER NOT NULL,"
    " fold TEXT NOT NULL, parent TEXT NOT NULL, name TEXT NOT NULL, written INTEGER NOT NULL,"
    " PRIMARY KEY(root, view, fold));"
    "CREATE INDEX IF NOT EXISTS reg_keys_parent ON reg_keys(root, view, parent);"
    "CREATE TABLE IF NOT EXISTS reg_values(root TEXT NOT NULL, view INTEGER NOT NULL,"
    " key TEXT NOT NULL, fold TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL,"
    " data BLOB, PRIMARY KEY(root, view, key, fold));"
    "COMMIT;";

// The connection for a hive file; null when the file cannot be opened.  With forWrite, a
// missing file is created (0600, folders 0700); without it, a missing file gives null (the
// hive is empty).  A file the user may not write is opened read-only.
Db* GetDb(FileKind kind, bool forWrite) {
  std::string path = FilePathOf(kind);
  if (path.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(g_dbsMutex);
  auto it = g_dbs.find(path);
  // A writable connection serves reads and writes, a read-only one just reads. A writer that finds
  // a read-only one goes on, to test the file's permissions anew.
  if (it != g_dbs.end() && (!forWrite || !it->second->readonly)) return it->second.get();

  struct stat st;
  bool exists = stat(path.c_str(), &st) == 0;
  // The folder must be writable too, because SQLite makes its journal or WAL files beside the
  // database.
  bool writable =
      exists && access(path.c_str(), W_OK) == 0 && access(Parent(path).c_str(), W_OK) == 0;
  if (!exists) {
    // Reading leaves no trace on disk: a missing hive is reported as null, and ReadOn treats that
    // as empty.
    if (!forWrite) return nullptr;
    if (!MakeDirs(Parent(path))) return nullptr;
    // Made whole with its tables and mode in two syncs; where that fails, SQLite makes it.
    const winplat::SqliteJournal journal = kind == FileKind::Machine
                                               ? winplat::SqliteJournal::kRollback
                                               : winplat::SqliteJournal::kWal;
    if (!winplat::MakeSqliteFile(path, kSchema, journal, 0600)) {
      // An empty file is made first so that it has mode 0600 before SQLite opens it; the tables
      // follow with the schema below. Without O_EXCL, a file that another process made meanwhile
      // is accepted.
      int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return nullptr;
      close(fd);
    }
    writable = true;
  }
  // A writer without permission still gets a read-only connection, the cached one or a new one
  // opened below. WriteTxn then answers ERROR_ACCESS_DENIED.
  if (forWrite && !writable) {
    if (it != g_dbs.end()) return it->second.get();  // read-only; the writer refuses
  }
  // A FIFO in the hive's place (or its journal's) would hold SQLite's first read for ever.
  if (winplat::CheckSqliteFiles(path, nullptr, winplat::kFollow) != 0) return nullptr;
  auto entry = std::make_unique<Db>();
  int flags = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &entry->db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(entry->db);
    return nullptr;
  }
  entry->readonly = !writable;
  // Waits up to 15 seconds for another process's lock before a statement fails with SQLITE_BUSY,
  // which SqlError turns into ERROR_BUSY.
  sqlite3_busy_timeout(entry->db, 15000);
  if (writable) {
    // The machine file stays with its rollback journal: a reader who may not write in the folder
    // may be unable to make the shared-memory file that WAL needs.
    if (kind != FileKind::Machine)
      sqlite3_exec(entry->db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    if (sqlite3_exec(entry->db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_close(entry->db);  // also undoes the schema transaction a failed statement left
      return nullptr;
    }
  }
  // Taken before entry is swapped or moved away, since after that it no longer points to the new
  // connection.
  Db* raw = entry.get();
  if (it != g_dbs.end()) {
    // Replaces a read-only connection; the old one stays open until RegistryCloseFiles so
    // that a call running on it is not cut off.
    it->second.swap(entry);
    // After the swap, entry holds the old connection and the map the new one.
    g_retired.push_back(std::move(entry));
  } else {
    g_dbs.emplace(path, std::move(entry));
  }
  return raw;
}

// A prepared statement that finalises itself.
class Stmt {
 public:
  // The statement must pass ok() before it is bound or stepped. Parameters count from 1, result
  // columns from 0.
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  // The pointer is checked as well, since SQLite reports success with a null statement for SQL
  // that holds nothing to run.
  bool ok() const { return rc_ == SQLITE_OK && st_; }
  Stmt& Bind(int i, const std::string& s) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as Fold(name) may
    // be passed although it dies before Step.
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // Empty data is bound as a blob of length zero. Blob() gives it back as an empty string, as it
  // does for NULL.
  Stmt& BindBlob(int i, const std::string& b) {
    sqlite3_bind_blob(st_, i, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return sqlite3_step(st_); }
  std::string Text(int c) {
    // The text is fetched before its byte count: the fetch may convert the column, and the count
    // must be that of the converted form.
    const unsigned char* t = sqlite3_column_text(st_, c);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(st_, c)))
             : std::string();
  }
  std::string Blob(int c) {
    const void* b = sqlite3_column_blob(st_, c);
    return b ? std::string(static_cast<const char*>(b),
                           static_cast<size_t>(sqlite3_column_bytes(st_, c)))
             : std::string();
  }
  int64_t Int(int c) { return sqlite3_column_int64(st_, c); }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// Gives the Win32 error for a SQLite result. Codes without a match of their own become
// ERROR_CANTWRITE or ERROR_CANTREAD, depending on write.
DWORD SqlError(int rc, bool write) {
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return ERROR_BUSY;
  if (rc == SQLITE_READONLY || rc == SQLITE_PERM || rc == SQLITE_AUTH) return ERROR_ACCESS_DENIED;
  if (rc == SQLITE_FULL) return ERROR_DISK_FULL;
  if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) return ERROR_BADDB;
  return write ? ERROR_CANTWRITE : ERROR_CANTREAD;
}

// Runs body inside one write transaction of the file; body returns a Win32 error.
template <typename Body>
DWORD WriteTxn(Db* d, Body body) {
  // A null connection means that the file could be neither opened nor made, which a writer sees as
  // a refusal.
  if (!d) return ERROR_ACCESS_DENIED;
  if (d->readonly) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> lock(d->mu);
  // IMMEDIATE takes the write lock at the start, so what body checks still holds when it writes,
  // and a wait for another process comes here instead of halfway through.
  int rc = sqlite3_exec(d->db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqlError(rc, true);
  // The lock is held here and is not recursive, so body must not use ReadOn or WriteTxn on the
  // same connection. It works on the raw handle, and any result but ERROR_SUCCESS undoes all it
  // did.
  DWORD err = body(d->db);
  if (err == ERROR_SUCCESS) {
    rc = sqlite3_exec(d->db, "COMMIT;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      // A COMMIT that fails can leave the transaction open; without the rollback the next BEGIN on
      // this shared connection would fail.
      sqlite3_exec(d->db, "ROLLBACK;", nullptr, nullptr, nullptr);
      return SqlError(rc, true);
    }
    return ERROR_SUCCESS;
  }
  sqlite3_exec(d->db, "ROLLBACK;", nullptr, nullptr, nullptr);
  return err;
}

// Runs body under the connection's lock, without a transaction around it. For a null connection
// body does not run, so callers give their results the "nothing found" value beforehand.
template <typename Body>
void ReadOn(Db* d, Body body) {
  if (!d) return;
  std::lock_guard<std::mutex> lock(d->mu);
  body(d->db);
}

// ---------------------------------------------------------------------------------------------
// Keys

const uint32_t kKeyMagic = 0x5245474Bu;  // "REGK"

// UsersRoot is the bare HKEY_USERS. It has no rows in any file and shows one child, the current
// user's SID, below which the User hive begins.
enum class Hive { User, Machine, UsersRoot };

// What a handle stands for. Calls work on copies of it, and root, view and the folded parts
// together form the primary key of the row in reg_keys.
struct KeyObj {
  // Set to zero by RegCloseKey; Resolve accepts a handle only with this value in place.
  uint32_t magic = kKeyMagic;
  Hive hive = Hive::User;
  std::string root;                 // "HKCU", "HKLM", "HKCC" (stored root name)
  // Part of the row's key, so the two views are separate trees and a key made in one is not seen
  // in the other.
  int view = 64;                    // 64 or 32
  std::vector<std::wstring> parts;  // components below the root, original case
  // The rights asked for when the handle was made. UseKey compares them with what a call needs.
  REGSAM access = 0;
};

std::mutex g_handlesMutex;
// The open handles. A handle is a raw pointer from the caller, and this set tells whether it may
// be dereferenced at all.
std::set<KeyObj*> g_handles;

// The hive, root and leading components a predefined key stands for.
bool Predefined(HKEY key, KeyObj& out) {
  // The handle is compared as a number, since a predefined key is a fixed value and not a pointer
  // to a KeyObj. It carries all access rights and the default 64-bit view.
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  out.access = KEY_ALL_ACCESS;
  switch (v) {
    // Unlike the bare roots this one has components, so it needs a stored row for
    // SOFTWARE\CLASSES: until that key is made, UseKey answers ERROR_KEY_DELETED for it.
    case 0x80000000u:  // classes: the user's own classes
      out.hive = Hive::User;
      out.root = "HKCU";
      out.parts = {L"Software", L"Classes"};
      return true;
    case 0x80000001u:
      out.hive = Hive::User;
      out.root = "HKCU";
      return true;
    case 0x80000002u:
      out.hive = Hive::Machine;
      out.root = "HKLM";
      return true;
    case 0x80000003u:
      out.hive = Hive::UsersRoot;
      out.root = "";
      return true;
    // Shares the machine file with HKLM; the root column keeps their rows apart.
    case 0x80000005u:
      out.hive = Hive::Machine;
      out.root = "HKCC";
      return true;
    default: return false;
  }
}

// Resolves a handle into a copy of its key description; false for an invalid handle.
bool Resolve(HKEY key, KeyObj& out) {
  if (!key) return false;
  // Tested first, because predefined values are not pointers and are not in g_handles.
  if (Predefined(key, out)) return true;
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  KeyObj* k = reinterpret_cast<KeyObj*>(key);
  // Membership comes first, so that magic is read only from a live object. The copy is made under
  // the lock, so another thread may close the handle while the caller goes on with the copy.
  if (!g_handles.count(k) || k->magic != kKeyMagic) return false;
  out = *k;
  return true;
}

// Appends the components of a path to parts. Trailing backslashes are dropped, so "A\B\" gives A
// and B; a leading or doubled backslash makes an empty component and is refused, as is one over
// 255 characters. An empty path adds nothing and succeeds. On false, parts may already hold the
// components before the bad one.
bool SplitSubKey(const std::wstring& sub, std::vector<std::wstring>& parts) {
  std::wstring s = sub;
  while (!s.empty() && s.back() == L'\\') s.pop_back();
  if (s.empty()) return true;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(L'\\', pos);
    std::wstring part = s.substr(pos, at == std::wstring::npos ? std::wstring::npos : at - pos);
    if (part.empty() || part.size() > 255) return false;
    parts.push_back(part);
    if (at == std::wstring::npos) break;
    pos = at + 1;
  }
  return true;
}

// The lookup form of the first count components: Software, Tools with count 1 gives "SOFTWARE",
// with count 2 "SOFTWARE\TOOLS". A count of 0 gives the empty string, which stands for the root.
std::string FoldPath(const std::vector<std::wstring>& parts, size_t count) {
  std::wstring joined;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) joined += L'\\';
    joined += parts[i];
  }
  return Fold(joined);
}

std::string FoldPath(const std::vector<std::wstring>& parts) {
  return FoldPath(parts, parts.size());
}

// Applies a sub-key to a base key; handles HKEY_USERS\<sid>.  Returns a Win32 error.
DWORD Descend(const KeyObj& base, const wchar_t* subKey, KeyObj& out) {
  // The output starts as the base, so view and access carry over and a null or empty sub-key names
  // the base key itself.
  out = base;
  std::vector<std::wstring> parts;
  if (subKey && !SplitSubKey(subKey, parts)) return ERROR_BAD_PATHNAME;
  if (base.hive == Hive::UsersRoot) {
    if (parts.empty()) return ERROR_SUCCESS;
    // The current user's SID is the one name found under HKEY_USERS. It is then dropped: for user
    // id 1000, "S-1-22-1-1000\Software" becomes HKCU with the single component Software.
    if (Fold(parts[0]) != Fold(winplat::CurrentUserSidString())) return ERROR_FILE_NOT_FOUND;
    out.hive = Hive::User;
    out.root = "HKCU";
    parts.erase(parts.begin());
  }
  out.parts.insert(out.parts.end(), parts.begin(), parts.end());
  return ERROR_SUCCESS;
}

FileKind PersistentFile(const KeyObj& k) {
  return k.hive == Hive::Machine ? FileKind::Machine : FileKind::User;
}

// Also false when the connection is null or the statement cannot be prepared, for example in a
// read-only file without the tables.
bool KeyRowIn(Db* d, const KeyObj& k, const std::string& fold) {
  bool found = false;
  ReadOn(d, [&](sqlite3* db) {
    Stmt st(db, "SELECT 1 FROM reg_keys WHERE root=?1 AND view=?2 AND fold=?3");
    if (!st.ok()) return;
    st.Bind(1, k.root).Bind(2, static_cast<int64_t>(k.view)).Bind(3, fold);
    found = st.Step() == SQLITE_ROW;
  });
  return found;
}

// Where a key lives: 0 nowhere, 1 in the hive file, 2 in the volatile file.  The root of a
// hive always exists.
int Where(const KeyObj& k, const std::string& fold) {
  // The hive file is asked before the volatile one, so a key present in both counts as persistent.
  // A root has no row of its own, hence the early answer for an empty path.
  if (k.hive == Hive::UsersRoot) return 1;
  if (fold.empty()) return 1;
  if (KeyRowIn(GetDb(PersistentFile(k), false), k, fold)) return 1;
  if (KeyRowIn(GetDb(FileKind::Volatile, false), k, fold)) return 2;
  return 0;
}

// Turns the answer of Where into the connection to use. It can be null, which ReadOn and WriteTxn
// both accept.
Db* DbOf(const KeyObj& k, int where, bool forWrite) {
  return GetDb(where == 2 ? FileKind::Volatile : PersistentFile(k), forWrite);
}

// The object belongs to the handle and is freed by RegCloseKey.
HKEY NewHandle(const KeyObj& k, REGSAM access) {
  KeyObj* obj = new KeyObj(k);
  obj->access = access;
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  g_handles.insert(obj);
  return reinterpret_cast<HKEY>(obj);
}

// The 32-bit flag wins when both are given. With neither, the view of the base key is kept, so a
// path opened step by step stays in one tree.
int ViewOf(REGSAM access, int inherited) {
  if (access & KEY_WOW64_32KEY) return 32;
  if (access & KEY_WOW64_64KEY) return 64;
  return inherited;
}

// Opens the key a handle names and checks it still exists and allows the access.
DWORD UseKey(HKEY key, REGSAM need, KeyObj& k, std::string& fold, int& where) {
  // Most calls on an open handle start here. A need of 0 skips the test of rights; otherwise each
  // bit of need must have been asked for at opening.
  if (!Resolve(key, k)) return ERROR_INVALID_HANDLE;
  if (need && (k.access & need) != need) return ERROR_ACCESS_DENIED;
  fold = FoldPath(k.parts);
  where = Where(k, fold);
  // The handle is sound but its row is gone. As the lookup goes by path, the same handle works
  // again once the key has been made anew.
  if (where == 0) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

// Value data conversions between the caller's form and the stored form.
std::string StoredFromW(DWORD type, const BYTE* data, DWORD size) {
  if (!data || size == 0) return std::string();
  // Size is in bytes, wchar_t has four on this platform, and a partial character at the end is
  // dropped. L"ab" with its NUL comes in as 12 bytes, is 3 characters, and is stored as 6 bytes.
  if (IsStringType(type))
    return WideToUtf16LE(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The reverse of StoredFromW. The result counts in wchar_t bytes, so 6 stored bytes of text become
// 12 for the caller.
std::string CallerFromStoredW(DWORD type, const std::string& stored) {
  if (!IsStringType(type)) return stored;
  std::wstring w = Utf16LEToWide(stored);
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t));
}

std::string StoredFromA(DWORD type, const BYTE* data, DWORD size) {
  if (!data || size == 0) return std::string();
  if (IsStringType(type)) {
    // The narrow text is read as UTF-8 and stored in the same form as wide text, so a value
    // written through the A functions can be read through the W functions.
    std::wstring w = FromUtf8(std::string(reinterpret_cast<const char*>(data), size));
    return WideToUtf16LE(w.data(), w.size());
  }
  return std::string(reinterpret_cast<const char*>(data), size);
}

std::string CallerFromStoredA(DWORD type, const std::string& stored) {
  if (!IsStringType(type)) return stored;
  return ToUtf8(Utf16LEToWide(stored));
}

// Keys of the machine hive open for writing only when the user may write its file.
bool MachineWriteAllowed(const KeyObj& k, REGSAM access) {
  // Only the rights to set values and to create sub-keys call for the test; reading, enumerating
  // and the other hives pass. Asking GetDb for writing has an effect of its own: it makes a
  // missing machine file where it can.
  if (k.hive != Hive::Machine || !(access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY))) return true;
  Db* d = GetDb(FileKind::Machine, true);
  return d && !d->readonly;
}

LSTATUS OpenKey(HKEY key, const std::wstring* subKey, REGSAM access, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyObj base, k;
  if (!Resolve(key, base)) return ERROR_INVALID_HANDLE;
  DWORD err = Descend(base, subKey ? subKey->c_str() : nullptr, k);
  if (err) return static_cast<LSTATUS>(err);
  // Set before the lookup, as the view is part of the row's key.
  k.view = ViewOf(access, base.view);
  if (k.hive != Hive::UsersRoot && Where(k, FoldPath(k.parts)) == 0) return ERROR_FILE_NOT_FOUND;
  if (!MachineWriteAllowed(k, access)) return ERROR_ACCESS_DENIED;
  *result = NewHandle(k, access);
  return ERROR_SUCCESS;
}

// Opens the key, or makes it together with its missing parents. For a key that exists already, the
// volatile option has no effect.
LSTATUS CreateKey(HKEY key, const std::wstring* subKey, DWORD options, REGSAM access, PHKEY result,
                  DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  KeyObj base, k;
  if (!Resolve(key, base)) return ERROR_INVALID_HANDLE;
  DWORD err = Descend(base, subKey ? subKey->c_str() : nullptr, k);
  if (err) return static_cast<LSTATUS>(err);
  if (k.hive == Hive::UsersRoot) return ERROR_ACCESS_DENIED;
  k.view = ViewOf(access, base.view);
  bool wantVolatile = (options & REG_OPTION_VOLATILE) != 0;

  // Walk down: find the deepest existing key and whether it is volatile.
  size_t existing = 0;
  bool parentVolatile = false;
  // Goes from the full path upwards, i being the number of leading components tried. For
  // Software\A\B with just Software present, i = 3 and 2 find nothing and i = 1 does, so existing
  // is 1 and keys 2 and 3 are to be made. If none is found, existing stays 0, the root.
  for (size_t i = k.parts.size(); i > 0; --i) {
    int w = Where(k, FoldPath(k.parts, i));
    if (w != 0) {
      existing = i;
      parentVolatile = w == 2;
      break;
    }
  }
  bool created = false;
  if (existing < k.parts.size()) {
    // A persistent key below a volatile one would outlive its parent, so the request is refused.
    if (parentVolatile && !wantVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
    // Missing keys above the new one are made like their existing parent; the new key
    // itself as the options ask.
    int64_t now = NowFileTime();
    // Makes the keys with from to to components, both included. Across two files with just the
    // last key missing, as with 3 components and 2 existing, the first call gets the range 3 to 2
    // and does nothing.
    auto insert = [&](FileKind file, size_t from, size_t to) -> DWORD {
      if (from > to) return ERROR_SUCCESS;
      return WriteTxn(GetDb(file, true), [&](sqlite3* db) -> DWORD {
        for (size_t i = from; i <= to; ++i) {
          Stmt st(db,
                  "INSERT OR IGNORE INTO reg_keys(root, view, fold, parent, name, written)"
                  " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
          if (!st.ok()) return ERROR_CANTWRITE;
          st.Bind(1, k.root).Bind(2, static_cast<int64_t>(k.view)).Bind(3, FoldPath(k.parts, i));
          // The parent column holds the folded path one component shorter, empty for a key just
          // below the root; Children finds sub-keys by it. The name keeps the caller's spelling.
          st.Bind(4, FoldPath(k.parts, i - 1)).Bind(5, ToUtf8(k.parts[i - 1])).Bind(6, now);
          int rc = st.Step();
          if (rc != SQLITE_DONE) return SqlError(rc, true);
          // Counts for the wanted key alone, not its parents. If another process made the key
          // meanwhile, OR IGNORE changes no row and the caller is told that it opened an existing
          // key.
          if (i == k.parts.size()) created = sqlite3_changes(db) > 0;
        }
        return ERROR_SUCCESS;
      });
    };
    FileKind above = parentVolatile ? FileKind::Volatile : PersistentFile(k);
    FileKind last = wantVolatile ? FileKind::Volatile : PersistentFile(k);
    // In one file the whole chain is one transaction (one sync); across two files the keys
    // above are made first, so that a kill never leaves the new key without its parents.
    if (above == last) {
      err = insert(last, existing + 1, k.parts.size());
    } else {
      err = insert(above, existing + 1, k.parts.size() - 1);
      if (!err) err = insert(last, k.parts.size(), k.parts.size());
    }
    if (err) return static_cast<LSTATUS>(err);
  } else if (!MachineWriteAllowed(k, access)) {
    // Making a key has already shown whether the file can be written; for one that was there
    // before, the machine file is tested here.
    return ERROR_ACCESS_DENIED;
  }
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(k, access);
  return ERROR_SUCCESS;
}

// Hands a value's data to the caller: the size always, the bytes when the buffer is given and large
// enough (else ERROR_MORE_DATA with the size needed).
LSTATUS CopyOut(const std::string& out, BYTE* data, DWORD* size) {
  if (data) {
    // The buffer is left untouched when it is too small: 12 bytes of data with *size 8 sets *size
    // to 12. When data is given, size must not be null; the callers check that.
    if (*size < out.size()) {
      *size = static_cast<DWORD>(out.size());
      return ERROR_MORE_DATA;
    }
    if (!out.empty()) std::memcpy(data, out.data(), out.size());
  }
  if (size) *size = static_cast<DWORD>(out.size());
  return ERROR_SUCCESS;
}

// An empty name stands for the key's default value. The flag wide picks the form for text, wchar_t
// or UTF-8, whatever form it was written in.
LSTATUS QueryValue(HKEY key, const std::wstring& name, DWORD* type, BYTE* data, DWORD* size,
                   bool wide) {
  KeyObj k;
  std::string fold;
  int where;
  DWORD err = UseKey(key, KEY_QUERY_VALUE, k, fold, where);
  if (err) return static_cast<LSTATUS>(err);
  if (data && !size) return ERROR_INVALID_PARAMETER;
  bool found = false;
  DWORD storedType = 0;
  std::string stored;
  ReadOn(DbOf(k, where, false), [&](sqlite3* db) {
    Stmt st(db,
            "SELECT type, data FROM reg_values WHERE root=?1 AND view=?2 AND key=?3 AND fold=?4");
    if (!st.ok()) return;
    st.Bind(1, k.root).Bind(2, static_cast<int64_t>(k.view)).Bind(3, fold).Bind(4, Fold(name));
    if (st.Step() == SQLITE_ROW) {
      found = true;
      storedType = static_cast<DWORD>(st.Int(0));
      stored = st.Blob(1);
    }
  });
  if (!found) return ERROR_FILE_NOT_FOUND;
  std::string out =
      wide ? CallerFromStoredW(storedType, stored) : CallerFromStoredA(storedType, stored);
  // Given before the copy, so the caller has the type even when the answer is ERROR_MORE_DATA.
  if (type) *type = storedType;
  return CopyOut(out, data, size);
}

LSTATUS SetValue(HKEY key, const std::wstring& name, DWORD type, const std::string& stored) {
  KeyObj k;
  std::string fold;
  int where;
  DWORD err = UseKey(key, KEY_SET_VALUE, k, fold, where);
  if (err) return static_cast<LSTATUS>(err);
  if (k.hive == Hive::UsersRoot) return ERROR_ACCESS_DENIED;
  err = WriteTxn(DbOf(k, where, true), [&](sqlite3* db) -> DWORD {
    // Asked again under the write lock, since the key may have been deleted after UseKey looked;
    // otherwise a value row would be left without a key. The root has no row to look for.
    if (!fold.empty()) {
      Stmt chk(db, "SELECT 1 FROM reg_keys WHERE root=?1 AND view=?2 AND fold=?3");
      if (!chk.ok()) return ERROR_CANTWRITE;
      chk.Bind(1, k.root).Bind(2, static_cast<int64_t>(k.view)).Bind(3, fold);
      if (chk.Step() != SQLITE_ROW) return ERROR_KEY_DELETED;
    }
    // The folded name is part of the primary key, so setting "path" over "Path" replaces that
    // value, with its type, data and spelling.
    Stmt st(db,
            "INSERT OR REPLACE INTO reg_values(root, view, key, fold, name, type, data)"
            " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!st.ok()) return ERROR_CANTWRITE;
    st.Bind(1, k.root).Bind(2, static_cast<int64_t>(k.view)).Bind(3, fold).Bind(4, Fold(name));
    st.Bind(5, ToUtf8(name)).Bind(6, static_cast<int64_t>(type)).BindBlob(7, stored);
    int rc = st.Step();
    if (rc != SQLITE_DONE) return SqlError(rc, true);
    Stmt touch(db, "UPDATE reg_keys SET written=?4 WHERE root=?1 AND view=?2 AND fold=?3");
    if (touch.ok()) {
      touch.Bind(1, k.root)
          .Bind(2, static_cast<int64_t>(k.view))
          .Bind(3, fold)
          .Bind(4, NowFileTime());
      touch.Step();
    }
    return ERROR_SUCCESS;
  });
  return static_cast<LSTATUS>(err);
}

LSTATUS DeleteValue(HKEY key, const std::wstring& name) {
  KeyObj k;
  std::string fold;
  int where;
  DWORD err = UseKey(key, KEY_SET_VALUE, k, fold, where);
  if (err) return static_cast<LSTATUS>(err);
  if (k.hive == Hive::UsersRoot) return ERROR_FILE_NOT_FOUND;
  err = WriteTxn(DbOf(k, where, true), [&](sqlite3* db) -> DWORD {
    Stmt st(db, "DELETE FROM reg_values WHERE root=?1 AND view=?2 AND key=?3 AND fold=?4");
    if (!st.ok()) return ERROR_CANTWRITE;
    st.Bind(1, k.root).Bind(2, static_cast<int64_t>(k.view)).Bind(3, fold).Bind(4, Fold(name));
    int rc = st.Step();
    if (rc != SQLITE_DONE) return SqlError(rc, true);
    // A delete that matches no row is no error to SQLite, so the count of changed rows tells a
    // missing value from a removed one.
    return sqlite3_changes(db) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
  return static_cast<LSTATUS>(err);
}

struct Child {
  std::string fold;
  std::wstring name;
};

// Sub-keys of a key from both files, in folded-name order.
std::vector<Child> Children(const KeyObj& k, const std::string& fold) {
  // A persistent key can have children in both files. The map merges them by folded name and sorts
  // them, which gives RegEnumKeyExW one order for its indexes; emplace keeps the first entry, so
  // the hive file's spelling wins.
  std::map<std::string, std::wstring> byFold;
  if (k.hive == Hive::UsersRoot) {
    std::wstring sid = winplat::CurrentUserSidString();
    return {Child{Fold(sid), sid}};
  }
  for (Db* d : {GetDb(PersistentFile(k), false), GetDb(FileKind::Volatile, false)}) {
    ReadOn(d, [&](sqlite3* db) {
      Stmt st(db, "SELECT fold, name FROM reg_keys WHERE root=?1 AND view=?2 AND parent=?3");
      if (!st.ok()) return;
      st.Bind(1, k.root).Bind(2, static_cast<int64_t>(k.view)).Bind(3, fold);
      while (st.Step() == SQLITE_ROW) byFold.emplace(st.Text(0), FromUtf8(st.Text(1)));
    });
  }
  std::vector<Child> out;
  for (auto& e : byFold) out.push_back(Child{e.first, e.second});
  return out;
}

struct Value {
  std::wstring name;
  DWORD type;
  std::string stored;
};

// Values come from the one file that holds the key, unlike sub-keys. The order by folded name is
// what RegEnumValueW's index refers to.
std::vector<Value> Values(const KeyObj& k, const std::string& fold, int where) {
  std::vector<Value> out;
  if (k.hive == Hive::UsersRoot) return out;
  ReadOn(DbOf(k, where, false), [&](sqlite3* db) {
    Stmt st(db,
            "SELECT name, type, data FROM reg_values WHERE root=?1 AND view=?2 AND key=?3 ORDER BY "
            "fold");
    if (!st.ok()) return;
    st.Bind(1, k.root).Bind(2, static_cast<int64_t>(k.view)).Bind(3, fold);
    while (st.Step() == SQLITE_ROW)
      out.push_back(Value{FromUtf8(st.Text(0)), static_cast<DWORD>(st.Int(1)), st.Blob(2)});
  });
  return out;
}

// Deletes, in one file, the key's own row, its own values and every key and value below it,
// as asked.
DWORD DeleteRows(Db* d, const KeyObj& k, const std::string& fold, bool selfRow, bool selfValues,
                 bool tree) {
  // Without a file there is nothing to delete, which counts as success.
  if (!d) return ERROR_SUCCESS;
  return WriteTxn(d, [&](sqlite3* db) -> DWORD {
    // Every folded path below fold starts with fold + '\'; ']' is the next character.
    std::string lo = fold.empty() ? std::string() : fold + "\\";
    // For the key SOFTWARE\A the range runs from "SOFTWARE\A\" up to "SOFTWARE\A]": it takes in
    // SOFTWARE\A\B but not SOFTWARE\AB. For the root, the bounds are the empty string and two 0xFF
    // bytes, which sort after any UTF-8 text.
    std::string hi = fold.empty() ? std::string("\xff\xff") : fold + "]";
    const char* sql[] = {
        "DELETE FROM reg_keys WHERE root=?1 AND view=?2 AND fold=?3",
        "DELETE FROM reg_values WHERE root=?1 AND view=?2 AND key=?3",
        "DELETE FROM reg_keys WHERE root=?1 AND view=?2 AND fold>=?4 AND fold<?5",
        "DELETE FROM reg_values WHERE root=?1 AND view=?2 AND key>=?4 AND key<?5",
    };
    // Lines up with the statements in sql by position; keep the two arrays in step.
    const bool run[] = {selfRow, selfValues, tree, tree};
    for (int i = 0; i < 4; ++i) {
      if (!run[i]) continue;
      Stmt st(db, sql[i]);
      if (!st.ok()) return ERROR_CANTWRITE;
      st.Bind(1, k.root).Bind(2, static_cast<int64_t>(k.view));
      // The first two statements name the key with ?3, the range ones use ?4 and ?5.
      if (i < 2)
        st.Bind(3, fold);
      else
        st.Bind(4, lo).Bind(5, hi);
      int rc = st.Step();
      if (rc != SQLITE_DONE) return SqlError(rc, true);
    }
    return ERROR_SUCCESS;
  });
}

LSTATUS DeleteKey(HKEY key, const wchar_t* subKey, REGSAM access) {
  KeyObj base, k;
  if (!Resolve(key, base)) return ERROR_INVALID_HANDLE;
  // Null is refused, but an empty text names the handle's own key and deletes that.
  if (!subKey) return ERROR_INVALID_PARAMETER;
  DWORD err = Descend(base, subKey, k);
  if (err) return static_cast<LSTATUS>(err);
  k.view = ViewOf(access, base.view);
  std::string fold = FoldPath(k.parts);
  // The roots and HKEY_USERS itself cannot be deleted.
  if (k.hive == Hive::UsersRoot || fold.empty()) return ERROR_ACCESS_DENIED;
  int where = Where(k, fold);
  if (where == 0) return ERROR_FILE_NOT_FOUND;
  // A key with sub-keys in either file is kept; RegDeleteTreeW is the call that removes whole
  // trees.
  if (!Children(k, fold).empty()) return ERROR_ACCESS_DENIED;
  return static_cast<LSTATUS>(DeleteRows(DbOf(k, where, true), k, fold, true, true, false));
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// winplat

namespace winplat {

// Empty when the application data folder is not known, and the user hive then reads as empty and
// refuses writes.
std::string RegistryUserFile() {
  std::string appdata = SpecialFolder(CSIDL_APPDATA, false);
  if (appdata.empty()) return std::string();
  return appdata + "/Zenvoro/registry/user.db";
}

std::string RegistryMachineFile() {
  // A non-empty variable names the file outright and comes before the installed place. It is read
  // at every call, so a change takes effect with the next registry access.
  const char* env = std::getenv("TAVLEN_MACHINE_REGISTRY");
  if (env && *env) return env;
  std::string prefix = SpecialFolder(CSIDL_PROGRAM_FILES, false);
  if (prefix.empty()) prefix = "/usr/local";
  return prefix + "/etc/Zenvoro/machine.db";
}

std::string RegistryVolatileFile() {
  std::string run = RuntimeFolder();
  if (run.empty()) return std::string();
  return run + "/registry-volatile.db";
}

// Made from the Unix user id: 1000 gives S-1-22-1-1000. Descend and Children both use it, so the
// name listed under HKEY_USERS is the one that can be opened.
std::wstring CurrentUserSidString() {
  return L"S-1-22-1-" + std::to_wstring(static_cast<unsigned long>(getuid()));
}

// Closes the connections; the next call opens the files again. Key handles stay valid, as they
// hold no connection, but pointers from GetDb die here.
void RegistryCloseFiles() {
  std::lock_guard<std::mutex> lock(g_dbsMutex);
  for (auto& e : g_dbs) {
    // Waits for a read or transaction still running on this connection.
    std::lock_guard<std::mutex> l(e.second->mu);
    sqlite3_close_v2(e.second->db);
    // Cleared so that the destructor, run by g_dbs.clear(), does not close it a second time.
    e.second->db = nullptr;
  }
  g_dbs.clear();
  g_retired.clear();
}

}  // namespace winplat

// -------------------------------------------------------------------------------------------------
// Win32-style entry points

static std::wstring W(const wchar_t* s) { return s ? std::wstring(s) : std::wstring(); }
// Null becomes empty text here as in W, so a null value name means the default value and a null
// sub-key the handle's own key.
static std::wstring A(const char* s) { return s ? FromUtf8(s) : std::wstring(); }

LSTATUS RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD, REGSAM access, PHKEY result) {
  std::wstring s = W(subKey);
  return OpenKey(key, &s, access, result);
}

LSTATUS RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM access, PHKEY result) {
  std::wstring s = A(subKey);
  return OpenKey(key, &s, access, result);
}

// Asks for full access, which includes writing, so a machine key opens this way only for a user
// who may write the machine file.
LSTATUS RegOpenKeyW(HKEY key, const wchar_t* subKey, PHKEY result) {
  return RegOpenKeyExW(key, subKey, 0, KEY_ALL_ACCESS, result);
}

LSTATUS RegCreateKeyExW(HKEY key, const wchar_t* subKey, DWORD, wchar_t*, DWORD options,
                        REGSAM access, SECURITY_ATTRIBUTES*, PHKEY result, DWORD* disposition) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  std::wstring s = W(subKey);
  return CreateKey(key, &s, options, access, result, disposition);
}

LSTATUS RegCreateKeyExA(HKEY key, const char* subKey, DWORD, char*, DWORD options, REGSAM access,
                        SECURITY_ATTRIBUTES*, PHKEY result, DWORD* disposition) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  std::wstring s = A(subKey);
  return CreateKey(key, &s, options, access, result, disposition);
}

// Makes a persistent key. Unlike the Ex forms it takes a null sub-key, which gives a further
// handle to the key itself.
LSTATUS RegCreateKeyW(HKEY key, const wchar_t* subKey, PHKEY result) {
  std::wstring s = W(subKey);
  return CreateKey(key, &s, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, result, nullptr);
}

LSTATUS RegCloseKey(HKEY key) {
  KeyObj dummy;
  // Predefined keys have no object to free, so closing one does nothing and succeeds.
  if (Predefined(key, dummy)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(g_handlesMutex);
  KeyObj* k = reinterpret_cast<KeyObj*>(key);
  auto it = g_handles.find(k);
  // A handle closed twice is no longer in the set and is turned away before its memory is touched.
  if (it == g_handles.end()) return ERROR_INVALID_HANDLE;
  g_handles.erase(it);
  k->magic = 0;
  delete k;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, const wchar_t* valueName, DWORD*, DWORD* type, BYTE* data,
                         DWORD* size) {
  return QueryValue(key, W(valueName), type, data, size, true);
}

LSTATUS RegQueryValueExA(HKEY key, const char* valueName, DWORD*, DWORD* type, BYTE* data,
                         DWORD* size) {
  return QueryValue(key, A(valueName), type, data, size, false);
}

LSTATUS RegSetValueExW(HKEY key, const wchar_t* valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD size) {
  // Null data with size 0 is allowed and stores an empty value.
  if (!data && size) return ERROR_INVALID_PARAMETER;
  return SetValue(key, W(valueName), type, StoredFromW(type, data, size));
}

LSTATUS RegSetValueExA(HKEY key, const char* valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD size) {
  if (!data && size) return ERROR_INVALID_PARAMETER;
  return SetValue(key, A(valueName), type, StoredFromA(type, data, size));
}

LSTATUS RegDeleteValueW(HKEY key, const wchar_t* valueName) {
  return DeleteValue(key, W(valueName));
}

LSTATUS RegDeleteValueA(HKEY key, const char* valueName) { return DeleteValue(key, A(valueName)); }

LSTATUS RegDeleteKeyW(HKEY key, const wchar_t* subKey) { return DeleteKey(key, subKey, 0); }

LSTATUS RegDeleteKeyA(HKEY key, const char* subKey) {
  // Must come before the conversion: A() would turn null into empty text, and DeleteKey would then
  // delete the handle's own key.
  if (!subKey) return ERROR_INVALID_PARAMETER;
  std::wstring s = A(subKey);
  return DeleteKey(key, s.c_str(), 0);
}

// Of the access bits just the two view flags matter here; without them the view of the handle
// applies.
LSTATUS RegDeleteKeyExW(HKEY key, const wchar_t* subKey, REGSAM access, DWORD) {
  return DeleteKey(key, subKey, access);
}

// With a sub-key, that key goes together with all below it. With null or empty text, the handle's
// key stays and loses its values and sub-keys.
LSTATUS RegDeleteTreeW(HKEY key, const wchar_t* subKey) {
  KeyObj base, k;
  if (!Resolve(key, base)) return ERROR_INVALID_HANDLE;
  DWORD err = Descend(base, subKey, k);
  if (err) return static_cast<LSTATUS>(err);
  if (k.hive == Hive::UsersRoot) return ERROR_ACCESS_DENIED;
  std::string fold = FoldPath(k.parts);
  bool withSelf = subKey && *subKey && !fold.empty();
  if (Where(k, fold) == 0) return ERROR_FILE_NOT_FOUND;
  // Both files are cleared, as a persistent key can have volatile children. These are two
  // transactions: if the second fails, the volatile rows are gone already. When both fail, the
  // hive file's error is the one returned.
  DWORD e1 = DeleteRows(GetDb(FileKind::Volatile, false), k, fold, withSelf, true, true);
  DWORD e2 = DeleteRows(GetDb(PersistentFile(k), false), k, fold, withSelf, true, true);
  return static_cast<LSTATUS>(e2 ? e2 : e1);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD*, wchar_t*,
                      DWORD* classLength, FILETIME* lastWriteTime) {
  KeyObj k;
  std::string fold;
  int where;
  DWORD err = UseKey(key, KEY_ENUMERATE_SUB_KEYS, k, fold, where);
  if (err) return static_cast<LSTATUS>(err);
  if (!name || !nameLength) return ERROR_INVALID_PARAMETER;
  // The list is read anew at each call, so deleting a key shifts the indexes after it. A caller
  // that deletes while enumerating should go from the last index down or keep asking for index 0.
  std::vector<Child> children = Children(k, fold);
  if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
  const std::wstring& n = children[index].name;
  // The capacity counts the NUL, the length returned does not: "Tools" needs 6 and reports 5. When
  // the buffer is too small, the needed 6 is reported.
  if (n.size() + 1 > *nameLength) {
    *nameLength = static_cast<DWORD>(n.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::wmemcpy(name, n.c_str(), n.size() + 1);
  *nameLength = static_cast<DWORD>(n.size());
  if (classLength) *classLength = 0;
  if (lastWriteTime) {
    int64_t ft = NowFileTime();
    lastWriteTime->dwLowDateTime = static_cast<DWORD>(ft);
    lastWriteTime->dwHighDateTime = static_cast<DWORD>(ft >> 32);
  }
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD*, DWORD* type,
                      BYTE* data, DWORD* size) {
  KeyObj k;
  std::string fold;
  int where;
  DWORD err = UseKey(key, KEY_QUERY_VALUE, k, fold, where);
  if (err) return static_cast<LSTATUS>(err);
  if (!name || !nameLength) return ERROR_INVALID_PARAMETER;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::vector<Value> values = Values(k, fold, where);
  if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = values[index];
  if (v.name.size() + 1 > *nameLength) {
    *nameLength = static_cast<DWORD>(v.name.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::wmemcpy(name, v.name.c_str(), v.name.size() + 1);
  *nameLength = static_cast<DWORD>(v.name.size());
  if (type) *type = v.type;
  // Name, length and type are already filled in if this answers ERROR_MORE_DATA. As *nameLength
  // now holds the length without the NUL, the caller must set it back to the capacity before
  // trying again.
  return CopyOut(CallerFromStoredW(v.type, v.stored), data, size);
}

LSTATUS RegQueryInfoKeyW(HKEY key, wchar_t* keyClass, DWORD* classLength, DWORD*, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values,
                         DWORD* maxValueNameLength, DWORD* maxValueLength,
                         DWORD* securityDescriptor, FILETIME* lastWriteTime) {
  KeyObj k;
  std::string fold;
  int where;
  // No right is asked for, so any open handle will do as long as its key still exists.
  DWORD err = UseKey(key, 0, k, fold, where);
  if (err) return static_cast<LSTATUS>(err);
  std::vector<Child> children = Children(k, fold);
  std::vector<Value> vals = Values(k, fold, where);
  if (keyClass && classLength && *classLength) keyClass[0] = 0;
  if (classLength) *classLength = 0;
  if (subKeys) *subKeys = static_cast<DWORD>(children.size());
  // Name lengths are in characters without the NUL, so a caller adds one when it sizes a buffer
  // for the enumeration calls.
  if (maxSubKeyLength) {
    size_t m = 0;
    for (auto& c : children) m = std::max(m, c.name.size());
    *maxSubKeyLength = static_cast<DWORD>(m);
  }
  if (maxClassLength) *maxClassLength = 0;
  if (values) *values = static_cast<DWORD>(vals.size());
  if (maxValueNameLength || maxValueLength) {
    size_t mn = 0, md = 0;
    for (auto& v : vals) {
      mn = std::max(mn, v.name.size());
      // Measured in the caller's wide form, not as stored: text of 6 stored bytes counts as 12,
      // the size RegEnumValueW will ask for.
      md = std::max(md, CallerFromStoredW(v.type, v.stored).size());
    }
    if (maxValueNameLength) *maxValueNameLength = static_cast<DWORD>(mn);
    if (maxValueLength) *maxValueLength = static_cast<DWORD>(md);
  }
  if (securityDescriptor) *securityDescriptor = 0;
  if (lastWriteTime) {
    int64_t ft = NowFileTime();
    lastWriteTime->dwLowDateTime = static_cast<DWORD>(ft);
    lastWriteTime->dwHighDateTime = static_cast<DWORD>(ft >> 32);
  }
  return ERROR_SUCCESS;
}

namespace winplat {

// Makes the key if needed and writes its texts as REG_SZ. A failed value does not stop the later
// ones, and there is no rollback: false can mean that some were written.
bool RegWriteTextKey(HKEY root, const std::wstring& path, const std::wstring& value,
                     const std::vector<std::pair<std::wstring, std::wstring>>& named) {
  HKEY key = nullptr;
  if (RegCreateKeyW(root, path.c_str(), &key) != ERROR_SUCCESS) return false;
  bool ok = true;
  auto put = [&](const wchar_t* name, const std::wstring& text) {
    // The call stands before "&& ok" so that it runs even after an earlier failure. The size
    // includes the terminating NUL, which is stored with the text.
    ok = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
         ok;
  };
  // An empty default text is not written, so a default value from before stays as it was.
  if (!value.empty()) put(nullptr, value);
  for (const auto& v : named) put(v.first.c_str(), v.second);
  RegCloseKey(key);
  return ok;
}

// Failures are ignored, and a missing key is fine. With a non-empty path the first call already
// removes the key itself; with an empty one it just clears the key that root names, and the second
// call deletes it unless it is a hive's root.
void RegRemoveKeyTree(HKEY root, const std::wstring& path) {
  RegDeleteTreeW(root, path.c_str());
  RegDeleteKeyW(root, path.c_str());
}

}  // namespace winplat
