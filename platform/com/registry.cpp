// Class tables of the process and the modules loaded for them.
#include "platform/com/registry.h"

#include <dlfcn.h>
#include <strings.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/win/codepage.h"

namespace com {

// Resolves a class id to a factory, first among those registered in the process, then through a
// row naming a module file that is loaded on demand. CoCreateInstance asks CoGetClassObject for
// the factory, which may go on through GetClassObjectFromModule and LoadModule to the module's own
// entry point. The tables behind this share one recursive lock, and rows and factories are both
// keyed by class-id text. Loaded modules are cached by path until FreeUnusedModules finds them
// idle, so a LoadedModule pointer must not be kept beyond that.
struct LoadedModule {
  std::string path;
  void* handle = nullptr;
  PfnDllGetClassObject getClassObject = nullptr;
  PfnDllCanUnloadNow canUnloadNow = nullptr;
};

namespace {

// Recursive: a module's entry point may ask the tables for another class while it is called.
struct Tables {
  std::recursive_mutex lock;
  std::map<std::string, ClassRow> rows;                          // by normal class-id text
  std::map<std::string, IClassFactory*> factories;               // each holds one reference
  std::map<std::string, std::unique_ptr<LoadedModule>> modules;  // by path
};

Tables& GetTables() {
  static Tables* tables = new Tables;  // lives to the end of the process: modules may outlive main
  return *tables;
}

}  // namespace

void RegisterClassRows(const std::vector<ClassRow>& rows) {
  Tables& t = GetTables();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  for (const ClassRow& row : rows) {
    std::string key = NormalIdText(row.clsid);
    if (key.empty()) continue;
    ClassRow stored = row;
    // The stored row carries the same normal text as its key, so CLSIDFromProgID later parses that
    // form and not the caller's spelling.
    stored.clsid = key;
    t.rows[key] = stored;
  }
}

void UnregisterClassRow(const std::string& clsid) {
  Tables& t = GetTables();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  t.rows.erase(NormalIdText(clsid));
}

bool FindClassRow(const std::string& clsid, ClassRow* row) {
  Tables& t = GetTables();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  auto it = t.rows.find(NormalIdText(clsid));
  if (it == t.rows.end()) return false;
  // A null row turns the call into a plain test for existence.
  if (row) *row = it->second;
  return true;
}

HRESULT RegisterClassFactory(REFCLSID clsid, IClassFactory* factory) {
  if (!factory) return E_POINTER;
  Tables& t = GetTables();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  IClassFactory*& slot = t.factories[IdText(clsid)];
  // The new reference is taken before the old one is dropped, so registering the same factory
  // again cannot bring its count to zero in between.
  factory->AddRef();
  if (slot) slot->Release();
  slot = factory;
  return S_OK;
}

HRESULT RevokeClassFactory(REFCLSID clsid) {
  IClassFactory* revoked = nullptr;
  {
    Tables& t = GetTables();
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    auto it = t.factories.find(IdText(clsid));
    if (it == t.factories.end()) return S_FALSE;
    revoked = it->second;
    t.factories.erase(it);
  }
  // Released after the lock is gone and the entry erased: a last Release may run the factory's
  // destructor, which then neither holds up other threads nor can be reached through the table.
  revoked->Release();
  return S_OK;
}

LoadedModule* LoadModule(const std::string& path, HRESULT* error) {
  HRESULT ignored;
  if (!error) error = &ignored;
  Tables& t = GetTables();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  auto it = t.modules.find(path);
  // A cached module returns without writing *error, so callers judge success by the pointer.
  if (it != t.modules.end()) return it->second.get();
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a later call.
  // RTLD_LOCAL keeps one module's symbols, such as the identically named entry points, out of the
  // resolution of libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    *error = CO_E_DLLNOTFOUND;
    return nullptr;
  }
  auto module = std::make_unique<LoadedModule>();
  module->path = path;
  module->handle = handle;
  module->getClassObject =
      reinterpret_cast<PfnDllGetClassObject>(dlsym(handle, "DllGetClassObject"));
  module->canUnloadNow = reinterpret_cast<PfnDllCanUnloadNow>(dlsym(handle, "DllCanUnloadNow"));
  // Only DllGetClassObject is required. The handle is not in the table yet, so it has to be closed
  // here.
  if (!module->getClassObject) {
    dlclose(handle);
    *error = CO_E_ERRORINDLL;
    return nullptr;
  }
  LoadedModule* result = module.get();
  t.modules[path] = std::move(module);
  *error = S_OK;
  return result;
}

