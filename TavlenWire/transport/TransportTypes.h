#pragma once
// Small records shared by every layer of the socket transport: the address record, the HTTP
// response record, connection kinds and event types.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

namespace OmbrixNet {

// An IPv4 endpoint.  ip and port are in network order; ip 0 means "not resolved".
struct NetAddress {
  uint32_t ip = 0;
  uint16_t port = 0;
  char host[256] = {0};

  void SetHost(const std::string& name) {
    const size_t n = name.size() < sizeof host - 1 ? name.size() : sizeof host - 1;
    std::memcpy(host, name.data(), n);
    host[n] = 0;
  }
};

// The HTTP response record of a request connection.
struct HttpHeader {
  bool complete = false;
  int status_code = 0;
  int message_status = 0;
  int content_length = 0;
  std::string raw;
  std::map<std::string, std::string> fields;  // lower-case name -> value

  void Reset() {
    complete = false;
    status_code = 0;
    message_status = 0;
    content_length = 0;
    raw.clear();
    fields.clear();
  }
};

// Handler kinds of the socket engine's Create.
enum ConnKind {
  kConnUdp = 0,
  kConnHttpClient = 1,
  kConnTcpClient = 2,
  kConnTcpServer = 3,
  kConnHttpProxyHttp = 4,
  kConnSocks4Http = 5,
  kConnSocks5Http = 6,
  kConnHttpProxyTcp = 7,
  kConnSocks4Tcp = 8,
  kConnSocks5Tcp = 9,
  kConnSocks5Udp = 10,
};

enum EventType { kEventAccepted = 0, kEventConnected = 1, kEventClosed = 2, kEventData = 3 };

// Socket buffer sizes of every transport socket.
constexpr int kSocketBufferSize = 0x10000;

}  // namespace OmbrixNet
