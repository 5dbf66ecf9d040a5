#pragma once
// Winsock over POSIX sockets.
//
// A SOCKET is the descriptor held in an unsigned 64-bit value; INVALID_SOCKET has all bits
// set, so the -1 of a failed socket() converts to it.  connect, send, recv and shutdown called
// with a SOCKET are the Winsock forms (with an int descriptor they stay the POSIX calls); they
// report failure as SOCKET_ERROR and keep the thread's Winsock error (WSAGetLastError) from
// errno.  send never raises SIGPIPE.  Winsock needs no
// start-up here; WSAStartup answers version 2.2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <type_traits>

#include "platform/win/win_types.h"

typedef uint64_t SOCKET;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

#define MAKEWORD(a, b) \
  (static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8)))

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};

int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

int closesocket(SOCKET s);

namespace winplat {

int SocketConnect(SOCKET s, const sockaddr* name, int nameLength);
int SocketSend(SOCKET s, const char* buffer, int length, int flags);
int SocketRecv(SOCKET s, char* buffer, int length, int flags);
int SocketShutdown(SOCKET s, int how);

// The Winsock forms are chosen only for a SOCKET argument; a plain descriptor keeps the POSIX
// call.
template <typename S>
using IfSocket = typename std::enable_if<std::is_same<S, SOCKET>::value, int>::type;

}  // namespace winplat

template <typename S, typename L>
inline winplat::IfSocket<S> connect(S s, const sockaddr* name, L nameLength) {
  return winplat::SocketConnect(s, name, static_cast<int>(nameLength));
}
template <typename S, typename L>
inline winplat::IfSocket<S> send(S s, const char* buffer, L length, int flags) {
  return winplat::SocketSend(s, buffer, static_cast<int>(length), flags);
}
template <typename S, typename L>
inline winplat::IfSocket<S> recv(S s, char* buffer, L length, int flags) {
  return winplat::SocketRecv(s, buffer, static_cast<int>(length), flags);
}
template <typename S>
inline winplat::IfSocket<S> shutdown(S s, int how) {
  return winplat::SocketShutdown(s, how);
}

namespace winplat {

// The Winsock error number for an errno value.
int ErrnoToWsa(int err);

// The first IPv4 address of a host name: 0, or a Winsock error (WSAHOST_NOT_FOUND, ...).
int ResolveHostIPv4(const char* host, in_addr* address);
// Tests: answer name look-ups without asking the system (null: the system's resolver).
void SetHostResolverForTesting(int (*resolver)(const char* host, in_addr* address));

}  // namespace winplat
