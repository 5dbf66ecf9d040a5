#pragma once
// The serving side of a module: the table of classes it serves and the two C entry points.
// A module lists its classes once and exports the entry points through the macro:
//
//   static const com::ModuleClass kClasses[] = {
//     {"{...}", &com::CreateFactory<CMyControl>},
//   };
//   ZENT_EXPORT_MODULE_ENTRY_POINTS(kClasses)
//
// DllCanUnloadNow answers S_OK once no object or server lock of the module is alive.
#include <cstddef>

#include "platform/com/object.h"

// The reasons a module's DllMain is called with.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

namespace com {

struct ModuleClass {
  const char* clsid;
  IClassFactory* (*createFactory)();
};

template <class T, bool aggregate = true>
IClassFactory* CreateFactory() {
  return new TClassFactory<T, aggregate>();
}

HRESULT ServeClassObject(const ModuleClass* classes, size_t count, REFCLSID clsid, REFIID iid,
                         void** object);
HRESULT ServeCanUnloadNow();

}  // namespace com

#define ZENT_EXPORT_MODULE_ENTRY_POINTS(classes)                                              \
  extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(                \
      REFCLSID clsid, REFIID iid, void** object) {                                            \
    return ::com::ServeClassObject(classes, sizeof(classes) / sizeof(classes[0]), clsid, iid, \
                                   object);                                                   \
  }                                                                                           \
  extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {               \
    return ::com::ServeCanUnloadNow();                                                        \
  }
