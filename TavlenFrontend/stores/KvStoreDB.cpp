/*
 * Keeps key and value texts in one SQLite table over a connection that lives as long as the
 * object. The constructor settles the path and opens once; nothing retries later, so a null handle
 * makes each later call return its failure result. Reads and writes prepare, bind, step and
 * finalize a fresh statement while holding the lock.
 */
#include "TavlenFrontend/stores/KvStoreDB.h"

#include <sqlite3.h>

#include "TavlenFrontend/stores/UserDataDb.h"
#include "base/DiskUtilString.h"
#include "common/DataBaseAdapter.h"

namespace VurUrar {
namespace GUI {

namespace {
// kCreate spells the same name out again, so the two must change together.
const wchar_t kTable[] = L"TavlenSetupDB";
const wchar_t kCreate[] =
    L"create table if not exists 'TavlenSetupDB' (\t\t\t\t   Coloumn_Name TEXT,\t\t\t\t   "
    L"Coloumn_Value TEXT,\t\t\t\t   primary key(Coloumn_Name));";
}  // namespace

CKvStoreDB::CKvStoreDB() : m_path(userdb::DataFilePath(L"tavc.db")) { Open(); }

CKvStoreDB::~CKvStoreDB() { userdb::Close(m_pDB); }

void CKvStoreDB::Open() {
  CAutoLock guard(m_lock);
  if (m_path.empty()) return;
  m_pDB = userdb::Open(DiskUtil::Utf8FromWS(m_path));
  // Runs at each construction; "if not exists" keeps the rows of earlier runs.
  if (m_pDB) CDataBaseAdapter(CDataBaseAdapter::kNone).ExecSqlite3(m_pDB, kCreate, nullptr);
}

int CKvStoreDB::GetValue(const std::wstring& key, std::wstring& value) {
  CAutoLock guard(m_lock);
  if (!m_pDB) return 0;
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  int found = 0;
  if (a.Sqlite3Prepare(m_pDB, std::wstring(L"select Coloumn_Value from ") + kTable +
                                  L" where Coloumn_Name=?") == SQLITE_OK &&
      a.Sqlite3Bind(key) == SQLITE_OK && a.Sqlite3Step() == SQLITE_ROW) {
    std::wstring text;
    a.Sqlite3ColumnString(text);
    value = text;
    found = 1;
  }
  // Reached on failure too: the connection outlives this call, so an unfinalized statement would
  // linger on it.
  a.Sqlite3FinalizeStmt();
  return found;
}

int CKvStoreDB::SetValue(const std::wstring& key, const std::wstring& value) {
  CAutoLock guard(m_lock);
  if (!m_pDB) return 0;
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  // There is no column list, so the two binds must follow kCreate's order: name, then value.
  const int ok = a.Sqlite3Prepare(m_pDB, std::wstring(L"replace into '") + kTable +
                                             L"' values(?,?)") == SQLITE_OK &&
                 a.Sqlite3Bind(key) == SQLITE_OK && a.Sqlite3Bind(value) == SQLITE_OK &&
                 a.Sqlite3Step() == SQLITE_DONE;
  a.Sqlite3FinalizeStmt();
  return ok ? 1 : 0;
}

bool CKvStoreDB::Clear() {
  CAutoLock guard(m_lock);
  if (!m_pDB) return false;
  return CDataBaseAdapter(CDataBaseAdapter::kNone)
             .ExecSqlite3(m_pDB, std::wstring(L"delete from ") + kTable, nullptr) == SQLITE_OK;
}

}  // namespace GUI
}  // namespace VurUrar
