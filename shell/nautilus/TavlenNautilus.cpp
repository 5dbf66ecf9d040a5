// The file manager's host module (Nautilus extension API 4): one provider type that is both an
// info provider, which adds to each file the emblem of its overlay state, and a menu provider,
// which offers the context-menu command for the selection and invokes it.  The two libraries
// are loaded through their class factories (platform/com), from the folder named by
// TAVLEN_SHELL_LIBRARY_DIR (environment), else the module's own folder, else the library folder
// of the installation the module belongs to (<prefix>/lib/tavlen).
//
// Overlay changes arrive on the overlay library's thread; they go to the main context, where
// every file shown under that path (compared in lower case: the engine's keys are) has its
// extension information invalidated, so that Nautilus asks again.
//
// A copy into the sync folder that meets a name already taken asks the person (replace, keep
// both, skip) with a dialog on the main thread (ClashDialog.h); the copy thread waits for the
// answer a bounded time.  Built without GTK 4, or with no display, both items are kept.
#include <dlfcn.h>
#include <glib-object.h>
#include <gio/gio.h>
// The header declares the entry points without C linkage of its own.
extern "C" {
#include <nautilus-extension.h>
}

#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/registry.h"
#include "platform/win/codepage.h"
#include "platform/win/install_prefix.h"
#include "shell/include/ShellExtApi.h"
#include "shell/include/ShellFileList.h"
#include "shell/nautilus/ClashAsk.h"
#ifdef TAVLEN_HAVE_GTK4
#include "shell/nautilus/ClashDialog.h"
#endif

namespace {

struct Overlay {
  const char* clsid;
  const char* emblem;
  IShellIconOverlayIdentifier* id;
};
Overlay g_overlays[] = {
    {TAVLEN_CLSID_OVERLAY_SYNCING, "emblem-synchronizing", nullptr},
    {TAVLEN_CLSID_OVERLAY_COMPLETE, "emblem-default", nullptr},
    {TAVLEN_CLSID_OVERLAY_ERROR, "emblem-important", nullptr},
};
std::string g_libraryDir;
std::string g_verbsPath;

// Files shown, by lower-cased path; weak references (cleared when a file goes).
std::mutex g_shownLock;
GHashTable* g_shown = nullptr;

std::string LowerUtf8(const std::string& path) {
  std::wstring w = winplat::Utf8ToWide(path);
  for (wchar_t& c : w) c = static_cast<wchar_t>(std::towlower(c));
  return winplat::WideToUtf8(w);
}

std::string LibraryDir() {
  if (const char* dir = g_getenv("TAVLEN_SHELL_LIBRARY_DIR")) return dir;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&LibraryDir), &info) && info.dli_fname) {
    // The module may be a link in the extension folder: the libraries lie beside its target.
    char* real = realpath(info.dli_fname, nullptr);
    std::string own = real ? real : info.dli_fname;
    free(real);
    own = own.substr(0, own.rfind('/') == std::string::npos ? 0 : own.rfind('/'));
    if (g_file_test((own + "/TavlenOverlay64.so").c_str(), G_FILE_TEST_EXISTS)) return own;
  }
  std::string installed = winplat::InstalledLibraryFolder();
  return installed.empty() ? std::string(".") : installed;
}

template <class I>
I* Create(const std::string& module, const char* clsid) {
  GUID id;
  if (!com::IdFromText(clsid, &id)) return nullptr;
  IClassFactory* factory = nullptr;
  if (FAILED(com::GetClassObjectFromModule(module, id, IID_IClassFactory,
                                           reinterpret_cast<void**>(&factory))) ||
      !factory)
    return nullptr;
  I* object = nullptr;
  factory->CreateInstance(nullptr, __uuidof(I), reinterpret_cast<void**>(&object));
  factory->Release();
  return object;
}

std::string LocalPath(NautilusFileInfo* file) {
  GFile* location = nautilus_file_info_get_location(file);
  if (!location) return std::string();
  char* path = g_file_get_path(location);
  g_object_unref(location);
  std::string result = path ? path : "";
  g_free(path);
  return result;
}

