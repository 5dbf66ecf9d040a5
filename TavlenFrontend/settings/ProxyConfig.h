#pragma once
// CProxyConfig: the UI process's proxy settings: the proxy type in force and, per type, the
// address, port, user and password as typed.  The login side makes it before the first sign-in
// (Initialize, then SetOmbrixNetProxy); the proxy views edit it; the login manager, the daemon
// link (IPC 22201) and the network information read the current option from it.
//
// Stored in the settings service, section "ProxyOptionDomain" (all-users scope, which is kept in
// the user's own 0600 file), key "ProxyInfoSubKey":
//
//   "0", "1"              ProxyOptionUrl, ProxyOptionPort, ProxyOptionAccount,
//                         ProxyOptionPassword (texts)
//   "CurrentProxyOption"  CurrentProxyOptionValue (number): the type in force
//
// The password never reaches a log line.  A stored HTTP proxy without address or port is turned
// into "no proxy" and saved back.  UI thread only.
#include <functional>
#include <map>

#include "TavlenFrontend/frontend_export.h"
#include "common/Singleton.h"
#include "platform/zentcommon/ZentString.h"

struct IZentRegistryKey;

namespace VurUrar {
namespace ProxyConfig {

enum ProxyType { PROXY_TYPE_NONE = 0, PROXY_TYPE_HTTP = 1 };

struct _STPROXYOPTION {
  int nType = PROXY_TYPE_NONE;
  CZentStringW strAddress;
  CZentStringW strPort;
  CZentStringW strUser;
  CZentStringW strPassword;
};

class TAVLEN_FRONTEND_EXPORT CProxyConfig : public Singleton<CProxyConfig> {
 public:
  // Where SetOmbrixNetProxy hands the current option: the login manager installs itself here
  // while it exists.
  typedef std::function<void(const _STPROXYOPTION&)> ProxyReceiver;

  CProxyConfig() = default;
  ~CProxyConfig();

  // Loads the stored options: 1 when the store could be read, else 0 (nothing stored yet).
  int Initialize();
  // Copies the record of that type; leaves option alone when there is none.
  void GetProxyOption(ProxyType type, _STPROXYOPTION& option) const;
  // Keeps a copy under the type and saves everything.  The current type is the caller's to set.
  void SetProxyOption(ProxyType type, const _STPROXYOPTION& option);
  // Hands the current option to the login manager, when one receives it; 1.
  int SetOmbrixNetProxy();

  static void SetProxyReceiver(ProxyReceiver receiver);

  unsigned int m_nCurrentProxyType = PROXY_TYPE_NONE;

 protected:
  int GetProxyOptionFromDB();
  int SetProxyOptionToDB();
  int GetProxyOptionRegister(IZentRegistryKey** key);
  int FlushProxyOptionRegister();

 private:
  std::map<int, _STPROXYOPTION> m_options;
};

}  // namespace ProxyConfig
}  // namespace VurUrar