HRESULT ModuleGetClassObject(LoadedModule* module, REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!module || !module->getClassObject) return E_INVALIDARG;
  return module->getClassObject(clsid, iid, object);
}

HRESULT GetClassObjectFromModule(const std::string& path, REFCLSID clsid, REFIID iid,
                                 void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  Tables& t = GetTables();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  HRESULT error = S_OK;
  // LoadModule takes the same lock again, which works because the mutex is recursive.
  LoadedModule* module = LoadModule(path, &error);
  if (!module) return error;
  return ModuleGetClassObject(module, clsid, iid, object);
}

bool IsModuleLoaded(const std::string& path) {
  Tables& t = GetTables();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  return t.modules.count(path) != 0;
}

int FreeUnusedModules() {
  Tables& t = GetTables();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  int freed = 0;
  for (auto it = t.modules.begin(); it != t.modules.end();) {
    LoadedModule* module = it->second.get();
    // A module without DllCanUnloadNow cannot say when it is idle: it stays.
    if (module->canUnloadNow && module->canUnloadNow() == S_OK) {
      dlclose(module->handle);
      // The function pointers died with dlclose, so the entry goes at once; erase returns the next
      // position, which keeps the loop valid.
      it = t.modules.erase(it);
      ++freed;
    } else {
      ++it;
    }
  }
  return freed;
}

}  // namespace com

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  com::Tables& t = com::GetTables();
  std::string key = com::IdText(clsid);
  std::string modulePath;
  {
    std::lock_guard<std::recursive_mutex> guard(t.lock);
    auto factory = t.factories.find(key);
    // A registered factory wins over a row for the same id. The query runs under the lock, so a
    // concurrent RevokeClassFactory cannot drop the table's reference before the caller has its
    // own.
    if (factory != t.factories.end()) return factory->second->QueryInterface(iid, object);
    auto row = t.rows.find(key);
    // A row without a module path counts as unregistered, since there is nothing to load.
    if (row == t.rows.end() || row->second.modulePath.empty()) return REGDB_E_CLASSNOTREG;
    // Copied because the row may be replaced or erased once the lock is released.
    modulePath = row->second.modulePath;
  }
  return com::GetClassObjectFromModule(modulePath, clsid, iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, object);
  // The factory was needed only for this one creation; its reference is returned whether or not
  // CreateInstance succeeded.
  factory->Release();
  return hr;
}

HRESULT CLSIDFromProgID(const wchar_t* progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  std::string name = winplat::WideToUtf8(progId);
  com::Tables& t = com::GetTables();
  std::lock_guard<std::recursive_mutex> guard(t.lock);
  // The rows are indexed by class id only, so this is a linear search that ignores case. If two
  // rows share a ProgID, the one with the smaller class-id text wins.
  for (const auto& entry : t.rows) {
    const com::ClassRow& row = entry.second;
    // The checks for empty fields stop an empty name from matching a row that has no ProgID.
    if ((!row.progId.empty() && strcasecmp(row.progId.c_str(), name.c_str()) == 0) ||
        (!row.versionIndependentProgId.empty() &&
         strcasecmp(row.versionIndependentProgId.c_str(), name.c_str()) == 0)) {
      return com::IdFromText(row.clsid, clsid) ? S_OK : E_FAIL;
    }
  }
  return REGDB_E_CLASSNOTREG;
}

void CoFreeUnusedLibraries() { com::FreeUnusedModules(); }

// One apartment serves the whole process here: initialising it has nothing to do.
HRESULT CoInitialize(void* reserved) { return S_OK; }
// The model is ignored, so calls with different models succeed alike.
HRESULT CoInitializeEx(void* reserved, DWORD model) { return S_OK; }
void CoUninitialize() {}
