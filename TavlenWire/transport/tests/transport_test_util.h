#pragma once
// Loopback peers for the transport tests: a listener on 127.0.0.1 that the test drives from
// its own thread, with every wait bounded so that a broken test fails instead of hanging.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "TavlenWire/transport/SocketOs.h"
#include "TavlenWire/transport/TransportTypes.h"

namespace transport_test {

constexpr int kWaitMs = 5000;

inline bool Readable(int fd, int ms = kWaitMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  OmbrixNet::NetAddress address() const {
    OmbrixNet::NetAddress a;
    a.ip = htonl(INADDR_LOOPBACK);
    a.port = htons(port_);
    return a;
  }
  // The next connection, or -1 when none came in time.
  int Accept(int ms = kWaitMs) {
    if (!Readable(fd_, ms)) return -1;
    const int c = ::accept(fd_, nullptr, nullptr);
    const int one = 1;
    if (c >= 0) ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
  }

 private:
  int fd_;
  uint16_t port_;
};

// Exactly n bytes, or what came before the peer closed or the wait ran out.
inline std::string ReadBytes(int fd, size_t n, int ms = kWaitMs) {
  std::string out;
  char buf[4096];
  while (out.size() < n && Readable(fd, ms)) {
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Bytes up to and including the marker.
inline std::string ReadUntil(int fd, const std::string& marker, int ms = kWaitMs) {
  std::string out;
  char c;
  while (out.find(marker) == std::string::npos && Readable(fd, ms)) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    out += c;
  }
  return out;
}

// True when the peer closed the connection (within the wait).
inline bool PeerCloses(int fd, int ms = kWaitMs) {
  char buf[256];
  while (Readable(fd, ms)) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return true;
  }
  return false;
}

inline void SendAll(int fd, const std::string& bytes) {
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

inline std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

inline std::string Hex(const std::string& bytes) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// An io_context run on its own thread for the connections' timers.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() { Stop(); }
  void Stop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace transport_test
