/*
 * Acts as one blocking client of a drive service: each command packs a request extension into a
 * tavlen envelope, sends it under the command's id and waits on a future that the service's
 * callback fulfils. Commands go through call(), which turns silence into kNoAnswer; putFile adds a
 * body stream to its command, and readFile uses a stream alone. The wait applies to each step, so
 * an operation of several steps can last several times as long. No drive state is kept here:
 * callers carry keys and ids from one operation to the next.
 */
#include "platform/drivesvc/DeviceClient.h"

#include <future>

#include "platform/drivesvc/DriveNames.h"

namespace drivesvc {
namespace {

template <class T>
bool waitFor(std::future<T>& f, std::chrono::milliseconds wait) {
  // Leaves the future unconsumed, so the caller can still call get() once after true; after false,
  // get() would block without a limit.
  return f.wait_for(wait) == std::future_status::ready;
}

}  // namespace

DeviceClient::DeviceClient(DriveService& service, uint64_t uin, std::chrono::milliseconds wait)
    : service_(service), uin_(uin), wait_(wait) {}

Reply DeviceClient::call(uint32_t commandId, const tavlen::ReqMsgBody& body,
                         tavlen::RspMsgBody* rsp) {
  tavlen::MsgBody envelope;
  *envelope.mutable_reqmsg_body() = body;
  // The callback shares ownership of the promise, because an answer can arrive after this call has
  // given up; a promise on the stack would then be gone.
  auto p = std::make_shared<std::promise<Reply>>();
  RequestId id = service_.sendRequest(uin_, commandId, envelope.SerializePartialAsString(),
                                      [p](const Reply& r) { p->set_value(r); });
  std::future<Reply> f = p->get_future();
  if (!waitFor(f, wait_)) {
    service_.cancelRequest(id);
    Reply none;
    none.sdkCode = kNoAnswer;
    return none;
  }
  Reply r = f.get();
  // A refusal from handleCommand has an empty body, which parses to an empty message, so *rsp is
  // reset rather than left with old contents. After a timeout it is not touched.
  if (rsp) {
    tavlen::MsgBody answer;
    answer.ParsePartialFromString(r.body);
    *rsp = answer.rspmsg_body();
  }
  return r;
}

std::string DeviceClient::mainKey() {
  tavlen::ReqMsgBody req;
  // MutableExtension marks the extension as present even though nothing is filled in. The code of
  // the call is dropped: a failed request gives an empty key.
  req.MutableExtension(tavlen::DiskUserInfoGetMsgReq_body);
  tavlen::RspMsgBody rsp;
  call(kCmdUserInfoGet, req, &rsp);
  return rsp.GetExtension(tavlen::DiskUserInfoGetMsgRsp_body).main_dir_key();
}

std::string DeviceClient::rootKey() {
  tavlen::ReqMsgBody req;
  req.MutableExtension(tavlen::DiskUserInfoGetMsgReq_body);
  tavlen::RspMsgBody rsp;
  call(kCmdUserInfoGet, req, &rsp);
  return rsp.GetExtension(tavlen::DiskUserInfoGetMsgRsp_body).root_dir_key();
}

int32_t DeviceClient::createDir(const std::string& parentKey, const std::string& name,
                                std::string* key) {
  tavlen::ReqMsgBody req;
  auto* r = req.MutableExtension(tavlen::DiskDirCreateMsgReq_body);
  r->set_ppdir_key("");
  r->set_pdir_key(parentKey);
  r->set_dir_name(name);
  tavlen::RspMsgBody rsp;
  Reply reply = call(kCmdDirCreate, req, &rsp);
  // Written on failure too: the answer is then empty and *key becomes an empty string.
  if (key) *key = rsp.GetExtension(tavlen::DiskDirCreateMsgRsp_body).dir_key();
  return reply.code();
}

int32_t DeviceClient::putFile(const std::string& parentKey, const std::string& name,
                              const std::string& content, std::string* fileId,
                              const std::string& checkSha) {
  tavlen::ReqMsgBody req;
  auto* r = req.MutableExtension(tavlen::DiskFileUploadMsgReq_body);
  r->set_ppdir_key("");
  r->set_pdir_key(parentKey);
  r->set_filename(name);
  r->set_file_sha(sha1(content));
  r->set_file_size(content.size());
  // A 20-byte value is taken as a raw SHA-1 and sent as its 40 hex digits; other lengths are sent
  // as given.
  if (!checkSha.empty()) r->set_check_file_sha(checkSha.size() == 20 ? toHex(checkSha) : checkSha);
  tavlen::RspMsgBody rsp;
  Reply reply = call(kCmdFileUpload, req, &rsp);
  if (!reply.ok()) return reply.code();
  const auto& answer = rsp.GetExtension(tavlen::DiskFileUploadMsgRsp_body);
  if (fileId) *fileId = answer.file_id();
  // With file_exist set there is no upload session to open, since uploadCheck sends a check_key
  // only otherwise. *fileId is already filled in here and stays so if the transfer below fails.
  if (answer.file_exist()) return 0;
  auto opened = std::make_shared<std::promise<std::pair<int32_t, std::shared_ptr<UploadStream>>>>();
  service_.openUpload(uin_, answer.check_key(),
                      [opened](int32_t code, std::shared_ptr<UploadStream> s) {
                        opened->set_value(std::make_pair(code, s));
                      });
  auto of = opened->get_future();
  if (!waitFor(of, wait_)) return kNoAnswer;
  auto o = of.get();
  if (o.first != 0) return o.first;
  if (!o.second->write(content.data(), content.size())) return kErrShaMismatch;
  auto done = std::make_shared<std::promise<int32_t>>();
  o.second->finish([done](int32_t code, const std::string&) { done->set_value(code); });
  auto df = done->get_future();
  return waitFor(df, wait_) ? df.get() : kNoAnswer;
}

int32_t DeviceClient::renameFile(const std::string& fileId, const std::string& newName) {
  tavlen::ReqMsgBody req;
  auto* r = req.MutableExtension(tavlen::DiskFileRenameMsgReq_body);
  // fileRename in DriveCommands.cpp reads only the file id, the new name and the check SHA, so the
  // parent keys go out empty.
  r->set_ppdir_key("");
  r->set_pdir_key("");
  r->set_file_id(fileId);
  r->set_filename(newName);
  return call(kCmdFileRename, req).code();
}

int32_t DeviceClient::renameDir(const std::string& dirKey, const std::string& newName) {
  tavlen::ReqMsgBody req;
  auto* r = req.MutableExtension(tavlen::DiskDirAttrModifyMsgReq_body);
  r->set_ppdir_key("");
  r->set_pdir_key("");
  r->set_dir_key(dirKey);
  r->set_dst_dir_name(newName);
  return call(kCmdDirModify, req).code();
}

int32_t DeviceClient::move(const std::string& srcParent, const std::string& dstParent,
                           const std::vector<std::string>& dirKeys,
                           const std::vector<std::string>& fileIds) {
  tavlen::ReqMsgBody req;
  auto* r = req.MutableExtension(tavlen::DiskDirFileBatchMoveMsgReq_body);
  r->set_src_ppdir_key("");
  r->set_src_pdir_key(srcParent);
  r->set_dst_ppdir_key("");
  r->set_dst_pdir_key(dstParent);
  for (const auto& k : dirKeys) r->add_dir_list()->set_dir_key(k);
  for (const auto& id : fileIds) r->add_file_list()->set_file_id(id);
  return call(kCmdDirFileMove, req).code();
}

int32_t DeviceClient::remove(const std::vector<std::string>& dirKeys,
                             const std::vector<std::string>& fileIds) {
  tavlen::ReqMsgBody req;
  auto* r = req.MutableExtension(tavlen::DiskDirFileBatchDeleteExMsgReq_body);
  for (const auto& k : dirKeys) r->add_dir_list()->set_dir_key(k);
  for (const auto& id : fileIds) r->add_file_list()->set_file_id(id);
  return call(kCmdDirFileDelete, req).code();
}

// Appends to the vectors without clearing them, so after an error they keep the entries of the
// earlier pages; either may be null.
int32_t DeviceClient::list(const std::string& dirKey, std::vector<tavlen::DirItem>* dirs,
                           std::vector<tavlen::FileItem>* files) {
  uint64_t offset = 0;
  for (;;) {
    tavlen::ReqMsgBody req;
    auto* r = req.MutableExtension(tavlen::DiskDirFileInfoListMsgReq_body);
    r->set_dir_key(dirKey);
    r->set_local_version(std::to_string(offset));
    tavlen::RspMsgBody rsp;
    Reply reply = call(kCmdDirFileList, req, &rsp);
    if (!reply.ok()) return reply.code();
    const auto& page = rsp.GetExtension(tavlen::DiskDirFileInfoListMsgRsp_body);
    for (const auto& d : page.diritem_items())
      if (dirs) dirs->push_back(d);
    for (const auto& f : page.fileitem_items())
      if (files) files->push_back(f);
    uint64_t got = static_cast<uint64_t>(page.diritem_items_size() + page.fileitem_items_size());
    // The offset counts folders and files together, as dirFileList's cursor does: five children in
    // pages of two are asked for at 0, 2 and 4. An empty page also ends the loop, which would
    // otherwise repeat the same offset.
    if (page.finish_flag() || got == 0) return 0;
    offset += got;
  }
}

std::vector<std::string> DeviceClient::names(const std::string& dirKey) {
  std::vector<tavlen::DirItem> dirs;
  std::vector<tavlen::FileItem> files;
  // The code is ignored: after a failure the result holds only the pages that arrived before it,
  // perhaps none.
  list(dirKey, &dirs, &files);
  std::vector<std::string> out;
  for (const auto& d : dirs) out.push_back(d.dir_name() + "/");
  for (const auto& f : files) out.push_back(f.filename());
  return out;
}

int32_t DeviceClient::readFile(const std::string& fileId, std::string* content) {
  auto opened =
      std::make_shared<std::promise<std::pair<int32_t, std::shared_ptr<DownloadStream>>>>();
  service_.openDownload(uin_, fileId, std::string(),
                        [opened](int32_t code, std::shared_ptr<DownloadStream> s) {
                          opened->set_value(std::make_pair(code, s));
                        });
  auto f = opened->get_future();
  if (!waitFor(f, wait_)) return kNoAnswer;
  auto o = f.get();
  if (o.first != 0) return o.first;
  content->assign(static_cast<size_t>(o.second->size()), '\0');
  // A read may return less than asked, so the loop goes on from where it stopped: 10 bytes may
  // come as 6 and then 4. An empty file skips the loop and returns 0.
  for (uint64_t off = 0; off < content->size();) {
    int64_t n = o.second->read(off, &(*content)[off], content->size() - off);
    if (n <= 0) return kErrStorage;
    off += static_cast<uint64_t>(n);
  }
  return 0;
}

}  // namespace drivesvc
