// Handlers of the commands, by command id.  Drive commands read and change the store; the
// account, configuration, clipboard and password commands keep their state in the store's
// settings; commands without state of their own answer their empty (or fixed) response.
#include "platform/drivesvc/DriveCommands.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "auto_update_client.pb.h"
#include "clip_board.pb.h"
#include "cloud_config_client.pb.h"
#include "data_proxy.pb.h"
#include "kyx_openid_proxy.pb.h"
#include "mobox.pb.h"
#include "mobox_client.pb.h"
#include "mozz_proxy_client.pb.h"
#include "platform/drivesvc/CredentialStore.h"
#include "platform/drivesvc/DriveNames.h"
#include "platform/drivesvc/DriveStore.h"
#include "pwd.pb.h"
#include "tavlen_act_client.pb.h"
#include "tavlen_common_message.pb.h"

namespace drivesvc {
namespace {

using tavlen::ReqMsgBody;
using tavlen::RspMsgBody;

// Caps the rows of one page, and also the number of items one request may list in dirBatchList,
// downloadCheck and the cloud configuration commands.
constexpr uint32_t kMaxPage = 1000;
// The folder limit that dirChanges passes to changesSince; the overflow flag that comes back
// becomes need_full_sync in the answer.
constexpr size_t kMaxFeedFolders = 10000;
// 2 * 2^40 = 2,199,023,255,552 bytes (2 TiB), a fixed figure that userInfo and userTimeStamp
// report for whichever account asks.
constexpr uint64_t kTotalSpace = 2ull << 40;
// The interval (seconds) that the configuration offers when an account has set none.
constexpr const char* kDefaultSyncInterval = "600";
constexpr const char* kSyncIntervalKey = "Synchronize_interval";
// What one command works on, built anew in handleCommand. It borrows both stores, so it must not
// outlive that call. Without credentials userInfo still answers, while passwordVerify and
// loginTicket refuse.
struct Ctx {
  DriveStore& store;
  uint64_t uin;
  CredentialStore* credentials;  // the second password and the chat tickets; null: none
};

using Handler = std::function<int32_t(Ctx&, const ReqMsgBody&, RspMsgBody&)>;

// One page of a folder's children: folders first, then files, from offset, at most count.
template <class DirOut, class FileOut>
int32_t page(Ctx& c, const std::string& key, uint64_t offset, uint32_t count, DirOut addDir,
             FileOut addFile, bool* finished, uint64_t* dirTotal, uint64_t* fileTotal) {
  // An error from the store returns before the callbacks run and before *finished and the totals
  // are written, so callers give these their starting values.
  std::vector<tavlen::DirItem> dirs;
  std::vector<tavlen::FileItem> files;
  uint64_t dirCount = 0, fileCount = 0;
  // A count of 0 becomes 1 and 5000 becomes 1000, so a request can neither stall on pages of no
  // rows nor fetch a huge folder in one answer.
  count = std::max<uint32_t>(1, std::min(count, kMaxPage));
  if (int32_t rc =
          c.store.childrenPage(c.uin, key, offset, count, &dirs, &files, &dirCount, &fileCount))
    return rc;
  // The rows move into the answer (no copy of each item).
  for (auto& d : dirs) addDir(d);
  // The callbacks may swap the rows' contents away; the vectors keep their sizes, which the next
  // line needs. With 3 folders and 2 files, offset 2 and count 2 reach 4 of 5, not finished;
  // offset 4 yields one row and reaches 5, finished.
  for (auto& f : files) addFile(f);
  *finished = offset + dirs.size() + files.size() >= dirCount + fileCount;
  if (dirTotal) *dirTotal = dirCount;
  if (fileTotal) *fileTotal = fileCount;
  return 0;
}

// DeviceClient's mainKey and rootKey take their keys from this answer. The request is not read,
// which is why handleCommand lets the command through without its extension.
int32_t userInfo(Ctx& c, const ReqMsgBody&, RspMsgBody& rsp) {
  AccountRow row;
  if (!c.store.account(c.uin, &row)) return kErrNotSignedIn;
  uint64_t dirs, files, used;
  int64_t mtime;
  c.store.totals(c.uin, &dirs, &files, &used, &mtime);
  auto* r = rsp.MutableExtension(tavlen::DiskUserInfoGetMsgRsp_body);
  r->set_max_dir_layer_number(64);
  // now() is divided by 1000, as from milliseconds to seconds: 1,700,000,000,123 becomes
  // 1,700,000,000. user_mtime below is passed on undivided.
  r->set_server_time(c.store.now() / 1000);
  r->set_max_filename_length(kMaxNameUnits);
  r->set_max_dir_name_length(kMaxNameUnits);
  r->set_user_mtime(static_cast<uint64_t>(mtime));
  r->set_used_space(used);
  r->set_total_space(kTotalSpace);
  r->set_root_dir_key(row.rootKey);
  r->set_main_dir_key(row.mainKey);
  r->set_dir_total(dirs);
  r->set_file_total(files);
  r->set_nick_name(row.account.nick);
  r->set_uin(static_cast<int64_t>(c.uin));
  for (auto set : {&tavlen::DiskUserInfoGetMsgRsp::set_max_batch_dir_delete_number,
                   &tavlen::DiskUserInfoGetMsgRsp::set_max_batch_file_delete_number,
                   &tavlen::DiskUserInfoGetMsgRsp::set_max_batch_dir_move_number,
                   &tavlen::DiskUserInfoGetMsgRsp::set_max_batch_file_move_number})
    (r->*set)(1000);
  // Without a credential store the flag stays false. A failed lookup refuses the whole command,
  // since an answer of false would tell the client that no second password is set.
  bool open = false;
  if (c.credentials && c.credentials->hasPassword(c.uin, PasswordKind::kSecond, &open) != 0)
    return kErrCredentialStore;
  r->set_is_pwd_open(open);
  return 0;
}

int32_t userTimeStamp(Ctx& c, const ReqMsgBody&, RspMsgBody& rsp) {
  uint64_t dirs, files, used;
  int64_t mtime;
  c.store.totals(c.uin, &dirs, &files, &used, &mtime);
  auto* r = rsp.MutableExtension(tavlen::DiskUserTimeStampGetMsgRsp_body);
  r->set_user_mtime(static_cast<uint64_t>(mtime));
  r->set_file_dir_total(dirs + files);
  r->set_user_used_space(used);
  r->set_dir_total(dirs);
  r->set_file_total(files);
  r->set_user_total_space(kTotalSpace);
  return 0;
}

// Each folder gets its own retcode: one that fails does not stop the others, and the command still
// returns 0. Only a list longer than kMaxPage is refused as a whole.
int32_t dirBatchList(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::DiskDirBatchListMsgReq_body);
  if (q.dir_list_size() > static_cast<int>(kMaxPage)) return kErrTooLarge;
  auto* r = rsp.MutableExtension(tavlen::DiskDirBatchListMsgRsp_body);
  for (const auto& item : q.dir_list()) {
    auto* out = r->add_dir_list();
    out->set_pdir_key(item.dir_key());
    // page() leaves these alone on an error, so a failed folder reports finished with totals of 0
    // and gives the client no reason to ask for a further page.
    bool finished = true;
    uint64_t dirs = 0, files = 0;
    int32_t rc = page(
        c, item.dir_key(), item.start(), item.count(),
        [out](tavlen::DirItem& d) { out->add_dir_list()->Swap(&d); },
        [out](tavlen::FileItem& f) { out->add_file_list()->Swap(&f); }, &finished, &dirs, &files);
    out->set_retcode(rc);
    out->set_finish_flag(finished);
    out->set_total_dir_count(static_cast<uint32_t>(dirs));
    out->set_total_file_count(static_cast<uint32_t>(files));
  }
  return 0;
}

int32_t dirFileList(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::DiskDirFileInfoListMsgReq_body);
  // local_version is the page cursor: the offset of the page's first entry.
  uint64_t offset = std::strtoull(q.local_version().c_str(), nullptr, 10);
  auto* r = rsp.MutableExtension(tavlen::DiskDirFileInfoListMsgRsp_body);
  bool finished = true;
  uint64_t before = 0;
  int32_t rc = page(
      c, q.dir_key(), offset, q.count(),
      [r, &before](tavlen::DirItem& d) { r->add_diritem_items()->Swap(&d), ++before; },
      [r, &before](tavlen::FileItem& f) { r->add_fileitem_items()->Swap(&f), ++before; },
      &finished, nullptr, nullptr);
  if (rc) return rc;
  r->set_finish_flag(finished);
  // The cursor for the next request, counted in rows already sent: offset 4 with 3 rows gives "7".
  // An empty local_version parses as 0 and so starts at the first entry.
  r->set_server_version(std::to_string(offset + before));
  return 0;
}

