// Pull and push of file contents through the transfer SDKs, and the pull task table.
//
// A pull: download check job -> a download task registered with the delegate -> the delegate
// checks the file and ends the access with a movable body.  A push: (a folder at the path is
// erased first) -> block digests and media metadata -> upload check job -> done at once when
// the drive holds the content, else an upload task registered with the delegate, which the
// lane's worker runs itself (the check's answer hands it over).  The block
// digests of the size in use and of the size an answer names by default come from one read, so
// the first push of a session, whose answer changes the size, reads the file no second time.  Both block
// their lane's worker until the access ends, so a lane's concurrency bounds its transfers.
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "cloud/CloudCodes.h"
#include "cloud/DownloadAdapter.h"
#include "cloud/MediaMeta.h"
#include "cloud/ServerRepo.h"
#include "cloud/UploadAdapter.h"
#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/Exception.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/sync/FileInfo.h"
#include "platform/drivesdk/OrbiDownloadSDK.h"
#include "platform/drivesdk/OrbiRESTfulSDK.h"
#include "platform/orbicore/Logger.h"
#include "platform/orbicore/OrbiSingleton.h"
#include "platform/orbicore/OrbiToolkit.h"
#include "platform/win/codepage.h"

using kalder::AccessPromise;
using kalder::FilePath;

