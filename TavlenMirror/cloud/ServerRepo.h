#pragma once
// The cloud side of the engine: the repository that stands for the user's drive on the service,
// beside the local disk repository.  The engine's client drives it through the same two
// interfaces: kalder::Repository (transfers and changes, each answered by a future) and
// kalder::Differ (the cloud scan and the cloud change watcher).
//
//   auto repo = std::make_shared<ServerRepo>();
//   repo->init(localPath, "Linux", osVersion, appVersion, qua, deviceName, 30236, mainDirKey,
//   context); for (auto lane : ServerRepo::kLanes) repo->groupExecutor().getExecutor(lane.key,
//   true)->setConcurrency(lane.n); repo->setFilter(rule);                       // the sync
//   service's path rule client = kalder::Client::openInternal(new kalder::Client, root, &disk,
//   repo.get(), error);
//
// Where each part lives:
//   ServerRepo.cpp        the object, start-up, settings, lanes (buildAction), initialisation
//   ServerRepoFolders.cpp makeDir, remove, erase, rename and move (one gated job each)
//   ServerScan.cpp        the cloud scan (the diff walk's cloud hooks)
//   ServerWatcher.cpp     the change watcher: held requests to the drive's change feed
//   ServerTransfer.cpp    pull and push (download and upload through the transfer SDKs)
//
// Every network request runs as a job on `jobQueue` (one at a time); every operation answers a
// future and never throws for a cloud failure (cloudcode:: codes in its kalder::Error).  Log
// lines go through the drive SDK's Logger, "ServerRepo::<operation> - " first.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cloud/JobQueue.h"
#include "cloud/RetryControl.h"
#include "cloud/ServerMeta.h"
#include "cloud/ServerPathHelper.h"
#include "cloud/WatchClock.h"
#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/Repository.h"
#include "platform/drivesdk/OrbiTavlenSDKContext.h"

class ServerWatcher;
class DownloadImpl;
class RESTfulOrbiImpl;
class SessionCurlImpl;

// The cloud filter: 2 for an entry of the synchronised part of the drive, 1 for a locked
// folder, 0 for one left out.  Paths are relative to the sync root; type 'R' or 'D'.
class ServerFilter {
 public:
  virtual ~ServerFilter() = default;
  virtual int32_t accept(const kalder::FilePath& path, int type) = 0;
};

class ServerFilterAcceptAllImpl : public ServerFilter {
 public:
  int32_t accept(const kalder::FilePath&, int) override { return 2; }
};

class ServerRepo : public kalder::Repository, public kalder::Differ {
 public:
  // The transfer lanes: (operation, lane) with lane 0 normal, 1 light, and the concurrency the
  // sync service gives each.
  struct Lane {
    kalder::FileActionItem key;
    int concurrency;
  };
  static const Lane kLanes[4];
  static constexpr int64_t kDefaultThreshold =
      104857600;                           // 100 MiB: larger files go to the normal lane
  static constexpr int kCrowdedLane = 10;  // a light lane holding more is crowded
  // The quiet after a drive change. What the drive reports is whole (an upload commits at
  // once), so the quiet only gathers the notices that come together; it stays below the
  // watcher's pace between requests, so that a steady stream of changes made elsewhere never
  // holds the run off until the stream ends.
  static constexpr int64_t kSyncDelayMs = 500;
  static constexpr uint32_t kDefaultShaBlockSize = 1048576;

  ServerRepo();
  ~ServerRepo() override;

  using kalder::Repository::erase;
  using kalder::Repository::init;
  using kalder::Repository::makeDir;
  using kalder::Repository::pull;
  using kalder::Repository::push;
  using kalder::Repository::remove;
  using kalder::Repository::rename;

  // ----- start-up and settings (the sync service's thread) -----
  // localPath: the temporary folder of downloads; workRoot: the folder it lies in (the sync
  // folder), from which every step down to it is opened without following a link (empty: only
  // the temporary folder's own last step is checked).
  void init(const std::string& localPath, const std::string& osType, const std::string& osVersion,
            const std::string& appVersion, const std::string& qua, const std::string& deviceName,
            uint32_t clientNumber, const std::string& mainDirKey,
            std::shared_ptr<OrbiTavlenSDKContext> context,
            const std::string& workRoot = std::string());
  void setFilter(std::shared_ptr<ServerFilter> filter);
  // The proxy of both transfer SDKs.  The log line names host, port and user, never the password.
  void setProxy(const std::string& host, uint32_t port, const std::string& user,
                const std::string& password);
  // The same for the process's transfer SDKs without a repository (a proxy change).
  static void setTransferProxy(const std::string& host, uint32_t port, const std::string& user,
                               const std::string& password);
  void setRetryErrorCodes(const std::string& codes);
  void clearRetryRecord();
  uint64_t memoryDirCount();
  uint64_t memoryFileCount();
  void fini();
  // The clock of the change watcher's pauses (tests put a manual one in place before the first
  // change listener registers).
  void setWatchClock(std::shared_ptr<WatchClock> clock) { watchClock = std::move(clock); }

