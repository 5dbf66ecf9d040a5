#pragma once
// The cloud repository's network jobs: one drive-SDK request each (InitSyncAction: the initial
// listing's few requests in a row), run by the JobQueue.  A job's run() is a cold stream: each
// subscription sends the request once; the SDK's callback logs the outcome, keeps the answer
// and completes the stream, or stores the SDK's code in errorCode and fails the stream with a
// coded error (rx::coded_error, message = the code in decimal).  The requester reads the
// answer after completion and errorCode after a failure (engine code 83000000 + errorCode).
//
// Every SDK callback a job hands out holds the job (JobBase::keepAlive), so the job lives until
// the SDK's last callback even when nobody else holds it any more; an answer or report that
// comes after the job's stream ended changes nothing.
//
// An exception out of an SDK call fails the job with that exception and errorCode
// cloudcode::kJobFailedWithoutCode, never 0.  name() is the job's key for retry control
// (JobKey: length-prefixed values).  Jobs are made with std::make_shared and handled through
// shared pointers only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "cloud/CloudSdk.h"
#include "cloud/JobQueue.h"

namespace ServerRepoAction {

using Void = JobQueue::Void;

class NetReqAction : public JobQueue::JobBase {
 public:
  virtual std::string name() = 0;
  // The SDK code of the last failure; 0 until one.
  std::atomic<int32_t> errorCode{0};
  // The thread that waits for the job's end (set before it is queued; none by default).  A
  // check the job starts on that thread is answered there when the SDK can: the thread would
  // only wait for the SDK's threads otherwise.
  std::thread::id waiter;
  // Takes the job's start for the waiter when the queue would start the job on another
  // thread (the end of the job before it): true when the waiter will run it.  Unset: the job
  // starts where the queue schedules it.
  std::function<bool(std::function<void()>&)> startOnWaiter;

  bool handStart(std::function<void()>& start) override;

 protected:
  // The shape of every one-call job: `send` makes the SDK call with the subscriber.
  rx::observable<Void> oneCall(std::function<void(rx::subscriber<Void>)> send);
  // The SDK callback's common part: logs prefix, text and code; on code 0 runs `keep` and
  // completes, else stores the code and fails.
  void finish(const rx::subscriber<Void>& s, const char* prefix, const char* text, int code,
              const std::function<void()>& keep);
};

class DeleteAction : public NetReqAction {
 public:
  using DirList = CloudSdk::SimpleDirList;
  using FileList = CloudSdk::FileList;
  DeleteAction(DirList dirs, FileList files);
  rx::observable<Void> run() override;
  std::string name() override;

  DirList dirs;
  FileList files;
};

class DownloadAction : public NetReqAction {
 public:
  explicit DownloadAction(std::shared_ptr<tavlen::lite::FileItem> file);
  rx::observable<Void> run() override;
  std::string name() override;

  tavlen::lite::DiskFileDownloadRspItem answer;
  std::shared_ptr<tavlen::lite::FileItem> file;
};

class MakeDirAction : public NetReqAction {
 public:
  MakeDirAction(std::string parentKey, std::string dirName, uint64_t attr = 0);
  rx::observable<Void> run() override;
  std::string name() override;

  std::shared_ptr<tavlen::lite::DirItem> dir;
  std::string parentKey;
  std::string dirName;
  uint64_t attr;  // the folder's permission bits; 0 for none
};

class MoveAction : public NetReqAction {
 public:
  MoveAction(std::shared_ptr<tavlen::lite::BatchOpDirRename> dirRename, std::string srcParentKey,
             std::string dstParentKey);
  MoveAction(std::shared_ptr<tavlen::lite::BatchOpFileRename> fileRename, std::string srcParentKey,
             std::string dstParentKey);
  rx::observable<Void> run() override;
  std::string name() override;

  bool isFile;
  std::shared_ptr<tavlen::lite::BatchOpDirRename> dirRename;
  std::shared_ptr<tavlen::lite::BatchOpFileRename> fileRename;
  std::string srcParentKey;
  std::string dstParentKey;
};

class RenameAction : public NetReqAction {
 public:
  RenameAction(std::shared_ptr<tavlen::lite::DirItem> srcDir,
               std::shared_ptr<tavlen::lite::DirItem> dstDir, std::string dirCheck);
  RenameAction(std::shared_ptr<tavlen::lite::FileItem> srcFile,
               std::shared_ptr<tavlen::lite::FileItem> dstFile);
  rx::observable<Void> run() override;
  std::string name() override;

  bool isFile;
  std::shared_ptr<tavlen::lite::DirItem> srcDir, dstDir;
  std::string dirCheck;
  std::shared_ptr<tavlen::lite::FileItem> srcFile, dstFile;
};

class UploadAction : public NetReqAction {
 public:
  UploadAction(std::shared_ptr<tavlen::lite::FileItem> file, std::string checkSha);
  rx::observable<Void> run() override;
  // Includes the parent folder (pdir_key): the same file uploaded into another folder is
  // another request.
  std::string name() override;

  tavlen::lite::DiskFileUploadMsgRsp answer;
  std::shared_ptr<tavlen::lite::FileItem> file;
  std::string checkSha;
};

// The initial listing: start check, the cloud change fetch (first initialisation only), the
// recursive count, then the recursive listing, with progress reports.  Not under retry
// control; cancel() stops a recursive fetch that runs.
class InitSyncAction : public JobQueue::JobBase {
 public:
  struct RepoInitStatus {
    int64_t listed = 0;
    int64_t total = 1;
    std::string path;
  };

  InitSyncAction(std::string dirKey, bool fetchChange);
  rx::observable<Void> run() override;
  void cancel() override;

  std::function<void(RepoInitStatus&)> progress;
  std::string dirKey;
  bool fetchChange;
  std::atomic<int32_t> errorCode{0};
  RepoInitStatus status;
  std::atomic<bool> fetchRunning{false};

 private:
  rx::observable<Void> startCheck();
  rx::observable<Void> changeStage();
  rx::observable<Void> countStage();
  rx::observable<Void> listStage();
  void fail(const rx::subscriber<Void>& s, int code);
};

// The engine code with which a requester ends an operation whose job failed: kCancelled for a
// job the queue dropped, else 83000000 plus the job's code.
int engineCodeOf(const NetReqAction& job);
int engineCodeOf(const InitSyncAction& job);

}  // namespace ServerRepoAction
