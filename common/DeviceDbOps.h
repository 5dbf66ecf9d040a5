#pragma once
// Shared steps of the library's own SQLite files: opening a file (read-write, create,
// serialized, busy timeout), checking a caller's file name, and the five generic table
// operations of the device, first-run and Wi-Fi databases.  Values are bound; table and
// column names are quoted identifiers.  Not exported.
#include <string>
#include <vector>

struct sqlite3;

namespace VurUrar {
namespace devicedb {

typedef std::vector<std::vector<std::wstring>> Rows;

// The files hold the accounts' settings and records: readable and writable by the user alone.
constexpr unsigned kFileMode = 0600;

// Opens a database file by its UTF-8 path (read-write, create, serialized, busy timeout); null
// on failure, with SQLite's error text in *error when SQLite gave one.  A missing file is made
// with kFileMode (its journal takes the file's mode), whole with freshSchema first when one is
// given (platform/win/sqlite_file.h): two syncs instead of the four of a first commit in place.
sqlite3* OpenPath(const std::string& path, std::wstring* error,
                  const std::wstring& freshSchema = std::wstring());
// The same for "<data folder>/<file name>".
sqlite3* Open(const std::wstring& fileName, std::wstring* error);
void Close(sqlite3*& db);
// A name given for a file of the data folder: no folder part, not "." or "..".
bool IsPlainFileName(const std::wstring& name);

struct TableSpec {
  const wchar_t* name;
  std::vector<std::wstring> columns;  // those the tables' readers rely on
  const wchar_t* create;
};
// One write transaction, taken at once (another writer is waited for as for any statement);
// closing the connection before Commit undoes it.
bool Begin(sqlite3* db);
bool Commit(sqlite3* db);
// Makes sure the table exists with its columns (rebuilt only on a confirmed mismatch).
bool Ensure(sqlite3* db, const TableSpec& spec);

int Del(sqlite3* db, const std::wstring& table);
int Insert(sqlite3* db, const std::wstring& table, const std::vector<std::wstring>& values);
int Select(sqlite3* db, const std::wstring& table, Rows& rows);
int Select(sqlite3* db, const std::wstring& table, Rows& rows,
           const std::vector<std::wstring>& columns, const std::vector<std::wstring>& values);
int Update(sqlite3* db, const std::wstring& table, const std::wstring& column,
           const std::wstring& value);

}  // namespace devicedb
}  // namespace VurUrar
