#pragma once
// Which of the daemon's notifications the UI needs only in their newest form.  A progress
// notification states where the run is now: when the daemon sends them faster than the UI loop
// serves them, the older ones still waiting are worth nothing once a newer one of the same kind
// has arrived.  The daemon channel's client manager drops them (platform/ipc/IpcInbox.h), so a
// burst of progress never queues UI work behind it; every other notification is served, in
// order.
//
//   client->GetCmdMgr()->SetLatestWinsRule(&GUI::ProgressCoalescingKey);
#include <cstdint>

#include "ipc/IpcConverters.h"

namespace VurUrar {
namespace GUI {

// Non-zero for a notification that a newer one of the same key supersedes: the total progress
// (23205, one kind per progress type: the cloud listing, and each side's scan) and the total
// speed (23213).  0 for everything else.
uint64_t ProgressCoalescingKey(const ipc::MsgHead& head, const ipc::MsgBody& body);

}  // namespace GUI
}  // namespace VurUrar
