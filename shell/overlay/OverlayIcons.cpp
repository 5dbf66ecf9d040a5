/*
 * Answers the file manager's overlay questions from the process's state cache, registers the
 * overlay classes and passes changes back to the host. An object decides once, in its constructor,
 * whether it runs in the file manager; only then does it start the cache and build its icon path,
 * and its other methods rely on that decision. In the other direction, the cache's polling thread
 * calls NotifyChange, which forwards to the function set through TavlenOverlaySetChangeNotify.
 * Until one is set, announcements are dropped.
 */
#include "shell/overlay/OverlayIcons.h"

#include <cstdlib>
#include <cwctype>
#include <mutex>

#include "base/DiskUtilString.h"
#include "platform/com/module.h"
#include "platform/win/install_prefix.h"
#include "platform/win/process.h"
#include "shell/include/ShellRegistration.h"
#include "shell/overlay/FileStateDBMng.h"

namespace VurUrar {
namespace ShellExt {

namespace {

const char kHostSetting[] = "TAVLEN_FILE_MANAGER";
const char kDefaultHost[] = "nautilus";

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// The names start with a slash because the constructor appends them straight to the icon folder.
const wchar_t* IconFileOf(int state) {
  switch (state) {
    case kStateSyncing: return L"/Syncing.svg";
    case kStateComplete: return L"/SyncComplete.svg";
    case kStateError: return L"/SyncError.svg";
    default: return L"";
  }
}

}  // namespace

bool IsFileManagerProcess() {
  // An empty setting counts as unset. Only the last part of the image path is compared, so
  // "/usr/bin/Nautilus" matches "nautilus", while a setting that contains a slash can match
  // nothing.
  const char* setting = std::getenv(kHostSetting);
  const std::string host = setting && *setting ? setting : kDefaultHost;
  const std::string image = winplat::ProcessImagePath(GetCurrentProcessId());
  const size_t slash = image.rfind('/');
  const std::string name = slash == std::string::npos ? image : image.substr(slash + 1);
  return Lower(DiskUtil::Utf8ToWS(name)) == Lower(DiskUtil::Utf8ToWS(host));
}

std::wstring GetOverlayIconDir() {
  return DiskUtil::Utf8ToWS(winplat::InstalledDataFolder("overlay-icons"));
}

template <class Dual, int State>
TDiskIconOverlay<Dual, State>::TDiskIconOverlay(IUnknown* outer)
    : com::TComObject<TDiskIconOverlay<Dual, State>, Dual, IShellIconOverlayIdentifier>(outer),
      m_nState(State),
      m_nPriority(0),
      m_bIsExplorer(IsFileManagerProcess()) {
  if (!m_bIsExplorer) return;
  InitFileStateDBMng();
  const std::wstring folder = GetOverlayIconDir();
  m_szIconPath = folder.empty() ? std::wstring() : folder + IconFileOf(m_nState);
  // The limit includes the terminating zero: 259 characters are kept, 260 are not.
  if (m_szIconPath.size() >= kIconPathChars)
    m_szIconPath.clear();  // would not fit the host's buffer
}

template <class Dual, int State>
HRESULT TDiskIconOverlay<Dual, State>::IsMemberOf(const wchar_t* path, DWORD) {
  if (!m_bIsExplorer) return E_NOTIMPL;
  if (m_nState == 0 || !path) return S_FALSE;
  CFileStateDBMng* cache = CFileStateDBMng::GetSingletonPtr();
  // The lookup runs on the caller's thread. It yields a single state, so for a state of 4 the
  // error class says S_OK and the other two S_FALSE.
  const int state = cache ? cache->GetFileState(path) : 0;
  return state != 0 && state == m_nState ? S_OK : S_FALSE;
}

template <class Dual, int State>
HRESULT TDiskIconOverlay<Dual, State>::GetOverlayInfo(wchar_t* iconFile, int size, int* index,
                                                      DWORD* flags) {
  if (!m_bIsExplorer) return E_NOTIMPL;
  if (index) *index = 0;
  if (flags) *flags = ISIOI_ICONFILE;
  // The terminator needs room too: a path of 40 characters is copied into a buffer of 41, but a
  // buffer of 40 gets only the zero. With no buffer the call still succeeds and sets index and
  // flags.
  if (iconFile && size > 0) {
    // A buffer too short for the path gets an empty text rather than a cut path.
    const size_t n = m_szIconPath.size() < static_cast<size_t>(size) ? m_szIconPath.size() : 0;
    m_szIconPath.copy(iconFile, n);
    iconFile[n] = 0;
  }
  return S_OK;
}

template <class Dual, int State>
HRESULT TDiskIconOverlay<Dual, State>::GetPriority(int* priority) {
  if (!m_bIsExplorer) return E_NOTIMPL;
  if (priority) *priority = m_nPriority;
  return S_OK;
}

// The template's members are defined only in this file, so each class the header names must be
// instantiated here with the same interface and state number.
template class TDiskIconOverlay<IDiskIconOverlayComplete, 2>;
template class TDiskIconOverlay<IDiskIconOverlayError, 4>;
template class TDiskIconOverlay<IDiskIconOverlaySyncing, 1>;

namespace {

// Guards the function and its context as a pair, so that one is never used with the other's
// predecessor.
std::mutex g_notifyLock;
TavlenChangeNotifyFn g_notify = nullptr;
void* g_notifyContext = nullptr;

const com::ModuleClass kClasses[] = {
    {TAVLEN_CLSID_OVERLAY_COMPLETE, &com::CreateFactory<CDiskIconOverlayComplete>},
    {TAVLEN_CLSID_OVERLAY_ERROR, &com::CreateFactory<CDiskIconOverlayError>},
    {TAVLEN_CLSID_OVERLAY_SYNCING, &com::CreateFactory<CDiskIconOverlaySyncing>},
};

const wchar_t kOverlayTypeLib[] = L"{ADF1FA2A-6EAA-4A97-A55F-3C8B92843EF5}";
const wchar_t kOverlayKeys[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\";

struct OverlayRegistration {
  ComClassKeys keys;
  const wchar_t* identifierKey;  // three blanks first, so that it sorts before others
};
// The empty wide literal in front of each class id joins with the narrow one and makes the whole
// text wide; kClasses takes the same ids narrow.
const OverlayRegistration kRegistrations[] = {
    {{L"" TAVLEN_CLSID_OVERLAY_COMPLETE, L"OverlayIcon.DiskIconOverlayComplete.1",
      L"OverlayIcon.DiskIconOverlayComplete", L"DiskIconOverlayComplete Class", kOverlayTypeLib,
      L"1.0", false},
     L"   DiskIconOverlayComplete"},
    {{L"" TAVLEN_CLSID_OVERLAY_ERROR, L"OverlayIcon.DiskIconOverlayError.1",
      L"OverlayIcon.DiskIconOverlayError", L"DiskIconOverlayError Class", kOverlayTypeLib, L"1.0",
      false},
     L"   DiskIconOverlayError"},
    {{L"" TAVLEN_CLSID_OVERLAY_SYNCING, L"OverlayIcon.DiskIconOverlaySyncing.1",
      L"OverlayIcon.DiskIconOverlaySyncing", L"DiskIconOverlaySyncing Class", kOverlayTypeLib,
      L"1.0", false},
     L"   DiskIconOverlaySyncing"},
};

}  // namespace

HRESULT RegisterOverlays() {
  // An address inside this library is passed, since the code may be running in a host with an
  // image of its own.
  const std::wstring module = ModulePathOf(reinterpret_cast<const void*>(&RegisterOverlays));
  bool ok = true;
  for (const OverlayRegistration& r : kRegistrations) {
    const std::wstring key = std::wstring(kOverlayKeys) + r.identifierKey;
    RemoveKey(HKEY_LOCAL_MACHINE, key);
    // The earlier result is tested last, so a class that failed does not keep later ones from
    // being registered, yet still makes the whole call fail. If the class keys fail, its
    // identifier key is not written.
    ok = RegisterComClass(r.keys, module) && WriteKey(HKEY_LOCAL_MACHINE, key, r.keys.clsid) && ok;
  }
  return ok ? S_OK : kSelfRegClassError;
}

HRESULT UnregisterOverlays() {
  // Results are ignored, so one key that cannot be removed does not stop the rest.
  for (const OverlayRegistration& r : kRegistrations) {
    UnregisterComClass(r.keys);
    RemoveKey(HKEY_LOCAL_MACHINE, std::wstring(kOverlayKeys) + r.identifierKey);
  }
  return S_OK;
}

void SetChangeNotify(TavlenChangeNotifyFn fn, void* context) {
  // Waits for a call in progress to finish; after the return the old context is no longer used.
  std::lock_guard<std::mutex> guard(g_notifyLock);
  g_notify = fn;
  g_notifyContext = context;
}

void NotifyChange(const std::wstring& path) {
  std::lock_guard<std::mutex> guard(g_notifyLock);
  // The host's function runs with the lock held, so it must not set the callback itself, and a
  // slow one holds up the poll. The path pointer is good only during the call.
  if (g_notify) g_notify(path.c_str(), g_notifyContext);
}

}  // namespace ShellExt
}  // namespace VurUrar

using VurUrar::ShellExt::kClasses;
ZENT_EXPORT_MODULE_ENTRY_POINTS(kClasses)

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return VurUrar::ShellExt::RegisterOverlays();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return VurUrar::ShellExt::UnregisterOverlays();
}

extern "C" __attribute__((visibility("default"))) void TavlenOverlaySetChangeNotify(
    TavlenChangeNotifyFn fn, void* context) {
  VurUrar::ShellExt::SetChangeNotify(fn, context);
}
