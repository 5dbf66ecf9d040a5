// Special folders, module loading by full path, objects from a module file.
#include "platform/zentcommon/ZentSys.h"

#include <dlfcn.h>

#include "platform/com/registry.h"
#include "platform/win/codepage.h"
#include "platform/win/special_folders.h"

namespace Util {
namespace Sys {

// An unknown folder also clears path, so a value from an earlier call cannot pass for the result.
BOOL GetSpecialFolderPath(int csidl, CZentStringW& path, BOOL create) {
  std::string folder = winplat::SpecialFolder(csidl, create != FALSE);
  if (folder.empty()) {
    path.Empty();
    return FALSE;
  }
  path = CZentStringW(winplat::Utf8ToWide(folder));
  return TRUE;
}

HMODULE SafeLoadLibrary(const wchar_t* path) {
  if (!path || path[0] != L'/') return nullptr;
  // RTLD_NOW makes an unresolved function fail the load here, not at its first call; RTLD_LOCAL
  // keeps the module's symbols out of lookups by modules loaded later.
  return dlopen(winplat::WideToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
}

void FreeLibrary(HMODULE module) {
  if (module) dlclose(module);
}

void* GetProcAddress(HMODULE module, const char* name) {
  return module && name ? dlsym(module, name) : nullptr;
}

}  // namespace Sys

namespace Com {

// A non-null object is nulled before any other check, so it holds null on the failures that return
// before CreateInstance.
HRESULT CreateObjectFromDllFile(const wchar_t* path, REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!path || path[0] != L'/') return E_INVALIDARG;
  IClassFactory* factory = nullptr;
  HRESULT hr = com::GetClassObjectFromModule(winplat::WideToUtf8(path), clsid, IID_IClassFactory,
                                             reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(nullptr, iid, object);
  // The factory is released whether or not CreateInstance succeeded.
  factory->Release();
  return hr;
}

}  // namespace Com
}  // namespace Util