  // ----- kalder::Repository -----
  std::wstring displayName() override { return L"Tavlen"; }
  bool isValid() override { return true; }
  kalder::FileActionItem buildAction(int32_t operation, const kalder::FileInfoPtr& info) override;
  // The normal push lane takes over the light lane's waiting uploads while that one is crowded.
  bool takesOverFrom(const kalder::FileActionItem& lane, kalder::FileActionItem* from) override;
  int64_t fileIdOf(const kalder::FileMeta* meta) override;
  void onSyncStart() override;
  void onSyncComplete() override;
  kalder::InitFuture init(int64_t runId) override;
  kalder::Differ* asDiffer() override { return this; }
  kalder::AccessFuture makeDir(const kalder::FilePath& path, bool withParents) override;
  // A folder made like a local one takes its permission bits (the drive keeps them as the
  // folder's dir_attr); a folder already on the drive gets them in place.
  kalder::AccessFuture makeDir(const kalder::FilePath& path, bool withParents,
                               const kalder::FileInfoPtr& source) override;
  kalder::AccessFuture remove(const kalder::FileInfoPtr& info) override;
  kalder::AccessFuture rename(const kalder::FileInfoPtr& info, const kalder::FilePath& newPath,
                              int32_t option) override;
  kalder::AccessFuture erase(const kalder::FileInfoPtr& info, kalder::FileView* view) override;
  // Transfer workers, on a lane's worker thread; each blocks its worker until the access ends.
  void pull(kalder::AccessPromise& promise, const kalder::FileInfoPtr& info, bool onOtherLane,
            bool delayed) override;
  void push(kalder::AccessPromise& promise, const kalder::FilePath& path,
            const kalder::FileInfoPtr& expected, const kalder::FileBodyPtr& body,
            int32_t option) override;

  // ----- kalder::Differ -----
  int64_t syncDelay() override { return kSyncDelayMs; }
  void onWatchOpened(const kalder::ListenerHandle& item, bool first) override;
  void onWatchClosed(const kalder::ListenerHandle& item, bool last) override;
  void doScan(kalder::DiffPromise& promise, const std::vector<kalder::RecursiveFilePath>& paths,
              kalder::FileView* view, const kalder::PathFilter* filter) override;

  // ----- rename and move -----
  kalder::AccessFuture doServerRename(const kalder::FileInfoPtr& entry,
                                      const kalder::FilePath& target, kalder::FileView* view);
  kalder::AccessFuture doServerMove(const kalder::FileInfoPtr& entry,
                                    const kalder::FilePath& target, kalder::FileView* view);
  // The folder check digest of a folder path (view may be null: the folder's own line only).
  std::string folderCheckDigest(const kalder::FilePath& path, kalder::FileView* view);

  // ----- pull task table (download task ids by lower-cased path) -----
  void registerPullTask(const kalder::FilePath& path, const std::string& taskId);
  std::string findPullTask(const std::string& key);
  void unregisterPullTask(const std::string& taskId);
  // Stops a running transfer; its delegate then ends the access with 81000300.
  void cancelPull(const std::string& taskId);
  void cancelPush(const std::string& taskId);
  // Holds back the running download of a path (its lower-cased UTF-8 text); answers the task
  // id, or an empty text when no download of that path runs.
  std::string DelayPullTask(const std::string& key);

  // Completes an access or the initialisation with a failure.
  static void failAccess(const kalder::AccessPromise& promise, const kalder::Error& error);
  static void failAccess(const kalder::AccessPromise& promise, int32_t code,
                         const std::wstring& text);
  // The failure of an access whose request would have given an item the name of `target`:
  // where the drive refused that name as taken, the engine's words for a taken name with the
  // target (what the engine tries another name for where it may, and what a failure line
  // names), else the code alone.
  static void failNaming(const kalder::AccessPromise& promise, int32_t code,
                         int32_t driveCode, const kalder::FilePath& target);
  static void failInit(
      const kalder::Promise<kalder::_repo_init_result, kalder::_repo_init_status>& promise,
      int32_t code, const std::wstring& text);

  std::shared_ptr<ServerPathHelper> pathHelper;
  std::shared_ptr<JobQueue> jobQueue;
  std::shared_ptr<RetryControlMgr> retryControl;
  std::atomic<int64_t> pullThreshold{kDefaultThreshold};
  std::atomic<int64_t> pushThreshold{kDefaultThreshold};
  std::atomic<uint32_t> shaBlockSize{kDefaultShaBlockSize};
  std::atomic<uint32_t> initFlags{0};
  // Set while downloads are to be held back as they start.
  std::atomic<bool> delayDownloads{false};

