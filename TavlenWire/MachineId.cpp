/*
 * Hashes a network address and disk details into one 16-byte value and keeps it for later calls.
 * GetMachineId looks in the cache first; on a miss GetMacAddress tries the physical adapters, then
 * the address texts of the whole adapter list, and the address as hex text goes through MD5 with
 * any disk strings appended. The address buffer starts zeroed and is handed from step to step,
 * because all zeros means that nothing has been found yet. The mutex guards the cache alone, not
 * the computation.
 */
#include "TavlenWire/MachineId.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/Digest.h"
#include "base/DiskUtilString.h"

namespace OmbrixNet {

namespace {

const unsigned char kFallbackAddress[6] = {0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50};
const int kArphrdEther = 1;

std::mutex g_cacheMutex;
std::vector<unsigned char> g_cache;

bool IsZero(const unsigned char mac[6]) {
  for (int i = 0; i < 6; ++i) {
    if (mac[i] != 0) return false;
  }
  return true;
}

}  // namespace

namespace machineid {

std::string MacToHex(const unsigned char mac[6]) {
  return VurUrar::DiskUtil::bin2hex(reinterpret_cast<const char*>(mac), 6);
}

// The order of the tests decides: a wireless card on the PCI bus is class 1, not 0, because the
// wireless test comes before the bus test.
int AdapterClass(const wireos::NetAdapter& adapter) {
  if (!adapter.physical) return 3;
  if (adapter.wireless) return 1;
  return adapter.pciBus ? 0 : 2;
}

bool MacFromAdapterList(const std::vector<wireos::NetAdapter>& adapters, unsigned char mac[6]) {
  int best = 3;
  for (const wireos::NetAdapter& a : adapters) {
    int c = AdapterClass(a);
    bool ethernet = a.linkType == kArphrdEther && !a.wireless;
    // While mac is zero the next adapter is taken whatever its type. After that only wired
    // Ethernet of a lower class replaces it: with classes 1, 2, 0 in list order, 1 is kept past 2
    // and gives way to 0.
    if (IsZero(mac) || (ethernet && c < best)) {
      std::memcpy(mac, a.address, 6);
      best = c;
    }
  }
  return !IsZero(mac);
}

bool MacFromTransports(const std::vector<std::string>& texts, unsigned char mac[6]) {
  for (const std::string& text : texts) {
    unsigned short v[6];
    if (std::sscanf(text.c_str(), "%2hx%2hx%2hx%2hx%2hx%2hx", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5]) != 6)
      continue;
    unsigned char candidate[6];
    for (int i = 0; i < 6; ++i) candidate[i] = static_cast<unsigned char>(v[i] & 0xFF);
    if (IsZero(candidate)) continue;
    // The fallback address is stored too, but the search goes on, so a later usable address
    // overwrites it.
    std::memcpy(mac, candidate, 6);
    if (std::memcmp(candidate, kFallbackAddress, 6) != 0) return true;
  }
  return !IsZero(mac);
}

bool GetMacAddress(unsigned char mac[6]) {
  std::vector<wireos::NetAdapter> all = wireos::ListNetAdapters();
  std::vector<wireos::NetAdapter> physical;
  std::vector<std::string> texts;
  for (const wireos::NetAdapter& a : all) {
    if (a.physical) physical.push_back(a);
    texts.push_back(MacToHex(a.address));
  }
  if (MacFromAdapterList(physical, mac)) return true;
  return MacFromTransports(texts, mac);
}

bool GetDiskIdentity(std::string& serial, std::string& model, std::string& firmware) {
  wireos::DiskIdentity disk;
  if (!wireos::FirstDiskIdentity(disk)) return false;
  serial = disk.serial;
  model = disk.model;
  firmware = disk.firmware;
  return true;
}

}  // namespace machineid

bool CSeqIDGenerator::GetMachineId(unsigned char out[16]) {
  {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    if (g_cache.size() >= 16) {
      std::memcpy(out, g_cache.data(), 16);
      return true;
    }
  }
  unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
  bool found = machineid::GetMacAddress(mac);
  std::string serial, model, firmware;
  bool disk = machineid::GetDiskIdentity(serial, model, firmware);
  if (!found) return false;
  std::string text = machineid::MacToHex(mac);
  // A missing disk does not fail the call: the digest then covers the 12 digits alone.
  if (disk) text += serial + model + firmware;
  md5_state ctx;
  md5_init(&ctx);
  md5_process(&ctx, reinterpret_cast<const unsigned char*>(text.data()),
              static_cast<unsigned>(text.size()));
  md5_finish(&ctx, out);
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cache.assign(out, out + 16);
  return true;
}

void CSeqIDGenerator::ResetCacheForTesting() {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cache.clear();
}

}  // namespace OmbrixNet
