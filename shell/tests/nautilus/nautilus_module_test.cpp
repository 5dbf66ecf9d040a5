// The Nautilus host module loaded as Nautilus loads it (g_module_open, nautilus_module_initialize
// with a type module, nautilus_module_list_types), its providers asked about files of a
// prepared sync folder through a NautilusFileInfo of our own: emblems by state, and the
// context-menu item of one file.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <glib-object.h>
#include <gmodule.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <nautilus-extension.h>
}

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/shared_memory.h"
#include "shell/tests/nautilus/module_host.h"
#include "shell/tests/overlay/state_db_env.h"

namespace {

using namespace shelltest;

TEST(NautilusModule, LoadsBothLibrariesAndAnswersEmblemsAndTheMenuItem) {
  shelltest::TempHome home;
  const std::string sync = home.root + "/Sync Box";
  shelltest::WriteStateDb(sync + "/.kalder/42/.kalder/", {"a.txt", "b.txt", "c.txt"},
                          {{"b.txt", 20}, {"c.txt", 50}});
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) shelltest::Touch(sync + "/" + n);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\Zenvoro\\TavlenDesk", &key),
            ERROR_SUCCESS);
  const std::wstring value = winplat::Utf8ToWide(sync);
  ASSERT_EQ(
      RegSetValueExW(key, L"SyncPath_42", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                     static_cast<DWORD>(value.size() * sizeof(wchar_t))),
      ERROR_SUCCESS);
  RegCloseKey(key);
  // This program is the file manager for the overlay library.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  setenv("TAVLEN_FILE_MANAGER", self.c_str(), 1);

  GModule* module = g_module_open(TAVLEN_NAUTILUS_MODULE, G_MODULE_BIND_LOCAL);
  ASSERT_TRUE(module) << g_module_error();
  void (*initialize)(GTypeModule*) = nullptr;
  void (*listTypes)(const GType**, int*) = nullptr;
  ASSERT_TRUE(g_module_symbol(module, "nautilus_module_initialize",
                              reinterpret_cast<gpointer*>(&initialize)));
  ASSERT_TRUE(g_module_symbol(module, "nautilus_module_list_types",
                              reinterpret_cast<gpointer*>(&listTypes)));
  GTypeModule* typeModule = G_TYPE_MODULE(g_object_new(TestTypeModuleType(), nullptr));
  ASSERT_TRUE(g_type_module_use(typeModule));
  initialize(typeModule);
  const GType* types = nullptr;
  int count = 0;
  listTypes(&types, &count);
  ASSERT_EQ(count, 1);
  ASSERT_TRUE(g_type_is_a(types[0], NAUTILUS_TYPE_INFO_PROVIDER));
  ASSERT_TRUE(g_type_is_a(types[0], NAUTILUS_TYPE_MENU_PROVIDER));
  GObject* provider = G_OBJECT(g_object_new(types[0], nullptr));

  FakeFile* a = MakeFile(sync + "/a.txt");
  FakeFile* b = MakeFile(sync + "/b.txt");
  FakeFile* c = MakeFile(sync + "/c.txt");
  GClosure* done = g_cclosure_new(G_CALLBACK(+[] {}), nullptr, nullptr);
  g_closure_ref(done);
  g_closure_sink(done);
  auto update = [&](FakeFile* f) {
    f->emblems->clear();
    NautilusOperationHandle* handle = nullptr;
    return nautilus_info_provider_update_file_info(
        NAUTILUS_INFO_PROVIDER(provider), reinterpret_cast<NautilusFileInfo*>(f), done, &handle);
  };
  for (FakeFile* f : {a, b, c}) EXPECT_EQ(update(f), NAUTILUS_OPERATION_COMPLETE);
  // The cache reads the databases on its first poll and announces every item; the module turns
  // that into an invalidation of the files it was asked about.
  bool late = false;
  const guint deadline = g_timeout_add(20000, DeadlinePassed, &late);
  while (!(a->invalidated && b->invalidated && c->invalidated) && !late)
    g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(deadline);
  ASSERT_FALSE(late) << "no change announced";
  update(a);
  update(b);
  update(c);
  EXPECT_EQ(*a->emblems, std::vector<std::string>{"emblem-default"});
  EXPECT_EQ(*b->emblems, std::vector<std::string>{"emblem-synchronizing"});
  EXPECT_EQ(*c->emblems, std::vector<std::string>{"emblem-important"});

  // The menu: with the client running and the sync folder published, one file of the sync
  // folder gets the share command.
  const std::string client = home.root + "/tavlen";
  std::filesystem::copy_file("/bin/sleep", client);
  HANDLE process = winplat::SpawnProcess({client, "120"});
  ASSERT_TRUE(process);
  HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 520,
                                    L"{03B5D1B4-221F-4c12-998A-696B54235B20}");
  void* view = MapViewOfFile(block, FILE_MAP_WRITE, 0, 0, 520);
  std::memset(view, 0, 520);
  const std::string bytes = winplat::ToUtf16LEBytes(value);
  std::memcpy(view, bytes.data(), bytes.size());
  UnmapViewOfFile(view);
  GList* files = g_list_append(nullptr, b);
  GList* items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(provider), files);
  ASSERT_EQ(g_list_length(items), 1u);
  char* label = nullptr;
  g_object_get(items->data, "label", &label, nullptr);
  EXPECT_STREQ(label,
               "\xe8\x8e\xb7\xe5\x8f\x96Tavlen\xe4\xb8\x8b\xe8\xbd\xbd\xe9\x93\xbe\xe6\x8e\xa5");
  g_free(label);

  // Activating it sends the file's path on the share socket.
  const std::string socketPath = std::string(getenv("XDG_RUNTIME_DIR")) + "/tavlen/" +
                                 "{DD629FBF-63E4-40d1-8ADF-870232DBA470}.OneKeyShare";
  std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path());
  int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 2), 0);
  nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(items->data));
  int peer = accept(listener, nullptr, nullptr);
  char buffer[1024];
  const ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
  close(peer);
  close(listener);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0),
            winplat::ToUtf16LEBytes(winplat::Utf8ToWide(sync + "/b.txt")));

  g_list_free_full(items, g_object_unref);
  g_list_free(files);
  CloseHandle(block);
  TerminateProcess(process, 0);
  WaitForSingleObject(process, 5000);
  CloseHandle(process);
  for (FakeFile* f : {a, b, c}) g_object_unref(f);
  g_object_unref(provider);
  g_closure_unref(done);
  // The module and its libraries stay loaded, as in the file manager: the cache's threads run
  // until the process ends.
}

}  // namespace
