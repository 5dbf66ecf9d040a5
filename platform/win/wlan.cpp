/*
 * Answers the wireless client calls from a list of interfaces that is built afresh on each
 * enumeration or query. The list comes from sysfs and two wireless ioctls, or from a replacement
 * source when one is set. A caller opens a handle, enumerates to get GUIDs, passes a GUID back to
 * query the connection, frees each result and closes the handle. The GUID carries the interface
 * name itself, so no table links the two calls. One mutex guards the open handles and the
 * replacement source, and it is not held while the list is built.
 */
#include "platform/win/wlan.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/wireless.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"

namespace winplat {
namespace {

std::mutex g_lock;
std::function<std::vector<WirelessLink>()> g_source;
std::set<void*> g_clients;  // open client handles

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Gives 0 when the file is missing or unreadable, so such an interface sorts ahead of those with a
// real index.
int InterfaceIndex(const std::string& name) {
  std::ifstream in("/sys/class/net/" + name + "/ifindex");
  int index = 0;
  if (!(in >> index)) return 0;
  return index;
}

// Marks the link associated only after both ioctls succeed. If the second one fails, bssid is
// already filled while associated stays false, so callers must test the flag and not the address.
void ReadConnection(int sock, WirelessLink& link) {
  struct iwreq req;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.ifr_name, link.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(sock, SIOCGIWAP, &req) != 0) return;
  static const uint8_t kZero[6] = {0, 0, 0, 0, 0, 0};
  static const uint8_t kNone[6] = {0x44, 0x44, 0x44, 0x44, 0x44, 0x44};
  static const uint8_t kAll[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const uint8_t* ap = reinterpret_cast<const uint8_t*>(req.u.ap_addr.sa_data);
  // All zeros, all 0x44 and all 0xff are taken as no access point, and the link is left
  // unassociated.
  if (!std::memcmp(ap, kZero, 6) || !std::memcmp(ap, kNone, 6) || !std::memcmp(ap, kAll, 6)) return;
  std::memcpy(link.bssid, ap, 6);

  char essid[IW_ESSID_MAX_SIZE + 1] = {};
  // The address and the name request share a union inside req, so the first answer has to be
  // cleared before the second request is set up.
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.ifr_name, link.name.c_str(), IFNAMSIZ - 1);
  req.u.essid.pointer = essid;
  req.u.essid.length = IW_ESSID_MAX_SIZE;
  if (::ioctl(sock, SIOCGIWESSID, &req) != 0) return;
  // The name is raw bytes that may contain zeros, so it is copied by the reported length, capped
  // at the buffer size, and not as a C string.
  size_t length = std::min<size_t>(req.u.essid.length, IW_ESSID_MAX_SIZE);
  link.ssid.assign(essid, length);
  link.associated = true;
}

std::vector<WirelessLink> KernelLinks() {
  std::vector<std::pair<int, std::string>> names;
  if (DIR* dir = ::opendir("/sys/class/net")) {
    while (struct dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      // A name of IFNAMSIZ characters or more would be cut short in ifr_name and could address
      // another interface.
      if (name == "." || name == ".." || name.size() >= IFNAMSIZ) continue;
      std::string base = "/sys/class/net/" + name;
      if (!Exists(base + "/wireless") && !Exists(base + "/phy80211")) continue;
      names.emplace_back(InterfaceIndex(name), name);
    }
    ::closedir(dir);
  }
  // Pairs compare by index first, then by name, which also settles ties between unreadable
  // indexes.
  std::sort(names.begin(), names.end());
  std::vector<WirelessLink> links;
  if (names.empty()) return links;
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (const auto& n : names) {
    WirelessLink link;
    link.name = n.second;
    // Without a socket the interfaces are still listed, just as not associated.
    if (sock >= 0) ReadConnection(sock, link);
    links.push_back(link);
  }
  if (sock >= 0) ::close(sock);
  return links;
}

// The mutex is released on return. Callers go on to WirelessLinks, which locks the same
// non-recursive mutex and would deadlock if it were still held.
bool KnownClient(HANDLE h) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_clients.count(h) != 0;
}

