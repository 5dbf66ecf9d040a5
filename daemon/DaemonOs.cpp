#include "daemon/DaemonOs.h"

#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace daemonos {

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

std::string OwnExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

void PrependToSearchPath(const std::string& folder) {
  const char* old = getenv("PATH");
  std::string value = folder;
  if (old && *old) value += std::string(":") + old;
  setenv("PATH", value.c_str(), 1);
}

void LimitHeapArenas() {
  const char* given = getenv("MALLOC_ARENA_MAX");
  if (given == nullptr || *given == '\0') mallopt(M_ARENA_MAX, 2);
}

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::~StopSignalWatcher() { Stop(); }

void StopSignalWatcher::Start(std::function<void(int)> onSignal) {
  if (m_thread.joinable()) return;
  m_stopping = false;
  m_thread = std::thread([this, onSignal] {
    sigset_t set = StopSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Stop() wakes us with a signal of the set after raising the flag.
      if (m_stopping.load()) return;
      onSignal(sig);
    }
  });
}

void StopSignalWatcher::Stop() {
  if (!m_thread.joinable()) return;
  m_stopping.store(true);
  pthread_kill(m_thread.native_handle(), SIGTERM);
  m_thread.join();
}

}  // namespace daemonos
