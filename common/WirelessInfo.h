#pragma once
// The Wi-Fi network (SSID) to which a wireless adapter is connected and the address of its
// access point (BSSID), through the wireless LAN client functions bound by name at
// construction.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/shared_export.h"

namespace VurUrar {

// An adapter's IPv4 addresses with their masks, index by index.
struct TAVLEN_SHARED_EXPORT _IP_LIST {
  int count = 0;
  std::vector<std::array<char, 16>> addresses;  // zero-terminated texts
  std::vector<std::array<char, 16>> masks;
};

// One network adapter as the network information of the UI keeps it.  GetWlanInfo writes the
// gateway MAC text (the access point's address) and the Wi-Fi name and nothing else.
struct TAVLEN_SHARED_EXPORT _Net_Card_Detail_Info {
  uint32_t type = 0;  // adapter type (6 Ethernet, 71 IEEE 802.11)
  std::wstring description;
  std::wstring activeAddress;  // dotted text of the active address
  _IP_LIST addresses;
  std::wstring mac;  // "%02x-%02x-%02x-%02x-%02x-%02x"
  std::wstring gateway;
  _IP_LIST gateways;
  std::wstring gatewayMac;  // the gateway's or the access point's hardware address
  int wireless = 0;
  std::wstring wifiName;
};

class TAVLEN_SHARED_EXPORT CWlanInfo {
 public:
  CWlanInfo();
  ~CWlanInfo();
  CWlanInfo(const CWlanInfo&) = delete;
  CWlanInfo& operator=(const CWlanInfo&) = delete;

  // 0 when the adapter (its GUID text, any case) was found and its connection read, with the
  // Wi-Fi name and the access point address written; 1 otherwise, the record untouched.
  uint32_t GetWlanInfo(const std::wstring& adapter, _Net_Card_Detail_Info& record);

 private:
  void InitDllFunctionsAddress();
  // null for an empty or unknown name.
  void* GetFunctionAddr(const std::wstring& name);

  // The client functions: open, close, enumerate, query, free; null when not found.
  void* m_open = nullptr;
  void* m_close = nullptr;
  void* m_enum = nullptr;
  void* m_query = nullptr;
  void* m_free = nullptr;
};

}  // namespace VurUrar
