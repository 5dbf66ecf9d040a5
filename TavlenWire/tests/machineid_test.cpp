// Machine identity: adapter ranking and the address-text fallback, the identity text and its
// digest, all over a sysfs tree built by the test.
#include "TavlenWire/MachineId.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/Digest.h"

namespace OmbrixNet {
namespace {

namespace fs = std::filesystem;

// The first tests hand adapter lists and address texts straight to the selection functions; the
// later ones read a whole identity from a sysfs tree in a temporary folder. Here cls picks the
// flags: 0 is PCI, 1 wireless, 2 another physical device and 3 virtual, while the last address
// byte tells which adapter was taken. The identity cache outlives the generator objects, so the
// fixture clears it before and after each test. Expected digests are computed from the identity
// text written out in full.
wireos::NetAdapter Adapter(int cls, bool ethernet, unsigned char last) {
  wireos::NetAdapter a;
  a.address[5] = last;
  a.linkType = ethernet ? 1 : 801;
  a.physical = cls != 3;
  a.wireless = cls == 1;
  a.pciBus = cls == 0;
  return a;
}

TEST(MachineIdTest, ALaterEthernetAdapterWinsOnlyWithAStrictlyBetterClass) {
  // A PCI adapter of another link type does not displace an earlier one, and neither does a
  // wireless one, although its link type is 1. In the last row the first address is all zeros, so
  // even a virtual adapter that is not Ethernet is taken.
  struct Case {
    const char* what;
    std::vector<wireos::NetAdapter> adapters;
    unsigned char taken;
  } cases[] = {
      {"class 2 then PCI Ethernet", {Adapter(2, true, 1), Adapter(0, true, 2)}, 2},
      {"PCI then class 2 Ethernet", {Adapter(0, true, 1), Adapter(2, true, 2)}, 1},
      {"class 2 then PCI other type", {Adapter(2, true, 1), Adapter(0, false, 2)}, 1},
      {"equal classes keep the first", {Adapter(2, true, 1), Adapter(2, true, 2)}, 1},
      {"wireless is never Ethernet", {Adapter(2, true, 1), Adapter(1, true, 2)}, 1},
      {"a zero first address", {Adapter(0, true, 0), Adapter(3, false, 2)}, 2},
  };
  for (const Case& c : cases) {
    unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(machineid::MacFromAdapterList(c.adapters, mac)) << c.what;
    EXPECT_EQ(mac[5], c.taken) << c.what;
  }
}

TEST(MachineIdTest, TheFallbackAddressIsKeptOnlyWhenNothingElseAnswers) {
  unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
  // 02004C4F4F50 is the fallback address. It comes first in the list, yet the ordinary address
  // after it wins, and the hex text comes out in lower case.
  EXPECT_TRUE(machineid::MacFromTransports({"02004C4F4F50", "001A2B3C4D5E"}, mac));
  EXPECT_EQ(machineid::MacToHex(mac), "001a2b3c4d5e");
  std::memset(mac, 0, 6);
  // The second text has only ten digits, so it is passed over and the fallback stays.
  EXPECT_TRUE(machineid::MacFromTransports({"02004C4F4F50", "0000000000"}, mac));
  EXPECT_EQ(machineid::MacToHex(mac), "02004c4f4f50");
  std::memset(mac, 0, 6);
  // Ten digits are too short and twelve zeros are no address, so nothing is found.
  EXPECT_FALSE(machineid::MacFromTransports({"001A2B3C4D", "000000000000"}, mac));
}

class MachineIdSysfsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/wire_sysfs_XXXXXX";
    root_ = mkdtemp(tmpl);
    wireos::SetSysfsRootsForTesting(root_ + "/net", root_ + "/block");
    CSeqIDGenerator::ResetCacheForTesting();
  }
  void TearDown() override {
    wireos::SetSysfsRootsForTesting("", "");
    CSeqIDGenerator::ResetCacheForTesting();
    fs::remove_all(root_);
  }
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    std::ofstream(root_ + "/" + path) << text;
  }
  // An adapter; physical ones get a device folder whose subsystem link names the bus.
  void AddAdapter(const std::string& name, int index, const std::string& address,
                  const std::string& bus) {
    Write("net/" + name + "/address", address + "\n");
    Write("net/" + name + "/ifindex", std::to_string(index) + "\n");
    Write("net/" + name + "/type", "1\n");
    // An empty bus leaves out the device folder, which is what makes the adapter a virtual one.
    if (!bus.empty()) {
      fs::create_directories(root_ + "/bus/" + bus);
      fs::create_directories(root_ + "/net/" + name + "/device");
      fs::create_symlink(root_ + "/bus/" + bus, root_ + "/net/" + name + "/device/subsystem");
    }
  }
  static std::string Md5Hex(const std::string& text) {
    md5_state ctx;
    md5_init(&ctx);
    md5_process(&ctx, reinterpret_cast<const unsigned char*>(text.data()),
                static_cast<unsigned>(text.size()));
    unsigned char d[16];
    md5_finish(&ctx, d);
    return Hex(d);
  }
  static std::string Hex(const unsigned char d[16]) {
    char out[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in out[32].
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
  }
  std::string root_;
};

