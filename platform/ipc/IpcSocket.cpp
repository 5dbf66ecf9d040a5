#include "platform/ipc/IpcSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/win/error_codes.h"
#include "platform/win/named_sync.h"
#include "platform/win/special_folders.h"

namespace VurUrar {
namespace ipcsock {

namespace {

// A writer waits this long for a peer that has stopped reading before the connection counts as
// broken.
const int kSendTimeoutSeconds = 10;

// Win32 ERROR_PIPE_BUSY: another process serves the endpoint.
const uint32_t kErrorPipeBusy = 231;

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// The address of a socket path.  One that does not fit a socket address (a long home folder) is
// reached through a descriptor of its folder, "/proc/self/fd/<n>/<name>", which the caller
// keeps open until bind or connect has returned.
class SocketAddress {
 public:
  explicit SocketAddress(const std::string& path) {
    if (FillAddress(path, &addr_)) {
      ok_ = true;
      return;
    }
    const size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos || slash + 1 >= path.size()) return;
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    folderFd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd_ < 0) return;
    ok_ = FillAddress("/proc/self/fd/" + std::to_string(folderFd_) + path.substr(slash), &addr_);
  }
  ~SocketAddress() {
    if (folderFd_ >= 0) ::close(folderFd_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  bool ok() const { return ok_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }

 private:
  sockaddr_un addr_{};
  int folderFd_ = -1;
  bool ok_ = false;
};

int NewSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void SetSendTimeout(int fd) {
  timeval tv{kSendTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

uint32_t Win32Error(int err) { return static_cast<uint32_t>(winplat::ErrnoToWin32(err)); }

}  // namespace

std::string EndpointPath(const std::wstring& pipeName) {
  std::string dir = winplat::RuntimeFolder();
  if (dir.empty() || pipeName.empty()) return std::string();
  std::string path = dir + "/" + winplat::NameAsFileComponent(pipeName);
  return SocketAddress(path).ok() ? path : std::string();
}

int Connect(const std::string& path, uint32_t* error) {
  SocketAddress addr(path);
  if (!addr.ok()) {
    *error = ERROR_BAD_PATHNAME;
    return -1;
  }
  int fd = NewSocket();
  if (fd < 0) {
    *error = Win32Error(errno);
    return -1;
  }
  if (::connect(fd, addr.get(), sizeof(sockaddr_un)) != 0) {
    *error = Win32Error(errno);
    ::close(fd);
    return -1;
  }
  SetSendTimeout(fd);
  *error = 0;
  return fd;
}

int Listen(const std::string& path, uint32_t* error) {
  SocketAddress addr(path);
  if (!addr.ok()) {
    *error = ERROR_BAD_PATHNAME;
    return -1;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = ERROR_ALREADY_EXISTS;
      return -1;
    }
    uint32_t ignored = 0;
    int probe = Connect(path, &ignored);
    if (probe >= 0) {
      ::close(probe);
      *error = kErrorPipeBusy;
      return -1;
    }
    ::unlink(path.c_str());  // nobody answers: a left-over of an ended process
  }
  int fd = NewSocket();
  if (fd < 0) {
    *error = Win32Error(errno);
    return -1;
  }
  // The socket is bound under a private name and moved to its own name only once it listens, so
  // that a client which sees the path appear never finds it refusing connections.
  const size_t slash = path.rfind('/');
  const std::string staged = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + "." +
                             std::to_string(::getpid()) + ".new";
  ::unlink(staged.c_str());
  SocketAddress stagedAddr(staged);
  if (!stagedAddr.ok() || ::bind(fd, stagedAddr.get(), sizeof(sockaddr_un)) != 0 ||
      ::listen(fd, 64) != 0) {
    *error = Win32Error(errno);
    ::unlink(staged.c_str());
    ::close(fd);
    return -1;
  }
  // A second name for the listening socket, never replacing one another process has made.
  const int linked = ::link(staged.c_str(), path.c_str());
  const int linkError = errno;
  ::unlink(staged.c_str());
  if (linked != 0) {
    *error = linkError == EEXIST ? kErrorPipeBusy : Win32Error(linkError);
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  *error = 0;
  return fd;
}

int Accept(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      SetSendTimeout(fd);
      return fd;
    }
    if (errno != EINTR) return -1;
  }
}

bool PeerCredentials(int fd, PeerCred* cred) {
  ucred uc;
  socklen_t len = sizeof uc;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || len != sizeof uc) return false;
  cred->uid = uc.uid;
  cred->gid = uc.gid;
  cred->pid = uc.pid;
  return true;
}

long ReadSome(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kReadWouldBlock : kReadFailed;
  }
}

bool WriteAll(int fd, const void* first, size_t firstSize, const void* second, size_t secondSize) {
  iovec iov[2] = {{const_cast<void*>(first), firstSize}, {const_cast<void*>(second), secondSize}};
  int at = 0;
  while (at < 2) {
    if (iov[at].iov_len == 0) {
      ++at;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + at;
    msg.msg_iovlen = static_cast<size_t>(2 - at);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // broken, or the send timeout passed
    }
    size_t left = static_cast<size_t>(n);
    while (at < 2 && left >= iov[at].iov_len) {
      left -= iov[at].iov_len;
      iov[at].iov_len = 0;
      ++at;
    }
    if (at < 2) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return true;
}

long WriteNow(int fd, const void* first, size_t firstSize, const void* second, size_t secondSize) {
  iovec iov[2] = {{const_cast<void*>(first), firstSize}, {const_cast<void*>(second), secondSize}};
  int at = 0;
  long written = 0;
  while (at < 2) {
    if (iov[at].iov_len == 0) {
      ++at;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + at;
    msg.msg_iovlen = static_cast<size_t>(2 - at);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return written;
      return kWriteFailed;
    }
    written += static_cast<long>(n);
    size_t left = static_cast<size_t>(n);
    while (at < 2 && left >= iov[at].iov_len) {
      left -= iov[at].iov_len;
      iov[at].iov_len = 0;
      ++at;
    }
    if (at < 2) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return written;
}

void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

Waker::Waker() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (m_fd >= 0) ::close(m_fd);
}

void Waker::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(m_fd, &one, sizeof one);
  (void)n;
}

void Waker::Drain() {
  uint64_t value;
  ssize_t n = ::read(m_fd, &value, sizeof value);
  (void)n;
}

int Poll(std::vector<pollfd>* fds, int timeoutMs) {
  for (;;) {
    int r = ::poll(fds->data(), fds->size(), timeoutMs);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace ipcsock
}  // namespace VurUrar
