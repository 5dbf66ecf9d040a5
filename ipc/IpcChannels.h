/*
 * Ties command ids to their request and response types at compile time and groups them by channel
 * end. Code takes a proxy singleton, gets the manager from it and sends through one of the
 * manager's commands. As construction is what makes the singleton, a proxy has to be built before
 * anyone looks it up. The commands are built on a pointer to their manager, so a command must not
 * be used once the manager has gone. Server ends send notifications, while the client end sends
 * requests to the daemon.
 */
#pragma once
// The endpoints of the three channels, each a process-wide singleton made by its constructor,
// with the managers that hold the command objects of the ids they send.
//
//   daemon   CIpcTavlenDaemonServerProxy       -> CIpcTavlenDaemonServerMgr   (notifications)
//            CIpcTavlenDaemonShellServerProxy  -> CIpcTavlenDaemonShellServerMgr
//   UI       CIpcServerProxy                   -> CIpcServerMgr               (controller notices)
//            CIpcTavlenDaemonClientProxy       -> CIpcTavlenDaemonClientMgr   (requests to the
//            daemon)
//
// The named members serve the ids whose structures are in IpcStructs.h; for an id whose
// structures another library defines, use the manager's Member<IPCServerCMD<id, Req, Rsp>>()
// (or IPCClientCMD), made on first use.
#include <boost/shared_ptr.hpp>

#include "common/Singleton.h"
#include "ipc/IpcCommandTemplates.h"
#include "ipc/IpcConverters.h"
#include "ipc/IpcEndpointNames.h"
#include "ipc/KernelIpcConverters.h"
#include "platform/ipc/IpcProxy.h"

namespace VurUrar {

namespace ipccmd {
// Must stay equal to the id in the type of m_cmdQuit, which is written out separately as 22221.
// The client proxy passes this constant to its base, so changing one alone would leave the two
// disagreeing.
constexpr unsigned int kQuit = 22221;
}  // namespace ipccmd

// ---- daemon channel, server end ----------------------------------------------------------

class CIpcTavlenDaemonServerMgr : public CIpcServerMgrBase {
 public:
  // The base is built first, then the command members below in declaration order, so the pointer
  // they receive already leads to a finished base.
  CIpcTavlenDaemonServerMgr();
  ~CIpcTavlenDaemonServerMgr() override;

