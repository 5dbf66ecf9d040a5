#pragma once
// The network library's one OS-facing file: every Linux-only call of the library (the sysfs
// reads behind the machine identity, the small file read of the test-environment marker) is
// here, behind plain functions that the rest of the library calls.  Tests point the sysfs roots
// at folders they build.
//
// Adapters come from <net root> (/sys/class/net), in interface-index order; disks from
// <block root> (/sys/block), in name order.
#include <cstdint>
#include <string>
#include <vector>

namespace wireos {

struct NetAdapter {
  std::string name;
  unsigned char address[6] = {0, 0, 0, 0, 0, 0};
  bool physical = false;  // backed by a device (not a bridge, tunnel, veth or loopback)
  bool pciBus = false;    // that device sits on the PCI bus
  bool wireless = false;
  int linkType = 0;  // ARPHRD_* (1: Ethernet frames)
};

struct DiskIdentity {
  std::string serial;  // the serial number, else the WWN
  std::string model;
  std::string firmware;
};

// All adapters with a readable 6-byte address.
std::vector<NetAdapter> ListNetAdapters();
// The first disk (physical, by name) that reports a serial number or a WWN.
bool FirstDiskIdentity(DiskIdentity& disk);

// Reads at most maxBytes from the start of a regular file; false when it cannot be opened.
bool ReadFilePrefix(const std::string& path, size_t maxBytes, std::string& bytes);

// Empty restores the real roots.
void SetSysfsRootsForTesting(const std::string& netRoot, const std::string& blockRoot);

}  // namespace wireos

namespace wireos {
// true for a dotted IPv4 address in 127.0.0.0/8.
bool IsLoopbackAddress(const std::string& text);
}  // namespace wireos
