#include "shell/overlay/DbFolderWatch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/DiskUtilString.h"

namespace VurUrar {
namespace ShellExt {

namespace {

constexpr uint32_t kChangeMask =
    IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

std::string Narrow(const std::wstring& text) {
  std::string out;
  DiskUtil::WCharToMByte(text, out);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

CDbFolderWatch::CDbFolderWatch() : m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CDbFolderWatch::~CDbFolderWatch() {
  Disarm();
  if (m_wake >= 0) close(m_wake);
}

bool CDbFolderWatch::WatchTree(const std::string& root) {
  if (inotify_add_watch(m_fd, root.c_str(), kChangeMask | IN_ONLYDIR) < 0) return false;
  // Breadth-first over the sub-folders, bounded: a database folder holds few of them.
  std::vector<std::string> pending{root};
  size_t watches = 1;
  for (size_t i = 0; i < pending.size() && watches < kMaxWatchesPerFolder; ++i) {
    DIR* dir = opendir(pending[i].c_str());
    if (!dir) continue;
    while (dirent* entry = readdir(dir)) {
      if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
      const std::string child = pending[i] + "/" + entry->d_name;
      struct stat st;
      if (lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (watches >= kMaxWatchesPerFolder) break;
      if (inotify_add_watch(m_fd, child.c_str(), kChangeMask | IN_ONLYDIR) >= 0) {
        ++watches;
        pending.push_back(child);
      }
    }
    closedir(dir);
  }
  return true;
}

size_t CDbFolderWatch::Arm(const std::vector<std::wstring>& folders, size_t limit) {
  Disarm();
  m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_fd < 0) return 0;
  size_t watched = 0;
  for (const std::wstring& folder : folders) {
    if (watched >= limit) break;
    if (!folder.empty() && WatchTree(Narrow(folder))) ++watched;
  }
  return watched;
}

bool CDbFolderWatch::Wait(int timeoutMs) {
  // The wake first: an interrupted watch answers nothing more.  (A negative descriptor is
  // passed over by poll, which then only waits.)
  pollfd p[2] = {{m_wake, POLLIN, 0}, {m_fd, POLLIN, 0}};
  const nfds_t count = m_fd >= 0 ? 2 : 1;
  int rc;
  do {
    rc = poll(p, count, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0 || (p[0].revents & POLLIN) || m_fd < 0 || !(p[1].revents & POLLIN)) return false;
  // Drain the events: the answer is only whether something changed.
  char buffer[4096];
  while (read(m_fd, buffer, sizeof(buffer)) > 0) {
  }
  return true;
}

void CDbFolderWatch::Interrupt() {
  const uint64_t one = 1;
  if (m_wake >= 0 && write(m_wake, &one, sizeof one) < 0) {
    // Already signalled (the counter is full): the wake stays readable.
  }
}

void CDbFolderWatch::Disarm() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

}  // namespace ShellExt
}  // namespace VurUrar
