/*
 * Reads, writes, lists and deletes user settings, and reads machine-wide values, through the
 * Windows registry calls. A user-hive member first asks UserRoot for a predefined root and the
 * path below it, opens the key for that one operation and closes it before returning, so no key
 * handle outlives the call. The object's one piece of state is m_useUserHive, settled by the
 * constructor from the system version. Failures carry no reason: readers give 0 or an empty
 * string, and the void members just return.
 */
#include "base/DiskUtilRegistry.h"

#include <cstring>

#include "platform/win/error_codes.h"
#include "platform/win/process.h"
#include "platform/win/session.h"

namespace {

const REGSAM kUserAccess = 0x2001F;  // read, create sub-key, set value
const REGSAM kUserRead = 0x20019;
const REGSAM kMachineRead = 0x20219;  // read, 32-bit view

// Opens the key, creating it (non-volatile) when it does not open.
HKEY OpenOrCreate(HKEY root, const std::wstring& path) {
  // The caller must close the returned handle; null means that neither opening nor creating
  // worked.
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, kUserAccess, &k) == ERROR_SUCCESS) return k;
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kUserAccess, nullptr,
                      &k, nullptr) == ERROR_SUCCESS)
    return k;
  return nullptr;
}

}  // namespace

// Major version 6 selects the per-session hive, 5 the process's own. The basic structure is tried
// when the extended one is refused; if both calls fail, m_useUserHive keeps its initial 0.
CRegHelper::CRegHelper() {
  OSVERSIONINFOEXW ex = {};
  ex.dwOSVersionInfoSize = sizeof ex;
  if (GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&ex))) {
    m_useUserHive = ex.dwMajorVersion > 5 ? 1 : 0;
    return;
  }
  OSVERSIONINFOW basic = {};
  basic.dwOSVersionInfoSize = sizeof basic;
  if (GetVersionExW(&basic)) m_useUserHive = basic.dwMajorVersion > 5 ? 1 : 0;
}

std::wstring CRegHelper::SessionUserSid() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return std::wstring();
  wchar_t* user = nullptr;
  wchar_t* domain = nullptr;
  DWORD bytes = 0;
  std::wstring sidText;
  if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &user, &bytes) &&
      WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSDomainName, &domain,
                                  &bytes)) {
    std::wstring account = std::wstring(domain) + L"\\" + user;
    BYTE sid[4096];
    wchar_t dom[260];
    // Both sizes are read and written by the lookup: sidSize counts bytes, domSize characters.
    DWORD sidSize = sizeof sid, domSize = 260;
    SID_NAME_USE use;
    wchar_t* text = nullptr;
    if (LookupAccountNameW(nullptr, account.c_str(), sid, &sidSize, dom, &domSize, &use) &&
        ConvertSidToStringSidW(sid, &text)) {
      sidText = text;
      LocalFree(text);
    }
  }
  // Freed outside the condition because the user query can succeed while the domain query fails,
  // leaving one buffer to release.
  if (user) WTSFreeMemory(user);
  if (domain) WTSFreeMemory(domain);
  return sidText;
}

// The key "Software\X" becomes "<sid>\Software\X" under HKEY_USERS. The identifier is looked up
// afresh on each call, and the returned root is a predefined handle that callers do not close.
HKEY CRegHelper::UserRoot(const std::wstring& key, std::wstring& path) const {
  if (!m_useUserHive) {
    path = key;
    return HKEY_CURRENT_USER;
  }
  std::wstring sid = SessionUserSid();
  if (sid.empty()) {
    // Without the session user's identifier the process's own hive is used.
    path = key;
    return HKEY_CURRENT_USER;
  }
  path = sid + L"\\" + key;
  return HKEY_USERS;
}

// Because opening is tried first, options has no effect on a key that already opens: a lasting key
// stays lasting even with options 1.
int CRegHelper::CreateHKCUKey(const wchar_t* key, unsigned long options) {
  if (!key) return 0;
  std::wstring path;
  HKEY root = UserRoot(key, path);
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, kUserAccess, &k) == ERROR_SUCCESS) {
    RegCloseKey(k);
    return 1;
  }
  if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, static_cast<DWORD>(options), kUserAccess,
                      nullptr, &k, nullptr) != ERROR_SUCCESS)
    return 0;
  RegCloseKey(k);
  return 1;
}

// Asks for read access alone, so a key the process may read but not write still counts as found.
int CRegHelper::FindHKCUKey(const wchar_t* key) {
  if (!key) return 0;
  std::wstring path;
  HKEY root = UserRoot(key, path);
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, kUserRead, &k) != ERROR_SUCCESS) return 0;
  RegCloseKey(k);
  return 1;
}

