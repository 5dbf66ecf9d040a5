#include "common/DeviceDbOps.h"

#include <sqlite3.h>

#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"
#include "common/ConfigBase.h"
#include "common/DataBaseAdapter.h"
#include "platform/win/sqlite_file.h"

namespace VurUrar {
namespace devicedb {

namespace {

// SQLite would make a missing file 0644 (and its journal with the file's mode): it is made here
// first.
void MakeMissingFile(const std::string& path) {
  DiskUtil::CDiskFile file;
  file.Open(path, DiskUtil::CDiskFile::kAppend, kFileMode);  // an existing file stays as it is
}

int Run(sqlite3* db, const std::wstring& sql, const std::vector<std::wstring>& params,
        Rows* rows = nullptr) {
  if (!db) return 0;
  CDataBaseAdapter adapter(rows ? CDataBaseAdapter::kVector : CDataBaseAdapter::kNone);
  return adapter.ExecSqlite3(db, sql, params, rows) == SQLITE_OK ? 1 : 0;
}

}  // namespace

bool IsPlainFileName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(std::wstring(L"/\0", 2)) == std::wstring::npos;
}

sqlite3* OpenPath(const std::string& path, std::wstring* error, const std::wstring& freshSchema) {
  if (!freshSchema.empty()) {
    std::string schema;
    DiskUtil::WCharToMByte(freshSchema, schema);
    // When this fails, the empty file is made below and the caller's statements fill it.
    winplat::MakeSqliteFile(path, schema.c_str(), winplat::SqliteJournal::kRollback, kFileMode);
  }
  MakeMissingFile(path);
  sqlite3* db = nullptr;
  // The product's own store: a FIFO in its place would hold SQLite's first read for ever.
  std::string culprit;
  if (winplat::CheckSqliteFiles(path, &culprit) != 0) {
    if (error) *error = DiskUtil::Utf8ToWS("not a regular file: " + culprit);
    return nullptr;
  }
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    if (db) {
      if (error) *error = DiskUtil::Utf8ToWS(sqlite3_errmsg(db));
      sqlite3_close_v2(db);
    }
    return nullptr;
  }
  // Several processes open these files: wait for another's lock instead of failing.
  CDataBaseAdapter::ApplyBusyTimeout(db);
  return db;
}

sqlite3* Open(const std::wstring& fileName, std::wstring* error) {
  const std::wstring folder = CConfigBase::GetTavlenUserDataPath();
  if (folder.empty()) return nullptr;
  std::string path;
  DiskUtil::WCharToMByte(folder + L"/" + fileName, path);
  return OpenPath(path, error);
}

void Close(sqlite3*& db) {
  if (db) sqlite3_close_v2(db);
  db = nullptr;
}

bool Begin(sqlite3* db) { return Run(db, L"begin immediate;", {}) == 1; }

bool Commit(sqlite3* db) { return Run(db, L"commit;", {}) == 1; }

bool Ensure(sqlite3* db, const TableSpec& spec) {
  return CDataBaseAdapter::EnsureTable(db, spec.name, spec.columns, spec.create) == SQLITE_OK;
}

int Del(sqlite3* db, const std::wstring& table) {
  return Run(db, L"delete from " + CDataBaseAdapter::QuoteName(table), {});
}

int Insert(sqlite3* db, const std::wstring& table, const std::vector<std::wstring>& values) {
  if (values.empty()) return 0;  // an empty value list is no statement
  std::wstring marks;
  for (size_t i = 0; i < values.size(); ++i) marks += i ? L",?" : L"?";
  return Run(db, L"insert into " + CDataBaseAdapter::QuoteName(table) + L" values(" + marks + L");",
             values);
}

int Select(sqlite3* db, const std::wstring& table, Rows& rows) {
  return Run(db, L"select * from " + CDataBaseAdapter::QuoteName(table) + L";", {}, &rows);
}

int Select(sqlite3* db, const std::wstring& table, Rows& rows,
           const std::vector<std::wstring>& columns, const std::vector<std::wstring>& values) {
  if (columns.empty() || columns.size() != values.size()) return 0;
  std::wstring where;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) where += L" and ";
    where += CDataBaseAdapter::QuoteName(columns[i]) + L"=?";
  }
  return Run(db, L"select * from " + CDataBaseAdapter::QuoteName(table) + L" where " + where + L";",
             values, &rows);
}

int Update(sqlite3* db, const std::wstring& table, const std::wstring& column,
           const std::wstring& value) {
  return Run(db,
             L"update " + CDataBaseAdapter::QuoteName(table) + L" set " +
                 CDataBaseAdapter::QuoteName(column) + L"=?",
             {value});
}

}  // namespace devicedb
}  // namespace VurUrar
