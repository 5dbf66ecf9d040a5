/*
 * Keeps one connection to the device database and passes table work on to the devicedb functions.
 * Either Init form opens the file and ensures the table; after InitInTransaction the writes last
 * only once Commit succeeds. MakeFile works apart from the connection and builds a new file with
 * its first row.
 */
#include "common/DeviceDb.h"

#include "base/DiskUtilString.h"
#include "common/ConfigBase.h"
#include "common/DeviceDbOps.h"
#include "common/DiskLog.h"
#include "platform/win/sqlite_file.h"

namespace VurUrar {

namespace {

const wchar_t kFileName[] = L"tavc.db";

// The length 18 is not enforced by SQLite; longer ids are stored whole.
const devicedb::TableSpec kDevInfo = {
    L"devinfo", {L"devid"}, L"create table devinfo(devid varchar(18));"};

// Opens the file (closing what was open) and makes the table; inside a transaction begun first
// when asked.
bool OpenDeviceFile(sqlite3** db, bool inTransaction) {
  // Lets Init be called again on an open object without leaking the earlier connection.
  devicedb::Close(*db);
  std::wstring error;
  *db = devicedb::Open(kFileName, &error);
  if (!*db) {
    if (!error.empty()) TAVLOG(1, L"TavlenShared", L"cannot open database: %ls", error.c_str());
    return false;
  }
  // The transaction starts before the table check and takes the write lock at once, so no other
  // process can change the layout between check and creation. On failure the connection stays open
  // until Uninit, the destructor or another Init.
  return (!inTransaction || devicedb::Begin(*db)) && devicedb::Ensure(*db, kDevInfo);
}

}  // namespace

CCommonDB::~CCommonDB() { devicedb::Close(m_pDB); }

int CCommonDB::Init() { return OpenDeviceFile(&m_pDB, false) ? 1 : 0; }

int CCommonDB::InitInTransaction() { return OpenDeviceFile(&m_pDB, true) ? 1 : 0; }

int CCommonDB::Commit() { return devicedb::Commit(m_pDB) ? 1 : 0; }

int CCommonDB::MakeFile(const std::function<std::wstring()>& firstId) {
  const std::wstring folder = CConfigBase::GetTavlenUserDataPath();
  if (folder.empty()) return 0;
  std::string path;
  DiskUtil::WCharToMByte(folder + L"/" + kFileName, path);
  auto build = [&firstId](sqlite3* db) {
    const std::wstring id = firstId();
    // The chain stops at the first failure, before the commit. An empty id is no failure: the file
    // then holds an empty table.
    return devicedb::Begin(db) && devicedb::Ensure(db, kDevInfo) &&
           (id.empty() || devicedb::Insert(db, kDevInfo.name, {id}) == 1) && devicedb::Commit(db);
  };
  const bool made =
      winplat::MakeSqliteFile(path, build, winplat::SqliteJournal::kRollback, devicedb::kFileMode);
  return made ? 1 : 0;
}

void CCommonDB::Uninit() { devicedb::Close(m_pDB); }

// Removes the rows; the table itself stays.
int CCommonDB::del(const std::wstring& table) { return devicedb::Del(m_pDB, table); }

int CCommonDB::insert(const std::wstring& table, std::vector<std::wstring>& values) {
  return devicedb::Insert(m_pDB, table, values);
}

int CCommonDB::select(const std::wstring& table, std::vector<std::vector<std::wstring>>& rows) {
  return devicedb::Select(m_pDB, table, rows);
}

int CCommonDB::select(const std::wstring& table, std::vector<std::vector<std::wstring>>& rows,
                      std::vector<std::wstring>& columns, std::vector<std::wstring>& values) {
  return devicedb::Select(m_pDB, table, rows, columns, values);
}

int CCommonDB::update(const std::wstring& table, const std::wstring& column,
                      const std::wstring& value) {
  return devicedb::Update(m_pDB, table, column, value);
}

}  // namespace VurUrar