// Truncates to capacity - 1 characters and terminates; capacity must be at least 1 or the
// subtraction wraps. With 256, a 300-character name keeps 255.
void CopyName(const std::string& utf8, WCHAR* out, size_t capacity) {
  std::wstring w = Utf8ToWide(utf8);
  size_t n = std::min(w.size(), capacity - 1);
  std::copy(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n), out);
  out[n] = 0;
}

}  // namespace

std::vector<WirelessLink> WirelessLinks() {
  std::function<std::vector<WirelessLink>()> source;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    // The source is copied and then called outside the lock, so it may itself use functions that
    // take the lock.
    source = g_source;
  }
  return source ? source() : KernelLinks();
}

void SetWirelessSourceForTesting(std::function<std::vector<WirelessLink>()> source) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_source = std::move(source);
}

GUID NetworkInterfaceGuid(const std::string& name) {
  uint8_t bytes[16] = {};
  // Copying at most 15 bytes leaves the last byte zero, which the reverse function relies on.
  // "wlan0" gives five name bytes and eleven zeros.
  std::memcpy(bytes, name.data(), std::min<size_t>(name.size(), 15));
  GUID g;
  std::memcpy(&g, bytes, sizeof g);
  return g;
}

std::string NetworkInterfaceNameFromGuid(const GUID& guid) {
  uint8_t bytes[16];
  std::memcpy(bytes, &guid, sizeof bytes);
  // A zero last byte guarantees that the string built below ends inside the array.
  if (bytes[15] != 0) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes));
}

void* WlanProcAddress(const char* name) {
  if (!name) return nullptr;
  struct Entry {
    const char* name;
    void* address;
  };
  static const Entry kTable[] = {
      {"WlanOpenHandle", reinterpret_cast<void*>(&::WlanOpenHandle)},
      {"WlanCloseHandle", reinterpret_cast<void*>(&::WlanCloseHandle)},
      {"WlanEnumInterfaces", reinterpret_cast<void*>(&::WlanEnumInterfaces)},
      {"WlanQueryInterface", reinterpret_cast<void*>(&::WlanQueryInterface)},
      {"WlanFreeMemory", reinterpret_cast<void*>(&::WlanFreeMemory)},
  };
  for (const Entry& e : kTable)
    if (std::strcmp(e.name, name) == 0) return e.address;
  return nullptr;
}

}  // namespace winplat

DWORD WlanOpenHandle(DWORD clientVersion, void*, DWORD* negotiatedVersion, HANDLE* clientHandle) {
  if (!clientHandle || !negotiatedVersion || clientVersion < 1 || clientVersion > 2)
    return ERROR_INVALID_PARAMETER;
  // The allocation's content is unused; its address serves as a handle value that is unique while
  // it stays open.
  void* h = std::malloc(1);
  if (!h) return ERROR_NOT_ENOUGH_MEMORY;
  {
    std::lock_guard<std::mutex> lock(winplat::g_lock);
    winplat::g_clients.insert(h);
  }
  *negotiatedVersion = clientVersion;
  *clientHandle = h;
  return ERROR_SUCCESS;
}

DWORD WlanCloseHandle(HANDLE clientHandle, void*) {
  std::lock_guard<std::mutex> lock(winplat::g_lock);
  // Erasing first means that only addresses still in the set reach free, so closing a handle twice
  // gives ERROR_INVALID_HANDLE.
  if (!winplat::g_clients.erase(clientHandle)) return ERROR_INVALID_HANDLE;
  std::free(clientHandle);
  return ERROR_SUCCESS;
}

