#pragma once
// The network library as a loadable module: its module object and its exported C entry points,
// which a host that loads the library with dlopen finds by name (as with every module of the
// system, platform/com).  The library serves no classes and has no type library and no
// registry entries of its own, so its entry points have little to do:
//
//   void* lib = dlopen("libTavlenWire.so", RTLD_NOW);
//   auto canUnload = (HRESULT (*)())dlsym(lib, "DllCanUnloadNow");
//   if (canUnload() == S_OK) dlclose(lib);        // nobody holds the module
//
// DllMain(module, DLL_PROCESS_ATTACH, ...) initialises the module object: FALSE when that
// failed, TRUE otherwise and for every other reason.  DllCanUnloadNow: S_OK while the module's
// lock count is 0, else S_FALSE.  DllGetClassObject: no class is found
// (CLASS_E_CLASSNOTAVAILABLE).  DllRegisterServer, DllUnregisterServer: nothing to write or
// remove, S_OK.
#include <atomic>

#include "TavlenWire/wire_export.h"
#include "platform/com/module.h"
#include "platform/com/unknown.h"
#include "platform/win/win_types.h"

// The module object: its project name and the lock count that keeps it loaded.
class TAVLEN_WIRE_EXPORT CTavlenWireModule {
 public:
  static const wchar_t kProjectName[];  // "TavlenWire"

  static CTavlenWireModule& Instance();
  // At load: false when the module cannot serve (DllMain then answers FALSE).
  bool Init();
  void Term();
  bool Initialized() const { return m_initialized.load(); }
  // A holder that needs the library to stay loaded takes a lock for as long as it does.
  long Lock() { return ++m_locks; }
  long Unlock() { return --m_locks; }
  long GetLockCount() const { return m_locks.load(); }

 private:
  std::atomic<long> m_locks{0};
  std::atomic<bool> m_initialized{false};
};

extern "C" {
TAVLEN_WIRE_EXPORT BOOL DllMain(HINSTANCE module, DWORD reason, void* reserved);
TAVLEN_WIRE_EXPORT HRESULT DllCanUnloadNow();
TAVLEN_WIRE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
TAVLEN_WIRE_EXPORT HRESULT DllRegisterServer();
TAVLEN_WIRE_EXPORT HRESULT DllUnregisterServer();
}
