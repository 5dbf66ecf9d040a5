// The metadata SDK's commands that change the drive, and the transfer checks.  Each sends one
// command and, on success, brings the in-memory tree up to date and notes the times its commit
// gave the folders it changed (so the change feed's report of them reads as its echo) before it
// calls back.
#include "platform/drivesdk/OrbiTavlenSDK.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include "platform/drivesdk/OrbiTavlenSDKImpl.h"
#include "platform/drivesvc/DriveNames.h"

using tavlen::lite::DirItem;
using tavlen::lite::FileItem;

namespace {

// A digest travels in the text fields of the requests as hexadecimal text; callers hand over
// the raw 20 bytes of a record's file_sha.
std::string shaText(const std::string& sha) {
  // The length decides the form: 20 raw bytes become 40 hex digits, while a value of another
  // length passes unchanged. Text that is already 40 digits long therefore survives a second
  // conversion.
  return sha.size() == 20 ? drivesvc::toHex(sha) : sha;
}

// Fields of the server's answers that the lite messages do not declare, read from what the
// lite parser kept unknown: the parent's time of a folder creation, and the time a removal
// gave the folder of a removed folder (numbered as the file result's file_mtime).
constexpr int kCreateParentTimeField = 6;
constexpr int kRemovedDirParentTimeField = 30;

// The last varint of the field among a message's unknown fields; 0 when none or unreadable.
uint64_t unknownVarint(const std::string& unknown, int field) {
  using google::protobuf::internal::WireFormatLite;
  // The stream below takes its size as an int, so a larger size has to be refused before the cast.
  if (unknown.empty() || unknown.size() > static_cast<size_t>(INT_MAX)) return 0;
  // The stream reads the string in place, so the string has to outlive the scan.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(unknown.data()),
                                            static_cast<int>(unknown.size()));
  uint64_t value = 0;
  // ReadTag gives 0 at the end of the data; no valid tag is 0, because field numbers start at 1.
  while (uint32_t tag = in.ReadTag()) {
    // A tag is the field number shifted left by three bits plus the wire type. Field 6 as a varint
    // has the tag 48: 48 >> 3 is 6 and 48 & 7 is 0. The wire type is tested too, so that a field
    // with the right number but another encoding is skipped instead of being misread as a varint.
    if (WireFormatLite::GetTagFieldNumber(tag) == field &&
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
      if (!in.ReadVarint64(&value)) return 0;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      // A field that cannot be skipped leaves the stream at an unknown place, so the scan gives
      // up, even if it had already found a value.
      return 0;
    }
  }
  // The loop does not stop at the first match, so a repeated field yields its last value, as
  // protobuf parsers do for a single-valued field.
  return value;
}

}  // namespace

// The channel holds the service and the timeout; this class keeps no copy of them, so the getter
// below reads back the channel's value.
void OrbiTavlenSDK::setService(std::shared_ptr<drivesvc::DriveService> service) {
  impl_->channel->setService(std::move(service));
}

void OrbiTavlenSDK::setRequestTimeout(std::chrono::milliseconds timeout) {
  impl_->channel->setTimeout(timeout);
}

std::chrono::milliseconds OrbiTavlenSDK::requestTimeout() const {
  return impl_->channel->timeout();
}

void OrbiTavlenSDK::createDir(const std::string& parentKey, const std::string& name,
                              DirCallback done) {
  // An attribute of 0 means that none is sent; see the overload below.
  createDir(parentKey, name, 0, std::move(done));
}