gboolean InvalidateShown(gpointer data) {
  std::string* path = static_cast<std::string*>(data);
  NautilusFileInfo* file = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_shownLock);
    if (g_shown) {
      GWeakRef* ref =
          static_cast<GWeakRef*>(g_hash_table_lookup(g_shown, LowerUtf8(*path).c_str()));
      if (ref) file = static_cast<NautilusFileInfo*>(g_weak_ref_get(ref));
    }
  }
  if (file) {
    nautilus_file_info_invalidate_extension_info(file);
    g_object_unref(file);
  }
  delete path;
  return G_SOURCE_REMOVE;
}

// On the overlay library's thread.
void OnOverlayChanged(const wchar_t* path, void*) {
  g_idle_add(InvalidateShown, new std::string(winplat::WideToUtf8(path)));
}

void FreeWeakRef(gpointer data) {
  GWeakRef* ref = static_cast<GWeakRef*>(data);
  g_weak_ref_clear(ref);
  g_free(ref);
}

void RememberShown(NautilusFileInfo* file, const std::string& path) {
  std::lock_guard<std::mutex> guard(g_shownLock);
  if (!g_shown) g_shown = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, FreeWeakRef);
  GWeakRef* ref = g_new0(GWeakRef, 1);
  g_weak_ref_init(ref, file);
  g_hash_table_replace(g_shown, g_strdup(LowerUtf8(path).c_str()), ref);
}

NautilusOperationResult UpdateFileInfo(NautilusInfoProvider*, NautilusFileInfo* file, GClosure*,
                                       NautilusOperationHandle**) {
  const std::string path = LocalPath(file);
  if (path.empty()) return NAUTILUS_OPERATION_COMPLETE;
  RememberShown(file, path);
  const std::wstring wide = winplat::Utf8ToWide(path);
  for (Overlay& overlay : g_overlays) {
    if (overlay.id && overlay.id->IsMemberOf(wide.c_str(), 0) == S_OK) {
      nautilus_file_info_add_emblem(file, overlay.emblem);
      break;
    }
  }
  return NAUTILUS_OPERATION_COMPLETE;
}

void CancelUpdate(NautilusInfoProvider*, NautilusOperationHandle*) {}

void ReleaseMenu(gpointer data) { static_cast<IContextMenu*>(data)->Release(); }

void OnActivate(NautilusMenuItem* item, gpointer) {
  IContextMenu* menu = static_cast<IContextMenu*>(g_object_get_data(G_OBJECT(item), "tavlen-menu"));
  const UINT offset = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "tavlen-offset"));
  if (!menu) return;
  CMINVOKECOMMANDINFO info{sizeof(info), 0, nullptr, MAKEINTRESOURCEA(offset), nullptr, nullptr, 0};
  menu->InvokeCommand(&info);
}

constexpr UINT kFirstId = 1;

GList* GetFileItems(NautilusMenuProvider*, GList* files) {
  std::vector<std::wstring> paths;
  for (GList* f = files; f; f = f->next) {
    const std::string path = LocalPath(NAUTILUS_FILE_INFO(f->data));
    if (path.empty()) return nullptr;  // only local items
    paths.push_back(winplat::Utf8ToWide(path));
  }
  if (paths.empty() || g_verbsPath.empty()) return nullptr;
  IContextMenu* menu = Create<IContextMenu>(g_verbsPath, TAVLEN_CLSID_CONTEXT_MENU);
  if (!menu) return nullptr;
  IShellExtInit* init = nullptr;
  if (SUCCEEDED(menu->QueryInterface(__uuidof(IShellExtInit), reinterpret_cast<void**>(&init)))) {
    CShellFileList* data = new CShellFileList(paths);
    init->Initialize(nullptr, data, nullptr);
    data->Release();
    init->Release();
  }
  ShellMenu shown;
  menu->QueryContextMenu(&shown, 0, kFirstId, kFirstId + 16, CMF_NORMAL);
  GList* items = nullptr;
  for (const ShellMenuItem& entry : shown.items) {
    if (entry.separator) continue;
    const UINT offset = entry.id - kFirstId;
    char verbHelp[256] = {0};
    menu->GetCommandString(offset, GCS_HELPTEXTA, nullptr, verbHelp, sizeof(verbHelp));
    const std::string name = "TavlenVerbs::" + std::to_string(offset);
    NautilusMenuItem* item = nautilus_menu_item_new(
        name.c_str(), winplat::WideToUtf8(entry.text).c_str(), verbHelp, nullptr);
    menu->AddRef();
    g_object_set_data_full(G_OBJECT(item), "tavlen-menu", menu, ReleaseMenu);
    g_object_set_data(G_OBJECT(item), "tavlen-offset", GUINT_TO_POINTER(offset));
    g_signal_connect(item, "activate", G_CALLBACK(OnActivate), nullptr);
    items = g_list_append(items, item);
  }
  menu->Release();
  return items;
}