// A change feed read by cursor: the client sends back the server_version of its previous answer
// and gets the folders changed since then, together with a new cursor.
int32_t dirChanges(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::DiskDirChangedTimeStampGetMsgReq_body);
  auto* r = rsp.MutableExtension(tavlen::DiskDirChangedTimeStampGetMsgRsp_body);
  if (q.local_version().empty()) {
    // No cursor yet: the answer only sets one.
    r->set_server_version(std::to_string(c.store.latestStamp()));
    return 0;
  }
  // A cursor that is not one of ours reads as -1: the feed does not hold it (overflow).
  char* end = nullptr;
  // strtoll reports an out-of-range number through errno and does not clear it on success, so an
  // older error left there would spoil the test below.
  errno = 0;
  int64_t since = std::strtoll(q.local_version().c_str(), &end, 10);
  // The three tests catch a number out of range, text with no digits and trailing characters:
  // "12x" stops at the x and gives -1.
  if (errno != 0 || end == q.local_version().c_str() || *end != '\0') since = -1;
  std::vector<std::pair<std::string, int64_t>> changed;
  int64_t latest = 0;
  bool overflow = false;
  c.store.changesSince(c.uin, since, kMaxFeedFolders, &changed, &latest, &overflow);
  for (const auto& ch : changed) {
    auto* d = r->add_dir_list();
    d->set_dir_key(ch.first);
    d->set_dir_mtime(static_cast<uint64_t>(ch.second));
  }
  r->set_server_version(std::to_string(latest));
  r->set_need_full_sync(overflow);
  return 0;
}

