#pragma once
// The UI library as a component module: its module object, its object map (the 18 classes the
// toolkit creates by class id from layouts), the five C entry points the library exports
// (DllMain, DllGetClassObject, DllCanUnloadNow, DllRegisterServer, DllUnregisterServer), the
// registered window messages obtained at load, and the fixed names and tables several
// components share.
//
// DllMain(module, DLL_PROCESS_ATTACH, ...) starts the module object: FALSE when that failed, so
// that a host's load of the library fails; TRUE otherwise and for every other reason.
//
// Registration writes under HKEY_CLASSES_ROOT what the classes' scripts would: the key of the
// module's application id, then for every row of the map both ProgIDs (the version-independent
// one with CurVer) and the class key (friendly name, ProgIDs, Programmable, InprocServer32 with
// this file and its threading model, AppID, TypeLib); it stops at the first key it cannot write.
// Unregistration removes the classes' keys, then the application id's.  Both run with the
// calling thread's locale set to the system's default.  The library carries no type library.
//
//   IClassFactory* factory = nullptr;
//   DllGetClassObject(clsid, __uuidof(IClassFactory), (void**)&factory);  // first row whose
//                                                                        // class id matches
//
// Classes that are built in other folders of the library put their factory into their own row
// of the map (FrontendModule.cpp); a row without one answers CLASS_E_CLASSNOTAVAILABLE, as an
// unknown class id does.  The message ids and constants are set during static initialisation
// and only read afterwards, from any thread.
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "platform/com/module.h"
#include "platform/com/registry.h"
#include "platform/com/unknown.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

// The module's type-library and application id (both the same).
constexpr const char kFrontendAppId[] = "{A8AD2495-385A-4173-9C08-BFE5FACDFE5A}";
constexpr const char kFrontendProjectName[] = "TavlenFrontend";

// The module object: one per process, built by the library's static initialisation.  Its lock
// count is the module's live objects and server locks: DllCanUnloadNow answers S_OK at 0.
class TAVLEN_FRONTEND_EXPORT CTavlenFrontendModule {
 public:
  static CTavlenFrontendModule& Instance();
  // At load: false when the module cannot serve (DllMain then refuses the load).
  bool Init();
  void Term();
  bool Initialized() const { return m_initialized.load(); }
  long GetLockCount() const;

 private:
  std::atomic<bool> m_initialized{false};
};

struct ObjectMapEntry {
  const char* className;                 // "CDiskTreeCtrl"
  const char* clsid;                     // as registered
  const char* versionIndependentProgId;  // the versioned one appends ".1"
  IClassFactory* (*createFactory)();     // null: the class is not in this build
};

// The 18 rows in lookup order.
TAVLEN_FRONTEND_EXPORT const ObjectMapEntry* FrontendObjectMap(size_t* count);
// The class object of the first row whose class id equals the one asked for.
TAVLEN_FRONTEND_EXPORT HRESULT GetFrontendClassObject(REFCLSID clsid, REFIID iid, void** object);
// The registration rows of every class of the map (a row's class id names its module), with
// the friendly name "<class> Object" and the module's application id.
struct FrontendClassRow {
  com::ClassRow row;
  std::string friendlyName;
  std::string appId;
  std::string typeLib;
};
TAVLEN_FRONTEND_EXPORT std::vector<FrontendClassRow> FrontendRegistrationRows(
    const std::string& modulePath);
// What DllRegisterServer and DllUnregisterServer do.
TAVLEN_FRONTEND_EXPORT HRESULT RegisterFrontendModule();
TAVLEN_FRONTEND_EXPORT HRESULT UnregisterFrontendModule();
// The module's lock count (objects and server locks alive).
TAVLEN_FRONTEND_EXPORT long FrontendLockCount();

// Registered window messages, registered by name at load.
TAVLEN_FRONTEND_EXPORT extern const UINT g_msgForceQuit;         // "WM_FORCEQUIT"
TAVLEN_FRONTEND_EXPORT extern const UINT g_msgNetConnStatus;     // "WM_NETCONNSTATUS"
TAVLEN_FRONTEND_EXPORT extern const UINT g_msgProxyStatusChg;    // "WM_PROXYSTATUSCHG"
TAVLEN_FRONTEND_EXPORT extern const UINT g_msgStartupNetStatus;  // "TAVLEN_RUN_{AFCD430A-...}"
TAVLEN_FRONTEND_EXPORT extern const UINT g_msgTaskbarCreated;    // "TaskbarCreated"

// Fixed names, character sets and tables.
TAVLEN_FRONTEND_EXPORT extern const CZentStringW g_runMutexPrefix;
TAVLEN_FRONTEND_EXPORT extern const CZentStringW g_confirmDigits;
TAVLEN_FRONTEND_EXPORT extern const CZentStringW g_invalidFileNameChars;
TAVLEN_FRONTEND_EXPORT extern const CZentStringW g_dataReportPath;
constexpr size_t kOperationTypeCount = 25;
TAVLEN_FRONTEND_EXPORT extern const CZentStringW g_operationTypeNames[kOperationTypeCount];

}  // namespace GUI
}  // namespace VurUrar

extern "C" {
TAVLEN_FRONTEND_EXPORT BOOL DllMain(HINSTANCE module, DWORD reason, void* reserved);
TAVLEN_FRONTEND_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
TAVLEN_FRONTEND_EXPORT HRESULT DllCanUnloadNow();
TAVLEN_FRONTEND_EXPORT HRESULT DllRegisterServer();
TAVLEN_FRONTEND_EXPORT HRESULT DllUnregisterServer();
}
