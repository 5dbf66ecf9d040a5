// Folder creation, deletion, rename and move on the cloud: each looks up the records it needs
// through the path helper, runs one gated job and answers its future with the entry as it now
// is on the cloud.  A missing record ends the operation at once with 81000100; a failed job
// with 83000000 plus its code, and a name the drive finds taken with the engine's words for it.
#include <list>

#include "cloud/CloudCodes.h"
#include "cloud/FolderCheckDigest.h"
#include "cloud/ServerRepo.h"
#include "kalderCore/public/sync/FileInfo.h"
#include "platform/orbicore/Logger.h"

using kalder::AccessFuture;
using kalder::AccessPromise;
using kalder::FileInfoPtr;
using kalder::FilePath;

namespace {

// Protobuf string fields hold UTF-8, so the engine's path text is converted here before it goes
// into a record or is compared as a job key.
std::string nameOf(const FilePath& path) { return path.fileName().toUtf8(); }

// The engine's entry for a cloud folder or file record at `path`.
FileInfoPtr entryFor(const FilePath& path, uint8_t kind,
                     std::shared_ptr<google::protobuf::MessageLite> record) {
  // `meta` is a local that lives until this function returns, so the entry is built from its
  // address while it still exists.
  ServerMeta meta(kind, std::move(record));
  return serverFileInfo(path, &meta);
}

// The record that names a cloud file to the drive: its id, name and folder, and the digest the
// engine last saw, so that the drive refuses to act on a file that changed since.
std::shared_ptr<tavlen::lite::FileItem> fileReference(const tavlen::lite::FileItem& cloud,
                                                      const FileInfoPtr& entry) {
  // The digest comes from the engine's entry and not from `cloud`: the looked-up record may
  // already carry the changed file's digest, and the drive would then find nothing to refuse. An
  // entry without a file record leaves file_sha unset.
  auto item = std::make_shared<tavlen::lite::FileItem>();
  item->set_file_id(cloud.file_id());
  item->set_filename(cloud.filename());
  item->set_pdir_key(cloud.pdir_key());
  const ServerMeta* meta = serverMetaOf(entry);
  if (meta && meta->fileItem()) item->set_file_sha(meta->fileItem()->file_sha());
  return item;
}

}  // namespace

std::string ServerRepo::folderCheckDigest(const FilePath& path, kalder::FileView* view) {
  // The leading :: selects the free function. Without it the name would resolve to this member,
  // which would call itself without end.
  return ::folderCheckDigest(path, view);
}

AccessFuture ServerRepo::makeDir(const FilePath& path, bool withParents) {
  // Without a source there is no mode, so the call below skips the search for an existing folder
  // and asks the drive to create one.
  return makeDir(path, withParents, nullptr);
}

// Creates the folder, or just sets the permissions when the source has a mode and the folder is
// already known at `path`. Parents are not created on the way: a parent the path helper cannot
// find ends the operation.
AccessFuture ServerRepo::makeDir(const FilePath& path, bool, const FileInfoPtr& source) {
  Logger() << "ServerRepo::makeDir - "
           << "target:" << quotedLogPath(path) << Logger::endl;
  AccessPromise promise = AccessPromise::makeAsync();
  // -1 stands for "no mode known" and must stay apart from 0, which is a mode that can be set on
  // an existing folder.
  const int32_t mode = source && source->meta() ? source->meta()->mode() : -1;
  if (mode >= 0) {
    if (auto existing = pathHelper->queryDirAtPath(path))
      return setDirMode(promise, path, *existing, static_cast<uint64_t>(mode));
  }
  auto parent = pathHelper->queryDirAtPath(path.parentString());
  if (!parent) {
    failAccess(promise, cloudcode::kRecordNotFound, L"Create dir parent dir not found.");
    return promise.future();
  }
  // For a new folder, -1 and 0 both become 0, the job's value for no permission bits, while mode
  // 0755 is passed on as 493.
  auto job = std::make_shared<ServerRepoAction::MakeDirAction>(
      parent->dir_key(), nameOf(path), mode > 0 ? static_cast<uint64_t>(mode) : 0);
  // The callback holds a plain pointer, so it relies on the job still being alive when request
  // runs it. The helper is held as a shared pointer and needs no such care.
  ServerRepoAction::MakeDirAction* raw = job.get();
  std::shared_ptr<ServerPathHelper> helper = pathHelper;
  return request(job, promise, [raw, helper, path](const AccessPromise& p) {
    // The job holds the SDK's own record, so the cache and the entry get a copy. A request that
    // succeeds without delivering a record is still answered as a failure, as there is nothing to
    // build the entry from.
    auto dir = raw->dir ? std::make_shared<tavlen::lite::DirItem>(*raw->dir) : nullptr;
    if (!dir) {
      failAccess(p, cloudcode::kRecordNotFound, L"Create dir parent dir not found.");
      return;
    }
    // Cached before the promise is answered, so that work started by the answer comes after the
    // helper has been told of the folder.
    helper->cacheDir(path, dir);
    kalder::_repo_access_result r;
    r.info = entryFor(path, ServerMeta::kDir, dir);
    p.setResult(r);
  }, path);
}

