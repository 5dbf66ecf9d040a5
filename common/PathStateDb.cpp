/*
 * Reads the sync state of files, per folder, from two SQLite databases opened read-only: a journal
 * and a baseline. Open creates or reuses the folder's entry, which holds both connections, and has
 * to succeed before QueryPathState can read through them. The queries load whole tables into a map
 * from lower-cased path to show status, and one form also works out the difference from an earlier
 * map. Closing an entry leaves it in the list, ready for another Open.
 */
#include "common/PathStateDb.h"

#include <sqlite3.h>

#include <ctime>

#include "base/DiskUtilString.h"
#include "common/DataBaseAdapter.h"
#include "common/DiskLog.h"
#include "common/SharedConstants.h"
#include "platform/win/clock.h"
#include "platform/win/sqlite_file.h"

namespace VurUrar {

const std::wstring CPathStateDB::g_strSyncJourFileName = SharedNames::kSyncJourFileName;
const std::wstring CPathStateDB::g_strSyncJourTableName = SharedNames::kSyncJourTableName;
const std::wstring CPathStateDB::g_strDbBaselineFileName = SharedNames::kDbBaselineFileName;
const std::wstring CPathStateDB::g_strDbBaselineTableName = SharedNames::kDbBaselineTableName;

namespace {

// The C runtime's lower-casing in the default locale: only A to Z change.
void LowerAscii(std::wstring& text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  }
}

// Closes one connection; a busy connection has its statements finalized for the next pass.
bool CloseConnection(sqlite3*& db, const wchar_t* failure) {
  if (!db) return true;
  // SQLite refuses to close a connection that still has unfinalized statements and leaves it open,
  // so the pointer is cleared only on SQLITE_OK.
  const int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) {
    db = nullptr;
    return true;
  }
  // Asking for the statement after null gives the first one left, so the loop ends when none
  // remain. The result is still false: the caller's next pass does the closing.
  if (rc == SQLITE_BUSY) {
    while (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(st);
  }
  TAVLOG(1, L"TAVLEN_OVERLAY", failure, rc);
  return false;
}

// Reads a table whole ("select * from <table>;"), handing each row to the reader.  An empty
// table is a successful read; a failed prepare or first step is logged under the label.
template <typename RowReader>
bool ReadWhole(sqlite3* db, const std::wstring& table, const wchar_t* label, RowReader read) {
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  int rc = a.Sqlite3Prepare(db, L"select * from " + table + L";");
  if (rc != SQLITE_OK) {
    TAVLOG(1, L"TAVLEN_OVERLAY", L"%ls Prepare failed(%d)", label, rc);
    a.Sqlite3FinalizeStmt();
    return false;
  }
  rc = a.Sqlite3Step();
  // The first step is apart from the loop to tell an empty table (SQLITE_DONE, true) from an error
  // (false); both are logged.
  if (rc != SQLITE_ROW) {
    TAVLOG(1, L"TAVLEN_OVERLAY", L"%ls Step failed(%d)", label, rc);
    a.Sqlite3FinalizeStmt();
    return rc == SQLITE_DONE;
  }
  // The first row is already current here, so it is read before the next step.
  do {
    read(a);
  } while (a.Sqlite3Step() == SQLITE_ROW);
  a.Sqlite3FinalizeStmt();
  return true;
}

}  // namespace

CPathStateDB::PathDBStruct::~PathDBStruct() { Close(); }

// Tries both connections in each pass, so that one that stays busy does not hold up the other.
// With a second's sleep after each failed pass, the caller may be blocked for about five seconds;
// m_bOpen ends false either way.
void CPathStateDB::PathDBStruct::Close() {
  for (int pass = 0; pass < 5; ++pass) {
    CloseConnection(m_pBaseline, L"Close base sqlite3 failed(%d)");
    CloseConnection(m_pSyncJour, L"Close syncJour sqlite3 failed(%d)");
    if (!m_pBaseline && !m_pSyncJour) {
      m_bOpen = false;
      return;
    }
    Sleep(1000);
  }
  m_bOpen = false;
  TAVLOG(1, L"TAVLEN_OVERLAY", L"Close sqlite3 result failed");
}

CPathStateDB::CPathStateDB() = default;

CPathStateDB::~CPathStateDB() {
  close();
  m_vecPathDB.clear();
}

// Compares the folder text exactly: another case or a missing trailing separator counts as a
// different folder.
std::shared_ptr<CPathStateDB::PathDBStruct> CPathStateDB::GetPathDB(
    const std::wstring& folder) const {
  for (const auto& entry : m_vecPathDB) {
    if (entry->m_strFolder == folder) return entry;
  }
  return nullptr;
}

bool CPathStateDB::Open(const std::wstring& folder) {
  std::shared_ptr<PathDBStruct> entry = GetPathDB(folder);
  if (!entry) {
    entry = std::make_shared<PathDBStruct>();
    m_vecPathDB.push_back(entry);
  }
  entry->m_strFolder = folder;
  std::string jour, base;
  // The names are joined as they are, with no separator put between them.
  DiskUtil::WCharToMByte(folder + g_strSyncJourFileName, jour);
  DiskUtil::WCharToMByte(folder + g_strDbBaselineFileName, base);
  // Read-only with a shared cache for these connections; the process-wide cache mode of the
  // other SQLite users of the process is left as it is.
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_SHAREDCACHE;
  struct Target {
    const std::string* path;
    sqlite3** db;
  } targets[] = {{&jour, &entry->m_pSyncJour}, {&base, &entry->m_pBaseline}};
  for (const Target& t : targets) {
    if (*t.db) {
      sqlite3_close(*t.db);
      *t.db = nullptr;
    }
    // The engine's files: a FIFO in the place of one would hold SQLite's first read for ever.
    if (winplat::CheckSqliteFiles(*t.path) != 0 ||
        sqlite3_open_v2(t.path->c_str(), t.db, flags, nullptr) != SQLITE_OK) {
      // SQLite usually hands out a connection even when opening fails, and its message must be
      // read before close releases it. When the file check fails there is no connection, hence no
      // message.
      if (*t.db) {
        const std::wstring error = DiskUtil::Utf8ToWS(sqlite3_errmsg(*t.db));
        TAVLOG(1, L"DiskLog", L"\u65e0\u6cd5\u6253\u5f00\u6570\u636e\u5e93: %ls", error.c_str());
      }
      // Also releases the journal connection when it is the baseline that failed, so the folder is
      // never left half open.
      close(folder);
      return false;
    }
  }
  entry->m_bOpen = true;
  return true;
}

