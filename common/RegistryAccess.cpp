/*
 * Reads, writes, lists and deletes registry keys and values named by one full path such as
 * HKEY_CURRENT_USER\Software. GetMainKey and GetSubKey split that path at its first backslash, and
 * an unknown root makes an operation fail or do nothing. The base class works in the process's
 * default view, and the Ex64 methods add KEY_WOW64_64KEY to reach the 64-bit view. Both share
 * KeyExists, ReadValue and ChildPaths, which take the view as an argument. Except in GetHKey and
 * GetHKey64, opened keys are closed by a KeyHolder at the end of the scope.
 */
#include "common/RegistryAccess.h"

#include <cwctype>

#include "common/DiskLog.h"
#include "platform/win/error_codes.h"

namespace VurUrar {
namespace {

const wchar_t kTag[] = L"REG";

// Only text is upper-cased, so name must be given in capitals. The final length test refuses
// longer texts: "hkey_users" matches HKEY_USERS, "HKEY_USERSX" does not.
bool SameRoot(const std::wstring& text, const wchar_t* name) {
  size_t i = 0;
  for (; name[i]; ++i)
    if (i >= text.size() || std::towupper(text[i]) != static_cast<wint_t>(name[i])) return false;
  return i == text.size();
}

// Closes the key when the scope ends.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() {
    if (key_) RegCloseKey(key_);
  }
  // A copy would close the same handle a second time.
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  // Meant for one open or create call per holder: a second would overwrite the first handle, which
  // would then never be closed.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Marks a failed read. Type 0 tells a non-strict caller that there was no value, as the return
// value does not. A data pointer that is not null must have room for one byte.
void ZeroOutputs(DWORD* type, BYTE* data, DWORD* size) {
  if (size) *size = 0;
  if (type) *type = 0;
  if (data) data[0] = 0;
}

}  // namespace

CSysRegIOCtrl::CSysRegIOCtrl() = default;
CSysRegIOCtrl::~CSysRegIOCtrl() = default;

// A path without a backslash is taken whole as the root. Short forms such as HKCU are not known
// and give null.
HKEY CSysRegIOCtrl::GetMainKey(const std::wstring& path) {
  std::wstring root = path.substr(0, path.find(L'\\'));
  if (SameRoot(root, L"HKEY_CLASSES_ROOT")) return HKEY_CLASSES_ROOT;
  if (SameRoot(root, L"HKEY_CURRENT_USER")) return HKEY_CURRENT_USER;
  if (SameRoot(root, L"HKEY_LOCAL_MACHINE")) return HKEY_LOCAL_MACHINE;
  if (SameRoot(root, L"HKEY_USERS")) return HKEY_USERS;
  if (SameRoot(root, L"HKEY_CURRENT_CONFIG")) return HKEY_CURRENT_CONFIG;
  return nullptr;
}

// A path that is only a root gives an empty subkey, and opening that opens the root itself.
std::wstring CSysRegIOCtrl::GetSubKey(const std::wstring& path) {
  size_t at = path.find(L'\\');
  return at == std::wstring::npos ? std::wstring() : path.substr(at + 1);
}

// HKEY_CURRENT_USER\Software\X gives HKEY_CURRENT_USER\Software. A bare root is its own parent, so
// AddKey's parent test still works for it.
std::wstring CSysRegIOCtrl::GetParentKey(const std::wstring& path) {
  size_t at = path.rfind(L'\\');
  return at == std::wstring::npos ? path : path.substr(0, at);
}

// Existence is tested by opening for reading, so a key this user may not read counts as absent.
int CSysRegIOCtrl::KeyExists(const std::wstring& path, REGSAM view) {
  HKEY root = GetMainKey(path);
  if (!root) return 0;
  KeyHolder key;
  return RegOpenKeyExW(root, GetSubKey(path).c_str(), 0, KEY_READ | view, key.out()) ==
                 ERROR_SUCCESS
             ? 1
             : 0;
}