// First step of an upload: either the store has the version already, or it hands back a session
// whose check_key the client then gives to openUpload, as DeviceClient::putFile does.
int32_t uploadCheck(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::DiskFileUploadMsgReq_body);
  UploadIntent in;
  in.parentKey = q.pdir_key();
  in.name = q.filename();
  in.sha = q.file_sha();
  in.md5 = q.file_md5();
  in.size = q.file_size();
  in.attrMtime = static_cast<int64_t>(q.file_attr_mtime());
  // Only the permission bits are kept (no set-id or sticky bits from a device).
  in.attr = static_cast<int64_t>(q.file_attr() & 0777);
  // history_ctime comes in units 1000 times as large as the intent's ctime: 1,700,000,000 becomes
  // 1,700,000,000,000. The cast comes first, so the product is computed in 64 bits.
  in.ctime = static_cast<int64_t>(q.history_ctime()) * 1000;
  in.checkSha = q.check_file_sha();
  // An empty result from rawSha is taken as a malformed check value and refused before the store
  // is touched. An absent check value is let through.
  if (!in.checkSha.empty() && rawSha(in.checkSha).empty()) return kErrShaMismatch;
  bool existing = false;
  tavlen::FileItem file;
  UploadSession session;
  int64_t parentMtime = 0;
  if (int32_t rc = c.store.checkUpload(c.uin, in, &existing, &file, &session, &parentMtime))
    return rc;
  auto* r = rsp.MutableExtension(tavlen::DiskFileUploadMsgRsp_body);
  // Only when this request stored the file: a version the drive held already changed nothing.
  if (parentMtime != 0) r->set_pdir_mtime(static_cast<uint64_t>(parentMtime));
  r->set_file_id(file.file_id());
  r->set_filename(file.filename());
  r->set_file_ctime(static_cast<uint64_t>(file.file_ctime()));
  r->set_file_mtime(static_cast<uint64_t>(file.file_mtime()));
  r->set_file_version(file.file_version());
  r->set_file_exist(existing);
  // A session matters only while the body is still to come; otherwise check_key and the server
  // fields stay unset and the client has nothing to send.
  if (!existing) {
    r->set_check_key(session.checkKey);
    r->set_server_name("127.0.0.1");
    r->set_inside_upload_ip("127.0.0.1");
    r->set_server_port(0);
    r->set_channel_count(1);
  }
  return 0;
}

