/*
 * Builds the key from the command and, for total progress, the progress type, so two waiting
 * messages share a key only when both agree.
 */
#include "TavlenFrontend/delegate/ProgressCoalescing.h"

namespace VurUrar {
namespace GUI {

namespace {

const uint32_t kNotifySyncTotalProgress = 23205;
const uint32_t kNotifySyncTotalSpeed = 23213;

// The command fills the high 32 bits, so kind 0 still gives a non-zero key and two commands cannot
// share one.
uint64_t KindKey(uint32_t cmd, uint32_t kind) { return (static_cast<uint64_t>(cmd) << 32) | kind; }

}  // namespace

uint64_t ProgressCoalescingKey(const ipc::MsgHead& head, const ipc::MsgBody& body) {
  switch (head.cmd()) {
    case kNotifySyncTotalProgress:
      return KindKey(head.cmd(),
                     body.reqmsg_body().GetExtension(ipc::IPCNotifySyncTotalProgressMsgReq_body)
                         .progress_type());
    case kNotifySyncTotalSpeed:
      return KindKey(head.cmd(), 0);
    default:
      return 0;
  }
}

}  // namespace GUI
}  // namespace VurUrar
