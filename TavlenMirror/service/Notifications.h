#pragma once
// Sending a notification to the UI over the daemon channel: the request is copied and posted to
// the channel manager's thread, which packs and sends it; fire and forget, from any thread.  A
// notification raised while the daemon channel does not exist, or has nobody connected, is
// dropped.
//
//   ipc::CNotifySyncStateReq state;
//   state.sync_state = 10;
//   notify::Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySyncState, state);
//
// Per-file notifications (23212) come several times for each file of a run, from the engine's
// transfer threads.  They gather for up to FileInfoWindowMs and leave together, in the order
// they came: one wake-up of the channel's thread for the lot instead of one each.  A file's
// progress that a later notice of the same file (its next progress or its result) finds still
// waiting is dropped; results are never dropped.  Every other notification first sends what is
// waiting, so the UI sees a run's files before the run's end.
#include <functional>

#include "ipc/IpcChannels.h"
#include "mirror_export.h"

namespace VurUrar {
namespace notify {

// Sends the waiting per-file notifications now, in their order (any thread).
TAVLEN_MIRROR_EXPORT void FlushFileInfo();
// How long per-file notifications may wait; tests lengthen it to see what gathers.
TAVLEN_MIRROR_EXPORT void SetFileInfoWindowMs(int ms);
TAVLEN_MIRROR_EXPORT int FileInfoWindowMs();

template <typename Member, typename Req>
void SendNow(Member CIpcTavlenDaemonServerMgr::*member, const Req& request) {
  CIpcTavlenDaemonServerProxy* proxy = CIpcTavlenDaemonServerProxy::GetSingletonPtr();
  if (!proxy) return;
  boost::shared_ptr<CIpcTavlenDaemonServerMgr> mgr = proxy->GetCmdMgr();
  if (mgr) ((*mgr).*member)(request);
}

template <typename Member, typename Req>
void Send(Member CIpcTavlenDaemonServerMgr::*member, const Req& request) {
  FlushFileInfo();
  SendNow(member, request);
}

// The same, awaiting the UI's answer: onAnswer runs once with it on the channel's reply loop.
template <typename Member, typename Req, typename Slot>
void SendForAnswer(Member CIpcTavlenDaemonServerMgr::*member, const Req& request,
                   const Slot& onAnswer) {
  FlushFileInfo();
  CIpcTavlenDaemonServerProxy* proxy = CIpcTavlenDaemonServerProxy::GetSingletonPtr();
  if (!proxy) return;
  boost::shared_ptr<CIpcTavlenDaemonServerMgr> mgr = proxy->GetCmdMgr();
  if (mgr) ((*mgr).*member)(request, onAnswer);
}

inline void SyncState(const ipc::CNotifySyncStateReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySyncState, r);
}
inline void TaskBegin(const ipc::CNotifySyncTaskBeginReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySyncTaskBegin, r);
}
inline void TaskEnd(const ipc::CNotifySyncTaskEndReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySyncTaskEnd, r);
}
inline void Stop(const ipc::CNotifySyncStopReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySyncStop, r);
}
inline void Progress(const ipc::CNotifySyncTotalProgressReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySyncTotalProgress, r);
}
// The progress of one file: replaces that file's progress still waiting.
TAVLEN_MIRROR_EXPORT void FileProgress(const ipc::CNotifySyncFileInfoReq& r);
// The result of one file: replaces that file's progress still waiting, and is always sent.
TAVLEN_MIRROR_EXPORT void FileInfo(const ipc::CNotifySyncFileInfoReq& r);
inline void Push(const ipc::CNotifyPushReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifyPush, r);
}
inline void Interrupt(const ipc::CNotifySyncInterruptReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySyncInterrupt, r);
}
inline void Paused(const ipc::CNotifySyncPausedReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySyncPaused, r);
}
// A balloon tip for the tray (23210).
inline void BubbleTip(const ipc::CNotifyShowBubbleTipReq& r) {
  FlushFileInfo();
  CIpcTavlenDaemonServerProxy* proxy = CIpcTavlenDaemonServerProxy::GetSingletonPtr();
  if (!proxy) return;
  boost::shared_ptr<CIpcTavlenDaemonServerMgr> mgr = proxy->GetCmdMgr();
  if (mgr)
    mgr->Member<IPCServerCMD<23210, ipc::CNotifyShowBubbleTipReq, ipc::CNotifyShowBubbleTipRsp>>()(
        r);
}
inline void SubDirInfo(const ipc::CNotifySubDirInfoReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySubDirInfo, r);
}

}  // namespace notify
}  // namespace VurUrar