// Errors are per file: a missing file or a differing SHA sets that entry's retcode and leaves its
// remaining fields out, while the command itself returns 0.
int32_t downloadCheck(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::DiskFileBatchDownloadMsgReq_body);
  if (q.file_list_size() > static_cast<int>(kMaxPage)) return kErrTooLarge;
  auto* r = rsp.MutableExtension(tavlen::DiskFileBatchDownloadMsgRsp_body);
  for (const auto& item : q.file_list()) {
    auto* out = r->add_file_list();
    out->set_file_id(item.file_id());
    tavlen::FileItem f;
    if (!c.store.file(c.uin, item.file_id(), &f)) {
      out->set_retcode(kErrNotFound);
      continue;
    }
    // The stored SHA is raw bytes, so the request's value goes through rawSha before the
    // comparison. The test is on presence: a field that was sent empty is still compared.
    if (item.has_check_file_sha() && rawSha(item.check_file_sha()) != f.file_sha()) {
      out->set_retcode(kErrShaMismatch);
      continue;
    }
    out->set_retcode(0);
    out->set_file_sha(f.file_sha());
    if (f.has_file_md5()) out->set_file_md5(f.file_md5());
    out->set_file_size(f.file_size());
    out->set_file_mtime(static_cast<uint64_t>(f.file_mtime()));
    out->set_file_version(f.file_version());
    // The address names the file; the download SDK opens its body through the service.
    std::string url = "drivesvc:" + f.file_id();
    out->set_download_url(url);
    out->set_https_download_url(url);
    out->set_server_name("127.0.0.1");
    out->set_outside_download_ip("127.0.0.1");
    out->set_inside_download_ip("127.0.0.1");
    out->set_cookie_name("FTN5K");
    // The first 8 hex digits are the first 4 bytes of the file's SHA-1: a hash beginning with the
    // bytes 12 34 56 78 gives 12345678.
    out->set_cookie_value(toHex(f.file_sha()).substr(0, 8));
    // Field 52 (check type 1: the SHA-1 is checked) belongs to the lite schema only.
    out->GetReflection()->MutableUnknownFields(out)->AddVarint(52, 1);
  }
  return 0;
}

