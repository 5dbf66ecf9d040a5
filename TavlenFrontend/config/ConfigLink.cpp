/*
 * Turns a request code into the matching CDiskDelegate call, unless a test recorder is installed,
 * which then takes the request instead. With neither, the request vanishes and the caller gets no
 * sign of it.
 */
#include "TavlenFrontend/config/ConfigLink.h"

#include "TavlenFrontend/delegate/DiskDelegate.h"

namespace VurUrar {
namespace GUI {
namespace configlink {

namespace {
Sender& TestSender() {
  static Sender sender;
  return sender;
}
}  // namespace

void SetSenderForTesting(Sender sender) { TestSender() = std::move(sender); }

void Send(int request, int64_t argument) {
  if (TestSender()) {
    TestSender()(request, argument);
    return;
  }
  CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr();
  if (!delegate) return;
  // Just kSyncStart and kCheckForUpdate carry the argument on; a new Request value needs a case
  // here or it is dropped.
  switch (request) {
    case kProxyChange: delegate->NotifyProxyChange(); break;
    case kUserInfoGet: delegate->UserInfoGet(); break;
    case kSyncStart: delegate->SyncStart(argument); break;
    case kQuitDaemon: delegate->WildcardsOptionChange(); break;
    case kResetSync: delegate->ResetSyncInfo(); break;
    case kCloudConfigSet: delegate->CloudConfigSetRequest(); break;
    case kCloudConfigGet: delegate->CloudConfigGetRequest(); break;
    case kActGetNotion: delegate->ActGetNotionRequest(); break;
    case kCheckForUpdate: delegate->CheckForUpdate(static_cast<int>(argument)); break;
    default: break;
  }
}

}  // namespace configlink
}  // namespace GUI
}  // namespace VurUrar
