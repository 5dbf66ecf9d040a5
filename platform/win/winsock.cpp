/*
 * Offers Winsock-style calls over POSIX sockets, with the file descriptor itself as the SOCKET
 * value. The socket calls first turn away values that cannot be a descriptor, then run the system
 * call and translate a failure into SOCKET_ERROR plus a WSA code for WSAGetLastError. Success
 * leaves the previous code in place, so it means something only after a failure. WSAStartup and
 * ResolveHostIPv4 return their error directly instead.
 */
#include "platform/win/winsock.h"

#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// One per thread, so a failure on another thread cannot replace the code before it is read.
thread_local int t_wsaError = 0;
std::atomic<int (*)(const char*, in_addr*)> g_resolver{nullptr};

// Must directly follow the failed call, before anything else can change errno.
int FailFromErrno() {
  t_wsaError = winplat::ErrnoToWsa(errno);
  return SOCKET_ERROR;
}

// Larger values, INVALID_SOCKET among them, would be cut to some other number by the cast to int.
// A closed descriptor within range passes here and is left for the kernel to report.
bool Valid(SOCKET s) {
  if (s > static_cast<SOCKET>(INT32_MAX)) {
    t_wsaError = WSAENOTSOCK;
    return false;
  }
  return true;
}

}  // namespace

int WSAStartup(WORD versionRequested, WSADATA* data) {
  if (!data) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  // The requested version is echoed back whatever it is. No state is set up, which is why
  // WSACleanup has nothing to undo.
  data->wVersion = versionRequested;
  data->wHighVersion = MAKEWORD(2, 2);
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  return 0;
}

int WSACleanup() { return 0; }

int WSAGetLastError() { return t_wsaError; }

void WSASetLastError(int error) { t_wsaError = error; }

int closesocket(SOCKET s) {
  if (!Valid(s)) return SOCKET_ERROR;
  // Linux has already released the descriptor when close reports EINTR. Closing again could hit a
  // descriptor another thread has just opened, so this counts as success.
  if (::close(static_cast<int>(s)) != 0 && errno != EINTR) return FailFromErrno();
  return 0;
}

int winplat::SocketConnect(SOCKET s, const sockaddr* name, int nameLength) {
  if (!Valid(s)) return SOCKET_ERROR;
  // A negative length would turn into a huge unsigned one in the cast.
  if (nameLength < 0) {
    t_wsaError = WSAEFAULT;
    return SOCKET_ERROR;
  }
  int rc;
  do {
    rc = ::connect(static_cast<int>(s), name, static_cast<socklen_t>(nameLength));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : FailFromErrno();
}

int winplat::SocketSend(SOCKET s, const char* buffer, int length, int flags) {
  if (!Valid(s)) return SOCKET_ERROR;
  if (length < 0) {
    t_wsaError = WSAEINVAL;
    return SOCKET_ERROR;
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns the SIGPIPE for a vanished peer into EPIPE, which callers see as
    // WSAECONNRESET.
    n = ::send(static_cast<int>(s), static_cast<const void*>(buffer), static_cast<size_t>(length),
               flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // The count may be less than length; sending the rest is up to the caller.
  return n < 0 ? FailFromErrno() : static_cast<int>(n);
}

int winplat::SocketRecv(SOCKET s, char* buffer, int length, int flags) {
  if (!Valid(s)) return SOCKET_ERROR;
  if (length < 0) {
    t_wsaError = WSAEINVAL;
    return SOCKET_ERROR;
  }
  ssize_t n;
  do {
    n = ::recv(static_cast<int>(s), static_cast<void*>(buffer), static_cast<size_t>(length), flags);
  } while (n < 0 && errno == EINTR);
  // 0 is not a failure: on a stream it means that the peer has finished sending.
  return n < 0 ? FailFromErrno() : static_cast<int>(n);
}

int winplat::SocketShutdown(SOCKET s, int how) {
  if (!Valid(s)) return SOCKET_ERROR;
  // Any value other than SD_RECEIVE and SD_SEND shuts both directions.
  int kind = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(static_cast<int>(s), kind) == 0 ? 0 : FailFromErrno();
}

namespace winplat {

// Some codes share a result, such as EPIPE with ECONNRESET, so the mapping cannot be reversed.
// Unlisted values become WSAEINVAL, so a real error never turns into 0.
int ErrnoToWsa(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

int ResolveHostIPv4(const char* host, in_addr* address) {
  if (!host || !address) return WSAEFAULT;
  // Loaded once, so the null test and the call use the same pointer even if it is swapped
  // meanwhile.
  if (auto resolver = g_resolver.load()) return resolver(host, address);
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // Asking for IPv4 alone is what makes the later cast to sockaddr_in valid. The first address
  // found is the one returned.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0 || !found) {
    if (found) ::freeaddrinfo(found);
    switch (rc) {
      case EAI_AGAIN: return WSATRY_AGAIN;
      case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
      case EAI_NODATA: return WSANO_DATA;
#endif
      // Here the reason is in errno; should that be 0, a fixed error is returned so that the
      // failure does not look like success.
      case EAI_SYSTEM: return ErrnoToWsa(errno) ? ErrnoToWsa(errno) : WSANO_RECOVERY;
      default: return WSAHOST_NOT_FOUND;
    }
  }
  *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return 0;
}

// Null brings back the look-up through getaddrinfo.
void SetHostResolverForTesting(int (*resolver)(const char* host, in_addr* address)) {
  g_resolver.store(resolver);
}

}  // namespace winplat
