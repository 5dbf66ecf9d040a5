#pragma once
// The sync service's facade: the engine as a service of the daemon.  The daemon makes one on
// its main thread, hands it the main loop, calls Init, and at the end Shutdown.
//
//   auto mirror = boost::make_shared<VurUrar::CTavlenMirror>(mainLoop);
//   mirror->SetCloudSideFactory(...);          // the cloud repository (ServiceSeams.h)
//   mirror->Init();                            // serve the daemon and shell channels
//   ...                                        // 22219 names the sync folder: start-up
//   mirror->Shutdown();
//
// Threads.  Requests, the start-up, pushes and the engine's initialisation progress run on the
// main loop; engine callbacks arrive on the engine's threads.  The run state that both touch
// (status, counters, stop flags, progress) is kept under `runLock`, which is never held while
// calling into the engine client from the main loop (the engine calls us with its own lock
// held, so the other order would deadlock).  The facade's own thread is started by the first
// start-up and stays idle.
//
// Where each part lives:
//   TavlenMirror.cpp     construction, Init/Shutdown, pushes, log upload, error texts
//   SyncStartup.cpp      Startup, InitClient, SetFilterPathToClient
//   MyClient.cpp         the engine client and the initialisation callbacks
//   RequestEntry.cpp     the request handler of both channels
//   RunControl.cpp       start, stop, pause, resume, interrupt answers
//   FolderRequests.cpp   sync folder, proxy, reset, history; the handlers served elsewhere
//   RunCallbacks.cpp     run, scan, resolve and apply callbacks and their notifications
//   ScanProgress.cpp     scan and initialisation progress
//   ApplyNotify.cpp      per-file notifications
//   KeptFiles.cpp        the files a start set aside: the state's line and the balloon
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/trackable.hpp>

#include "TavlenWire/ProxyOption.h"
#include "base/Thread.h"
#include "common/Singleton.h"
#include "ipc/IpcStructs.h"
#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/sync/Client.h"
#include "kalderCore/public/sync/SyncInfo.h"
#include "mirror_export.h"
#include "platform/ipc/IpcCommand.h"
#include "platform/ipc/IpcManager.h"
#include "service/ServiceSeams.h"