namespace {

const char kEmptySha1[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr int64_t kDownloadBlock = 204800;
constexpr int64_t kEpochIn100ns = 116444736000000000LL;  // 1601-01-01 to 1970-01-01
// Block sizes the service may ask for: a smaller one would make millions of digests of a large
// file, a larger one blocks that no transfer uses.
constexpr uint32_t kMinShaBlock = 16384;
constexpr uint32_t kMaxShaBlock = 268435456;

OrbiDownloadSDK* downloadSdk() { return OrbiDownloadSingleton<OrbiDownloadSDK>::sharedInstance(); }
OrbiRESTfulSDK* uploadSdk() { return OrbiUploadSingleton<OrbiRESTfulSDK>::sharedInstance(); }

std::string lowerUtf8(const FilePath& path) {
  std::string key = path.toUtf8();
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// Waits until the access has ended (completed or cancelled), asleep through its statuses and
// progress reports.
void waitEnd(const AccessPromise& promise) {
  kalder::AccessFuture f = promise.future();
  try {
    f.get();
  } catch (const kalder::InvalidState&) {
    // Cancelled: ended as well.
  }
}

// The block digests in hexadecimal of each block size given (one list per size), from one read
// of the file, and the whole file's digest; false for an unreadable non-empty file.
// known: the whole file's digest (20 bytes) when the engine knows it for the file as it is now
// (it is not taken again), else empty.
bool blockDigests(const std::string& descriptor, const std::vector<uint32_t>& blockSizes,
                  int64_t size, std::string* whole, std::vector<std::vector<std::string>>* hex,
                  const std::string& known = std::string()) {
  const std::vector<std::vector<std::string>> lists =
      uploadSdk()->calcSHALists(descriptor, blockSizes, known);
  hex->assign(lists.size(), {});
  for (size_t i = 0; i < lists.size(); ++i) {
    const std::vector<std::string>& blocks = lists[i];
    if (blocks.empty()) {
      if (size != 0) return false;
      *whole = OrbiToolkit::hex2bin(kEmptySha1);
      (*hex)[i].push_back(kEmptySha1);
      continue;
    }
    *whole = blocks.back();
    for (const auto& b : blocks) (*hex)[i].push_back(OrbiToolkit::bin2hex(b));
  }
  return true;
}

// The block size an upload check's answer names when it names none: the list for it is taken
// in the same read as the one in use, so that such an answer needs no second read of the file.
uint32_t answerDefaultBlockSize() {
  static const uint32_t size = tavlen::lite::DiskFileUploadMsgRsp().sha_block_size();
  return size;
}

}  // namespace

struct ServerRepo::UploadPlan {
  FilePath path;
  int64_t size = 0;
  std::string sha;
  std::shared_ptr<tavlen::lite::FileItem> item;
  std::vector<std::string> hexDigests;
  // hexDigests holds only the whole file's digest (the engine's).
  bool wholeOnly = false;
  // Another block size and its list, taken in the same read (0 for none).
  uint32_t otherBlockSize = 0;
  std::vector<std::string> otherHexDigests;
  std::string descriptor;
  std::string parentKey;
};

// The transfer task the check's answer hands to the lane's worker waiting in pushFile or pull:
// the worker runs it itself, so no transfer thread is woken for it and none wakes the worker at
// its end.
struct ServerRepo::TaskHandoff {
  // A task to run (startUpload or startDownload, once).
  void hand(const std::string& id) {
    {
      std::lock_guard<std::mutex> g(mutex);
      taskId = id;
    }
    changed.notify_all();
  }
  // The access ended (a result or its cancellation).
  void end() {
    {
      std::lock_guard<std::mutex> g(mutex);
      over = true;
    }
    changed.notify_all();
  }
  // The start of the check job, handed over by the thread that ended the job queued before
  // it: run by take(), so the check is sent, and answered, here.  False once nothing waits.
  bool offer(std::function<void()>& start) {
    {
      std::lock_guard<std::mutex> g(mutex);
      if (over || !taskId.empty()) return false;
      checkStart = std::move(start);
    }
    changed.notify_all();
    return true;
  }
  // The same through a weak reference, for the check job (which the handoff outlives).
  static std::function<bool(std::function<void()>&)> offering(
      const std::shared_ptr<TaskHandoff>& handoff) {
    std::weak_ptr<TaskHandoff> weak = handoff;
    return [weak](std::function<void()>& start) {
      auto h = weak.lock();
      return h && h->offer(start);
    };
  }
  // Waits for a task or the access's end: the task's id, or empty when it ended without one.
  // A check's start handed over meanwhile is run first.
  std::string take() {
    std::unique_lock<std::mutex> g(mutex);
    for (;;) {
      changed.wait(g, [this] { return !taskId.empty() || over || checkStart; });
      if (!checkStart) return taskId;
      std::function<void()> start = std::move(checkStart);
      checkStart = nullptr;
      g.unlock();
      start();
      g.lock();
    }
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::string taskId;
  bool over = false;
  std::function<void()> checkStart;
};

void ServerRepo::createTransferDelegates() {
  downloadDelegate = std::make_shared<DownloadImpl>();
  uploadDelegate = std::make_shared<RESTfulOrbiImpl>();
}

void ServerRepo::initTransferSdks(const std::string& localPath, const std::string& osType,
                                  const std::string& osVersion, const std::string& appVersion,
                                  const std::string& qua, const std::string& deviceName,
                                  uint32_t clientNumber) {
  sessionDelegate = std::make_shared<SessionCurlImpl>("");
  downloadSdk()->init(localPath, osType, osVersion, appVersion, deviceName, qua, {{1, 8}, {2, 16}},
                      downloadDelegate, sessionDelegate);
  downloadSdk()->speedUp();
  uploadSdk()->init(localPath, osType, osVersion, appVersion, qua, false, clientNumber,
                    uploadDelegate);
  uploadSdk()->vipSpeedup();
}

void ServerRepo::setTransferProxy(const std::string& host, uint32_t port, const std::string& user,
                                  const std::string& password) {
  downloadSdk()->setHTTPProxy(host, port, user, password);
  uploadSdk()->setHTTPProxy(host, port, user, password);
}

void ServerRepo::clearTransferTables() {
  {
    std::lock_guard<std::recursive_mutex> g(downloadDelegate->mutex);
    downloadDelegate->tasks.clear();
  }
  std::lock_guard<std::recursive_mutex> g(uploadDelegate->mutex);
  uploadDelegate->tasks.clear();
}

void ServerRepo::fini() { uploadSdk()->fini(); }

// ----- the pull task table -----

void ServerRepo::registerPullTask(const FilePath& path, const std::string& taskId) {
  std::lock_guard<std::mutex> g(pullTasksMutex);
  pullTasks[lowerUtf8(path)] = taskId;
}

std::string ServerRepo::findPullTask(const std::string& key) {
  std::lock_guard<std::mutex> g(pullTasksMutex);
  auto it = pullTasks.find(key);
  return it == pullTasks.end() ? std::string() : it->second;
}

void ServerRepo::unregisterPullTask(const std::string& taskId) {
  std::lock_guard<std::mutex> g(pullTasksMutex);
  for (auto it = pullTasks.begin(); it != pullTasks.end(); ++it) {
    if (it->second == taskId) {
      pullTasks.erase(it);
      return;
    }
  }
}

void ServerRepo::cancelPull(const std::string& taskId) {
  Logger() << "ServerRepo::cancelPull - "
           << "taskID:" << taskId << Logger::endl;
  unregisterPullTask(taskId);
  std::lock_guard<std::recursive_mutex> g(downloadDelegate->mutex);
  auto it = downloadDelegate->tasks.find(taskId);
  if (it == downloadDelegate->tasks.end()) return;
  const FilePath path = it->second.result.info ? it->second.result.info->path() : FilePath();
  Logger() << "ServerRepo::cancelPull - "
           << "Download will be canceled.path:" << path.toUtf8() << Logger::endl;
  downloadSdk()->stopTask(taskId);
}

void ServerRepo::cancelPush(const std::string& taskId) {
  Logger() << "ServerRepo::cancelPush - "
           << "taskID:" << taskId << Logger::endl;
  std::lock_guard<std::recursive_mutex> g(uploadDelegate->mutex);
  auto it = uploadDelegate->tasks.find(taskId);
  if (it == uploadDelegate->tasks.end()) return;
  const FilePath path = it->second.result.info ? it->second.result.info->path() : FilePath();
  Logger() << "ServerRepo::cancelPush - "
           << "Upload will be canceled.path:" << path.toUtf8() << Logger::endl;
  uploadSdk()->stopTask(taskId);
}

std::string ServerRepo::DelayPullTask(const std::string& key) {
  const std::string id = findPullTask(key);
  if (id.empty()) {
    Logger() << "ServerRepo::DelayPullTask - "
             << "DelayPullTask cannot find in tasks path: " << key << Logger::endl;
    return id;
  }
  Logger() << "ServerRepo::DelayPullTask - "
           << "taskID:" << id << Logger::endl;
  downloadSdk()->Delay({id});
  return id;
}

// ----- pull -----

void ServerRepo::pull(AccessPromise& promise, const kalder::FileInfoPtr& info, bool onOtherLane,
                      bool delayed) {
  const FilePath path = info ? info->path() : FilePath();
  Logger() << "ServerRepo::pull - "
           << "target:" << quotedLogPath(path) << Logger::endl;
  auto cloud = info ? pathHelper->queryFileAtPath(path) : nullptr;
  if (!cloud) {
    failAccess(promise, cloudcode::kRecordNotFound, L"Download file not found.");
    return;
  }
  auto job = std::make_shared<ServerRepoAction::DownloadAction>(cloud);
  job->waiter = std::this_thread::get_id();  // the check too, when it starts here
  auto taskId = std::make_shared<std::string>();
  auto handoff = std::make_shared<TaskHandoff>();
  job->startOnWaiter = TaskHandoff::offering(handoff);
  promise.future().onResult([handoff](const kalder::_repo_access_result&) { handoff->end(); });
  AccessPromise(promise).onCancel([handoff] { handoff->end(); });
  std::shared_ptr<Alive> life = alive;
  request(job, promise,
          [life, job, info, cloud, onOtherLane, delayed, taskId, handoff](const AccessPromise& p) {
            std::lock_guard<std::recursive_mutex> g(life->mutex);
            if (!life->repo) {
              failAccess(p, cloudcode::kCancelled, L"下载已取消");
              return;
            }
            life->repo->startDownload(job, p, !onOtherLane, info, cloud, delayed, taskId,
                                      *handoff);
          });
  // The download runs here unless it is held back: this worker waits for the access anyway.
  const std::string handed = handoff->take();
  if (!handed.empty()) downloadSdk()->runTaskHere(handed);
  waitEnd(promise);
  std::string id;
  {
    std::lock_guard<std::recursive_mutex> g(
        alive->mutex);  // startDownload wrote it under this lock
    id = *taskId;
  }
  if (!id.empty()) unregisterPullTask(id);
}

void ServerRepo::startDownload(const std::shared_ptr<ServerRepoAction::DownloadAction>& job,
                               const AccessPromise& promise, bool normalLane,
                               const kalder::FileInfoPtr& info,
                               const std::shared_ptr<tavlen::lite::FileItem>& cloud, bool delayed,
                               const std::shared_ptr<std::string>& taskIdOut,
                               TaskHandoff& handoff) {
  const tavlen::lite::DiskFileDownloadRspItem& a = job->answer;
  const FilePath path = info->path();
  if (a.file_size() < 0) {
    Logger() << "ServerRepo::pull - invalid file size " << a.file_id() << "size:" << a.file_size()
             << Logger::endl;
    failAccess(promise, cloudcode::kBadFileSize, L"文件信息错误");
    return;
  }
  const std::map<std::string, std::string> headers{
      {"Cookie", a.cookie_name() + "=" + a.cookie_value()}};
  const std::string taskKey = a.file_id() + OrbiToolkit::bin2hex(a.file_sha());
  const uint64_t uin = context ? context->uin() : 0;
  const std::string id = downloadSdk()->createDownloadTask(
      uin, a.file_size(), taskKey, std::string(), taskKey, a.https_download_url(),
      a.outside_download_ip(), a.file_sha(), kDownloadBlock, normalLane, a.num_53(), a.num_54(),
      headers);
  *taskIdOut = id;
  Logger() << "ServerRepo::pull - "
           << "target:" << quotedLogPath(path) << "id:" << id << " size" << a.file_size()
           << Logger::endl;
  registerPullTask(path, id);
  std::weak_ptr<Alive> life = alive;
  AccessPromise(promise).onCancel([life, id] {
    auto l = life.lock();
    if (!l) return;
    std::lock_guard<std::recursive_mutex> g(l->mutex);
    if (l->repo) l->repo->cancelPull(id);
  });
  bool started = false;
  {
    std::lock_guard<std::recursive_mutex> g(downloadDelegate->mutex);
    if (promise.isCancelled()) {
      downloadSdk()->stopTask(id);
    } else {
      DownloadTaskRecord record;
      record.promise = promise;
      record.result.info = info;
      record.checkType = static_cast<int32_t>(a.check_type());
      record.expectedDigest = record.checkType == 3 ? a.file_md5() : a.file_sha();
      record.downloadUrl = a.https_download_url();
      record.expectedSize = a.file_size();
      if (cloud->file_attr_mtime() > 0)
        record.modifyTime = static_cast<int64_t>(cloud->file_attr_mtime());
      else if (cloud->has_file_mtime())
        record.modifyTime = static_cast<int64_t>(cloud->file_mtime());
      if (cloud->has_file_attr()) record.mode = static_cast<int32_t>(cloud->file_attr() & 0777);
      Logger() << "ServerRepo::pull - "
               << "target:" << quotedLogPath(path) << "task:mtime" << record.modifyTime
               << "task::ctime" << record.createTime << Logger::endl;
      Logger() << "Task Check Info - "
               << "type: " << record.checkType << ", "
               << "md5: " << OrbiToolkit::bin2hex(a.file_md5())
               << ", sha: " << OrbiToolkit::bin2hex(a.file_sha()) << Logger::endl;
      downloadDelegate->tasks[id] = record;
      if (delayed || delayDownloads.load()) {
        // Held back behind the others: it waits for a transfer worker.
        downloadSdk()->startTask(id);
        downloadSdk()->Delay({id});
      } else {
        handoff.hand(id);
      }
      started = true;
    }
  }
  if (started) {
    kalder::_repo_access_status status;
    status.path = path;
    status.kind = 1;
    status.text = L"running";
    promise.setStatus(status);
  }
}

// ----- push -----

void ServerRepo::push(AccessPromise& promise, const FilePath& path,
                      const kalder::FileInfoPtr& expected, const kalder::FileBodyPtr& body,
                      int32_t) {
  const ServerMeta* meta = serverMetaOf(expected);
  if (meta && meta->kind == ServerMeta::kDir && meta->dirItem()) {
    // A cloud folder stands where the file goes: it is erased first, and the push goes on
    // here, on the lane's worker, never on the thread that ends the erase.
    kalder::AccessFuture erased = erase(expected, nullptr);
    while (!erased.isCompleted()) erased.wait(-1);
    if (erased.isCancelled()) {
      failAccess(promise, cloudcode::kCancelled, L"Upload cancelled!");
      return;
    }
    if (erased.result().error.code() != 0) {
      promise.setResult(erased.result());
      return;
    }
    pushFile(promise, path, nullptr, body);
    return;
  }
  pushFile(promise, path, expected, body);
}

void ServerRepo::pushFile(const AccessPromise& promise, const FilePath& path,
                          const kalder::FileInfoPtr& expected, const kalder::FileBodyPtr& body) {
  Logger() << "ServerRepo::push - "
           << "file path:" << quotedLogPath(path) << Logger::endl;
  auto parent = pathHelper->queryDirAtPath(path.parentString());
  if (!parent) {
    failAccess(promise, cloudcode::kRecordNotFound, L"Upload parent dir not found.");
    return;
  }
  if (!body) {
    failAccess(promise, cloudcode::kDigestUnreadable, L"读取文件失败，没有计算到文件的SHA。");
    return;
  }
  // The preparation runs here, on the lane's worker, which waits for the access anyway.
  const FilePath local = body->path();
  kalder::_file_status status;
  kalder::Error error;
  if (!kalder::fileStatus(local, &status, error)) {
    failAccess(promise, error);
    return;
  }
  auto plan = std::make_shared<UploadPlan>();
  plan->path = path;
  plan->size = status.size;
  plan->parentKey = parent->dir_key();
  plan->item = std::make_shared<tavlen::lite::FileItem>();
  tavlen::lite::FileItem& item = *plan->item;
  item.set_pdir_key(parent->dir_key());
  item.set_file_size(status.size);
  if (status.mtime > kEpochIn100ns)
    item.set_file_attr_mtime((status.mtime - kEpochIn100ns) / 10000);
  if (status.mode >= 0) item.set_file_attr(static_cast<uint64_t>(status.mode & 0777));
  item.set_filename(path.fileName().toUtf8());
  std::string checkSha;
  const ServerMeta* previous = serverMetaOf(expected);
  if (previous) checkSha = previous->fileSha();  // read from the encoding, not parsed
  fillMediaInfo(local, *item.mutable_ext_info());
  plan->descriptor = uploadDescriptor(local.toUtf8());
  const uint32_t blockSize = shaBlockSize.load();
  std::vector<uint32_t> sizes{blockSize};
  if (answerDefaultBlockSize() != blockSize) sizes.push_back(answerDefaultBlockSize());
  // The engine read the file for its digest just before (the check of the local body): a file
  // that kept its identity since is not read again before its body is sent.  The upload SDK
  // checks a body as a whole against the announced digest, so the block digests it would take
  // in that read are left out: the list holds the whole file's digest alone.
  const std::wstring engineDigest = kalder::DigestMemory::lookup(local);
  if (engineDigest.size() == 40) {
    plan->sha = OrbiToolkit::hex2bin(winplat::WideToUtf8(engineDigest));
    plan->hexDigests = {OrbiToolkit::bin2hex(plan->sha)};
    plan->wholeOnly = true;
  } else {
    std::vector<std::vector<std::string>> lists;
    if (!blockDigests(plan->descriptor, sizes, plan->size, &plan->sha, &lists)) {
      failAccess(promise, cloudcode::kDigestUnreadable, L"读取文件失败，没有计算到文件的SHA。");
      return;
    }
    plan->hexDigests = std::move(lists[0]);
    if (sizes.size() > 1) {
      plan->otherBlockSize = sizes[1];
      plan->otherHexDigests = std::move(lists[1]);
    }
  }
  item.set_file_sha(plan->sha);
  auto job = std::make_shared<ServerRepoAction::UploadAction>(plan->item, checkSha);
  job->waiter = std::this_thread::get_id();  // the check too, when it starts here
  auto handoff = std::make_shared<TaskHandoff>();
  job->startOnWaiter = TaskHandoff::offering(handoff);
  promise.future().onResult([handoff](const kalder::_repo_access_result&) { handoff->end(); });
  AccessPromise(promise).onCancel([handoff] { handoff->end(); });
  std::shared_ptr<Alive> life = alive;
  request(job, promise, [life, job, plan, handoff](const AccessPromise& p) {
    std::lock_guard<std::recursive_mutex> g(life->mutex);
    if (!life->repo) {
      failAccess(p, cloudcode::kCancelled, L"Upload cancelled!");
      return;
    }
    life->repo->startUpload(job, p, plan, *handoff);
  }, path);
  // The upload runs here: this worker waits for the access anyway.  A task stopped before it
  // ran here ends the access with its cancellation.
  const std::string taskId = handoff->take();
  if (!taskId.empty()) uploadSdk()->runTaskHere(taskId);
  waitEnd(promise);
}

void ServerRepo::startUpload(const std::shared_ptr<ServerRepoAction::UploadAction>& job,
                             const AccessPromise& promise, const std::shared_ptr<UploadPlan>& plan,
                             TaskHandoff& handoff) {
  const tavlen::lite::DiskFileUploadMsgRsp& a = job->answer;
  // The service names the stored file: a name that is no path component is refused.
  if (!ServerPathHelper::isSafeName(a.filename())) {
    kalder::Error refused;
    ServerPathHelper::refuseName(a.filename(), refused);
    failAccess(promise, refused);
    return;
  }
  tavlen::lite::FileItem& item = *plan->item;
  item.set_file_id(a.file_id());
  item.set_file_mtime(a.file_mtime());
  item.set_filename(a.filename());
  ServerMeta meta(ServerMeta::kFile, plan->item);
  kalder::FileInfoFields fields;
  fields.path = plan->path.parentString() / FilePath(winplat::Utf8ToWide(a.filename()));
  fields.type = 'R';
  fields.size = plan->size;
  fields.digest = winplat::Utf8ToWide(OrbiToolkit::bin2hex(plan->sha));
  fields.meta = &meta;
  kalder::_repo_access_result result;
  result.info = kalder::MutableFileInfo::create(fields);

  uint32_t wanted = a.sha_block_size();
  if (wanted != 0 && (wanted < kMinShaBlock || wanted > kMaxShaBlock)) {
    Logger() << "ServerRepo::push - "
             << "block size out of range: " << wanted << Logger::endl;
    wanted = shaBlockSize.load();
  }
  if (wanted != 0 && wanted != shaBlockSize.load()) {
    Logger() << "ServerRepo::push - "
             << "recalc hex sha old size: " << shaBlockSize.load() << " new size: " << wanted
             << Logger::endl;
    shaBlockSize.store(wanted);
    if (plan->wholeOnly) {
      // No block digests to take again.
    } else if (wanted == plan->otherBlockSize) {
      plan->hexDigests = std::move(plan->otherHexDigests);
    } else {
      std::string whole;
      std::vector<std::vector<std::string>> lists;
      // The whole file's digest stays the one announced: only the blocks are taken again.
      if (!blockDigests(plan->descriptor, {wanted}, plan->size, &whole, &lists, plan->sha)) {
        failAccess(promise, cloudcode::kDigestUnreadable, L"读取文件失败，没有计算到文件的SHA。");
        return;
      }
      plan->hexDigests = std::move(lists[0]);
    }
  }
  if (a.file_exist()) {
    cloudSdk().addChangedDirkey(plan->parentKey);
    promise.setResult(result);
    return;
  }
  const uint64_t uin = context ? context->uin() : 0;
  const std::string id = uploadSdk()->createOrbiUploadTask(
      uin, plan->descriptor, OrbiToolkit::bin2hex(a.check_key()), plan->hexDigests, a.server_name(),
      a.inside_upload_ip(), a.server_port(), a.channel_count(), a.num_101(),
      wanted ? wanted : a.sha_block_size(), a.upload_ext_info(), 0, 0, 0);
  std::weak_ptr<Alive> life = alive;
  AccessPromise(promise).onCancel([life, id] {
    auto l = life.lock();
    if (!l) return;
    std::lock_guard<std::recursive_mutex> g(l->mutex);
    if (l->repo) l->repo->cancelPush(id);
  });
  bool started = false;
  {
    std::lock_guard<std::recursive_mutex> g(uploadDelegate->mutex);
    if (promise.isCancelled()) {
      uploadSdk()->stopTask(id);
    } else {
      UploadTaskRecord record;
      record.promise = promise;
      record.result = result;
      uploadDelegate->tasks[id] = record;
      handoff.hand(id);
      Logger() << "ServerRepo::push - "
               << "Upload task start.taskID:" << id << Logger::endl;
      started = true;
    }
  }
  if (started) {
    kalder::_repo_access_status status;
    status.path = fields.path;
    status.kind = 2;
    status.text = L"running";
    promise.setStatus(status);
  }
}
