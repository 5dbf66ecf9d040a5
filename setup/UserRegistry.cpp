// Per-user values in the session user's hive and the full-path registry class.
#include "setup/UserRegistry.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <vector>

#include "platform/win/error_codes.h"
#include "setup/PluginFrame.h"

namespace setup {
namespace {

constexpr REGSAM kUserAccess = 0x2001F;  // read, set value and create sub-key

// The key path in the session user's hive: under HKEY_USERS\<sid> (a leading '\' when the
// identifier is unknown, so that the operation fails).
std::wstring UserPath(const std::wstring& subkey) { return GetSessionUserSid() + L"\\" + subkey; }

// UserRoot and UserKey must branch on the same test, as the path only fits its own root:
// "Software\x" becomes HKEY_USERS with "<sid>\Software\x", or stays as it is under
// HKEY_CURRENT_USER.
HKEY UserRoot() { return IsVistaOrLater() ? HKEY_USERS : HKEY_CURRENT_USER; }
std::wstring UserKey(const std::wstring& subkey) {
  return IsVistaOrLater() ? UserPath(subkey) : subkey;
}

// Tries to open before creating, so an existing key is used as it stands. Without create, a
// missing key gives null and nothing is added to the hive. The caller closes the handle.
HKEY OpenUserKey(const std::wstring& subkey, bool create) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(UserRoot(), UserKey(subkey).c_str(), 0, kUserAccess, &key) == ERROR_SUCCESS)
    return key;
  if (!create) return nullptr;
  if (RegCreateKeyExW(UserRoot(), UserKey(subkey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      kUserAccess, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    return key;
  }
  return nullptr;
}

// Removes a key with its children, depth first. Index 0 is read on each pass because deleting a
// child moves the others down; counting up would skip some. The key itself goes last, since the
// registry refuses to delete a key that still has subkeys.
void DeleteTree(HKEY parent, const std::wstring& leaf) {
  for (;;) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, leaf.c_str(), 0, kUserAccess, &key) != ERROR_SUCCESS) break;
    wchar_t name[256];
    DWORD length = 256;
    LSTATUS found = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (found == ERROR_SUCCESS) DeleteTree(key, name);
    RegCloseKey(key);
    if (found != ERROR_SUCCESS) break;
  }
  RegDeleteKeyExW(parent, leaf.c_str(), 0, 0);
}

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = std::towlower(c);
  return s;
}

}  // namespace

std::wstring GetSessionUserSid() { return winplat::CurrentUserSidString(); }

// Creates the key when it is missing; a failure is not reported. The size is in bytes and includes
// the terminator: "ab" is stored as 3 wide characters. GetUserRegString rejects data without that
// terminator.
void SetUserRegString(const std::wstring& subkey, const std::wstring& name,
                      const std::wstring& text) {
  HKEY key = OpenUserKey(subkey, true);
  if (!key) return;
  RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

void SetUserRegDword(const std::wstring& subkey, const std::wstring& name, DWORD value) {
  HKEY key = OpenUserKey(subkey, true);
  if (!key) return;
  RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                 sizeof value);
  RegCloseKey(key);
}

std::wstring GetUserRegString(const std::wstring& subkey, const std::wstring& name) {
  HKEY key = OpenUserKey(subkey, false);
  if (!key) return std::wstring();
  // Holds 258 characters and the terminator. A longer value makes the query fail, so it reads as
  // empty text and not as a cut one.
  wchar_t buffer[259] = {};
  DWORD size = sizeof buffer;
  DWORD type = REG_NONE;
  LSTATUS status =
      RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ))
    return L"";
  size_t chars = size / sizeof(wchar_t);
  // The data must end with its terminator (two for a list of strings).
  if (chars == 0 || buffer[chars - 1] != 0) return L"";
  if (type == REG_MULTI_SZ && (chars < 2 || buffer[chars - 2] != 0)) return L"";
  // The copy stops at the first NUL, so a list such as "a", "b" gives just "a". Variables in a
  // REG_EXPAND_SZ text are not expanded.
  return std::wstring(buffer);
}

void DeleteUserRegValue(const std::wstring& subkey, const std::wstring& name) {
  HKEY key = OpenUserKey(subkey, false);
  if (!key) return;
  RegDeleteValueW(key, name.c_str());
  RegCloseKey(key);
}

