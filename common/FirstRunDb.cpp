/*
 * Keeps a small SQLite database per given name, holding first-run flags and a device id. Init
 * opens the file and has both tables ensured; the other operations then hand the same connection
 * to the devicedb functions. Uninit, the destructor and a further Init each close it.
 */
#include "common/FirstRunDb.h"

#include "common/DeviceDbOps.h"
#include "common/DiskLog.h"

namespace VurUrar {

namespace {

// The column list and the create statement name the same four columns in the same order, so change
// them together.
const devicedb::TableSpec kFirstRun = {
    L"firstrun",
    {L"tavlen", L"vururar", L"wifi", L"photostream"},
    L"create table firstrun(tavlen varchar(2), vururar varchar(2), wifi varchar(2), "
    L"photostream varchar(2));"};
const devicedb::TableSpec kDevInfo = {
    L"devinfo", {L"devid"}, L"create table devinfo(devid varchar(18));"};

}  // namespace

CFirstRunDB::~CFirstRunDB() { devicedb::Close(m_pDB); }

int CFirstRunDB::Init(const std::wstring& name) {
  // Closed before the name is checked, so a rejected name also ends the use of the earlier
  // database.
  devicedb::Close(m_pDB);
  if (!devicedb::IsPlainFileName(name)) return 0;
  std::wstring error;
  m_pDB = devicedb::Open(name + L".fsdb", &error);
  if (!m_pDB) {
    if (!error.empty())
      TAVLOG(1, L"OmbrixCommon", L"\u65e0\u6cd5\u6253\u5f00\u6570\u636e\u5e93: %ls", error.c_str());
    return 0;
  }
  // If firstrun fails, devinfo is not tried; the connection stays in m_pDB even though 0 is
  // returned.
  return devicedb::Ensure(m_pDB, kFirstRun) && devicedb::Ensure(m_pDB, kDevInfo) ? 1 : 0;
}

void CFirstRunDB::Uninit() { devicedb::Close(m_pDB); }

int CFirstRunDB::del(const std::wstring& table) { return devicedb::Del(m_pDB, table); }

int CFirstRunDB::insert(const std::wstring& table, std::vector<std::wstring>& values) {
  return devicedb::Insert(m_pDB, table, values);
}

int CFirstRunDB::select(const std::wstring& table, std::vector<std::vector<std::wstring>>& rows) {
  return devicedb::Select(m_pDB, table, rows);
}

int CFirstRunDB::select(const std::wstring& table, std::vector<std::vector<std::wstring>>& rows,
                        std::vector<std::wstring>& columns, std::vector<std::wstring>& values) {
  return devicedb::Select(m_pDB, table, rows, columns, values);
}

int CFirstRunDB::update(const std::wstring& table, const std::wstring& column,
                        const std::wstring& value) {
  return devicedb::Update(m_pDB, table, column, value);
}

}  // namespace VurUrar