namespace VurUrar {

class CMyClient;
class CTavlenMirrorCommandFactory;
class CCompareProgressStrategy;
class CFrequentLocalProgressControl;
class CFolderChecks;

enum EnSyncStatus { SYNC_STATUS_IDLE = 0, SYNC_STATUS_RUNNING = 2 };

class TAVLEN_MIRROR_EXPORT CTavlenMirror : public CThreadUI,
                                           public Singleton<CTavlenMirror>,
                                           public boost::signals2::trackable,
                                           public boost::enable_shared_from_this<CTavlenMirror> {
 public:
  typedef boost::signals2::signal<void(int, const std::string&, const std::string&,
                                       const std::string&)>
      UINotifySignal;
  typedef boost::shared_ptr<CCommand> CommandPtr;

  // The message type of a mass-change interrupt (23215, answered by 22231).
  static constexpr int kFluctuationMsgType = 4097;
  // The code of an answer (22231) that came while no sync waited for one: it changed nothing.
  static constexpr int kNoSyncWaits = 1168;  // ERROR_NOT_FOUND
  // The retry limit the client gets; a run started with it is not a retry.
  static constexpr int kRetryLimit = 100000;
  // The longest automatic sync interval the engine is given, in seconds (the longest a signed
  // 32-bit millisecond count could hold).
  static constexpr int64_t kMaxIntervalSeconds = 2147483;

  explicit CTavlenMirror(const std::shared_ptr<CMessageLoop>& mainLoop);
  ~CTavlenMirror() override;

  int Init();
  int Shutdown();

  // --- neighbours (ServiceSeams.h); set before the first start-up ---
  void SetCloudSideFactory(CloudSideFactory factory) { cloudSideFactory = std::move(factory); }
  void SetKernelLink(const std::shared_ptr<IKernelLink>& link) { kernelLink = link; }
  void SetPathRuleFactory(PathRuleFactory factory) { pathRuleFactory = std::move(factory); }
  // The drive SDKs' context handed to the cloud repository at start-up.
  void SetSdkContext(const std::shared_ptr<OrbiTavlenSDKContext>& sdkContext) {
    context = sdkContext;
  }
  void SetReportSink(const std::shared_ptr<ISyncReportSink>& sink) { reportMgr = sink; }
  // Sees the UI's answer to each mass-change interrupt (the answer itself changes nothing: the
  // decision comes as request 22231).
  void SetInterruptAnswerObserver(
      std::function<void(const ipc::CNotifySyncInterruptRsp&)> observer) {
    interruptAnswerObserver = std::move(observer);
  }
  // The clock of the scan-progress limiter and the start clock (monotonic milliseconds).
  void SetClock(std::function<int64_t()> clock);

  int Startup();
  void SetFilterPathToClient();

  EnSyncStatus GetSyncStatus();
  void SetSyncStatus(EnSyncStatus status);
  static std::wstring GetErrorCode(int code);
  void TryTransportLog();
  void OnSynchronizeIntervalFetched(long seconds);
  // The interval the engine gets, in milliseconds: seconds times 1000 in 64 bits, within
  // 0 .. kMaxIntervalSeconds seconds.
  static int64_t IntervalMillis(int64_t seconds);
  boost::signals2::connection SubscribeOnUINotify(const UINotifySignal::slot_type& slot, int group);
  void ResetSyncInfo() {}

  // --- request entry (both channels) ---
  void BindTavlenDaemonServerOnPBReqCallBack();
  void BindTavlenDaemonShellServerOnPBReqCallBack();

  // --- request handlers; each answers in the call and returns 0, except an answer (22231)
  // that no sync waits for, which returns kNoSyncWaits ---
  int DoServerAction(const ipc::CProxyChangeReq& req, ipc::CProxyChangeRsp& rsp);
  int DoServerAction(const ipc::CSyncStartReq& req, ipc::CSyncStartRsp& rsp);
  int DoServerAction(const ipc::CSyncStartImmediatelyReq& req, ipc::CSyncStartImmediatelyRsp& rsp);
  int DoServerAction(const ipc::CSyncPauseReq& req, ipc::CSyncPauseRsp& rsp);
  int DoServerAction(const ipc::CSyncResumeReq& req, ipc::CSyncResumeRsp& rsp);
  int DoServerAction(const ipc::CSyncStopReq& req, ipc::CSyncStopRsp& rsp);
  int DoServerAction(const ipc::CSyncStateGetReq& req, ipc::CSyncStateGetRsp& rsp);
  int DoServerAction(const ipc::CSyncFilterSetReq& req, ipc::CSyncFilterSetRsp& rsp);
  // 22219 is answered through `answer` (on the main loop) once the folder is checked: the check,
  // which may wait on the disk, runs on the folder checks' thread (FolderRequests.h).
  void DoServerAction(const ipc::CSyncPathChangeReq& req, ipc::CSyncPathChangeRsp& rsp,
                      std::function<void(int, const ipc::CSyncPathChangeRsp&)> answer);
  // The change once checked (`taken`, else `refusal` says why), on the main loop: the code and
  // the response it is answered with.
  int ApplySyncPathChange(const ipc::CSyncPathChangeReq& req, const std::string& folder,
                          bool taken, const std::string& refusal, ipc::CSyncPathChangeRsp& rsp);
  int DoServerAction(const ipc::CGetItemStatusReq& req, ipc::CGetItemStatusRsp& rsp);
  int DoServerAction(const ipc::CGetChildrenItemStatusReq& req,
                     ipc::CGetChildrenItemStatusRsp& rsp);
  int DoServerAction(const ipc::CGetSyncDirReq& req, ipc::CGetSyncDirRsp& rsp);
  int DoServerAction(const ipc::CSyncTotalProgressGetReq& req, ipc::CSyncTotalProgressGetRsp& rsp) {
    return 0;
  }
  int DoServerAction(const ipc::CIsSyncPausedReq& req, ipc::CIsSyncPausedRsp& rsp);
  int DoServerAction(const ipc::CSyncInterruptResultReq& req, ipc::CSyncInterruptResultRsp& rsp);
  int DoServerAction(const ipc::CFetchSubDirPathsReq& req, ipc::CFetchSubDirPathsRsp& rsp);
  int DoServerAction(const ipc::CFilterPathInfoReq& req, ipc::CFilterPathInfoRsp& rsp);
  int DoServerAction(const ipc::CResetSyncReq& req, ipc::CResetSyncRsp& rsp);
  int DoServerAction(const ipc::CSyncSettingsReq& req, ipc::CSyncSettingsRsp& rsp) { return 0; }
  int DoServerAction(const ipc::CDeleteHistoryReq& req, ipc::CDeleteHistoryRsp& rsp);
  int DoServerAction(const ipc::CAdjustTransportTaskReq& req, ipc::CAdjustTransportTaskRsp& rsp);
  // Quit is served by the daemon, which calls this when it stops.
  int DoServerAction(const ipc::CQuitReq& req, ipc::CQuitRsp& rsp);

  // The shell channel's collector of a folder's entries into subItemInfos (at most 1000).
  void GetSubItemInfo(const kalder::FilePath& folder);

  // --- engine callbacks (through CMyClient) ---
  void onInitialize(kalder::Error& error);
  void onDispose();
  virtual void onInitStart();
  virtual void onInitUpdate(const kalder::_repo_init_status& status, bool left);
  virtual void onInitComplete(const kalder::Error& error);
  virtual void onScanComplete(const kalder::Error& error,
                              const std::vector<kalder::DiffInfoPtr>& left,
                              const std::vector<kalder::DiffInfoPtr>& right);
  virtual void onResolveFluctuated(const kalder::SyncFluctuation& fluctuation);
  void onSyncStart(kalder::SyncInfoPtr run);
  void onSyncComplete(kalder::SyncInfoPtr run);
  void onScanStart();
  void onScanUpdate(const kalder::_diff_status& status, bool left);
  void onResolveStart();
  void onResolveComplete(const kalder::Error& error, const std::vector<kalder::PatchPtr>& patches);
  void onApplyStart();
  void onApplyUpdate(const kalder::_patch_status& status);
  void onApplyOne(const kalder::_patch_result& result);
  void onApplyComplete(const kalder::Error& error);
  kalder::PathSet getLockedPaths(bool left);
  void onServerRepoProgressTask(int64_t done, int64_t total, const std::string& path, bool finished,
                                int code);
  void onServerRepoProgressCallback(int64_t, int64_t, bool, int) {}

  void AddConflictInfo(const kalder::PatchResultMap& results, ipc::CNotifySyncStateReq& req);
  // Fills removedWithFolder from a run's patches.
  void NoteRemovedFolders(const std::vector<kalder::PatchPtr>& patches);
  std::vector<kalder::_patch_result> ExtractConflictFileInfo(const kalder::PatchResultMap& results);

  // --- what tests and the daemon read ---
  kalder::Client* GetClient() const { return client; }
  const std::string& GetSyncRoot() const { return syncRoot; }
  const std::string& GetUserWorkDir() const { return userWorkDir; }
  const std::shared_ptr<CMessageLoop>& GetMainLoop() const { return mainLoop; }
  bool IsResetBaselinePending() const { return resetBaselinePending; }
  // What the kept files of the sync folder's start hold, as a line a person reads (22217's
  // kept_note): `files` (of `bytes` in all) in `folder`, and, where a reset of the work folder
  // kept them, that folder; empty when it holds none.
  static std::string KeptNote(const std::string& folder, uint64_t files, uint64_t bytes,
                              const std::string& resetWorkDir);
  // The same in the window's words (22217's kept_tip, the text of the balloon 23210).
  static std::string KeptTip(const std::string& folder, uint64_t files, uint64_t bytes,
                             const std::string& resetWorkDir);

  struct RunState {
    int64_t syncSequence, totalSyncSequence, syncTimes;
    int stopPending, stopped, stopOption;
    EnSyncStatus syncStatus;
    double initProgress;
  };
  RunState GetRunState();

  class CSyncStartupTask;
  class CallPBReqCallBackTask;
  class NotifyPushTask;
  class ServerRepoProgressCallBackTask;

 protected:
  uint32_t Run() override;
  CommandPtr OnDaemonServerPBReqCallBack(PBReplySlot reply, const ipc::MsgHead& head,
                                         const ipc::MsgBody& body);
  CommandPtr OnDaemonShellServerPBReqCallBack(PBReplySlot reply, const ipc::MsgHead& head,
                                              const ipc::MsgBody& body);

 private:
  friend class CMyClient;

  // Opens the engine client over the local repository made for this start (none: made here).
  void InitClient(std::shared_ptr<kalder::DiskRepo> local = nullptr);
  // What makes the local repository of the sync folder (its library database opened or made):
  // the paths are taken now, so that it may run on another thread.
  std::function<std::shared_ptr<kalder::DiskRepo>()> DiskRepoMaker() const;
  // Makes the work folders inside the sync folder; false (nothing made or followed beyond the
  // sync folder) when a link or a file stands anywhere in their path.
  bool PrepareWorkFolders();
  void NotifyStartFailed();
  // Posts the start-up to the current loop (the main loop), to run after this request.
  void PostStartupTask();
  CommandPtr OnPBReqCallBack(PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body);
  void OnPush(int pushType, int messageType, const std::string& content);
  int SyncStatusToShowStatus(int record);
  ipc::CNotifySyncInterruptReq::DiffInfoMsg ConvertFronSyncDiffInfo(const kalder::PatchPtr& patch);
  ipc::CNotifySyncInterruptReq::DiffInfoMsg ConvertFromDiffInfo(const kalder::DiffInfoPtr& diff);
  std::shared_ptr<ISyncPathRule> BuildPathRule();
  // One shell-channel entry: its type from the disk and its display status from the engine.
  // False (no entry) when a link or a file stands on the path below the sync folder.
  bool ItemOf(const kalder::FilePath& path, const kalder::FilePath& relative,
              const std::string& utf8, ipc::CItemInfo& item);
  bool OnMainLoop() const;
  // The engine's run state as the requests see it: 0 no run, 1 a run in progress.
  int RunStateOfClient();
  // Tells the clients (23220) when the engine's paused flag is no longer `before`: whoever
  // paused or resumed, every watcher learns it.  On the main loop, without runLock.
  void NotifyPausedChange(bool before);
  // The running sync no longer waits for an answer to a large change (any thread).
  void EndWait();
  // The local repository counted its kept files (on the engine's thread): the state's line,
  // and, at a start's first count of files kept or a count that found more set aside, the
  // balloon every client hears (23210).
  void OnKeptFiles(const kalder::DiskRepo::KeptFiles& kept);
  std::string NotifyErrorText(const kalder::Error& error);
  void CommonApplyFields(const kalder::PatchPtr& patch, ipc::CNotifySyncFileInfoReq& req);
  // A path of the sync folder as the per-file notifications carry it.
  std::string FullPathForNotify(const kalder::FilePath& path);
  bool ApplyNotifyWanted(const kalder::PatchPtr& patch);
  // A progress notice for a path the record says failed: the run's reason for it, or, for an
  // earlier run's failure, the state of a patch being applied.
  void FailureOfRun(const kalder::FilePath& path, ipc::CNotifySyncFileInfoReq& req);
  void ResetForContinuous() {
    syncSequence = 0;
    syncTimes = -1;
  }
  void ResetForStop() {
    syncSequence = 0;
    syncTimes = 0;
  }
  // Under runLock: when idle the series stops now (its counters reset for a stop, or for
  // continuous runs); during a run the stop waits for the run's end.
  void StopNowOrAtRunEnd(bool continuous) {
    if (syncStatus != SYNC_STATUS_IDLE) {
      stopPending = 1;
      stopped = 0;
      return;
    }
    stopped = 1;
    stopPending = 0;
    if (continuous) {
      ResetForContinuous();
    } else {
      ResetForStop();
    }
  }
  int64_t Now() const;
  // The sync folder as the engine's threads read it (a copy taken under runLock).
  std::wstring SyncRootForEngine() {
    std::lock_guard<std::recursive_mutex> g(runLock);
    return syncRootW;
  }

  UINotifySignal uiNotifySignal;
  std::shared_ptr<CMessageLoop> mainLoop;
  // The sync folder changes being checked off the main loop, and how many wait to be applied.
  std::shared_ptr<CFolderChecks> folderChecks;
  int folderChangesPending = 0;
  kalder::Client* client = nullptr;
  CMyClient* myClient = nullptr;
  std::string syncRoot;
  std::string mainDirKey;
  std::string retryConfig;
  boost::shared_ptr<CTavlenMirrorCommandFactory> commandFactory;
  std::shared_ptr<kalder::DiskRepo> diskRepo;
  std::shared_ptr<ICloudSide> serverRepo;
  std::shared_ptr<ISyncReportSink> reportMgr;
  std::shared_ptr<OrbiTavlenSDKContext> context;
  std::string workDir;
  std::string userWorkDir;
  // Written on the main loop under runLock; the engine's threads read SyncRootForEngine().
  std::wstring syncRootW;

  // Run state: under runLock (see the header comment).
  std::recursive_mutex runLock;
  int64_t syncSequence = 0;
  int64_t totalSyncSequence = 0;
  int64_t syncTimes = 0;
  int stopPending = 0;
  int stopped = 1;
  EnSyncStatus syncStatus = SYNC_STATUS_IDLE;
  double initProgress = 0.0;
  bool patchesResolved = false;
  uint64_t runPatchCount = 0;  // the running sync's resolved items, as its 23208 of state 5 told
  // The last sync that ended, for 22217: a client that missed its end reads it there; and when
  // the last sync that applied anything ended (the last sync, where none has).
  uint64_t lastRunSequence = 0;
  std::chrono::steady_clock::time_point lastRunEndedAt;
  bool anyRunApplied = false;
  ipc::CNotifySyncStateReq lastRunEnd;
  std::shared_ptr<CCompareProgressStrategy> compareProgressStrategy;
  std::shared_ptr<CFrequentLocalProgressControl> localProgressControl;
  // The last nearly-done scan value the limiter held back: sent when the scan completes, so that
  // the scan's last value reaches the UI.  Dropped when a value passes or the scan is reset.
  std::unique_ptr<ipc::CNotifySyncTotalProgressReq> heldScanProgress;
  // The large change the running sync waits to be answered about, as its 23215 told it: set
  // when the engine reports it, dropped when it is answered, when the run applies, ends or is
  // cancelled.  A client that connects later reads it with 22217; an answer finds it here.
  std::unique_ptr<ipc::CNotifySyncInterruptReq> waitingInterrupt;
  // The removals of the run under way that lie inside a folder the same run removes, with the
  // highest such folder (the folder's own removal with itself): what 23212 names in
  // removed_with.  Set when the run's patches are resolved, dropped when a run starts or ends.
  std::unordered_map<const kalder::PatchInfoStruct*, kalder::FilePath> removedWithFolder;
  // Read by the per-file callbacks on the engine's threads.
  std::atomic<int> stopOption{0};

  boost::signals2::connection daemonReqConnection;
  boost::signals2::connection shellReqConnection;
  boost::signals2::scoped_connection intervalConnection;
  ProxyConfig::_STPROXYOPTION proxyInfo;
  std::vector<std::string> noSyncDirs;
  std::vector<std::string> filterDirs;
  std::vector<std::string> filterFiles;
  std::vector<ipc::CItemInfo> subItemInfos;
  std::unordered_set<std::string> midCheckedFolders;
  std::vector<std::string> wildcards;
  bool newSetFlag = false;
  // Replaced on the main loop while the engine reads it: std::atomic_load / atomic_store.
  kalder::PathRulePtr clientPathRule;
  std::shared_ptr<ISyncPathRule> serverPathRule;
  bool resetBaselinePending = false;
  // The kept files as last counted (OnKeptFiles): under keptLock, set again by every start.
  std::mutex keptLock;
  std::string keptNote;
  std::string keptTip;
  bool keptCounted = false;       // this start's settling has counted them
  std::string keptResetWorkDir;   // this start reset the work folder and kept them
  int fluctuateCount = 10;
  int fluctuateRate = 30;
  int synchronizeInterval = 3600;
  int downloadLimitSize = 104857600;
  int uploadLimitSize = 104857600;

  CloudSideFactory cloudSideFactory;
  std::shared_ptr<IKernelLink> kernelLink;
  PathRuleFactory pathRuleFactory;
  std::function<int64_t()> clock;
  std::function<void(const ipc::CNotifySyncInterruptRsp&)> interruptAnswerObserver;
  // Runs the commands of requests that reached the handler off the main loop.
  std::unique_ptr<CIPCCommandMgrBase> repostedCommands;
};

}  // namespace VurUrar
