// The object map, the exported entry points, the registered messages and the shared constants.
#include "TavlenFrontend/loginui/FrontendModule.h"

#include <dlfcn.h>
#include <locale.h>

#include <utility>

#include "TavlenFrontend/CommonCtrls/DiskKeyFrameAnima.h"
#include "TavlenFrontend/CommonCtrls/DiskPathCtrl.h"
#include "TavlenFrontend/CommonCtrls/DiskTreeCtrl/DiskTreeCtrl.h"
#include "TavlenFrontend/CommonCtrls/TkMessageBox.h"
#include "TavlenFrontend/config/NotifyControls.h"
#include "TavlenFrontend/config/ServiceNotifyMgr.h"
#include "TavlenFrontend/config/WarningTips.h"
#include "TavlenFrontend/loginui/PwdSafeEdit.h"
#include "TavlenFrontend/mainwnd/ListViewClasses.h"
#include "platform/com/object.h"
#include "platform/win/codepage.h"
#include "platform/win/message_queue.h"
#include "platform/win/registry.h"

namespace VurUrar {
namespace GUI {

namespace {

// The path label's class id is its own here: layouts name it by that id, and one id for two
// classes would make the second row's registration overwrite the first's.
const ObjectMapEntry kObjectMap[] = {
    {"CDiskTreeCtrl", "{542E548D-7E30-428f-B2C8-2E96289D18F1}", "CDiskTreeCtrl.CDiskTreeCtrl",
     &CreateDiskTreeCtrlFactory},
    {"CListViewItem", "{154A1A80-3AE5-4220-B6D7-664026AC4A45}", "CListViewItem.CListViewItem",
     &CreateListViewItemFactory},
    {"CListViewCompleteHeader", "{799FD4A4-18B2-4E58-AA6C-C6026213D3B3}",
     "CListViewCompleteHeader.CListViewComp", &CreateListViewCompleteHeaderFactory},
    {"CListView", "{D034EA1A-14E3-464D-9665-1E1B4420C4F7}", "CListView.CListView",
     &CreateListViewFactory},
    {"CListViewErrorHeader", "{8884C0DB-E6EB-4AC1-8E8A-083447FCF2A2}",
     "CListViewErrorHeader.CListViewErrorHe", &CreateListViewErrorHeaderFactory},
    {"CCouponTips", "{07C1A861-5B36-4A22-9775-7690F152537F}", "CCouponTips.CCouponTips",
     &CreateCouponTipsFactory},
    {"CDetailNotifyControl", "{0E5A5523-7382-42EB-A860-FE3601EC3E31}",
     "CDetailNotifyControl.CDetailNotifyCon", &CreateDetailNotifyFactory},
    {"CNotifyActivityTips", "{85F21262-CF21-4CB3-B4EC-D77EBE679A9D}",
     "CNotifyActivityTips.CNotifyActivityTi", &CreateActivityTipsFactory},
    {"CSampleNotifyControl", "{24FAD4AE-E2C3-4DC5-9A8B-5D8AFE1A8DCA}",
     "CSampleNotifyControl.CSampleNotifyCon", &CreateSampleNotifyFactory},
    {"CServiceNotifyMgr", "{1EB5D4A3-F844-46C5-BF30-0DA4F07ABB5E}",
     "CServiceNotifyMgr.CServiceNotifyMgr", &CreateServiceNotifyMgrFactory},
    {"CCapacityWarnTips", "{5FB4B3C0-4DCA-4830-9BE1-CB9CEB5F9353}",
     "CCapacityWarnTips.CCapacityWarnTips", &CreateCapacityWarnFactory},
    {"CDiskKeyFrameAnima", "{5FF96018-4AC4-498e-8FBE-E440B9F73B82}",
     "CDiskKeyFrameAnima.CDiskKeyFrameAnima", &CreateDiskKeyFrameAnimaFactory},
    {"CDiskPathCtrl", "{166562AF-023E-4ace-9137-49EE05290C22}", "CDiskPathCtrl.CDiskPathCtrl",
     &CreateDiskPathCtrlFactory},
    {"CDiskPathStatic", "{4B7D2E91-5C3A-4F68-9E1B-2A6C8D0F7E45}", "CDiskPathStatic.CDiskPathStatic",
     &CreateDiskPathStaticFactory},
    {"CAFPwdSafeEdit", "{585B33FC-0CD5-41C0-98D9-F4381800D4C4}", "CAFPwdSafeEdit.CAFPwdSafeEdit",
     &CreatePwdSafeEditFactory},
    {"CWarningTips", "{A45258E1-FEF3-4CB5-822E-05304BD4048D}", "CWarningTips.CWarningTips",
     &CreateWarningTipsFactory},
    {"CWarningTipsLogic", "{658697F2-ED16-4A78-AFE1-85E6FEE865B3}",
     "CWarningTipsLogic.CWarningTipsLogic", &CreateWarningTipsLogicFactory},
    {"CTkMessageBox", "{E04540E7-2C0A-48F6-98CE-51B5CF91BB56}", "CTkMessageBox.CTkMessageBox",
     &Tavkit::CreateMessageBoxFactory},
};

// A class's keys could not be written.
constexpr HRESULT kSelfRegClassError = static_cast<HRESULT>(0x80040201u);
// RegisterClass writes this value, while FrontendRegistrationRows fills its rows with its own
// "Apartment" text; the two must stay equal.
const wchar_t kThreadingModel[] = L"Apartment";

// Takes UTF-8 text, as the map and the project constants are narrow while the registry calls take
// wide strings.
std::wstring Wide(const std::string& text) { return winplat::Utf8ToWide(text); }

// The file of this library, the module the class keys name.
std::string ThisModulePath() {
  // dladdr looks up which loaded file contains the address of FrontendObjectMap, a function
  // defined in this library, so the answer is the library and not the host program. A failed
  // lookup gives an empty path.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&FrontendObjectMap), &info) && info.dli_fname)
    return info.dli_fname;
  return std::string();
}

// The calling thread's locale is the system's default while registration runs, and the
// thread's own again afterwards.
class SystemLocaleScope {
 public:
  // The empty name selects the locale set by the environment. If it cannot be made, m_system stays
  // null and the whole scope, destructor included, changes nothing.
  SystemLocaleScope() : m_system(newlocale(LC_ALL_MASK, "", nullptr)) {
    // uselocale affects only the calling thread and returns what that thread used before, which
    // may be the LC_GLOBAL_LOCALE marker; passing that back later restores it equally well.
    if (m_system) m_previous = uselocale(m_system);
  }
  ~SystemLocaleScope() {
    if (!m_system) return;
    // The thread must leave m_system before it is freed, since freeing a locale still in use is
    // undefined.
    uselocale(m_previous);
    freelocale(m_system);
  }
  // A copy would restore the locale twice and free the same handle twice.
  SystemLocaleScope(const SystemLocaleScope&) = delete;
  SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

