#pragma once
// CRegHelper: the current user's registry settings and machine-wide values.  On systems with
// per-session user hives the HKCU members address HKEY_USERS under the session user's security
// identifier, so that a process running under another account in the user's session still
// reaches the signed-in user's values.

#include <string>
#include <vector>

#include "base/base_export.h"
#include "platform/win/registry.h"

class TAVLEN_BASE_EXPORT CRegHelper {
 public:
  CRegHelper();

  // 1 when the key exists or was created; options 1 makes a new key volatile.
  int CreateHKCUKey(const wchar_t* key, unsigned long options);
  int FindHKCUKey(const wchar_t* key);
  void DeleteHKCUKey(const std::wstring& path);
  void DeleteHKCUValue(const std::wstring& key, const std::wstring& value);
  int QueryHKCUKey(const std::wstring& key, std::vector<std::wstring>& names);
  void _QueryKey(HKEY key, std::vector<std::wstring>& names);
  unsigned long ReadHKCUDWORD(const std::wstring& key, const std::wstring& value);
  std::wstring ReadHKCUString(const std::wstring& key, const std::wstring& value);
  unsigned long ReadHKLMDWord(const std::wstring& key, const std::wstring& value);
  std::wstring ReadHKLMString(const std::wstring& key, const std::wstring& value);
  void WriteHKCUDWORD(const std::wstring& key, const std::wstring& value, unsigned long data);
  void WriteHKCUString(const std::wstring& key, const std::wstring& value,
                       const std::wstring& text);

 protected:
  // The root and the path under it for a key of the user hive.
  HKEY UserRoot(const std::wstring& key, std::wstring& path) const;
  // The session user's security identifier in text form; empty when it cannot be found.
  static std::wstring SessionUserSid();
  static void DeleteTree(HKEY parent, const std::wstring& child);

  int m_useUserHive = 0;
};
