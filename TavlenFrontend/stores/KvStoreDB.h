#pragma once
// CKvStoreDB: the UI's small persistent dictionary of texts, table TavlenSetupDB of "tavc.db"
// in the product's data folder (the file of the device table too), shared by every account of
// the user.  The login side keeps "FastLoginAccount" and "ShowQRCWarning" ("FALSE" once the user
// asked not to see the QR-code warning again) and empties the table on logout and account switch.
//
//   create table if not exists 'TavlenSetupDB' (Coloumn_Name TEXT, Coloumn_Value TEXT,
//                                               primary key(Coloumn_Name));
//
// One object per process: callers make it with new when GetSingletonPtr() is null and never
// delete it.  The file is opened by the constructor and stays open; when that failed every
// operation fails.  Keys and values are bound, never written into the statement text.  The lock
// serialises the operations.
#include <string>

#include "TavlenFrontend/frontend_export.h"
#include "base/TimeLockEvent.h"
#include "common/Singleton.h"

struct sqlite3;

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CKvStoreDB : public Singleton<CKvStoreDB> {
 public:
  CKvStoreDB();
  ~CKvStoreDB();

  // 1 when the key has a row (its value copied into value), else 0 with value unchanged.
  int GetValue(const std::wstring& key, std::wstring& value);
  // 1 when the row was written (a present key is replaced), else 0.
  int SetValue(const std::wstring& key, const std::wstring& value);
  // True when every row was deleted.
  bool Clear();

 private:
  void Open();

  sqlite3* m_pDB = nullptr;
  CLock m_lock;
  std::wstring m_path;
};

}  // namespace GUI
}  // namespace VurUrar
