/*
 * Stores the settings and the history of the Wi-Fi file transfer in one SQLite file. Init must
 * come first: it opens the file and makes sure both tables are there, after which the other
 * methods pass the shared connection and their arguments on to the devicedb functions. insert and
 * the conditional select also rewrite the caller's values once the database call has returned.
 */
#include "common/WifiDb.h"

#include "common/DataBaseAdapter.h"
#include "common/DeviceDbOps.h"

namespace VurUrar {

namespace {

// The column list and the create statement name the same columns in the same order; a change to
// one has to be made in the other.
const devicedb::TableSpec kConfig = {
    L"config",
    {L"WifiOn", L"SavePath", L"DeviceName", L"LanName"},
    L"create table config(WifiOn varchar(2), SavePath varchar(512), DeviceName varchar(64), "
    L"LanName varchar(64));"};
const devicedb::TableSpec kHistory = {
    L"history",
    {L"FileUuid", L"FilePath", L"FileSize", L"FileFrom", L"FileTime", L"SendRecv"},
    L"create table history(FileUuid varchar(64),FilePath varchar(512), FileSize varchar(64), "
    L"FileFrom varchar(64), FileTime varchar(64), SendRecv varchar(2));"};

// The values are bound as given; the caller's vector comes back escaped.
void EscapeInPlace(std::vector<std::wstring>& values, void (*check)(std::wstring&)) {
  for (std::wstring& v : values) check(v);
}

}  // namespace

CWifiDB::~CWifiDB() { devicedb::Close(m_pDB); }

void CWifiDB::ParameterCheck(std::wstring& value) { CDataBaseAdapter::DoubleQuotes(value); }

int CWifiDB::Init(const std::wstring& name) {
  // An earlier connection is closed before the name is checked, so a refused name still ends it.
  devicedb::Close(m_pDB);
  if (!devicedb::IsPlainFileName(name)) return 0;
  m_pDB = devicedb::Open(name + L".db3", nullptr);
  if (!m_pDB) return 0;
  if (!devicedb::Ensure(m_pDB, kConfig) || !devicedb::Ensure(m_pDB, kHistory)) {
    devicedb::Close(m_pDB);
    return 0;
  }
  return 1;
}

void CWifiDB::Uninit() { devicedb::Close(m_pDB); }

int CWifiDB::del(const std::wstring& table) { return devicedb::Del(m_pDB, table); }

int CWifiDB::insert(const std::wstring& table, std::vector<std::wstring>& values) {
  if (!m_pDB) return 0;
  const int rc = devicedb::Insert(m_pDB, table, values);
  // Must follow the insert: "Tom's PC" is stored with one quote and handed back with two, so
  // passing the same vector again would store two.
  EscapeInPlace(values, &ParameterCheck);
  return rc;
}

int CWifiDB::select(const std::wstring& table, std::vector<std::vector<std::wstring>>& rows) {
  return devicedb::Select(m_pDB, table, rows);
}

int CWifiDB::select(const std::wstring& table, std::vector<std::vector<std::wstring>>& rows,
                    std::vector<std::wstring>& columns, std::vector<std::wstring>& values) {
  if (!m_pDB) return 0;
  const int rc = devicedb::Select(m_pDB, table, rows, columns, values);
  EscapeInPlace(values, &ParameterCheck);
  return rc;
}

int CWifiDB::update(const std::wstring& table, const std::wstring& column,
                    const std::wstring& value) {
  return devicedb::Update(m_pDB, table, column, value);
}

}  // namespace VurUrar