// Sends the creation and builds the new folder's record from the answer, because the key, the
// times and the final name come from the server. On failure the callback gets a null record with
// the code, and the tree is left as it was.
void OrbiTavlenSDK::createDir(const std::string& parentKey, const std::string& name, uint64_t attr,
                              DirCallback done) {
  Impl* impl = impl_.get();
  tavlen::lite::ReqMsgBody body;
  auto* req = body.mutable_diskdircreatemsgreq_body();
  req->set_ppdir_key(impl->parentOf(parentKey));
  req->set_pdir_key(parentKey);
  req->set_dir_name(name);
  // For example, 042755 is sent as 0755: the file type and set-group-id bits fall outside the
  // mask. With 0 the field stays unset.
  if (attr != 0) req->set_dir_attr(attr & 01777);  // permissions and sticky bit
  // The answer may arrive after this call has returned, so the lambda captures its own copies of
  // the key and the callback, not references.
  impl->channel->send(impl->uin(), drivesvc::kCmdDirCreate, body,
                      [impl, parentKey, done](int code, tavlen::lite::RspMsgBody& rsp) {
                        if (code != 0) {
                          if (done) done(nullptr, code);
                          return;
                        }
                        const auto& r = rsp.diskdircreatemsgrsp_body();
                        impl->noteOwnCommit(
                            parentKey, unknownVarint(r.unknown_fields(), kCreateParentTimeField));
                        auto dir = std::make_shared<DirItem>();
                        dir->set_dir_key(r.dir_key());
                        dir->set_dir_name(r.dir_name());
                        dir->set_dir_ctime(static_cast<int64_t>(r.dir_ctime()));
                        dir->set_dir_mtime(static_cast<int64_t>(r.dir_mtime()));
                        // The field stays unset when the answer carries no attribute, so
                        // has_dir_attr() still tells the two cases apart.
                        if (r.dir_attr() != 0) dir->set_dir_attr(r.dir_attr());
                        dir->set_pdir_key(parentKey);
                        // addDir, addFile and placeFile are called in this file without treeMutex
                        // held, whereas removeDirFromParent, dropSubtree and removeFileById are
                        // called with it held. Keep to that split when adding a command.
                        impl->addDir(*dir, true);
                        if (done) done(dir, 0);
                      });
}

// Deletes folders and files in one request. Either list may be null, and null entries are skipped.
// The keys and ids are also collected in plain vectors, since the answer's handler needs them once
// the request is gone.
void OrbiTavlenSDK::deleteDirFile(
    std::shared_ptr<std::list<std::shared_ptr<tavlen::lite::DiskSimpleDirItem>>> dirs,
    FileList files, ResultCallback done) {
  Impl* impl = impl_.get();
  tavlen::lite::ReqMsgBody body;
  auto* req = body.mutable_diskdirfilebatchdeleteexmsgreq_body();
  std::vector<std::string> dirKeys;
  std::vector<std::pair<std::string, std::string>> fileIds;  // parent, id
  if (dirs)
    for (const auto& d : *dirs) {
      if (!d) continue;
      *req->add_dir_list() = *d;
      dirKeys.push_back(d->dir_key());
    }
  if (files)
    for (const auto& f : *files) {
      if (!f) continue;
      auto* item = req->add_file_list();
      item->set_file_id(f->file_id());
      item->set_filename(f->filename());
      item->set_pdir_key(f->pdir_key());
      // The service deletes only the version the caller knew.
      if (f->has_file_sha()) item->set_check_file_sha(shaText(f->file_sha()));
      fileIds.emplace_back(f->pdir_key(), f->file_id());
    }
  // Folders go with everything below them, which is why the answer's handler drops whole subtrees
  // from the tree.
  req->set_del_recursive(true);
  impl->channel->send(impl->uin(), drivesvc::kCmdDirFileDelete, body,
                      [impl, dirKeys, fileIds, done](int code, tavlen::lite::RspMsgBody& rsp) {
                        if (code == 0) {
                          const auto& r = rsp.diskdirfilebatchdeleteexmsgrsp_body();
                          // Each entry of the answer has its own result, so a time is noted only
                          // for entries that succeeded, under the parent key the server reports.
                          for (const auto& d : r.dir_list())
                            if (d.retcode() == 0)
                              impl->noteOwnCommit(
                                  d.pdir_key(),
                                  unknownVarint(d.unknown_fields(), kRemovedDirParentTimeField));
                          // In a removal's answer, file_mtime is the time given to the file's
                          // folder, so it is noted against pdir_key.
                          for (const auto& f : r.file_list())
                            if (f.retcode() == 0) impl->noteOwnCommit(f.pdir_key(), f.file_mtime());
                          // Taken only after the times are noted, and released at the end of this
                          // block, so the callback below runs without the lock and may use the SDK
                          // again.
                          std::lock_guard<std::mutex> lock(impl->treeMutex);
                          for (const std::string& key : dirKeys) {
                            // Detaches the folder from its parent while its node still exists.
                            // This call leaves the node itself in place, as modifyDir relies on,
                            // and dropSubtree then discards it with its descendants.
                            impl->removeDirFromParent(key);
                            impl->dropSubtree(key);
                          }
                          for (const auto& f : fileIds) impl->removeFileById(f.first, f.second);
                        }
                        if (done) done(code);
                      });
}

