/*
 * Stores lists of sub-paths per directory key in one SQLite file per account, in two layouts.
 * CFilterHelperDB keeps all rows in a single table and guards its row operations with a recursive
 * lock; CFilterPathDB first turns the key into a number through the index table and then works on
 * the table of that number. Init must succeed before rows can be read or written, and without an
 * open database these operations return 0. In both classes update is a delete followed by an
 * insert, and an empty key is replaced by the main path first.
 */
#include "common/FilterPathDb.h"

#include <sqlite3.h>

#include <cerrno>

#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"
#include "common/ConfigBase.h"
#include "common/DataBaseAdapter.h"
#include "common/DeviceDbOps.h"
#include "common/SharedConstants.h"

namespace VurUrar {

const std::wstring CFilterHelperDB::g_strMainPath = SharedNames::kFilterMainPath;
const std::wstring CFilterHelperDB::g_strPathTable = SharedNames::kFilterPathTable;
const std::wstring CFilterPathDB::g_strMainPath = SharedNames::kFilterMainPath;
const std::wstring CFilterPathDB::g_strIndexTable = SharedNames::kFilterIndexTable;

namespace {

// "<data folder>/<uin>/DirBackup.db3", the folders created when missing; null on failure.  A
// missing file is made with freshSchema, when given, before it is opened.
sqlite3* OpenFilterDatabase(uint64_t uin, const std::wstring& freshSchema = std::wstring()) {
  const std::wstring data = CConfigBase::GetTavlenUserDataPath();
  if (data.empty()) return nullptr;
  const std::string folder = DiskUtil::Utf8FromWS(data) + "/" + std::to_string(uin);
  // A failed creation is accepted when the path exists by then, as when another process made the
  // folder between the two checks.
  if (!DiskUtil::IsDirectoryPath(folder) && !DiskUtil::MakePrivateFolder(folder) &&
      !DiskUtil::PathExists(folder)) {
    return nullptr;
  }
  // The sync service and the UI share the file: the opening waits for the other's lock.
  return devicedb::OpenPath(folder + "/DirBackup.db3", nullptr, freshSchema);
}

// Values travel as bound parameters, apart from the SQL text, so quotes in a path need no
// escaping.
int Run(sqlite3* db, const std::wstring& sql, const std::vector<std::wstring>& params = {}) {
  CDataBaseAdapter adapter(CDataBaseAdapter::kNone);
  return adapter.ExecSqlite3(db, sql, params, nullptr);
}

}  // namespace

// ---- CFilterHelperDB -------------------------------------------------------------------

CFilterHelperDB::CFilterHelperDB() = default;

CFilterHelperDB::~CFilterHelperDB() { devicedb::Close(m_pDB); }

namespace {

// Used both for a new file and for repairing an existing one, so the two cannot drift apart in
// layout.
std::wstring PathTableSql() {
  return L"create table " + CFilterHelperDB::g_strPathTable + L"(path TEXT,subPath TEXT);";
}

}  // namespace

// SQLITE_OK is 0, so the status has to be turned round into this class's 1 for success.
int CFilterHelperDB::EnsurePathTable() {
  return CDataBaseAdapter::EnsureTable(m_pDB, g_strPathTable, {L"path", L"subPath"},
                                       PathTableSql()) == SQLITE_OK
             ? 1
             : 0;
}

// Closes any earlier database first, so it can be called again to switch accounts. The schema
// passed to the opening serves a new file; EnsurePathTable then covers a file that exists without
// a usable table.
int CFilterHelperDB::Init(uint64_t uin) {
  devicedb::Close(m_pDB);
  m_pDB = OpenFilterDatabase(uin, PathTableSql());
  if (!m_pDB) return 0;
  return EnsurePathTable();
}

void CFilterHelperDB::Uninit() { devicedb::Close(m_pDB); }

int CFilterHelperDB::del(std::wstring path) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_pDB) return 0;
  if (path.empty()) path = g_strMainPath;
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  int ok = 0;
  // A delete that matches no row also ends in SQLITE_DONE, so removing an unknown key counts as
  // success.
  if (a.Sqlite3Prepare(m_pDB, L"delete from " + g_strPathTable + L" where path = ?") == SQLITE_OK &&
      a.Sqlite3Bind(path) == SQLITE_OK) {
    ok = a.Sqlite3Step() == SQLITE_DONE ? 1 : 0;
  }
  a.Sqlite3FinalizeStmt();
  return ok;
}