int32_t batchDelete(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::DiskDirFileBatchDeleteExMsgReq_body);
  std::vector<DirOp> dirs;
  std::vector<FileOp> files;
  for (const auto& d : q.dir_list())
    dirs.push_back(DirOp{d.dir_key(), std::string(), d.dir_check_sha1()});
  for (const auto& f : q.file_list())
    files.push_back(FileOp{f.file_id(), std::string(), f.check_file_sha()});
  // Each result names the folder the item left and the time the removal gave that folder:
  // the file result's file_mtime, and the same field number on the folder result, which has no
  // time field of its own (a client that does not know it skips it).
  std::vector<std::string> dirParents, fileParents;
  // The parents must be looked up before remove(), because afterwards the items may no longer be
  // found. An item that is not found gets an empty string, so that index i still matches the
  // request's item i.
  for (const auto& d : q.dir_list()) {
    tavlen::DirItem item;
    dirParents.push_back(c.store.dir(c.uin, d.dir_key(), &item) ? item.pdir_key() : std::string());
  }
  for (const auto& f : q.file_list()) {
    tavlen::FileItem item;
    fileParents.push_back(c.store.file(c.uin, f.file_id(), &item) ? item.pdir_key()
                                                                    : std::string());
  }
  int64_t freed = 0, parentMtime = 0;
  uint32_t count = 0;
  int32_t rc = c.store.remove(c.uin, dirs, files, &freed, &count, &parentMtime);
  // A refusal covers the whole batch and sends no per-item results; past this line each listed
  // item is answered with 0.
  if (rc) return rc;
  auto* r = rsp.MutableExtension(tavlen::DiskDirFileBatchDeleteExMsgRsp_body);
  r->set_freed_space(freed);
  r->set_freed_index_cnt(count);
  for (int i = 0; i < q.dir_list_size(); ++i) {
    auto* o = r->add_dir_list();
    o->set_dir_key(q.dir_list(i).dir_key());
    o->set_retcode(0);
    if (dirParents[i].empty()) continue;
    o->set_pdir_key(dirParents[i]);
    o->GetReflection()->MutableUnknownFields(o)->AddVarint(
        tavlen::DiskSimpleFileItemResult::kFileMtimeFieldNumber, static_cast<uint64_t>(parentMtime));
  }
  for (int i = 0; i < q.file_list_size(); ++i) {
    auto* o = r->add_file_list();
    o->set_file_id(q.file_list(i).file_id());
    o->set_retcode(0);
    if (fileParents[i].empty()) continue;
    o->set_pdir_key(fileParents[i]);
    o->set_file_mtime(static_cast<uint64_t>(parentMtime));
  }
  return 0;
}

int32_t fileRename(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::DiskFileRenameMsgReq_body);
  int64_t parentMtime = 0, fileMtime = 0;
  if (int32_t rc = c.store.renameFile(c.uin, FileOp{q.file_id(), q.filename(), q.check_file_sha()},
                                      &parentMtime, &fileMtime))
    return rc;
  auto* r = rsp.MutableExtension(tavlen::DiskFileRenameMsgRsp_body);
  r->set_pdir_mtime(static_cast<uint64_t>(parentMtime));
  r->set_file_mtime(static_cast<uint64_t>(fileMtime));
  return 0;
}

int32_t dirCreate(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::DiskDirCreateMsgReq_body);
  tavlen::DirItem d;
  // Bits outside kFolderAttrBits are dropped without an error, here as in dirModify.
  const int64_t attr = static_cast<int64_t>(q.dir_attr() & kFolderAttrBits);
  int64_t parentMtime = 0;
  if (int32_t rc = c.store.createDir(c.uin, q.pdir_key(), q.dir_name(), &d, attr, &parentMtime))
    return rc;
  auto* r = rsp.MutableExtension(tavlen::DiskDirCreateMsgRsp_body);
  r->set_pdir_mtime(static_cast<uint64_t>(parentMtime));
  r->set_dir_key(d.dir_key());
  r->set_dir_name(d.dir_name());
  r->set_dir_ctime(static_cast<uint64_t>(d.dir_ctime()));
  r->set_dir_mtime(static_cast<uint64_t>(d.dir_mtime()));
  if (d.has_dir_attr()) r->set_dir_attr(d.dir_attr());
  return 0;
}

