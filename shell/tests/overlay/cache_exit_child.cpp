// The file manager's process as the overlay cache sees it at exit: the cache is made as the
// first overlay object makes it, the program returns from main while the cache announces a
// long batch, and a handler registered before the cache counts the process's threads once the
// exit has gone past the cache's own handler.
//   cache_exit_child <temporary root>
// Prints "threads <n> after <ms> ms" (the threads left, the time since main returned).
#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "common/SyncPathRegistry.h"
#include "shell/overlay/FileStateDBMng.h"
#include "state_db_env.h"

namespace {

std::chrono::steady_clock::time_point g_leaving;

void CountThreadsAtExit() {
  int threads = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++threads;
    closedir(dir);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - g_leaving)
                      .count();
  printf("threads %d after %lld ms\n", threads, static_cast<long long>(ms));
  fflush(stdout);
}

std::promise<void> g_announcing;
bool g_told = false;

void OnChange(const wchar_t*, void*) {
  if (g_told) return;
  g_told = true;
  g_announcing.set_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string root = argv[1];
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  setenv("TAVLEN_MACHINE_REGISTRY", (root + "/machine.db").c_str(), 1);
  const std::string sync = root + "/box";
  std::vector<std::string> items;
  for (int i = 0; i < 2000; ++i) items.push_back("f" + std::to_string(i) + ".txt");
  shelltest::WriteStateDb(sync + "/.kalder/42/.kalder/", items, {});
  VurUrar::CExternAppInterface reg;
  if (reg.SaveSyncPathToReg(L"SyncPath_42", shelltest::Wide(sync)) != 1) return 3;

  std::atexit(&CountThreadsAtExit);  // before the cache's: it runs after it
  VurUrar::ShellExt::SetChangeNotify(&OnChange, nullptr);
  VurUrar::ShellExt::InitFileStateDBMng();
  // The first poll reads 2,000 items and announces them 20 ms apart: 40 s of batch.
  if (g_announcing.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    return 4;
  g_leaving = std::chrono::steady_clock::now();
  return 0;
}
