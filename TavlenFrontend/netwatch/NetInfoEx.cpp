/*
 * Keeps a snapshot of the network cards, the connection state and the active address, and tells a
 * poller whether any of it, or the proxy's reachability, has changed. System data comes through
 * winplat::net::Source(): the adapter list fills m_cards, while the route and address tables give
 * the connection and the local address. FindActiveNetAdapter then joins the two by looking for the
 * card that owns the active address and adding its gateway and wireless details. m_cardLock guards
 * the card table and m_adapterLock the active card's name; where both are held, m_adapterLock is
 * taken first.
 */
#include "TavlenFrontend/netwatch/NetInfoEx.h"

#include <cstdlib>
#include <ctime>
#include <cstring>

#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/settings/ProxyConfig.h"
#include "platform/win/net_info.h"

namespace VurUrar {

namespace {

// Process-wide, as the watcher's poll counter and the connection test's memory are.
std::atomic<uint16_t> g_pollCounter{1};
// Gateway and local address of the last successful lookup in IsNetConnectionOK; 0 means none yet,
// and is never counted as a change.
std::atomic<uint32_t> g_lastGateway{0};
std::atomic<uint32_t> g_lastLocal{0};
constexpr int kProxyProbeTimeoutMs = 3000;

void Log(int level, const wchar_t* module, const wchar_t* format, const wchar_t* a = L"",
         const wchar_t* b = L"") {
  Tavkit::FrontendLog(level, module, L"VurUrar::CNetInfoEx", format, a, b);
}

CZentStringW Wide(const std::string& text) { return Util::Convert::Utf8ToWS(text.c_str()); }

CZentStringW MacText(const unsigned char* b) {
  CZentStringW text;
  text.Format(L"%02x-%02x-%02x-%02x-%02x-%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

void AppendList(_IP_LIST& list, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& p : pairs) {
    if (p.first.empty() || p.first == "0.0.0.0" || p.first.size() > 15) continue;
    // Zero-filled, and at most 15 of the 16 characters are copied, so both texts stay terminated.
    std::array<char, 16> a{}, m{};
    std::strncpy(a.data(), p.first.c_str(), 15);
    std::strncpy(m.data(), p.second.c_str(), 15);
    list.addresses.push_back(a);
    list.masks.push_back(m);
    ++list.count;
  }
}

bool SameText(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

CNetInfoEx::CNetInfoEx() {
  // The card table must exist before FindActiveNetAdapter searches it, and the active address must
  // be stored before that as well.
  InitNetInfo();
  g_pollCounter = 1;
  uint32_t address = 0;
  int changed = 0;
  m_connected = IsNetConnectionOK(&changed, &address);
  m_activeAddress = address;
  FindActiveNetAdapter();
}

CNetInfoEx::~CNetInfoEx() = default;

void CNetInfoEx::ResetProcessValuesForTesting() {
  g_pollCounter = 1;
  g_lastGateway = 0;
  g_lastLocal = 0;
}

void CNetInfoEx::InitNetInfo() {
  const std::string host = winplat::net::Source().HostName();
  if (!host.empty()) m_pcName = Wide(host);
  CardTable table;
  // The adapters are read into a local table before the lock is taken, so readers of m_cards wait
  // only for the swap.
  GetNetCardsArray(table);
  std::lock_guard<std::mutex> lock(m_cardLock);
  m_cards.swap(table);
}

void CNetInfoEx::GetNetCardsArray(CardTable& table) {
  table.clear();
  std::vector<winplat::net::Adapter> adapters;
  if (!winplat::net::Source().Adapters(&adapters)) {
    Tavkit::FrontendLog(1, L"OmbrixCommon", L"VurUrar::CNetInfoEx::GetNetCardsArray",
                        L"GetAdaptersInfo Failed with ErrorCode: [%d]", 232);
    return;
  }
  for (const winplat::net::Adapter& a : adapters) {
    const CZentStringW name = Wide(a.name);
    // The name is the key: with two adapters of one name the first is kept.
    if (table.count(name)) continue;
    _Net_Card_Detail_Info info;
    AppendList(info.addresses, a.addresses);
    AppendList(info.gateways, a.gateways);
    unsigned char mac[6] = {};
    // A hardware address shorter than six bytes is padded with zeros, a longer one is cut to six.
    std::memcpy(mac, a.mac, a.macLength < 6 ? a.macLength : 6);
    info.mac = MacText(mac).Std();
    info.type = a.type;
    info.description = Wide(a.description).Std();
    table.emplace(name, info);
  }
}

int CNetInfoEx::CompareIPAddress(const _IP_LIST& a, const _IP_LIST& b) {
  if (a.count != b.count) return 0;
  if (a.count == 0) return 1;
  int equal = 0;
  for (int i = 0; i < a.count; ++i)
    for (int j = 0; j < b.count; ++j)
      if (SameText(a.addresses[i].data(), b.addresses[j].data())) ++equal;
  return equal == a.count ? 1 : 0;
}

int CNetInfoEx::IsNetCardsChanged() {
  CardTable fresh;
  GetNetCardsArray(fresh);
  std::lock_guard<std::mutex> lock(m_cardLock);
  // With equal sizes and unique names, finding every old name in the fresh table proves that both
  // hold the same cards.
  bool changed = fresh.size() != m_cards.size();
  for (auto it = m_cards.begin(); !changed && it != m_cards.end(); ++it) {
    auto f = fresh.find(it->first);
    if (f == fresh.end()) {
      Log(2, L"OmbrixCommon", L"有网卡不见了");
      changed = true;
    } else if (!CompareIPAddress(it->second.addresses, f->second.addresses)) {
      Log(2, L"OmbrixCommon", L"某个网卡的本地IP变了");
      changed = true;
    } else if (!CompareIPAddress(it->second.gateways, f->second.gateways)) {
      Log(2, L"OmbrixCommon", L"某个网卡的网关IP变了");
      changed = true;
    }
  }
  // The old table stays when nothing changed, because it carries the gateway, active address and
  // wireless details that FindActiveNetAdapter added; a fresh table lacks them until that method
  // runs again.
  if (changed) m_cards.swap(fresh);
  return changed ? 1 : 0;
}

int CNetInfoEx::IsNetConnectionOK(int* changed, uint32_t* address) {
  if (changed) *changed = 0;
  if (address) *address = 0;
  std::vector<winplat::net::Route> routes;
  if (!winplat::net::Source().Routes(&routes)) return 1;  // unreadable: counts as connected
  const winplat::net::Route* best = nullptr;
  // Destination 0 with mask 0 is the default route; the lowest metric wins, and on a tie the first
  // one listed.
  for (const winplat::net::Route& r : routes)
    if (r.destination == 0 && r.mask == 0 && (!best || r.metric < best->metric)) best = &r;
  if (!best) return 0;
  // Without a change flag the answer ends here: the address stays 0 and the remembered gateway and
  // local address are not touched.
  if (!changed) return 1;
  std::vector<winplat::net::AddressRow> rows;
  if (!winplat::net::Source().Addresses(&rows)) return 1;
  for (const winplat::net::AddressRow& row : rows) {
    if (row.ifIndex != best->ifIndex) continue;
    if ((g_lastGateway && g_lastGateway != best->nextHop) ||
        (g_lastLocal && g_lastLocal != row.address))
      *changed = 1;
    g_lastGateway = best->nextHop;
    g_lastLocal = row.address;
    if (address) *address = row.address;
    break;
  }
  return 1;
}

// The same default-route test without side effects: neither the stored state nor the remembered
// addresses move, so it cannot hide a change from the poller.
int CNetInfoEx::CheckNetConnectionOKBeforeLogin() {
  std::vector<winplat::net::Route> routes;
  if (!winplat::net::Source().Routes(&routes)) return 1;
  for (const winplat::net::Route& r : routes)
    if (r.destination == 0 && r.mask == 0) return 1;
  return 0;
}

int CNetInfoEx::GetLocalNetConnectionStatus(int* changed) {
  uint32_t address = 0;
  int local = 0;
  // A null flag is replaced by a local one, since IsNetConnectionOK would otherwise return before
  // it finds the address.
  const int result = IsNetConnectionOK(changed ? changed : &local, &address);
  // Catches a loss or return of the connection that the address comparison does not report; it has
  // to come before m_connected is overwritten.
  if (changed && *changed == 0 && result != m_connected) *changed = 1;
  m_connected = result;
  m_activeAddress = address;
  return m_connected;
}

int CNetInfoEx::CheckNetStatusChanged(int* proxyChanged) {
  // A card change is answered at once, leaving the poll counter and *proxyChanged as they were;
  // the 1 says only that something moved, and the caller compares the state and address itself.
  if (IsNetCardsChanged()) {
    uint32_t address = 0;
    int changed = 0;
    m_connected = IsNetConnectionOK(&changed, &address);
    m_activeAddress = address;
    return 1;
  }
  // The counter runs from 1 to 10: nine calls only count, the tenth does the full check and starts
  // again at 1. At the watcher's 800 ms that is roughly every eight seconds, which also spaces out
  // the proxy probe.
  if (g_pollCounter % 10 != 0) {
    ++g_pollCounter;
    return 0;
  }
  int changed = 0;
  GetLocalNetConnectionStatus(&changed);
  g_pollCounter = 1;
  if (proxyChanged) *proxyChanged = CheckProxyStatusChanged();
  return changed;
}

// Reports each transition once, because the new result is stored before the return.
int CNetInfoEx::CheckProxyStatusChanged() {
  const int now = IsProxyConnOK();
  if (now == m_proxy) return 0;
  m_proxy = now;
  return 1;
}

int CNetInfoEx::IsProxyConnOK() {
  ProxyConfig::CProxyConfig* config = ProxyConfig::CProxyConfig::GetSingletonPtr();
  if (!config || config->m_nCurrentProxyType == ProxyConfig::PROXY_TYPE_NONE) return 1;
  ProxyConfig::_STPROXYOPTION option;
  config->GetProxyOption(static_cast<ProxyConfig::ProxyType>(config->m_nCurrentProxyType), option);
  const long port = std::wcstol(option.strPort.GetString(), nullptr, 10);
  // The range is checked before the cast to 16 bits, which would turn 70000 into 4464; text
  // without digits reads as 0 and counts as unreachable.
  if (port <= 0 || port > 65535) return 0;
  // Bounded, so that a watcher told to stop is never held here for long.
  return winplat::net::Source().TcpReachable(Util::Convert::Utf8FromWS(option.strAddress.Std()).GetString(),
                                             static_cast<uint16_t>(port), kProxyProbeTimeoutMs)
             ? 1
             : 0;
}

CZentStringW CNetInfoEx::GetActiveIP_STRING() const {
  return Wide(winplat::net::DottedText(m_activeAddress));
}

CZentStringW CNetInfoEx::FindActiveNetAdapter() {
  const CZentStringW text = GetActiveIP_STRING();
  Log(1, L"IPChangeDetect", L"The IP connected to cloud server is %ls", text.GetString());
  // Held to the end, so that GetActiveNetCardInfo never sees the name emptied halfway through the
  // search.
  std::lock_guard<std::mutex> nameLock(m_adapterLock);
  m_activeAdapter.Empty();
  bool found = false;
  {
    // This scope must close before QueryNetCardDetailInfo, which takes the same non-recursive
    // mutex itself.
    std::lock_guard<std::mutex> lock(m_cardLock);
    if (!m_cards.empty() && m_activeAddress != 0) {
      const std::string narrow = Util::Convert::Utf8FromWS(text.Std()).GetString();
      for (auto& entry : m_cards) {
        _Net_Card_Detail_Info& card = entry.second;
        for (int i = 0; i < card.addresses.count && !found; ++i) {
          if (!SameText(card.addresses.addresses[i].data(), narrow.c_str())) continue;
          m_activeAdapter = entry.first;
          card.gateway = GetGatewayIp(text, Wide(card.addresses.masks[i].data()), card.gateways).Std();
          // QueryNetCardDetailInfo refuses a card without this address, so it is set before that
          // call.
          card.activeAddress = text.Std();
          Log(1, L"IPChangeDetect", L"Success Get IP Info: %ls, GatewayIP: %ls", text.GetString(),
              card.gateway.c_str());
          found = true;
        }
        if (found) break;
      }
    }
  }
  if (found && !QueryNetCardDetailInfo(m_activeAdapter)) {
    Log(1, L"IPChangeDetect", L"QueryNetCardDetailInfo Failed!");
    m_activeAdapter.Empty();
  }
  return m_activeAdapter;
}

CZentStringW CNetInfoEx::GetGatewayIp(const CZentStringW& address, const CZentStringW& mask,
                                      const _IP_LIST& gateways) {
  uint32_t a = 0, m = 0;
  if (address.IsEmpty() || mask.IsEmpty() ||
      !winplat::net::ParseDotted(Util::Convert::Utf8FromWS(address.Std()).GetString(), &a) ||
      !winplat::net::ParseDotted(Util::Convert::Utf8FromWS(mask.Std()).GetString(), &m))
    return CZentStringW();
  const uint32_t subnet = a & m;
  for (int i = 0; i < gateways.count; ++i) {
    uint32_t g = 0;
    if (!winplat::net::ParseDotted(gateways.addresses[i].data(), &g) || (g & m) != subnet) continue;
    const CZentStringW text = Wide(gateways.addresses[i].data());
    Log(1, L"IPChangeDetect", L"Get Gateway IP 5: Find the Gateway :%ls", text.GetString());
    return text;
  }
  return CZentStringW();
}

// Answers with the all-zero text when an address is missing or the lookup fails.
// QueryNetCardDetailInfo calls it with m_cardLock held, so it must not take that lock.
CZentStringW CNetInfoEx::GetGatewayMacAddr(const CZentStringW& local, const CZentStringW& gateway) {
  const CZentStringW none = L"00-00-00-00-00-00";
  if (local.IsEmpty() || gateway.IsEmpty() || local == L"0.0.0.0" || gateway == L"0.0.0.0")
    return none;
  uint32_t g = 0;
  unsigned char mac[6] = {};
  if (!winplat::net::ParseDotted(Util::Convert::Utf8FromWS(gateway.Std()).GetString(), &g) ||
      !winplat::net::Source().ArpLookup(g, mac)) {
    Tavkit::FrontendLog(1, L"OmbrixCommon", L"VurUrar::CNetInfoEx::GetGatewayMacAddr",
                        L"Error: SendArp failed with error code: %d\n", 67);
    return none;
  }
  return MacText(mac);
}

int CNetInfoEx::QueryNetCardDetailInfo(const CZentStringW& adapter) {
  std::lock_guard<std::mutex> lock(m_cardLock);
  auto it = m_cards.find(adapter);
  if (it == m_cards.end() || it->second.activeAddress.empty()) return 0;
  _Net_Card_Detail_Info& card = it->second;
  card.wireless = card.type == 71 || card.type == 55 ? 1 : 0;
  if (card.wireless) {
    CWlanInfo wlan;
    // A result of 0 means the wireless query has filled the card. Any other result falls through
    // to the lookup below, with the card still marked as wireless but without a network name.
    if (wlan.GetWlanInfo(adapter.Std(), card) == 0) return 1;
  }
  card.wifiName.clear();
  card.gatewayMac = GetGatewayMacAddr(card.activeAddress, card.gateway).Std();
  return 1;
}

void CNetInfoEx::GetActiveNetCardInfo(CZentStringW& wifiName, CZentStringW& mac,
                                      CZentStringW& gateway, CZentStringW& gatewayMac,
                                      int* wireless) {
  // Defaults are written first, so the outputs are defined even when there is no active card.
  wifiName = L"";
  mac = L"00-00-00-00-00-00";
  gateway = L"";
  gatewayMac = L"00-00-00-00-00-00";
  if (wireless) *wireless = 0;
  // The same lock order as in FindActiveNetAdapter; the reverse could deadlock with the watcher
  // thread.
  std::lock_guard<std::mutex> nameLock(m_adapterLock);
  std::lock_guard<std::mutex> lock(m_cardLock);
  auto it = m_cards.find(m_activeAdapter);
  if (m_activeAdapter.IsEmpty() || it == m_cards.end()) return;
  wifiName = it->second.wifiName;
  mac = it->second.mac;
  gateway = it->second.gateway;
  gatewayMac = it->second.gatewayMac;
  if (wireless) *wireless = it->second.wireless;
}

void CNetInfoEx::GetActiveNetCardInfo(unsigned int* type, CZentStringW& description) {
  if (type) *type = 0;
  description = L"";
  std::lock_guard<std::mutex> nameLock(m_adapterLock);
  std::lock_guard<std::mutex> lock(m_cardLock);
  auto it = m_cards.find(m_activeAdapter);
  if (m_activeAdapter.IsEmpty() || it == m_cards.end()) return;
  if (type) *type = it->second.type;
  description = it->second.description;
}

CZentStringW CNetInfoEx::GetMacAddrAsDevID() {
  std::vector<winplat::net::Adapter> adapters;
  winplat::net::Source().Adapters(&adapters);
  for (const winplat::net::Adapter& a : adapters) {
    if (a.macLength < 6) continue;
    const CZentStringW text = MacText(a.mac);
    // The first adapter with a non-zero hardware address decides, so the result depends on the
    // order in which the adapters are listed.
    if (text.CompareNoCase(L"00-00-00-00-00-00") != 0) return text;
  }
  // No usable adapter: six random bytes stand in, seeded by the clock in seconds. They are not
  // stored, so a later call can return a different value.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  unsigned char b[6];
  for (int i = 5; i >= 0; --i) b[i] = static_cast<unsigned char>(std::rand() % 256);
  return MacText(b);
}

}  // namespace VurUrar
