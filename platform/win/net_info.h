#pragma once
// The machine's network tables, read the way the IP helper functions answer them: the IPv4
// route table (/proc/net/route), the IPv4 address table and the adapters (getifaddrs and
// /sys/class/net), the ARP cache (/proc/net/arp, which takes the place of an ARP request) and
// the wireless flag (/sys/class/net/<name>/wireless).  Behind one source that tests replace.
//
//   std::vector<winplat::net::Route> routes;
//   if (winplat::net::Source().Routes(&routes)) ...
//
// Addresses are IPv4 in network byte order (as the system's tables hold them).  Every file is
// read with a bound and every line checked before use; a table that cannot be read answers
// false.
#include <cstdint>
#include <string>
#include <vector>

namespace winplat {
namespace net {

struct Route {
  uint32_t destination = 0;
  uint32_t mask = 0;
  uint32_t nextHop = 0;
  uint32_t ifIndex = 0;
  uint32_t metric = 0;
};

struct AddressRow {
  uint32_t address = 0;
  uint32_t mask = 0;
  uint32_t ifIndex = 0;
};

struct Adapter {
  std::string name;         // the interface name
  std::string description;  // the interface name again (the system keeps no other)
  uint32_t type = 0;        // 6 Ethernet, 24 loopback, 71 IEEE 802.11
  uint32_t ifIndex = 0;
  unsigned char mac[8] = {};
  uint32_t macLength = 0;
  // Dotted texts with their masks; gateways are the next hops of the interface's routes.
  std::vector<std::pair<std::string, std::string>> addresses;
  std::vector<std::pair<std::string, std::string>> gateways;
};

class INetSource {
 public:
  virtual ~INetSource() = default;
  virtual bool Routes(std::vector<Route>* routes) = 0;
  virtual bool Addresses(std::vector<AddressRow>* rows) = 0;
  virtual bool Adapters(std::vector<Adapter>* adapters) = 0;
  // The hardware address the machine knows for an address; false when none.
  virtual bool ArpLookup(uint32_t address, unsigned char mac[6]) = 0;
  virtual std::string HostName() = 0;
  // Whether a TCP connection to host:port opens within timeoutMs (the host resolved first).
  virtual bool TcpReachable(const std::string& host, uint16_t port, int timeoutMs) = 0;
};

// The source in use: the machine's, unless a test put another in place.
INetSource& Source();
// Not owned; null restores the machine's.
void SetSourceForTesting(INetSource* source);

// The parsers of the machine's source, for tests on damaged input.
bool ParseRouteTable(const std::string& text, std::vector<Route>* routes,
                     std::vector<std::string>* interfaceNames);
bool ParseArpTable(const std::string& text, uint32_t address, unsigned char mac[6]);

// "a.b.c.d" of an address in network byte order; and back (false for anything else).
std::string DottedText(uint32_t address);
bool ParseDotted(const std::string& text, uint32_t* address);

}  // namespace net
}  // namespace winplat
