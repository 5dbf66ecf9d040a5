// Wi-Fi name and access point of a wireless adapter, over a scripted list of interfaces.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "common/WirelessInfo.h"
#include "platform/win/wlan.h"

using VurUrar::_Net_Card_Detail_Info;
using VurUrar::CWlanInfo;

namespace {

// At most six address bytes are copied; a shorter list leaves the rest of l.bssid as it was
// constructed.
winplat::WirelessLink Link(const std::string& name, bool associated, const std::string& ssid,
                           std::vector<uint8_t> bssid = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}) {
  winplat::WirelessLink l;
  l.name = name;
  l.associated = associated;
  l.ssid = ssid;
  for (size_t i = 0; i < 6 && i < bssid.size(); ++i) l.bssid[i] = bssid[i];
  return l;
}

// Derives the adapter id from the interface name, so tests can pick an adapter by name.
std::wstring Id(const std::string& name) {
  return winplat::GuidToString(winplat::NetworkInterfaceGuid(name));
}

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

class Wireless : public ::testing::Test {
 protected:
  void Use(std::vector<winplat::WirelessLink> links) {
    // The lambda holds its own copy of the list, because the source is called after Use has
    // returned.
    winplat::SetWirelessSourceForTesting([links] { return links; });
  }
  // The source is set through a free function and outlives the fixture object, so it must be
  // cleared or the next test would see this script.
  void TearDown() override { winplat::SetWirelessSourceForTesting(nullptr); }
  // Recognisable old values let a test tell a field that was left alone from one that was written.
  _Net_Card_Detail_Info Untouched() {
    _Net_Card_Detail_Info r;
    r.wifiName = L"old name";
    r.gatewayMac = L"11-11-11-11-11-11";
    r.description = L"adapter";
    return r;
  }
};

TEST_F(Wireless, SecondOfTwoInterfacesByLowerCaseId) {
  Use({Link("wlan0", true, "Office"),
       Link("wlp3s0", true, "Café Gäste", {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5})});
  CWlanInfo info;
  _Net_Card_Detail_Info r = Untouched();
  // The wanted adapter is second and its id is in lower case, so the lookup must compare ids
  // without regard to case and not just take the first link.
  EXPECT_EQ(info.GetWlanInfo(Lower(Id("wlp3s0")), r), 0u);
  EXPECT_EQ(r.wifiName, L"Café Gäste");
  // The access point's address comes out as lower-case hex pairs joined by hyphens; a byte such as
  // 0x00 keeps both digits, as the next lookup shows.
  EXPECT_EQ(r.gatewayMac, L"a0-b1-c2-d3-e4-f5");
  EXPECT_EQ(r.description, L"adapter");  // nothing else is written
  EXPECT_EQ(info.GetWlanInfo(Id("wlan0"), r), 0u);
  EXPECT_EQ(r.wifiName, L"Office");
  EXPECT_EQ(r.gatewayMac, L"00-1a-2b-3c-4d-5e");
}

TEST_F(Wireless, SsidLengthsAtTheEdges) {
  // 32 bytes is the longest SSID that 802.11 allows, so a full name must come back whole, with no
  // character lost to a terminator.
  std::string full(32, 'n');
  Use({Link("wlan0", true, ""), Link("wlan1", true, full)});
  CWlanInfo info;
  _Net_Card_Detail_Info r;
  EXPECT_EQ(info.GetWlanInfo(Id("wlan0"), r), 0u);
  EXPECT_EQ(r.wifiName, L"Wifi名称未知");  // a hidden network
  EXPECT_EQ(info.GetWlanInfo(Id("wlan1"), r), 0u);
  EXPECT_EQ(r.wifiName, std::wstring(32, L'n'));
}

TEST_F(Wireless, FailuresAnswerOneAndLeaveTheRecord) {
  struct Case {
    const char* what;
    std::vector<winplat::WirelessLink> links;
    std::wstring id;
  } cases[] = {
      {"no wireless interface", {}, Id("wlan0")},
      {"not connected", {Link("wlan0", false, "")}, Id("wlan0")},
      {"unknown adapter", {Link("wlan0", true, "Office")}, Id("eth0")},
      {"not a GUID", {Link("wlan0", true, "Office")}, L"wlan0"},
  };
  // The cases differ in where the lookup stops: an empty list, a link that isn't associated, an id
  // no link has, and text that isn't a GUID. Each must give 1 before any field is written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use(c.links);
    CWlanInfo info;
    _Net_Card_Detail_Info r = Untouched();
    EXPECT_EQ(info.GetWlanInfo(c.id, r), 1u);
    EXPECT_EQ(r.wifiName, L"old name");
    EXPECT_EQ(r.gatewayMac, L"11-11-11-11-11-11");
  }
}

// A plain TEST without the fixture installs no script, so it depends on the Wireless tests
// clearing theirs.
TEST(WirelessMachine, TheMachinesOwnInterfacesAnswerWithoutFailingHard) {
  // Whatever this machine has: no wireless interface gives 1, never a crash.
  CWlanInfo info;
  _Net_Card_Detail_Info r;
  uint32_t result = info.GetWlanInfo(L"{00000000-0000-0000-0000-000000000000}", r);
  EXPECT_EQ(result, 1u);
}

}  // namespace
