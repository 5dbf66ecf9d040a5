#pragma once
// CFirstRunDB: a per-name file "<name>.fsdb" in the product's data folder with the first-run
// flags table firstrun(tavlen, vururar, wifi, photostream) and its own devinfo(devid).  The
// generic operations are those of CCommonDB.
#include <string>
#include <vector>

#include "common/shared_export.h"

struct sqlite3;

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CFirstRunDB {
 public:
  CFirstRunDB() = default;
  ~CFirstRunDB();
  CFirstRunDB(const CFirstRunDB&) = default;
  CFirstRunDB& operator=(const CFirstRunDB&) = default;

  // name: a plain file name without folder part.
  int Init(const std::wstring& name);
  void Uninit();

  int del(const std::wstring& table);
  int insert(const std::wstring& table, std::vector<std::wstring>& values);
  int select(const std::wstring& table, std::vector<std::vector<std::wstring>>& rows);
  int select(const std::wstring& table, std::vector<std::vector<std::wstring>>& rows,
             std::vector<std::wstring>& columns, std::vector<std::wstring>& values);
  int update(const std::wstring& table, const std::wstring& column, const std::wstring& value);

 private:
  sqlite3* m_pDB = nullptr;
};

}  // namespace VurUrar
