#pragma once
// The UI library's one link to the daemon and to the outside controller: a singleton that the
// host constructs on its UI thread with its UI loop, after the IPC endpoints, and destroys on the
// same thread before them (platform/deskhost):
//
//   new CIpcServerProxy; new CIpcTavlenDaemonClientProxy;           // the endpoints first
//   daemonClient->GetCmdMgr()->SetReplyLoop(uiLoop);                 // replies on the UI loop
//   auto* delegate = new VurUrar::GUI::CDiskDelegate(uiLoop.get());
//   VurUrar::CTavlenMirror::GetSingleton().Startup(uiLoop.get());   // the UI worker
//   ... run the UI loop ...
//   delete delegate;                                                 // then the endpoints
//
// Requests that reach the UI (the controller's 20201-20208 on the UI channel, the daemon's
// notifications 23201-23219) are built and served on the UI loop by the two command factories
// (CommandFactories.h); the notifications become the events of CDiskEventCollection.  Requests to
// the daemon are the command objects of CIpcTavlenDaemonClientMgr (ipc/IpcChannels.h); their
// replies come back to the delegate's handlers on the UI loop.
//
// Test and host seams (static, process-wide):
//   SetShowViewHandler   how a notice view is shown (the host routes it to its view registry);
//                        the quit notice goes to "VurUrarMain@notifyView" through it
//   SetLivenessClock     the millisecond clock of the liveness check's quick-check count
//   SetLoginRelay        the login manager's handlers of the controller's login and quit
#include <functional>
#include <map>
#include <memory>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/delegate/DiskEventCollection.h"
#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/runtime/CommonCommand.h"
#include "TavlenFrontend/runtime/MiniTimer.h"
#include "base/MessageLoop.h"
#include "common/Command.h"
#include "common/Singleton.h"
#include "ipc/IpcStructs.h"
#include "ipc/KernelIpcStructs.h"
#include "platform/ipc/IpcCommand.h"
#include "platform/win/kernel_object.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {

class CVersionMgr;
class CTavlenFrontendCommandFactory1;
class CTavlenFrontendCommandFactory2;

namespace GUI {

enum EnWorkMode { WORK_MODE_NORMAL = 0, WORK_MODE_TEST = 1 };

class TAVLEN_FRONTEND_EXPORT CDiskDelegate : public Singleton<CDiskDelegate>,
                                            public CDiskEventCollection {
 public:
  static const unsigned int m_iRetryQueryDirsInfoTimer = 1001;

  typedef std::function<void(const CZentStringW& viewId, int showCmd, IZentData* param)>
      ShowViewHandler;

  explicit CDiskDelegate(CMessageLoopUI* uiLoop);
  ~CDiskDelegate() override;
  CDiskDelegate(const CDiskDelegate&) = delete;
  CDiskDelegate& operator=(const CDiskDelegate&) = delete;

  // ---- the delegate's own events ----------------------------------------------------------
#define TAVLEN_DELEGATE_EVENT(Name, ...)                                              \
 public:                                                                             \
  boost::signals2::connection SubscribeOn##Name(const Event<__VA_ARGS__>::slot_type& slot, \
                                                int group) {                         \
    return m_##Name.connect(group, slot, boost::signals2::at_back);                  \
  }                                                                                  \
  Event<__VA_ARGS__> m_##Name;

  TAVLEN_DELEGATE_EVENT(SyncStart, const ipc::CSyncStartRsp&)
  TAVLEN_DELEGATE_EVENT(IPCLoginComplete, int)
  TAVLEN_DELEGATE_EVENT(IPCControlSyncStartComplete, int)
  TAVLEN_DELEGATE_EVENT(IPCControlSyncStopComplete, int)
  TAVLEN_DELEGATE_EVENT(IPCControlHasSyncedComplete, ipc::CControlHasSyncedRsp&)
  TAVLEN_DELEGATE_EVENT(IPCControlQuitComplete, int)
  TAVLEN_DELEGATE_EVENT(IPCControlFetchSubDirPathsComplete, int)
  TAVLEN_DELEGATE_EVENT(IPCControlNotifySubDirComplete, ipc::CControlNotifySubDirInfoReq&)
  TAVLEN_DELEGATE_EVENT(IPCControlUserInfoGetComplete, tavlen::mobox::__tag_user_info_get_rsp&)
  TAVLEN_DELEGATE_EVENT(IPCControlUserSyncPathChangeComplete, int)
  TAVLEN_DELEGATE_EVENT(NetStatusChanged, int)
  TAVLEN_DELEGATE_EVENT(ServerSyncModeChanged, int)
  TAVLEN_DELEGATE_EVENT(UserConfigPushGetComplete)
  TAVLEN_DELEGATE_EVENT(CloudConfigGetComplete, const NetAPI::CCloudConfigGetReq&,
                        const NetAPI::CCloudConfigGetRsp&)
  TAVLEN_DELEGATE_EVENT(ActGetNotionComplete, const tavlen::act::__tag_act_get_notion_rsp&)
#undef TAVLEN_DELEGATE_EVENT

