/*
 * Turns what the Linux kernel reports about processors and network links into the Win32 forms,
 * FILETIME values and a chain of adapter records. The two functions share no state and keep
 * nothing between calls, so each call reads the system afresh.
 */
#include "platform/win/system_info.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/error_codes.h"

BOOL GetSystemTimes(FILETIME* idleTime, FILETIME* kernelTime, FILETIME* userTime) {
  std::ifstream in("/proc/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return FALSE;
  std::istringstream fields(line);
  std::string label;
  if (!(fields >> label) || label != "cpu") return FALSE;
  // user nice system idle iowait irq softirq steal (guest time is inside user and nice)
  uint64_t v[8] = {0};
  // n counts the fields read. Four are enough because idle is the fourth; later ones that the line
  // lacks count as zero.
  int n = 0;
  while (n < 8 && (fields >> v[n])) ++n;
  if (n < 4) return FALSE;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // At 100 ticks a second one tick is 10000000 / 100 = 100000 units, which is also the fallback
  // when sysconf gives no rate.
  const uint64_t unit = ticks > 0 ? 10000000ULL / static_cast<uint64_t>(ticks) : 100000ULL;
  const uint64_t idle = v[3] + v[4];
  const uint64_t user = v[0] + v[1];
  // Idle is part of kernel, so a caller gets the busy time as kernel + user - idle.
  const uint64_t kernel = v[2] + v[5] + v[6] + v[7] + idle;
  if (idleTime) *idleTime = winplat::Int64ToFileTime(static_cast<int64_t>(idle * unit));
  if (kernelTime) *kernelTime = winplat::Int64ToFileTime(static_cast<int64_t>(kernel * unit));
  if (userTime) *userTime = winplat::Int64ToFileTime(static_cast<int64_t>(user * unit));
  return TRUE;
}

ULONG GetAdaptersInfo(IP_ADAPTER_INFO* adapterInfo, ULONG* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ERROR_NO_DATA;
  std::vector<IP_ADAPTER_INFO> found;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface has one entry per address, and only its AF_PACKET entry carries the hardware
    // address. Entries without an address have a null ifa_addr.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    IP_ADAPTER_INFO info;
    std::memset(&info, 0, sizeof info);
    // At most 256 bytes go into a zeroed array of 260, so the name stays terminated even when
    // strncpy cuts it.
    if (a->ifa_name) std::strncpy(info.AdapterName, a->ifa_name, MAX_ADAPTER_NAME_LENGTH);
    info.AddressLength =
        ll->sll_halen < sizeof(ll->sll_addr) ? ll->sll_halen : sizeof(ll->sll_addr);
    std::memcpy(info.Address, ll->sll_addr, info.AddressLength);
    info.Index = static_cast<DWORD>(ll->sll_ifindex);
    found.push_back(info);
  }
  freeifaddrs(list);
  if (found.empty()) return ERROR_NO_DATA;
  const ULONG needed = static_cast<ULONG>(found.size() * sizeof(IP_ADAPTER_INFO));
  // *size is in bytes. The adapters are listed again on each call, so the size from one call can
  // be too small for the next.
  if (!adapterInfo || *size < needed) {
    *size = needed;
    return ERROR_BUFFER_OVERFLOW;
  }
  for (size_t i = 0; i < found.size(); ++i) {
    // The links must point into the caller's buffer, since found is gone after the return.
    adapterInfo[i] = found[i];
    adapterInfo[i].Next = i + 1 < found.size() ? &adapterInfo[i + 1] : nullptr;
  }
  return ERROR_SUCCESS;
}
