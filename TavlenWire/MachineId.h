#pragma once
// The machine identity: 16 bytes that name this computer to the log-report server, the MD5 of
// the preferred network adapter's address (12 lower-case hex digits) followed by the first
// disk's serial number, model and firmware revision, with no separators.  Computed once per
// process and cached; a failed computation (no adapter address) is not cached.
//
//   unsigned char id[16];
//   if (!OmbrixNet::CSeqIDGenerator().GetMachineId(id)) memset(id, 0, sizeof(id));
//
// Adapter sources, in order: the physical adapters (the first wins unless a later Ethernet
// adapter has a strictly better class: PCI wired 0, wireless 1, other wired 2, anything else
// 3); then every adapter's address, where 02-00-4C-4F-4F-50 is kept only as a fallback.  The
// system calls behind them are in WireOs.h.
#include <string>
#include <vector>

#include "TavlenWire/WireOs.h"
#include "TavlenWire/wire_export.h"

namespace OmbrixNet {

class TAVLEN_WIRE_EXPORT CSeqIDGenerator {
 public:
  CSeqIDGenerator() {}
  virtual ~CSeqIDGenerator() {}

  // true with the identity in out; false (out unchanged) when no adapter address was found.
  bool GetMachineId(unsigned char out[16]);

  // The cache is never cleared in a running program; tests start afresh.
  static void ResetCacheForTesting();
};

namespace machineid {

// Six bytes as 12 lower-case hex digits.
TAVLEN_WIRE_EXPORT std::string MacToHex(const unsigned char mac[6]);
// 0 to 3, lower is preferred.
TAVLEN_WIRE_EXPORT int AdapterClass(const wireos::NetAdapter& adapter);
// The adapter-list source over the given list; mac is zero on entry.
TAVLEN_WIRE_EXPORT bool MacFromAdapterList(const std::vector<wireos::NetAdapter>& adapters,
                                           unsigned char mac[6]);
// The address-text source: texts of 12 hex digits ("%2hx" six times).
TAVLEN_WIRE_EXPORT bool MacFromTransports(const std::vector<std::string>& texts,
                                          unsigned char mac[6]);
TAVLEN_WIRE_EXPORT bool GetMacAddress(unsigned char mac[6]);
TAVLEN_WIRE_EXPORT bool GetDiskIdentity(std::string& serial, std::string& model,
                                        std::string& firmware);

}  // namespace machineid
}  // namespace OmbrixNet
