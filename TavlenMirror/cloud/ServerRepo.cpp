// The cloud repository object: start-up, settings, the transfer lanes, identities and the
// initialisation of every sync run.
#include "cloud/ServerRepo.h"

#include "cloud/CloudCodes.h"
#include "cloud/CloudSdk.h"
#include "cloud/DownloadAdapter.h"
#include "cloud/ServerWatcher.h"
#include "kalderCore/public/common/DigestCache.h"
#include "platform/orbicore/Logger.h"
#include "platform/orbicore/OrbiToolkit.h"
#include "platform/win/codepage.h"

using kalder::FileActionItem;

// The limits allow two downloads and one upload per lane, so six transfers at once over the four
// lanes. The table is only data: whoever sets up the executors has to apply the limits.
const ServerRepo::Lane ServerRepo::kLanes[4] = {
    {FileActionItem(kalder::kOpPull, 0), 2},
    {FileActionItem(kalder::kOpPull, 1), 2},
    {FileActionItem(kalder::kOpPush, 0), 1},
    {FileActionItem(kalder::kOpPush, 1), 1},
};

// For example, a"b&c is written as "a&"b&&c". Working on single bytes is correct here because no
// byte of a multi-byte UTF-8 character equals a quote or '&'.
std::string quotedLogPath(const kalder::FilePath& path) {
  std::string out = "\"";
  for (char c : path.toUtf8()) {
    if (c == '"' || c == '&') out.push_back('&');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

ServerRepo::ServerRepo() {
  alive->repo = this;
  createTransferDelegates();
  jobQueue = std::make_shared<JobQueue>(1);
  retryControl = std::make_shared<RetryControlMgr>();
}

ServerRepo::~ServerRepo() {
  // Nothing may run into a half-destroyed object: job handlers that need the repository find
  // it gone, and the watcher, the scans and the lane workers stop first; jobs still queued end
  // as cancelled.
  {
    // Taking the mutex waits for a handler that holds it, so the pointer is not cleared while that
    // handler still uses the repository.
    std::lock_guard<std::recursive_mutex> g(alive->mutex);
    alive->repo = nullptr;
  }
  std::vector<std::shared_ptr<ServerWatcher>> watchers;
  {
    std::lock_guard<std::mutex> g(watcherMutex);
    watchers.swap(retiredWatchers);
    // The current watcher joins the retired ones in a local list, so all are destroyed after
    // watcherMutex is released. Destroying a watcher waits for its listener call in progress, and
    // that call may itself need the mutex in onWatchClosed.
    watchers.push_back(std::move(watcher));
  }
  watchers.clear();
  stopScans();
  stopExecutors();
  jobQueue->shutdown();
  clearTransferTables();
  cloudSdk().reset();
  std::lock_guard<std::mutex> g(pullTasksMutex);
  pullTasks.clear();
}

void ServerRepo::init(const std::string& localPath, const std::string& osType,
                      const std::string& osVersion, const std::string& appVersion,
                      const std::string& qua, const std::string& deviceName, uint32_t clientNumber,
                      const std::string& mainDirKey,
                      std::shared_ptr<OrbiTavlenSDKContext> sdkContext,
                      const std::string& workRoot) {
  // The path helper has to exist before setFilter runs below, because the SDK's filter callback
  // takes its own copy of this pointer and rejects every folder when it is null.
  pathHelper = std::make_shared<ServerPathHelper>(mainDirKey);
  context = sdkContext;
  cloudSdk().registerContext(sdkContext);
  cloudSdk().reset();
  // This installs the accept-all filter and replaces one set earlier, so a caller's own filter has
  // to be set after init.
  setFilter(std::make_shared<ServerFilterAcceptAllImpl>());
  ServerRepoAction::setRetryRecord(retryControl);
  downloadDelegate->setWorkFolder(workRoot, localPath);
  initTransferSdks(localPath, osType, osVersion, appVersion, qua, deviceName, clientNumber);
  Logger() << "KalderServer::init - "
           << "localPath:" << localPath << ",osType:" << osType << ",osVersion:" << osVersion
           << ",appVersion:" << appVersion << ",qua:" << qua << ",deviceName:" << deviceName
           << ",mainDirKey:" << OrbiToolkit::bin2hex(mainDirKey) << Logger::endl;
}

void ServerRepo::setFilter(std::shared_ptr<ServerFilter> newFilter) {
  {
    std::lock_guard<std::mutex> g(filterMutex);
    filter = newFilter;
  }
  std::shared_ptr<ServerPathHelper> helper = pathHelper;
  // The callback owns the filter and the helper through shared pointers and does not touch the
  // repository, so neither can disappear under it. Each call of setFilter registers a new callback
  // with the new filter.
  cloudSdk().setFetchDirFilter([newFilter, helper](const std::string& dirKey) {
    if (!newFilter || !helper) return OrbiTavlenAcceptReject;
    kalder::Error error;
    const kalder::FilePath path = helper->queryPathFromDirkey(dirKey, error);
    // Any path error rejects the folder. That includes a folder outside the root key's tree, for
    // which the helper still returns a path that the filter might otherwise accept.
    if (error.code() != 0) return OrbiTavlenAcceptReject;
    switch (newFilter->accept(path, 'D')) {
      case 1: return OrbiTavlenAcceptMiddleCheck;
      case 2: return OrbiTavlenAcceptAll;
      default: return OrbiTavlenAcceptReject;
    }
  });
}

// Hands out a shared copy, so a caller can go on using its filter without the lock while setFilter
// puts another in place.
std::shared_ptr<ServerFilter> ServerRepo::currentFilter() {
  std::lock_guard<std::mutex> g(filterMutex);
  return filter;
}

void ServerRepo::setProxy(const std::string& host, uint32_t port, const std::string& user,
                          const std::string& password) {
  // The password stays out of the log.
  Logger() << "ServerRepo::setProxy - "
           << "host:" << host << ",port:" << port << ",name:" << user << Logger::endl;
  setTransferProxy(host, port, user, password);
}

void ServerRepo::setRetryErrorCodes(const std::string& codes) {
  retryControl->setRetryableCodes(codes);
}

void ServerRepo::clearRetryRecord() { retryControl->clear(); }

uint64_t ServerRepo::memoryDirCount() { return cloudSdk().memoryDirCount(); }

uint64_t ServerRepo::memoryFileCount() { return cloudSdk().memoryFileCount(); }

void ServerRepo::laneFigures(const FileActionItem& key, bool* exists, int* held, int* active,
                             int* limit) {
  // The lane is only looked up here, not created. A missing lane reports a limit of 0, which
  // buildAction relies on.
  kalder::Executor* e = groupExecutor().getExecutor(key, false);
  *exists = e != nullptr;
  *held = *active = *limit = 0;
  if (!e) return;
  // Waiting items count in both figures. With 3 pending, 2 running and 1 lagging, held is 6, while
  // active is 3 plus whatever activeCount reports.
  const int pending = static_cast<int>(e->pendingCount());
  *held = pending + static_cast<int>(e->runningCount() + e->laggingCount());
  *active = pending + e->activeCount();
  *limit = e->concurrency();
}

// Chooses the lane in two steps: size first, then how crowded the light lane is. The threshold
// itself still counts as small: at the default, 104857600 bytes may go to the light lane, but
// 104857601 bytes go to the normal one. Since the answer depends on the queues at that moment,
// asking again for the same entry can give another lane, and takesOverFrom depends on that.
FileActionItem ServerRepo::buildAction(int32_t operation, const kalder::FileInfoPtr& info) {
  // Only transfers have a light lane; every other operation gets lane 0 without a look at size or
  // queues.
  if (operation != kalder::kOpPush && operation != kalder::kOpPull)
    return FileActionItem(operation, 0);
  const bool isPull = operation == kalder::kOpPull;
  const int64_t threshold = isPull ? pullThreshold.load() : pushThreshold.load();
  // A null entry counts as size 0, so it is treated as a small file.
  const int64_t size = info ? info->size() : 0;
  const std::string target = info ? quotedLogPath(info->path()) : std::string("\"\"");
  if (info && size > threshold) {
    if (isPull)
      Logger() << "ServerRepo::buildAction large file - "
               << "target:" << target << "size :" << size << " to normal channel" << Logger::endl;
    return FileActionItem(operation, 0);
  }
  bool lightExists = false, normalExists = false;
  int lightHeld = 0, lightActive = 0, lightLimit = 0, held = 0, active = 0, limit = 0;
  laneFigures(FileActionItem(operation, 1), &lightExists, &lightHeld, &lightActive, &lightLimit);
  // Crowded means more than kCrowdedLane items: with 10 held the light lane is still used, with 11
  // the normal lane is considered. An upload then moves over if the normal lane holds fewer items
  // than its limit, so with a limit of 1 it has to hold none. If the normal lane does not exist,
  // its figures are all 0, the comparison 0 < 0 fails and the light lane is kept.
  if (lightExists && lightHeld > kCrowdedLane) {
    laneFigures(FileActionItem(operation, 0), &normalExists, &held, &active, &limit);
    // A push compares what the normal lane holds, a pull what runs there unheld.
    if ((isPull ? active : held) < limit) {
      if (isPull)
        Logger() << "ServerRepo::buildAction small file "
                 << "target:" << target << "size :" << size << " to normal channel" << Logger::endl;
      return FileActionItem(operation, 0);
    }
  }
  if (isPull)
    Logger() << "ServerRepo::buildAction small file "
             << "target:" << target << "size :" << size << " to lightly channel" << Logger::endl;
  return FileActionItem(operation, 1);
}

// The lane of an upload is chosen when it is queued, but a burst queued at once fills the light
// lane before the normal lane's one upload ends; from then on the normal lane would stay idle
// while the light one works through the burst alone. So when the normal push lane gets room, it
// asks buildAction again for the light lane's next waiting upload and takes it when the answer
// is now the normal lane. Pulls keep their queue-time lane.
bool ServerRepo::takesOverFrom(const FileActionItem& lane, FileActionItem* from) {
  // Only the normal push lane may take work over, and only from the light push lane; for any other
  // lane `from` is left untouched.
  if (lane != FileActionItem(kalder::kOpPush, 0)) return false;
  *from = FileActionItem(kalder::kOpPush, 1);
  return true;
}

// Derives a number from the item's key with 32-bit FNV-1a, so the result is never negative and
// fits in 32 bits. Different keys can share a number, so it is not proof of identity. Metas
// without a record give 0, whereas a record with an empty key gives the starting value 2166136261.
int64_t ServerRepo::fileIdOf(const kalder::FileMeta* meta) {
  const ServerMeta* server = serverMetaOf(meta);
  if (!server) return 0;
  std::string key;
  if (!server->hasRecord()) return 0;
  if (server->kind == ServerMeta::kFile) {
    key = server->fileId();
  } else if (server->kind == ServerMeta::kDir) {
    key = server->dirKey();
  } else {
    return 0;
  }
  uint32_t hash = 2166136261u;
  // The bytes are read as unsigned; a signed char above 0x7F would be sign-extended and change the
  // upper bits of the hash. The multiplication is meant to wrap at 32 bits.
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 16777619u;
  }
  return static_cast<int64_t>(hash);
}

// Cached folders describe one run only. Clearing at both start and end keeps a record from an
// earlier run from hiding what the SDK's tree now says. Before init there is no helper to clear.
void ServerRepo::onSyncStart() {
  if (pathHelper) pathHelper->clearCache();
}

void ServerRepo::onSyncComplete() {
  if (pathHelper) pathHelper->clearCache();
}

void ServerRepo::failAccess(const kalder::AccessPromise& promise, const kalder::Error& error) {
  kalder::_repo_access_result r;
  r.error = error;
  promise.setResult(r);
}

void ServerRepo::failAccess(const kalder::AccessPromise& promise, int32_t code,
                            const std::wstring& text) {
  kalder::_repo_access_result r;
  r.error.set(code, text);
  promise.setResult(r);
}

void ServerRepo::failNaming(const kalder::AccessPromise& promise, int32_t code,
                            int32_t driveCode, const kalder::FilePath& target) {
  // The text naming the target is added only when the drive refused the name as taken and the
  // target is known; in every other case the code goes out with an empty text.
  if (driveCode != cloudcode::kDriveNameTaken || target.empty())
    return failAccess(promise, code, std::wstring());
  failAccess(promise, code,
             kalder::builtinString(kalder::kTextAlreadyExists) + kalder::quotedPath(target));
}

void ServerRepo::failInit(
    const kalder::Promise<kalder::_repo_init_result, kalder::_repo_init_status>& promise,
    int32_t code, const std::wstring& text) {
  kalder::_repo_init_result r;
  r.error.set(code, text);
  promise.setResult(r);
}

// Starts the listing job for a sync run and returns at once; the promise then carries progress,
// completion or failure. A missing root folder also comes back through the future.
kalder::InitFuture ServerRepo::init(int64_t) {
  using InitPromise = kalder::Promise<kalder::_repo_init_result, kalder::_repo_init_status>;
  InitPromise promise = InitPromise::makeAsync();
  // The empty path with a root key gives a record built locally from that key, so this check needs
  // no request to the drive.
  auto root = pathHelper ? pathHelper->queryDirAtPath(kalder::FilePath()) : nullptr;
  if (!root) {
    failInit(promise, cloudcode::kRecordNotFound, L"根目录信息丢失");
    return promise.future();
  }
  // fetch_or sets the bit and returns the old flags in one step, so two calls at the same time
  // cannot both count as the first. The bit is set before the job runs and stays set if the job
  // fails.
  const bool first = (initFlags.fetch_or(1u) & 1u) == 0;
  auto job = std::make_shared<ServerRepoAction::InitSyncAction>(root->dir_key(), first);
  job->progress = [promise](ServerRepoAction::InitSyncAction::RepoInitStatus& s) {
    // The listing reports the path of the entry it reached, relative to the sync root.
    kalder::_repo_init_status status;
    status.done = s.listed;
    status.total = s.total;
    status.text = winplat::Utf8ToWide(s.path);
    promise.setStatus(status);
  };
  // The error handler is stored in the job's own stream, so a shared pointer captured there would
  // make the job keep itself alive. The raw pointer is valid because the handler is called by the
  // job.
  ServerRepoAction::InitSyncAction* raw = job.get();
  job->asObservable().subscribe([](JobQueue::Void) {},
                                [promise, raw](std::exception_ptr) {
                                  failInit(promise, ServerRepoAction::engineCodeOf(*raw),
                                           std::wstring());
                                },
                                [promise] { promise.setResult(kalder::_repo_init_result()); });
  // The job's handlers hold the promise, and the promise holds the cancel handler. A strong
  // pointer here would close that circle; with a weak one, cancelling after the job is gone does
  // nothing.
  std::weak_ptr<ServerRepoAction::InitSyncAction> weak = job;
  kalder::Promise<kalder::_repo_init_result, kalder::_repo_init_status>(promise).onCancel([weak] {
    if (auto j = weak.lock()) j->requestCancel();
  });
  // Enqueued last, so the progress, result and cancel handlers are in place before the job can
  // start.
  jobQueue->enqueue(job);
  return promise.future();
}

kalder::AccessFuture ServerRepo::request(const std::shared_ptr<ServerRepoAction::NetReqAction>& job,
                                         const kalder::AccessPromise& promise,
                                         std::function<void(const kalder::AccessPromise&)> done,
                                         const kalder::FilePath& target) {
  // The outcome is watched on the job itself, but the gate around it is what gets queued and
  // cancelled, so the retry control decides whether the job is run.
  auto gate = std::make_shared<ServerRepoAction::RetryControlReq>(job);
  ServerRepoAction::NetReqAction* raw = job.get();  // the handlers live inside the job's own stream
  job->asObservable().subscribe([](JobQueue::Void) {},
                                [promise, raw, target](std::exception_ptr) {
                                  // For a dropped job 0 is passed as the drive's code, so its
                                  // stored error code is not taken for an answer from the drive.
                                  failNaming(promise, ServerRepoAction::engineCodeOf(*raw),
                                             raw->wasDropped() ? 0 : raw->errorCode.load(),
                                             target);
                                },
                                [promise, done] { done(promise); });
  std::weak_ptr<ServerRepoAction::RetryControlReq> weak = gate;
  kalder::AccessPromise(promise).onCancel([weak] {
    if (auto g = weak.lock()) g->requestCancel();
  });
  jobQueue->enqueue(gate);
  return promise.future();
}

// ----- change watching -----

void ServerRepo::onWatchOpened(const kalder::ListenerHandle&, bool first) {
  Logger() << "ServerRepo::onWatchOpened - "
           << "first:" << first << Logger::endl;
  // Declared outside the locked block, so the retired watchers are destroyed after watcherMutex is
  // released, on the early return too.
  std::vector<std::shared_ptr<ServerWatcher>> done;
  {
    std::lock_guard<std::mutex> g(watcherMutex);
    done = takeRetiredWatchers();
    if (!first || watcher) return;
    // The callback holds a plain pointer to the repository, which is why the destructor gets rid
    // of the watchers before the other parts. The clock is passed at creation, so one set later
    // reaches only the next watcher.
    watcher = std::make_shared<ServerWatcher>(
        pathHelper,
        [this](const std::vector<kalder::RecursiveFilePath>& paths, bool overflow) {
          onCloudChange(paths, overflow);
        },
        watchClock);
    watcher->start();
  }
}

void ServerRepo::onWatchClosed(const kalder::ListenerHandle&, bool last) {
  Logger() << "ServerRepo::onWatchClosed - "
           << "last:" << last << Logger::endl;
  std::shared_ptr<ServerWatcher> gone;
  std::vector<std::shared_ptr<ServerWatcher>> done;
  {
    std::lock_guard<std::mutex> g(watcherMutex);
    done = takeRetiredWatchers();
    if (!last || !watcher) return;
    // Emptying the slot under the lock lets the next first listener start a new watcher even while
    // this one is still shutting down.
    gone.swap(watcher);
    if (gone->onOwnWorker()) {
      // The last listener left from inside a notification: the worker cannot stop itself.  Its
      // loop ends after this task, and the watcher is destroyed by a later call or with the
      // repository.
      gone->stopSoon();
      retiredWatchers.push_back(std::move(gone));
    }
  }
  // Destroyed outside the slot's lock: they wait for a listener call in progress.
}

// Sorts by calling thread: a watcher whose worker is the current thread stays in the list, because
// destroying it would make the worker wait for itself. The others go to the caller, who has to
// release watcherMutex before letting them go.
std::vector<std::shared_ptr<ServerWatcher>> ServerRepo::takeRetiredWatchers() {
  std::vector<std::shared_ptr<ServerWatcher>> done, kept;
  for (auto& w : retiredWatchers) (w->onOwnWorker() ? kept : done).push_back(std::move(w));
  retiredWatchers.swap(kept);
  return done;
}

void ServerRepo::onCloudChange(const std::vector<kalder::RecursiveFilePath>& paths, bool overflow) {
  notifyChanged(paths, overflow);
}
