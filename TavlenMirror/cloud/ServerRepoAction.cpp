/*
 * Turns single cloud operations (delete, download check, folder creation, move, rename, upload
 * check) into jobs the queue can run. A job's run() hands its SDK call to oneCall, and the SDK's
 * callback ends the stream, through finish in every job but the upload check, which logs one more
 * value. Answers and error codes are written into the job before the stream ends, because the
 * requester reads them as soon as it sees the end. name() builds the retry key from the inputs
 * that tell one request from another, and engineCodeOf turns a failed job into the code the engine
 * receives.
 */
#include "cloud/ServerRepoAction.h"

#include <algorithm>
#include <string>
#include <vector>

#include "cloud/CloudCodes.h"
#include "cloud/JobKey.h"
#include "platform/orbicore/Logger.h"

namespace ServerRepoAction {

// The lambda runs at subscription, not when run() is called, so a second subscription sends the
// request again. `send` has only to start the SDK call; completing or failing the stream is left
// to the callback, unless the call itself throws.
rx::observable<Void> NetReqAction::oneCall(std::function<void(rx::subscriber<Void>)> send) {
  NetReqAction* self = this;  // the queue keeps the job alive while it runs it, and every SDK
                              // callback (its capture "alive") until the SDK lets go of it
  return rx::observable<>::create<Void>([self, send](rx::subscriber<Void> s) {
    try {
      send(s);
    } catch (...) {
      // Stored before the rethrow, because whoever receives the failure goes on to engineCodeOf,
      // which would otherwise add 0 or the code of an earlier attempt to its base.
      self->errorCode.store(cloudcode::kJobFailedWithoutCode);
      throw;  // delivered to the subscriber as the failure
    }
  });
}

void NetReqAction::finish(const rx::subscriber<Void>& s, const char* prefix, const char* text,
                          int code, const std::function<void()>& keep) {
  // Tested before anything is logged or stored, so a late answer cannot overwrite errorCode or the
  // kept answer while the requester reads them.
  if (!s.is_subscribed()) return;  // an answer after the job's end changes nothing
  Logger() << prefix << text << code << Logger::endl;
  if (code != 0) {
    // The code must be in place before on_error, since the subscriber may read errorCode from
    // inside that call.
    errorCode.store(code);
    s.on_error(rx::make_coded_error(code));
    return;
  }
  // The answer is kept before on_completed for the same reason: the requester's completion handler
  // reads it from the job. Jobs that have no answer beyond the code pass nullptr.
  if (keep) keep();
  s.on_completed();
}

bool NetReqAction::handStart(std::function<void()>& start) {
  // False leaves the start with the queue: either no hand-over was set, or this already is the
  // waiting thread and there is nothing to hand over. Otherwise startOnWaiter decides, and `start`
  // goes by reference so that it can take the function.
  if (!startOnWaiter || waiter == std::this_thread::get_id()) return false;
  return startOnWaiter(start);
}

// ----- DeleteAction -----

DeleteAction::DeleteAction(DirList dirs, FileList files)
    : dirs(std::move(dirs)), files(std::move(files)) {}

rx::observable<Void> DeleteAction::run() {
  DeleteAction* self = this;
  return oneCall([self](rx::subscriber<Void> s) {
    cloudSdk().deleteDirFile(
        self->dirs, self->files, [self, s, alive = self->keepAlive()](int code) {
          self->finish(s, "ServerRepo::remove/erase - ", "errorcode:", code, nullptr);
        });
  });
}

std::string DeleteAction::name() {
  // One key per record, sorted, so the name does not depend on the order of the lists.
  std::vector<std::string> keys;
  // A null list or a null record adds nothing to the key, so a job for one file has the same name
  // whether its folder list is null or empty.
  if (dirs) {
    for (const auto& d : *dirs) {
      if (d) keys.push_back(JobKey("").add(d->dir_key()).add(d->dir_check_sha1()).text());
    }
  }
  if (files) {
    for (const auto& f : *files) {
      if (f) keys.push_back(JobKey("").add(f->file_id()).add(f->file_sha()).text());
    }
  }
  std::sort(keys.begin(), keys.end());
  std::string name = "DeleteAction";
  for (const auto& k : keys) name += k;
  return name;
}

// ----- DownloadAction -----

DownloadAction::DownloadAction(std::shared_ptr<tavlen::lite::FileItem> file)
    : file(std::move(file)) {}

rx::observable<Void> DownloadAction::run() {
  DownloadAction* self = this;
  return oneCall([self](rx::subscriber<Void> s) {
    OrbiTavlenSDK::DownloadCheckCallback done =
        [self, s, alive = self->keepAlive()](tavlen::lite::DiskFileDownloadRspItem& item,
                                             int code) {
          // `item` is captured by reference, which holds because finish runs the keep function
          // before it returns, while the callback's argument still exists. CopyFrom gives the job
          // its own answer for later.
          self->finish(s, "ServerRepo::pull - ", "Check download file errorcode:", code,
                       [self, &item] { self->answer.CopyFrom(item); });
        };
    // A default thread id equals no running thread, so without a waiter this test fails and the
    // check goes the ordinary way. `done` is passed without a move here: when the SDK cannot
    // answer on this thread the call returns false, and the same callback is still needed below.
    if (self->waiter == std::this_thread::get_id() &&
        cloudSdk().checkDownloadFileHere(0, *self->file, done))
      return;
    cloudSdk().checkDownloadFile(0, *self->file, std::move(done));
  });
}

std::string DownloadAction::name() {
  // The file id alone makes the key, so two download checks of one file share a name even if the
  // records differ in other fields.
  return JobKey("DownloadAction").add(file ? file->file_id() : std::string()).text();
}

// ----- MakeDirAction -----

MakeDirAction::MakeDirAction(std::string parentKey, std::string dirName, uint64_t attr)
    : parentKey(std::move(parentKey)), dirName(std::move(dirName)), attr(attr) {}

rx::observable<Void> MakeDirAction::run() {
  MakeDirAction* self = this;
  return oneCall([self](rx::subscriber<Void> s) {
    cloudSdk().createDir(
        self->parentKey, self->dirName, self->attr,
        [self, s, alive = self->keepAlive()](std::shared_ptr<tavlen::lite::DirItem> d, int code) {
          // Only the shared pointer is kept, not a copy of the record; ServerRepo::makeDir copies
          // it before handing it on.
          self->finish(s, "ServerRepo::makeDir - ", "errorcode:", code,
                       [self, &d] { self->dir = d; });
        });
  });
}

std::string MakeDirAction::name() {
  return JobKey("MakeDirAction").add(parentKey).add(dirName).text();
}

// ----- MoveAction -----

MoveAction::MoveAction(std::shared_ptr<tavlen::lite::BatchOpDirRename> dirRename,
                       std::string srcParentKey, std::string dstParentKey)
    : isFile(false),
      dirRename(std::move(dirRename)),
      srcParentKey(std::move(srcParentKey)),
      dstParentKey(std::move(dstParentKey)) {}

MoveAction::MoveAction(std::shared_ptr<tavlen::lite::BatchOpFileRename> fileRename,
                       std::string srcParentKey, std::string dstParentKey)
    : isFile(true),
      fileRename(std::move(fileRename)),
      srcParentKey(std::move(srcParentKey)),
      dstParentKey(std::move(dstParentKey)) {}

rx::observable<Void> MoveAction::run() {
  MoveAction* self = this;
  return oneCall([self](rx::subscriber<Void> s) {
    // Fresh lists for every request: the list of the other kind is always empty.
    auto dirs = std::make_shared<std::list<std::shared_ptr<tavlen::lite::BatchOpDirRename>>>();
    auto files = std::make_shared<std::list<std::shared_ptr<tavlen::lite::BatchOpFileRename>>>();
    // Both texts are string literals, so the pointer captured by the callback stays valid however
    // late the SDK answers.
    const char* text = self->isFile ? "move file errorcode:" : "move dir errorcode:";
    if (self->isFile) {
      files->push_back(self->fileRename);
    } else {
      dirs->push_back(self->dirRename);
    }
    cloudSdk().moveDirFile(dirs, files, self->srcParentKey, self->dstParentKey,
                           [self, s, text, alive = self->keepAlive()](int code) {
                             self->finish(s, "ServerRepo::doServerMove - ", text, code, nullptr);
                           });
  });
}

std::string MoveAction::name() {
  // The two kinds use different leading words, so a file and a folder with equal ids never share a
  // key. The check digest is part of it: once the content has changed, the same move counts as
  // another request.
  if (isFile) {
    return JobKey("MoveFileAction")
        .add(fileRename ? fileRename->file_id() : std::string())
        .add(srcParentKey)
        .add(dstParentKey)
        .add(fileRename ? fileRename->check_file_sha() : std::string())
        .text();
  }
  return JobKey("MoveDirAction")
      .add(dirRename ? dirRename->dir_key() : std::string())
      .add(srcParentKey)
      .add(dstParentKey)
      .add(dirRename ? dirRename->dir_check_sha1() : std::string())
      .text();
}

// ----- RenameAction -----

RenameAction::RenameAction(std::shared_ptr<tavlen::lite::DirItem> srcDir,
                           std::shared_ptr<tavlen::lite::DirItem> dstDir, std::string dirCheck)
    : isFile(false),
      srcDir(std::move(srcDir)),
      dstDir(std::move(dstDir)),
      dirCheck(std::move(dirCheck)) {}

RenameAction::RenameAction(std::shared_ptr<tavlen::lite::FileItem> srcFile,
                           std::shared_ptr<tavlen::lite::FileItem> dstFile)
    : isFile(true), srcFile(std::move(srcFile)), dstFile(std::move(dstFile)) {}

rx::observable<Void> RenameAction::run() {
  RenameAction* self = this;
  return oneCall([self](rx::subscriber<Void> s) {
    // isFile is set by the constructor and tells which pair of records is filled; the other pair
    // stays null and must not be sent.
    if (self->isFile) {
      cloudSdk().modifyFile(self->srcFile, self->dstFile,
                            [self, s, alive = self->keepAlive()](int code) {
                              self->finish(s, "ServerRepo::doServerRename - ",
                                           "modify file name errorcode:", code, nullptr);
                            });
    } else {
      cloudSdk().modifyDir(self->srcDir, self->dstDir, self->dirCheck,
                           [self, s, alive = self->keepAlive()](int code) {
                             self->finish(s, "ServerRepo::doServerRename - ",
                                          "modify dir name errorcode:", code, nullptr);
                           });
    }
  });
}

std::string RenameAction::name() {
  if (isFile) {
    return JobKey("RenameFileAction")
        .add(srcFile ? srcFile->file_id() : std::string())
        .add(dstFile ? dstFile->filename() : std::string())
        .add(srcFile ? srcFile->file_sha() : std::string())
        .text();
  }
  // Mode 0755 adds "493" to the key and 0700 adds "448", so two permission changes of one folder
  // stay apart though key and name are equal. A plain rename sets no dir_attr and adds nothing.
  JobKey key("RenameDirAction");
  key.add(srcDir ? srcDir->dir_key() : std::string())
      .add(dstDir ? dstDir->dir_name() : std::string())
      .add(dirCheck);
  // A change of the folder's permission bits is a job of its own.
  if (dstDir && dstDir->has_dir_attr()) key.add(std::to_string(dstDir->dir_attr()));
  return key.text();
}

// ----- UploadAction -----

UploadAction::UploadAction(std::shared_ptr<tavlen::lite::FileItem> file, std::string checkSha)
    : file(std::move(file)), checkSha(std::move(checkSha)) {}

rx::observable<Void> UploadAction::run() {
  UploadAction* self = this;
  return oneCall([self](rx::subscriber<Void> s) {
    OrbiTavlenSDK::UploadCheckCallback done =
        [self, s, alive = self->keepAlive()](tavlen::lite::DiskFileUploadMsgRsp& rsp, int code) {
          if (!s.is_subscribed()) return;  // an answer after the job's end changes nothing
          // Written before the code is looked at: a failure shows the
          // flag of the answer it came with.
          Logger() << "ServerRepo::push - "
                   << "check upload file errorcode:" << code
                   << ",file exist:" << (rsp.file_exist() ? 1 : 0) << Logger::endl;
          if (code != 0) {
            self->errorCode.store(code);
            s.on_error(rx::make_coded_error(code));
            return;
          }
          // `rsp` is a reference to the SDK's object, so the answer is copied into the job before
          // the stream completes.
          self->answer.CopyFrom(rsp);
          s.on_completed();
        };
    // As in DownloadAction::run, the direct check is tried just on the waiting thread, and `done`
    // stays whole for the queued call if it is refused.
    if (self->waiter == std::this_thread::get_id() &&
        cloudSdk().checkUploadFileHere(*self->file, self->checkSha, done))
      return;
    cloudSdk().checkUploadFile(*self->file, self->checkSha, std::move(done));
  });
}

std::string UploadAction::name() {
  return JobKey("UploadAction")
      .add(file ? file->pdir_key() : std::string())
      .add(file ? file->filename() : std::string())
      .add(file ? file->file_sha() : std::string())
      .add(checkSha)
      .text();
}

// ----- requester's codes -----

int engineCodeOf(const NetReqAction& job) {
  // Asked first, because a dropped job may never have stored a code and would then come out as the
  // bare base 83000000. For a failed job, errorCode 12 gives 83000012.
  if (job.wasDropped()) return cloudcode::kCancelled;
  return cloudcode::kJobFailedBase + job.errorCode.load();
}

// Same rule as above, written out again because InitSyncAction does not derive from NetReqAction
// and has an errorCode of its own.
int engineCodeOf(const InitSyncAction& job) {
  if (job.wasDropped()) return cloudcode::kCancelled;
  return cloudcode::kJobFailedBase + job.errorCode.load();
}

}  // namespace ServerRepoAction
