#pragma once
// The file manager's side of the module tests: a NautilusFileInfo of our own (a path, the
// emblems added, the invalidations), a type module as the file manager makes one per extension,
// and the module loaded and initialised as Nautilus does it.
#include <gio/gio.h>
#include <glib-object.h>
#include <gmodule.h>

#include <string>
#include <vector>

extern "C" {
#include <nautilus-extension.h>
}

namespace shelltest {

// --- a file info of our own: a path, the emblems added, whether it was invalidated ---
struct FakeFile {
  GObject parent;
  char* path;
  std::vector<std::string>* emblems;
  int invalidated;
};
struct FakeFileClass {
  GObjectClass parent;
};

inline FakeFile* AsFake(NautilusFileInfo* f) { return reinterpret_cast<FakeFile*>(f); }
inline GFile* FakeLocation(NautilusFileInfo* f) { return g_file_new_for_path(AsFake(f)->path); }
inline void FakeAddEmblem(NautilusFileInfo* f, const char* emblem) {
  AsFake(f)->emblems->push_back(emblem);
}
inline void FakeInvalidate(NautilusFileInfo* f) { AsFake(f)->invalidated++; }
inline char* FakeUriScheme(NautilusFileInfo*) { return g_strdup("file"); }

inline void FakeFileInfoInit(gpointer iface, gpointer) {
  auto* i = static_cast<NautilusFileInfoInterface*>(iface);
  i->get_location = FakeLocation;
  i->add_emblem = FakeAddEmblem;
  i->invalidate_extension_info = FakeInvalidate;
  i->get_uri_scheme = FakeUriScheme;
}
inline void FakeFinalize(GObject* o) {
  FakeFile* f = reinterpret_cast<FakeFile*>(o);
  g_free(f->path);
  delete f->emblems;
  G_OBJECT_CLASS(g_type_class_peek(G_TYPE_OBJECT))->finalize(o);
}
inline void FakeClassInit(gpointer klass, gpointer) {
  G_OBJECT_CLASS(klass)->finalize = FakeFinalize;
}

inline GType FakeFileType() {
  static GType type = 0;
  if (!type) {
    type = g_type_register_static_simple(G_TYPE_OBJECT, "ShellTestFakeFile", sizeof(FakeFileClass),
                                         FakeClassInit, sizeof(FakeFile), nullptr,
                                         static_cast<GTypeFlags>(0));
    static const GInterfaceInfo iface = {FakeFileInfoInit, nullptr, nullptr};
    g_type_add_interface_static(type, NAUTILUS_TYPE_FILE_INFO, &iface);
  }
  return type;
}

inline FakeFile* MakeFile(const std::string& path) {
  FakeFile* f = static_cast<FakeFile*>(g_object_new(FakeFileType(), nullptr));
  f->path = g_strdup(path.c_str());
  f->emblems = new std::vector<std::string>;
  return f;
}

// --- a type module as the file manager makes one per extension ---
struct TestTypeModule {
  GTypeModule parent;
};
inline gboolean ModuleLoad(GTypeModule*) { return TRUE; }
inline void ModuleUnload(GTypeModule*) {}
inline void ModuleClassInit(gpointer klass, gpointer) {
  G_TYPE_MODULE_CLASS(klass)->load = ModuleLoad;
  G_TYPE_MODULE_CLASS(klass)->unload = ModuleUnload;
}
inline GType TestTypeModuleType() {
  static GType type = g_type_register_static_simple(
      G_TYPE_TYPE_MODULE, "ShellTestTypeModule", sizeof(GTypeModuleClass), ModuleClassInit,
      sizeof(TestTypeModule), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

inline gboolean DeadlinePassed(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Loads the module (g_module_open, nautilus_module_initialize with a type module of ours) and
// makes its one provider; null with a reason in *why when any step fails.
inline GObject* LoadModuleProvider(const char* path, std::string* why) {
  GModule* module = g_module_open(path, G_MODULE_BIND_LOCAL);
  if (!module) {
    *why = g_module_error();
    return nullptr;
  }
  void (*initialize)(GTypeModule*) = nullptr;
  void (*listTypes)(const GType**, int*) = nullptr;
  if (!g_module_symbol(module, "nautilus_module_initialize",
                       reinterpret_cast<gpointer*>(&initialize)) ||
      !g_module_symbol(module, "nautilus_module_list_types",
                       reinterpret_cast<gpointer*>(&listTypes))) {
    *why = "entry points missing";
    return nullptr;
  }
  GTypeModule* typeModule = G_TYPE_MODULE(g_object_new(TestTypeModuleType(), nullptr));
  g_type_module_use(typeModule);
  initialize(typeModule);
  const GType* types = nullptr;
  int count = 0;
  listTypes(&types, &count);
  if (count != 1 || !g_type_is_a(types[0], NAUTILUS_TYPE_INFO_PROVIDER) ||
      !g_type_is_a(types[0], NAUTILUS_TYPE_MENU_PROVIDER)) {
    *why = "no provider type";
    return nullptr;
  }
  return G_OBJECT(g_object_new(types[0], nullptr));
}

// The emblems the provider gives the file now (the file's list is replaced).
inline std::vector<std::string> AskEmblems(GObject* provider, FakeFile* f) {
  static GClosure* done = [] {
    GClosure* c = g_cclosure_new(G_CALLBACK(+[] {}), nullptr, nullptr);
    g_closure_ref(c);
    g_closure_sink(c);
    return c;
  }();
  f->emblems->clear();
  NautilusOperationHandle* handle = nullptr;
  nautilus_info_provider_update_file_info(NAUTILUS_INFO_PROVIDER(provider),
                                          reinterpret_cast<NautilusFileInfo*>(f), done, &handle);
  return *f->emblems;
}

// The labels of the menu items the provider offers for one file.
inline std::vector<std::string> MenuLabels(GObject* provider, FakeFile* f) {
  GList* files = g_list_append(nullptr, f);
  GList* items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider), files);
  std::vector<std::string> labels;
  for (GList* i = items; i; i = i->next) {
    char* label = nullptr;
    g_object_get(i->data, "label", &label, nullptr);
    labels.push_back(label ? label : "");
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  g_list_free(files);
  return labels;
}

}  // namespace shelltest