 private:
  locale_t m_system;
  locale_t m_previous = LC_GLOBAL_LOCALE;
};

// A key under HKEY_CLASSES_ROOT with its default value (none when empty) and named text values.
bool WriteKey(const std::wstring& path, const std::wstring& value,
              const std::vector<std::pair<std::wstring, std::wstring>>& named = {}) {
  return winplat::RegWriteTextKey(HKEY_CLASSES_ROOT, path, value, named);
}

// Removes the key with everything beneath it. The outcome is not reported, so a key that was never
// there does not stop registration or removal.
void RemoveKey(const std::wstring& path) { winplat::RegRemoveKeyTree(HKEY_CLASSES_ROOT, path); }

// The application id's key, named after the project.
bool RegisterAppId() {
  return WriteKey(L"AppID\\" + Wide(kFrontendAppId), Wide(kFrontendProjectName));
}

// What the control script writes for one class: both ProgIDs and the class key.
bool RegisterClass(const FrontendClassRow& r) {
  // The row's versioned id goes to progId and the version-independent one to current. For the tree
  // control these are "CDiskTreeCtrl.CDiskTreeCtrl.1" and "CDiskTreeCtrl.CDiskTreeCtrl".
  const std::wstring clsid = Wide(r.row.clsid), name = Wide(r.friendlyName);
  const std::wstring progId = Wide(r.row.progId);
  const std::wstring current = Wide(r.row.versionIndependentProgId);
  const std::wstring key = L"CLSID\\" + clsid;
  // The old class key goes first, so that subkeys and values left by an earlier registration do
  // not survive beside the new ones.
  RemoveKey(key);
  // The chain stops at the first write that fails and leaves the earlier ones in place. Both
  // ProgIDs lead to the class id, and CurVer leads from the version-independent one to the
  // versioned one.
  return WriteKey(progId, name) && WriteKey(progId + L"\\CLSID", clsid) &&
         WriteKey(current, name) && WriteKey(current + L"\\CLSID", clsid) &&
         WriteKey(current + L"\\CurVer", progId) &&
         WriteKey(key, name, {{L"AppID", Wide(r.appId)}}) && WriteKey(key + L"\\ProgID", progId) &&
         WriteKey(key + L"\\VersionIndependentProgID", current) &&
         WriteKey(key + L"\\Programmable", L"") &&
         WriteKey(key + L"\\InprocServer32", Wide(r.row.modulePath),
                  {{L"ThreadingModel", kThreadingModel}}) &&
         WriteKey(key + L"\\TypeLib", Wide(r.typeLib));
}

// Three trees cover everything RegisterClass wrote, because CurVer, InprocServer32 and the other
// entries lie beneath them. The application id is shared by all classes and is left to
// UnregisterFrontendModule.
void UnregisterClass(const FrontendClassRow& r) {
  for (const std::string& key :
       {r.row.progId, r.row.versionIndependentProgId, "CLSID\\" + r.row.clsid})
    RemoveKey(Wide(key));
}

}  // namespace

// The object is built on the first call, and the language makes concurrent first calls wait for
// that one construction. Later calls return the same object.
CTavlenFrontendModule& CTavlenFrontendModule::Instance() {
  static CTavlenFrontendModule module;
  return module;
}

bool CTavlenFrontendModule::Init() {
  // The object map needs no lock of its own here (each request makes its class object), and
  // nothing else of the module can fail to start.
  m_initialized = true;
  return true;
}

// Clears only the flag; the lock count is kept elsewhere and is not touched.
void CTavlenFrontendModule::Term() { m_initialized = false; }

// The module object holds no counter of its own. The count comes from the component layer, so Init
// and Term do not reset it.
long CTavlenFrontendModule::GetLockCount() const { return com::ModuleLockCount(); }

// The application id is written before the class rows that refer to it. A failure ends the work
// with kSelfRegClassError, and rows already registered are not rolled back.
HRESULT RegisterFrontendModule() {
  SystemLocaleScope locale;
  if (!RegisterAppId()) return kSelfRegClassError;
  for (const FrontendClassRow& r : FrontendRegistrationRows(ThisModulePath())) {
    if (!RegisterClass(r)) return kSelfRegClassError;
  }
  return S_OK;
}

// Runs through the same rows as registration, so a class added to the map is covered by both.
// Removal results are not collected, and the answer is S_OK in every case.
HRESULT UnregisterFrontendModule() {
  SystemLocaleScope locale;
  for (const FrontendClassRow& r : FrontendRegistrationRows(ThisModulePath())) UnregisterClass(r);
  RemoveKey(L"AppID\\" + Wide(kFrontendAppId));
  return S_OK;
}

// The count pointer may be null when the caller wants only the rows. The array is static and stays
// the library's; callers must not free it.
const ObjectMapEntry* FrontendObjectMap(size_t* count) {
  if (count) *count = sizeof(kObjectMap) / sizeof(kObjectMap[0]);
  return kObjectMap;
}

// On success the caller owns one reference to the class object in *object. On failure the HRESULT
// tells an unknown class, a failed factory creation and an unsupported interface apart.
HRESULT GetFrontendClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Both sides are compared as normalised text because the map spells its ids in mixed case, such
  // as "428f" in one row and "4E58" in another.
  const std::string wanted = com::IdText(clsid);
  for (const ObjectMapEntry& entry : kObjectMap) {
    if (com::NormalIdText(entry.clsid) != wanted) continue;
    // The first row with the id answers, even when its class is not in this build.
    if (!entry.createFactory) return CLASS_E_CLASSNOTAVAILABLE;
    IClassFactory* factory = entry.createFactory();
    if (!factory) return E_OUTOFMEMORY;
    // QueryInterface takes the caller's own reference. The creation reference is then released
    // whether or not the interface was found, so a refused iid does not leak the factory.
    HRESULT hr = factory->QueryInterface(iid, object);
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// Each map entry yields one row in map order, whether or not it has a factory. Nothing is written
// here; the caller's module path is copied into each row as it is.
std::vector<FrontendClassRow> FrontendRegistrationRows(const std::string& modulePath) {
  std::vector<FrontendClassRow> rows;
  for (const ObjectMapEntry& entry : kObjectMap) {
    FrontendClassRow r;
    r.row.clsid = com::NormalIdText(entry.clsid);
    r.row.versionIndependentProgId = entry.versionIndependentProgId;
    // The versioned id is derived and not stored in the map: "CListView.CListView" becomes
    // "CListView.CListView.1".
    r.row.progId = r.row.versionIndependentProgId + ".1";
    r.row.modulePath = modulePath;
    r.row.threadingModel = "Apartment";
    // The class name gives the readable name, for example "CListView Object", which RegisterClass
    // stores as the default value of both ProgIDs and of the class key.
    r.friendlyName = std::string(entry.className) + " Object";
    r.appId = kFrontendAppId;
    r.typeLib = kFrontendAppId;
    rows.push_back(r);
  }
  return rows;
}

long FrontendLockCount() { return CTavlenFrontendModule::Instance().GetLockCount(); }

// The system gives the same id to everyone who registers the same text, so these strings must
// match the other side's exactly. The ids are assigned at run time and can't serve as case labels.
const UINT g_msgForceQuit = RegisterWindowMessageW(L"WM_FORCEQUIT");
const UINT g_msgNetConnStatus = RegisterWindowMessageW(L"WM_NETCONNSTATUS");
const UINT g_msgProxyStatusChg = RegisterWindowMessageW(L"WM_PROXYSTATUSCHG");
const UINT g_msgStartupNetStatus =
    RegisterWindowMessageW(L"TAVLEN_RUN_{AFCD430A-4894-4cee-9815-DB29841355A0}");
const UINT g_msgTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

const CZentStringW g_runMutexPrefix(L"CD2D9F66-A181-46A8-AC8C-CE35E8575813__");
const CZentStringW g_confirmDigits(L"1234567890");
// Once the escapes are resolved the set holds nine characters: backslash, slash, colon, asterisk,
// question mark, double quote, both angle brackets and the bar.
const CZentStringW g_invalidFileNameChars(L"\\/:*?\"<>|");
const CZentStringW g_dataReportPath(L"/kv");
// A name is found by its position, from OptType_Delete at 0 to OptType_DelClip at 24. Inserting in
// the middle shifts every later index, and a longer table does not compile until
// kOperationTypeCount grows with it. A shorter one compiles and leaves empty names at the end.
const CZentStringW g_operationTypeNames[kOperationTypeCount] = {
    L"OptType_Delete",       L"OptType_Rename",      L"OptType_Cut",
    L"OptType_Copy",         L"OptType_CreateFolder", L"OptType_Refresh",
    L"OptType_Share",        L"OptType_Restore",     L"OptType_UpLoad",
    L"OptType_Download",     L"OptType_Open",        L"OptType_Search",
    L"OptType_Preview",      L"OptType_QRCode",      L"OptType_CreateGroup",
    L"OptType_MoveGroup",    L"OptType_ChangeCount", L"OptType_Exit",
    L"OptType_Login",        L"OptType_Move",        L"OptType_UpLoadTask",
    L"OptType_ClearRecycle", L"OptType_ShareNote",   L"OptType_SaveNote",
    L"OptType_DelClip",
};

}  // namespace GUI
}  // namespace VurUrar

extern "C" BOOL DllMain(HINSTANCE, DWORD reason, void*) {
  using VurUrar::GUI::CTavlenFrontendModule;
  // Only process attach can refuse the load. Thread notifications fall through to TRUE and leave
  // the module object alone.
  if (reason == DLL_PROCESS_ATTACH) return CTavlenFrontendModule::Instance().Init() ? TRUE : FALSE;
  if (reason == DLL_PROCESS_DETACH) CTavlenFrontendModule::Instance().Term();
  return TRUE;
}

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return VurUrar::GUI::GetFrontendClassObject(clsid, iid, object);
}

// S_FALSE keeps the library loaded while an object or server lock is alive, since unloading it
// then would remove code that is still in use.
extern "C" HRESULT DllCanUnloadNow() {
  return VurUrar::GUI::FrontendLockCount() == 0 ? S_OK : S_FALSE;
}

extern "C" HRESULT DllRegisterServer() { return VurUrar::GUI::RegisterFrontendModule(); }

extern "C" HRESULT DllUnregisterServer() { return VurUrar::GUI::UnregisterFrontendModule(); }