// Splits at the last backslash: for "Software\A\B" it opens "Software\A" and removes the tree "B".
// When the parent can't be opened, nothing happens.
void DeleteUserRegKey(const std::wstring& keyPath) {
  size_t slash = keyPath.rfind(L'\\');
  if (slash == std::wstring::npos || slash == 0) return;
  HKEY parent = OpenUserKey(keyPath.substr(0, slash), false);
  if (!parent) return;
  DeleteTree(parent, keyPath.substr(slash + 1));
  RegCloseKey(parent);
}

// Version 16 leads to "SOFTWARE\Microsoft\Office\16.0\Outlook\Resiliency\DisabledItems". The key
// is opened without creating it, so a version that is not there leaves no trace.
void RepairOutlookAddinVersion(unsigned version) {
  std::wstring subkey = L"SOFTWARE\\Microsoft\\Office\\" + std::to_wstring(version) +
                        L".0\\Outlook\\Resiliency\\DisabledItems";
  HKEY key = OpenUserKey(subkey, false);
  if (!key) return;
  DWORD values = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    RegCloseKey(key);
    return;
  }
  for (DWORD i = 0; i < values && i < 100; ++i) {
    wchar_t name[1024];
    DWORD nameLength = 1024;
    DWORD type = 0, size = 0;
    // Asks only for the name, type and data size; the data is then read by name into a buffer of
    // that size.
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
      continue;
    if (type != REG_BINARY) continue;
    // The spare zeroed character keeps the buffer from being empty when the value has no data.
    std::vector<BYTE> data(size + sizeof(wchar_t), 0);
    DWORD read = size;
    if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &read) != ERROR_SUCCESS ||
        type != REG_BINARY)
      continue;
    if (read <= 12) continue;
    // The add-in's path: a wide string from byte 12 on, ended by its NUL or the data's end.
    size_t chars = (read - 12) / sizeof(wchar_t);
    std::wstring path(chars, L'\0');
    std::memcpy(&path[0], data.data() + 12, chars * sizeof(wchar_t));
    // Cuts at the first NUL, so that bytes stored after the path are not searched for the file
    // name.
    path = std::wstring(path.c_str());
    if (Lower(path).find(L"tavolhelper.dll") != std::wstring::npos) RegDeleteValueW(key, name);
  }
  RegCloseKey(key);
}

// ---- CSysRegIOCtrl ----

HKEY CSysRegIOCtrl::GetRootKey(const std::wstring& path) {
  // Case is ignored, but only the full root names are known: "hkey_users\x" is found, while a
  // short form such as "HKLM" gives null.
  std::wstring first = Lower(path.substr(0, path.find(L'\\')));
  if (first == L"hkey_classes_root") return HKEY_CLASSES_ROOT;
  if (first == L"hkey_current_user") return HKEY_CURRENT_USER;
  if (first == L"hkey_local_machine") return HKEY_LOCAL_MACHINE;
  if (first == L"hkey_users") return HKEY_USERS;
  if (first == L"hkey_current_config") return HKEY_CURRENT_CONFIG;
  return nullptr;
}

std::wstring CSysRegIOCtrl::GetSubKeyPath(const std::wstring& path) {
  size_t slash = path.find(L'\\');
  return slash == std::wstring::npos ? L"" : path.substr(slash + 1);
}

// A path without a backslash is its own parent, so CreateKey on a bare root name tests that root.
std::wstring CSysRegIOCtrl::GetParentPath(const std::wstring& path) {
  size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(0, slash);
}

// Changes root and path together: HKEY_CURRENT_USER with "Software\x" becomes HKEY_USERS with
// "<sid>\Software\x". Other roots, null included, pass through unchanged.
void CSysRegIOCtrl::RedirectCurrentUser(HKEY* root, std::wstring* subkey) {
  static const bool vista = IsVistaOrLater();
  if (*root == HKEY_CURRENT_USER && vista) {
    *root = HKEY_USERS;
    *subkey = UserPath(*subkey);
  }
}