// Moves entries from one source folder to one destination, optionally renaming them on the way.
// The tree is updated in two steps: under the lock the entries are detached and their records
// copied, and after it is released the copies are added under the destination.
void OrbiTavlenSDK::moveDirFile(
    std::shared_ptr<std::list<std::shared_ptr<tavlen::lite::BatchOpDirRename>>> dirs,
    std::shared_ptr<std::list<std::shared_ptr<tavlen::lite::BatchOpFileRename>>> files,
    const std::string& srcParentKey, const std::string& dstParentKey, ResultCallback done) {
  Impl* impl = impl_.get();
  tavlen::lite::ReqMsgBody body;
  auto* req = body.mutable_diskdirfilebatchmovemsgreq_body();
  req->set_src_ppdir_key(impl->parentOf(srcParentKey));
  req->set_src_pdir_key(srcParentKey);
  req->set_dst_ppdir_key(impl->parentOf(dstParentKey));
  req->set_dst_pdir_key(dstParentKey);
  // Copies of the operations for the answer's handler; the request body does not reach it.
  std::vector<tavlen::lite::BatchOpDirRename> movedDirs;
  std::vector<tavlen::lite::BatchOpFileRename> movedFiles;
  if (dirs)
    for (const auto& d : *dirs)
      if (d) *req->add_dir_list() = *d, movedDirs.push_back(*d);
  if (files)
    for (const auto& f : *files)
      if (f) {
        auto* op = req->add_file_list();
        *op = *f;
        // Only the request's copy is converted to hexadecimal. The copy kept for the handler needs
        // no conversion, as only its id and name are used there.
        if (op->has_check_file_sha()) op->set_check_file_sha(shaText(op->check_file_sha()));
        movedFiles.push_back(*f);
      }
  impl->channel->send(impl->uin(), drivesvc::kCmdDirFileMove, body,
                      [impl, movedDirs, movedFiles, srcParentKey, dstParentKey, done](
                          int code, tavlen::lite::RspMsgBody& rsp) {
                        if (code == 0) {
                          const auto& r = rsp.diskdirfilebatchmovemsgrsp_body();
                          // A move changes both folders, so both times are noted.
                          impl->noteOwnCommit(srcParentKey, r.src_pdir_mtime());
                          impl->noteOwnCommit(dstParentKey, r.dst_pdir_mtime());
                          std::vector<DirItem> addDirs;
                          std::vector<FileItem> addFiles;
                          {
                            std::lock_guard<std::mutex> lock(impl->treeMutex);
                            for (const auto& d : movedDirs) {
                              // Starts from the known record so that times and attributes survive
                              // the move. A folder the tree does not hold starts from an empty
                              // record and gets just its key, its parent and any new name.
                              auto node = impl->nodes.find(d.dir_key());
                              DirItem item =
                                  node != impl->nodes.end() ? *node->second.item : DirItem();
                              impl->removeDirFromParent(d.dir_key());
                              item.set_dir_key(d.dir_key());
                              // A missing or empty name means the folder keeps its present one.
                              if (d.has_dir_name() && !d.dir_name().empty())
                                item.set_dir_name(d.dir_name());
                              item.set_pdir_key(dstParentKey);
                              addDirs.push_back(item);
                            }
                            auto src = impl->nodes.find(srcParentKey);
                            // The record has to be copied out of the source folder before
                            // removeFileById takes the entry away. When no entry matches, the
                            // record holds only the id, the new parent and any new name.
                            for (const auto& f : movedFiles) {
                              FileItem item;
                              if (src != impl->nodes.end())
                                for (const auto& e : src->second.files)
                                  if (e.hasId(f.file_id())) item = e.item();
                              impl->removeFileById(srcParentKey, f.file_id());
                              item.set_file_id(f.file_id());
                              if (f.has_filename() && !f.filename().empty())
                                item.set_filename(f.filename());
                              item.set_pdir_key(dstParentKey);
                              addFiles.push_back(item);
                            }
                          }
                          // Done outside the block above, so that treeMutex is free when addDir
                          // and addFile run.
                          for (const auto& d : addDirs) impl->addDir(d, false);
                          for (const auto& f : addFiles) impl->addFile(f);
                        }
                        if (done) done(code);
                      });
}