int32_t dirModify(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::DiskDirAttrModifyMsgReq_body);
  int64_t parentMtime = 0;
  DirOp op{q.dir_key(), q.dst_dir_name(), q.dir_check_sha1()};
  // Set only when the request carries the field, so that an explicit 0 can be told from no
  // attribute; otherwise op.attr keeps the value DirOp starts with.
  if (q.has_dir_attr()) op.attr = static_cast<int64_t>(q.dir_attr() & kFolderAttrBits);
  if (int32_t rc = c.store.renameDir(c.uin, op, &parentMtime)) return rc;
  rsp.MutableExtension(tavlen::DiskDirAttrModifyMsgRsp_body)
      ->set_pdir_mtime(static_cast<uint64_t>(parentMtime));
  return 0;
}

int32_t batchMove(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::DiskDirFileBatchMoveMsgReq_body);
  std::vector<DirOp> dirs;
  std::vector<FileOp> files;
  for (const auto& d : q.dir_list())
    dirs.push_back(DirOp{d.dir_key(), d.dir_name(), d.dir_check_sha1()});
  for (const auto& f : q.file_list())
    files.push_back(FileOp{f.file_id(), f.filename(), f.check_file_sha()});
  int64_t srcMtime = 0, dstMtime = 0;
  // All the items go to the store in one call with one code, so an error returns no per-item
  // results; on success each item is echoed with 0 in the order it was sent.
  if (int32_t rc = c.store.move(c.uin, q.src_pdir_key(), q.dst_pdir_key(), dirs, files, &srcMtime,
                                &dstMtime))
    return rc;
  auto* r = rsp.MutableExtension(tavlen::DiskDirFileBatchMoveMsgRsp_body);
  r->set_src_pdir_mtime(static_cast<uint64_t>(srcMtime));
  r->set_dst_pdir_mtime(static_cast<uint64_t>(dstMtime));
  for (const auto& d : q.dir_list()) {
    auto* o = r->add_dir_list();
    o->set_dir_key(d.dir_key());
    o->set_retcode(0);
  }
  for (const auto& f : q.file_list()) {
    auto* o = r->add_file_list();
    o->set_file_id(f.file_id());
    o->set_retcode(0);
  }
  return 0;
}

int32_t mainDir(Ctx& c, const ReqMsgBody&, RspMsgBody& rsp) {
  std::string key;
  if (int32_t rc = c.store.ensureMainDir(c.uin, &key)) return rc;
  rsp.MutableExtension(tavlen::TavlenMirrorDirCreateMsgRsp_body)->set_dir_key(key);
  return 0;
}

int32_t diskConfig(Ctx& c, const ReqMsgBody&, RspMsgBody& rsp) {
  bool found;
  // The same key and default as in cloudConfigGet: change them together, or an account with no
  // setting of its own would see two different intervals.
  std::string interval = c.store.setting(c.uin, kSyncIntervalKey, &found);
  auto* item =
      rsp.MutableExtension(tavlen::DiskConfigGetMsgRsp_body)->mutable_key_value_info()->add_items();
  item->set_key(kSyncIntervalKey);
  item->set_value(found ? interval : kDefaultSyncInterval);
  item->set_ret(0);
  return 0;
}

int32_t cloudConfigGet(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::CloudConfigGetMsgReq_body);
  if (q.item_size() > static_cast<int>(kMaxPage)) return kErrTooLarge;
  auto* r = rsp.MutableExtension(tavlen::CloudConfigGetMsgRsp_body);
  for (const auto& in : q.item()) {
    auto* out = r->add_item();
    out->set_key(in.key());
    bool found;
    std::string value = c.store.setting(c.uin, in.key(), &found);
    // An interval that was never set counts as found with the default of 600 and gets ret 0; other
    // unset keys get ret 1 and no value.
    if (!found && in.key() == kSyncIntervalKey) value = kDefaultSyncInterval, found = true;
    if (found) out->set_value(value);
    out->set_ret(found ? 0 : 1);
  }
  return 0;
}

