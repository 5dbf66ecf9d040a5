#include "platform/ipc/IpcSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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

// The two pieces of one message and how far the socket has taken them.  Both writers send what is
// left in one call and move on by what that call took, so a short send resumes mid-piece.
class TwoPieces {
 public:
  TwoPieces(const void* first, size_t firstSize, const void* second, size_t secondSize)
      : iov_{{const_cast<void*>(first), firstSize}, {const_cast<void*>(second), secondSize}} {}

  // True once every byte is taken; steps over empty pieces on the way.
  bool Done() {
    while (at_ < kPieces && iov_[at_].iov_len == 0) ++at_;
    return at_ == kPieces;
  }

  // One send of what is left; the result of sendmsg.
  ssize_t Send(int fd, int flags) {
    msghdr msg{};
    msg.msg_iov = iov_ + at_;
    msg.msg_iovlen = static_cast<size_t>(kPieces - at_);
    return ::sendmsg(fd, &msg, flags);
  }

  // Drops the first `sent` bytes of what is left.
  void Advance(size_t sent) {
    while (at_ < kPieces && sent >= iov_[at_].iov_len) {
      sent -= iov_[at_].iov_len;
      iov_[at_].iov_len = 0;
      ++at_;
    }
    if (at_ < kPieces) {
      iov_[at_].iov_base = static_cast<char*>(iov_[at_].iov_base) + sent;
      iov_[at_].iov_len -= sent;
    }
  }

 private:
  static const int kPieces = 2;
  iovec iov_[kPieces];
  int at_ = 0;
};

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
  TwoPieces pieces(first, firstSize, second, secondSize);
  while (!pieces.Done()) {
    const ssize_t n = pieces.Send(fd, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // broken, or the send timeout passed
    }
    pieces.Advance(static_cast<size_t>(n));
  }
  return true;
}

long WriteNow(int fd, const void* first, size_t firstSize, const void* second, size_t secondSize) {
  TwoPieces pieces(first, firstSize, second, secondSize);
  long written = 0;
  while (!pieces.Done()) {
    const ssize_t n = pieces.Send(fd, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return written;
      return kWriteFailed;
    }
    written += static_cast<long>(n);
    pieces.Advance(static_cast<size_t>(n));
  }
  return written;
}

size_t HeldUnread(int fd) {
  int held = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return 0;
  return static_cast<size_t>(held);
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
