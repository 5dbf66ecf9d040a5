/*
 * Keeps the client's per-user settings as values under one registry key and turns the stored sync
 * folders into the folders of their databases. A call first goes through TakeReg, which picks an
 * accessor and the registry view, then through a helper that reads or writes one text or number.
 * Listing the sync folders instead opens the key itself, gathers the matching value names and
 * sends each back through GetSyncPathFromReg and GetWholeDBPath. Settings are not cached between
 * calls; the state shared here is the list of accessors, guarded by a mutex.
 */
#include "common/SyncPathRegistry.h"

#include <cstring>
#include <cwctype>
#include <mutex>

#include "base/DiskUtilProcess.h"
#include "common/DiskLog.h"
#include "platform/win/error_codes.h"
#include "platform/win/guid.h"

namespace VurUrar {

namespace regkeys {
const wchar_t kProductKey[] = L"HKEY_CURRENT_USER\\Software\\Zenvoro\\TavlenDesk";
const wchar_t kProductPlace[] =
    L"::{F64236A3-62C7-472E-8E3E-C129171A27D5}\\::{51A48CE2-10EC-4F31-B16D-09338C1D2FDF}";
// Must stay the leading part of kProductPlace: 40 characters of the first identifier plus one
// backslash, 41 of the 81.
const wchar_t kProductPlacePrefix[] = L"::{F64236A3-62C7-472E-8E3E-C129171A27D5}\\";
}  // namespace regkeys

namespace {

const wchar_t kTag[] = L"REG";

std::mutex g_madeLock;
// Accessors made on first use stay for the life of the process.
std::vector<CSysRegIOCtrl*>* g_made = nullptr;

// Accessor and view in one: every call chooses the plain or the 64-bit view operation.
struct Reg {
  CSysRegIOCtrl* plain = nullptr;
  // The same object as plain, seen as the derived type.
  CSysRegIOCtrlEx64* wide = nullptr;  // set when the 64-bit view is used

