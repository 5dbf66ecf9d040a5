#pragma once
// Sending a notification to the UI over the daemon channel: the request is copied and posted to
// the channel manager's thread, which packs and sends it; fire and forget, from any thread.  A
// notification raised while the daemon channel does not exist, or has nobody connected, is
// dropped.
//
//   ipc::CNotifySyncStateReq state;
//   state.sync_state = 10;
//   notify::Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySyncState, state);
#include "ipc/IpcChannels.h"

namespace VurUrar {
namespace notify {

template <typename Member, typename Req>
void Send(Member CIpcTavlenDaemonServerMgr::*member, const Req& request) {
  CIpcTavlenDaemonServerProxy* proxy = CIpcTavlenDaemonServerProxy::GetSingletonPtr();
  if (!proxy) return;
  boost::shared_ptr<CIpcTavlenDaemonServerMgr> mgr = proxy->GetCmdMgr();
  if (mgr) ((*mgr).*member)(request);
}

// The same, awaiting the UI's answer: onAnswer runs once with it on the channel's reply loop.
template <typename Member, typename Req, typename Slot>
void SendForAnswer(Member CIpcTavlenDaemonServerMgr::*member, const Req& request,
                   const Slot& onAnswer) {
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
inline void FileInfo(const ipc::CNotifySyncFileInfoReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySyncFileInfo, r);
}
inline void Push(const ipc::CNotifyPushReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifyPush, r);
}
inline void Interrupt(const ipc::CNotifySyncInterruptReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySyncInterrupt, r);
}
inline void SubDirInfo(const ipc::CNotifySubDirInfoReq& r) {
  Send(&CIpcTavlenDaemonServerMgr::m_cmdNotifySubDirInfo, r);
}

}  // namespace notify
}  // namespace VurUrar