  // The template arguments are the id, the request and the response. The other end has to use the
  // same id with matching structures, and the compiler cannot check the two processes against each
  // other.
  IPCServerCMD<23201, ipc::CNotifySyncTaskBeginReq, ipc::CNotifySyncTaskBeginRsp>
      m_cmdNotifySyncTaskBegin{this};
  IPCServerCMD<23202, ipc::CNotifySyncTaskEndReq, ipc::CNotifySyncTaskEndRsp>
      m_cmdNotifySyncTaskEnd{this};
  IPCServerCMD<23204, ipc::CNotifySyncStopReq, ipc::CNotifySyncStopRsp> m_cmdNotifySyncStop{this};
  IPCServerCMD<23205, ipc::CNotifySyncTotalProgressReq, ipc::CNotifySyncTotalProgressRsp>
      m_cmdNotifySyncTotalProgress{this};
  IPCServerCMD<23208, ipc::CNotifySyncStateReq, ipc::CNotifySyncStateRsp> m_cmdNotifySyncState{
      this};
  IPCServerCMD<23212, ipc::CNotifySyncFileInfoReq, ipc::CNotifySyncFileInfoRsp>
      m_cmdNotifySyncFileInfo{this};
  IPCServerCMD<23214, ipc::CNotifyPushReq, ipc::CNotifyPushRsp> m_cmdNotifyPush{this};
  // The entries of its request are the DiffInfoMsg records that MakePatchDiffInfo and
  // MakeScanDiffInfo build; a planned '-', for example, goes out with diff_type 0 and option '-'.
  IPCServerCMD<23215, ipc::CNotifySyncInterruptReq, ipc::CNotifySyncInterruptRsp>
      m_cmdNotifySyncInterrupt{this};
  IPCServerCMD<23216, ipc::CNotifySubDirInfoReq, ipc::CNotifySubDirInfoRsp> m_cmdNotifySubDirInfo{
      this};
  IPCServerCMD<23219, ipc::CNotifyPlumaReportReq, ipc::CNotifyPlumaReportRsp>
      m_cmdNotifyPlumaReport{this};
  IPCServerCMD<23220, ipc::CNotifySyncPausedReq, ipc::CNotifySyncPausedRsp> m_cmdNotifySyncPaused{
      this};
};

class CIpcTavlenDaemonServerProxy : public CIpcServerProxyBase,
                                    public Singleton<CIpcTavlenDaemonServerProxy> {
 public:
  CIpcTavlenDaemonServerProxy();
  ~CIpcTavlenDaemonServerProxy() override;
  // Returns a copy of the pointer, so the caller shares ownership: a manager kept this way
  // outlives the proxy, and its destructor waits for the last holder. The concrete type makes the
  // named commands reachable without a cast.
  boost::shared_ptr<CIpcTavlenDaemonServerMgr> GetCmdMgr() const { return m_mgr; }

 private:
  // Private, so outside code cannot attach a manager of its own or give one manager to two
  // proxies.
  explicit CIpcTavlenDaemonServerProxy(const boost::shared_ptr<CIpcTavlenDaemonServerMgr>& mgr);
  boost::shared_ptr<CIpcTavlenDaemonServerMgr> m_mgr;
};

// ---- shell channel, server end -----------------------------------------------------------

class CIpcTavlenDaemonShellServerMgr : public CIpcServerMgrBase {
 public:
  // No named commands are declared for this channel, so an id sent on it gets its command object
  // from the manager's Member<>().
  CIpcTavlenDaemonShellServerMgr();
  ~CIpcTavlenDaemonShellServerMgr() override;
};

class CIpcTavlenDaemonShellServerProxy : public CIpcServerProxyBase,
                                         public Singleton<CIpcTavlenDaemonShellServerProxy> {
 public:
  CIpcTavlenDaemonShellServerProxy();
  ~CIpcTavlenDaemonShellServerProxy() override;
  boost::shared_ptr<CIpcTavlenDaemonShellServerMgr> GetCmdMgr() const { return m_mgr; }

 private:
  explicit CIpcTavlenDaemonShellServerProxy(
      const boost::shared_ptr<CIpcTavlenDaemonShellServerMgr>& mgr);
  boost::shared_ptr<CIpcTavlenDaemonShellServerMgr> m_mgr;
};

// ---- UI channel, server end (in the UI process) ------------------------------------------

class CIpcServerMgr : public CIpcServerMgrBase {
 public:
  // Unlike the two managers above, this one lives in the UI process and uses the UI endpoint
  // names, so its notices do not travel on the daemon channel.
  CIpcServerMgr();
  ~CIpcServerMgr() override;

  // The UI's notices to the controller, sent one-way.
  IPCServerCMD<21201, ipc::CControlNotifySyncTaskBeginReq, ipc::CControlNotifySyncTaskBeginRsp>
      m_cmdControlNotifySyncTaskBegin{this};
  IPCServerCMD<21202, ipc::CControlNotifySyncTaskEndReq, ipc::CControlNotifySyncTaskEndRsp>
      m_cmdControlNotifySyncTaskEnd{this};
  IPCServerCMD<21203, ipc::CControlNotifySyncStartReq, ipc::CControlNotifySyncStartRsp>
      m_cmdControlNotifySyncStart{this};
  IPCServerCMD<21204, ipc::CControlNotifySyncStopReq, ipc::CControlNotifySyncStopRsp>
      m_cmdControlNotifySyncStop{this};
  IPCServerCMD<21205, ipc::CControlNotifySubDirInfoReq, ipc::CControlNotifySubDirInfoRsp>
      m_cmdControlNotifySubDirInfo{this};
};

class CIpcServerProxy : public CIpcServerProxyBase, public Singleton<CIpcServerProxy> {
 public:
  CIpcServerProxy();
  ~CIpcServerProxy() override;
  boost::shared_ptr<CIpcServerMgr> GetCmdMgr() const { return m_mgr; }

