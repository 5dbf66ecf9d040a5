#include "platform/win/sqlite_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/win/file_api.h"

namespace winplat {

namespace {

// The temporary names: "<file>.new-<pid>-<n>", and SQLite's own files beside one of them.
const char kTempMark[] = ".new-";
const char* const kSideSuffixes[] = {"", "-journal", "-wal", "-shm"};

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void RemoveTemp(const std::string& temp) {
  for (const char* suffix : kSideSuffixes) unlink((temp + suffix).c_str());
}

// Removes what a process that has ended left while making `path`.  A name whose process still
// runs, or whose owner cannot be told, is left alone.
void RemoveLeftovers(const std::string& path) {
  const std::string folder = FolderOf(path);
  const std::string prefix = NameOf(path) + kTempMark;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* digits = name + prefix.size();
    char* end = nullptr;
    errno = 0;
    const long pid = strtol(digits, &end, 10);
    if (end == digits || *end != '-' || errno != 0 || pid <= 0) continue;
    if (pid == static_cast<long>(getpid())) continue;  // another thread of this process
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    unlinkat(dirfd(dir), name, 0);
  }
  closedir(dir);
}

bool SyncPath(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Builds the file at `temp` (already created, empty) with no syncs: nobody else knows it.
bool Build(const std::string& temp, const std::function<bool(sqlite3*)>& build,
           SqliteJournal journal) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(db);
    return false;
  }
  bool ok = Exec(db, "PRAGMA synchronous=OFF;");
  if (ok && journal == SqliteJournal::kWal) {
    // The header's mode bytes are what a later PRAGMA journal_mode=WAL would write in place.
    sqlite3_stmt* st = nullptr;
    ok = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL;", -1, &st, nullptr) == SQLITE_OK &&
         sqlite3_step(st) == SQLITE_ROW &&
         strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal") == 0;
    sqlite3_finalize(st);
  } else if (ok) {
    ok = Exec(db, "PRAGMA journal_mode=OFF;");
  }
  ok = ok && build(db);
  // Closing the last connection moves the log's pages into the file and removes the log.
  return sqlite3_close(db) == SQLITE_OK && ok;
}

}  // namespace

int CheckSqliteFiles(const std::string& path, std::string* culprit, LinkRule links) {
  for (const char* suffix : kSideSuffixes) {
    const std::string file = path + suffix;
    struct stat st;
    const int found = links == kFollow ? stat(file.c_str(), &st) : lstat(file.c_str(), &st);
    if (found != 0 || S_ISREG(st.st_mode)) continue;
    if (culprit) *culprit = file;
    return EINVAL;
  }
  return 0;
}

bool MakeSqliteFile(const std::string& path, const char* schemaSql, SqliteJournal journal,
                    mode_t mode) {
  return MakeSqliteFile(
      path, [schemaSql](sqlite3* db) { return Exec(db, schemaSql); }, journal, mode);
}

bool MakeSqliteFile(const std::string& path, const std::function<bool(sqlite3*)>& build,
                    SqliteJournal journal, mode_t mode) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return false;
  RemoveLeftovers(path);
  static std::atomic<unsigned> counter{0};
  const std::string temp =
      path + kTempMark + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  const int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  close(fd);
  if (!Build(temp, build, journal) || !SyncPath(temp, O_RDONLY)) {
    RemoveTemp(temp);
    return false;
  }
  if (!MoveFileExA(temp.c_str(), path.c_str(), 0)) {
    const int why = errno;
    RemoveTemp(temp);
    return why == EEXIST;  // another process made it first: both use that one
  }
  // The name lasts once the folder does; until then a power loss leaves no file, made again.
  SyncPath(FolderOf(path), O_RDONLY | O_DIRECTORY);
  return true;
}

}  // namespace winplat