TEST_F(MachineIdSysfsTest, TheIdentityIsTheDigestOfThePhysicalAdapterAndTheFirstDisksTexts) {
  AddAdapter("lo", 1, "00:00:00:00:00:00", "");
  AddAdapter("docker0", 2, "02:42:ac:11:00:01", "");
  AddAdapter("usb0", 3, "00:aa:bb:cc:dd:ee", "usb");
  // Listed after usb0 by index, but taken because PCI is the better class; lo has a zero address
  // and docker0 has no device.
  AddAdapter("eth0", 4, "00:1a:2b:3c:4d:5e", "pci");
  Write("block/loop0/size", "0\n");  // no device: skipped
  Write("block/sda/device/model", "M1  \n");
  Write("block/sda/device/rev", "F1\n");
  Write("block/sda/device/serial", "S1\n");
  unsigned char id[16];
  ASSERT_TRUE(CSeqIDGenerator().GetMachineId(id));
  // Address, serial, model and firmware are joined without separators, and the trailing spaces and
  // line breaks of the files are gone.
  EXPECT_EQ(Hex(id), Md5Hex("001a2b3c4d5eS1M1F1"));

  // Cached: a changed tree gives the same identity.
  fs::remove_all(root_ + "/block/sda");
  unsigned char again[16];
  ASSERT_TRUE(CSeqIDGenerator().GetMachineId(again));
  EXPECT_EQ(Hex(again), Hex(id));
}

TEST_F(MachineIdSysfsTest, AWwnStandsInForAMissingSerialAndNoDiskLeavesTheAddressAlone) {
  AddAdapter("eth0", 2, "00:1a:2b:3c:4d:5e", "pci");
  Write("block/nvme0n1/device/model", "M2\n");
  Write("block/nvme0n1/device/firmware_rev", "F2\n");
  // The WWN is read beside the device folder, not inside it, and takes the serial's place at the
  // front of the disk texts.
  Write("block/nvme0n1/wwid", "eui.1234\n");
  unsigned char id[16];
  ASSERT_TRUE(CSeqIDGenerator().GetMachineId(id));
  EXPECT_EQ(Hex(id), Md5Hex("001a2b3c4d5eeui.1234M2F2"));

  // Without this the cached identity, disk texts included, would be returned again.
  CSeqIDGenerator::ResetCacheForTesting();
  fs::remove_all(root_ + "/block");
  ASSERT_TRUE(CSeqIDGenerator().GetMachineId(id));
  EXPECT_EQ(Hex(id), Md5Hex("001a2b3c4d5e"));
}

TEST_F(MachineIdSysfsTest, WithoutAnyAddressThereIsNoIdentityAndNothingIsCached) {
  AddAdapter("lo", 1, "00:00:00:00:00:00", "");
  unsigned char id[16];
  // A known pattern, to show that a failed call leaves the caller's buffer alone.
  std::memset(id, 0xAB, sizeof(id));
  EXPECT_FALSE(CSeqIDGenerator().GetMachineId(id));
  EXPECT_EQ(id[0], 0xAB);
  // The cache is deliberately not reset here: the next call succeeds only if the failure was not
  // remembered.
  AddAdapter("veth1", 5, "02:00:4c:4f:4f:50", "");
  EXPECT_TRUE(CSeqIDGenerator().GetMachineId(id)) << "the fallback address, from a virtual adapter";
  EXPECT_EQ(Hex(id), Md5Hex("02004c4f4f50"));
}

}  // namespace
}  // namespace OmbrixNet
