#pragma once
// The registration of the extensions' classes, as their installers' scripts write it: under
// HKEY_CLASSES_ROOT the versioned and version-independent ProgIDs and the class key with its
// in-process server, and one further key per class that tells the file manager to use it
// (overlay identifiers, context-menu handlers).  Unregistration removes the same keys; parent
// keys are never removed.
#include <dlfcn.h>

#include <string>
#include <vector>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/registry.h"

namespace VurUrar {
namespace ShellExt {

// A class's keys could not be written (SELFREG_E_CLASS).
constexpr HRESULT kSelfRegClassError = static_cast<HRESULT>(0x80040201u);

struct ComClassKeys {
  const wchar_t* clsid;          // "{...}"
  const wchar_t* progId;         // versioned
  const wchar_t* progIdCurrent;  // version-independent
  const wchar_t* description;
  const wchar_t* typeLib;
  const wchar_t* version;  // the "Version" sub-key, or null
  bool appIdValue;         // an empty "AppID" value on the class key
};

// A key under root with its default value (and more named text values); false on failure.
inline bool WriteKey(HKEY root, const std::wstring& path, const std::wstring& value,
                     const std::vector<std::pair<std::wstring, std::wstring>>& named = {}) {
  return winplat::RegWriteTextKey(root, path, value, named);
}

inline bool RegisterComClass(const ComClassKeys& c, const std::wstring& modulePath) {
  const std::wstring clsidKey = std::wstring(L"CLSID\\") + c.clsid;
  RegDeleteTreeW(HKEY_CLASSES_ROOT, clsidKey.c_str());
  RegDeleteKeyW(HKEY_CLASSES_ROOT, clsidKey.c_str());
  bool ok = WriteKey(HKEY_CLASSES_ROOT, c.progId, c.description) &&
            WriteKey(HKEY_CLASSES_ROOT, std::wstring(c.progId) + L"\\CLSID", c.clsid) &&
            WriteKey(HKEY_CLASSES_ROOT, c.progIdCurrent, c.description) &&
            WriteKey(HKEY_CLASSES_ROOT, std::wstring(c.progIdCurrent) + L"\\CLSID", c.clsid) &&
            WriteKey(HKEY_CLASSES_ROOT, std::wstring(c.progIdCurrent) + L"\\CurVer", c.progId);
  std::vector<std::pair<std::wstring, std::wstring>> named;
  if (c.appIdValue) named.push_back({L"AppID", L""});
  ok = ok && WriteKey(HKEY_CLASSES_ROOT, clsidKey, c.description, named) &&
       WriteKey(HKEY_CLASSES_ROOT, clsidKey + L"\\ProgID", c.progId) &&
       WriteKey(HKEY_CLASSES_ROOT, clsidKey + L"\\VersionIndependentProgID", c.progIdCurrent) &&
       WriteKey(HKEY_CLASSES_ROOT, clsidKey + L"\\Programmable", L"") &&
       WriteKey(HKEY_CLASSES_ROOT, clsidKey + L"\\InprocServer32", modulePath,
                {{L"ThreadingModel", L"Apartment"}}) &&
       WriteKey(HKEY_CLASSES_ROOT, clsidKey + L"\\TypeLib", c.typeLib);
  if (c.version) ok = ok && WriteKey(HKEY_CLASSES_ROOT, clsidKey + L"\\Version", c.version);
  return ok;
}

inline void UnregisterComClass(const ComClassKeys& c) {
  for (const std::wstring& key : {std::wstring(c.progId), std::wstring(c.progIdCurrent),
                                  std::wstring(L"CLSID\\") + c.clsid}) {
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
  }
}

inline void RemoveKey(HKEY root, const std::wstring& path) { winplat::RegRemoveKeyTree(root, path); }

// The file of the module that holds the given code.
inline std::wstring ModulePathOf(const void* code) {
  Dl_info info;
  if (!dladdr(code, &info) || !info.dli_fname) return std::wstring();
  return winplat::Utf8ToWide(info.dli_fname);
}

}  // namespace ShellExt
}  // namespace VurUrar