// Asks first for the size, then for the data. A key that cannot be opened gives 0 in both modes
// with the outputs untouched. For a named value that cannot be read, strict gives 0, while the
// other mode gives 1 with zeroed outputs, so its callers must look at the type.
int CSysRegIOCtrl::ReadValue(const std::wstring& path, const std::wstring& name, DWORD* type,
                             BYTE* data, DWORD* size, REGSAM view, bool strict, bool testFirst,
                             bool logFirst, bool logSecond, const wchar_t* logFormat) {
  if (testFirst && !KeyExists(path, view)) return 0;
  HKEY root = GetMainKey(path);
  if (!root) return 0;
  KeyHolder key;
  if (RegOpenKeyExW(root, GetSubKey(path).c_str(), 0, KEY_READ | view, key.out()) != ERROR_SUCCESS)
    return 0;
  // The capacity of data is kept apart: the first query overwrites *size with the value's
  // size, and data must never receive more than the caller's buffer holds.
  DWORD capacity = size ? *size : 0;
  if (!name.empty()) {
    DWORD needed = 0;
    LSTATUS rc = RegQueryValueExW(key.get(), name.c_str(), nullptr, type, nullptr, &needed);
    if (rc != ERROR_SUCCESS) {
      if (logFirst) TAVLOG(1, kTag, logFormat, static_cast<int>(rc));
      ZeroOutputs(type, data, size);
      return strict ? 0 : 1;
    }
    // The second query gets the caller's capacity, not the size just found. A 164-byte value read
    // into 4 bytes therefore fails with the outputs zeroed, and nothing is written past the
    // buffer.
    DWORD got = capacity;
    rc = RegQueryValueExW(key.get(), name.c_str(), nullptr, type, data, &got);
    // Without a data buffer the call is a question for the size, so the size from the first query
    // is reported.
    if (rc == ERROR_SUCCESS && !data) got = needed;
    if (rc != ERROR_SUCCESS) {
      if (logSecond) TAVLOG(1, kTag, logFormat, static_cast<int>(rc));
      ZeroOutputs(type, data, size);
      return strict ? 0 : 1;
    }
    if (size) *size = got;
    return 1;
  }
  // The key's unnamed value: nothing logged, nothing zeroed.
  DWORD needed = 0;
  LSTATUS first = RegQueryValueExW(key.get(), nullptr, nullptr, type, nullptr, &needed);
  if (first == ERROR_SUCCESS) {
    DWORD got = capacity;
    if (RegQueryValueExW(key.get(), nullptr, nullptr, type, data, &got) == ERROR_SUCCESS) {
      if (size) *size = data ? got : needed;
    }
  }
  if (strict) return first == ERROR_SUCCESS ? 1 : 0;
  return 1;
}