// Works depth first, since RegDeleteKeyW refuses a key that still has sub-keys.
void CRegHelper::DeleteTree(HKEY parent, const std::wstring& child) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(parent, child.c_str(), 0, kUserAccess, &k) != ERROR_SUCCESS) return;
  for (int guard = 0; guard < 100000; ++guard) {
    wchar_t name[256];
    DWORD len = 256;
    // Index 0 is right in every round, as each deletion moves the next sub-key to the front. With
    // a rising index, A, B, C would lose A and then skip to C.
    if (RegEnumKeyExW(k, 0, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    DeleteTree(k, name);
    // A sub-key that cannot be deleted would be found again for ever.
    HKEY still = nullptr;
    if (RegOpenKeyExW(k, name, 0, kUserRead, &still) == ERROR_SUCCESS) {
      RegCloseKey(still);
      break;
    }
  }
  RegCloseKey(k);
  RegDeleteKeyW(parent, child.c_str());
}

// "Software\A\B" opens "Software\A" and deletes "B" with all below it. A path with no backslash,
// or with its last one at the front, is ignored, so a bare top-level name is never deleted.
void CRegHelper::DeleteHKCUKey(const std::wstring& path) {
  size_t at = path.rfind(L'\\');
  if (at == std::wstring::npos || at == 0) return;
  std::wstring parentPath;
  HKEY root = UserRoot(path.substr(0, at), parentPath);
  HKEY parent = nullptr;
  if (RegOpenKeyExW(root, parentPath.c_str(), 0, kUserAccess, &parent) != ERROR_SUCCESS) return;
  DeleteTree(parent, path.substr(at + 1));
  RegCloseKey(parent);
}

void CRegHelper::DeleteHKCUValue(const std::wstring& key, const std::wstring& value) {
  std::wstring path;
  HKEY root = UserRoot(key, path);
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, kUserAccess, &k) != ERROR_SUCCESS) return;
  RegDeleteValueW(k, value.c_str());
  RegCloseKey(k);
}

// Collects value names, not sub-keys, and appends them to names. The result 1 means that the key
// opened, even if listing then failed.
int CRegHelper::QueryHKCUKey(const std::wstring& key, std::vector<std::wstring>& names) {
  std::wstring path;
  HKEY root = UserRoot(key, path);
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, kUserAccess, &k) != ERROR_SUCCESS) return 0;
  _QueryKey(k, names);
  RegCloseKey(k);
  return 1;
}

void CRegHelper::_QueryKey(HKEY key, std::vector<std::wstring>& names) {
  DWORD count = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr,
                       nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return;
  std::wstring name(16383, L'\0');
  for (DWORD i = 0; i < count; ++i) {
    // Reset in each round because the call overwrites it with the length found, without the
    // terminator.
    DWORD len = 16383;
    if (RegEnumValueW(key, i, &name[0], &len, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
      names.push_back(name.substr(0, len));
  }
}

// A caller cannot tell a stored 0 from a missing key, a missing value or one of another type.
unsigned long CRegHelper::ReadHKCUDWORD(const std::wstring& key, const std::wstring& value) {
  std::wstring path;
  HKEY root = UserRoot(key, path);
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, kUserAccess, &k) != ERROR_SUCCESS) return 0;
  DWORD type = 0, data = 0, size = sizeof data;
  LSTATUS rc =
      RegQueryValueExW(k, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof data ? data : 0;
}

std::wstring CRegHelper::ReadHKCUString(const std::wstring& key, const std::wstring& value) {
  std::wstring path;
  HKEY root = UserRoot(key, path);
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, kUserAccess, &k) != ERROR_SUCCESS) return std::wstring();
  // Room for 258 characters and the terminator.
  wchar_t buf[259] = {0};
  DWORD type = 0, size = sizeof buf;
  LSTATUS rc =
      RegQueryValueExW(k, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::wstring();
  if (size % sizeof(wchar_t) != 0) return std::wstring();
  size_t n = size / sizeof(wchar_t);
  // Guards the index n - 1 below. For "ab" stored with its terminator n is 3 and buf[2] must be
  // NUL; text stored without one is rejected.
  if (n == 0) return std::wstring();
  if (buf[n - 1] != L'\0') return std::wstring();
  return std::wstring(buf);
}

unsigned long CRegHelper::ReadHKLMDWord(const std::wstring& key, const std::wstring& value) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, kMachineRead, &k) != ERROR_SUCCESS)
    return 0;
  // Zeroed because the type is not checked and a shorter value fills just the first bytes: the two
  // bytes 34 12 read as 0x1234 on a little-endian machine.
  BYTE data[4] = {0, 0, 0, 0};
  DWORD size = sizeof data;
  LSTATUS rc = RegQueryValueExW(k, value.c_str(), nullptr, nullptr, data, &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return 0;  // a longer value does not fit: 0
  DWORD v = 0;
  std::memcpy(&v, data, 4);
  return v;
}

std::wstring CRegHelper::ReadHKLMString(const std::wstring& key, const std::wstring& value) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, kMachineRead, &k) != ERROR_SUCCESS)
    return std::wstring();
  // 2048 bytes of UTF-16 text: 1023 characters and the terminator.
  wchar_t buf[1024] = {0};
  // One character less than the buffer, so the last stays zero and ends the text even when it was
  // stored without a terminator.
  DWORD size = 1023 * sizeof(wchar_t);
  LSTATUS rc =
      RegQueryValueExW(k, value.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return std::wstring();
  return std::wstring(buf);
}

void CRegHelper::WriteHKCUDWORD(const std::wstring& key, const std::wstring& value,
                                unsigned long data) {
  std::wstring path;
  HKEY root = UserRoot(key, path);
  HKEY k = OpenOrCreate(root, path);
  if (!k) return;
  // Narrowed to the 32 bits that REG_DWORD holds; where long is wider, the upper bits are dropped.
  DWORD v = static_cast<DWORD>(data);
  RegSetValueExW(k, value.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(k);
}

void CRegHelper::WriteHKCUString(const std::wstring& key, const std::wstring& value,
                                 const std::wstring& text) {
  std::wstring path;
  HKEY root = UserRoot(key, path);
  HKEY k = OpenOrCreate(root, path);
  if (!k) return;
  // The size includes the terminator, which ReadHKCUString insists on: "ab" is stored as three
  // characters. Text over 258 characters is written but comes back from that reader as empty.
  RegSetValueExW(k, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}