namespace {

struct Target {
  HKEY root;
  std::wstring subkey;
};

Target Resolve(const std::wstring& path) {
  Target t{CSysRegIOCtrl::GetRootKey(path), CSysRegIOCtrl::GetSubKeyPath(path)};
  CSysRegIOCtrl::RedirectCurrentUser(&t.root, &t.subkey);
  return t;
}

// Opens a full path after the redirect. Null stands for an unknown root name as well as a failed
// open; otherwise the caller closes the handle.
HKEY Open(const std::wstring& path, REGSAM access) {
  Target t = Resolve(path);
  HKEY key = nullptr;
  if (!t.root || RegOpenKeyExW(t.root, t.subkey.c_str(), 0, access, &key) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

}  // namespace

// Exists here means that the key opens for reading; one that denies reading counts as missing.
bool CSysRegIOCtrl::IsKeyExist(const std::wstring& key) {
  HKEY k = Open(key, KEY_READ);
  if (!k) return false;
  RegCloseKey(k);
  return true;
}

// Adds one level at most: the parent must exist, or false is returned. RegCreateKeyExW would
// otherwise create the missing levels too, which is what CreateKeyRecursive relies on. A key that
// already exists also gives true.
bool CSysRegIOCtrl::CreateKey(const std::wstring& key) {
  if (!IsKeyExist(GetParentPath(key))) return false;
  return CreateKeyRecursive(key);
}

bool CSysRegIOCtrl::CreateKeyRecursive(const std::wstring& key) {
  Target t = Resolve(key);
  HKEY k = nullptr;
  if (!t.root || RegCreateKeyExW(t.root, t.subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(k);
  return true;
}

// Removes only a key without subkeys; RegDeleteKeyW refuses others, and that result is not passed
// on.
void CSysRegIOCtrl::DeleteKey(const std::wstring& key) {
  if (!IsKeyExist(key)) return;
  Target t = Resolve(key);
  RegDeleteKeyW(t.root, t.subkey.c_str());
}

bool CSysRegIOCtrl::DeleteValue(const std::wstring& key, const std::wstring& name) {
  HKEY k = Open(key, KEY_WRITE);
  if (!k) return false;
  bool ok = RegDeleteValueW(k, name.c_str()) == ERROR_SUCCESS;
  RegCloseKey(k);
  return ok;
}

// Collects the full paths of the children and closes the handle before deleting, so that the
// enumeration index stays valid. The children go first because a key with subkeys can't be
// deleted.
void CSysRegIOCtrl::DeleteKeyRecursive(const std::wstring& key) {
  if (!IsKeyExist(key)) return;
  HKEY k = Open(key, KEY_READ);
  std::vector<std::wstring> children;
  // Trailing backslashes are trimmed so that a child's path does not get a doubled separator.
  std::wstring base = key;
  while (!base.empty() && base.back() == L'\\') base.pop_back();
  for (DWORD i = 0; k; ++i) {
    wchar_t name[260];
    DWORD length = 260;
    if (RegEnumKeyExW(k, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    children.push_back(base + L"\\" + name);
  }
  if (k) RegCloseKey(k);
  for (const auto& child : children) DeleteKeyRecursive(child);
  Target t = Resolve(key);
  RegDeleteKeyW(t.root, t.subkey.c_str());
}

// True means that the key was opened, not that the value was read. A missing value shows as type
// REG_NONE and size 0. An empty name selects the key's default value.
bool CSysRegIOCtrl::QueryValue(const std::wstring& key, const std::wstring& name, DWORD* type,
                               BYTE* data, DWORD* size) {
  if (!IsKeyExist(key)) return false;
  HKEY k = Open(key, KEY_READ);
  if (!k) return false;
  LSTATUS status =
      RegQueryValueExW(k, name.empty() ? nullptr : name.c_str(), nullptr, type, data, size);
  if (status == ERROR_FILE_NOT_FOUND) {
    if (type) *type = REG_NONE;
    if (size) *size = 0;
  }
  RegCloseKey(k);
  return true;
}

// Does not create a missing key but returns false. The size is in bytes.
bool CSysRegIOCtrl::SetValue(const std::wstring& key, const std::wstring& name, DWORD type,
                             const BYTE* data, DWORD size) {
  if (!IsKeyExist(key)) return false;
  HKEY k = Open(key, KEY_WRITE);
  if (!k) return false;
  bool ok = RegSetValueExW(k, name.empty() ? nullptr : name.c_str(), 0, type, data, size) ==
            ERROR_SUCCESS;
  RegCloseKey(k);
  return ok;
}

}  // namespace setup
