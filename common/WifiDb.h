#pragma once
// CWifiDB: a per-name file "<name>.db3" in the product's data folder with the settings table
// config(WifiOn, SavePath, DeviceName, LanName) and the file table history(FileUuid, FilePath,
// FileSize, FileFrom, FileTime, SendRecv) of the Wi-Fi file transfer.  The generic operations
// are those of CCommonDB; insert and the conditional select hand the caller's values back
// with every single quote doubled.
#include <string>
#include <vector>

#include "common/shared_export.h"

struct sqlite3;

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CWifiDB {
 public:
  CWifiDB() = default;
  ~CWifiDB();
  CWifiDB(const CWifiDB&) = default;
  CWifiDB& operator=(const CWifiDB&) = default;

  // name: a plain file name without folder part.  A table that cannot be made closes the
  // connection again.
  int Init(const std::wstring& name);
  void Uninit();

  int del(const std::wstring& table);
  int insert(const std::wstring& table, std::vector<std::wstring>& values);
  int select(const std::wstring& table, std::vector<std::vector<std::wstring>>& rows);
  int select(const std::wstring& table, std::vector<std::vector<std::wstring>>& rows,
             std::vector<std::wstring>& columns, std::vector<std::wstring>& values);
  int update(const std::wstring& table, const std::wstring& column, const std::wstring& value);

 private:
  static void ParameterCheck(std::wstring& value);

  sqlite3* m_pDB = nullptr;
};

}  // namespace VurUrar
