// IPC converters of the served requests and the two notifications (the directory listing and
// the user information are in DirListConverters.cpp and UserInfoConverters.cpp).
#include "TavlenKernel/KernelIpcConverters.h"

#include "ipc_common_message.pb.h"
#include "ipc_message.pb.h"

namespace ipc {

namespace {

// The request extension, or its default instance when the body or the extension is missing.
template <typename ExtensionId>
const auto& RequestOf(const MsgBody& body, const ExtensionId& id) {
  // The result refers to storage inside body or to a shared default instance. It must not outlive
  // body, which is why the readers below copy each field into their own structure.
  return body.reqmsg_body().GetExtension(id);
}

// Creates the response body and the extension if they are not there yet and marks them present, so
// the call has an effect even when its result is ignored. The pointer belongs to body and must not
// be deleted.
template <typename ExtensionId>
auto* ResponseOf(MsgBody* body, const ExtensionId& id) {
  return body->mutable_rspmsg_body()->MutableExtension(id);
}

// Appends to out without clearing it and keeps order and repeated keys: items a, b, a give three
// entries. Fields missing from an item are stored as the message's defaults.
void ReadItems(const KeyValueInfo& info, std::vector<NetAPI::CCloudConfigItem>* out) {
  for (const auto& item : info.items()) {
    NetAPI::CCloudConfigItem o;
    o.key = item.key();
    o.value = item.value();
    o.ret = item.ret();
    o.desc = item.desc();
    o.op_type = item.op_type();
    o.delimiter = item.delimiter();
    out->push_back(std::move(o));
  }
}

// Reverse of ReadItems. All six fields are set even when empty or 0, so the receiver cannot use
// field presence to see which ones were filled in.
void WriteItems(const std::vector<NetAPI::CCloudConfigItem>& items, KeyValueInfo* out) {
  for (const auto& item : items) {
    auto* o = out->add_items();
    o->set_key(item.key);
    o->set_value(item.value);
    o->set_ret(item.ret);
    o->set_desc(item.desc);
    o->set_op_type(item.op_type);
    o->set_delimiter(item.delimiter);
  }
}

}  // namespace

// ---- requests ----------------------------------------------------------------------------

int UnpackReqBody(CLyrnLoginReq& req, const MsgBody& body) {
  // As in the other readers here, the 0 returned means that the copy is done, not that the UI
  // filled the fields in. An empty request yields a structure of message defaults.
  const auto& m = RequestOf(body, IPCLyrnLoginMsgReq_body);
  req.login_type = m.login_type();
  req.uin = m.uin();
  req.open_id = m.open_id();
  req.nick_name = m.nick_name();
  req.st = m.st();
  req.st_key = m.st_key();
  req.auto_login_type = m.auto_login_type();
  return 0;
}

// Its message has no fields: nothing is read.
int UnpackReqBody(CSecondPswQueryReq&, const MsgBody&) { return 0; }

int UnpackReqBody(CSecondPswVerifyReq& req, const MsgBody& body) {
  // The digest is taken as the UI sent it; no hashing happens here.
  req.pwd_md5 = RequestOf(body, IPCSecondPswVerifyMsgReq_body).pwd_md5();
  return 0;
}

int UnpackReqBody(CSignatureUpdateReq& req, const MsgBody& body) {
  const auto& m = RequestOf(body, IPCSignatureUpdateMsgReq_body);
  req.st = m.st();
  req.st_key = m.st_key();
  return 0;
}

// source is not carried by the UI's message.
int UnpackReqBody(NetAPI::__TagClipBoardUploadReq& req, const MsgBody& body) {
  const auto& info = RequestOf(body, IPCClipBoardUploadMsgReq_body).msg_info();
  // Only the nested msg_info message is read, and it has a field of the same name inside. A
  // request without it reads as the default instance, so items gets nothing.
  req.device_id = info.device_id();
  req.ctime = info.ctime();
  req.msg_info = info.msg_info();
  // The braces fill the item by position, type first and then content. Reordering the members of
  // __TagClipBoardItem would break this line or swap the values.
  for (const auto& item : info.items())
    req.items.push_back(NetAPI::__TagClipBoardItem{item.type(), item.content()});
  return 0;
}

int UnpackReqBody(NetAPI::__TagClipBoardDownloadReq& req, const MsgBody& body) {
  const auto& m = RequestOf(body, IPCClipBoardDownloadMsgReq_body);
  req.local_version = m.local_version();
  req.device_id = m.device_id();
  return 0;
}

// No process sends 22210; its fields are not mapped.
int UnpackReqBody(tavlen::act::__tag_tavlen_act_get_activity_req&, const MsgBody& body) {
  // The result is dropped on purpose of having nothing to map: a const lookup adds nothing to
  // body, and req keeps the values it was constructed with.
  RequestOf(body, IPCTipsInfoMsgReq_body);
  return 0;
}

// The UI sends only table40; the other tables are not read.
int UnpackReqBody(tavlen::mozz::__TagMozzProxyClientReq& req, const MsgBody& body) {
  const auto& m = RequestOf(body, IPCMozzProxyClientMsgReq_body);
  // Without table40 the request structure stays as constructed and the call still returns 0.
  if (!m.has_table40()) return 0;
  req.table40.mozz_proxy_id = m.table40().mozz_proxy_id();
  // Each item is copied field by field into a fresh structure and then moved into the list, so o
  // must not be used after the push. The extra fields are numbered across both kinds: intext_1 to
  // intext_3, then stringext_4 to stringext_6.
  for (const auto& i : m.table40().items()) {
    tavlen::mozz::__TagMozzProxyTable40Item o;
    o.uin = i.uin();
    o.app_id = i.app_id();
    o.channel_id = i.channel_id();
    o.net_type = i.net_type();
    o.platform = i.platform();
    o.platform_version = i.platform_version();
    o.dev_id = i.dev_id();
    o.tavlen_version = i.tavlen_version();
    o.actiontype_id = i.actiontype_id();
    o.subactiontype_id = i.subactiontype_id();
    o.thractiontype_id = i.thractiontype_id();
    o.intext_1 = i.intext_1();
    o.intext_2 = i.intext_2();
    o.intext_3 = i.intext_3();
    o.stringext_4 = i.stringext_4();
    o.stringext_5 = i.stringext_5();
    o.stringext_6 = i.stringext_6();
    o.web_referer = i.web_referer();
    req.table40.items.push_back(std::move(o));
  }
  return 0;
}

int UnpackReqBody(CDeviceArrivalReq& req, const MsgBody& body) {
  // Both numbers are passed on uninterpreted; deciding what an action or mask means is not the
  // converter's task.
  const auto& m = RequestOf(body, IPCDeviceArrivalMsgReq_body);
  req.action = m.action();
  req.mask = m.mask();
  return 0;
}

int UnpackReqBody(CKyxLoginTicketGetReq& req, const MsgBody& body) {
  const auto& m = RequestOf(body, IPCKyxLoginTicketGetMsgReq_body);
  req.openid = m.openid();
  req.uin = m.uin();
  return 0;
}

int UnpackReqBody(CAutoUpdateGetUpdateVersionReq& req, const MsgBody& body) {
  const auto& m = RequestOf(body, IPCAutoUpdateGetUpdateVersionMsgReq_body);
  req.auto_update = m.auto_update();
  req.jail_break = m.jail_break();
  req.dev_os = m.dev_os();
  return 0;
}

// These four requests read nothing from the body, so the structure keeps its constructed values
// whatever the UI sent.
int UnpackReqBody(NetAPI::CConfigGetReq&, const MsgBody&) { return 0; }
int UnpackReqBody(tavlen::mobox::__tag_sync_dir_create_req&, const MsgBody&) { return 0; }
int UnpackReqBody(CCheckAliveReq&, const MsgBody&) { return 0; }
int UnpackReqBody(tavlen::act::__tag_act_get_notion_req&, const MsgBody&) { return 0; }

int UnpackReqBody(CUserFeedBackReq& req, const MsgBody& body) {
  const auto& m = RequestOf(body, IPCUserFeedBackMsgReq_body);
  req.feedback = m.feedback();
  req.info = m.info();
  req.title = m.title();
  return 0;
}

int UnpackReqBody(NetAPI::CCloudConfigSetReq& req, const MsgBody& body) {
  // If key_value_info is missing, the accessor gives an empty default message and ReadItems simply
  // adds nothing, so no presence test is needed.
  ReadItems(RequestOf(body, IPCCloudConfigSetMsgReq_body).key_value_info(), &req.items);
  return 0;
}

int UnpackReqBody(NetAPI::CCloudConfigGetReq& req, const MsgBody& body) {
  // Same item layout as the set request, so a whole item is read here too, including value, ret
  // and desc.
  ReadItems(RequestOf(body, IPCCloudConfigGetMsgReq_body).key_value_info(), &req.items);
  return 0;
}

int UnpackReqBody(tavlen::act::__tag_act_close_yellow_bar_req& req, const MsgBody& body) {
  req.act_id = RequestOf(body, IPCActCloseYellowBarMsgReq_body).act_id();
  return 0;
}

int UnpackReqBody(tavlen::mobox::__tag_get_stash_info_req& req, const MsgBody& body) {
  // The name changes on the way: the message's type becomes upload_type in the structure.
  req.upload_type = RequestOf(body, IPCGetStashInfoMsgReq_body).type();
  return 0;
}

// ---- responses ---------------------------------------------------------------------------

int PackRspBody(const CLyrnLoginRsp& rsp, MsgBody* body) {
  // The fields are set without a test, so an empty token is still present in the message. The
  // reader has to check the value, not the presence.
  auto* m = ResponseOf(body, IPCLyrnLoginMsgRsp_body);
  m->set_uin(rsp.uin);
  m->set_nick_name(rsp.nick_name);
  m->set_open_id(rsp.open_id);
  m->set_refresh_token(rsp.refresh_token);
  m->set_access_token(rsp.access_token);
  return 0;
}

int PackRspBody(const CSecondPswQueryRsp& rsp, MsgBody* body) {
  ResponseOf(body, IPCSecondPswQueryMsgRsp_body)->set_pwd_open(rsp.pwd_open);
  return 0;
}

// The answers of 22204 and 22207 are the envelope alone.
int PackRspBody(const CSecondPswVerifyRsp&, MsgBody*) { return 0; }
// The body is left alone: no response body and no extension is added, unlike in the packers
// further down that add an empty extension. A reader must not expect one for these two answers.
int PackRspBody(const CSignatureUpdateRsp&, MsgBody*) { return 0; }

int PackRspBody(const NetAPI::__TagClipBoardUploadRsp& rsp, MsgBody* body) {
  ResponseOf(body, IPCClipBoardUploadMsgRsp_body)->set_msg_ctime(rsp.msg_ctime);
  return 0;
}

int PackRspBody(const NetAPI::__TagClipBoardDownloadRsp& rsp, MsgBody* body) {
  auto* m = ResponseOf(body, IPCClipBoardDownloadMsgRsp_body);
  m->set_server_version(rsp.server_version);
  // Each clipboard message becomes one msg_infos entry, and the inner loop fills that entry's own
  // items. Two messages with 3 and 0 items give two entries, the second without items but still
  // with its device id and time.
  for (const auto& info : rsp.msg_infos) {
    auto* o = m->add_msg_infos();
    o->set_device_id(info.device_id);
    for (const auto& item : info.items) {
      auto* i = o->add_items();
      i->set_type(item.type);
      i->set_content(item.content);
    }
    o->set_ctime(info.ctime);
    o->set_msg_info(info.msg_info);
  }
  return 0;
}

// Empty extensions: the answers that carry nothing but the envelope's outcome.
int PackRspBody(const tavlen::act::__tag_tavlen_act_get_activity_rsp&, MsgBody* body) {
  // Called only for its effect: ResponseOf marks the extension present, so a reader testing for it
  // finds it although it has no content. Removing the call as unused would change the answer.
  ResponseOf(body, IPCTipsInfoMsgRsp_body);
  return 0;
}
// Nothing from the structure is sent; the call only makes the extension present, as for 22210.
int PackRspBody(const tavlen::mozz::__TagMozzProxyClientRsp&, MsgBody* body) {
  ResponseOf(body, IPCMozzProxyClientMsgRsp_body);
  return 0;
}
int PackRspBody(const CDeviceArrivalRsp&, MsgBody* body) {
  ResponseOf(body, IPCDeviceArrivalMsgRsp_body);
  return 0;
}
int PackRspBody(const CUserFeedBackRsp&, MsgBody* body) {
  ResponseOf(body, IPCUserFeedBackMsgRsp_body);
  return 0;
}
// The outcome of single items is not reported here; only the get answer returns an item list.
int PackRspBody(const NetAPI::CCloudConfigSetRsp&, MsgBody* body) {
  ResponseOf(body, IPCCloudConfigSetMsgRsp_body);
  return 0;
}
// The UI reads the answer of 22240 from the extension 22239.
int PackRspBody(const tavlen::act::__tag_act_close_yellow_bar_rsp&, MsgBody* body) {
  // The extension is the one the 22239 packer fills, but notion is not created here, so a test for
  // notion tells the two answers apart.
  ResponseOf(body, IPCActGetNotionMsgRsp_body);
  return 0;
}

int PackRspBody(const CKyxLoginTicketGetRsp& rsp, MsgBody* body) {
  auto* m = ResponseOf(body, IPCKyxLoginTicketGetMsgRsp_body);
  m->set_ticket(rsp.ticket);
  m->set_key_type(rsp.key_type);
  return 0;
}

// All twelve fields are set, empty or not. Presence therefore says nothing about whether there is
// an update; the UI has to judge by the values.
int PackRspBody(const CAutoUpdateGetUpdateVersionRsp& rsp, MsgBody* body) {
  auto* m = ResponseOf(body, IPCAutoUpdateGetUpdateVersionMsgRsp_body);
  m->set_server_version(rsp.server_version);
  m->set_version_name(rsp.version_name);
  m->set_version_desc(rsp.version_desc);
  m->set_file_size(rsp.file_size);
  m->set_file_md5(rsp.file_md5);
  m->set_save_filename(rsp.save_filename);
  m->set_download_url(rsp.download_url);
  m->set_update_type(rsp.update_type);
  m->set_is_show_progress(rsp.is_show_progress);
  m->set_is_show_dialog(rsp.is_show_dialog);
  m->set_is_force_kill(rsp.is_force_kill);
  m->set_process_name(rsp.process_name);
  return 0;
}

// The structure is flat while the message groups the same values into seven nested messages. Each
// group is created through its mutable accessor, so all seven are present even when their values
// are 0 or empty. A new setting needs its member in the structure and a line in the matching
// group.
int PackRspBody(const NetAPI::CConfigGetRsp& rsp, MsgBody* body) {
  auto* m = ResponseOf(body, IPCConfigGetMsgRsp_body);
  auto* user = m->mutable_user_info();
  user->set_is_stained(rsp.is_stained);
  user->set_help_url(rsp.help_url);
  user->set_hide_activity(rsp.hide_activity);
  // The retry counts, sizes and timeouts are copied as they are, with no unit conversion or
  // limits.
  auto* up = m->mutable_uploader_parameter();
  up->set_max_retry_count(rsp.max_retry_count);
  up->set_max_svr_retry_count(rsp.max_svr_retry_count);
  up->set_clear_retries_size(rsp.clear_retries_size);
  up->set_rollback_base_time(rsp.rollback_base_time);
  up->set_max_nvt(rsp.max_nvt);
  up->set_max_stb(rsp.max_stb);
  up->set_cal_nvt_interval(rsp.cal_nvt_interval);
  up->set_conn_timeout_on_wifi(rsp.conn_timeout_on_wifi);
  up->set_conn_timeout_on_mobile(rsp.conn_timeout_on_mobile);
  up->set_read_timeout_on_wifi(rsp.read_timeout_on_wifi);
  up->set_read_timeout_on_mobile(rsp.read_timeout_on_mobile);
  auto* share = m->mutable_share_path();
  share->set_yomo_flag(rsp.yomo_flag);
  share->set_kyxapp_flag(rsp.kyxapp_flag);
  share->set_kyxapp_friend_flag(rsp.kyxapp_friend_flag);
  share->set_plaza_flag(rsp.plaza_flag);
  share->set_other_flag(rsp.other_flag);
  m->mutable_client_param_flag()->set_feedback_flag(rsp.feedback_flag);
  auto* doc = m->mutable_document_processor();
  doc->set_supported_ext(rsp.supported_ext);
  doc->set_max_file_size(rsp.max_file_size);
  doc->set_min_file_size(rsp.min_file_size);
  auto* log = m->mutable_upload_client_log_info();
  log->set_time_stamp(rsp.time_stamp);
  log->set_log_type(rsp.log_type);
  // Free-form settings travel as a list next to the fixed fields. With no items the nested message
  // is still present, only empty.
  WriteItems(rsp.items, m->mutable_key_value_info());
  return 0;
}

int PackRspBody(const tavlen::mobox::__tag_sync_dir_create_rsp& rsp, MsgBody* body) {
  ResponseOf(body, IPCSyncDirCreateMsgRsp_body)->set_dir_key(rsp.dir_key);
  return 0;
}

int PackRspBody(const CCheckAliveRsp& rsp, MsgBody* body) {
  ResponseOf(body, IPCCheckAliveMsgRsp_body)->set_status(rsp.status);
  return 0;
}

int PackRspBody(const NetAPI::CCloudConfigGetRsp& rsp, MsgBody* body) {
  // Uses the same writer as the configuration answer 22227, so the items keep the order and
  // repeated keys of the structure, with ret and desc for each.
  WriteItems(rsp.items, ResponseOf(body, IPCCloudConfigGetMsgRsp_body)->mutable_key_value_info());
  return 0;
}

// A record is sent only when its act id is set.
int PackRspBody(const tavlen::act::__tag_act_get_notion_rsp& rsp, MsgBody* body) {
  // notion is created before the tests, so it is present even when neither record is sent.
  auto* notion = ResponseOf(body, IPCActGetNotionMsgRsp_body)->mutable_notion();
  // The two records are judged separately. With popup_act_id 0 and bar_act_id 7 the UI gets a
  // yellow bar and no popup, and need_popup and popup_url are dropped whatever they hold.
  if (rsp.popup_act_id != 0) {
    auto* popup = notion->mutable_popup();
    popup->set_act_id(rsp.popup_act_id);
    popup->set_need_popup(rsp.need_popup);
    popup->set_popup_url(rsp.popup_url);
  }
  if (rsp.bar_act_id != 0) {
    auto* bar = notion->mutable_yellow_bar();
    bar->set_act_id(rsp.bar_act_id);
    bar->set_text(rsp.text);
    bar->set_url(rsp.url);
    bar->set_button_text(rsp.button_text);
  }
  return 0;
}

// The values are copied as a set without checks: an empty one is still marked present, so the
// receiver has to look at the values before using them.
int PackRspBody(const tavlen::mobox::__tag_get_stash_info_rsp& rsp, MsgBody* body) {
  auto* m = ResponseOf(body, IPCGetStashInfoMsgRsp_body);
  m->set_secrect_id(rsp.secrect_id);
  m->set_secret_key(rsp.secret_key);
  m->set_access_token(rsp.access_token);
  m->set_region(rsp.region);
  m->set_bucket_name(rsp.bucket_name);
  m->set_path(rsp.path);
  return 0;
}

// ---- notifications -----------------------------------------------------------------------

int PackReqBody(const CNotifyMessageReq& req, MsgBody* body) {
  // A notification runs the other way round: this side is the requester, so it fills the request
  // body, where the answers above fill the response body.
  auto* m = body->mutable_reqmsg_body()->MutableExtension(IPCNotifyMessageMsgReq_body);
  m->set_err_code(req.err_code);
  m->set_err_msg(req.err_msg);
  // need_reply travels as plain data; this function does nothing different when it is set.
  m->set_need_reply(req.need_reply);
  m->set_type(req.type);
  return 0;
}

// The totals are copied as given. Nothing here checks that file_dir_total agrees with dir_total
// and file_total.
int PackReqBody(const CNotifyUserSpaceInfoReq& req, MsgBody* body) {
  auto* m = body->mutable_reqmsg_body()->MutableExtension(IPCNotifyUserSpaceInfoReq_body);
  m->set_user_mtime(req.user_mtime);
  m->set_file_dir_total(req.file_dir_total);
  m->set_user_used_space(req.user_used_space);
  m->set_dir_total(req.dir_total);
  m->set_file_total(req.file_total);
  m->set_user_total_space(req.user_total_space);
  return 0;
}

// The answer's outcome is in its head; its extension has no fields.
int UnpackRspBody(CNotifyMessageRsp& rsp, const MsgHead& head, const MsgBody& body) {
  // The lookup result is unused and the const call leaves body unchanged. What the caller gets
  // comes from the head, so a missing extension makes no difference.
  body.rspmsg_body().GetExtension(IPCNotifyMessageMsgRsp_body);
  rsp.retcode = head.retcode();
  rsp.retmsg = head.retmsg();
  return 0;
}

// Unlike the answer above, not even the head's return code is taken over: the structure stays as
// it was, and a caller that needs the outcome must read the head itself.
int UnpackRspBody(CNotifyUserSpaceInfoRsp&, const MsgHead&, const MsgBody&) { return 0; }

}  // namespace ipc
