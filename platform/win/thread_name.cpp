/*
 * Supplies kernel thread ids and sets or reads thread names, using pthread to name the calling
 * thread and the comm files under /proc/self/task for the rest.
 */
#include "platform/win/thread_name.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

DWORD GetCurrentThreadId() {
  // Kept per thread, so later calls need no system call.
  static thread_local DWORD id = static_cast<DWORD>(::syscall(SYS_gettid));
  return id;
}

namespace winplat {

void SetThreadNameForDebugger(DWORD threadId, const char* name) {
  if (name == nullptr) return;
  char shortName[16];
  std::strncpy(shortName, name, sizeof shortName - 1);
  // strncpy adds no terminator when it fills all 15 bytes.
  shortName[sizeof shortName - 1] = 0;
  if (threadId == 0 || threadId == 0xFFFFFFFFu || threadId == GetCurrentThreadId()) {
    pthread_setname_np(pthread_self(), shortName);
    return;
  }
  std::ofstream f("/proc/self/task/" + std::to_string(threadId) + "/comm");
  if (f) f << shortName;
}

std::string GetThreadNameForDebugger(DWORD threadId) {
  if (threadId == 0 || threadId == 0xFFFFFFFFu) threadId = GetCurrentThreadId();
  std::ifstream f("/proc/self/task/" + std::to_string(threadId) + "/comm");
  std::string name;
  // getline drops the newline that ends the comm file.
  if (f) std::getline(f, name);
  return name;
}

}  // namespace winplat
