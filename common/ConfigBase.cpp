/*
 * Keeps one account's options as text rows in SQLite and converts them on the way in and out.
 * Opening the file comes first, since reads and writes run on the connection it stores. Integer
 * and string reads share a template that asks the in-memory map of their type before the file, and
 * writes of those types refresh the same map; 64-bit values bypass the maps. A process-wide lock
 * covers the connections and maps of all instances.
 */
#include "common/ConfigBase.h"

#include <sqlite3.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cwchar>

#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"
#include "base/TimeLockEvent.h"
#include "common/DataBaseAdapter.h"
#include "common/DeviceDbOps.h"
#include "platform/win/special_folders.h"

namespace VurUrar {

namespace {

// Shared by every instance, held around each statement and cache access.
CLock& OptionLock() {
  // A function-local static is built on first use, so it is ready even for an instance created
  // during static initialisation elsewhere.
  static CLock lock;
  return lock;
}

const wchar_t kCreateSql[] =
    L"create table if not exists config(option varchar(256) primary key, value varchar(4096));";
const wchar_t kReadSql[] = L"select value from config where option=?;";
// The option name is the primary key, so replace overwrites the earlier row instead of adding a
// second.
const wchar_t kWriteSql[] = L"replace into config values(?, ?);";

// A cached read: the cache answers first; otherwise the file, whose answer (or, for an absent
// option, the caller's default) is then cached.
template <typename T>
int ReadCached(sqlite3* db, std::map<std::wstring, T>& cache, int kind, const std::wstring& name,
               T& value) {
  CAutoLock guard(OptionLock());
  auto cached = cache.find(name);
  if (cached != cache.end()) {
    value = cached->second;
    return 1;
  }
  CDataBaseAdapter adapter(kind);
  // An absent option still ends in SQLITE_OK with value untouched. Asking for an unset option with
  // default 60 and later with default 30 therefore gives 60 both times.
  if (adapter.ExecSqlite3(db, kReadSql, {name}, &value) != SQLITE_OK) return 0;
  cache[name] = value;
  return 1;
}

}  // namespace

CConfigBase::CConfigBase() = default;

CConfigBase::~CConfigBase() {
  CAutoLock guard(OptionLock());
  if (m_pDB) sqlite3_close_v2(m_pDB);
  m_pDB = nullptr;
}

int CConfigBase::InitUserConfigDB(const std::wstring& path) {
  CAutoLock guard(OptionLock());
  std::string utf8;
  DiskUtil::WCharToMByte(path, utf8);
  // Opening into a local keeps the earlier connection in use when the open fails.
  sqlite3* db = devicedb::OpenPath(utf8, nullptr, kCreateSql);
  if (!db) return 0;
  // A connection opened earlier is not used again.
  if (m_pDB) sqlite3_close_v2(m_pDB);
  m_pDB = db;
  CDataBaseAdapter adapter(CDataBaseAdapter::kNone);
  return adapter.ExecSqlite3(m_pDB, kCreateSql, nullptr) == SQLITE_OK ? 1 : 0;
}

void CConfigBase::DestroyUserConfigDb() {
  CAutoLock guard(OptionLock());
  if (m_pDB) sqlite3_close_v2(m_pDB);
  // Nulling the pointer keeps the destructor from closing the same connection a second time.
  m_pDB = nullptr;
}

int CConfigBase::GetUserOption(const std::wstring& name, int& value) {
  return ReadCached(m_pDB, m_mapIntCache, CDataBaseAdapter::kInt, name, value);
}

int CConfigBase::GetUserOption(const std::wstring& name, std::wstring& value) {
  return ReadCached(m_pDB, m_mapStringCache, CDataBaseAdapter::kString, name, value);
}

int CConfigBase::GetUserOption(const std::wstring& name, int64_t& value) {
  CAutoLock guard(OptionLock());
  std::wstring text;
  CDataBaseAdapter adapter(CDataBaseAdapter::kString);
  if (adapter.ExecSqlite3(m_pDB, kReadSql, {name}, &text) != SQLITE_OK) return 0;
  long long parsed = 0;
  // An absent option leaves text empty, so the scan finds no number and the caller's value stays.
  // Leading digits are enough: "42" and "42x" both give 42.
  if (std::swscanf(text.c_str(), L"%lld", &parsed) != 1) return 0;
  value = parsed;
  return 1;
}

int CConfigBase::SetUserOption(const std::wstring& name, const std::wstring& value) {
  CAutoLock guard(OptionLock());
  m_mapStringCache[name] = value;
  CDataBaseAdapter adapter(CDataBaseAdapter::kNone);
  return adapter.ExecSqlite3(m_pDB, kWriteSql, {name, value}, nullptr) == SQLITE_OK ? 1 : 0;
}

int CConfigBase::SetUserOption(const std::wstring& name, int value) {
  CAutoLock guard(OptionLock());
  CDataBaseAdapter adapter(CDataBaseAdapter::kNone);
  // The cache changes only after a successful write, so a failed one leaves it as it was.
  if (adapter.ExecSqlite3(m_pDB, kWriteSql, {name, std::to_wstring(value)}, nullptr) != SQLITE_OK)
    return 0;
  m_mapIntCache[name] = value;
  return 1;
}

int CConfigBase::SetUserOption(const std::wstring& name, const int64_t& value) {
  CAutoLock guard(OptionLock());
  CDataBaseAdapter adapter(CDataBaseAdapter::kNone);
  return adapter.ExecSqlite3(m_pDB, kWriteSql, {name, std::to_wstring(value)}, nullptr) == SQLITE_OK
             ? 1
             : 0;
}

std::wstring CConfigBase::GetTavlenUserDataPath() {
  const std::string path = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, true);
  if (path.empty()) return std::wstring();
  return DiskUtil::Utf8ToWS(path);
}

int CConfigBase::IsTestEnv() {
  const std::string folder = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, false);
  // An empty folder would otherwise turn the marker path into "/UseLyrn" at the root.
  if (folder.empty()) return 0;
  return DiskUtil::FileExists(folder + "/UseLyrn") ? 1 : 0;
}

}  // namespace VurUrar
