#pragma once
// What the settings windows and the service notices ask of the daemon, in one place:
//
//   configlink::Send(configlink::kProxyChange);         // the current proxy, 22201
//   configlink::Send(configlink::kSyncStart, -1);       // 22212 with sync_times -1
//
// Each request goes through the daemon link (CDiskDelegate) when it exists and is dropped
// otherwise.  Tests put a recorder in place of the link to see what was asked, in order.
// UI thread only.
#include <cstdint>
#include <functional>

#include "TavlenFrontend/frontend_export.h"

namespace VurUrar {
namespace GUI {
namespace configlink {

enum Request {
  kProxyChange = 22201,    // the current proxy type and record
  kUserInfoGet = 22205,    // the account's user information
  kSyncStart = 22212,      // argument: sync_times
  kQuitDaemon = 22221,     // the daemon quits and is started again with the new filter
  kResetSync = 22234,      // req_type 0; a reply 0 quits the daemon
  kCloudConfigSet = 22237, // "TAV_SERVICE_TERMS_AGREED" = "1"
  kCloudConfigGet = 22238, // the one item "TAV_SERVICE_TERMS_AGREED"
  kActGetNotion = 22239,
  kCheckForUpdate = 1,     // argument: request type (0 asked for by the user)
};

typedef std::function<void(int request, int64_t argument)> Sender;

TAVLEN_FRONTEND_EXPORT void Send(int request, int64_t argument = 0);
// Replaces the daemon link (null puts it back).
TAVLEN_FRONTEND_EXPORT void SetSenderForTesting(Sender sender);

}  // namespace configlink
}  // namespace GUI
}  // namespace VurUrar
