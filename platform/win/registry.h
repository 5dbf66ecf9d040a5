#pragma once
// The registry, kept in SQLite files: one file per hive.
//
//   HKEY_CURRENT_USER, HKEY_CLASSES_ROOT   <application data>/Zenvoro/registry/user.db (0600)
//   HKEY_USERS\<sid of the session user>   the same keys as HKEY_CURRENT_USER
//   HKEY_LOCAL_MACHINE, HKEY_CURRENT_CONFIG $TAVLEN_MACHINE_REGISTRY, default
//                                          <install prefix>/etc/Zenvoro/machine.db; opened
//                                          read-only when the user may not write it
//   volatile keys (REG_OPTION_VOLATILE)    <runtime folder>/registry-volatile.db, gone with the
//                                          runtime folder (log-out, restart)
//
// The 32-bit view (KEY_WOW64_32KEY) is a key namespace of its own; KEY_WOW64_64KEY and no view
// flag address the process's own (64-bit) view.  Key and value names compare without regard to
// case.  Value types keep their Win32 numbers.  Several processes (daemon, UI, overlay) may
// read and write the same hive at once: each call is one SQLite transaction.
//
// Sizes: the byte counts of the W functions refer to the caller's buffer.  String types (REG_SZ,
// REG_EXPAND_SZ, REG_MULTI_SZ) are passed as wchar_t text, so their sizes count
// sizeof(wchar_t) bytes per character (terminators included); the A functions take UTF-8.
// The stored form of a string is UTF-16LE, as the Win32 registry keeps it.  Other types are
// raw bytes.
//
// Results are Win32 error numbers (ERROR_SUCCESS on success).
#include <string>
#include <utility>
#include <vector>

#include "platform/win/win_types.h"

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u)))

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_EXECUTE = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr REGSAM DELETE_ACCESS = 0x00010000;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Registry errors beyond platform/win/error_codes.h.
constexpr DWORD ERROR_BADDB = 1009;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_CANTOPEN = 1011;
constexpr DWORD ERROR_CANTREAD = 1012;
constexpr DWORD ERROR_CANTWRITE = 1013;
constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_CHILD_MUST_BE_VOLATILE = 1021;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;

LSTATUS RegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegOpenKeyW(HKEY key, const wchar_t* subKey, PHKEY result);
// Creates the key and every missing key above it, or opens it when it exists.
LSTATUS RegCreateKeyExW(HKEY key, const wchar_t* subKey, DWORD reserved, wchar_t* keyClass,
                        DWORD options, REGSAM access, SECURITY_ATTRIBUTES* security, PHKEY result,
                        DWORD* disposition);
LSTATUS RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options,
                        REGSAM access, SECURITY_ATTRIBUTES* security, PHKEY result,
                        DWORD* disposition);
LSTATUS RegCreateKeyW(HKEY key, const wchar_t* subKey, PHKEY result);
LSTATUS RegCloseKey(HKEY key);

// data null: only the type and the size are returned.  A buffer that is too small gives
// ERROR_MORE_DATA with the size needed.
LSTATUS RegQueryValueExW(HKEY key, const wchar_t* valueName, DWORD* reserved, DWORD* type,
                         BYTE* data, DWORD* size);
LSTATUS RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                         DWORD* size);
LSTATUS RegSetValueExW(HKEY key, const wchar_t* valueName, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD size);
LSTATUS RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD size);
LSTATUS RegDeleteValueW(HKEY key, const wchar_t* valueName);
LSTATUS RegDeleteValueA(HKEY key, const char* valueName);

// Deletes a key without sub-keys (ERROR_ACCESS_DENIED when it has some) with its values.
LSTATUS RegDeleteKeyW(HKEY key, const wchar_t* subKey);
LSTATUS RegDeleteKeyA(HKEY key, const char* subKey);
// access chooses the view (KEY_WOW64_32KEY / KEY_WOW64_64KEY).
LSTATUS RegDeleteKeyExW(HKEY key, const wchar_t* subKey, REGSAM access, DWORD reserved);
// Deletes the key's whole sub-tree (subKey null or empty: the key's sub-keys and values).
LSTATUS RegDeleteTreeW(HKEY key, const wchar_t* subKey);

// Enumeration by index, in name order (case folded).  nameLength: in, the buffer's capacity in
// characters including the NUL; out, the name's length without it.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD* reserved,
                      wchar_t* keyClass, DWORD* classLength, FILETIME* lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* nameLength, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* size);
LSTATUS RegQueryInfoKeyW(HKEY key, wchar_t* keyClass, DWORD* classLength, DWORD* reserved,
                         DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* maxClassLength,
                         DWORD* values, DWORD* maxValueNameLength, DWORD* maxValueLength,
                         DWORD* securityDescriptor, FILETIME* lastWriteTime);

namespace winplat {

// The hive files (UTF-8 paths) as they are chosen now from the environment.
std::string RegistryUserFile();
std::string RegistryMachineFile();
std::string RegistryVolatileFile();
// The text form of the session user's security identifier, under which HKEY_USERS holds the
// current user's keys ("S-1-22-1-<uid>").
std::wstring CurrentUserSidString();
// Closes the cached database connections (open key handles stay valid and reopen on use).
void RegistryCloseFiles();

// What a registration script writes: the key path under root with its default text value (none
// when empty) and further named text values; false when the key or a value was not written.
bool RegWriteTextKey(HKEY root, const std::wstring& path, const std::wstring& value,
                     const std::vector<std::pair<std::wstring, std::wstring>>& named = {});
// Removes the key path under root with everything below it.
void RegRemoveKeyTree(HKEY root, const std::wstring& path);

}  // namespace winplat
