// The wireless LAN client functions over a scripted interface list.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win/wlan.h"

namespace {

// Checks that interface names survive the trip through GUIDs and that the Wlan calls present a
// list of links as a Win32 client expects it. A scripted source supplies one associated and one
// idle link; the test opens a handle, lists the interfaces, queries them by the GUIDs from that
// list and frees what it was given. The source is set back to null afterwards, because the last
// test reads the machine's real list.
TEST(Wlan, InterfaceIdsComeBackToTheirNames) {
  // The last name has 15 characters, the longest that Linux allows for an interface.
  for (const char* name : {"wlan0", "wlp0s20f3", "x", "fifteen-chars-x"}) {
    GUID g = winplat::NetworkInterfaceGuid(name);
    EXPECT_EQ(winplat::NetworkInterfaceNameFromGuid(g), name);
    GUID parsed;
    ASSERT_TRUE(winplat::GuidFromString(winplat::GuidToString(g), &parsed));
    EXPECT_EQ(parsed, g);
  }
  EXPECT_NE(winplat::NetworkInterfaceGuid("wlan0"), winplat::NetworkInterfaceGuid("wlan1"));
  EXPECT_EQ(winplat::WlanProcAddress("WlanQueryInterface"),
            reinterpret_cast<void*>(&WlanQueryInterface));
  // A function that is not offered gives null, so callers can probe for it.
  EXPECT_EQ(winplat::WlanProcAddress("WlanConnect"), nullptr);
}

TEST(Wlan, EnumerateAndQueryTheCurrentConnection) {
  winplat::WirelessLink a;
  a.name = "wlan0";
  a.associated = true;
  a.ssid = "Home";
  // Marking the last of the six bytes shows up a copy that stops short.
  a.bssid[5] = 7;
  winplat::WirelessLink b;
  b.name = "wlan1";
  // The lambda captures copies, so the source does not depend on the lifetime of a and b.
  winplat::SetWirelessSourceForTesting([=] { return std::vector<winplat::WirelessLink>{a, b}; });

  HANDLE h = nullptr;
  DWORD version = 0;
  ASSERT_EQ(WlanOpenHandle(2, nullptr, &version, &h), ERROR_SUCCESS);
  EXPECT_EQ(version, 2u);
  WLAN_INTERFACE_INFO_LIST* list = nullptr;
  ASSERT_EQ(WlanEnumInterfaces(h, nullptr, &list), ERROR_SUCCESS);
  ASSERT_EQ(list->dwNumberOfItems, 2u);
  EXPECT_EQ(list->InterfaceInfo[0].isState, wlan_interface_state_connected);
  EXPECT_EQ(list->InterfaceInfo[1].isState, wlan_interface_state_disconnected);
  EXPECT_EQ(std::wstring(list->InterfaceInfo[1].strInterfaceDescription), L"wlan1");

  DWORD size = 0;
  void* data = nullptr;
  ASSERT_EQ(WlanQueryInterface(h, &list->InterfaceInfo[0].InterfaceGuid,
                               wlan_intf_opcode_current_connection, nullptr, &size, &data, nullptr),
            ERROR_SUCCESS);
  auto* c = static_cast<WLAN_CONNECTION_ATTRIBUTES*>(data);
  EXPECT_EQ(size, sizeof(WLAN_CONNECTION_ATTRIBUTES));
  // An SSID is counted, not terminated, so the length is checked first and just that many bytes
  // are compared.
  EXPECT_EQ(c->wlanAssociationAttributes.dot11Ssid.uSSIDLength, 4u);
  EXPECT_EQ(std::memcmp(c->wlanAssociationAttributes.dot11Ssid.ucSSID, "Home", 4), 0);
  EXPECT_EQ(c->wlanAssociationAttributes.dot11Bssid[5], 7);
  WlanFreeMemory(data);
  // wlan1 is listed but not associated, so it has no current connection to describe; that is a
  // different error from an unknown interface.
  EXPECT_EQ(WlanQueryInterface(h, &list->InterfaceInfo[1].InterfaceGuid,
                               wlan_intf_opcode_current_connection, nullptr, &size, &data, nullptr),
            ERROR_INVALID_STATE);
  // A well-formed id whose interface is not in the scripted list.
  GUID other = winplat::NetworkInterfaceGuid("eth0");
  EXPECT_EQ(WlanQueryInterface(h, &other, wlan_intf_opcode_current_connection, nullptr, &size,
                               &data, nullptr),
            ERROR_NOT_FOUND);
  // The list is freed only here because the queries above pass pointers to GUIDs inside it.
  WlanFreeMemory(list);
  EXPECT_EQ(WlanCloseHandle(h, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(WlanEnumInterfaces(h, nullptr, &list), ERROR_INVALID_HANDLE);
  winplat::SetWirelessSourceForTesting(nullptr);
}

TEST(Wlan, KernelListAnswersOnAnyMachine) {
  // Machines without a wireless interface simply list none.
  for (const winplat::WirelessLink& l : winplat::WirelessLinks()) EXPECT_FALSE(l.name.empty());
}

}  // namespace