bool CPathStateDB::IsOpen(const std::wstring& folder) const {
  std::shared_ptr<PathDBStruct> entry = GetPathDB(folder);
  return entry && entry->m_bOpen;
}

// Gives 0 for a record value without a show status.
int CPathStateDB::SyncStatusToShowStatus(int record) {
  int status = 0;
  SyncStatusToShowStatus(record, status);
  return status;
}

// Leaves status untouched when it returns false, so callers set it beforehand.
bool CPathStateDB::SyncStatusToShowStatus(int record, int& status) {
  switch (record) {
    case 20: status = 1; return true;
    case 30: status = 2; return true;
    case 50: status = 4; return true;
    default: return false;
  }
}

bool CPathStateDB::QueryBaseline(sqlite3* db, PathMap& paths) {
  if (!db) return false;
  return ReadWhole(db, g_strDbBaselineTableName, L"SyncBaseline", [&paths](CDataBaseAdapter& a) {
    std::wstring path;
    a.Sqlite3ColumnString(path);
    LowerAscii(path);
    paths[path] = 2;  // every baseline row is complete
  });
}

bool CPathStateDB::QueryJour(sqlite3* db, PathMap& paths) {
  if (!db) return false;
  TAVLOG(1, L"SHELL", L"QueryPathState start");
  // Rows whose record has no show status are skipped: 20 stores 1, while 40 adds nothing and
  // leaves an existing entry for the path alone.
  return ReadWhole(db, g_strSyncJourTableName, L"SyncJour", [&paths](CDataBaseAdapter& a) {
    std::wstring path;
    int record = 0;
    a.Sqlite3ColumnString(path);
    a.Sqlite3ColumnInt(record);
    int status = 0;
    if (SyncStatusToShowStatus(record, status)) {
      LowerAscii(path);
      paths[path] = status;
    }
  });
}

bool CPathStateDB::QueryPathState(const std::wstring& folder, PathMap& paths) {
  std::shared_ptr<PathDBStruct> entry = GetPathDB(folder);
  if (!entry || !entry->m_pSyncJour || !entry->m_pBaseline) return false;
  const clock_t start = clock();
  const bool jour = QueryJour(entry->m_pSyncJour, paths);
  if (!jour) TAVLOG(1, L"SHELL", L"QueryJour failed");
  const bool base = QueryBaseline(entry->m_pBaseline, paths);
  if (!base) TAVLOG(1, L"SHELL", L"QueryBaseline failed");
  const int cost = static_cast<int>((clock() - start) * 1000 / CLOCKS_PER_SEC);
  TAVLOG(1, L"SHELL", L"QueryPathState cost (%d)ms", cost);
  // Nothing read is no answer.
  return jour || base;
}

bool CPathStateDB::QueryPathState(const std::wstring& folder, PathMap& current,
                                  const PathMap& previous, PathMap& changed) {
  std::shared_ptr<PathDBStruct> entry = GetPathDB(folder);
  if (!entry || !entry->m_pSyncJour || !entry->m_pBaseline) return false;
  // The baseline is read first so that the journal overrides it: a path complete in the baseline
  // (2) with journal record 20 ends as 1.
  const bool base = QueryBaseline(entry->m_pBaseline, current);
  if (!base) TAVLOG(1, L"SHELL", L"QueryBaseline failed");
  if (!QueryJour(entry->m_pSyncJour, current)) {
    TAVLOG(1, L"SHELL", L"QueryJour failed");
    return false;
  }
  // Both tables must have been read, or paths missing from the failed one would be reported as
  // gone.
  if (!base) return false;
  // gone starts as all earlier paths and loses those still present; fresh starts as all current
  // ones and loses the unchanged. With previous a=1, b=2, c=2 and current a=2, b=2, d=1, fresh
  // keeps a=2 and d=1, and gone keeps c=2.
  PathMap gone(previous);
  PathMap fresh(current);
  for (const auto& item : current) {
    auto old = previous.find(item.first);
    if (old == previous.end()) continue;
    gone.erase(item.first);
    if (old->second == item.second) fresh.erase(item.first);
  }
  for (const auto& item : fresh) changed[item.first] = item.second;
  // A vanished path is reported with its earlier status; only its absence from current shows that
  // it is gone.
  for (const auto& item : gone) changed[item.first] = item.second;
  return true;
}

// Returns true for an unknown folder too, and whether or not the connections could be closed.
bool CPathStateDB::close(const std::wstring& folder) {
  if (std::shared_ptr<PathDBStruct> entry = GetPathDB(folder)) entry->Close();
  return true;
}

bool CPathStateDB::close() {
  for (const auto& entry : m_vecPathDB) entry->Close();
  return true;
}

}  // namespace VurUrar