int32_t cloudConfigSet(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::CloudConfigSetMsgReq_body);
  if (q.item_size() > static_cast<int>(kMaxPage)) return kErrTooLarge;
  auto* r = rsp.MutableExtension(tavlen::CloudConfigSetMsgRsp_body);
  for (const auto& in : q.item()) {
    // The limits are in bytes: 1 to 256 for a key and up to 65,536 for a value, which may be
    // empty.
    if (in.key().empty() || in.key().size() > 256 || in.value().size() > 65536) return kErrTooLarge;
    c.store.setSetting(c.uin, in.key(), in.value());
    auto* out = r->add_item();
    out->set_key(in.key());
    out->set_value(in.value());
    out->set_ret(0);
  }
  return 0;
}

int32_t passwordVerify(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::PwdVerifyMsgReq_body);
  if (!c.credentials) return kErrNoPassword;
  if (int32_t code = c.credentials->checkPassword(c.uin, PasswordKind::kSecond, q.pwd_md5()))
    return code;
  // On success the client's cs_sig is echoed as it came; on failure the check's own code is the
  // answer and no response is sent.
  rsp.MutableExtension(tavlen::PwdVerifyMsgRsp_body)->set_cs_sig(q.cs_sig());
  return 0;
}

int32_t clipboardUpload(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::ClipBoardUploadMsgReq_body);
  // The message is kept as its serialized bytes, which clipboardDownload parses back, so a changed
  // schema must still be able to read older entries. The limit of 1 << 20 is 1,048,576 bytes and
  // applies to the serialized form.
  std::string body = q.msg_info().SerializeAsString();
  if (body.size() > (1u << 20)) return kErrTooLarge;
  c.store.addClipboard(c.uin, q.msg_info().device_id(), body);
  rsp.MutableExtension(tavlen::ClipBoardUploadMsgRsp_body)->set_msg_ctime(c.store.now());
  return 0;
}

int32_t clipboardDownload(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::ClipBoardDownloadMsgReq_body);
  int64_t latest = 0;
  std::vector<std::string> bodies = c.store.clipboardSince(c.uin, q.local_version(), &latest);
  auto* r = rsp.MutableExtension(tavlen::ClipBoardDownloadMsgRsp_body);
  // The client sends this value back as local_version in its next request, to go on from here.
  r->set_server_version(latest);
  for (const std::string& b : bodies) r->add_msg_infos()->ParseFromString(b);
  return 0;
}

int32_t loginTicket(Ctx& c, const ReqMsgBody& req, RspMsgBody& rsp) {
  const auto& q = req.GetExtension(tavlen::KyxLoginTicketGetMsgReq_body);
  if (q.uin() != 0 && q.uin() != c.uin && !c.store.account(q.uin(), nullptr))
    return kErrNotSignedIn;
  // A ticket nobody can work out: random, kept only as its hash, ended at log-out.
  std::string ticket;
  if (!c.credentials) return kErrCredentialStore;
  if (int32_t code = c.credentials->issue(q.uin() ? q.uin() : c.uin, TokenKind::kChat, &ticket))
    return code;
  auto* r = rsp.MutableExtension(tavlen::KyxLoginTicketGetMsgRsp_body);
  r->set_ticket(toHex(ticket));
  r->set_key_type(0);
  return 0;
}

