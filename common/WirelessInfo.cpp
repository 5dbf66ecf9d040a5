/*
 * Reports the Wi-Fi network and access point to which a given adapter is connected. The
 * constructor looks up five functions of the Windows WLAN interface by name; GetWlanInfo uses them
 * to list the wireless interfaces, find the adapter by its GUID text and query its current
 * connection. Unless all five were found it gives up at once. Here 0 means success and 1 failure,
 * and the record is written only on success.
 */
#include "common/WirelessInfo.h"

#include <cwctype>

#include "base/DiskUtilString.h"
#include "platform/win/wlan.h"

namespace VurUrar {
namespace {

bool SameText(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

template <typename F>
F As(void* address) {
  return reinterpret_cast<F>(address);
}

// The access point address: lower-case hexadecimal pairs joined by hyphens.
std::wstring AccessPointText(const uint8_t* bssid) {
  std::wstring hex = DiskUtil::ByteToString(bssid, 6);
  // The fixed insert positions below need exactly 12 digits; any other length gives an empty text.
  if (hex.size() != 12) return std::wstring();
  for (wchar_t& c : hex) c = static_cast<wchar_t>(std::towlower(c));
  // Each position counts the hyphens already inserted, so the ascending order matters:
  // 0a1b2c3d4e5f becomes 0a-1b-2c-3d-4e-5f.
  for (size_t at : {2, 5, 8, 11, 14}) hex.insert(at, 1, L'-');
  return hex;
}

}  // namespace

CWlanInfo::CWlanInfo() { InitDllFunctionsAddress(); }

CWlanInfo::~CWlanInfo() = default;

void CWlanInfo::InitDllFunctionsAddress() {
  m_open = GetFunctionAddr(L"WlanOpenHandle");
  m_close = GetFunctionAddr(L"WlanCloseHandle");
  m_enum = GetFunctionAddr(L"WlanEnumInterfaces");
  m_query = GetFunctionAddr(L"WlanQueryInterface");
  m_free = GetFunctionAddr(L"WlanFreeMemory");
}

void* CWlanInfo::GetFunctionAddr(const std::wstring& name) {
  if (name.empty()) return nullptr;
  std::string narrow;
  DiskUtil::WCharToMByte(name, narrow);
  return winplat::WlanProcAddress(narrow.c_str());
}

uint32_t CWlanInfo::GetWlanInfo(const std::wstring& adapter, _Net_Card_Detail_Info& record) {
  if (!m_open || !m_close || !m_enum || !m_query || !m_free) return 1;
  // decltype takes just the signature from the declaration, so the call goes through the looked-up
  // address and needs no link-time import.
  auto open = As<decltype(&::WlanOpenHandle)>(m_open);
  auto close = As<decltype(&::WlanCloseHandle)>(m_close);
  auto enumerate = As<decltype(&::WlanEnumInterfaces)>(m_enum);
  auto query = As<decltype(&::WlanQueryInterface)>(m_query);
  auto release = As<decltype(&::WlanFreeMemory)>(m_free);

  DWORD negotiated = 0;
  HANDLE client = nullptr;
  if (open(2, nullptr, &negotiated, &client) != ERROR_SUCCESS) return 1;
  WLAN_INTERFACE_INFO_LIST* list = nullptr;
  if (enumerate(client, nullptr, &list) != ERROR_SUCCESS) {
    close(client, nullptr);
    return 1;
  }
  uint32_t result = 1;
  for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
    const WLAN_INTERFACE_INFO& info = list->InterfaceInfo[i];
    wchar_t id[39] = {};
    StringFromGUID2(info.InterfaceGuid, id, 39);
    // adapter must be the GUID text in braces, 38 characters; letter case does not matter.
    if (!SameText(id, adapter)) continue;
    DWORD size = 0;
    void* data = nullptr;
    WLAN_OPCODE_VALUE_TYPE kind = wlan_opcode_value_type_invalid;
    if (query(client, &info.InterfaceGuid, wlan_intf_opcode_current_connection, nullptr, &size,
              &data, &kind) == ERROR_SUCCESS &&
        data) {
      const WLAN_ASSOCIATION_ATTRIBUTES& a =
          static_cast<WLAN_CONNECTION_ATTRIBUTES*>(data)->wlanAssociationAttributes;
      size_t length = a.dot11Ssid.uSSIDLength;
      // The SSID is a counted byte array without a terminator, so the length is capped at the
      // array's 32 bytes before it is used.
      if (length > DOT11_SSID_MAX_LENGTH) length = DOT11_SSID_MAX_LENGTH;
      if (length == 0) {
        record.wifiName = L"Wifi名称未知";
      } else {
        std::string ssid(reinterpret_cast<const char*>(a.dot11Ssid.ucSSID), length);
        DiskUtil::MByteToWChar(ssid, record.wifiName);
      }
      record.gatewayMac = AccessPointText(a.dot11Bssid);
      result = 0;
    }
    if (data) release(data);
    // The GUID identifies one interface, so the search ends here even if the query failed, which
    // leaves result at 1.
    break;
  }
  release(list);
  close(client, nullptr);
  return result;
}

}  // namespace VurUrar