// Renames a folder, changes its attributes, or both. The old record identifies the folder and its
// parent; from the new one only the name and the attributes are used.
void OrbiTavlenSDK::modifyDir(DirItemPtr oldDir, DirItemPtr newDir, const std::string& checkDigest,
                              ResultCallback done) {
  Impl* impl = impl_.get();
  if (!oldDir || !newDir) {
    // The refusal goes through the channel's post instead of being called from inside this
    // function.
    impl->channel->post([done] {
      if (done) done(drivesvc::kErrBadRequest);
    });
    return;
  }
  tavlen::lite::ReqMsgBody body;
  auto* req = body.mutable_diskdirattrmodifymsgreq_body();
  // The request names three levels: the folder, its parent, and the parent's parent, which is
  // looked up here.
  req->set_ppdir_key(impl->parentOf(oldDir->pdir_key()));
  req->set_pdir_key(oldDir->pdir_key());
  req->set_dir_key(oldDir->dir_key());
  req->set_dst_dir_name(newDir->dir_name());
  req->set_src_dir_name(oldDir->dir_name());
  // The digest is passed on as given, without shaText; when it is empty no check is sent.
  if (!checkDigest.empty()) req->set_dir_check_sha1(checkDigest);
  // A separate flag, not a test of the value against 0, so that a change to mode 0 is still sent
  // and stored.
  const bool newAttr = newDir->dir_attr() != oldDir->dir_attr();
  if (newAttr) req->set_dir_attr(newDir->dir_attr() & 01777);
  // Plain copies, so that the handler does not depend on records the caller may alter before the
  // answer comes.
  std::string key = oldDir->dir_key(), name = newDir->dir_name(), parentKey = oldDir->pdir_key();
  const uint64_t attr = newDir->dir_attr() & 01777;
  impl->channel->send(impl->uin(), drivesvc::kCmdDirModify, body,
                      [impl, key, parentKey, name, newAttr, attr, done](
                          int code, tavlen::lite::RspMsgBody& rsp) {
                        if (code == 0) {
                          impl->noteOwnCommit(parentKey,
                                              rsp.diskdirattrmodifymsgrsp_body().pdir_mtime());
                          std::lock_guard<std::mutex> lock(impl->treeMutex);
                          auto node = impl->nodes.find(key);
                          if (node != impl->nodes.end()) {
                            // Has to come before the rename: the parent's map is keyed by the
                            // folded name, so the old entry must go while the node still carries
                            // the old name.
                            impl->removeDirFromParent(key);
                            // The record is replaced by a changed copy, not edited in place, so
                            // code still holding the old pointer keeps a consistent record.
                            node->second.item = std::make_shared<DirItem>(*node->second.item);
                            node->second.item->set_dir_name(name);
                            if (newAttr) node->second.item->set_dir_attr(attr);
                            // Enters the folder under its new name. The folder's key does not
                            // change, so its node and what hangs below it stay where they are.
                            auto parent = impl->nodes.find(node->second.parent);
                            if (parent != impl->nodes.end())
                              parent->second.dirs[drivesvc::foldName(name)] = key;
                          }
                        }
                        if (done) done(code);
                      });
}

