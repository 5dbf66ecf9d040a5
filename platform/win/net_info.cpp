/*
 * Answers questions about the machine's IPv4 network: routes, addresses, adapters, ARP entries,
 * host name and whether a TCP port accepts connections. Source() hands out either the source set
 * for testing or the machine's own, which reads the kernel's text tables and system calls. The
 * table parsers take plain text, apart from the file reading, and skip malformed lines instead of
 * failing. Addresses stay in network byte order from parsing to DottedText, so they can be
 * compared directly, and adapters are joined to their addresses and routes by interface index.
 */
#include "platform/win/net_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/win/system_info.h"

namespace winplat {
namespace net {

namespace {

constexpr size_t kMaxTableBytes = 1 << 20;  // the kernel's tables are far smaller
constexpr size_t kMaxLineBytes = 512;

// Reads in chunks to the end, since files under /proc do not report a useful size beforehand. On
// false the text may be partly filled.
bool ReadBounded(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text->clear();
  char buffer[4096];
  // The last, short read fails the stream yet still delivers bytes, so gcount keeps the loop going
  // for it; the read after that delivers none and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text->append(buffer, static_cast<size_t>(in.gcount()));
    if (text->size() > kMaxTableBytes) return false;
  }
  return true;
}

bool ParseHex32(const std::string& word, uint32_t* value) {
  // Eight digits fill 32 bits exactly, so the shifts below cannot lose any. On failure the output
  // is left untouched.
  if (word.empty() || word.size() > 8) return false;
  uint32_t v = 0;
  for (char c : word) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

bool ParseDecimal(const std::string& word, uint32_t* value) {
  // Ten digits fit easily in 64 bits, so the range test can wait until the end: "4294967296"
  // passes here and is refused there.
  if (word.empty() || word.size() > 10) return false;
  uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w && words.size() < 32) words.push_back(w);
  return words;
}

// Network byte order from the kernel's hexadecimal, which is the address's bytes as a host-order
// number on this little-endian machine: the same bytes in memory.
uint32_t FromKernelHex(uint32_t value) { return value; }

class MachineSource : public INetSource {
 public:
  bool Routes(std::vector<Route>* routes) override {
    std::string text;
    if (!ReadBounded("/proc/net/route", &text)) return false;
    return ParseRouteTable(text, routes, nullptr);
  }

  bool Addresses(std::vector<AddressRow>* rows) override {
    rows->clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // The list has entries for other address families and may have some without an address;
      // those are passed over.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
      AddressRow row;
      row.address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
      if (a->ifa_netmask)
        row.mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
      row.ifIndex = if_nametoindex(a->ifa_name);
      rows->push_back(row);
    }
    // The rows hold copies, so the list can go.
    freeifaddrs(list);
    return true;
  }

  bool Adapters(std::vector<Adapter>* adapters) override {
    adapters->clear();
    ULONG size = 0;
    // The first call passes no buffer and is expected to fail while reporting the size needed. No
    // size means no adapters, which also counts as failure.
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return false;
    // The added element rounds the division up and leaves some slack should the list grow between
    // the two calls.
    std::vector<IP_ADAPTER_INFO> infos(size / sizeof(IP_ADAPTER_INFO) + 1);
    size = static_cast<ULONG>(infos.size() * sizeof(IP_ADAPTER_INFO));
    if (GetAdaptersInfo(infos.data(), &size) != ERROR_SUCCESS) return false;
    std::vector<AddressRow> rows;
    // The results of these two calls are not checked: if one fails, the adapters are still listed,
    // without the addresses or gateways it would have given.
    Addresses(&rows);
    std::vector<Route> routes;
    Routes(&routes);
    for (IP_ADAPTER_INFO* i = infos.data(); i; i = i->Next) {
      Adapter a;
      a.name = i->AdapterName;
      a.description = a.name;
      a.ifIndex = i->Index;
      // The clamp bounds the copy below to 8 bytes, whatever length is reported.
      a.macLength = i->AddressLength > 8 ? 8 : i->AddressLength;
      std::memcpy(a.mac, i->Address, a.macLength);
      const bool wireless = access(("/sys/class/net/" + a.name + "/wireless").c_str(), F_OK) == 0;
      a.type = wireless ? 71 : (a.name == "lo" ? 24 : 6);
      for (const AddressRow& r : rows)
        if (r.ifIndex == a.ifIndex) a.addresses.emplace_back(DottedText(r.address), DottedText(r.mask));
      for (const Route& r : routes)
        if (r.ifIndex == a.ifIndex && r.nextHop != 0)
          a.gateways.emplace_back(DottedText(r.nextHop), DottedText(r.mask));
      adapters->push_back(a);
    }
    return true;
  }

  bool ArpLookup(uint32_t address, unsigned char mac[6]) override {
    std::string text;
    if (!ReadBounded("/proc/net/arp", &text)) return false;
    return ParseArpTable(text, address, mac);
  }