 public:
  // ---- small state ----------------------------------------------------------------------------
  void CallIPCLoginComplete(int code) { m_IPCLoginComplete(code); }
  void CallNotifyFailIPC(int code) { m_NotifyFailIPC(code); }
  int GetDaemonFailed() const { return m_daemonFailed; }
  void SetDaemonFailed(int failed) { m_daemonFailed = failed; }
  void SetInDebug(EnWorkMode mode) { m_workMode = mode; }
  EnWorkMode GetWorkMode() const { return m_workMode; }
  void OnCreateSyncInitialed(int value) { m_syncInitialed = value; }
  void SetUserConfigPush(int value) { m_userConfigPush = value; }
  void SetUserConfigCleanInfo(int value) { m_userConfigCleanInfo = value; }
  CMessageLoopUI* GetUiLoop() const { return m_uiLoop; }
  const tavlen::mobox::__tag_user_info_get_rsp& GetLastUserInfo() const { return m_userInfo; }

  // ---- requests that reach the UI (any thread) ---------------------------------------------
  // Build the serving command on the UI loop (factory 1 for the UI channel, factory 2 for the
  // daemon channel); from another thread the request is re-posted to the UI loop and served
  // there (an unknown id answered -2 from there), and the call returns a stand-in command that
  // ends at once without answering.
  boost::shared_ptr<CCommand> OnServerPBReqCallBack(const PBReplySlot& reply,
                                                    const ipc::MsgHead& head,
                                                    const ipc::MsgBody& body);
  boost::shared_ptr<CCommand> OnClientPBReqCallBack(const PBReplySlot& reply,
                                                    const ipc::MsgHead& head,
                                                    const ipc::MsgBody& body);
  // The UI channel's trace log (only with the trace marker file).
  void OnLogSendIPCCmd(const CZentStringW& text, int level, int command);

  // ---- the daemon's liveness ------------------------------------------------------------------
  // False at once when no daemon holds its instance lock; otherwise sends 22230 and turns a
  // nested UI loop until the reply says alive or timeoutMs passed.  Five quick checks in a row
  // (less than 5000 ms apart) set the daemon-failed flag and post the quit task.
  bool IsDeamonStillAlive(unsigned long timeoutMs);
  // The host's daemon-channel connection result; fires ConnectComplete.
  void ConnectComplete(int result);

  // ---- UI work carried to the UI loop ---------------------------------------------------------
  void OnUICommand(const boost::shared_ptr<CCommonCommand>& command);

  // ---- the controller's commands (completion slots; each returns the slot's connection) -----
  boost::signals2::connection CallLogin(const ipc::CLoginReq& req,
                                        const Event<int>::slot_type& slot);
  boost::signals2::connection CallControlSyncStart(const ipc::CControlSyncStartReq& req,
                                                   const Event<int>::slot_type& slot);
  boost::signals2::connection CallControlSyncStop(const ipc::CControlSyncStopReq& req,
                                                  const Event<int>::slot_type& slot);
  boost::signals2::connection CallControlHasSynced(
      const ipc::CControlHasSyncedReq& req,
      const Event<ipc::CControlHasSyncedRsp&>::slot_type& slot);
  boost::signals2::connection CallControlQuit(const ipc::CControlQuitReq& req,
                                              const Event<int>::slot_type& slot);
  boost::signals2::connection CallControlFetchSubDirPaths(
      const ipc::CControlFetchSubDirPathsReq& req, const Event<int>::slot_type& slot);
  boost::signals2::connection CallControlUserInfoGet(
      const ipc::CControlUserInfoGetReq& req,
      const Event<tavlen::mobox::__tag_user_info_get_rsp&>::slot_type& slot);
  boost::signals2::connection CallControlUserSyncPathChange(
      const ipc::CControlUserSyncPathChangeReq& req, const Event<int>::slot_type& slot);