// Renames a file within its folder; of the new record only the filename is used. A file that the
// tree does not hold is renamed on the server, but is not added to the tree.
void OrbiTavlenSDK::modifyFile(FileItemPtr oldFile, FileItemPtr newFile, ResultCallback done) {
  Impl* impl = impl_.get();
  if (!oldFile || !newFile) {
    impl->channel->post([done] {
      if (done) done(drivesvc::kErrBadRequest);
    });
    return;
  }
  tavlen::lite::ReqMsgBody body;
  auto* req = body.mutable_diskfilerenamemsgreq_body();
  req->set_ppdir_key(impl->parentOf(oldFile->pdir_key()));
  req->set_pdir_key(oldFile->pdir_key());
  req->set_file_id(oldFile->file_id());
  req->set_filename(newFile->filename());
  req->set_src_filename(oldFile->filename());
  if (oldFile->has_file_sha()) req->set_check_file_sha(shaText(oldFile->file_sha()));
  // The whole old record is copied, since the handler needs its folder key and id after the
  // caller's record may have changed.
  FileItem old = *oldFile;
  std::string name = newFile->filename();
  impl->channel->send(
      impl->uin(), drivesvc::kCmdFileRename, body,
      [impl, old, name, done](int code, tavlen::lite::RspMsgBody& rsp) {
        if (code == 0) {
          impl->noteOwnCommit(old.pdir_key(), rsp.diskfilerenamemsgrsp_body().pdir_mtime());
          FileItem item;
          bool found = false;
          {
            // The lock covers copying the entry and removing it as one step. The copy comes first
            // because removal takes the entry away, and the lock is released before addFile.
            std::lock_guard<std::mutex> lock(impl->treeMutex);
            auto parent = impl->nodes.find(old.pdir_key());
            if (parent != impl->nodes.end())
              for (const auto& e : parent->second.files)
                if (e.hasId(old.file_id())) item = e.item(), found = true;
            impl->removeFileById(old.pdir_key(), old.file_id());
          }
          if (found) {
            item.set_filename(name);
            // The file takes the modification time from the answer; fields other than this and the
            // name stay as the tree had them.
            item.set_file_mtime(static_cast<int64_t>(rsp.diskfilerenamemsgrsp_body().file_mtime()));
            impl->addFile(item);
          }
        }
        if (done) done(code);
      });
}

namespace {

// The download check's request for one file, and its answer's callback.
tavlen::lite::ReqMsgBody downloadCheck(unsigned owner, const FileItem& file) {
  tavlen::lite::ReqMsgBody body;
  auto* req = body.mutable_diskfilebatchdownloadmsgreq_body();
  auto* item = req->add_file_list();
  item->set_file_id(file.file_id());
  item->set_filename(file.filename());
  item->set_pdir_key(file.pdir_key());
  // The service answers only for the version the caller knows.
  if (file.has_file_sha()) item->set_check_file_sha(shaText(file.file_sha()));
  req->set_file_owner(owner);
  return body;
}

// Folds two results into one: the code of the whole request and the code of its single file. If
// the request succeeds but the file's retcode is 5, the callback gets 5 both as its code and
// inside the answer. A successful request with an empty list is reported as kOrbiErrBadAnswer.
drivesdk::SdkChannel::Done downloadCheckAnswer(OrbiTavlenSDK::DownloadCheckCallback done) {
  return [done](int code, tavlen::lite::RspMsgBody& rsp) {
    tavlen::lite::DiskFileDownloadRspItem answer;
    answer.set_retcode(code);
    const auto& list = rsp.diskfilebatchdownloadmsgrsp_body().file_list();
    if (code == 0) {
      if (list.empty())
        code = kOrbiErrBadAnswer;
      else
        answer = list.Get(0), code = answer.retcode();
    }
    // Makes the answer's own code agree with the one passed beside it on every path, including a
    // failed request and an empty list.
    answer.set_retcode(code);
    if (done) done(answer, code);
  };
}

}  // namespace

// Sends the check through the channel; the variant below differs only in using sendHere and
// returning its result.
void OrbiTavlenSDK::checkDownloadFile(unsigned owner, FileItem& file, DownloadCheckCallback done) {
  impl_->channel->send(impl_->uin(), drivesvc::kCmdFileDownload, downloadCheck(owner, file),
                       downloadCheckAnswer(std::move(done)));
}