  // Tries the first IPv4 address found for the host. The timeout covers the wait for the
  // connection, not the name lookup before it.
  bool TcpReachable(const std::string& host, uint16_t port, int timeoutMs) override {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
      return false;
    // Copied because the result list is freed before the address is used.
    sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    address.sin_port = htons(port);
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return false;
    bool open = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // The socket is non-blocking, so a connection still under way reports EINPROGRESS and poll
    // does the waiting.
    if (!open && errno == EINPROGRESS) {
      pollfd p{s, POLLOUT, 0};
      if (poll(&p, 1, timeoutMs) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        // A refused connection also wakes poll, so the socket's error decides: 0 means the
        // connection was made.
        open = getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
    }
    close(s);
    return open;
  }

  std::string HostName() override {
    // Zero-filled and passed one byte short, so the name stays terminated even when it is cut off.
    char name[128] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::string();
    return name;
  }
};

INetSource* g_source = nullptr;

}  // namespace

// The routes are replaced, but interface names are appended: pass an empty vector for the two to
// match index by index. A row is added to both or to neither.
bool ParseRouteTable(const std::string& text, std::vector<Route>* routes,
                     std::vector<std::string>* interfaceNames) {
  routes->clear();
  std::istringstream in(text);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT"
      header = false;
      continue;
    }
    if (line.size() > kMaxLineBytes) continue;
    const std::vector<std::string> w = Words(line);
    // The mask is the eighth word, so shorter lines are unusable. IF_NAMESIZE counts the
    // terminating null, so a name of that length cannot be a real interface.
    if (w.size() < 8 || w[0].size() >= IF_NAMESIZE) continue;
    Route r;
    uint32_t destination, gateway, flags, metric, mask;
    if (!ParseHex32(w[1], &destination) || !ParseHex32(w[2], &gateway) ||
        !ParseHex32(w[3], &flags) || !ParseDecimal(w[6], &metric) || !ParseHex32(w[7], &mask))
      continue;
    if (!(flags & 0x1)) continue;  // RTF_UP
    // For example, "0101A8C0" parses to 0x0101A8C0, whose bytes in little-endian memory are C0 A8
    // 01 01, that is 192.168.1.1.
    r.destination = FromKernelHex(destination);
    r.nextHop = FromKernelHex(gateway);
    r.mask = FromKernelHex(mask);
    r.metric = metric;
    r.ifIndex = if_nametoindex(w[0].c_str());
    routes->push_back(r);
    if (interfaceNames) interfaceNames->push_back(w[0]);
  }
  return true;
}

// Writes the MAC only when it returns true; a matching line with an unusable hardware address is
// skipped and the search goes on.
bool ParseArpTable(const std::string& text, uint32_t address, unsigned char mac[6]) {
  std::istringstream in(text);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {  // "IP address HW type Flags HW address Mask Device"
      header = false;
      continue;
    }
    if (line.size() > kMaxLineBytes) continue;
    const std::vector<std::string> w = Words(line);
    if (w.size() < 4) continue;
    uint32_t ip;
    if (!ParseDotted(w[0], &ip) || ip != address) continue;
    const std::string& hw = w[3];
    // Six pairs of digits and five colons make 17 characters. Pair i starts at i * 3 with its
    // colon at i * 3 + 2, so the last pair is at 15 and 16 with none after it.
    if (hw.size() != 17) continue;
    unsigned char bytes[6];
    bool good = true;
    for (int i = 0; i < 6 && good; ++i) {
      uint32_t v;
      if (i < 5 && hw[i * 3 + 2] != ':') good = false;
      else if (!ParseHex32(hw.substr(i * 3, 2), &v)) good = false;
      else bytes[i] = static_cast<unsigned char>(v);
    }
    if (!good) continue;
    static const unsigned char zero[6] = {};
    if (std::memcmp(bytes, zero, 6) == 0) continue;  // an incomplete entry
    std::memcpy(mac, bytes, 6);
    return true;
  }
  return false;
}

std::string DottedText(uint32_t address) {
  // Reading the bytes in memory order gives the usual notation without a swap, as the address is
  // in network byte order.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

bool ParseDotted(const std::string& text, uint32_t* address) {
  in_addr a{};
  if (text.empty() || text.size() > 15 || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *address = a.s_addr;
  return true;
}

INetSource& Source() {
  // Never deleted, so the reference stays valid during process exit as well.
  static MachineSource* machine = new MachineSource;
  return g_source ? *g_source : *machine;
}

// Null brings back the machine's own source. The pointer is neither owned nor locked: the caller
// keeps the object alive while it is set and changes it when no other thread is using Source().
void SetSourceForTesting(INetSource* source) { g_source = source; }

}  // namespace net
}  // namespace winplat
