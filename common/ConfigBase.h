#pragma once
// CConfigBase: the options of one signed-in account, kept as name/value text pairs in a small
// SQLite file (table "config"), with typed reads and writes and in-memory caches for the
// integer and string reads.  The configuration centre derives from it and opens the account's
// file at sign-in; the UI process makes instances of its own.
//
//   int interval = 60;                       // the default goes in before the call
//   store.GetUserOption(L"interval", interval);
//   store.SetUserOption(L"sync_path", path);
//
// Integer and string options are read from the file once per instance and then served from
// memory; 64-bit options are read every time.  Another process's later write of an option
// that this instance has already read is not seen.  All instances share one lock.
#include <cstdint>
#include <map>
#include <string>

#include "common/shared_export.h"

struct sqlite3;

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CConfigBase {
 public:
  CConfigBase();
  virtual ~CConfigBase();
  CConfigBase(const CConfigBase&) = delete;
  CConfigBase& operator=(const CConfigBase&) = delete;

  // Opens or creates the option file and its table: 1 when both succeeded.
  int InitUserConfigDB(const std::wstring& path);
  void DestroyUserConfigDb();

  // int and string: an absent option gives 1 with the caller's value (the default), which is
  // then cached.  64-bit: an absent or non-numeric option gives 0 and leaves the value.
  int GetUserOption(const std::wstring& name, int& value);
  int GetUserOption(const std::wstring& name, std::wstring& value);
  int GetUserOption(const std::wstring& name, int64_t& value);
  int SetUserOption(const std::wstring& name, const std::wstring& value);
  int SetUserOption(const std::wstring& name, int value);
  int SetUserOption(const std::wstring& name, const int64_t& value);

  // The product's per-user data folder ("<application data>/Zenvoro/TavlenDesk"), each level
  // created when absent; empty when the application-data folder cannot be found.
  static std::wstring GetTavlenUserDataPath();
  // Non-zero when the test-environment marker "UseLyrn" exists in the product folder.
  static int IsTestEnv();

 protected:
  sqlite3* m_pDB = nullptr;
  std::wstring m_strFileName;
  std::map<std::wstring, std::wstring> m_mapStringCache;
  std::map<std::wstring, int> m_mapIntCache;
};

}  // namespace VurUrar
