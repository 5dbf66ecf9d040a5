#pragma once
// Per-user registry values of the session user, and the registry class that works on full key
// paths ("HKEY_CURRENT_USER\Software\x").  The per-user hive is HKEY_USERS\<session user's
// identifier> (the registry stand-in's user hive), so an installer helper run for the desktop
// user writes that user's values.
#include <string>

#include "platform/win/registry.h"

namespace setup {

// The session user's identifier in its text form ("" when unknown).
std::wstring GetSessionUserSid();

void SetUserRegString(const std::wstring& subkey, const std::wstring& name,
                      const std::wstring& text);
void SetUserRegDword(const std::wstring& subkey, const std::wstring& name, DWORD value);
// "" when the key or the value is missing, or the value is not text.
std::wstring GetUserRegString(const std::wstring& subkey, const std::wstring& name);
void DeleteUserRegValue(const std::wstring& subkey, const std::wstring& name);
// Deletes the last key of the path with everything below it; a path without '\' does nothing.
void DeleteUserRegKey(const std::wstring& keyPath);
// The mail client's disabled add-ins of one version: values naming "tavolhelper.dll" removed.
void RepairOutlookAddinVersion(unsigned version);

class CSysRegIOCtrlBase {
 public:
  virtual ~CSysRegIOCtrlBase() = default;
  virtual bool IsKeyExist(const std::wstring& key) = 0;
  virtual bool CreateKey(const std::wstring& key) = 0;
  virtual bool CreateKeyRecursive(const std::wstring& key) = 0;
  virtual void DeleteKey(const std::wstring& key) = 0;
  virtual bool DeleteValue(const std::wstring& key, const std::wstring& name) = 0;
  virtual void DeleteKeyRecursive(const std::wstring& key) = 0;
  virtual bool QueryValue(const std::wstring& key, const std::wstring& name, DWORD* type,
                          BYTE* data, DWORD* size) = 0;
  virtual bool SetValue(const std::wstring& key, const std::wstring& name, DWORD type,
                        const BYTE* data, DWORD size) = 0;
};

class CSysRegIOCtrl : public CSysRegIOCtrlBase {
 public:
  bool IsKeyExist(const std::wstring& key) override;
  bool CreateKey(const std::wstring& key) override;
  bool CreateKeyRecursive(const std::wstring& key) override;
  void DeleteKey(const std::wstring& key) override;
  bool DeleteValue(const std::wstring& key, const std::wstring& name) override;
  void DeleteKeyRecursive(const std::wstring& key) override;
  bool QueryValue(const std::wstring& key, const std::wstring& name, DWORD* type, BYTE* data,
                  DWORD* size) override;
  bool SetValue(const std::wstring& key, const std::wstring& name, DWORD type, const BYTE* data,
                DWORD size) override;

  static HKEY GetRootKey(const std::wstring& path);  // null for an unknown root name
  static std::wstring GetSubKeyPath(const std::wstring& path);
  static std::wstring GetParentPath(const std::wstring& path);
  static void RedirectCurrentUser(HKEY* root, std::wstring* subkey);
};

}  // namespace setup
