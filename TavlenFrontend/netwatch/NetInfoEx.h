#pragma once
// The UI's picture of the machine's network: the host name, the adapters with their addresses
// and gateways, the adapter that carries the default route's address (the active one) with its
// gateway and the gateway's (or the access point's) hardware address, whether a default route
// exists (connected) and whether the configured proxy answers.
//
//   new CNetInfoEx;                      // the host, before the tray and the watcher
//   CNetInfoEx::GetSingletonPtr()->IsConnected();
//
// The tables come from platform/win/net_info.h (tests put their own source there).  The watcher
// (IPCheck.h) drives CheckNetStatusChanged every 800 ms on its thread; the getters run on the
// UI thread.  Locks: the adapter-name lock before the card-table lock, never the other way.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "TavlenFrontend/frontend_export.h"
#include "common/Singleton.h"
#include "common/WirelessInfo.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {

class TAVLEN_FRONTEND_EXPORT CNetInfoEx : public Singleton<CNetInfoEx> {
 public:
  typedef std::map<CZentStringW, _Net_Card_Detail_Info> CardTable;

  CNetInfoEx();
  ~CNetInfoEx();

  // One poll: 1 when the adapters changed or (every tenth call) the default route's gateway or
  // address did; *proxyChanged (may be null) says whether the proxy's reachability changed.
  int CheckNetStatusChanged(int* proxyChanged);
  int CheckProxyStatusChanged();
  static int CheckNetConnectionOKBeforeLogin();
  CZentStringW FindActiveNetAdapter();
  uint32_t GetActiveIP_DWORD() const { return m_activeAddress; }
  CZentStringW GetActiveIP_STRING() const;
  void GetActiveNetCardInfo(CZentStringW& wifiName, CZentStringW& mac, CZentStringW& gateway,
                            CZentStringW& gatewayMac, int* wireless);
  void GetActiveNetCardInfo(unsigned int* type, CZentStringW& description);
  int GetLocalNetConnectionStatus(int* changed);
  CZentStringW GetMacAddrAsDevID();
  int IsConnected() const { return m_connected; }
  int IsProxyConnected() const { return m_proxy; }
  CZentStringW GetPCName() const { return m_pcName; }

  // The poll counter and the connection test's last values are process-wide; tests reset them.
  static void ResetProcessValuesForTesting();

  // ---- the steps (public for tests) ----
  static int CompareIPAddress(const _IP_LIST& a, const _IP_LIST& b);
  static int IsNetConnectionOK(int* changed, uint32_t* address);
  static CZentStringW GetGatewayIp(const CZentStringW& address, const CZentStringW& mask,
                                   const _IP_LIST& gateways);
  static CZentStringW GetGatewayMacAddr(const CZentStringW& local, const CZentStringW& gateway);
  void GetNetCardsArray(CardTable& table);
  int IsNetCardsChanged();
  int IsProxyConnOK();
  int QueryNetCardDetailInfo(const CZentStringW& adapter);

 private:
  void InitNetInfo();

  CZentStringW m_pcName = L"Unknown-PC";
  std::atomic<uint32_t> m_activeAddress{0};
  CardTable m_cards;
  mutable std::mutex m_cardLock;
  std::atomic<int> m_proxy{1};
  std::atomic<int> m_connected{1};
  CZentStringW m_activeAdapter;
  std::mutex m_adapterLock;
};

}  // namespace VurUrar