  std::shared_ptr<DownloadImpl> downloadDelegate;
  std::shared_ptr<RESTfulOrbiImpl> uploadDelegate;
  std::shared_ptr<SessionCurlImpl> sessionDelegate;

 private:
  // The transfer SDKs' side (ServerTransfer.cpp).
  void createTransferDelegates();
  void initTransferSdks(const std::string& localPath, const std::string& osType,
                        const std::string& osVersion, const std::string& appVersion,
                        const std::string& qua, const std::string& deviceName,
                        uint32_t clientNumber);
  void clearTransferTables();
  // The cloud part of a push, after any folder at the path was erased.
  void pushFile(const kalder::AccessPromise& promise, const kalder::FilePath& path,
                const kalder::FileInfoPtr& expected, const kalder::FileBodyPtr& body);
  struct TaskHandoff;
  void startDownload(const std::shared_ptr<ServerRepoAction::DownloadAction>& job,
                     const kalder::AccessPromise& promise, bool normalLane,
                     const kalder::FileInfoPtr& info,
                     const std::shared_ptr<tavlen::lite::FileItem>& cloud, bool delayed,
                     const std::shared_ptr<std::string>& taskId, TaskHandoff& handoff);
  struct UploadPlan;
  void startUpload(const std::shared_ptr<ServerRepoAction::UploadAction>& job,
                   const kalder::AccessPromise& promise, const std::shared_ptr<UploadPlan>& plan,
                   TaskHandoff& handoff);
  // Runs `fn` with the repository while it lives; after its destruction began, does nothing.
  struct Alive {
    std::recursive_mutex mutex;
    ServerRepo* repo = nullptr;
  };
  std::shared_ptr<Alive> alive = std::make_shared<Alive>();
  // Runs a gated job for an access: the error handler ends it with 83000000 + the job's code
  // (failNaming with `target`, the path the job would give an item, where there is one),
  // `done` runs on completion; a cancelled access asks the gate to cancel.
  kalder::AccessFuture request(const std::shared_ptr<ServerRepoAction::NetReqAction>& job,
                               const kalder::AccessPromise& promise,
                               std::function<void(const kalder::AccessPromise&)> done,
                               const kalder::FilePath& target = kalder::FilePath());
  // The queue figures of a lane (0 for a lane that does not exist).
  void laneFigures(const kalder::FileActionItem& key, bool* exists, int* held, int* active,
                   int* limit);
  void onCloudChange(const std::vector<kalder::RecursiveFilePath>& paths, bool overflow);
  // The retired watchers that may be destroyed on this thread (watcherMutex held).
  std::vector<std::shared_ptr<ServerWatcher>> takeRetiredWatchers();
  std::shared_ptr<ServerFilter> currentFilter();
  // Gives the drive's folder `cloud` at `path` the permission bits `mode`.
  kalder::AccessFuture setDirMode(kalder::AccessPromise& promise, const kalder::FilePath& path,
                                  const tavlen::lite::DirItem& cloud, uint64_t mode);
  kalder::AccessFuture deleteEntry(const kalder::AccessPromise& promise,
                                   const kalder::FileInfoPtr& info, kalder::FileView* view);
  static kalder::FileInfoPtr moved(const kalder::FileInfoPtr& entry, const kalder::FilePath& target,
                                   std::shared_ptr<google::protobuf::MessageLite> record,
                                   uint8_t kind);

  std::shared_ptr<OrbiTavlenSDKContext> context;
  std::mutex filterMutex;
  std::shared_ptr<ServerFilter> filter;
  std::mutex watcherMutex;
  std::shared_ptr<ServerWatcher> watcher;
  // Watchers whose last listener left on their own worker (during a notification): stopped,
  // and destroyed later from another thread.
  std::vector<std::shared_ptr<ServerWatcher>> retiredWatchers;
  std::shared_ptr<WatchClock> watchClock;
  std::mutex pullTasksMutex;
  std::map<std::string, std::string> pullTasks;
};

// The sync service's name for the cloud repository's start-up.
using KalderServer = ServerRepo;

// The text of a relative path for log lines: in double quotes, a quote or '&' inside preceded
// by '&'.
std::string quotedLogPath(const kalder::FilePath& path);

// The cloud scan's name rules: office owner files ("~$x.docx" and kin) and desktop.ini /
// thumbs.db (any case).
bool isCloudOfficeOwnerFile(const kalder::FilePath& path);
bool isCloudShellSystemFile(const kalder::FilePath& path);
