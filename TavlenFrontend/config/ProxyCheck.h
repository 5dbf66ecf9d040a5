#pragma once
// The settings window's proxy connection test, off the UI thread:
//
//   configui::CheckProxy("10.0.0.8", 3128, [](int result) { ... });   // on the UI thread
//
// A worker resolves the address and opens and closes a TCP connection (at most
// kProxyCheckTimeoutMs); done(result) runs later on the calling thread's loop: 0 when the
// connection opened, -98 otherwise.  A loop that is gone by then gets nothing.  Workers are
// joined at exit; tests join them with WaitForProxyChecksForTesting.
#include <cstdint>
#include <functional>
#include <string>

#include "TavlenFrontend/frontend_export.h"

namespace VurUrar {
namespace GUI {
namespace configui {

constexpr int kProxyCheckTimeoutMs = 5000;

// What a worker runs (null: the machine's bounded TCP probe); 0 when a connection opened.
typedef std::function<int(const std::string& host, uint16_t port)> ProxyPing;
TAVLEN_FRONTEND_EXPORT void SetProxyPingForTesting(ProxyPing ping);

TAVLEN_FRONTEND_EXPORT void CheckProxy(const std::string& host, uint16_t port,
                                       std::function<void(int result)> done);
TAVLEN_FRONTEND_EXPORT void WaitForProxyChecksForTesting();

}  // namespace configui
}  // namespace GUI
}  // namespace VurUrar
