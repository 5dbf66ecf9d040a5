// Winsock calls over POSIX sockets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "platform/win/winsock.h"

namespace {

// Runs the Winsock calls against real loopback sockets and checks that failures come back as
// SOCKET_ERROR with the matching WSA code. The other end of each connection is handled with plain
// POSIX calls. Loopback builds the addresses; with port 0 the kernel picks a free port, and
// getsockname writes it back into the address so that the test can connect to it. Name look-ups
// are tested apart, with a scripted resolver.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

TEST(Winsock, StartupAndErrorsOfRefusedAndBrokenConnections) {
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));

  // A bound socket that does not listen refuses.
  int quiet = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  EXPECT_EQ(closesocket(s), 0);
  ::close(quiet);

  // Sending to a peer that has gone fails with an error, never a signal.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  a = Loopback(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int peer = ::accept(listener, nullptr, nullptr);
  // Linger switched on with zero seconds makes close send a reset instead of an orderly end, so
  // recv below fails rather than returning 0.
  linger l{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(peer);
  char buf[8] = {};
  EXPECT_EQ(recv(s, buf, 8, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  int sent = 0;
  // The loop allows for sends that are still accepted and stops at the first failure.
  for (int i = 0; i < 3 && sent != SOCKET_ERROR; ++i) sent = send(s, "x", 1, 0);
  EXPECT_EQ(sent, SOCKET_ERROR);
  // The connection is already gone, so there is no sending side left to shut.
  EXPECT_EQ(shutdown(s, SD_SEND), SOCKET_ERROR);
  EXPECT_EQ(closesocket(s), 0);
  ::close(listener);
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  // The value is turned away before close sees it; a bad descriptor reported by the kernel would
  // give WSAEBADF.
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// Answers every host name with one address, in network byte order as in_addr needs it, and 0 for
// success.
int Fixed(const char*, in_addr* out) {
  out->s_addr = htonl(0x0A000001);
  return 0;
}

TEST(Winsock, NameLookUpsCanBeScripted) {
  in_addr a{};
  EXPECT_EQ(winplat::ResolveHostIPv4("127.0.0.1", &a), 0);  // numeric: no look-up
  EXPECT_EQ(ntohl(a.s_addr), 0x7F000001u);
  winplat::SetHostResolverForTesting(&Fixed);
  // The scripted resolver takes the name, so nothing is asked of the network.
  EXPECT_EQ(winplat::ResolveHostIPv4("proxy.example", &a), 0);
  EXPECT_EQ(ntohl(a.s_addr), 0x0A000001u);
  winplat::SetHostResolverForTesting(nullptr);
  // Null arguments are refused before a resolver is chosen, so the result is the same with or
  // without a scripted one.
  EXPECT_EQ(winplat::ResolveHostIPv4(nullptr, &a), WSAEFAULT);
}

}  // namespace