// Returns the full paths as a finished list, and its key is closed by then. The tree deletions
// need this, because deleting during the enumeration would shift the indexes and skip subkeys.
std::vector<std::wstring> CSysRegIOCtrl::ChildPaths(const std::wstring& path, REGSAM view) {
  std::vector<std::wstring> children;
  HKEY root = GetMainKey(path);
  if (!root) return children;
  KeyHolder key;
  if (RegOpenKeyExW(root, GetSubKey(path).c_str(), 0, KEY_READ | view, key.out()) != ERROR_SUCCESS)
    return children;
  std::wstring base = path;
  while (!base.empty() && base.back() == L'\\') base.pop_back();
  for (DWORD index = 0;; ++index) {
    wchar_t name[260];
    // RegEnumKeyExW overwrites length with the length of the name, so it has to start at the full
    // capacity in each pass.
    DWORD length = 260;
    // Any error ends the list, not just the end of the subkeys, so the result can be partial.
    if (RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    children.push_back(base + L"\\" + std::wstring(name, length));
  }
  return children;
}

int CSysRegIOCtrl::IfKeyExist(const std::wstring& path) { return KeyExists(path, 0); }

// Refuses to create a key whose parent is missing; AddKeyForce creates the missing levels as well.
int CSysRegIOCtrl::AddKey(const std::wstring& path) {
  if (!IfKeyExist(GetParentKey(path))) return 0;
  return AddKeyForce(path);
}

int CSysRegIOCtrl::AddKeyForce(const std::wstring& path) {
  HKEY root = GetMainKey(path);
  if (!root) return 0;
  KeyHolder key;
  return RegCreateKeyW(root, GetSubKey(path).c_str(), key.out()) == ERROR_SUCCESS ? 1 : 0;
}

// The existence test also covers an unknown root, so GetMainKey cannot be null below.
// RegDeleteKeyW refuses a key that still has subkeys, and that failure is not reported.
void CSysRegIOCtrl::DeleteKey(const std::wstring& path) {
  if (!IfKeyExist(path)) return;
  RegDeleteKeyW(GetMainKey(path), GetSubKey(path).c_str());
}

void CSysRegIOCtrl::DeleteKeyTree(const std::wstring& path) {
  if (!IfKeyExist(path)) return;
  // The children go first, each with its own subtree, because a key with subkeys cannot be
  // deleted.
  for (const std::wstring& child : ChildPaths(path, 0)) DeleteKeyTree(child);
  RegDeleteKeyW(GetMainKey(path), GetSubKey(path).c_str());
}

// No view flag is passed, so this acts on the process's default view. The result is also 0 when
// the value did not exist.
int CSysRegIOCtrl::DeleteValue(const std::wstring& path, const std::wstring& name) {
  HKEY root = GetMainKey(path);
  if (!root) return 0;
  KeyHolder key;
  if (RegOpenKeyExW(root, GetSubKey(path).c_str(), 0, KEY_WRITE, key.out()) != ERROR_SUCCESS)
    return 0;
  return RegDeleteValueW(key.get(), name.c_str()) == ERROR_SUCCESS ? 1 : 0;
}

// On 1 the caller owns the key and must close it with RegCloseKey. On 0 the reason is in
// GetLastError; the Reg functions return their error instead of setting it, so it is stored here.
int CSysRegIOCtrl::GetHKey(const std::wstring& path, HKEY& key) {
  HKEY root = GetMainKey(path);
  LSTATUS rc = root ? RegOpenKeyExW(root, GetSubKey(path).c_str(), 0, KEY_READ, &key)
                    : static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
  if (rc == ERROR_SUCCESS) return 1;
  SetLastError(static_cast<DWORD>(rc));
  TAVLOG(1, kTag, L"GetHKey error %d", static_cast<int>(GetLastError()));
  return 0;
}

int CSysRegIOCtrl::GetKeyValue(const std::wstring& path, const std::wstring& name, DWORD* type,
                               BYTE* data, DWORD* size) {
  return ReadValue(path, name, type, data, size, 0, false, true, true, false,
                   L"RegQueryValueEX32 error(%d)");
}

// Differs from GetKeyValue in one flag: a named value that is missing gives 0 here and 1 there.
int CSysRegIOCtrl::GetKeyValueStrictly(const std::wstring& path, const std::wstring& name,
                                       DWORD* type, BYTE* data, DWORD* size) {
  return ReadValue(path, name, type, data, size, 0, true, true, true, false,
                   L"RegQueryValueEX32 error(%d)");
}

// Does not create the key: a missing one gives 0. The size is in bytes and for REG_SZ should
// include the terminating NUL.
int CSysRegIOCtrl::SetKeyValue(const std::wstring& path, const std::wstring& name, DWORD type,
                               const BYTE* data, DWORD size) {
  if (!IfKeyExist(path)) return 0;
  KeyHolder key;
  if (RegOpenKeyExW(GetMainKey(path), GetSubKey(path).c_str(), 0, KEY_WRITE, key.out()) !=
      ERROR_SUCCESS)
    return 0;
  return RegSetValueExW(key.get(), name.c_str(), 0, type, data, size) == ERROR_SUCCESS ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------

CSysRegIOCtrlEx64::CSysRegIOCtrlEx64() : m_deleteKeyEx(&::RegDeleteKeyExW) {}

CSysRegIOCtrlEx64::~CSysRegIOCtrlEx64() = default;

int CSysRegIOCtrlEx64::IfKeyExistEx64(const std::wstring& path) {
  return KeyExists(path, KEY_WOW64_64KEY);
}

int CSysRegIOCtrlEx64::AddKeyEx64(const std::wstring& path) {
  if (!IfKeyExistEx64(GetParentKey(path))) return 0;
  HKEY root = GetMainKey(path);
  if (!root) return 0;
  KeyHolder key;
  // KEY_READ is enough for creating, as the handle is closed at once and nothing is written
  // through it.
  return RegCreateKeyExW(root, GetSubKey(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_READ | KEY_WOW64_64KEY, nullptr, key.out(), nullptr) == ERROR_SUCCESS
             ? 1
             : 0;
}

int CSysRegIOCtrlEx64::AddKeyForceEx64(const std::wstring& path) {
  HKEY root = GetMainKey(path);
  // The preset error lets an unknown root take the same logged failure path as a refused creation.
  LSTATUS rc = static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
  KeyHolder key;
  if (root)
    rc = RegCreateKeyExW(root, GetSubKey(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_READ | KEY_WOW64_64KEY, nullptr, key.out(), nullptr);
  if (rc == ERROR_SUCCESS) return 1;
  TAVLOG(1, kTag, L"AddKeyForceEx64 failed %d", static_cast<int>(rc));
  return 0;
}

void CSysRegIOCtrlEx64::DeleteKeyEx64(const std::wstring& path) {
  // RegDeleteKeyExW is called through a pointer, which is tested before use. It is needed because
  // RegDeleteKeyW has no argument for the view.
  if (!IfKeyExistEx64(path) || !m_deleteKeyEx) return;
  m_deleteKeyEx(GetMainKey(path), GetSubKey(path).c_str(), KEY_WOW64_64KEY, 0);
}

void CSysRegIOCtrlEx64::DeleteKeyTreeEx64(const std::wstring& path) {
  if (!IfKeyExistEx64(path)) return;
  // The list must come from the 64-bit view too, or the subkeys found could differ from those that
  // block the deletion.
  for (const std::wstring& child : ChildPaths(path, KEY_WOW64_64KEY)) DeleteKeyTreeEx64(child);
  if (m_deleteKeyEx) m_deleteKeyEx(GetMainKey(path), GetSubKey(path).c_str(), KEY_WOW64_64KEY, 0);
}

// Ownership and error reporting are as in GetHKey: the caller closes the key on 1 and finds the
// reason in GetLastError on 0.
int CSysRegIOCtrlEx64::GetHKey64(const std::wstring& path, HKEY& key) {
  HKEY root = GetMainKey(path);
  LSTATUS rc =
      root ? RegOpenKeyExW(root, GetSubKey(path).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key)
           : static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
  if (rc == ERROR_SUCCESS) return 1;
  SetLastError(static_cast<DWORD>(rc));
  TAVLOG(1, kTag, L"GetHKey64 error %d", static_cast<int>(GetLastError()));
  return 0;
}

int CSysRegIOCtrlEx64::GetKeyValueEx64(const std::wstring& path, const std::wstring& name,
                                       DWORD* type, BYTE* data, DWORD* size) {
  return ReadValue(path, name, type, data, size, KEY_WOW64_64KEY, false, true, true, true,
                   L"RegQueryValueEX error(%d)");
}

// Skips the separate existence test. A missing key still gives 0, because the open inside
// ReadValue fails.
int CSysRegIOCtrlEx64::GetKeyValue64Strictly(const std::wstring& path, const std::wstring& name,
                                             DWORD* type, BYTE* data, DWORD* size) {
  return ReadValue(path, name, type, data, size, KEY_WOW64_64KEY, true, false, true, true,
                   L"RegQueryValueEX error(%d)");
}

int CSysRegIOCtrlEx64::SetKeyValueEx64(const std::wstring& path, const std::wstring& name,
                                       DWORD type, const BYTE* data, DWORD size) {
  // The key has to be in the 64-bit view already; one found only in the 32-bit view does not
  // count.
  if (!IfKeyExistEx64(path)) {
    TAVLOG(1, kTag, L"SetKeyValueEX64 failed key not exist");
    return 0;
  }
  KeyHolder key;
  if (RegOpenKeyExW(GetMainKey(path), GetSubKey(path).c_str(), 0, KEY_WRITE | KEY_WOW64_64KEY,
                    key.out()) != ERROR_SUCCESS)
    return 0;
  if (name.empty()) TAVLOG(1, kTag, L"SetKeyValueEx64 %ls", name.c_str());
  LSTATUS rc = RegSetValueExW(key.get(), name.c_str(), 0, type, data, size);
  if (rc == ERROR_SUCCESS) return 1;
  if (name.empty())
    TAVLOG(1, kTag, L"SetKeyValueEX64 error(%d)", static_cast<int>(rc));
  else
    TAVLOG(1, kTag, L"SetKeyValueEX64 error(%d),key(%ls)", static_cast<int>(rc), name.c_str());
  return 0;
}

}  // namespace VurUrar
