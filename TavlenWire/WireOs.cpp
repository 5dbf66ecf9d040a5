/*
 * Answers questions about the machine's network adapters and disks by reading small files and
 * links under sysfs, and tests whether an address is loopback. The adapter and disk queries copy
 * the two root folders, list a root in name order and read attributes below each entry. Unreadable
 * attributes come back empty, so a query skips the entry or leaves a default instead of failing.
 * The root folders are the only shared state.
 */
#include "TavlenWire/WireOs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace wireos {

namespace {

// Guards both root folders, which SetSysfsRootsForTesting may replace.
std::mutex g_rootsMutex;
std::string g_netRoot = "/sys/class/net";
std::string g_blockRoot = "/sys/block";

// Copies both roots under one lock, so a caller gets a matching pair and does its file access
// without holding the mutex.
void Roots(std::string& net, std::string& block) {
  std::lock_guard<std::mutex> lock(g_rootsMutex);
  net = g_netRoot;
  block = g_blockRoot;
}

// A sysfs attribute, without its trailing white space; empty when unreadable.
std::string Attribute(const std::string& path) {
  std::string text;
  if (!ReadFilePrefix(path, 4096, text)) return std::string();
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\0'))
    text.pop_back();
  return text;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the choice of the first disk repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// "aa:bb:cc:dd:ee:ff" into 6 bytes.
bool ParseAddress(const std::string& text, unsigned char out[6]) {
  unsigned v[6];
  char tail;
  // The extra %c detects trailing text: a longer hardware address converts 7 items instead of 6
  // and is refused.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<unsigned char>(v[i]);
  return true;
}

// The bus a device link resolves to ("pci", "usb", ...), from its subsystem link.
std::string BusOf(const std::string& deviceLink) {
  char target[4096];
  ssize_t n = ::readlink((deviceLink + "/subsystem").c_str(), target, sizeof(target) - 1);
  if (n <= 0) return std::string();
  // readlink does not terminate its result, so the string is built from the returned length. A
  // target of "../../../bus/pci" yields "pci".
  std::string t(target, static_cast<size_t>(n));
  size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

}  // namespace

// On false, bytes is untouched. On true it holds at most maxBytes and may be shorter or empty.
bool ReadFilePrefix(const std::string& path, size_t maxBytes, std::string& bytes) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file test below then
  // refuses.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  bytes.assign(maxBytes, '\0');
  size_t got = 0;
  // Reads until the end because one read may return less than asked, and sysfs sizes do not tell
  // the content's length. An error keeps what was read so far.
  while (got < maxBytes) {
    ssize_t n = ::read(fd, &bytes[got], maxBytes - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return true;
}

std::vector<NetAdapter> ListNetAdapters() {
  std::string netRoot, blockRoot;
  Roots(netRoot, blockRoot);
  std::vector<std::pair<long, NetAdapter>> found;
  for (const std::string& name : Entries(netRoot)) {
    std::string base = netRoot + "/" + name;
    NetAdapter a;
    a.name = name;
    // Entries without a plain 6-byte address are left out of the list.
    if (!ParseAddress(Attribute(base + "/address"), a.address)) continue;
    a.linkType = std::atoi(Attribute(base + "/type").c_str());
    a.physical = Exists(base + "/device");
    a.pciBus = a.physical && BusOf(base + "/device") == "pci";
    a.wireless = Exists(base + "/wireless") || Exists(base + "/phy80211");
    found.emplace_back(std::atol(Attribute(base + "/ifindex").c_str()), a);
  }
  // Sorts by interface index as a number, so 10 follows 2. Equal indexes, such as 0 for unreadable
  // ones, keep their name order.
  std::stable_sort(found.begin(), found.end(),
                   [](const std::pair<long, NetAdapter>& x, const std::pair<long, NetAdapter>& y) {
                     return x.first < y.first;
                   });
  std::vector<NetAdapter> adapters;
  for (auto& f : found) adapters.push_back(f.second);
  return adapters;
}

bool FirstDiskIdentity(DiskIdentity& disk) {
  std::string netRoot, blockRoot;
  Roots(netRoot, blockRoot);
  for (const std::string& name : Entries(blockRoot)) {
    std::string device = blockRoot + "/" + name + "/device";
    if (!Exists(device)) continue;  // loop, ram, device-mapper and other virtual disks
    DiskIdentity d;
    d.serial = Attribute(device + "/serial");
    // Falls back to the wwid, first of the device and then of the block entry; a disk with none of
    // the three is passed over.
    if (d.serial.empty()) d.serial = Attribute(device + "/wwid");
    if (d.serial.empty()) d.serial = Attribute(blockRoot + "/" + name + "/wwid");
    if (d.serial.empty()) continue;
    d.model = Attribute(device + "/model");
    d.firmware = Attribute(device + "/firmware_rev");
    // NVMe devices offer firmware_rev, SCSI ones rev.
    if (d.firmware.empty()) d.firmware = Attribute(device + "/rev");
    // Assigned only when an identity was found, so on false the caller's disk is unchanged.
    disk = d;
    return true;
  }
  return false;
}

// An empty argument restores that root's default.
void SetSysfsRootsForTesting(const std::string& netRoot, const std::string& blockRoot) {
  std::lock_guard<std::mutex> lock(g_rootsMutex);
  g_netRoot = netRoot.empty() ? "/sys/class/net" : netRoot;
  g_blockRoot = blockRoot.empty() ? "/sys/block" : blockRoot;
}

}  // namespace wireos

#include <arpa/inet.h>

namespace wireos {

bool IsLoopbackAddress(const std::string& text) {
  in_addr address;
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace wireos
