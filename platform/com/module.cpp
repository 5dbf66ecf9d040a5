// The serving side of a module's entry points.
#include "platform/com/module.h"

namespace com {

// Answers a class request by comparing id texts down the table and querying a new factory from the
// first match; the module reports itself idle only while its lock count is zero.
HRESULT ServeClassObject(const ModuleClass* classes, size_t count, REFCLSID clsid, REFIID iid,
                         void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  std::string wanted = IdText(clsid);
  for (size_t i = 0; i < count; ++i) {
    if (NormalIdText(classes[i].clsid) != wanted) continue;
    IClassFactory* factory = classes[i].createFactory();
    if (!factory) return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(iid, object);
    // Drops the creation reference, so a refused interface also disposes of the factory.
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ServeCanUnloadNow() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

}  // namespace com
