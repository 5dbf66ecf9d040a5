#pragma once
// The settings service {36E6FF01-0B47-460C-83F8-D7FE4628D3EE}: named sections, per user or for
// all users, each a tree of keys (nodes) with named values: 32-bit numbers, texts and arrays of
// texts.  Names are UTF-8 and compare exactly.
//
//   CZentComPtr<IZentSettingService> s;  Util::Core::GetService(ZentSettingServiceId(), &s);
//   CZentComPtr<IZentRegistryKey> section;  s->OpenSection("platform", FALSE, &section);
//   section->SetDWord("rememberUin", 12345);  s->FlushSection("platform", FALSE);
//
// Stored form: one JSON file per scope, "settings-user.json" and "settings-all.json" in the
// product's per-user folder (Zenvoro/TavlenDesk in the application-data folder), mode 0600,
// always written whole to a temporary file that then replaces the old one, so a crash leaves the
// old or the new file.  The all-users scope is kept in the user's own folder: its values (a
// proxy password among them) must not become readable by other users.  A file that cannot be
// parsed, is not a settings document or is larger than 8 MiB reads as empty; it is moved aside
// as "<name>.damaged" and the next write makes a fresh one.  Changes reach the file on
// FlushSection, Save, a key's Flush, or when the last reference to a section is released.
//
//   {"sections": {"<section>": {"values": {"<name>": 5 | "text" | ["a", "b"]},
//                               "keys": {"<key>": {"values": {...}, "keys": {...}}}}}}
#include <string>

#include "platform/com/oleauto.h"
#include "platform/com/unknown.h"
#include "platform/zentcommon/ZentData.h"

struct IZentRegistryKey : IUnknown {
  // A child key; with create it is made when missing, else a missing key answers
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) and null.
  virtual HRESULT OpenKey(const char* name, BOOL create, IZentRegistryKey** key) = 0;
  virtual BOOL HasKey(const char* name) = 0;
  virtual HRESULT DeleteKey(const char* name) = 0;

  virtual BOOL HasValue(const char* name) = 0;
  // A missing value answers HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), one of another kind
  // DISP_E_TYPEMISMATCH; the output is left alone in both cases.
  virtual HRESULT GetDWord(const char* name, DWORD* value) = 0;
  virtual HRESULT SetDWord(const char* name, DWORD value) = 0;
  virtual HRESULT GetString(const char* name, BSTR* value) = 0;
  virtual HRESULT SetString(const char* name, const wchar_t* value) = 0;
  // A new list holding the texts, with the caller's reference.
  virtual HRESULT GetStringArray(const char* name, IZentArray** value) = 0;
  // Stores the list's texts (items of another kind are refused: E_INVALIDARG).
  virtual HRESULT SetStringArray(const char* name, IZentArray* value) = 0;
  virtual HRESULT DeleteValue(const char* name) = 0;
  // Writes the scope this key belongs to.
  virtual HRESULT Flush() = 0;
};
ZENT_DECLARE_IID(IZentRegistryKey, IUnknown, "{8E0C2A4B-6D1F-4E3A-B5C7-9D2E4F6A8B77}")

struct IZentSettingService : IUnknown {
  // The section as a key; created (empty) when missing.  E_INVALIDARG for an empty name.
  virtual HRESULT OpenSection(const char* name, BOOL allUsers, IZentRegistryKey** section) = 0;
  virtual HRESULT FlushSection(const char* name, BOOL allUsers) = 0;
  // Writes both scopes.
  virtual HRESULT Save() = 0;
};
ZENT_DECLARE_IID(IZentSettingService, IUnknown, "{36E6FF01-0B47-460C-83F8-D7FE4628D3EE}")

inline const GUID& ZentSettingServiceId() { return __uuidof(IZentSettingService); }

namespace ZentSettings {
// A settings service over files in the given folder (tests, and the core's own instance over the
// product folder).
IZentSettingService* CreateSettingService(const std::string& folder);
// The product's per-user folder in the application-data folder; empty when unknown.
std::string DefaultFolder();
}  // namespace ZentSettings
