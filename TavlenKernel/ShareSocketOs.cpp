/*
 * Wraps Unix socket and eventfd calls around plain descriptors, which the caller owns and gives
 * back through Close. Listen also uses Connect, as a probe that tells a live socket file from a
 * stale one. WaitReadable joins a socket and a waker in one poll, which gives a blocking wait a
 * way out from another thread.
 */
#include "TavlenKernel/ShareSocketOs.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/win/special_folders.h"

namespace shareos {

namespace {

const char kSocketName[] = "{DD629FBF-63E4-40d1-8ADF-870232DBA470}.OneKeyShare";

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the memset supplies: with the 108 bytes
  // of sun_path on Linux, 107 is the longest.
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// True when a live server answers at path.
bool Answers(const std::string& path) {
  // The probe is a real connection, so a running CShareServer accepts it and counts it like any
  // client.
  int fd = Connect(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

std::string SocketPath() {
  std::string folder = winplat::RuntimeFolder();
  if (folder.empty()) return std::string();
  return folder + "/" + kSocketName;
}

int Listen(const std::string& path, int* error) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) {
    *error = ENAMETOOLONG;
    return -1;
  }
  struct stat st;
  // With lstat a symbolic link is judged as itself, not by its target, and so makes the listen
  // fail.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || Answers(path)) {
      *error = EADDRINUSE;
      return -1;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  // The folder is 0700 already; the socket itself admits the user alone as well.
  mode_t old = ::umask(0177);
  // bind creates the socket file with mode 0777 & ~0177 = 0600, so the mask must be set before it.
  // The mask belongs to the whole process and is therefore held for this call alone.
  int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

int Connect(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Accept(int listenFd, int* error) {
  int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0 && error) *error = errno;
  return fd;
}

bool PeerUid(int fd, uint32_t* uid) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return false;
  *uid = cred.uid;
  return true;
}

uint32_t OwnUid() { return ::getuid(); }

long ReadMessage(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

bool WriteMessage(int fd, const void* data, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == size;
    if (errno != EINTR) return false;
  }
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

void Unlink(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// Nothing here reads the counter back, so after one Wake the waker stays readable for every later
// wait. A restarted server needs a new one.
int MakeWaker() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void Wake(int waker) {
  uint64_t one = 1;
  ssize_t n = ::write(waker, &one, sizeof one);
  (void)n;
}

WaitResult WaitReadable(int fd, int waker) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {waker, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kFailed;
    }
    // The waker is tested first, so a stop wins over a waiting client. A hang-up or error on fd
    // also counts as ready, and the next call on it reports the outcome.
    if (fds[1].revents != 0) return kStopped;
    if (fds[0].revents != 0) return kReady;
  }
}

}  // namespace shareos
