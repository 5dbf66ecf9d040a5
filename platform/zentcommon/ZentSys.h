#pragma once
// System helpers of the UI process: special folders, loading modules, the system's age.
#include "platform/com/unknown.h"
#include "platform/zentcommon/ZentString.h"

namespace Util {
namespace Sys {
// The folder of a CSIDL id (platform/win/special_folders.h: XDG folders); FALSE when unknown.
BOOL GetSpecialFolderPath(int csidl, CZentStringW& path, BOOL create = FALSE);
// Loads a module by its full path only (never through a search path); null on failure.
HMODULE SafeLoadLibrary(const wchar_t* path);
void FreeLibrary(HMODULE module);
void* GetProcAddress(HMODULE module, const char* name);
// The features the UI checks for exist on every system this runs on.
inline BOOL IsVista() { return TRUE; }
}  // namespace Sys

namespace Com {
// Loads the module (as the class tables do, once per path) and creates the class from it.
HRESULT CreateObjectFromDllFile(const wchar_t* path, REFCLSID clsid, REFIID iid, void** object);
}  // namespace Com
}  // namespace Util
