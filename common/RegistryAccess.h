#pragma once
// Registry access through full textual key paths such as
// "HKEY_CURRENT_USER\Software\Zenvoro\TavlenDesk".  Every operation splits the path into its
// root key and sub-key, opens what it needs, does its work and closes every handle before it
// returns.  CSysRegIOCtrlEx64 adds twins that address the 64-bit view (KEY_WOW64_64KEY).
//
// Results are 1 for success and 0 for failure unless said otherwise.  Root names are the five
// long forms (any case); any other root text (HKCU included) makes every operation fail.
//
// Value sizes are byte counts of the caller's buffer: string types hold wchar_t characters.
// A value larger than the buffer is never written beyond it: the read then fails as a query
// that failed (size, type and first byte zeroed).
//
// Constructing either class registers the object as the process-wide instance (the latest
// wins); destroying either clears the registration.
#include <string>
#include <vector>

#include "common/Singleton.h"
#include "common/shared_export.h"
#include "platform/win/registry.h"

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CSysRegIOCtrl : public Singleton<CSysRegIOCtrl> {
 public:
  CSysRegIOCtrl();
  virtual ~CSysRegIOCtrl();

  int IfKeyExist(const std::wstring& path);
  // One level: the parent must exist.  An existing key is opened and counts as success.
  int AddKey(const std::wstring& path);
  // The key and every missing key above it.
  int AddKeyForce(const std::wstring& path);
  // A key with sub-keys is left in place.
  void DeleteKey(const std::wstring& path);
  // The key with every key below it, deepest first.
  void DeleteKeyTree(const std::wstring& path);
  int DeleteValue(const std::wstring& path, const std::wstring& name);
  // The caller owns and closes the handle.
  int GetHKey(const std::wstring& path, HKEY& key);
  // Lenient: 1 for every key that opens; a missing value shows as size 0 and type 0.
  int GetKeyValue(const std::wstring& path, const std::wstring& name, DWORD* type, BYTE* data,
                  DWORD* size);
  // Strict: 0 for a missing value.
  int GetKeyValueStrictly(const std::wstring& path, const std::wstring& name, DWORD* type,
                          BYTE* data, DWORD* size);
  // 0 when the key is missing or does not open for writing, or the write fails.
  int SetKeyValue(const std::wstring& path, const std::wstring& name, DWORD type, const BYTE* data,
                  DWORD size);

 protected:
  // The root key (null for an unknown root), the text after the first backslash, the text
  // before the last backslash.
  static HKEY GetMainKey(const std::wstring& path);
  static std::wstring GetSubKey(const std::wstring& path);
  static std::wstring GetParentKey(const std::wstring& path);

  // Shared by both families; view is 0 or KEY_WOW64_64KEY.
  int KeyExists(const std::wstring& path, REGSAM view);
  int ReadValue(const std::wstring& path, const std::wstring& name, DWORD* type, BYTE* data,
                DWORD* size, REGSAM view, bool strict, bool testFirst, bool logFirst,
                bool logSecond, const wchar_t* logFormat);
  // The paths of the key's sub-keys, in enumeration order.
  std::vector<std::wstring> ChildPaths(const std::wstring& path, REGSAM view);
};

class TAVLEN_SHARED_EXPORT CSysRegIOCtrlEx64 : public CSysRegIOCtrl {
 public:
  typedef LSTATUS (*DeleteKeyFunction)(HKEY key, const wchar_t* subKey, REGSAM access,
                                       DWORD reserved);

  CSysRegIOCtrlEx64();
  ~CSysRegIOCtrlEx64() override;

  int IfKeyExistEx64(const std::wstring& path);
  int AddKeyEx64(const std::wstring& path);
  int AddKeyForceEx64(const std::wstring& path);
  void DeleteKeyEx64(const std::wstring& path);
  void DeleteKeyTreeEx64(const std::wstring& path);
  int GetHKey64(const std::wstring& path, HKEY& key);
  int GetKeyValueEx64(const std::wstring& path, const std::wstring& name, DWORD* type, BYTE* data,
                      DWORD* size);
  int GetKeyValue64Strictly(const std::wstring& path, const std::wstring& name, DWORD* type,
                            BYTE* data, DWORD* size);
  int SetKeyValueEx64(const std::wstring& path, const std::wstring& name, DWORD type,
                      const BYTE* data, DWORD size);

 private:
  // The registry's key deletion with a view, bound at construction; null when unavailable.
  DeleteKeyFunction m_deleteKeyEx = nullptr;
};

}  // namespace VurUrar