// Adds to the rows already present and does not look for duplicates; replacing them is the job of
// update. The table is checked before the empty-list exit, so an empty list still reports a table
// that cannot be had.
int CFilterHelperDB::insert(std::wstring path, std::vector<std::wstring>& subPaths) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_pDB) return 0;
  if (path.empty()) path = g_strMainPath;
  if (!EnsurePathTable()) return 0;
  if (subPaths.empty()) return 1;
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  int ok = 1;
  // No transaction is opened here, so the rows are stored one by one: if the third of five fails,
  // the first two remain and the result is 0.
  for (const std::wstring& sub : subPaths) {
    if (a.Sqlite3Prepare(m_pDB, L"insert into " + g_strPathTable + L" values(?,?);") != SQLITE_OK ||
        a.Sqlite3Bind(path) != SQLITE_OK || a.Sqlite3Bind(sub) != SQLITE_OK ||
        a.Sqlite3Step() != SQLITE_DONE) {
      ok = 0;  // the rows added so far stay
      break;
    }
  }
  a.Sqlite3FinalizeStmt();
  return ok;
}

// A key without rows and a failed query both give 0, so the result alone does not tell them apart.
int CFilterHelperDB::select(std::wstring path, std::vector<std::wstring>& subPaths) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_pDB) return 0;
  if (path.empty()) path = g_strMainPath;
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  int found = 0;
  if (a.Sqlite3Prepare(m_pDB, L"select * from " + g_strPathTable + L" where path = ?;") ==
          SQLITE_OK &&
      a.Sqlite3Bind(path) == SQLITE_OK) {
    while (a.Sqlite3Step() == SQLITE_ROW) {
      std::wstring key, sub;
      // Columns are read in order, so the key is fetched and dropped to reach the sub-path behind
      // it.
      a.Sqlite3ColumnString(key);
      a.Sqlite3ColumnString(sub);
      subPaths.push_back(sub);
      found = 1;
    }
  }
  a.Sqlite3FinalizeStmt();
  return found;
}

// The lock is held across both steps so that no other thread using this object sees the key
// without its rows; del and insert lock again, which is why the mutex is recursive. The result is
// that of insert alone.
int CFilterHelperDB::update(std::wstring path, std::vector<std::wstring>& subPaths) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  del(path);
  return insert(path, subPaths);
}

// ---- CFilterPathDB ---------------------------------------------------------------------

CFilterPathDB::CFilterPathDB() = default;

CFilterPathDB::~CFilterPathDB() { devicedb::Close(m_pDB); }

// No schema is passed: the index table is made by getAvailableTableIndex when the first number is
// needed, and the numbered tables by insert.
int CFilterPathDB::Init(uint64_t uin) {
  devicedb::Close(m_pDB);
  m_pDB = OpenFilterDatabase(uin);
  return m_pDB ? 1 : 0;
}

void CFilterPathDB::Uninit() { devicedb::Close(m_pDB); }

std::wstring CFilterPathDB::ConvertTableName(uint32_t index) {
  return L"Table" + std::to_wstring(index);
}

// Zero can mean "not found" because numbering starts at 1. index is written on success alone.
int CFilterPathDB::selectIndex(const std::wstring& path, uint32_t& index) {
  int number = 0;
  CDataBaseAdapter a(CDataBaseAdapter::kInt);
  if (a.ExecSqlite3(m_pDB, L"select table_index from " + g_strIndexTable + L" where path = ?;",
                    {path}, &number) != SQLITE_OK ||
      number == 0) {
    return 0;
  }
  index = static_cast<uint32_t>(number);
  return 1;
}

// Takes one more than the highest number in use: 1, 2 and 5 give 6, so gaps are not refilled. A
// newly created index table has no rows and starts at 1.
int CFilterPathDB::getAvailableTableIndex(uint32_t& index) {
  const std::wstring maxSql = L"select max(table_index) from " + g_strIndexTable;
  int highest = 0;
  CDataBaseAdapter a(CDataBaseAdapter::kInt);
  if (a.ExecSqlite3(m_pDB, maxSql, &highest) != SQLITE_OK) {
    // Only a missing or malformed index table is built anew; a busy one keeps its numbers.
    if (CDataBaseAdapter::EnsureTable(
            m_pDB, g_strIndexTable, {L"path", L"table_index"},
            L"create table " + g_strIndexTable + L"(path TEXT,table_index INT);") != SQLITE_OK) {
      return 0;
    }
    // The query is run once more after the repair, because EnsureTable may have found a sound
    // table that already holds numbers.
    highest = 0;
    if (a.ExecSqlite3(m_pDB, maxSql, &highest) != SQLITE_OK) return 0;
  }
  index = static_cast<uint32_t>(highest) + 1;
  return 1;
}

