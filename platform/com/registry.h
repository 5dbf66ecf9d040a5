#pragma once
// Where classes are found.  A class id (braced text, any case) leads to a class factory:
//
//   1. a factory registered in this process (RegisterClassFactory), or
//   2. a registration row naming a module file, which is loaded with dlopen; its exported
//      C entry point DllGetClassObject gives the factory.
//
// Registration rows are plain data (what a registry script would write): the class id, its
// ProgIDs, the module path and the threading model.  Modules stay loaded while they answer
// DllCanUnloadNow with S_FALSE; CoFreeUnusedLibraries unloads the others.
//
// Every call may come from any thread; the tables are locked.
#include <string>
#include <vector>

#include "platform/com/unknown.h"

// The C entry points a module exports (see module.h for the helpers that implement them).
extern "C" {
typedef HRESULT (*PfnDllGetClassObject)(REFCLSID clsid, REFIID iid, void** object);
typedef HRESULT (*PfnDllCanUnloadNow)();
}

namespace com {

struct ClassRow {
  std::string clsid;   // "{...}"
  std::string progId;  // versioned, "Name.Name.1"; may be empty
  std::string versionIndependentProgId;
  std::string modulePath;  // the shared module that serves the class
  std::string threadingModel = "Apartment";
};

// Adds or replaces the rows of their class ids.
void RegisterClassRows(const std::vector<ClassRow>& rows);
void UnregisterClassRow(const std::string& clsid);
bool FindClassRow(const std::string& clsid, ClassRow* row);

// A factory served by this process itself; the table keeps a reference until it is revoked.
HRESULT RegisterClassFactory(REFCLSID clsid, IClassFactory* factory);
HRESULT RevokeClassFactory(REFCLSID clsid);

// A loaded module: dlopen of the file and its entry points.  LoadModule shares one load per
// path; null (and the reason in *error) when the file or its DllGetClassObject is missing.
struct LoadedModule;
LoadedModule* LoadModule(const std::string& path, HRESULT* error);
HRESULT ModuleGetClassObject(LoadedModule* module, REFCLSID clsid, REFIID iid, void** object);
// Loads the module of that path (once) and asks it for a class object, in one step that no
// FreeUnusedModules can split: once the class object exists, the module counts it and stays.
HRESULT GetClassObjectFromModule(const std::string& path, REFCLSID clsid, REFIID iid,
                                 void** object);
// Whether a module of that path is loaded now.
bool IsModuleLoaded(const std::string& path);
// Unloads every module whose DllCanUnloadNow says S_OK; the number unloaded.
int FreeUnusedModules();

}  // namespace com

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
HRESULT CLSIDFromProgID(const wchar_t* progId, CLSID* clsid);
void CoFreeUnusedLibraries();
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();