  bool ok() const { return plain != nullptr; }
  int KeyExists(const std::wstring& path) const {
    return wide ? wide->IfKeyExistEx64(path) : plain->IfKeyExist(path);
  }
  int AddKeyForce(const std::wstring& path) const {
    return wide ? wide->AddKeyForceEx64(path) : plain->AddKeyForce(path);
  }
  int Lenient(const std::wstring& path, const std::wstring& name, DWORD* type, BYTE* data,
              DWORD* size) const {
    return wide ? wide->GetKeyValueEx64(path, name, type, data, size)
                : plain->GetKeyValue(path, name, type, data, size);
  }
  int Strict(const std::wstring& path, const std::wstring& name, DWORD* type, BYTE* data,
             DWORD* size) const {
    return wide ? wide->GetKeyValue64Strictly(path, name, type, data, size)
                : plain->GetKeyValueStrictly(path, name, type, data, size);
  }
  int Set(const std::wstring& path, const std::wstring& name, DWORD type, const BYTE* data,
          DWORD size) const {
    return wide ? wide->SetKeyValueEx64(path, name, type, data, size)
                : plain->SetKeyValue(path, name, type, data, size);
  }
  // The writer's rule: make sure the key exists, then write.
  int Write(const std::wstring& path, const std::wstring& name, DWORD type, const BYTE* data,
            DWORD size) const {
    // AddKeyForce runs only when the key is missing, and a failure there gives 0 without trying
    // the value.
    if (!KeyExists(path) && !AddKeyForce(path)) return 0;
    return Set(path, name, type, data, size);
  }
};

Reg TakeReg() {
  Reg r;
  bool view64 = false;
  r.plain = TakeRegistryAccessor(&view64);
  // The unchecked cast holds because TakeRegistryAccessor reports the 64-bit view only together
  // with a CSysRegIOCtrlEx64, found by dynamic_cast or made there.
  if (r.plain && view64) r.wide = static_cast<CSysRegIOCtrlEx64*>(r.plain);
  return r;
}

int WriteText(const Reg& reg, const std::wstring& name, const std::wstring& text) {
  // The characters alone, without a terminating NUL.
  return reg.Write(regkeys::kProductKey, name, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                   static_cast<DWORD>(text.size() * sizeof(wchar_t)));
}

int WriteNumber(const Reg& reg, const std::wstring& name, DWORD value) {
  return reg.Write(regkeys::kProductKey, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                   sizeof value);
}

// The text of a string value, up to its first NUL; empty when there is none.  The size is
// asked first, so that a text of any length reads whole.
std::wstring ReadText(const Reg& reg, const std::wstring& name) {
  DWORD type = 0, size = 0;
  // With no buffer the call yields the type and the size in bytes; a size of 0 leaves nothing to
  // read.
  if (!reg.Lenient(regkeys::kProductKey, name, &type, nullptr, &size) || size == 0) return {};
  if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
  // One element more than the data needs stays zero and ends the text, since WriteText stores no
  // terminator. The letters "abc" take 6 bytes, so buf has 4 elements and capacity is 6.
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, 0);
  DWORD capacity = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
  if (!reg.Lenient(regkeys::kProductKey, name, &type, reinterpret_cast<BYTE*>(buf.data()),
                   &capacity))
    return {};
  return std::wstring(buf.data());
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// A 0/1 switch of the product key read as one 32-bit number.  A failed read gives 0 with the
// value 0; a stored 2 or more gives 0 and leaves the value.  Strict: a missing value fails;
// lenient: only a missing key does.
int ReadSwitch(const wchar_t* name, bool strict, int& value) {
  Reg reg = TakeReg();
  if (!reg.ok()) return 0;
  // number starts at 0 because a lenient read may succeed without filling it; value then becomes
  // 0.
  DWORD number = 0, type = 0, size = sizeof number;
  BYTE* data = reinterpret_cast<BYTE*>(&number);
  if (!(strict ? reg.Strict(regkeys::kProductKey, name, &type, data, &size)
               : reg.Lenient(regkeys::kProductKey, name, &type, data, &size))) {
    value = 0;
    return 0;
  }
  // The comparison is unsigned, so a -1 saved by one of the setters comes back as 4294967295 and
  // is refused as well.
  if (number >= 2) return 0;
  value = static_cast<int>(number);
  return 1;
}

}  // namespace

CSysRegIOCtrl* TakeRegistryAccessor(bool* view64) {
  bool wide = DiskUtil::IsWow64() == 1;
  // Set before the returns, so the caller learns the view whichever accessor it gets.
  if (view64) *view64 = wide;
  CSysRegIOCtrl* reg = CSysRegIOCtrl::GetSingletonPtr();
  if (reg) {
    if (!wide) return reg;
    // The 64-bit view operations need the 64-bit accessor.
    if (dynamic_cast<CSysRegIOCtrlEx64*>(reg)) return reg;
  }
  // Reached when nothing is registered or, under WOW64, when the registered accessor is of the
  // plain type. The new object stays in g_made, so callers may hold the pointer and must not
  // delete it.
  std::lock_guard<std::mutex> lock(g_madeLock);
  if (!g_made) g_made = new std::vector<CSysRegIOCtrl*>();
  CSysRegIOCtrl* made =
      wide ? static_cast<CSysRegIOCtrl*>(new CSysRegIOCtrlEx64()) : new CSysRegIOCtrl();
  g_made->push_back(made);
  return made;
}

CExternAppInterface::CExternAppInterface() = default;
CExternAppInterface::~CExternAppInterface() = default;

int CExternAppInterface::CreateGuidToReg() {
  Reg reg = TakeReg();
  if (!reg.ok()) return 0;
  GUID guid;
  if (FAILED(CoCreateGuid(&guid))) return 0;
  // A GUID in braces is 38 characters, and the 39th element holds the NUL. WriteText stores the 38
  // characters, 76 bytes.
  wchar_t text[39] = {};
  if (!StringFromGUID2(guid, text, 39)) return 0;
  return WriteText(reg, L"Guid", text);
}

std::wstring CExternAppInterface::GetGuidFromReg() {
  Reg reg = TakeReg();
  if (!reg.ok()) return {};
  return ReadText(reg, L"Guid");
}

// Stores the number without a range check; the limit to 0 and 1 is applied by ReadSwitch on the
// way back.
int CExternAppInterface::SetCreatLinkToReg(int value) {
  Reg reg = TakeReg();
  return reg.ok() ? WriteNumber(reg, L"CreateLink", static_cast<DWORD>(value)) : 0;
}

int CExternAppInterface::GetCreateLinkFromReg(int& value) {
  return ReadSwitch(L"CreateLink", true, value);
}

int CExternAppInterface::SetFirstUseToReg(int value) {
  Reg reg = TakeReg();
  return reg.ok() ? WriteNumber(reg, L"FirstUse", static_cast<DWORD>(value)) : 0;
}

int CExternAppInterface::GetFirstUseFromReg(int& value) {
  return ReadSwitch(L"FirstUse", false, value);
}

int CExternAppInterface::SaveSyncPathToReg(const std::wstring& name, const std::wstring& path) {
  if (name.empty() || path.empty()) return 0;
  Reg reg = TakeReg();
  return reg.ok() ? WriteText(reg, name, path) : 0;
}

int CExternAppInterface::GetSyncPathFromReg(const std::wstring& name, std::wstring& path) {
  if (name.empty()) return 0;
  Reg reg = TakeReg();
  // Checking the key first separates two outcomes: no key gives 0 and leaves path alone, while a
  // key without this value gives 1 and an empty path.
  if (!reg.ok() || !reg.KeyExists(regkeys::kProductKey)) return 0;
  path.clear();
  path = ReadText(reg, name);
  return 1;
}

int CExternAppInterface::SaveSyncModeToReg(const std::wstring& name, const uint32_t& mode) {
  Reg reg = TakeReg();
  return reg.ok() ? WriteNumber(reg, name, mode) : 0;
}

int CExternAppInterface::GetSyncModeFromReg(const std::wstring& name, uint32_t& mode) {
  if (name.empty()) return 0;
  Reg reg = TakeReg();
  if (!reg.ok()) return 0;
  DWORD type = 0, size = sizeof mode;
  if (!reg.Lenient(regkeys::kProductKey, name, &type, reinterpret_cast<BYTE*>(&mode), &size))
    return 0;
  return mode < 2 ? 1 : 0;
}

// Appends to both lists without clearing them. Each folder adds one entry to both, so equal
// indexes belong together if the lists came in with equal sizes.
int CExternAppInterface::EnumSyncPathsFromReg(std::vector<std::wstring>& dbFolders,
                                              std::vector<std::wstring>& syncFolders) {
  TAVLOG(1, kTag, L"EnumSyncPathsFromReg start");
  Reg reg = TakeReg();
  if (!reg.ok()) return 0;
  HKEY key = nullptr;
  if (reg.wide) {
    TAVLOG(1, kTag, L"GetHKey64 start");
    if (!reg.wide->GetHKey64(regkeys::kProductKey, key)) {
      TAVLOG(1, kTag, L"GetHKey64 failed");
      return 0;
    }
    TAVLOG(1, kTag, L"GetHKey64 ends");
  } else {
    TAVLOG(1, kTag, L"GetHKey start");
    if (!reg.plain->GetHKey(regkeys::kProductKey, key)) {
      TAVLOG(1, kTag, L"GetHKey failed");
      return 0;
    }
    TAVLOG(1, kTag, L"GetHKey ends");
  }
  DWORD values = 0;
  LSTATUS rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                nullptr, nullptr, nullptr, nullptr);
  TAVLOG(1, kTag, L"RegQueryInfoKey result(%d)", static_cast<int>(rc));
  std::vector<std::wstring> names;
  // When the count cannot be read the name list stays empty, and the method still returns 1
  // without adding entries.
  if (rc == ERROR_SUCCESS) {
    std::vector<wchar_t> name(16383);
    for (DWORD i = 0; i < values; ++i) {
      // RegEnumValueW overwrites length with the length of the name it found, so the buffer size
      // must be set again on each pass.
      DWORD length = static_cast<DWORD>(name.size());
      if (RegEnumValueW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        continue;
      std::wstring n(name.data(), length);
      // The comparison is case-sensitive and covers the first 8 characters; a shorter name does
      // not match.
      if (n.compare(0, 8, L"SyncPath") == 0) names.push_back(n);
    }
  }
  for (const std::wstring& n : names) {
    std::wstring folder;
    if (GetSyncPathFromReg(n, folder) != 1) continue;
    syncFolders.push_back(Lower(folder));
    // The database folder keeps the folder's own spelling: the local file system tells case.
    dbFolders.push_back(GetWholeDBPath(n, folder));
  }
  RegCloseKey(key);
  return 1;
}

std::wstring CExternAppInterface::GetWholeDBPath(const std::wstring& name,
                                                 const std::wstring& syncFolder) {
  std::wstring result;
  // The first 9 characters are dropped as the "SyncPath_" prefix: "SyncPath_42" with "D:/Sync"
  // gives "D:/Sync/.kalder/42/.kalder/".
  if (name.size() > 9) result = syncFolder + L"/.kalder/" + name.substr(9) + L"/.kalder/";
  TAVLOG(1, kTag, L"GetWholeDBPath result(%ls)", result.c_str());
  return result;
}

}  // namespace VurUrar