 private:
  explicit CIpcServerProxy(const boost::shared_ptr<CIpcServerMgr>& mgr);
  boost::shared_ptr<CIpcServerMgr> m_mgr;
};

// ---- daemon channel, client end (in the UI process) --------------------------------------

class CIpcTavlenDaemonClientMgr : public CIpcClientMgrBase,
                                  public Singleton<CIpcTavlenDaemonClientMgr> {
 public:
  // This manager is a Singleton as well as its proxy, unlike the server managers. The proxy's
  // public constructor makes it, so code that builds one separately ends up with a second manager
  // beside the proxy's.
  CIpcTavlenDaemonClientMgr();
  ~CIpcTavlenDaemonClientMgr() override;

  IPCClientCMD<22201, ipc::CProxyChangeReq, ipc::CProxyChangeRsp> m_cmdProxyChange{this};
  IPCClientCMD<22202, ipc::CLyrnLoginReq, ipc::CLyrnLoginRsp> m_cmdLyrnLogin{this};
  IPCClientCMD<22203, ipc::CSecondPswQueryReq, ipc::CSecondPswQueryRsp> m_cmdSecondPswQuery{this};
  IPCClientCMD<22204, ipc::CSecondPswVerifyReq, ipc::CSecondPswVerifyRsp> m_cmdSecondPswVerify{
      this};
  IPCClientCMD<22205, ipc::CUserInfoGetReq, tavlen::mobox::__tag_user_info_get_rsp>
      m_cmdUserInfoGet{this};
  // The numbering skips 22206, the directory listing: that id has no named member in this class,
  // so its command object has to come from Member<>().
  IPCClientCMD<22207, ipc::CSignatureUpdateReq, ipc::CSignatureUpdateRsp> m_cmdSignatureUpdate{
      this};
  IPCClientCMD<22211, tavlen::mozz::__TagMozzProxyClientReq, tavlen::mozz::__TagMozzProxyClientRsp>
      m_cmdMozzProxyClient{this};
  IPCClientCMD<22212, ipc::CSyncStartReq, ipc::CSyncStartRsp> m_cmdSyncStart{this};
  IPCClientCMD<22213, ipc::CSyncStartImmediatelyReq, ipc::CSyncStartImmediatelyRsp>
      m_cmdSyncStartImmediately{this};
  IPCClientCMD<22214, ipc::CSyncPauseReq, ipc::CSyncPauseRsp> m_cmdSyncPause{this};
  IPCClientCMD<22215, ipc::CSyncResumeReq, ipc::CSyncResumeRsp> m_cmdSyncResume{this};
  IPCClientCMD<22216, ipc::CSyncStopReq, ipc::CSyncStopRsp> m_cmdSyncStop{this};
  IPCClientCMD<22218, ipc::CSyncFilterSetReq, ipc::CSyncFilterSetRsp> m_cmdSyncFilterSet{this};
  IPCClientCMD<22219, ipc::CSyncPathChangeReq, ipc::CSyncPathChangeRsp> m_cmdSyncPathChange{this};
  IPCClientCMD<22220, ipc::CDeviceArrivalReq, ipc::CDeviceArrivalRsp> m_cmdDeviceArrival{this};
  IPCClientCMD<22221, ipc::CQuitReq, ipc::CQuitRsp> m_cmdQuit{this};
  IPCClientCMD<22222, ipc::CKyxLoginTicketGetReq, ipc::CKyxLoginTicketGetRsp>
      m_cmdKyxLoginTicketGet{this};
  IPCClientCMD<22226, ipc::CIsSyncPausedReq, ipc::CIsSyncPausedRsp> m_cmdIsSyncPaused{this};
  // Both structures come from NetAPI instead of ipc, so a change to those types also changes what
  // crosses this channel.
  IPCClientCMD<22227, NetAPI::CConfigGetReq, NetAPI::CConfigGetRsp> m_cmdConfigGet{this};
  IPCClientCMD<22228, tavlen::mobox::__tag_sync_dir_create_req,
               tavlen::mobox::__tag_sync_dir_create_rsp>
      m_cmdSyncDirCreate{this};
  IPCClientCMD<22229, ipc::CUserFeedBackReq, ipc::CUserFeedBackRsp> m_cmdUserFeedBack{this};
  IPCClientCMD<22230, ipc::CCheckAliveReq, ipc::CCheckAliveRsp> m_cmdCheckAlive{this};
  // Goes from the UI to the daemon, opposite to notification 23215. It is an exchange of its own
  // and not that notification's response, whose type is CNotifySyncInterruptRsp.
  IPCClientCMD<22231, ipc::CSyncInterruptResultReq, ipc::CSyncInterruptResultRsp>
      m_cmdSyncInterruptResult{this};
  IPCClientCMD<22232, ipc::CFetchSubDirPathsReq, ipc::CFetchSubDirPathsRsp> m_cmdFetchSubDirPaths{
      this};
  IPCClientCMD<22233, ipc::CFilterPathInfoReq, ipc::CFilterPathInfoRsp> m_cmdFilterPathInfo{this};
  IPCClientCMD<22234, ipc::CResetSyncReq, ipc::CResetSyncRsp> m_cmdResetSync{this};
  IPCClientCMD<22236, ipc::CDeleteHistoryReq, ipc::CDeleteHistoryRsp> m_cmdDeleteHistory{this};
  IPCClientCMD<22237, NetAPI::CCloudConfigSetReq, NetAPI::CCloudConfigSetRsp> m_cmdCloudConfigSet{
      this};
  IPCClientCMD<22238, NetAPI::CCloudConfigGetReq, NetAPI::CCloudConfigGetRsp> m_cmdCloudConfigGet{
      this};
  IPCClientCMD<22239, tavlen::act::__tag_act_get_notion_req, tavlen::act::__tag_act_get_notion_rsp>
      m_cmdActGetNotion{this};
  IPCClientCMD<22240, tavlen::act::__tag_act_close_yellow_bar_req,
               tavlen::act::__tag_act_close_yellow_bar_rsp>
      m_cmdActCloseYellowBar{this};
  IPCClientCMD<22241, tavlen::mobox::__tag_get_stash_info_req,
               tavlen::mobox::__tag_get_stash_info_rsp>
      m_cmdGetStashInfo{this};
  // Declared last, so it is the first command destroyed; the manager's destructor body has already
  // called Shutdown() by then. New members placed after it get the same order.
  IPCClientCMD<22250, ipc::CAdjustTransportTaskReq, ipc::CAdjustTransportTaskRsp>
      m_cmdAdjustTransportTask{this};
};

class CIpcTavlenDaemonClientProxy : public CIpcClientProxyBase,
                                    public Singleton<CIpcTavlenDaemonClientProxy> {
 public:
  CIpcTavlenDaemonClientProxy();
  ~CIpcTavlenDaemonClientProxy() override;
  boost::shared_ptr<CIpcTavlenDaemonClientMgr> GetCmdMgr() const { return m_mgr; }

 private:
  explicit CIpcTavlenDaemonClientProxy(const boost::shared_ptr<CIpcTavlenDaemonClientMgr>& mgr);
  boost::shared_ptr<CIpcTavlenDaemonClientMgr> m_mgr;
};

}  // namespace VurUrar