// Changes a folder's permissions through the rename job, with old and new item carrying the same
// name. It answers the promise that makeDir created, so the caller must not settle it as well.
// Like deleteEntry it gives request no path, unlike the calls that bring a new name to the drive.
AccessFuture ServerRepo::setDirMode(AccessPromise& promise, const FilePath& path,
                                    const tavlen::lite::DirItem& cloud, uint64_t mode) {
  auto oldItem = std::make_shared<tavlen::lite::DirItem>();
  oldItem->set_dir_key(cloud.dir_key());
  oldItem->set_dir_name(cloud.dir_name());
  oldItem->set_pdir_key(cloud.pdir_key());
  // Copied only if present, so that "no permissions recorded" does not turn into an explicit 0.
  if (cloud.has_dir_attr()) oldItem->set_dir_attr(cloud.dir_attr());
  auto newItem = std::make_shared<tavlen::lite::DirItem>(*oldItem);
  // The mask drops file type, setuid and setgid bits: 040755 becomes 0755 and 041777 becomes
  // 01777.
  newItem->set_dir_attr(mode & 01777);  // permissions and sticky bit
  auto job = std::make_shared<ServerRepoAction::RenameAction>(oldItem, newItem, std::string());
  std::shared_ptr<ServerPathHelper> helper = pathHelper;
  // A full copy, because the cache and the entry need the whole record while the request items
  // carry a few fields. It is made now since `cloud` is a reference to the caller's record, which
  // may be gone when the answer arrives.
  auto updated = std::make_shared<tavlen::lite::DirItem>(cloud);
  updated->set_dir_attr(mode & 01777);
  return request(job, promise, [helper, path, updated](const AccessPromise& p) {
    helper->cacheDir(path, updated);
    kalder::_repo_access_result r;
    r.info = entryFor(path, ServerMeta::kDir, updated);
    p.setResult(r);
  });
}

AccessFuture ServerRepo::remove(const FileInfoPtr& info) {
  AccessPromise promise = AccessPromise::makeAsync();
  // A null entry is allowed up to here and is logged with an empty path and type 0; deleteEntry
  // then fails the promise.
  const FilePath path = info ? info->path() : FilePath();
  Logger() << "ServerRepo::remove - "
           << "target:" << quotedLogPath(path) << ",type:" << (info ? info->type() : 0)
           << Logger::endl;
  return deleteEntry(promise, info, nullptr);
}

AccessFuture ServerRepo::erase(const FileInfoPtr& info, kalder::FileView* view) {
  AccessPromise promise = AccessPromise::makeAsync();
  const FilePath path = info ? info->path() : FilePath();
  Logger() << "ServerRepo::erase - "
           << "target:" << quotedLogPath(path) << ",type:" << (info ? info->type() : 0)
           << Logger::endl;
  // Differs from remove in passing the view on, which matters for folders alone: it goes into
  // their check digest.
  return deleteEntry(promise, info, view);
}

AccessFuture ServerRepo::deleteEntry(const AccessPromise& promise, const FileInfoPtr& info,
                                     kalder::FileView* view) {
  auto dirs = std::make_shared<std::list<std::shared_ptr<tavlen::lite::DiskSimpleDirItem>>>();
  auto files = std::make_shared<std::list<std::shared_ptr<tavlen::lite::FileItem>>>();
  // Tested before the filter and the type checks, which both dereference the entry.
  if (!info) {
    failAccess(promise, cloudcode::kRecordNotFound, L"Delete file not found.");
    return promise.future();
  }
  std::shared_ptr<ServerFilter> f = currentFilter();
  // An entry for which the filter returns anything but 2 is answered as a success with an empty
  // result, and no request goes to the drive. Without a filter every entry passes on.
  if (f && f->accept(info->path(), info->type()) != 2) {
    promise.setResult(kalder::_repo_access_result());
    return promise.future();
  }
  if (info->type() == 'R') {
    auto cloud = pathHelper->queryFileAtPath(info->path());
    if (!cloud) {
      failAccess(promise, cloudcode::kRecordNotFound, L"Delete file not found.");
      return promise.future();
    }
    // One list receives the record and the other stays empty but not null, since the job hands
    // both to the SDK in a single call.
    files->push_back(fileReference(*cloud, info));
  } else if (info->type() == 'D') {
    auto cloud = pathHelper->queryDirAtPath(info->path());
    if (!cloud) {
      failAccess(promise, cloudcode::kRecordNotFound, L"Delete dir not found.");
      return promise.future();
    }
    auto item = std::make_shared<tavlen::lite::DiskSimpleDirItem>();
    item->set_dir_key(cloud->dir_key());
    item->set_dir_name(cloud->dir_name());
    item->set_pdir_key(cloud->pdir_key());
    // The digest also enters DeleteAction's key, so deleting the folder again after its digest has
    // changed counts as a new request for retry control.
    item->set_dir_check_sha1(folderCheckDigest(info->path(), view));
    dirs->push_back(item);
  }
  auto job = std::make_shared<ServerRepoAction::DeleteAction>(dirs, files);
  return request(job, promise,
                 [](const AccessPromise& p) { p.setResult(kalder::_repo_access_result()); });
}

