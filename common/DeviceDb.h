#pragma once
// CCommonDB: the device file "tavc.db" in the product's data folder, shared by all accounts of
// the user, with the table devinfo(devid).  The configuration centre keeps the device id
// there: it makes a CCommonDB, calls Init, reads or writes and lets it go.
//
// The five generic table operations build their statements from the table and column names
// and bind the values.  Results are 1 for success, 0 for failure or a closed connection.
#include <functional>
#include <string>
#include <vector>

#include "common/shared_export.h"

struct sqlite3;

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CCommonDB {
 public:
  CCommonDB() = default;
  ~CCommonDB();
  // Copies share the connection; only one of them may close it.
  CCommonDB(const CCommonDB&) = default;
  CCommonDB& operator=(const CCommonDB&) = default;

  int Init();
  // Init inside one transaction that Commit ends: making the table and the writes that follow
  // become durable together, or not at all when the connection closes without Commit.
  int InitInTransaction();
  int Commit();
  void Uninit();
  // When the file is missing, makes it whole holding the table and the id `firstId` gives
  // (asked only then): two syncs, where a first commit in place takes four.  1 when the file
  // is there afterwards, made here or not; 0 when it could not be made (Init makes it then).
  static int MakeFile(const std::function<std::wstring()>& firstId);

  int del(const std::wstring& table);
  int insert(const std::wstring& table, std::vector<std::wstring>& values);
  int select(const std::wstring& table, std::vector<std::vector<std::wstring>>& rows);
  // Rows whose columns equal the values, paired by position.
  int select(const std::wstring& table, std::vector<std::vector<std::wstring>>& rows,
             std::vector<std::wstring>& columns, std::vector<std::wstring>& values);
  // Sets the column in every row of the table.
  int update(const std::wstring& table, const std::wstring& column, const std::wstring& value);

 private:
  sqlite3* m_pDB = nullptr;
};

}  // namespace VurUrar
