#pragma once
// The UI's events of the daemon link: one signal per daemon notification (23201-23219) and a few
// for the results of the delegate's own requests and the state of the daemon channel.  The
// delegate (DiskDelegate.h) derives from it; views and the tray subscribe through the delegate's
// singleton:
//
//   auto* d = VurUrar::GUI::CDiskDelegate::GetSingletonPtr();
//   m_conn = d->SubscribeOnNotifySyncState(
//       [this](const ipc::CNotifySyncStateReq& r) { OnSyncState(r); }, 0);
//
// Every slot runs on the UI thread (the notifications are served there), in ascending group order
// and in connection order within a group; a notification is answered after all of them returned.
// Keep the connection and disconnect it when the subscriber goes, or bind a slot that tracks its
// object (boost::signals2::trackable).
#include <boost/signals2/signal.hpp>
#include <boost/signals2/trackable.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "ipc/IpcStructs.h"
#include "ipc/KernelIpcStructs.h"
#include "ipc/ServerStructs.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CDiskEventCollection : public boost::signals2::trackable {
 public:
  template <typename... Args>
  using Event = boost::signals2::signal<void(Args...), boost::signals2::optional_last_value<void>,
                                        int>;

  CDiskEventCollection();
  virtual ~CDiskEventCollection();

#define TAVLEN_DISK_EVENT(Name, ...)                                                 \
 public:                                                                            \
  boost::signals2::connection SubscribeOn##Name(                                    \
      const Event<__VA_ARGS__>::slot_type& slot, int group) {                      \
    return m_##Name.connect(group, slot, boost::signals2::at_back);                 \
  }                                                                                 \
  Event<__VA_ARGS__> m_##Name;

  TAVLEN_DISK_EVENT(NotifySyncTaskBegin, const ipc::CNotifySyncTaskBeginReq&)      // 23201
  TAVLEN_DISK_EVENT(NotifySyncTaskEnd, const ipc::CNotifySyncTaskEndReq&)          // 23202
  TAVLEN_DISK_EVENT(NotifySyncStart, const ipc::CNotifySyncStartReq&)              // 23203
  TAVLEN_DISK_EVENT(NotifySyncStop, const ipc::CNotifySyncStopReq&)                // 23204
  TAVLEN_DISK_EVENT(NotifySyncTotalProgress, const ipc::CNotifySyncTotalProgressReq&)  // 23205
  TAVLEN_DISK_EVENT(NotifySyncTotalSpeed, const ipc::CNotifySyncTotalSpeedReq&)    // 23213
  TAVLEN_DISK_EVENT(NotifyNewsToMainFrame, const ipc::CNotifyNewsToMainFrameReq&)  // 23206
  TAVLEN_DISK_EVENT(NotifyMessage, const ipc::CNotifyMessageReq&)                  // 23207
  TAVLEN_DISK_EVENT(NotifySyncState, const ipc::CNotifySyncStateReq&)              // 23208
  TAVLEN_DISK_EVENT(NotifySyncStateChange, const ipc::CNotifySyncStateChangeReq&)  // (none)
  TAVLEN_DISK_EVENT(NotifyShowBubbleTip, const ipc::CNotifyShowBubbleTipReq&)      // 23210
  TAVLEN_DISK_EVENT(NotifyUpdateKyxLoginInfo, const ipc::CNotifyUpdateKyxLoginInfoReq&)  // 23211
  TAVLEN_DISK_EVENT(NotifySyncFileInfo, const ipc::CNotifySyncFileInfoReq&)        // 23212
  TAVLEN_DISK_EVENT(NotifyPush, const ipc::CNotifyPushReq&)                        // 23214
  TAVLEN_DISK_EVENT(NotifySyncInterrupt, const ipc::CNotifySyncInterruptReq&)      // 23215
  TAVLEN_DISK_EVENT(NotifySubDirInfo, const ipc::CNotifySubDirInfoReq&)            // 23216
  TAVLEN_DISK_EVENT(NotifyUserSpaceInfo, const ipc::CNotifyUserSpaceInfoReq&)      // 23217
  TAVLEN_DISK_EVENT(NotifySyncConflict, const ipc::CNotifySyncConflictReq&)        // 23218
  TAVLEN_DISK_EVENT(NotifyPlumaReport, const ipc::CNotifyPlumaReportReq&)          // 23219
  // The daemon channel's connection result (0 connected), from ConnectComplete.
  TAVLEN_DISK_EVENT(ConnectComplete, int)
  // A successful or failed user-information reply (22205).
  TAVLEN_DISK_EVENT(UserInfoGet, const tavlen::mobox::__tag_user_info_get_rsp&)
  // A failure code of the daemon link, from CallNotifyFailIPC.
  TAVLEN_DISK_EVENT(NotifyFailIPC, int)
  TAVLEN_DISK_EVENT(SyncTotalProgressGet, const ipc::CSyncTotalProgressGetRsp&)
  // The reply of 22226, when its result is 0.
  TAVLEN_DISK_EVENT(SyncIsPausedGet, const ipc::CIsSyncPausedRsp&)
  // Every reply of 22229, a failed send (-3) included.
  TAVLEN_DISK_EVENT(UserFeedBack, const ipc::CUserFeedBackReq&, const ipc::CUserFeedBackRsp&)

#undef TAVLEN_DISK_EVENT
};

}  // namespace GUI
}  // namespace VurUrar
