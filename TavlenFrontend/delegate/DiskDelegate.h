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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>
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
  // 23208's state when the daemon was given a folder (22219).
  static const uint64_t kFolderGivenState = 10;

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
  TAVLEN_DELEGATE_EVENT(SyncStateGet, const ipc::CSyncStateGetRsp&)
  // The daemon refused the stored folder and this process synced none before: the main window
  // offers the choice again.
  TAVLEN_DELEGATE_EVENT(SyncFolderRefused, const std::wstring&)
  // Another start gave the daemon this folder while the UI showed another: the folder is stored
  // as the one synced, and the windows that name it show it.
  TAVLEN_DELEGATE_EVENT(SyncFolderFollowed, const std::wstring&)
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

  // ---- requests to the daemon: sync folder, filters, run control (DelegateRequests.cpp) ----
  // Each posts its request and returns; the reply comes back to the handler named beside it on
  // the UI loop.  Nothing is sent while no daemon-channel client exists.
  //
  // The start-up chain after sign-in: StartOmbrix (or SyncPathChange()) sends the selection and
  // settings (22233); its reply sends the sync folder (22219); that reply starts the sync (22212,
  // SyncStart event), posts the start-up command and sends message 13 on the bus.
  void StartOmbrix();
  // 22233 from the selective-sync store, the wildcards and the configuration centre; the
  // server-sync-path-changed flag is reported once and cleared.
  void SyncPathChange();
  // 22219: the old and the new sync folder with the account's directory keys (nothing is sent
  // for a sync mode other than 0 or 1).
  void SyncPathChange(const CZentStringW& oldPath, const CZentStringW& newPath);
  // 22218 from the option "UnSyncPaths", or from a "|"-separated list of "\<root>\..." paths.
  void SyncFilterSet();
  void SyncFilterSet(CZentStringW paths);
  // One-way quit (22221) after the sync folder, the selection or the wildcards changed.
  void UserSyncPathChange();
  void WildcardsOptionChange();

  void SyncStartImmediately();                    // 22213
  void SyncPause();                               // 22214
  void SyncResume();                              // 22215
  // 22231 one-way; false also raises SyncIsPausedGet at once with is_sync_paused 1.
  void SyncInterruptCallBack(bool goOn);
  void SyncIsPausedGet();                         // 22226 -> SyncIsPausedGet event (result 0)
  // 22217 -> SyncStateGet event (result 0): whether a sync waits for an answer to a large
  // change (with the change), the pause and the run under way.  What the
  // link may have missed: asked at the end of the start-up chain (every start and reconnect of
  // the daemon link), when the link was told it missed notices, and by every control that
  // starts or continues the sync.
  void SyncStateGet();
  // The daemon link was told that `missed` notices were dropped while the UI did not read.
  void OnNoticesMissed(uint64_t missed);
  void UserInfoGetInterval();                     // 22205, stores the answer quietly
  void SyncUserFeedBack(ipc::CUserFeedBackReq req);  // 22229 -> UserFeedBack event
  // Raises ServerSyncModeChanged with the mode; sends nothing.
  void ServerSyncModeChanged(int mode);

  void ActCloseYellowBarRequest(int id);          // 22240
  void ActGetNotionRequest();                     // 22239 -> ActGetNotionComplete (3 retries on -3)
  void CloudConfigGetRequest();                   // 22238 -> CloudConfigGetComplete (3 retries)
  void CloudConfigSetRequest();                   // 22237, the service terms agreed
  void ConfigGet();                               // 22227 (sign-in; notice after 3 failures)
  void DeviceArrival(unsigned long action, unsigned long mask);  // 22220
  // 22232 with the account's main key; retried each second while the send fails.  The listing
  // arrives as the NotifySubDirInfo event.
  void QueryDirInfo(CZentStringW path, int type);
  void FilterPathInfo(const std::vector<std::string>& paths);  // 22233 one-way
  typedef boost::function<void(const tavlen::mobox::__tag_get_stash_info_req&,
                               const tavlen::mobox::__tag_get_stash_info_rsp&)>
      StashInfoSlot;
  void GetStashInfo(const StashInfoSlot& slot);  // 22241, the reply to the caller's slot
  typedef boost::function<void(const tavlen::mobox::__tag_sync_dir_create_req&,
                               const tavlen::mobox::__tag_sync_dir_create_rsp&)>
      CreateSyncDirSlot;
  void OnCreateSyncDir(const CreateSyncDirSlot& slot);  // 22228, the reply to the caller's slot
  void LagDownloadTaskRequest(const std::string& id);   // 22250
  void NotifyProxyChange();                       // 22201 one-way, the current proxy option
  void ResetSyncInfo();                           // 22234; success quits the daemon
  // The version manager's update check (0 asked for by the user, 1 periodic); nothing without one.
  void CheckForUpdate(int requestType);
  // Network up: starts a waiting sync (not paused, start-up complete); down: stops it (22216
  // option 1).  Then NetStatusChanged.
  void NotifyNetworkConnectStatus(int connected);
  void QuerySyncFolderLocal();

  // The sync-folder chain with the created folder's information (a slot for OnCreateSyncDir).
  void OnCreateSyncDirComplete(const tavlen::mobox::__tag_sync_dir_create_req& req,
                               const tavlen::mobox::__tag_sync_dir_create_rsp& rsp);

  // Where the sign-in goes on after the configuration reply, and how the UI quits after the
  // configuration notice's OK; the login manager installs both.
  static void SetLoginSteps(const std::function<void()>& configGetComplete,
                            const std::function<void()>& quitOmbrix);
  // How retry tasks are posted with their delay (tests run them at once and see the delay).
  typedef std::function<void(CTask* task, int delayMs)> DelayedPoster;
  static void SetDelayedPoster(const DelayedPoster& poster);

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
  void OnUserInfoIntervalComplete(const ipc::CUserInfoGetReq& req,
                                  const tavlen::mobox::__tag_user_info_get_rsp& rsp);
  void OnFilterPathComplete(const ipc::CFilterPathInfoReq& req, const ipc::CFilterPathInfoRsp& rsp);
  void OnSyncPathChangeComplete(ipc::CSyncPathChangeReq req, const ipc::CSyncPathChangeRsp& rsp);
  void OnSyncFilterSetComplete(ipc::CSyncFilterSetReq, const ipc::CSyncFilterSetRsp&) {}
  void OnSyncIsPausedGet(const ipc::CIsSyncPausedReq& req, const ipc::CIsSyncPausedRsp& rsp);
  void OnSyncStateGet(const ipc::CSyncStateGetReq& req, const ipc::CSyncStateGetRsp& rsp);
  void OnUserFeedBackComplete(const ipc::CUserFeedBackReq& req, const ipc::CUserFeedBackRsp& rsp);
  void OnActGetNotionComplete(const tavlen::act::__tag_act_get_notion_req& req,
                              const tavlen::act::__tag_act_get_notion_rsp& rsp);
  void OnCloudConfigGetComplete(const NetAPI::CCloudConfigGetReq& req,
                                const NetAPI::CCloudConfigGetRsp& rsp);
  void OnConfigGetComplete(const NetAPI::CConfigGetReq& req, const NetAPI::CConfigGetRsp& rsp);
  void OnFetchDirInfoComplete(const ipc::CFetchSubDirPathsReq& req,
                              const ipc::CFetchSubDirPathsRsp& rsp);
  void OnResetSyncInfoComplete(const ipc::CResetSyncReq& req, const ipc::CResetSyncRsp& rsp);
  // Continues the chain with the configured sync folder (22219).
  void ContinueWithSyncFolder();
  // 22219 answered 148 for `refused` (the daemon's line in `line`, logged).
  void OnSyncFolderRefused(const std::wstring& refused, const std::string& line);
  // The daemon's state names `folder`, other than the one it took for this process: another
  // start (`tavlenctl start OTHER`) gave it that folder.  The UI follows it; the notice's text
  // is returned (empty when the folder is the one taken, or none is known).
  std::wstring FollowDaemonFolder(const std::string& folder);
  // The daemon's words for the files its starts set aside (the state's kept_tip): said once as
  // the tray's balloon while they are new to this process; nothing while they hold nothing.
  void SayKeptFiles(const std::string& tip);
  // The notice of a folder refused or followed, with its one 确认 (the notice view's loop).
  void ShowFolderNotice(const std::wstring& tips);

 public:
  // The user-information failures are counted for the life of the process; tests start again.
  static void ForgetUserInfoFailures();

 private:
  // The chat-app account's login ticket, kept fresh while signed in with it: armed by a
  // successful user-information reply, it asks at once and then every kTicketIntervalMs (22222).
  static constexpr uint32_t kTicketIntervalMs = 60000;
  void ArmTicketRefresh();
  void OnTimerKyxLoginTicketGet();
  void OnKyxLoginTicketGetComplete(const ipc::CKyxLoginTicketGetReq& req,
                                   const ipc::CKyxLoginTicketGetRsp& rsp);

 private:
  class CommonCommandTask;
  class CallPBReqCallBackTask;
  class CQuitMainThreadTask;
  class CRetryTask;
  static void PostDelayed(CTask* task, int delayMs);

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
  boost::signals2::scoped_connection m_noticesMissed;
  std::map<int, CZentStringW> m_commandNames;
  int m_traceSwitch = 0;
  CMessageLoopUI* m_uiLoop;
  std::shared_ptr<CTavlenFrontendCommandFactory1> m_factory1;
  std::shared_ptr<CTavlenFrontendCommandFactory2> m_factory2;
  CMiniTimer m_userInfoTimer;  // the ticket refresh's
  boost::signals2::connection m_ticketTick;
  EnWorkMode m_workMode = WORK_MODE_NORMAL;
  int m_syncInitialed = 0;
  int m_userConfigPush = 0;
  int m_userConfigCleanInfo = 0;
  tavlen::mobox::__tag_user_info_get_rsp m_userInfo;
  std::shared_ptr<CVersionMgr> m_versionMgr;
  HANDLE m_aliveEvent = nullptr;
  int m_daemonFailed = 0;
  // Retry and failure counts of the replies (for the life of the delegate).
  int m_noticeRetries = 0;
  int m_cloudConfigRetries = 0;
  int m_configFailures = 1;
  std::string m_keptSaid;     // the kept files' words last said (SayKeptFiles)
  // The texts of the tray's last balloons, from the daemon or the state (a few distinct ones: a
  // sync's end, the kept files).
  static constexpr size_t kBalloonsRemembered = 32;
  std::deque<std::string> m_balloonsSaid;
};

}  // namespace GUI
}  // namespace VurUrar
