#pragma once
// The proxy record that travels with a proxy change: the kind, then host, port (decimal text),
// user and password.  The network manager's proxy-change event carries it to the push channel,
// which hands it to the push SDK and the transfer SDKs.  Never log the password.
#include <cstdint>
#include <string>

namespace VurUrar {
namespace ProxyConfig {

struct _STPROXYOPTION {
  int32_t type = 0;
  std::wstring url;
  std::wstring port;
  std::wstring user;
  std::wstring password;
};

}  // namespace ProxyConfig
}  // namespace VurUrar
