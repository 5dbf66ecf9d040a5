/*
 * Keeps a set of ignored paths in memory and the same paths in a SQLite table of the signed-in
 * account. Lookups and changes first call FollowAccount, which empties and reloads the set when
 * the account's file has changed. Additions go to the table first and reach the set only if all
 * the writes succeeded. Contains then answers from the set alone.
 */
#include "TavlenFrontend/stores/IgnoreDB.h"

#include <sqlite3.h>

#include "common/DataBaseAdapter.h"

namespace VurUrar {
namespace GUI {

namespace {

const wchar_t kTable[] = L"IgnoreDB";
const wchar_t kCreate[] =
    L"create table if not exists 'IgnoreDB' (ColumnIgnorePath TEXT, primary key(ColumnIgnorePath))";

// Guards opening and table creation for every object of the class.
CLock& OpenLock() {
  // Allocated once and never freed, so it still exists while static objects are destroyed at exit.
  static CLock* lock = new CLock;
  return *lock;
}

}  // namespace

CIgnoreDB::CIgnoreDB() : m_db(OpenLock()) { FollowAccount(); }

CIgnoreDB::~CIgnoreDB() { Close(); }

std::wstring CIgnoreDB::KeyOf(const std::wstring& fullPath) { return fullPath; }

std::wstring CIgnoreDB::FullPathOf(const std::wstring& syncFolder, const std::wstring& relative) {
  std::wstring rel = relative;
  for (wchar_t& c : rel) {
    if (c == L'\\') c = L'/';
  }
  // A relative path of separators only gives npos, which substr would reject with an exception.
  // With folder "/home/u/Tavlen/" and "\docs\a.txt" the result is "/home/u/Tavlen/docs/a.txt".
  const size_t first = rel.find_first_not_of(L'/');
  rel = first == std::wstring::npos ? std::wstring() : rel.substr(first);
  std::wstring folder = syncFolder;
  while (folder.size() > 1 && folder.back() == L'/') folder.pop_back();
  if (rel.empty()) return folder;
  return folder == L"/" ? folder + rel : folder + L"/" + rel;
}

void CIgnoreDB::FollowAccount() {
  if (!m_db.Follow()) return;
  // Load only adds keys, so the previous account's paths must go first.
  m_keys.clear();
  Initialize();
}

bool CIgnoreDB::Open() { return m_db.Open(); }

void CIgnoreDB::Close() { m_db.Close(); }

void CIgnoreDB::Initialize() {
  CAutoLock guard(OpenLock());
  if (m_db.CreateTable(kCreate)) Load();
}

bool CIgnoreDB::Load() {
  CAutoLock guard(m_lock);
  if (!Open()) return false;
  userdb::CAccountDb::Scope scope(m_db);
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  bool read = false;
  if (a.Sqlite3Prepare(m_db.Handle(), std::wstring(L"select * from ") + kTable) == SQLITE_OK) {
    while (a.Sqlite3Step() == SQLITE_ROW) {
      std::wstring path;
      a.Sqlite3ColumnString(path);
      m_keys.insert(KeyOf(path));
      // An empty table therefore gives false, just as a failed read does.
      read = true;
    }
  }
  a.Sqlite3FinalizeStmt();
  return read;
}

bool CIgnoreDB::Contains(const std::wstring& fullPath) {
  FollowAccount();
  return m_keys.count(KeyOf(fullPath)) != 0;
}

bool CIgnoreDB::StorePaths(const std::vector<std::wstring>& fullPaths) {
  CAutoLock guard(m_lock);
  // After an account change this reaches Load, which takes m_lock again on the same thread, so the
  // lock has to be re-entrant.
  FollowAccount();
  if (!Open()) return false;
  userdb::CAccountDb::Scope scope(m_db);
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  // With the path as primary key, "replace" makes writing a stored path again harmless, for
  // example when a list names it twice or a failed call is repeated.
  bool ok = a.Sqlite3Prepare(m_db.Handle(), std::wstring(L"replace into '") + kTable +
                                                L"' values(?)") == SQLITE_OK;
  for (size_t i = 0; ok && i < fullPaths.size(); ++i) {
    const std::wstring key = KeyOf(fullPaths[i]);
    if (m_keys.count(key)) continue;
    // SQLite accepts new bindings on a stepped statement only after a reset, so each round ends
    // with one.
    ok = a.Sqlite3Bind(key) == SQLITE_OK && a.Sqlite3Step() == SQLITE_DONE &&
         a.Sqlite3ResetStmt() == SQLITE_OK;
  }
  // Finalized while the scope still holds, since sqlite3_close refuses a connection with open
  // statements.
  a.Sqlite3FinalizeStmt();
  return ok;
}

int CIgnoreDB::AddPaths(const std::vector<std::wstring>& fullPaths) {
  if (!StorePaths(fullPaths)) return 0;
  for (const std::wstring& path : fullPaths) m_keys.insert(KeyOf(path));
  return 1;
}

void CIgnoreDB::AddPath(const std::wstring& fullPath) { AddPaths({fullPath}); }

void CIgnoreDB::RemovePaths(const std::vector<std::wstring>& fullPaths) {
  CAutoLock guard(m_lock);
  FollowAccount();
  // When the file cannot be opened, the set is left unchanged as well.
  if (!Open()) return;
  userdb::CAccountDb::Scope scope(m_db);
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  if (a.Sqlite3Prepare(m_db.Handle(), std::wstring(L"delete from '") + kTable +
                                          L"' where ColumnIgnorePath=?") == SQLITE_OK) {
    for (const std::wstring& path : fullPaths) {
      const std::wstring key = KeyOf(path);
      m_keys.erase(key);
      if (a.Sqlite3Bind(key) != SQLITE_OK || a.Sqlite3Step() != SQLITE_DONE ||
          a.Sqlite3ResetStmt() != SQLITE_OK) {
        break;
      }
    }
  }
  a.Sqlite3FinalizeStmt();
}

int CIgnoreDB::RemovePath(const std::wstring& fullPath) {
  RemovePaths({fullPath});
  // Not a sign of success: RemovePaths reports no outcome.
  return 1;
}

}  // namespace GUI
}  // namespace VurUrar