// ----- rename and move -----

AccessFuture ServerRepo::rename(const FileInfoPtr& info, const FilePath& newPath, int32_t) {
  const FilePath from = info ? info->path() : FilePath();
  Logger() << "ServerRepo::rename - "
           << "from:" << quotedLogPath(from) << ",to:" << quotedLogPath(newPath)
           << ",type:" << (info ? info->type() : 0) << Logger::endl;
  // The engine's rename carries no baseline view: the check digest covers the folder's own line.
  if (info && from.parentString() == newPath.parentString())
    return doServerRename(info, newPath, nullptr);
  return doServerMove(info, newPath, nullptr);
}

// Builds the entry for the new place from the old one: path and cloud record are replaced, the
// other fields are carried over. It is static, so the job callbacks can call it without capturing
// the repository.
FileInfoPtr ServerRepo::moved(const FileInfoPtr& entry, const FilePath& target,
                              std::shared_ptr<google::protobuf::MessageLite> record, uint8_t kind) {
  ServerMeta meta(kind, std::move(record));
  kalder::FileInfoFields fields(entry);
  fields.path = target;
  // Points to the local above, so create has to run before this function returns, as it does on
  // the next line.
  fields.meta = &meta;
  return kalder::MutableFileInfo::create(fields);
}

namespace {

// Takes the message twice because the promise wants wide text and the logger narrow; keep both the
// same. The returned future is already failed, so callers can return it directly.
AccessFuture failedWith(const AccessPromise& promise, const char* where, const wchar_t* text,
                        const char* narrow, const FilePath& path) {
  Logger() << where << narrow << "target:" << quotedLogPath(path) << Logger::endl;
  ServerRepo::failAccess(promise, cloudcode::kRecordNotFound, text);
  return promise.future();
}

}  // namespace

AccessFuture ServerRepo::doServerMove(const FileInfoPtr& entry, const FilePath& target,
                                      kalder::FileView* view) {
  AccessPromise promise = AccessPromise::makeAsync();
  const char* where = "ServerRepo::doServerMove - ";
  const FilePath path = entry ? entry->path() : FilePath();
  // The destination is looked up before the entry is examined, so when both are missing the caller
  // is told about the target folder.
  auto destination = pathHelper->queryDirAtPath(target.parentString());
  if (!destination)
    return failedWith(promise, where, L"Rename target dir not found.",
                      "Rename target dir not found.", path);
  const std::string newName = nameOf(target);
  std::shared_ptr<ServerPathHelper> helper = pathHelper;
  if (entry && entry->type() == 'R') {
    auto cloud = pathHelper->queryFileAtPath(path);
    if (!cloud)
      return failedWith(promise, where, L"Rename source file not found.",
                        "Rename source file not found.", path);
    auto record = std::make_shared<tavlen::lite::BatchOpFileRename>();
    record->set_file_id(cloud->file_id());
    // The old name and the source folder's key come from the cloud record, the new name from the
    // target path, and the check digest from the engine's entry, as in fileReference.
    record->set_src_filename(cloud->filename());
    record->set_filename(newName);
    const ServerMeta* meta = serverMetaOf(entry);
    if (meta && meta->fileItem()) record->set_check_file_sha(meta->fileItem()->file_sha());
    auto job = std::make_shared<ServerRepoAction::MoveAction>(record, cloud->pdir_key(),
                                                              destination->dir_key());
    // Taken as a string so that the callback need not hold on to the destination's record.
    const std::string dstKey = destination->dir_key();
    return request(job, promise, [entry, target, cloud, newName, dstKey](const AccessPromise& p) {
      // A copy: the SDK's own record belongs to its tree.
      auto updated = std::make_shared<tavlen::lite::FileItem>(*cloud);
      updated->set_filename(newName);
      updated->set_pdir_key(dstKey);
      kalder::_repo_access_result r;
      r.info = moved(entry, target, updated, ServerMeta::kFile);
      p.setResult(r);
    }, target);
  }
  if (entry && entry->type() == 'D') {
    auto cloud = pathHelper->queryDirAtPath(path);
    if (!cloud)
      return failedWith(promise, where, L"Rename source dir not found.",
                        "Rename source dir not found.", path);
    auto record = std::make_shared<tavlen::lite::BatchOpDirRename>();
    record->set_dir_key(cloud->dir_key());
    record->set_src_dir_name(cloud->dir_name());
    record->set_dir_name(newName);
    // Computed from the old path, where the folder still is when the request is sent.
    record->set_dir_check_sha1(folderCheckDigest(path, view));
    auto job = std::make_shared<ServerRepoAction::MoveAction>(record, cloud->pdir_key(),
                                                              destination->dir_key());
    const std::string dstKey = destination->dir_key();
    return request(job, promise,
                   [entry, target, cloud, newName, dstKey, helper](const AccessPromise& p) {
                     auto updated = std::make_shared<tavlen::lite::DirItem>(*cloud);
                     updated->set_dir_name(newName);
                     updated->set_pdir_key(dstKey);
                     // Folders are entered in the helper under their new path, before the answer
                     // goes out; the file branch above has no such step.
                     helper->cacheDir(target, updated);
                     kalder::_repo_access_result r;
                     r.info = moved(entry, target, updated, ServerMeta::kDir);
                     p.setResult(r);
                   },
                   target);
  }
  // Reached with a null entry or a type other than 'R' and 'D', once the destination folder has
  // been found.
  failAccess(promise, cloudcode::kRecordNotFound, L"Rename source file not found.");
  return promise.future();
}