DWORD WlanEnumInterfaces(HANDLE clientHandle, void*, WLAN_INTERFACE_INFO_LIST** list) {
  if (!list) return ERROR_INVALID_PARAMETER;
  if (!winplat::KnownClient(clientHandle)) return ERROR_INVALID_HANDLE;
  std::vector<winplat::WirelessLink> links = winplat::WirelessLinks();
  size_t count = links.size();
  // The list type already holds one element, so three links add two more and an empty list adds
  // none. calloc leaves dwIndex and the unused name characters zero.
  size_t bytes =
      sizeof(WLAN_INTERFACE_INFO_LIST) + (count ? count - 1 : 0) * sizeof(WLAN_INTERFACE_INFO);
  auto* out = static_cast<WLAN_INTERFACE_INFO_LIST*>(std::calloc(1, bytes));
  if (!out) return ERROR_NOT_ENOUGH_MEMORY;
  out->dwNumberOfItems = static_cast<DWORD>(count);
  for (size_t i = 0; i < count; ++i) {
    WLAN_INTERFACE_INFO& info = out->InterfaceInfo[i];
    info.InterfaceGuid = winplat::NetworkInterfaceGuid(links[i].name);
    winplat::CopyName(links[i].name, info.strInterfaceDescription, WLAN_MAX_NAME_LENGTH);
    info.isState =
        links[i].associated ? wlan_interface_state_connected : wlan_interface_state_disconnected;
  }
  *list = out;
  return ERROR_SUCCESS;
}

DWORD WlanQueryInterface(HANDLE clientHandle, const GUID* interfaceGuid, WLAN_INTF_OPCODE opcode,
                         void*, DWORD* dataSize, void** data, WLAN_OPCODE_VALUE_TYPE* valueType) {
  if (!interfaceGuid || !dataSize || !data) return ERROR_INVALID_PARAMETER;
  if (!winplat::KnownClient(clientHandle)) return ERROR_INVALID_HANDLE;
  if (opcode != wlan_intf_opcode_current_connection) return ERROR_NOT_SUPPORTED;
  std::string name = winplat::NetworkInterfaceNameFromGuid(*interfaceGuid);
  // The links are read again here, so the answer can differ from the state seen at enumeration.
  for (const winplat::WirelessLink& link : winplat::WirelessLinks()) {
    // A GUID that is not an interface id gives an empty name, matches nothing and ends in
    // ERROR_NOT_FOUND.
    if (name.empty() || link.name != name) continue;
    if (!link.associated) return ERROR_INVALID_STATE;
    auto* c = static_cast<WLAN_CONNECTION_ATTRIBUTES*>(
        std::calloc(1, sizeof(WLAN_CONNECTION_ATTRIBUTES)));
    if (!c) return ERROR_NOT_ENOUGH_MEMORY;
    c->isState = wlan_interface_state_connected;
    winplat::CopyName(link.ssid, c->strProfileName, WLAN_MAX_NAME_LENGTH);
    WLAN_ASSOCIATION_ATTRIBUTES& a = c->wlanAssociationAttributes;
    // A replacement source may supply a longer name than ucSSID holds, so the length is capped at
    // 32.
    size_t n = std::min<size_t>(link.ssid.size(), DOT11_SSID_MAX_LENGTH);
    a.dot11Ssid.uSSIDLength = static_cast<ULONG>(n);
    std::memcpy(a.dot11Ssid.ucSSID, link.ssid.data(), n);
    a.dot11BssType = dot11_BSS_type_infrastructure;
    std::memcpy(a.dot11Bssid, link.bssid, 6);
    *dataSize = sizeof(WLAN_CONNECTION_ATTRIBUTES);
    *data = c;
    if (valueType) *valueType = wlan_opcode_value_type_query_only;
    return ERROR_SUCCESS;
  }
  return ERROR_NOT_FOUND;
}

// Fits both result kinds, since each is a single calloc block without inner pointers; null is
// accepted.
void WlanFreeMemory(void* memory) { std::free(memory); }
