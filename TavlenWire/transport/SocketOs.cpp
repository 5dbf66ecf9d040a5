// POSIX sockets for the transport; see SocketOs.h.  Name look-ups go through the Winsock
// stand-in's resolver so that tests can answer them.
#include "TavlenWire/transport/SocketOs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win/winsock.h"

namespace OmbrixNet {
namespace sockos {

namespace {

// The fields are copied without htons or htonl because NetAddress already holds ip and port in
// network order; converting here would swap them twice.
sockaddr_in ToSockaddr(const NetAddress& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = a.port;
  s.sin_addr.s_addr = a.ip;
  return s;
}

NetAddress FromSockaddr(const sockaddr_in& s) {
  NetAddress a;
  a.ip = s.sin_addr.s_addr;
  a.port = s.sin_port;
  return a;
}

// Open and Accept both pass new descriptors through here. Only a failure to make the socket
// non-blocking counts; the buffer sizes are requests whose refusal is ignored. On false the caller
// still owns the descriptor and closes it.
bool Prepare(int fd) {
  const int size = kSocketBufferSize;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // The current flags are read first so that O_NONBLOCK is added to them instead of replacing
  // them.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return true;
}

int Open(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!Prepare(fd)) {
    ::close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) {
    // Requests and replies are small and answered at once: no waiting to coalesce them.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Reads errno, so it must run directly after the failed call, before anything else can change it.
// A recv that returns -1 with EAGAIN becomes -2; a result of 0 passes through unchanged.
ssize_t Outcome(ssize_t n) {
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
}

}  // namespace

int OpenTcp() { return Open(SOCK_STREAM); }
int OpenUdp() { return Open(SOCK_DGRAM); }

// A negative descriptor is ignored, so "none" may be closed too. The caller's variable keeps its
// old number and has to be reset to -1 by its owner.
void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

// A connect still under way returns -1 with EINPROGRESS, which ends the loop. Nothing is returned;
// callers ask PendingError once the socket is writable.
void StartConnect(int fd, const NetAddress& to) {
  const sockaddr_in s = ToSockaddr(to);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s);
  } while (rc != 0 && errno == EINTR);
}

// Reading SO_ERROR also clears it, so a second call can return 0 after a failure: keep the first
// answer. If the query itself fails, its errno is returned and counts as an error.
int PendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

bool BindListen(int fd, const NetAddress& at, int backlog) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in s = ToSockaddr(at);
  // listen runs only when bind succeeded. On failure the descriptor stays open and remains the
  // caller's to close.
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s) == 0 &&
         ::listen(fd, backlog) == 0;
}

bool Bind(int fd, const NetAddress& at) {
  const sockaddr_in s = ToSockaddr(at);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s) == 0;
}

int Accept(int fd, NetAddress* peer) {
  sockaddr_in s{};
  socklen_t len = sizeof s;
  // On Linux the accepted socket does not inherit O_NONBLOCK from the listener, hence Prepare
  // below. No waiting connection also gives -1, just like an error.
  const int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&s), &len, SOCK_CLOEXEC);
  if (c < 0) return -1;
  if (!Prepare(c)) {
    ::close(c);
    return -1;
  }
  if (peer) *peer = FromSockaddr(s);
  return c;
}

uint16_t LocalPort(int fd) {
  sockaddr_in s{};
  socklen_t len = sizeof s;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return 0;
  return ntohs(s.sin_port);
}

ssize_t Send(int fd, const void* data, size_t length) {
  ssize_t n;
  do {
    // With MSG_NOSIGNAL a send to a closed peer fails with EPIPE and comes back as kFailed instead
    // of killing the process. A stream may take fewer bytes than length; the caller must send the
    // rest.
    n = ::send(fd, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return Outcome(n);
}

ssize_t Recv(int fd, void* buffer, size_t capacity) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer, capacity, 0);
  } while (n < 0 && errno == EINTR);
  return Outcome(n);
}

ssize_t SendTo(int fd, const void* data, size_t length, const NetAddress& to) {
  const sockaddr_in s = ToSockaddr(to);
  ssize_t n;
  do {
    n = ::sendto(fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&s), sizeof s);
  } while (n < 0 && errno == EINTR);
  return Outcome(n);
}

ssize_t RecvFrom(int fd, void* buffer, size_t capacity, NetAddress* from) {
  sockaddr_in s{};
  socklen_t len = sizeof s;
  ssize_t n;
  do {
    // One call takes one datagram; whatever exceeds capacity is discarded by the system. Here 0
    // means an empty datagram, not an end of stream.
    n = ::recvfrom(fd, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&s), &len);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && from) *from = FromSockaddr(s);
  return Outcome(n);
}

NetAddress PeerAddress(int fd) {
  sockaddr_in s{};
  socklen_t len = sizeof s;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return NetAddress();
  return FromSockaddr(s);
}

int Poll(std::vector<PollEntry>& entries, int timeoutMs) {
  // Kept per thread so that repeated polls reuse the storage without sharing it between threads.
  thread_local std::vector<pollfd> fds;
  fds.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) fds[i] = pollfd{entries[i].fd, entries[i].events, 0};
  const int n = ::poll(fds.data(), fds.size(), timeoutMs);
  // On a timeout or failure revents are zeroed, so results of an earlier poll cannot be taken for
  // new ones. An interrupted poll returns -1 and is not retried.
  for (size_t i = 0; i < entries.size(); ++i) entries[i].revents = n > 0 ? fds[i].revents : 0;
  return n;
}

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Waker::~Waker() { Close(fd_); }

// Each call adds 1 to the eventfd counter. Three wakes before one Drain leave 3; that single read
// takes it all and resets it to 0.
void Waker::Wake() {
  const uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
}

void Waker::Drain() {
  uint64_t count;
  ssize_t n = ::read(fd_, &count, sizeof count);
  (void)n;
}

uint32_t ParseDotted(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return 0xFFFFFFFFu;
  return a.s_addr;
}

std::string DottedText(uint32_t ip) {
  in_addr a{};
  a.s_addr = ip;
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

uint32_t ResolveHost(const std::string& name) {
  in_addr a{};
  if (winplat::ResolveHostIPv4(name.c_str(), &a) != 0) return 0;
  return a.s_addr;
}

uint32_t LocalAddress() {
  // One byte is held back from gethostname so that the name stays terminated even when it is cut.
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return 0;
  return ResolveHost(name);
}

uint16_t HostToNet16(uint16_t v) { return htons(v); }
uint16_t NetToHost16(uint16_t v) { return ntohs(v); }
uint32_t HostToNet32(uint32_t v) { return htonl(v); }
uint32_t NetToHost32(uint32_t v) { return ntohl(v); }

}  // namespace sockos
}  // namespace OmbrixNet