// Changes the name inside one folder. The entry must not be null and both paths must have the same
// parent, as rename checks before calling: the parent key is never updated here.
AccessFuture ServerRepo::doServerRename(const FileInfoPtr& entry, const FilePath& target,
                                        kalder::FileView* view) {
  AccessPromise promise = AccessPromise::makeAsync();
  const char* where = "ServerRepo::doServerRename - ";
  const FilePath path = entry->path();
  const std::string newName = nameOf(target);
  std::shared_ptr<ServerPathHelper> helper = pathHelper;
  if (entry->type() == 'R') {
    auto cloud = pathHelper->queryFileAtPath(path);
    if (!cloud)
      return failedWith(promise, where, L"Rename source file not found.",
                        "Rename source file not found.", path);
    // The old item identifies the file by id and digest, and the new one needs nothing but the
    // name. RenameAction::name reads them the same way, the id from the old and the name from the
    // new.
    auto oldItem = fileReference(*cloud, entry);
    auto newItem = std::make_shared<tavlen::lite::FileItem>();
    newItem->set_filename(newName);
    auto job = std::make_shared<ServerRepoAction::RenameAction>(oldItem, newItem);
    return request(job, promise, [entry, target, cloud, newName](const AccessPromise& p) {
      auto updated = std::make_shared<tavlen::lite::FileItem>(*cloud);
      updated->set_filename(newName);
      kalder::_repo_access_result r;
      r.info = moved(entry, target, updated, ServerMeta::kFile);
      p.setResult(r);
    }, target);
  }
  if (entry->type() == 'D') {
    auto cloud = pathHelper->queryDirAtPath(path);
    if (!cloud)
      return failedWith(promise, where, L"Rename source dir not found.",
                        "Rename source dir not found.", path);
    auto oldItem = std::make_shared<tavlen::lite::DirItem>();
    oldItem->set_dir_key(cloud->dir_key());
    oldItem->set_dir_name(cloud->dir_name());
    oldItem->set_pdir_key(cloud->pdir_key());
    // dir_attr is left unset, which keeps the permissions out of the request and gives the job a
    // different key from the one setDirMode creates.
    auto newItem = std::make_shared<tavlen::lite::DirItem>();
    newItem->set_dir_name(newName);
    auto job = std::make_shared<ServerRepoAction::RenameAction>(oldItem, newItem,
                                                                folderCheckDigest(path, view));
    return request(job, promise, [entry, target, cloud, newName, helper](const AccessPromise& p) {
      auto updated = std::make_shared<tavlen::lite::DirItem>(*cloud);
      // Only the name changes in the copy; folder key and parent key stay valid because the folder
      // remains under the same parent.
      updated->set_dir_name(newName);
      helper->cacheDir(target, updated);
      kalder::_repo_access_result r;
      r.info = moved(entry, target, updated, ServerMeta::kDir);
      p.setResult(r);
    }, target);
  }
  // Neither a file nor a folder: nothing on the cloud can be renamed for it.
  failAccess(promise, cloudcode::kRecordNotFound, L"Rename source file not found.");
  return promise.future();
}