GType g_providerType = 0;

void InfoProviderInit(gpointer iface, gpointer) {
  auto* info = static_cast<NautilusInfoProviderInterface*>(iface);
  info->update_file_info = UpdateFileInfo;
  info->cancel_update = CancelUpdate;
}

void MenuProviderInit(gpointer iface, gpointer) {
  static_cast<NautilusMenuProviderInterface*>(iface)->get_file_items = GetFileItems;
}

void RegisterProviderType(GTypeModule* module) {
  static const GTypeInfo info = {sizeof(GObjectClass), nullptr, nullptr, nullptr, nullptr, nullptr,
                                 sizeof(GObject),      0,       nullptr, nullptr};
  g_providerType = g_type_module_register_type(module, G_TYPE_OBJECT, "TavlenNautilusProvider",
                                               &info, static_cast<GTypeFlags>(0));
  static const GInterfaceInfo infoIface = {InfoProviderInit, nullptr, nullptr};
  static const GInterfaceInfo menuIface = {MenuProviderInit, nullptr, nullptr};
  g_type_module_add_interface(module, g_providerType, NAUTILUS_TYPE_INFO_PROVIDER, &infoIface);
  g_type_module_add_interface(module, g_providerType, NAUTILUS_TYPE_MENU_PROVIDER, &menuIface);
}

// How long a copy waits for the person's answer before it keeps both.
constexpr std::chrono::minutes kClashAnswerBound{5};

void InstallClashQuestion(const std::string& verbs) {
#ifdef TAVLEN_HAVE_GTK4
  static VurUrar::ShellExt::ClashAsker asker(&VurUrar::ShellExt::PresentClashDialog,
                                                   kClashAnswerBound);
  // Loaded now and kept: the menu's class factory opens the same library later.
  void* handle = dlopen(verbs.c_str(), RTLD_NOW);
  if (!handle) return;
  auto set = reinterpret_cast<TavlenSetClashQuestionFn>(dlsym(handle, TAVLEN_SET_CLASH_QUESTION));
  if (set) set(&VurUrar::ShellExt::ClashAsker::Question, &asker);
#else
  (void)verbs;
#endif
}

void LoadLibraries() {
  g_libraryDir = LibraryDir();
  const std::string overlay = g_libraryDir + "/TavlenOverlay64.so";
  g_verbsPath = g_libraryDir + "/TavlenVerbs.so";
  for (Overlay& o : g_overlays) o.id = Create<IShellIconOverlayIdentifier>(overlay, o.clsid);
  // The library is loaded now (and stays); its change hand-over is found by name.
  if (void* handle = dlopen(overlay.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    auto set = reinterpret_cast<TavlenSetChangeNotifyFn>(dlsym(handle, TAVLEN_SET_CHANGE_NOTIFY));
    if (set) set(&OnOverlayChanged, nullptr);
    dlclose(handle);
  }
  InstallClashQuestion(g_verbsPath);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void nautilus_module_initialize(GTypeModule* module) {
  RegisterProviderType(module);
  LoadLibraries();
}

__attribute__((visibility("default"))) void nautilus_module_shutdown(void) {
  // The overlay cache's threads live as long as the process: the libraries stay loaded.
}

__attribute__((visibility("default"))) void nautilus_module_list_types(const GType** types,
                                                                       int* count) {
  static GType list[1];
  list[0] = g_providerType;
  *types = list;
  *count = 1;
}

}  // extern "C"
