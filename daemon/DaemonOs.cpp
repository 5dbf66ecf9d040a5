#include "daemon/DaemonOs.h"

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/win/file_api.h"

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
  if (given == nullptr || *given == '\0') mallopt(M_ARENA_MAX, 1);
}

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name the descriptor's file was opened by; empty when unknown.
std::string NameOf(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/') return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

void Empty(const std::vector<int>& sharing) {
  for (int s : sharing) {
    if (ftruncate(s, 0) == 0) lseek(s, 0, SEEK_SET);
  }
}

// Rotates or empties the file `fd` writes to; `sharing` are the descriptors writing to it.
bool Rotate(int fd, const struct stat& st, const std::vector<int>& sharing) {
  const std::string name = NameOf(fd);
  struct stat named;
  if (name.empty() || lstat(name.c_str(), &named) != 0 || !SameFile(st, named)) {
    // Deleted or renamed by someone else: nobody reads it under its name any more.
    Empty(sharing);
    return true;
  }
  if (rename(name.c_str(), (name + ".1").c_str()) != 0) {
    Empty(sharing);  // a folder that refuses the copy still gets no bigger file
    return true;
  }
  // Whatever was planted at the name meanwhile, a FIFO above all, is refused, not waited on.
  const int fresh =
      winplat::OpenRegularFile(name, O_WRONLY | O_CREAT | O_APPEND, 0600, winplat::kNoFollow);
  if (fresh < 0) {
    // No new file: the old one goes back to its name and starts again from empty.
    rename((name + ".1").c_str(), name.c_str());
    Empty(sharing);
    return true;
  }
  for (int s : sharing) dup2(fresh, s);
  close(fresh);
  return true;
}

}  // namespace

bool CapOutputFile(const std::vector<int>& fds, off_t limit) {
  bool changed = false;
  std::vector<int> done;
  for (int fd : fds) {
    bool seen = false;
    for (int d : done) seen = seen || d == fd;
    struct stat st;
    if (seen || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::vector<int> sharing;
    for (int other : fds) {
      struct stat o;
      if (fstat(other, &o) == 0 && SameFile(st, o)) sharing.push_back(other);
    }
    done.insert(done.end(), sharing.begin(), sharing.end());
    if (st.st_size > limit && Rotate(fd, st, sharing)) changed = true;
  }
  return changed;
}

bool CapOwnOutput() { return CapOutputFile({STDOUT_FILENO, STDERR_FILENO}, kOutputFileLimit); }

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
