#pragma once
// The wireless LAN client functions, over the kernel's wireless extensions.
//
// Interfaces are the network interfaces that the kernel marks as wireless
// (/sys/class/net/<name>/wireless or phy80211), in interface-index order.  An interface's
// GUID is made from its name (NetworkInterfaceGuid) so that other adapter lists of the
// stand-in give the same id.  The current connection is read with SIOCGIWESSID and SIOCGIWAP;
// an interface without an access point is not connected (ERROR_INVALID_STATE).  Memory that
// the functions hand out is freed with WlanFreeMemory.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win/error_codes.h"
#include "platform/win/guid.h"
#include "platform/win/win_types.h"

constexpr DWORD ERROR_INVALID_STATE = 5023;

constexpr uint32_t DOT11_SSID_MAX_LENGTH = 32;
constexpr uint32_t WLAN_MAX_NAME_LENGTH = 256;

typedef uint8_t DOT11_MAC_ADDRESS[6];

struct DOT11_SSID {
  ULONG uSSIDLength;
  uint8_t ucSSID[DOT11_SSID_MAX_LENGTH];
};

enum WLAN_INTERFACE_STATE {
  wlan_interface_state_not_ready = 0,
  wlan_interface_state_connected = 1,
  wlan_interface_state_ad_hoc_network_formed = 2,
  wlan_interface_state_disconnecting = 3,
  wlan_interface_state_disconnected = 4,
  wlan_interface_state_associating = 5,
  wlan_interface_state_discovering = 6,
  wlan_interface_state_authenticating = 7,
};

enum WLAN_INTF_OPCODE {
  wlan_intf_opcode_current_connection = 7,
};

enum WLAN_OPCODE_VALUE_TYPE {
  wlan_opcode_value_type_query_only = 0,
  wlan_opcode_value_type_set_by_group_policy = 1,
  wlan_opcode_value_type_set_by_user = 2,
  wlan_opcode_value_type_invalid = 3,
};

enum DOT11_BSS_TYPE {
  dot11_BSS_type_infrastructure = 1,
  dot11_BSS_type_independent = 2,
  dot11_BSS_type_any = 3,
};

struct WLAN_INTERFACE_INFO {
  GUID InterfaceGuid;
  WCHAR strInterfaceDescription[WLAN_MAX_NAME_LENGTH];
  WLAN_INTERFACE_STATE isState;
};

struct WLAN_INTERFACE_INFO_LIST {
  DWORD dwNumberOfItems;
  DWORD dwIndex;
  WLAN_INTERFACE_INFO InterfaceInfo[1];
};

struct WLAN_ASSOCIATION_ATTRIBUTES {
  DOT11_SSID dot11Ssid;
  DOT11_BSS_TYPE dot11BssType;
  DOT11_MAC_ADDRESS dot11Bssid;
  ULONG uSignalQuality;
  ULONG ulRxRate;
  ULONG ulTxRate;
};

struct WLAN_CONNECTION_ATTRIBUTES {
  WLAN_INTERFACE_STATE isState;
  DWORD wlanConnectionMode;
  WCHAR strProfileName[WLAN_MAX_NAME_LENGTH];
  WLAN_ASSOCIATION_ATTRIBUTES wlanAssociationAttributes;
};

DWORD WlanOpenHandle(DWORD clientVersion, void* reserved, DWORD* negotiatedVersion,
                     HANDLE* clientHandle);
DWORD WlanCloseHandle(HANDLE clientHandle, void* reserved);
DWORD WlanEnumInterfaces(HANDLE clientHandle, void* reserved, WLAN_INTERFACE_INFO_LIST** list);
// Only wlan_intf_opcode_current_connection is answered (a WLAN_CONNECTION_ATTRIBUTES).
DWORD WlanQueryInterface(HANDLE clientHandle, const GUID* interfaceGuid, WLAN_INTF_OPCODE opcode,
                         void* reserved, DWORD* dataSize, void** data,
                         WLAN_OPCODE_VALUE_TYPE* valueType);
void WlanFreeMemory(void* memory);

namespace winplat {

// The address of the client function of that name ("WlanOpenHandle", ...), or null: the
// functions are bound by name as they would be from the system's library.
void* WlanProcAddress(const char* name);

// The id of a network interface: the bytes of its name (at most 15) padded with zeros.
GUID NetworkInterfaceGuid(const std::string& name);
// The name back from such an id; empty when the id is not one.
std::string NetworkInterfaceNameFromGuid(const GUID& guid);

// One wireless interface as the kernel reports it.
struct WirelessLink {
  std::string name;         // interface name
  bool associated = false;  // has an access point
  std::string ssid;         // network name bytes (at most 32)
  uint8_t bssid[6] = {};    // access point address
};

// The wireless interfaces of the machine; tests put their own list in place (null: the
// kernel's).
std::vector<WirelessLink> WirelessLinks();
void SetWirelessSourceForTesting(std::function<std::vector<WirelessLink>()> source);

}  // namespace winplat
