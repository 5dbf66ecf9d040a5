// The show requests of a second updater start: a stream socket per session, one connection per
// request, the peer's user checked as on the IPC sockets (the OS-facing file of the lock's
// partner).
#include "updater/UpdaterInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win/message_queue.h"
#include "platform/win/special_folders.h"

namespace VurUrar {
namespace Update {

const wchar_t kInstanceMutex[] = L"Zenvoro-TavlenDesk-Upgrade";

namespace {

const char kShowSocketName[] = "Zenvoro-TavlenDesk-Upgrade.show";

bool Address(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

bool SameUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == getuid();
}

}  // namespace

std::string ShowRequestSocketPath() {
  const std::string folder = winplat::RuntimeFolder();
  return folder.empty() ? std::string() : folder + "/" + kShowSocketName;
}

bool AskRunningInstanceToShow() {
  sockaddr_un addr;
  if (!Address(ShowRequestSocketPath(), &addr)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool asked = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return asked;
}

CShowRequests::~CShowRequests() {
  if (m_thread.joinable()) {
    const char stop = 1;
    (void)!write(m_stop[1], &stop, 1);
    m_thread.join();
  }
  for (int fd : {m_listener, m_stop[0], m_stop[1]})
    if (fd >= 0) close(fd);
  // Only the instance that made the socket removes it.
  if (!m_path.empty()) unlink(m_path.c_str());
}

bool CShowRequests::Listen(HWND window, UINT message) {
  if (m_listener >= 0) return false;
  const std::string path = ShowRequestSocketPath();
  sockaddr_un addr;
  if (!Address(path, &addr) || pipe2(m_stop, O_CLOEXEC) != 0) return false;
  m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) return false;
  // The instance lock is held: a socket there was left by an instance that ended.
  unlink(path.c_str());
  if (bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(m_listener, 4) != 0)
    return false;
  m_path = path;
  m_thread = std::thread([this, window, message] { Serve(window, message); });
  return true;
}

void CShowRequests::Serve(HWND window, UINT message) {
  for (;;) {
    pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int peer = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    if (SameUser(peer)) PostMessageW(window, message, 0, 0);
    close(peer);
  }
}

}  // namespace Update
}  // namespace VurUrar