// Apart from the commands that handleCommand exempts, a handler's id must equal its request's
// extension number in the schema, because hasRequest looks it up by that number. The table is
// built on the first call, which C++ guards against concurrent callers, and is only read after
// that.
const std::map<uint32_t, Handler>& handlers() {
  // Never destroyed: the process-wide service's loop may still answer a request while the
  // process exits, after the statics of this file would have gone.
  static const auto* table = new std::map<uint32_t, Handler>{
      {kCmdUserInfoGet, userInfo},
      {2204, userTimeStamp},
      {2209, dirBatchList},
      {kCmdDirFileList, dirFileList},
      {kCmdDirChanges, dirChanges},
      {kCmdFileUpload, uploadCheck},
      {kCmdFileDownload, downloadCheck},
      {kCmdDirFileDelete, batchDelete},
      {kCmdFileRename, fileRename},
      {kCmdDirCreate, dirCreate},
      {kCmdDirModify, dirModify},
      {kCmdDirFileMove, batchMove},
      {2630, mainDir},
      {207000, diskConfig},
      {207001, cloudConfigGet},
      {207002, cloudConfigSet},
      {11005, passwordVerify},
      {13001, clipboardUpload},
      {13002, clipboardDownload},
      {243102, loginTicket},
  };
  return *table;
}

// The request extension each handler reads; a request without it is refused.
bool hasRequest(const ReqMsgBody& req, uint32_t commandId) {
  const google::protobuf::FieldDescriptor* ext =
      google::protobuf::DescriptorPool::generated_pool()->FindExtensionByNumber(
          ReqMsgBody::descriptor(), static_cast<int>(commandId));
  // An id for which the schema declares no request extension counts as a missing request too.
  return ext && req.GetReflection()->HasField(req, ext);
}

// The empty response of a command that the schema declares (commands without state here:
// stash information, proxy table, activities, feedback, notices, updates, reports).
bool emptyResponse(uint32_t commandId, RspMsgBody& rsp) {
  const google::protobuf::FieldDescriptor* ext =
      google::protobuf::DescriptorPool::generated_pool()->FindExtensionByNumber(
          RspMsgBody::descriptor(), static_cast<int>(commandId));
  // MutableMessage is valid only for message extensions, so other types are turned down first.
  // Creating the submessage is enough to mark it present, so the client gets an empty response
  // rather than none.
  if (!ext || ext->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) return false;
  rsp.GetReflection()->MutableMessage(&rsp, ext);
  return true;
}

}  // namespace

// Runs one command from bytes to bytes: parses the envelope, picks the handler by id and
// serializes what it wrote. A nonzero code discards whatever the handler had already put in rsp,
// so a refusal carries no body. credentials may be null.
Reply handleCommand(DriveStore& store, uint64_t uin, uint32_t commandId, const std::string& body,
                    CredentialStore* credentials) {
  Reply reply;
  tavlen::MsgBody request;
  // Partial: a request may leave out required fields of messages the handler does not read.
  if (!request.ParsePartialFromString(body)) {
    reply.businessCode = kErrBadRequest;
    return reply;
  }
  tavlen::MsgBody response;
  RspMsgBody& rsp = *response.mutable_rspmsg_body();
  Ctx ctx{store, uin, credentials};
  int32_t code = 0;
  try {
    auto it = handlers().find(commandId);
    if (it != handlers().end()) {
      // The four commands named here have handlers that ignore the request, so a missing extension
      // is no error for them. A handler that reads its request does not belong in this list, or it
      // would run on default values.
      code = hasRequest(request.reqmsg_body(), commandId) || commandId == kCmdUserInfoGet ||
                     commandId == 2204 || commandId == 2630 || commandId == 207000
                 ? it->second(ctx, request.reqmsg_body(), rsp)
                 : kErrBadRequest;
    } else if (!emptyResponse(commandId, rsp)) {
      code = kErrUnknownCommand;
    }
  } catch (const SqlError& e) {
    // The handlers do not catch SqlError themselves, so a failure in the store ends here, with the
    // error's text beside the code.
    code = kErrStorage;
    reply.text = e.message;
  }
  if (code != 0) {
    reply.businessCode = code;
    return reply;
  }
  // Partial here too, because a handler may leave a required field of its response unset.
  reply.body = response.SerializePartialAsString();
  return reply;
}

}  // namespace drivesvc
