/*
 * Locates the stores' database files and manages the per-account connection. Follow computes the
 * path when the account changes, Open connects to the path last computed, and CreateTable opens,
 * runs its statement and closes again. A store therefore follows before it opens.
 */
#include "TavlenFrontend/stores/UserDataDb.h"

#include <sqlite3.h>

#include <cwchar>

#include "base/DiskUtilString.h"
#include "common/AccountFacts.h"
#include "common/ConfigBase.h"
#include "common/DataBaseAdapter.h"
#include "common/DeviceDbOps.h"

namespace VurUrar {
namespace GUI {
namespace userdb {

std::wstring DataFilePath(const std::wstring& fileName) {
  const std::wstring folder = CConfigBase::GetTavlenUserDataPath();
  if (folder.empty()) return std::wstring();
  return folder + L"/" + fileName;
}

sqlite3* Open(const std::string& utf8Path) {
  if (utf8Path.empty()) return nullptr;
  return devicedb::OpenPath(utf8Path, nullptr);
}

void Close(sqlite3*& db) { devicedb::Close(db); }

bool CAccountFile::Follow() {
  const int64_t uin = Util::Contact::GetSelfUin();
  // m_bound makes the first call answer true even for uin 0, which equals the initial m_uin.
  if (m_bound && uin == m_uin) return false;
  wchar_t name[40];
  std::swprintf(name, 40, L"%llu.db", static_cast<unsigned long long>(uin));
  m_bound = true;
  m_uin = uin;
  // Before a sign-in there is no account and so no file.
  m_path = uin != 0 ? DataFilePath(name) : std::wstring();
  m_utf8.clear();
  if (!m_path.empty()) DiskUtil::WCharToMByte(m_path, m_utf8);
  return true;
}

bool CAccountDb::Open() {
  CAutoLock guard(m_openLock);
  // Overwriting m_pDB while it still held a connection would leak that connection.
  Close();
  m_pDB = userdb::Open(m_file.Utf8Path());
  return m_pDB != nullptr;
}

bool CAccountDb::CreateTable(const wchar_t* sql) {
  CAutoLock guard(m_openLock);
  // Open takes m_openLock again on the same thread, so the lock must allow re-entry.
  if (!Open()) return false;
  Scope scope(*this);
  return CDataBaseAdapter(CDataBaseAdapter::kNone).ExecSqlite3(m_pDB, sql, nullptr) == SQLITE_OK;
}

}  // namespace userdb
}  // namespace GUI
}  // namespace VurUrar
