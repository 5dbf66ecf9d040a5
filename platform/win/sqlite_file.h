#pragma once
// A new SQLite file made whole before its name appears.
//
// A database that SQLite creates in place costs a rollback journal's four syncs for its first
// commit (the journal twice, its folder, the file), and a write-ahead-log file one more commit
// for the switch of its header before its tables; each sync of a busy disk can take tens of
// milliseconds, and a start makes several such files.  Here the file is built under a
// temporary name beside it with no syncs at all (nothing in it is anyone's yet), synced once,
// moved to its name without replacing anything there, and its folder synced: two syncs, and a
// kill at any moment leaves either no file (made again at the next start) or the whole one.
//
//   if (!winplat::MakeSqliteFile(path, kSchema, winplat::SqliteJournal::kWal, 0600))
//     ...  // open it the ordinary way; SQLite makes it and says what fails
//
// Two processes making the same file at once: the first move wins, the other's copy is
// dropped and both open the winner's.  Paths are UTF-8.
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/win/file_api.h"

struct sqlite3;

namespace winplat {

enum class SqliteJournal {
  kRollback,  // the file keeps SQLite's default rollback journal
  kWal,       // the file's header records write-ahead logging, as PRAGMA journal_mode=WAL does
};

// Makes `path` holding `schemaSql` (run once, whole) when nothing is at `path`.  True when the
// file is there on return: made here, made meanwhile by another process, or there before.
// False when it could not be made (no folder, no space, a statement that fails); nothing of
// the attempt is left behind then.  Leftovers of a process killed while making one are
// removed by the next making of the same file.
bool MakeSqliteFile(const std::string& path, const char* schemaSql, SqliteJournal journal,
                    mode_t mode);
// The same with the file's first content written by `build` on the new file's connection (its
// rows bound as parameters); false from it drops the file.  It runs only when the file is made.
bool MakeSqliteFile(const std::string& path, const std::function<bool(sqlite3*)>& build,
                    SqliteJournal journal, mode_t mode);

// Whether a database of the system's own at `path` may be given to SQLite: the file and SQLite's
// files beside it (journal, write-ahead log, shared-memory index) are each absent or a regular
// file.  SQLite opens a FIFO in one of those places and then waits on its first read for ever.
// A link there is refused too, unless links are followed (a file named by a setting).  0, or
// EINVAL with the path at fault in *culprit.
int CheckSqliteFiles(const std::string& path, std::string* culprit = nullptr,
                     LinkRule links = kNoFollow);

}  // namespace winplat
