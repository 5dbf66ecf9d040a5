/*
 * Translates the plain C++ structures of the IPC commands to and from the protobuf message bodies
 * that cross the channel. For a sent request the data goes PackReqBody on the sender,
 * UnpackReqBody on the receiver, then PackRspBody on the receiver and UnpackRspBody back on the
 * sender, with the overload picked by structure type. The request or response fields sit in a
 * per-command extension of the body, while a result code and message travel in the MsgHead, which
 * is why many response packers write no fields. The converters keep no state and return 0 whatever
 * the input, so a missing extension shows up as default field values and not as an error. A field
 * has to be added to both the pack and the unpack side, or it is dropped without notice.
 */
#include "ipc/IpcConverters.h"

namespace ipc {

namespace {

// Returns the request extension for writing. The return type follows from the extension identifier
// passed in, so a caller cannot pair an identifier with the wrong message class. The pointer
// belongs to the body: it must not be deleted or used after the body is gone.
template <typename Ext>
auto* ReqExt(MsgBody* body, const Ext& ext) {
  // Both mutable calls create what is missing and mark it present. Converters for requests without
  // fields rely on this and call ReqExt only for that effect, so the empty extension still appears
  // in the body.
  return body->mutable_reqmsg_body()->MutableExtension(ext);
}
// The response-side twin of ReqExt. CIPCRspCommand::PackResponse has already created rspmsg_body
// before PackRspBody runs, so response packers that do nothing still leave an empty response body
// in the message.
template <typename Ext>
auto* RspExt(MsgBody* body, const Ext& ext) {
  return body->mutable_rspmsg_body()->MutableExtension(ext);
}
// An absent body or extension reads as the default instance.
template <typename Ext>
const auto& ReqOf(const MsgBody& body, const Ext& ext) {
  // Yields a reference into the body, or to the shared default instance, without a copy. The const
  // auto& locals in the unpackers are therefore valid only as long as the body they were read
  // from.
  return body.reqmsg_body().GetExtension(ext);
}
// The read side for replies. A reply that carries only an error envelope reads here as default
// values, so a caller has to look at the result code before it believes the fields.
template <typename Ext>
const auto& RspOf(const MsgBody& body, const Ext& ext) {
  return body.rspmsg_body().GetExtension(ext);
}

// Fills the result of a response from the envelope alone. As a template it needs no common base
// class, only members called retcode and retmsg; CNotifySyncInterruptRsp uses ret and err_msg
// instead and so is filled by hand. The constant 0 means that the unpacking worked, not that the
// command did: a failed command is seen in rsp.retcode.
template <typename Rsp>
int HeaderOnly(Rsp& rsp, const MsgHead& head) {
  rsp.retcode = head.retcode();
  rsp.retmsg = head.retmsg();
  return 0;
}

// Copies a list of strings into a repeated string field, in the same order.
template <typename Repeated>
void Put(const std::vector<std::string>& from, Repeated* to) {
  // Add appends, so without this Clear, packing {a, b} into a message that was filled before would
  // send a, b, a, b.
  to->Clear();
  to->Add(from.begin(), from.end());
}

// Reads a repeated string field back. The assign replaces the old contents, so an absent or empty
// field leaves an empty vector even when the structure is being reused.
template <typename Repeated>
void Take(const Repeated& from, std::vector<std::string>* to) {
  to->assign(from.begin(), from.end());
}

// Writes one path entry with its type and status. Together with UnpackItem it serves the lists of
// the shell channel commands through PutItems and TakeItems, so a change to the pair affects those
// commands at once.
void PackItem(const CItemInfo& from, ItemInfo* to) {
  to->set_path_name(from.path_name);
  to->set_type(from.type);
  to->set_status(from.status);
}

// Assigns the three fields that PackItem writes, so nothing in the target survives from before. A
// field that the sender left out arrives as its protobuf default.
void UnpackItem(const ItemInfo& from, CItemInfo* to) {
  to->path_name = from.path_name();
  to->type = from.type();
  to->status = from.status();
}

// One list of structs into a repeated message field and back, element by element.
template <typename T, typename Repeated, typename PackFn>
void PutEach(const std::vector<T>& from, Repeated* to, PackFn pack) {
  // Replaces the list and does not extend it, for the same reason as in Put.
  to->Clear();
  // Add creates an empty element owned by the repeated field and hands it to pack to fill. Vector
  // order becomes wire order, and an empty vector gives an empty field.
  for (const auto& item : from) pack(item, to->Add());
}

// The inverse of PutEach: unpack receives the wire element first and a pointer to the new
// structure second.
template <typename Repeated, typename T, typename UnpackFn>
void TakeEach(const Repeated& from, std::vector<T>* to, UnpackFn unpack) {
  // Empties the target first, so that unpacking into a used structure does not add to an earlier
  // list.
  to->clear();
  for (const auto& item : from) {
    // The element is made in place and filled through its address. That address holds only until
    // the next emplace_back, which may move the vector's storage, so an unpack function must not
    // keep it.
    to->emplace_back();
    unpack(item, &to->back());
  }
}

// Binds PutEach to PackItem, so the callers only name the list and the field. The field type stays
// a template parameter.
template <typename Repeated>
void PutItems(const std::vector<CItemInfo>& from, Repeated* to) {
  PutEach(from, to, PackItem);
}

template <typename Repeated>
void TakeItems(const Repeated& from, std::vector<CItemInfo>* to) {
  TakeEach(from, to, UnpackItem);
}

// Packs one side of a conflict. A conflict is a left and a right item, and both the sync state
// message and the separate conflict notification call this once for each side.
void PackConflictItem(const CConflictItem& from, ConflictItem* to) {
  to->set_path(from.path);
  to->set_size(from.size);
  to->set_mtime(from.mtime);
  to->set_sha1(from.sha1);
}

// Must mirror PackConflictItem field by field, since the left and right sides of both conflict
// messages are read through it.
void UnpackConflictItem(const ConflictItem& from, CConflictItem* to) {
  to->path = from.path();
  to->size = from.size();
  to->mtime = from.mtime();
  to->sha1 = from.sha1();
}

}  // namespace

// Has external linkage, unlike the item helpers above, which sit in an unnamed namespace. Protobuf
// generates accessors in lower case whatever the case in the structure, hence presentPath against
// set_presentpath; the same difference appears in later converters.
void PackDiffInfo(const CNotifySyncInterruptReq::DiffInfoMsg& from, DiffInfoMsg* to) {
  to->set_diff_type(from.diff_type);
  to->set_path(from.path);
  to->set_size(from.size);
  to->set_presentpath(from.presentPath);
  to->set_originalpath(from.originalPath);
  to->set_type(from.type);
  to->set_option(from.option);
  to->set_from(from.from);
}

// Used as the element function of TakeEach for both diff lists of an interrupt. The parameter
// order of wire message first and structure pointer second is what TakeEach expects.
void UnpackDiffInfo(const DiffInfoMsg& from, CNotifySyncInterruptReq::DiffInfoMsg* to) {
  to->diff_type = from.diff_type();
  to->path = from.path();
  to->size = from.size();
  to->presentPath = from.presentpath();
  to->originalPath = from.originalpath();
  to->type = from.type();
  to->option = from.option();
  to->from = from.from();
}

// ---- 23201 ------------------------------------------------------------------------------

int PackReqBody(const CNotifySyncTaskBeginReq& req, MsgBody* body) {
  // The pointer aims into body, so the setters below change the message directly and nothing has
  // to be stored back afterwards.
  auto* m = ReqExt(body, IPCNotifySyncTaskBeginMsgReq_body);
  m->set_sync_sequence(req.sync_sequence);
  m->set_total_sync_sequence(req.total_sync_sequence);
  return 0;
}
int UnpackReqBody(CNotifySyncTaskBeginReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCNotifySyncTaskBeginMsgReq_body);
  req.sync_sequence = m.sync_sequence();
  req.total_sync_sequence = m.total_sync_sequence();
  return 0;
}
int PackRspBody(const CNotifySyncTaskBeginRsp&, MsgBody* body) {
  // The response has no fields of its own. The call only marks the extension as present; the
  // result code and message go in the envelope, from where the sender's HeaderOnly takes them.
  RspExt(body, IPCNotifySyncTaskBeginMsgRsp_body);
  return 0;
}
// The body parameter is left unnamed because it is not consulted: a reply with or without the
// extension gives the same result.
int UnpackRspBody(CNotifySyncTaskBeginRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- 23202 ------------------------------------------------------------------------------

int PackReqBody(const CNotifySyncTaskEndReq& req, MsgBody* body) {
  auto* m = ReqExt(body, IPCNotifySyncTaskEndMsgReq_body);
  // The status and err_msg here are ordinary request fields that describe the ended task. They are
  // separate from the envelope's retcode and retmsg, which describe how the notification itself
  // was answered.
  m->set_status(req.status);
  m->set_err_msg(req.err_msg);
  m->set_sync_sequence(req.sync_sequence);
  m->set_total_sync_sequence(req.total_sync_sequence);
  return 0;
}
int UnpackReqBody(CNotifySyncTaskEndReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCNotifySyncTaskEndMsgReq_body);
  req.status = m.status();
  req.err_msg = m.err_msg();
  req.sync_sequence = m.sync_sequence();
  req.total_sync_sequence = m.total_sync_sequence();
  return 0;
}
int PackRspBody(const CNotifySyncTaskEndRsp&, MsgBody* body) {
  RspExt(body, IPCNotifySyncTaskEndMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifySyncTaskEndRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- 23204 ------------------------------------------------------------------------------

int PackReqBody(const CNotifySyncStopReq& req, MsgBody* body) {
  // Carries two counters, and neither is computed here: both are copied as the sender filled them
  // in.
  auto* m = ReqExt(body, IPCNotifySyncStopMsgReq_body);
  m->set_has_sync_times(req.has_sync_times);
  m->set_total_has_sync_times(req.total_has_sync_times);
  return 0;
}
int UnpackReqBody(CNotifySyncStopReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCNotifySyncStopMsgReq_body);
  req.has_sync_times = m.has_sync_times();
  req.total_has_sync_times = m.total_has_sync_times();
  return 0;
}
int PackRspBody(const CNotifySyncStopRsp&, MsgBody* body) {
  RspExt(body, IPCNotifySyncStopMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifySyncStopRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- 23205 ------------------------------------------------------------------------------

int PackReqBody(const CNotifySyncTotalProgressReq& req, MsgBody* body) {
  // A full snapshot of the progress and not a difference from the last one: the counters and both
  // file lists are written on every call, including zeros and empty lists.
  auto* m = ReqExt(body, IPCNotifySyncTotalProgressMsgReq_body);
  m->set_upload_count(req.upload_count);
  m->set_uploaded_count(req.uploaded_count);
  m->set_download_count(req.download_count);
  m->set_downloaded_count(req.downloaded_count);
  Put(req.curr_upload_file_list, m->mutable_curr_upload_file_list());
  Put(req.curr_download_file_list, m->mutable_curr_download_file_list());
  m->set_scan_path(req.scan_path);
  m->set_totalspeed(req.totalSpeed);
  m->set_totalsize(req.totalSize);
  m->set_completesize(req.completeSize);
  m->set_scanprogress(req.scanProgress);
  m->set_progress_type(req.progress_type);
  m->set_pre_scan_count(req.pre_scan_count);
  m->set_scaned_count(req.scaned_count);
  return 0;
}
int UnpackReqBody(CNotifySyncTotalProgressReq& req, const MsgBody& body) {
  // Assigns every field that the packer writes. With the lists replaced by Take, file names from
  // an earlier progress message cannot linger in a reused structure.
  const auto& m = ReqOf(body, IPCNotifySyncTotalProgressMsgReq_body);
  req.upload_count = m.upload_count();
  req.uploaded_count = m.uploaded_count();
  req.download_count = m.download_count();
  req.downloaded_count = m.downloaded_count();
  Take(m.curr_upload_file_list(), &req.curr_upload_file_list);
  Take(m.curr_download_file_list(), &req.curr_download_file_list);
  req.scan_path = m.scan_path();
  req.totalSpeed = m.totalspeed();
  req.totalSize = m.totalsize();
  req.completeSize = m.completesize();
  req.scanProgress = m.scanprogress();
  req.progress_type = m.progress_type();
  req.pre_scan_count = m.pre_scan_count();
  req.scaned_count = m.scaned_count();
  return 0;
}
int PackRspBody(const CNotifySyncTotalProgressRsp&, MsgBody* body) {
  RspExt(body, IPCNotifySyncTotalProgressMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifySyncTotalProgressRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- 23208 ------------------------------------------------------------------------------

static void PackSyncState(const CNotifySyncStateReq& req, IPCNotifySyncStateMsgReq* m) {
  m->set_sync_state(req.sync_state);
  m->set_patch_count(req.patch_count);
  m->set_total_file_size(req.total_file_size);
  m->set_error(req.error);
  m->set_iscanceled(req.isCanceled);
  m->set_err_msg(req.err_msg);
  Put(req.errleftDiffPaths, m->mutable_errleftdiffpaths());
  Put(req.errRightDiffPaths, m->mutable_errrightdiffpaths());
  // add_conflicts appends, so the list is emptied first to keep a repeated packing from doubling
  // the pairs.
  m->clear_conflicts();
  for (const auto& pair : req.conflicts) {
    // Each pair becomes one ConflictInfo owned by the message, with its left and right parts
    // created by the mutable calls. Two conflicts give two entries with both sides present, in the
    // same order as in the vector.
    ConflictInfo* info = m->add_conflicts();
    PackConflictItem(pair.left, info->mutable_left());
    PackConflictItem(pair.right, info->mutable_right());
  }
  m->set_total_disk_size(req.total_disk_size);
}
// Takes the wire message first and the structure second, the reverse of PackSyncState.
static void UnpackSyncState(const IPCNotifySyncStateMsgReq& m, CNotifySyncStateReq& req) {
  req.sync_state = m.sync_state();
  req.patch_count = m.patch_count();
  req.total_file_size = m.total_file_size();
  req.error = m.error();
  req.isCanceled = m.iscanceled();
  req.err_msg = m.err_msg();
  Take(m.errleftdiffpaths(), &req.errleftDiffPaths);
  Take(m.errrightdiffpaths(), &req.errRightDiffPaths);
  // Needed before the loop because emplace_back appends; a message without conflicts must leave
  // the list empty.
  req.conflicts.clear();
  for (const auto& info : m.conflicts()) {
    // A fresh pair is added and its two sides are filled in place through back(), the same scheme
    // as in TakeEach. An absent left or right part reads as a default item.
    req.conflicts.emplace_back();
    UnpackConflictItem(info.left(), &req.conflicts.back().left);
    UnpackConflictItem(info.right(), &req.conflicts.back().right);
  }
  req.total_disk_size = m.total_disk_size();
}
int PackReqBody(const CNotifySyncStateReq& req, MsgBody* body) {
  // Only picks the extension and leaves the field work to the shared helper, because the same
  // message type is also nested in the answer to the state query.
  PackSyncState(req, ReqExt(body, IPCNotifySyncStateMsgReq_body));
  return 0;
}
int UnpackReqBody(CNotifySyncStateReq& req, const MsgBody& body) {
  UnpackSyncState(ReqOf(body, IPCNotifySyncStateMsgReq_body), req);
  return 0;
}
int PackRspBody(const CNotifySyncStateRsp&, MsgBody* body) {
  RspExt(body, IPCNotifySyncStateMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifySyncStateRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- 23212 ------------------------------------------------------------------------------

int PackReqBody(const CNotifySyncFileInfoReq& req, MsgBody* body) {
  auto* m = ReqExt(body, IPCNotifySyncFileInfoMsgReq_body);
  m->set_file_name(req.file_name);
  m->set_file_path(req.file_path);
  m->set_type(req.type);
  m->set_source(req.source);
  m->set_operation(req.operation);
  m->set_state(req.state);
  m->set_error_code(req.error_code);
  m->set_error_message(req.error_message);
  // The nested progress message is created on every call, so it is present in the body even when
  // all of its numbers are zero.
  SyncProgressInfo* p = m->mutable_sync_progress_info();
  p->set_curr(req.sync_progress_info.curr);
  p->set_total(req.sync_progress_info.total);
  p->set_speed(req.sync_progress_info.speed);
  p->set_desc(req.sync_progress_info.desc);
  m->set_moved_from(req.moved_from);
  m->set_moved_to(req.moved_to);
  m->set_copy_path(req.copy_path);
  // An optional field: it is left out when there is nothing to say, and the unpacker then reads
  // the field's default through the plain getter.
  if (!req.removed_with.empty()) m->set_removed_with(req.removed_with);
  return 0;
}
int UnpackReqBody(CNotifySyncFileInfoReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCNotifySyncFileInfoMsgReq_body);
  req.file_name = m.file_name();
  req.file_path = m.file_path();
  req.type = m.type();
  req.source = m.source();
  req.operation = m.operation();
  req.state = m.state();
  req.error_code = m.error_code();
  req.error_message = m.error_message();
  // If the sender left out the nested message, this refers to the default instance. The four
  // progress fields are then reset to their defaults and do not keep old values.
  const SyncProgressInfo& p = m.sync_progress_info();
  req.sync_progress_info.curr = p.curr();
  req.sync_progress_info.total = p.total();
  req.sync_progress_info.speed = p.speed();
  req.sync_progress_info.desc = p.desc();
  req.moved_from = m.moved_from();
  req.moved_to = m.moved_to();
  req.copy_path = m.copy_path();
  req.removed_with = m.removed_with();
  return 0;
}
int PackRspBody(const CNotifySyncFileInfoRsp&, MsgBody* body) {
  RspExt(body, IPCNotifySyncFileInfoMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifySyncFileInfoRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- 23214 ------------------------------------------------------------------------------

int PackReqBody(const CNotifyPushReq& req, MsgBody* body) {
  // The content is passed on as it is; its meaning depends on push_type and message_type, which
  // this layer does not look at.
  auto* m = ReqExt(body, IPCNotifyPushMsgReq_body);
  m->set_push_type(req.push_type);
  m->set_message_type(req.message_type);
  m->set_content(req.content);
  return 0;
}
int UnpackReqBody(CNotifyPushReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCNotifyPushMsgReq_body);
  req.push_type = m.push_type();
  req.message_type = m.message_type();
  req.content = m.content();
  return 0;
}
int PackRspBody(const CNotifyPushRsp&, MsgBody* body) {
  RspExt(body, IPCNotifyPushMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifyPushRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- 23215 ------------------------------------------------------------------------------

namespace {

// The interrupt's message, also carried by the state response (22217) of a sync that waits.
void PackInterrupt(const CNotifySyncInterruptReq& req, IPCNotifySyncInterruptMsgReq* m) {
  m->set_msg_type(req.msg_type);
  m->set_err_code(req.err_code);
  m->set_err_msg(req.err_msg);
  // The left and right lists travel as two independent repeated fields. Each keeps its own order
  // and length, so nothing on the wire ties entry 3 of one to entry 3 of the other.
  PutEach(req.left_diff_info, m->mutable_left_diff_info(), PackDiffInfo);
  PutEach(req.right_diff_info, m->mutable_right_diff_info(), PackDiffInfo);
  m->set_fluctuated_count(req.fluctuated_count);
  m->set_baseline_count(req.baseline_count);
}
// Replaces every field that PackInterrupt writes, including both diff lists. The state query's
// unpacker also calls it, but only when an interrupt is present in the reply.
void UnpackInterrupt(const IPCNotifySyncInterruptMsgReq& m, CNotifySyncInterruptReq* req) {
  req->msg_type = m.msg_type();
  req->err_code = m.err_code();
  req->err_msg = m.err_msg();
  TakeEach(m.left_diff_info(), &req->left_diff_info, UnpackDiffInfo);
  TakeEach(m.right_diff_info(), &req->right_diff_info, UnpackDiffInfo);
  req->fluctuated_count = m.fluctuated_count();
  req->baseline_count = m.baseline_count();
}

}  // namespace

int PackReqBody(const CNotifySyncInterruptReq& req, MsgBody* body) {
  PackInterrupt(req, ReqExt(body, IPCNotifySyncInterruptMsgReq_body));
  return 0;
}
int UnpackReqBody(CNotifySyncInterruptReq& req, const MsgBody& body) {
  UnpackInterrupt(ReqOf(body, IPCNotifySyncInterruptMsgReq_body), &req);
  return 0;
}
// The UI's answer: its choice in the extension, its message in the envelope.
int PackRspBody(const CNotifySyncInterruptRsp& rsp, MsgBody* body) {
  // The response's err_msg is not written here. CIPCRspCommand::PackResponse takes a message from
  // the response and puts it in the head before it calls this converter.
  auto* m = RspExt(body, IPCNotifySyncInterruptMsgRsp_body);
  m->set_msg_type(rsp.msg_type);
  m->set_continue_(rsp.continue_);
  m->set_ret(rsp.ret);
  return 0;
}
// The envelope's retcode is the answer's result; the message's own ret and err_msg are not read.
int UnpackRspBody(CNotifySyncInterruptRsp& rsp, const MsgHead& head, const MsgBody& body) {
  // With no extension in the reply, msg_type and continue_ become the field defaults, so ret has
  // to be checked before the choice is used. The trailing underscore is there because continue is
  // a C++ keyword.
  const auto& m = RspOf(body, IPCNotifySyncInterruptMsgRsp_body);
  rsp.msg_type = m.msg_type();
  rsp.continue_ = m.continue_();
  rsp.ret = head.retcode();
  rsp.err_msg = head.retmsg();
  return 0;
}

// ---- 23216 ------------------------------------------------------------------------------

int PackReqBody(const CNotifySubDirInfoReq& req, MsgBody* body) {
  // Describes one directory by its path, with two lists of directories and a file count. Here
  // errcode and errMsg are request fields that belong to the listing, not to the IPC exchange.
  auto* m = ReqExt(body, IPCNotifySubDirInfoMsgReq_body);
  m->set_path_name(req.path_name);
  Put(req.sub_dirs, m->mutable_sub_dirs());
  m->set_sub_file_count(req.sub_file_count);
  m->set_finish_flag(req.finish_flag);
  m->set_errcode(req.errcode);
  m->set_req_type(req.req_type);
  m->set_errmsg(req.errMsg);
  Put(req.extra_dirs, m->mutable_extra_dirs());
  return 0;
}
int UnpackReqBody(CNotifySubDirInfoReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCNotifySubDirInfoMsgReq_body);
  req.path_name = m.path_name();
  Take(m.sub_dirs(), &req.sub_dirs);
  req.sub_file_count = m.sub_file_count();
  req.finish_flag = m.finish_flag();
  req.errcode = m.errcode();
  req.req_type = m.req_type();
  req.errMsg = m.errmsg();
  Take(m.extra_dirs(), &req.extra_dirs);
  return 0;
}
// Nothing is written, yet the reply still has an empty response body, because PackResponse creates
// it before calling here.
int PackRspBody(const CNotifySubDirInfoRsp&, MsgBody*) { return 0; }
// Not even the envelope is copied, so a reply handler sees the response as it was constructed. A
// failed send is still visible, because CIPCReqCommand writes its failure code into the response
// itself.
int UnpackRspBody(CNotifySubDirInfoRsp&, const MsgHead&, const MsgBody&) { return 0; }

// ---- 23219 ------------------------------------------------------------------------------

int PackReqBody(const CNotifyPlumaReportReq& req, MsgBody* body) {
  // The report is a list of strings, and Put replaces whatever the extension held. Order is kept.
  Put(req.report_content, ReqExt(body, IPCNotifyPlumaReportMsgReq_body)->mutable_report_content());
  return 0;
}
int UnpackReqBody(CNotifyPlumaReportReq& req, const MsgBody& body) {
  Take(ReqOf(body, IPCNotifyPlumaReportMsgReq_body).report_content(), &req.report_content);
  return 0;
}
int PackRspBody(const CNotifyPlumaReportRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CNotifyPlumaReportRsp&, const MsgHead&, const MsgBody&) { return 0; }

// ---- 23220 ------------------------------------------------------------------------------

int PackReqBody(const CNotifySyncPausedReq& req, MsgBody* body) {
  ReqExt(body, IPCNotifySyncPausedMsgReq_body)->set_is_sync_paused(req.is_sync_paused);
  return 0;
}
int UnpackReqBody(CNotifySyncPausedReq& req, const MsgBody& body) {
  // An absent extension gives the field's default value here, which cannot be told apart from a
  // sender that set that same value.
  req.is_sync_paused = ReqOf(body, IPCNotifySyncPausedMsgReq_body).is_sync_paused();
  return 0;
}
int PackRspBody(const CNotifySyncPausedRsp&, MsgBody* body) {
  RspExt(body, IPCNotifySyncPausedMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifySyncPausedRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- 22201 ------------------------------------------------------------------------------

int PackReqBody(const CProxyChangeReq& req, MsgBody* body) {
  // The proxy settings travel as one complete set. Every field is written even when it is empty,
  // so the receiver gets a whole new configuration and not a partial update.
  auto* m = ReqExt(body, IPCProxyChangeMsgReq_body);
  m->set_type(req.type);
  m->set_url(req.url);
  m->set_port(req.port);
  m->set_user(req.user);
  m->set_psw(req.psw);
  return 0;
}
int UnpackReqBody(CProxyChangeReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCProxyChangeMsgReq_body);
  req.type = m.type();
  req.url = m.url();
  req.port = m.port();
  req.user = m.user();
  req.psw = m.psw();
  return 0;
}
// The empty packer and the HeaderOnly reader fit together: the result is in the envelope, so no
// response extension is needed to report it.
int PackRspBody(const CProxyChangeRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CProxyChangeRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- 22212-22219, 22221: requests with a header-only answer ---------------------------

int PackReqBody(const CSyncStartReq& req, MsgBody* body) {
  // The single field is set straight through the pointer that ReqExt returns, so the extension is
  // created and filled in one step.
  ReqExt(body, IPCSyncStartMsgReq_body)->set_sync_times(req.sync_times);
  return 0;
}
int UnpackReqBody(CSyncStartReq& req, const MsgBody& body) {
  req.sync_times = ReqOf(body, IPCSyncStartMsgReq_body).sync_times();
  return 0;
}
int PackRspBody(const CSyncStartRsp&, MsgBody* body) {
  RspExt(body, IPCSyncStartMsgRsp_body);
  return 0;
}
int UnpackRspBody(CSyncStartRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// A request without parameters. Its structure argument is unnamed because there is nothing to read
// from it; the extension is created only so that it is present in the message.
int PackReqBody(const CSyncStartImmediatelyReq&, MsgBody* body) {
  ReqExt(body, IPCSyncStartImmediatelyMsgReq_body);
  return 0;
}
// There is nothing to copy, and the result is 0 whether or not the extension is there. A request
// whose extension is missing is therefore accepted like any other.
int UnpackReqBody(CSyncStartImmediatelyReq&, const MsgBody& body) {
  ReqOf(body, IPCSyncStartImmediatelyMsgReq_body);
  return 0;
}
int PackRspBody(const CSyncStartImmediatelyRsp&, MsgBody* body) {
  RspExt(body, IPCSyncStartImmediatelyMsgRsp_body);
  return 0;
}
int UnpackRspBody(CSyncStartImmediatelyRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// Pause has the same shape as the immediate start above: an empty extension each way, and the
// outcome in the envelope.
int PackReqBody(const CSyncPauseReq&, MsgBody* body) {
  ReqExt(body, IPCSyncPauseMsgReq_body);
  return 0;
}
int UnpackReqBody(CSyncPauseReq&, const MsgBody& body) {
  ReqOf(body, IPCSyncPauseMsgReq_body);
  return 0;
}
int PackRspBody(const CSyncPauseRsp&, MsgBody* body) {
  RspExt(body, IPCSyncPauseMsgRsp_body);
  return 0;
}
int UnpackRspBody(CSyncPauseRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CSyncResumeReq&, MsgBody* body) {
  ReqExt(body, IPCSyncResumeMsgReq_body);
  return 0;
}
int UnpackReqBody(CSyncResumeReq&, const MsgBody& body) {
  ReqOf(body, IPCSyncResumeMsgReq_body);
  return 0;
}
int PackRspBody(const CSyncResumeRsp&, MsgBody* body) {
  RspExt(body, IPCSyncResumeMsgRsp_body);
  return 0;
}
int UnpackRspBody(CSyncResumeRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CSyncStopReq& req, MsgBody* body) {
  ReqExt(body, IPCSyncStopMsgReq_body)->set_option(req.option);
  return 0;
}
int UnpackReqBody(CSyncStopReq& req, const MsgBody& body) {
  // Copied without a range check. A value that the receiver does not know has to be handled where
  // the option is used.
  req.option = ReqOf(body, IPCSyncStopMsgReq_body).option();
  return 0;
}
int PackRspBody(const CSyncStopRsp&, MsgBody* body) {
  RspExt(body, IPCSyncStopMsgRsp_body);
  return 0;
}
int UnpackRspBody(CSyncStopRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CSyncStateGetReq&, MsgBody* body) {
  ReqExt(body, IPCSyncStateGetMsgReq_body);
  return 0;
}
int UnpackReqBody(CSyncStateGetReq&, const MsgBody& body) {
  ReqOf(body, IPCSyncStateGetMsgReq_body);
  return 0;
}
int PackRspBody(const CSyncStateGetRsp& rsp, MsgBody* body) {
  auto* m = RspExt(body, IPCSyncStateGetMsgRsp_body);
  m->set_is_sync_paused(rsp.is_sync_paused);
  m->set_sync_sequence(rsp.sync_sequence);
  // The presence of the nested message is itself the flag, since no separate waiting field is
  // sent. mutable_waiting_interrupt marks it present at once, so calling it outside this condition
  // would make the other side read waiting as true.
  if (rsp.waiting) PackInterrupt(rsp.waiting_interrupt, m->mutable_waiting_interrupt());
  // Zero is not sent, and the reader then takes the field's default.
  if (rsp.changes_waiting != 0) m->set_changes_waiting(rsp.changes_waiting);
  // A sequence of 0 means there is no last run to report, and the three fields go together or not
  // at all. With last_run_sequence 7 and last_run_ended_ms_ago 1500, both numbers and the end
  // state are written; with 0 none of them is, even if the other members hold values.
  if (rsp.last_run_sequence != 0) {
    m->set_last_run_sequence(rsp.last_run_sequence);
    m->set_last_run_ended_ms_ago(rsp.last_run_ended_ms_ago);
    PackSyncState(rsp.last_run_end, m->mutable_last_run_end());
  }
  // The three texts are sent only when they are not empty. The reader does not test for presence
  // and simply takes what the getters return.
  if (!rsp.sync_folder.empty()) m->set_sync_folder(rsp.sync_folder);
  if (!rsp.kept_note.empty()) m->set_kept_note(rsp.kept_note);
  if (!rsp.kept_tip.empty()) m->set_kept_tip(rsp.kept_tip);
  return 0;
}
int UnpackRspBody(CSyncStateGetRsp& rsp, const MsgHead& head, const MsgBody& body) {
  // Done first, but it does not decide what follows: the body is read even when retcode reports a
  // failure.
  HeaderOnly(rsp, head);
  const auto& m = RspOf(body, IPCSyncStateGetMsgRsp_body);
  rsp.is_sync_paused = m.is_sync_paused();
  rsp.sync_sequence = m.sync_sequence();
  // Recovers the flag from the presence of the nested message, the counterpart of the condition in
  // PackRspBody.
  rsp.waiting = m.has_waiting_interrupt();
  // Reset before the condition below. Without it, a response structure used twice would keep the
  // interrupt of the earlier reply while waiting is already false.
  rsp.waiting_interrupt = CNotifySyncInterruptReq();
  if (rsp.waiting) UnpackInterrupt(m.waiting_interrupt(), &rsp.waiting_interrupt);
  rsp.changes_waiting = m.changes_waiting();
  rsp.last_run_sequence = m.last_run_sequence();
  rsp.last_run_ended_ms_ago = m.last_run_ended_ms_ago();
  // The same precaution for the end state: it is a fresh structure unless the reply carries one. A
  // last_run_sequence of 0 from PackRspBody therefore comes with an initial last_run_end.
  rsp.last_run_end = CNotifySyncStateReq();
  if (m.has_last_run_end()) UnpackSyncState(m.last_run_end(), rsp.last_run_end);
  rsp.sync_folder = m.sync_folder();
  rsp.kept_note = m.kept_note();
  rsp.kept_tip = m.kept_tip();
  return 0;
}

int PackReqBody(const CSyncFilterSetReq& req, MsgBody* body) {
  // The whole list of excluded directories is sent each time and not just a change to it. An empty
  // list is a valid request and arrives as an empty list.
  Put(req.no_sync_dir_path, ReqExt(body, IPCSyncFilterSetMsgReq_body)->mutable_no_sync_dir_path());
  return 0;
}
int UnpackReqBody(CSyncFilterSetReq& req, const MsgBody& body) {
  Take(ReqOf(body, IPCSyncFilterSetMsgReq_body).no_sync_dir_path(), &req.no_sync_dir_path);
  return 0;
}
int PackRspBody(const CSyncFilterSetRsp&, MsgBody* body) {
  RspExt(body, IPCSyncFilterSetMsgRsp_body);
  return 0;
}
int UnpackRspBody(CSyncFilterSetRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CSyncPathChangeReq& req, MsgBody* body) {
  // Old and new path travel together with the two directory keys. They are copied as they stand,
  // with no check that the paths differ or exist.
  auto* m = ReqExt(body, IPCSyncPathChangeMsgReq_body);
  m->set_old_sync_path(req.old_sync_path);
  m->set_new_sync_path(req.new_sync_path);
  m->set_root_dir_key(req.root_dir_key);
  m->set_main_dir_key(req.main_dir_key);
  return 0;
}
int UnpackReqBody(CSyncPathChangeReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCSyncPathChangeMsgReq_body);
  req.old_sync_path = m.old_sync_path();
  req.new_sync_path = m.new_sync_path();
  req.root_dir_key = m.root_dir_key();
  req.main_dir_key = m.main_dir_key();
  return 0;
}
int PackRspBody(const CSyncPathChangeRsp&, MsgBody* body) {
  RspExt(body, IPCSyncPathChangeMsgRsp_body);
  return 0;
}
int UnpackRspBody(CSyncPathChangeRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CQuitReq&, MsgBody* body) {
  ReqExt(body, IPCQuitMsgReq_body);
  return 0;
}
// Ignores the body altogether, since the request has no parameters; receiving the command is the
// whole message.
int UnpackReqBody(CQuitReq&, const MsgBody&) { return 0; }
int PackRspBody(const CQuitRsp&, MsgBody* body) {
  RspExt(body, IPCQuitMsgRsp_body);
  return 0;
}
int UnpackRspBody(CQuitRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- 22225, 22226 -----------------------------------------------------------------------

int PackReqBody(const CSyncTotalProgressGetReq&, MsgBody* body) {
  ReqExt(body, IPCSyncTotalProgressGetMsgReq_body);
  return 0;
}
int UnpackReqBody(CSyncTotalProgressGetReq&, const MsgBody& body) {
  ReqOf(body, IPCSyncTotalProgressGetMsgReq_body);
  return 0;
}
int PackRspBody(const CSyncTotalProgressGetRsp& rsp, MsgBody* body) {
  // Carries the counters, the two current file lists, and the speed and sizes that the progress
  // notification also has, but none of its scan fields. A new progress field has to be added to
  // each of the two if both are to show it.
  auto* m = RspExt(body, IPCSyncTotalProgressGetMsgRsp_body);
  m->set_upload_count(rsp.upload_count);
  m->set_uploaded_count(rsp.uploaded_count);
  m->set_download_count(rsp.download_count);
  m->set_downloaded_count(rsp.downloaded_count);
  Put(rsp.curr_upload_file_list, m->mutable_curr_upload_file_list());
  Put(rsp.curr_download_file_list, m->mutable_curr_download_file_list());
  m->set_totalspeed(rsp.totalSpeed);
  m->set_totalsize(rsp.totalSize);
  m->set_completesize(rsp.completeSize);
  return 0;
}
int UnpackRspBody(CSyncTotalProgressGetRsp& rsp, const MsgHead& head, const MsgBody& body) {
  // The envelope result is stored alongside the figures. On a failed request the figures may be
  // mere defaults, so zeros here need not mean that nothing is being transferred.
  HeaderOnly(rsp, head);
  const auto& m = RspOf(body, IPCSyncTotalProgressGetMsgRsp_body);
  rsp.upload_count = m.upload_count();
  rsp.uploaded_count = m.uploaded_count();
  rsp.download_count = m.download_count();
  rsp.downloaded_count = m.downloaded_count();
  Take(m.curr_upload_file_list(), &rsp.curr_upload_file_list);
  Take(m.curr_download_file_list(), &rsp.curr_download_file_list);
  rsp.totalSpeed = m.totalspeed();
  rsp.totalSize = m.totalsize();
  rsp.completeSize = m.completesize();
  return 0;
}

int PackReqBody(const CIsSyncPausedReq&, MsgBody* body) {
  ReqExt(body, IPCIsSyncPausedMsgReq_body);
  return 0;
}
int UnpackReqBody(CIsSyncPausedReq&, const MsgBody& body) {
  ReqOf(body, IPCIsSyncPausedMsgReq_body);
  return 0;
}
int PackRspBody(const CIsSyncPausedRsp& rsp, MsgBody* body) {
  RspExt(body, IPCIsSyncPausedMsgRsp_body)->set_is_sync_paused(rsp.is_sync_paused);
  return 0;
}
int UnpackRspBody(CIsSyncPausedRsp& rsp, const MsgHead& head, const MsgBody& body) {
  HeaderOnly(rsp, head);
  // Read whatever the retcode says. If the answer has no extension, this is the field's default,
  // so the flag means something only together with a successful result.
  rsp.is_sync_paused = RspOf(body, IPCIsSyncPausedMsgRsp_body).is_sync_paused();
  return 0;
}

// ---- 22231-22236: the answer is the envelope alone, and the UI does not read it ---------

int PackReqBody(const CSyncInterruptResultReq& req, MsgBody* body) {
  // Carries the user's choice as a request of its own, with the same pair of values that the
  // interrupt's response holds. The structure spells it msgType here and msg_type there, so code
  // cannot be moved between the two unchanged.
  auto* m = ReqExt(body, IPCSyncInterruptResultMsgReq_body);
  m->set_msgtype(req.msgType);
  m->set_continue_(req.continue_);
  return 0;
}
int UnpackReqBody(CSyncInterruptResultReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCSyncInterruptResultMsgReq_body);
  req.msgType = m.msgtype();
  req.continue_ = m.continue_();
  return 0;
}
int PackRspBody(const CSyncInterruptResultRsp&, MsgBody*) { return 0; }
// The envelope alone: its code says whether a sync waited for the answer.
int UnpackRspBody(CSyncInterruptResultRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CFetchSubDirPathsReq& req, MsgBody* body) {
  // Has the same three fields as the controller's CControlFetchSubDirPathsReq but its own
  // extension. The two messages are not interchangeable on the wire, and a new parameter has to be
  // added to both.
  auto* m = ReqExt(body, IPCFetchSubDirPathsMsgReq_body);
  m->set_mainkey(req.mainkey);
  m->set_path_name(req.path_name);
  m->set_req_type(req.req_type);
  return 0;
}
int UnpackReqBody(CFetchSubDirPathsReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCFetchSubDirPathsMsgReq_body);
  req.mainkey = m.mainkey();
  req.path_name = m.path_name();
  req.req_type = m.req_type();
  return 0;
}
int PackRspBody(const CFetchSubDirPathsRsp&, MsgBody*) { return 0; }
// The reply is not looked at, so the handler cannot learn the envelope's result from this
// structure.
int UnpackRspBody(CFetchSubDirPathsRsp&, const MsgHead&, const MsgBody&) { return 0; }

int PackReqBody(const CFilterPathInfoReq& req, MsgBody* body) {
  // One message for the filter lists and the sync tuning values. All of it is written every time,
  // so a sender that wants to change one value must fill in the others as well; otherwise the
  // receiver takes over whatever they hold.
  auto* m = ReqExt(body, IPCFilterPathInfoMsgReq_body);
  m->set_main_key(req.main_key);
  Put(req.filter_files, m->mutable_filter_files());
  Put(req.mid_checked_folders, m->mutable_mid_checked_folders());
  m->set_new_set_flag(req.new_set_flag);
  m->set_synchronize_interval(req.synchronize_interval);
  m->set_fluctuate_rate(req.fluctuate_rate);
  m->set_fluctuate_count(req.fluctuate_count);
  m->set_sync_report_strategy(req.sync_report_strategy);
  m->set_retryconfig(req.retryConfig);
  m->set_upload_limit_size(req.upload_limit_size);
  m->set_download_limit_size(req.download_limit_size);
  Put(req.wildcards, m->mutable_wildcards());
  m->set_vip_uins(req.vip_uins);
  return 0;
}
int UnpackReqBody(CFilterPathInfoReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCFilterPathInfoMsgReq_body);
  // The order of the reads differs from the order of the writes, which does no harm: protobuf
  // addresses fields by number and not by position. Each Take replaces its list, so an absent list
  // clears the old one.
  Take(m.filter_files(), &req.filter_files);
  Take(m.mid_checked_folders(), &req.mid_checked_folders);
  req.main_key = m.main_key();
  req.new_set_flag = m.new_set_flag();
  req.synchronize_interval = m.synchronize_interval();
  req.fluctuate_rate = m.fluctuate_rate();
  req.fluctuate_count = m.fluctuate_count();
  req.sync_report_strategy = m.sync_report_strategy();
  req.retryConfig = m.retryconfig();
  req.upload_limit_size = m.upload_limit_size();
  req.download_limit_size = m.download_limit_size();
  Take(m.wildcards(), &req.wildcards);
  req.vip_uins = m.vip_uins();
  return 0;
}
int PackRspBody(const CFilterPathInfoRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CFilterPathInfoRsp&, const MsgHead&, const MsgBody&) { return 0; }

int PackReqBody(const CResetSyncReq& req, MsgBody* body) {
  // The request type is the only parameter and is passed through unchecked.
  ReqExt(body, IPCResetSyncMsgReq_body)->set_req_type(req.req_type);
  return 0;
}
int UnpackReqBody(CResetSyncReq& req, const MsgBody& body) {
  req.req_type = ReqOf(body, IPCResetSyncMsgReq_body).req_type();
  return 0;
}
int PackRspBody(const CResetSyncRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CResetSyncRsp&, const MsgHead&, const MsgBody&) { return 0; }

int PackReqBody(const CSyncSettingsReq& req, MsgBody* body) {
  ReqExt(body, IPCSyncSettingsMsgReq_body)->set_recycle_mode(req.recycle_mode);
  return 0;
}
int UnpackReqBody(CSyncSettingsReq& req, const MsgBody& body) {
  req.recycle_mode = ReqOf(body, IPCSyncSettingsMsgReq_body).recycle_mode();
  return 0;
}
int PackRspBody(const CSyncSettingsRsp&, MsgBody*) { return 0; }
// Copies the envelope's code and message, unlike the replies of the reset and delete-history
// commands around it, so the sender can see whether the settings were accepted.
int UnpackRspBody(CSyncSettingsRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// The schema has no message for 22236: the request is the envelope alone.
int PackReqBody(const CDeleteHistoryReq&, MsgBody*) { return 0; }
// Neither direction touches the body for this command, so what identifies the request is the
// envelope.
int UnpackReqBody(CDeleteHistoryReq&, const MsgBody&) { return 0; }
int PackRspBody(const CDeleteHistoryRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CDeleteHistoryRsp&, const MsgHead&, const MsgBody&) { return 0; }

// ---- 22250 ------------------------------------------------------------------------------

int PackReqBody(const CAdjustTransportTaskReq& req, MsgBody* body) {
  // The id is all that is sent. Whether it names an existing task is for the receiver to find out
  // and to report through the envelope.
  ReqExt(body, IPCAdjustTransportTaskMsgReq_body)->set_id(req.id);
  return 0;
}
int UnpackReqBody(CAdjustTransportTaskReq& req, const MsgBody& body) {
  req.id = ReqOf(body, IPCAdjustTransportTaskMsgReq_body).id();
  return 0;
}
int PackRspBody(const CAdjustTransportTaskRsp&, MsgBody* body) {
  RspExt(body, IPCAdjustTransportTaskMsgRsp_body);
  return 0;
}
int UnpackRspBody(CAdjustTransportTaskRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- 24201-24203: the shell channel -----------------------------------------------------

int PackReqBody(const CGetItemStatusReq& req, MsgBody* body) {
  // The same CItemInfo list type goes out in the request and comes back in the response. The
  // converters keep the order, but do not require the answer to have as many entries as the
  // question.
  PutItems(req.items, ReqExt(body, IPCGetItemStatusMsgReq_body)->mutable_items());
  return 0;
}
int UnpackReqBody(CGetItemStatusReq& req, const MsgBody& body) {
  TakeItems(ReqOf(body, IPCGetItemStatusMsgReq_body).items(), &req.items);
  return 0;
}
int PackRspBody(const CGetItemStatusRsp& rsp, MsgBody* body) {
  PutItems(rsp.items, RspExt(body, IPCGetItemStatusMsgRsp_body)->mutable_items());
  return 0;
}
// Reads both the envelope and the list. TakeItems clears the target first, so a failed reply
// without a body gives an empty list and not the one from an earlier query.
int UnpackRspBody(CGetItemStatusRsp& rsp, const MsgHead& head, const MsgBody& body) {
  HeaderOnly(rsp, head);
  TakeItems(RspOf(body, IPCGetItemStatusMsgRsp_body).items(), &rsp.items);
  return 0;
}

int PackReqBody(const CGetChildrenItemStatusReq& req, MsgBody* body) {
  // The query names a single path and no items; the item list appears only in the answer.
  ReqExt(body, IPCGetChildrenItemStatusMsgReq_body)->set_path_name(req.path_name);
  return 0;
}
int UnpackReqBody(CGetChildrenItemStatusReq& req, const MsgBody& body) {
  req.path_name = ReqOf(body, IPCGetChildrenItemStatusMsgReq_body).path_name();
  return 0;
}
int PackRspBody(const CGetChildrenItemStatusRsp& rsp, MsgBody* body) {
  PutItems(rsp.items, RspExt(body, IPCGetChildrenItemStatusMsgRsp_body)->mutable_items());
  return 0;
}
// Works like the item status reply: the result from the envelope, the entries from the extension.
// An empty list with a successful retcode is a valid answer.
int UnpackRspBody(CGetChildrenItemStatusRsp& rsp, const MsgHead& head, const MsgBody& body) {
  HeaderOnly(rsp, head);
  TakeItems(RspOf(body, IPCGetChildrenItemStatusMsgRsp_body).items(), &rsp.items);
  return 0;
}

int PackReqBody(const CGetSyncDirReq&, MsgBody* body) {
  ReqExt(body, IPCGetSyncDirMsgReq_body);
  return 0;
}
// The request has no parameters, so the body is ignored and an absent extension makes no
// difference.
int UnpackReqBody(CGetSyncDirReq&, const MsgBody&) { return 0; }
int PackRspBody(const CGetSyncDirRsp& rsp, MsgBody* body) {
  // The answer combines one path with an item list in the same message, so the extension pointer
  // is kept for both writes.
  auto* m = RspExt(body, IPCGetSyncDirMsgRsp_body);
  m->set_path_name(rsp.path_name);
  PutItems(rsp.items, m->mutable_items());
  return 0;
}
int UnpackRspBody(CGetSyncDirRsp& rsp, const MsgHead& head, const MsgBody& body) {
  HeaderOnly(rsp, head);
  const auto& m = RspOf(body, IPCGetSyncDirMsgRsp_body);
  rsp.path_name = m.path_name();
  TakeItems(m.items(), &rsp.items);
  return 0;
}

}  // namespace ipc

// ---- notifications the UI serves besides the sync service's ---------------------------------

namespace ipc {

int PackReqBody(const CNotifySyncStartReq&, MsgBody* body) {
  // Creates the empty extension only; this notification carries no data beyond its command.
  ReqExt(body, IPCNotifySyncStartMsgReq_body);
  return 0;
}
int UnpackReqBody(CNotifySyncStartReq&, const MsgBody& body) {
  ReqOf(body, IPCNotifySyncStartMsgReq_body);
  return 0;
}
int PackRspBody(const CNotifySyncStartRsp&, MsgBody* body) {
  RspExt(body, IPCNotifySyncStartMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifySyncStartRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CNotifyNewsToMainFrameReq& req, MsgBody* body) {
  // The display time is copied as a bare number. The converter neither checks nor converts it, so
  // sender and receiver have to agree on its unit.
  auto* m = ReqExt(body, IPCNotifyNewsToMainFrameMsgReq_body);
  m->set_source(req.source);
  m->set_news(req.news);
  m->set_full_path(req.full_path);
  m->set_display_time(req.display_time);
  return 0;
}
int UnpackReqBody(CNotifyNewsToMainFrameReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCNotifyNewsToMainFrameMsgReq_body);
  req.source = m.source();
  req.news = m.news();
  req.full_path = m.full_path();
  req.display_time = m.display_time();
  return 0;
}
int PackRspBody(const CNotifyNewsToMainFrameRsp&, MsgBody* body) {
  RspExt(body, IPCNotifyNewsToMainFrameMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifyNewsToMainFrameRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CNotifyShowBubbleTipReq& req, MsgBody* body) {
  // The structure and the message have matching fields, and time_out passes through without
  // conversion or limits.
  auto* m = ReqExt(body, IPCNotifyShowBubbleTipMsgReq_body);
  m->set_type(req.type);
  m->set_title(req.title);
  m->set_info(req.info);
  m->set_time_out(req.time_out);
  return 0;
}
int UnpackReqBody(CNotifyShowBubbleTipReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCNotifyShowBubbleTipMsgReq_body);
  req.type = m.type();
  req.title = m.title();
  req.info = m.info();
  req.time_out = m.time_out();
  return 0;
}
int PackRspBody(const CNotifyShowBubbleTipRsp&, MsgBody* body) {
  RspExt(body, IPCNotifyShowBubbleTipMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifyShowBubbleTipRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CNotifyUpdateKYXLoginInfoReq& req, MsgBody* body) {
  // The account fields and both tokens are sent as a complete set. An empty token is written as an
  // empty string and replaces the receiver's value; it does not mean unchanged.
  auto* m = ReqExt(body, IPCNotifyUpdateKYXLoginInfoMsgReq_body);
  m->set_uin(req.uin);
  m->set_nick_name(req.nick_name);
  m->set_open_id(req.open_id);
  m->set_refresh_token(req.refresh_token);
  m->set_access_token(req.access_token);
  return 0;
}
int UnpackReqBody(CNotifyUpdateKYXLoginInfoReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCNotifyUpdateKYXLoginInfoMsgReq_body);
  req.uin = m.uin();
  req.nick_name = m.nick_name();
  req.open_id = m.open_id();
  req.refresh_token = m.refresh_token();
  req.access_token = m.access_token();
  return 0;
}
int PackRspBody(const CNotifyUpdateKYXLoginInfoRsp&, MsgBody* body) {
  RspExt(body, IPCNotifyUpdateKYXLoginInfoMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifyUpdateKYXLoginInfoRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CNotifySyncTotalSpeedReq& req, MsgBody* body) {
  auto* m = ReqExt(body, IPCNotifySyncTotalSpeedMsgReq_body);
  m->set_speed(req.speed);
  m->set_totalsize(req.totalSize);
  // This structure says completedSize, while the progress messages say completeSize. The generated
  // setters differ in the same way, so lines copied between these converters will not compile
  // unchanged.
  m->set_completedsize(req.completedSize);
  return 0;
}
int UnpackReqBody(CNotifySyncTotalSpeedReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCNotifySyncTotalSpeedMsgReq_body);
  req.speed = m.speed();
  req.totalSize = m.totalsize();
  req.completedSize = m.completedsize();
  return 0;
}
int PackRspBody(const CNotifySyncTotalSpeedRsp&, MsgBody* body) {
  RspExt(body, IPCNotifySyncTotalSpeedMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifySyncTotalSpeedRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CNotifySyncConflictReq& req, MsgBody* body) {
  auto* m = ReqExt(body, IPCNotifySyncConflictMsgReq_body);
  // Emptied first because add_conflict appends. The loop builds the same ConflictInfo entries as
  // PackSyncState does, but in a field with the singular name conflict.
  m->clear_conflict();
  for (const auto& pair : req.conflict) {
    ConflictInfo* info = m->add_conflict();
    PackConflictItem(pair.left, info->mutable_left());
    PackConflictItem(pair.right, info->mutable_right());
  }
  return 0;
}
int UnpackReqBody(CNotifySyncConflictReq& req, const MsgBody& body) {
  req.conflict.clear();
  // ReqOf returns a reference into the body, so the list stays valid during the loop although it
  // has no name of its own. Without the extension the loop runs zero times and the cleared list
  // stays empty.
  for (const auto& info : ReqOf(body, IPCNotifySyncConflictMsgReq_body).conflict()) {
    req.conflict.emplace_back();
    UnpackConflictItem(info.left(), &req.conflict.back().left);
    UnpackConflictItem(info.right(), &req.conflict.back().right);
  }
  return 0;
}
// The answer of 23218 is the envelope alone.
int PackRspBody(const CNotifySyncConflictRsp&, MsgBody*) { return 0; }
// Since the packer writes no extension, the envelope's code and message are the whole answer.
int UnpackRspBody(CNotifySyncConflictRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- the controller's commands (20201-20208) -------------------------------------------------

int PackReqBody(const CLoginReq& req, MsgBody* body) {
  // Passes the login data through unchanged: nothing is hashed, checked or decoded here, so the
  // sender must already have put each field in the form its receiver expects.
  auto* m = ReqExt(body, IPCLoginMsgReq_body);
  m->set_uin(req.uin);
  m->set_nick_name(req.nick_name);
  m->set_pwd_md5(req.pwd_md5);
  m->set_st(req.st);
  m->set_st_key(req.st_key);
  m->set_update(req.update);
  return 0;
}
int UnpackReqBody(CLoginReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCLoginMsgReq_body);
  req.uin = m.uin();
  req.nick_name = m.nick_name();
  req.pwd_md5 = m.pwd_md5();
  req.st = m.st();
  req.st_key = m.st_key();
  req.update = m.update();
  return 0;
}
int PackRspBody(const CLoginRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CLoginRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CControlSyncStartReq& req, MsgBody* body) {
  // The count is sent as it is, with no special handling of zero at this level.
  ReqExt(body, IPCControlSyncStartMsgReq_body)->set_sync_count(req.sync_count);
  return 0;
}
int UnpackReqBody(CControlSyncStartReq& req, const MsgBody& body) {
  req.sync_count = ReqOf(body, IPCControlSyncStartMsgReq_body).sync_count();
  return 0;
}
int PackRspBody(const CControlSyncStartRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CControlSyncStartRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CControlSyncStopReq&, MsgBody* body) {
  ReqExt(body, IPCControlSyncStopMsgReq_body);
  return 0;
}
// The stop request has no parameters; the body is skipped, and the outcome goes back in the
// envelope.
int UnpackReqBody(CControlSyncStopReq&, const MsgBody&) { return 0; }
int PackRspBody(const CControlSyncStopRsp&, MsgBody* body) {
  RspExt(body, IPCControlSyncStopMsgRsp_body);
  return 0;
}
int UnpackRspBody(CControlSyncStopRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CControlHasSyncedReq&, MsgBody* body) {
  ReqExt(body, IPCControlHasSyncedMsgReq_body);
  return 0;
}
int UnpackReqBody(CControlHasSyncedReq&, const MsgBody&) { return 0; }
int PackRspBody(const CControlHasSyncedRsp& rsp, MsgBody* body) {
  // The two sequence numbers and the status are the real answer to this query, so they need the
  // extension, while the success of the query itself goes in the envelope.
  auto* m = RspExt(body, IPCControlHasSyncedMsgRsp_body);
  m->set_sync_sequence(rsp.sync_sequence);
  m->set_total_sync_sequence(rsp.total_sync_sequence);
  m->set_sync_status(rsp.sync_status);
  return 0;
}
int UnpackRspBody(CControlHasSyncedRsp& rsp, const MsgHead& head, const MsgBody& body) {
  // retcode tells whether the query was answered, and sync_status is the answer. Without the
  // extension the three fields fall back to defaults, so retcode has to be checked first.
  HeaderOnly(rsp, head);
  const auto& m = RspOf(body, IPCControlHasSyncedMsgRsp_body);
  rsp.sync_sequence = m.sync_sequence();
  rsp.total_sync_sequence = m.total_sync_sequence();
  rsp.sync_status = m.sync_status();
  return 0;
}

int PackReqBody(const CControlQuitReq& req, MsgBody* body) {
  // The restart flag is the only difference in shape from the daemon's CQuitReq, which has an
  // empty extension.
  ReqExt(body, IPCControlQuitMsgReq_body)->set_restart(req.restart);
  return 0;
}
int UnpackReqBody(CControlQuitReq& req, const MsgBody& body) {
  req.restart = ReqOf(body, IPCControlQuitMsgReq_body).restart();
  return 0;
}
int PackRspBody(const CControlQuitRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CControlQuitRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CControlFetchSubDirPathsReq& req, MsgBody* body) {
  // Keep in step with CFetchSubDirPathsReq, which has the same three fields under another
  // extension.
  auto* m = ReqExt(body, IPCControlFetchSubDirPathsMsgReq_body);
  m->set_mainkey(req.mainkey);
  m->set_path_name(req.path_name);
  m->set_req_type(req.req_type);
  return 0;
}
int UnpackReqBody(CControlFetchSubDirPathsReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCControlFetchSubDirPathsMsgReq_body);
  req.mainkey = m.mainkey();
  req.path_name = m.path_name();
  req.req_type = m.req_type();
  return 0;
}
int PackRspBody(const CControlFetchSubDirPathsRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CControlFetchSubDirPathsRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CControlUserInfoGetReq& req, MsgBody* body) {
  // Both flags are written even when false, so the receiver can take them as explicit choices of
  // the sender.
  auto* m = ReqExt(body, IPCControlUserInfoGetMsgReq_body);
  m->set_auto_create_user(req.auto_create_user);
  m->set_is_get_tavlen_flag(req.is_get_tavlen_flag);
  return 0;
}
int UnpackReqBody(CControlUserInfoGetReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCControlUserInfoGetMsgReq_body);
  req.auto_create_user = m.auto_create_user();
  req.is_get_tavlen_flag = m.is_get_tavlen_flag();
  return 0;
}

int PackReqBody(const CControlUserSyncPathChangeReq&, MsgBody* body) {
  // Carries no paths, unlike CSyncPathChangeReq: the message only says that the change is asked
  // for.
  ReqExt(body, IPCControlUserSyncPathChangeMsgReq_body);
  return 0;
}
int UnpackReqBody(CControlUserSyncPathChangeReq&, const MsgBody&) { return 0; }
int PackRspBody(const CControlUserSyncPathChangeRsp&, MsgBody* body) {
  RspExt(body, IPCControlUserSyncPathChangeMsgRsp_body);
  return 0;
}
int UnpackRspBody(CControlUserSyncPathChangeRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

// ---- the UI's notices to the controller (21201-21205) ---------------------------------------

int PackReqBody(const CControlNotifySyncTaskBeginReq& req, MsgBody* body) {
  // Has the same two numbers as the begin notification of the sync service, but its own extension,
  // so the values have to be copied over to be passed on to the controller.
  auto* m = ReqExt(body, IPCControlNotifySyncTaskBeginMsgReq_body);
  m->set_sync_sequence(req.sync_sequence);
  m->set_total_sync_sequence(req.total_sync_sequence);
  return 0;
}
int UnpackReqBody(CControlNotifySyncTaskBeginReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCControlNotifySyncTaskBeginMsgReq_body);
  req.sync_sequence = m.sync_sequence();
  req.total_sync_sequence = m.total_sync_sequence();
  return 0;
}
int PackRspBody(const CControlNotifySyncTaskBeginRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CControlNotifySyncTaskBeginRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CControlNotifySyncTaskEndReq& req, MsgBody* body) {
  auto* m = ReqExt(body, IPCControlNotifySyncTaskEndMsgReq_body);
  m->set_sync_sequence(req.sync_sequence);
  m->set_total_sync_sequence(req.total_sync_sequence);
  // The controller gets a single result value here, where the sync service's end notification has
  // a status and an error text.
  m->set_sync_result(req.sync_result);
  return 0;
}
int UnpackReqBody(CControlNotifySyncTaskEndReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCControlNotifySyncTaskEndMsgReq_body);
  req.sync_sequence = m.sync_sequence();
  req.total_sync_sequence = m.total_sync_sequence();
  req.sync_result = m.sync_result();
  return 0;
}
int PackRspBody(const CControlNotifySyncTaskEndRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CControlNotifySyncTaskEndRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CControlNotifySyncStartReq&, MsgBody* body) {
  ReqExt(body, IPCControlNotifySyncStartMsgReq_body);
  return 0;
}
int UnpackReqBody(CControlNotifySyncStartReq&, const MsgBody&) { return 0; }
// The notices to the controller are answered by the envelope alone, so nothing is packed.
int PackRspBody(const CControlNotifySyncStartRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CControlNotifySyncStartRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CControlNotifySyncStopReq& req, MsgBody* body) {
  // Mirrors the two counters of CNotifySyncStopReq in a message of its own.
  auto* m = ReqExt(body, IPCControlNotifySyncStopMsgReq_body);
  m->set_has_sync_times(req.has_sync_times);
  m->set_total_has_sync_times(req.total_has_sync_times);
  return 0;
}
int UnpackReqBody(CControlNotifySyncStopReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCControlNotifySyncStopMsgReq_body);
  req.has_sync_times = m.has_sync_times();
  req.total_has_sync_times = m.total_has_sync_times();
  return 0;
}
int PackRspBody(const CControlNotifySyncStopRsp&, MsgBody*) { return 0; }
int UnpackRspBody(CControlNotifySyncStopRsp& rsp, const MsgHead& head, const MsgBody&) {
  return HeaderOnly(rsp, head);
}

int PackReqBody(const CControlNotifySubDirInfoReq& req, MsgBody* body) {
  // Holds the same eight fields as CNotifySubDirInfoReq. The two structures and messages are
  // separate types, so a field added to the directory listing has to be added in both pairs of
  // converters to reach the controller.
  auto* m = ReqExt(body, IPCControlNotifySubDirInfoMsgReq_body);
  m->set_path_name(req.path_name);
  Put(req.sub_dirs, m->mutable_sub_dirs());
  m->set_sub_file_count(req.sub_file_count);
  m->set_finish_flag(req.finish_flag);
  m->set_errcode(req.errcode);
  m->set_req_type(req.req_type);
  Put(req.extra_dirs, m->mutable_extra_dirs());
  m->set_errmsg(req.errMsg);
  return 0;
}
int UnpackReqBody(CControlNotifySubDirInfoReq& req, const MsgBody& body) {
  const auto& m = ReqOf(body, IPCControlNotifySubDirInfoMsgReq_body);
  req.path_name = m.path_name();
  // Both directory lists are replaced and not extended, so several notices for one listing have to
  // be gathered by the receiver if it needs them together.
  Take(m.sub_dirs(), &req.sub_dirs);
  req.sub_file_count = m.sub_file_count();
  req.finish_flag = m.finish_flag();
  req.errcode = m.errcode();
  req.req_type = m.req_type();
  Take(m.extra_dirs(), &req.extra_dirs);
  req.errMsg = m.errmsg();
  return 0;
}
int PackRspBody(const CControlNotifySubDirInfoRsp&, MsgBody*) { return 0; }
// Not read: the structure keeps its initial values.
int UnpackRspBody(CControlNotifySubDirInfoRsp&, const MsgHead&, const MsgBody&) { return 0; }

}  // namespace ipc