// The number is handed over as text; the column's INT type makes SQLite store it as an integer.
// max() needs that, since as text "9" would rank above "10".
int CFilterPathDB::insertIndexTable(const std::wstring& path, uint32_t index) {
  return Run(m_pDB, L"insert into " + g_strIndexTable + L" values(?, ?);",
             {path, std::to_wstring(index)}) == SQLITE_OK
             ? 1
             : 0;
}

int CFilterPathDB::delIndex(const std::wstring& path) {
  return Run(m_pDB, L"delete from " + g_strIndexTable + L" where path = ?;", {path}) == SQLITE_OK
             ? 1
             : 0;
}

// Looks the key up first and allocates a number only when there is none, so a known key keeps its
// table.
int CFilterPathDB::getIndexOfTable(const std::wstring& path, uint32_t& index) {
  index = 0;
  if (selectIndex(path, index)) return 1;
  if (!getAvailableTableIndex(index)) return 0;
  return insertIndexTable(path, index);
}

// select and del come through here too, so asking for an unknown key also records a number for it,
// while its table appears only with the first insert.
std::wstring CFilterPathDB::GetTableName(const std::wstring& path) {
  uint32_t index = 0;
  if (!getIndexOfTable(path, index)) return std::wstring();
  return ConvertTableName(index);
}

void CFilterPathDB::ParameterCheck(std::wstring& value) { CDataBaseAdapter::DoubleQuotes(value); }

int CFilterPathDB::insert(std::wstring path, std::vector<std::wstring>& values) {
  if (!m_pDB) return 0;
  if (path.empty()) path = g_strMainPath;
  const std::wstring table = GetTableName(path);
  if (table.empty()) return 0;
  // The table name is joined into the SQL because names cannot be bound; it consists of a fixed
  // word and a number, never of text from the path. SQLite does not enforce the length in
  // varchar(2), so longer values are stored whole.
  if (CDataBaseAdapter::EnsureTable(
          m_pDB, table, {L"path"}, L"create table " + table + L"(path varchar(2));") != SQLITE_OK) {
    return 0;
  }
  for (std::wstring& value : values) {
    // Copied before ParameterCheck changes the caller's string: "it's" is stored as it is, while
    // the caller gets "it''s" back.
    const std::wstring stored = value;
    ParameterCheck(value);
    if (Run(m_pDB, L"insert into " + table + L" values(?);", {stored}) != SQLITE_OK) return 0;
  }
  return 1;
}

// Each row arrives as a vector of its columns. A key whose table was never made gives 0, whereas
// an emptied table gives 1 with no rows.
int CFilterPathDB::select(std::wstring path, std::vector<std::vector<std::wstring>>& rows) {
  if (!m_pDB) return 0;
  if (path.empty()) path = g_strMainPath;
  const std::wstring table = GetTableName(path);
  if (table.empty()) return 0;
  CDataBaseAdapter a(CDataBaseAdapter::kVector);
  return a.ExecSqlite3(m_pDB, L"select * from " + table + L";", &rows) == SQLITE_OK ? 1 : 0;
}

// Empties the table but keeps it and its index entry, so the key has the same number when it is
// filled again.
int CFilterPathDB::del(std::wstring path) {
  if (!m_pDB) return 0;
  if (path.empty()) path = g_strMainPath;
  const std::wstring table = GetTableName(path);
  if (table.empty()) return 0;
  return Run(m_pDB, L"delete from " + table) == SQLITE_OK ? 1 : 0;
}

// The result of del is ignored on purpose of order: for a new key it fails because the table does
// not exist yet, and insert then creates it under the number that del had allocated.
int CFilterPathDB::update(std::wstring path, std::vector<std::wstring>& values) {
  del(path);
  return insert(path, values);
}

}  // namespace VurUrar