  // ---- notifications that pass through the delegate -------------------------------------------
  void CallNotifySyncInterrupt(const ipc::CNotifySyncInterruptReq& req);
  void CallNotifySyncConflict(const ipc::CNotifySyncConflictReq& req);
  void CallNotifyPlumaReport(const ipc::CNotifyPlumaReportReq& req);

  // ---- requests to the daemon -----------------------------------------------------------------
  void SyncCheckAlive();
  void UserInfoGet();
  void SyncStart(int64_t syncTimes);
  void SyncStop(uint32_t option);
  void FetchSubDirInfo(const ipc::CFetchSubDirPathsReq& req);
  // One-way quit (22221).
  void QuitDaemon();

  // ---- seams --------------------------------------------------------------------------------
  static void SetShowViewHandler(const ShowViewHandler& handler);
  static void SetLivenessClock(const std::function<long()>& clockMs);
  static void SetLoginRelay(const std::function<void(const ipc::CLoginReq&)>& login,
                            const std::function<void(const ipc::CControlQuitReq&)>& quit);
  // Shows a view through the installed handler (nothing without one).
  static void ShowView(const CZentStringW& viewId, int showCmd, IZentData* param);

  // Empty bodies: parts of the interface nothing fills.
  void QuerySyncRunningState() {}
  void QuerySyncSpeedState() {}
  void StopSyncForcibly() {}
  void SyncTotalProgressGet() {}

 protected:
  void OnCheckAliveComplete(const ipc::CCheckAliveReq& req, const ipc::CCheckAliveRsp& rsp);
  void OnUserInfoGetComplete(const ipc::CUserInfoGetReq& req,
                             const tavlen::mobox::__tag_user_info_get_rsp& rsp);
  void OnSyncStartComplete(const ipc::CSyncStartReq& req, const ipc::CSyncStartRsp& rsp);

 private:
  class CommonCommandTask;
  class CallPBReqCallBackTask;
  class CQuitMainThreadTask;

  boost::shared_ptr<CCommand> ServeOnUiLoop(bool uiChannel, const PBReplySlot& reply,
                                            const ipc::MsgHead& head, const ipc::MsgBody& body);
  // The delegate's relays to the controller in the test work mode.
  void OnNotifySyncTaskBegin(const ipc::CNotifySyncTaskBeginReq& req);
  void OnNotifySyncTaskEnd(const ipc::CNotifySyncTaskEndReq& req);
  void OnNotifySyncStart(const ipc::CNotifySyncStartReq& req);
  void OnNotifySyncStop(const ipc::CNotifySyncStopReq& req);
  void OnNotifySyncInterrupt(const ipc::CNotifySyncInterruptReq&) {}
  void OnControlNotifySubDirInfo(const ipc::CNotifySubDirInfoReq& req);

  boost::signals2::connection m_traceConnection;
  std::map<int, CZentStringW> m_commandNames;
  int m_traceSwitch = 0;
  CMessageLoopUI* m_uiLoop;
  std::shared_ptr<CTavlenFrontendCommandFactory1> m_factory1;
  std::shared_ptr<CTavlenFrontendCommandFactory2> m_factory2;
  CMiniTimer m_userInfoTimer;
  EnWorkMode m_workMode = WORK_MODE_NORMAL;
  int m_syncInitialed = 0;
  int m_userConfigPush = 0;
  int m_userConfigCleanInfo = 0;
  tavlen::mobox::__tag_user_info_get_rsp m_userInfo;
  std::shared_ptr<CVersionMgr> m_versionMgr;
  HANDLE m_aliveEvent = nullptr;
  int m_daemonFailed = 0;
};

}  // namespace GUI
}  // namespace VurUrar