bool OrbiTavlenSDK::checkDownloadFileHere(unsigned owner, FileItem& file,
                                          DownloadCheckCallback done) {
  return impl_->channel->sendHere(impl_->uin(), drivesvc::kCmdFileDownload,
                                  downloadCheck(owner, file), downloadCheckAnswer(std::move(done)));
}

// Builds the request that offers a file for upload, describing its content by digest and size.
// Optional fields are copied only when the record has them. A non-empty checkSha names the version
// expected on the drive.
tavlen::lite::ReqMsgBody OrbiTavlenSDK::Impl::uploadCheck(const FileItem& file,
                                                          const std::string& checkSha) {
  tavlen::lite::ReqMsgBody body;
  auto* req = body.mutable_diskfileuploadmsgreq_body();
  req->set_ppdir_key(parentOf(file.pdir_key()));
  req->set_pdir_key(file.pdir_key());
  req->set_filename(file.filename());
  // The file's own digest is sent as the record holds it, unlike the check digest below, which
  // goes through shaText.
  req->set_file_sha(file.file_sha());
  if (file.has_file_md5()) req->set_file_md5(file.file_md5());
  req->set_file_size(static_cast<uint64_t>(file.file_size()));
  req->set_file_attr_mtime(file.file_attr_mtime());
  if (file.has_file_attr()) req->set_file_attr(file.file_attr());
  // The request takes this time in a 32-bit field, at a thousandth of the record's scale:
  // 1700000000123 is sent as 1700000000. A time of zero or less is left out.
  if (file.file_ctime() > 0)
    req->set_history_ctime(static_cast<uint32_t>(file.file_ctime() / 1000));
  if (file.has_ext_info()) *req->mutable_ext_info() = file.ext_info();
  if (!checkSha.empty()) req->set_check_file_sha(shaText(checkSha));
  return body;
}

// Makes the answer's handler, with its own copy of the record because the caller's may be gone by
// then. The tree changes only if the server reports that the file exists; otherwise the answer is
// just passed to the callback, which can go on with the upload.
drivesdk::SdkChannel::Done OrbiTavlenSDK::Impl::uploadCheckAnswer(const FileItem& file,
                                                        UploadCheckCallback done) {
  return [this, record = file, done](int code, tavlen::lite::RspMsgBody& rsp) {
    tavlen::lite::DiskFileUploadMsgRsp answer;
    if (code == 0) {
      answer = rsp.diskfileuploadmsgrsp_body();
      if (answer.file_exist()) {
        noteOwnCommit(record.pdir_key(), answer.pdir_mtime());
        // Stored at once: the tree learns it now.
        FileItem stored = record;
        // The server's id, time and version replace those of the record; name, size and digests
        // remain as offered.
        stored.set_file_id(answer.file_id());
        stored.set_file_mtime(static_cast<int64_t>(answer.file_mtime()));
        stored.set_file_version(answer.file_version());
        placeFile(stored);
      }
    }
    if (done) done(answer, code);
  };
}

void OrbiTavlenSDK::checkUploadFile(FileItem& file, const std::string& checkSha,
                                    UploadCheckCallback done) {
  Impl* impl = impl_.get();
  impl->channel->send(impl->uin(), drivesvc::kCmdFileUpload, impl->uploadCheck(file, checkSha),
                      impl->uploadCheckAnswer(file, std::move(done)));
}

// The same check sent with sendHere. The begin and end calls must stay paired around it, so no
// return may be placed between them.
bool OrbiTavlenSDK::checkUploadFileHere(FileItem& file, const std::string& checkSha,
                                        UploadCheckCallback done) {
  Impl* impl = impl_.get();
  // Answered here, on this thread: a file the drive stores at once is a commit of ours that a
  // feed answer on the channel's loop may see before its time is noted.
  ownCommitBegins();
  const bool answered = impl->channel->sendHere(impl->uin(), drivesvc::kCmdFileUpload,
                                                impl->uploadCheck(file, checkSha),
                                                impl->uploadCheckAnswer(file, std::move(done)));
  // Comes after sendHere, because the answer's handler notes the commit's time during that call.
  ownCommitEnds(std::string(), 0);
  return answered;
}
