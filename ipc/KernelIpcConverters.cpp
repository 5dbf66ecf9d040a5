// IPC converters of the server command service's requests and its two notifications, in both
// directions: the daemon's (unpack requests, pack answers and notifications) first, then the
// UI's (pack requests, unpack answers, serve notifications).  The directory listing's daemon side
// is with its server conversions in TavlenKernel/DirListConverters.cpp.
#include "ipc/KernelIpcConverters.h"

#include "ipc_common_message.pb.h"
#include "ipc_message.pb.h"

namespace ipc {

namespace {

// The request extension, or its default instance when the body or the extension is missing.
template <typename ExtensionId>
const auto& RequestOf(const MsgBody& body, const ExtensionId& id) {
  // The const accessors create nothing and report no error, so a converter cannot tell a missing
  // request from one whose fields hold their defaults. The reference points into body or to
  // protobuf's shared default instance, so it must not be used after body is gone.
  return body.reqmsg_body().GetExtension(id);
}

// Returns the response extension for writing and creates the response body and the extension where
// they do not exist yet. The call alone makes the extension present, even if no field is set
// afterwards; the answers without fields depend on that. The pointer belongs to body and must not
// be deleted.
template <typename ExtensionId>
auto* ResponseOf(MsgBody* body, const ExtensionId& id) {
  return body->mutable_rspmsg_body()->MutableExtension(id);
}

// Appends to out and does not empty it. The UI's answer converters therefore clear their list
// before the call, while the request converters below do not and expect a newly made request
// structure.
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

// The inverse of ReadItems, with the same six fields; a field added to one must be added to the
// other, or its value is lost on the way. Both processes use the pair: the UI for its requests,
// the daemon for its answers.
void WriteItems(const std::vector<NetAPI::CCloudConfigItem>& items, KeyValueInfo* out) {
  for (const auto& item : items) {
    // add_items puts an empty entry at the end of the list and returns a pointer to it that the
    // message owns, so the order of items is kept and nothing has to be freed.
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
  // The seven fields read here are the ones the UI's PackReqBody for CLyrnLoginReq sets. The
  // return value 0 says nothing about the content: without the extension each member gets its
  // field's default, and the handler has to judge whether that is usable.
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
  // msg_info names two things: the record nested in the extension, and a field inside that record.
  // The request structure has no such nesting, so the record's fields land directly in req.
  const auto& info = RequestOf(body, IPCClipBoardUploadMsgReq_body).msg_info();
  req.device_id = info.device_id();
  req.ctime = info.ctime();
  req.msg_info = info.msg_info();
  // Items are appended in the order they were sent. req.items is not cleared first, so the
  // structure has to come in with an empty list.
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
  // The result is dropped, and a const read changes nothing, so the request structure stays as the
  // caller made it whether or not the extension is there.
  RequestOf(body, IPCTipsInfoMsgReq_body);
  return 0;
}

// The UI sends only table40; the other tables are not read.
int UnpackReqBody(tavlen::mozz::__TagMozzProxyClientReq& req, const MsgBody& body) {
  const auto& m = RequestOf(body, IPCMozzProxyClientMsgReq_body);
  // A request without table40 is accepted: req stays as the caller made it and the result is still
  // 0. The UI's packer calls mutable_table40 before it looks at the items, so its requests contain
  // the table even when the item list is empty.
  if (!m.has_table40()) return 0;
  req.table40.mozz_proxy_id = m.table40().mozz_proxy_id();
  // Copies eighteen fields per item, the same ones the UI's packer writes. o is made anew in each
  // round, so no value can carry over from one item to the next and its contents can be moved into
  // the list.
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
    // The six extra fields share one numbering: 1 to 3 are the intext members and 4 to 6 the
    // stringext members, so there is no stringext_1.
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
  const auto& m = RequestOf(body, IPCDeviceArrivalMsgReq_body);
  req.action = m.action();
  req.mask = m.mask();
  return 0;
}

int UnpackReqBody(CKyxLoginTicketGetReq& req, const MsgBody& body) {
  const auto& m = RequestOf(body, IPCKyxLoginTicketGetMsgReq_body);
  // This request spells the field openid in both the structure and the message, unlike the open_id
  // of the login request.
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

// For these four requests the arrival of the command is the whole request, so body is not looked
// at. The UI attaches an empty extension to three of them and none to the alive check; as nothing
// is looked up here, both forms are accepted.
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
  ReadItems(RequestOf(body, IPCCloudConfigSetMsgReq_body).key_value_info(), &req.items);
  return 0;
}

// A get request uses the same item list as a set request. Whole items are copied, not just their
// keys, so whatever the sender left in value, ret or the other fields arrives as well.
int UnpackReqBody(NetAPI::CCloudConfigGetReq& req, const MsgBody& body) {
  ReadItems(RequestOf(body, IPCCloudConfigGetMsgReq_body).key_value_info(), &req.items);
  return 0;
}

int UnpackReqBody(tavlen::act::__tag_act_close_yellow_bar_req& req, const MsgBody& body) {
  req.act_id = RequestOf(body, IPCActCloseYellowBarMsgReq_body).act_id();
  return 0;
}

int UnpackReqBody(tavlen::mobox::__tag_get_stash_info_req& req, const MsgBody& body) {
  // The message calls this field type, the structure upload_type; the UI's packer makes the same
  // change of name in the other direction.
  req.upload_type = RequestOf(body, IPCGetStashInfoMsgReq_body).type();
  return 0;
}

// ---- responses ---------------------------------------------------------------------------

int PackRspBody(const CLyrnLoginRsp& rsp, MsgBody* body) {
  // Only the payload is written here. The result code and message are not part of it: the UI's
  // converters take them from the message head through Header, so an outcome set in rsp does not
  // reach the UI by way of this function.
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
int PackRspBody(const CSignatureUpdateRsp&, MsgBody*) { return 0; }

int PackRspBody(const NetAPI::__TagClipBoardUploadRsp& rsp, MsgBody* body) {
  ResponseOf(body, IPCClipBoardUploadMsgRsp_body)->set_msg_ctime(rsp.msg_ctime);
  return 0;
}

int PackRspBody(const NetAPI::__TagClipBoardDownloadRsp& rsp, MsgBody* body) {
  // Builds two levels of lists, messages and the items inside each, and keeps the order of both.
  // Two messages with two items and no item give two msg_infos entries, the second with an empty
  // list. With no messages at all the answer still carries server_version.
  auto* m = ResponseOf(body, IPCClipBoardDownloadMsgRsp_body);
  m->set_server_version(rsp.server_version);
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
  // The call is made for its effect, although its result is unused: it makes the extension present
  // in the answer. The same holds for the four functions that follow and for the answer of 22240.
  ResponseOf(body, IPCTipsInfoMsgRsp_body);
  return 0;
}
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
// No items are written back, so the UI learns one outcome for the whole set of changes, from the
// head, and not one for each item.
int PackRspBody(const NetAPI::CCloudConfigSetRsp&, MsgBody* body) {
  ResponseOf(body, IPCCloudConfigSetMsgRsp_body);
  return 0;
}
// The UI reads the answer of 22240 from the extension 22239.
int PackRspBody(const tavlen::act::__tag_act_close_yellow_bar_rsp&, MsgBody* body) {
  // This is the extension that the notion answer uses, here without mutable_notion being called. A
  // reader that looks for a popup or a yellow bar in it finds neither.
  ResponseOf(body, IPCActGetNotionMsgRsp_body);
  return 0;
}

int PackRspBody(const CKyxLoginTicketGetRsp& rsp, MsgBody* body) {
  auto* m = ResponseOf(body, IPCKyxLoginTicketGetMsgRsp_body);
  m->set_ticket(rsp.ticket);
  m->set_key_type(rsp.key_type);
  return 0;
}

int PackRspBody(const CAutoUpdateGetUpdateVersionRsp& rsp, MsgBody* body) {
  // Twelve fields, each set whatever its value, so that even a false flag or an empty text is sent
  // explicitly. The UI's UnpackRspBody for this structure reads the same twelve; the two lists
  // have to be kept equal.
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

// Spreads the flat CConfigGetRsp over the nested groups of the message. The UI's UnpackRspBody
// flattens them again, so a member has to be in the same group on both sides; one written to
// another group would arrive as that field's default.
int PackRspBody(const NetAPI::CConfigGetRsp& rsp, MsgBody* body) {
  auto* m = ResponseOf(body, IPCConfigGetMsgRsp_body);
  // Each mutable_ call creates its group even if every value in it is a default, so an answer
  // packed here has all the groups present.
  auto* user = m->mutable_user_info();
  user->set_is_stained(rsp.is_stained);
  user->set_help_url(rsp.help_url);
  user->set_hide_activity(rsp.hide_activity);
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
  WriteItems(rsp.items, m->mutable_key_value_info());
  return 0;
}

int PackRspBody(const tavlen::mobox::__tag_sync_dir_create_rsp& rsp, MsgBody* body) {
  ResponseOf(body, IPCSyncDirCreateMsgRsp_body)->set_dir_key(rsp.dir_key);
  return 0;
}

int PackRspBody(const CCheckAliveRsp& rsp, MsgBody* body) {
  // status is the payload of the alive check and is separate from the command's outcome in the
  // head. The UI copies both, so they can differ.
  ResponseOf(body, IPCCheckAliveMsgRsp_body)->set_status(rsp.status);
  return 0;
}

int PackRspBody(const NetAPI::CCloudConfigGetRsp& rsp, MsgBody* body) {
  WriteItems(rsp.items, ResponseOf(body, IPCCloudConfigGetMsgRsp_body)->mutable_key_value_info());
  return 0;
}

// A record is sent only when its act id is set.
int PackRspBody(const tavlen::act::__tag_act_get_notion_rsp& rsp, MsgBody* body) {
  // The notion is created before the two tests, so it is present even when neither record follows.
  // With popup_act_id 7 and bar_act_id 0, for example, the UI finds a notion with a popup and
  // without a yellow bar.
  auto* notion = ResponseOf(body, IPCActGetNotionMsgRsp_body)->mutable_notion();
  // An act id of 0 stands for "no record": with it, need_popup and popup_url are not sent,
  // whatever they hold. The yellow bar below follows the same rule with its own id.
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

int PackRspBody(const tavlen::mobox::__tag_get_stash_info_rsp& rsp, MsgBody* body) {
  auto* m = ResponseOf(body, IPCGetStashInfoMsgRsp_body);
  // The spelling secrect_id is that of the generated accessor as well as of the structure, so it
  // can only be changed together with the message definition and the UI's converter.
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
  // A notification travels as a request from the daemon, so it fills the request body although the
  // daemon is otherwise the side that answers. RequestExt would do the same, but it is defined
  // further down in the file.
  auto* m = body->mutable_reqmsg_body()->MutableExtension(IPCNotifyMessageMsgReq_body);
  m->set_err_code(req.err_code);
  m->set_err_msg(req.err_msg);
  // need_reply is just carried across; no converter acts on it.
  m->set_need_reply(req.need_reply);
  m->set_type(req.type);
  return 0;
}

int PackReqBody(const CNotifyUserSpaceInfoReq& req, MsgBody* body) {
  // This identifier lacks the "Msg" that its neighbours have. The UI's UnpackReqBody uses the same
  // one, and the two must agree, or the UI would read default values instead of the totals.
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
  // The extension is read and dropped; a missing one is no error. Everything the daemon learns
  // from this answer comes from the two assignments that follow.
  body.rspmsg_body().GetExtension(IPCNotifyMessageMsgRsp_body);
  rsp.retcode = head.retcode();
  rsp.retmsg = head.retmsg();
  return 0;
}

// Nothing is copied, not even the outcome in the head. The structure keeps what it held before the
// call, so the daemon cannot learn from it whether the UI accepted the totals.
int UnpackRspBody(CNotifyUserSpaceInfoRsp&, const MsgHead&, const MsgBody&) { return 0; }

// ---- the user information (22205, answered as 20207) ----------------------------------

namespace {

// Writes the four limits common to the VIP and the ordinary record. The change_st_interval of the
// VIP record is not among them: PackRspBody sends it in the disk record instead.
void WriteTerminal(const tavlen::mobox::__tag_terminal_info& t, TerminalInfo* o) {
  o->set_max_task_number(t.max_task_number);
  o->set_max_linker_number(t.max_linker_number);
  o->set_max_download_speed(t.max_download_speed);
  o->set_recycle_valid_period(t.recycle_valid_period);
}

}  // namespace

int UnpackReqBody(CUserInfoGetReq& req, const MsgBody& body) {
  // The request comes in the extension of 22205, while the answer packed below goes into the
  // extension of 20207. UnpackRspBody on the UI's side is prepared for either.
  const auto& m = body.reqmsg_body().GetExtension(IPCUserInfoGetMsgReq_body);
  req.auto_create_user = m.auto_create_user();
  req.is_get_tavlen_flag = m.is_get_tavlen_flag();
  return 0;
}

// Copies the kernel's user information group by group into the message. ReadUserInfo is its
// inverse: a field added here reaches the UI only if it is read there too. All groups are created
// without a test, so empty ones are sent as well.
int PackRspBody(const tavlen::mobox::__tag_user_info_get_rsp& rsp, MsgBody* body) {
  auto* m = body->mutable_rspmsg_body()->MutableExtension(IPCControlUserInfoGetMsgRsp_body);
  const auto& u = rsp.user_info;
  auto* disk = m->mutable_user_disk_info();
  // The interval belongs to the VIP terminal record but travels in the disk record; ReadUserInfo
  // puts it back into vip_terminal_info.
  disk->set_change_st_interval(rsp.vip_terminal_info.change_st_interval);
  disk->set_user_ctime(u.user_ctime);
  disk->set_user_mtime(u.user_mtime);
  disk->set_index_number(u.index_number);
  disk->set_used_space(u.used_space);
  disk->set_root_dir_key(u.root_dir_key);
  disk->set_main_dir_key(u.main_dir_key);
  disk->set_total_space(u.total_space);
  disk->set_dir_total(u.dir_total);
  disk->set_file_total(u.file_total);
  disk->set_nick_name(u.nick_name);
  disk->set_head_img_url(u.head_img_url);
  // This one field supplies two members on the other side: ReadUserInfo sets both
  // user_info.is_pwd_open and the response's own pwd_open from it. The pwd_open of the rsp given
  // here is not sent.
  disk->set_is_pwd_open(u.is_pwd_open);
  disk->set_is_new_user(u.is_new_user);
  const auto& f = rsp.file_max_info;
  auto* fm = m->mutable_file_max_info();
  fm->set_max_dir_layer_number(f.max_dir_layer_number);
  fm->set_max_index_number(f.max_index_number);
  fm->set_max_single_file_size(f.max_single_file_size);
  fm->set_max_index_number_per_level(f.max_index_number_per_level);
  fm->set_max_filename_length(f.max_filename_length);
  fm->set_max_dir_name_length(f.max_dir_name_length);
  const auto& b = rsp.batch_max_info;
  auto* bm = m->mutable_batch_max_info();
  bm->set_max_batch_dir_delete_number(b.max_batch_dir_delete_number);
  bm->set_max_batch_file_delete_number(b.max_batch_file_delete_number);
  bm->set_max_batch_dir_move_number(b.max_batch_dir_move_number);
  bm->set_max_batch_file_move_number(b.max_batch_file_move_number);
  bm->set_max_batch_dir_package_download_number(b.max_batch_dir_package_download_number);
  bm->set_max_batch_file_package_download_number(b.max_batch_file_package_download_number);
  bm->set_max_batch_file_download_number(b.max_batch_file_download_number);
  bm->set_max_batch_file_copy_number(b.max_batch_file_copy_number);
  const auto& v = rsp.tavlen_vip_info;
  auto* vm = m->mutable_tavlen_vip_info();
  vm->set_tavlen_vip(v.tavlen_vip);
  vm->set_old_tavlen_vip(v.old_tavlen_vip);
  vm->set_tavlen_begin_time(v.tavlen_begin_time);
  vm->set_tavlen_end_time(v.tavlen_end_time);
  vm->set_tavlen_vip_img_url(v.tavlen_vip_img_url);
  vm->set_is_post_pay(v.is_post_pay);
  vm->set_super_vip(v.super_vip);
  vm->set_old_super_vip(v.old_super_vip);
  vm->set_super_vip_begin_time(v.super_vip_begin_time);
  vm->set_super_vip_end_time(v.super_vip_end_time);
  vm->set_vip_iap_auto_pay(v.vip_iap_auto_pay);
  vm->set_super_vip_iap_auto_pay(v.super_vip_iap_auto_pay);
  vm->set_vip_non_iap_auto_pay(v.vip_non_iap_auto_pay);
  vm->set_super_vip_non_iap_auto_pay(v.super_vip_non_iap_auto_pay);
  // The level is a message of its own inside the VIP message, while the structure keeps its four
  // values directly among the VIP members.
  auto* level = vm->mutable_tavlen_vip_level_info();
  level->set_level(v.level);
  // Scores are 64-bit in the message, and ReadUserInfo turns them back into int32_t; a score of up
  // to 2,147,483,647 comes back unchanged.
  level->set_current_score(static_cast<int64_t>(v.current_score));
  level->set_max_score(static_cast<int64_t>(v.max_score));
  level->set_grow_speed(v.grow_speed);
  // The two records have the same type on both sides, so exchanged arguments would compile and
  // would give the ordinary user the VIP limits and the other way round.
  WriteTerminal(rsp.vip_terminal_info, m->mutable_vip_terminal_info());
  WriteTerminal(rsp.terminal_info, m->mutable_terminal_info());
  auto* clean = m->mutable_clean_info();
  clean->set_user_status(rsp.clean_info.user_status);
  clean->set_left_cleaning_days(rsp.clean_info.left_cleaning_days);
  return 0;
}


namespace {

// The inverse of WriteTerminal. It leaves change_st_interval alone; ReadUserInfo fills that member
// for the VIP record from the disk record.
void ReadTerminal(const TerminalInfo& t, tavlen::mobox::__tag_terminal_info* o) {
  o->max_task_number = t.max_task_number();
  o->max_linker_number = t.max_linker_number();
  o->max_download_speed = t.max_download_speed();
  o->recycle_valid_period = t.recycle_valid_period();
}

// IPCUserInfoGetMsgRsp and IPCControlUserInfoGetMsgRsp carry the same fields.
template <typename Message>
void ReadUserInfo(const Message& m, tavlen::mobox::__tag_user_info_get_rsp* rsp) {
  // A template because the two answers are separate generated classes, so each accessor used here
  // has to exist under the same name in both. A group missing from the message reads as defaults,
  // which overwrite what rsp held before.
  const auto& disk = m.user_disk_info();
  auto& u = rsp->user_info;
  u.user_ctime = disk.user_ctime();
  u.user_mtime = disk.user_mtime();
  u.index_number = disk.index_number();
  u.used_space = disk.used_space();
  u.root_dir_key = disk.root_dir_key();
  u.main_dir_key = disk.main_dir_key();
  u.total_space = disk.total_space();
  u.dir_total = disk.dir_total();
  u.file_total = disk.file_total();
  u.nick_name = disk.nick_name();
  u.head_img_url = disk.head_img_url();
  u.is_pwd_open = disk.is_pwd_open();
  u.is_new_user = disk.is_new_user();
  // The response keeps the password flag twice, in user_info and at its top level. Both come from
  // the same field, so they agree after reading.
  rsp->pwd_open = disk.is_pwd_open();
  const auto& f = m.file_max_info();
  auto& fo = rsp->file_max_info;
  fo.max_dir_layer_number = f.max_dir_layer_number();
  fo.max_index_number = f.max_index_number();
  fo.max_single_file_size = f.max_single_file_size();
  fo.max_index_number_per_level = f.max_index_number_per_level();
  fo.max_filename_length = f.max_filename_length();
  fo.max_dir_name_length = f.max_dir_name_length();
  const auto& b = m.batch_max_info();
  auto& bo = rsp->batch_max_info;
  bo.max_batch_dir_delete_number = b.max_batch_dir_delete_number();
  bo.max_batch_file_delete_number = b.max_batch_file_delete_number();
  bo.max_batch_dir_move_number = b.max_batch_dir_move_number();
  bo.max_batch_file_move_number = b.max_batch_file_move_number();
  bo.max_batch_dir_package_download_number = b.max_batch_dir_package_download_number();
  bo.max_batch_file_package_download_number = b.max_batch_file_package_download_number();
  bo.max_batch_file_download_number = b.max_batch_file_download_number();
  bo.max_batch_file_copy_number = b.max_batch_file_copy_number();
  const auto& v = m.tavlen_vip_info();
  auto& vo = rsp->tavlen_vip_info;
  vo.tavlen_vip = v.tavlen_vip();
  vo.old_tavlen_vip = v.old_tavlen_vip();
  vo.old_super_vip = v.old_super_vip();
  vo.is_post_pay = v.is_post_pay();
  vo.vip_iap_auto_pay = v.vip_iap_auto_pay();
  vo.super_vip_iap_auto_pay = v.super_vip_iap_auto_pay();
  vo.vip_non_iap_auto_pay = v.vip_non_iap_auto_pay();
  vo.super_vip_non_iap_auto_pay = v.super_vip_non_iap_auto_pay();
  vo.tavlen_begin_time = v.tavlen_begin_time();
  vo.tavlen_end_time = v.tavlen_end_time();
  vo.super_vip_begin_time = v.super_vip_begin_time();
  vo.super_vip_end_time = v.super_vip_end_time();
  vo.tavlen_vip_img_url = v.tavlen_vip_img_url();
  vo.super_vip = v.super_vip();
  vo.level = v.tavlen_vip_level_info().level();
  // Narrowed to 32 bits: 2,147,483,647 is the largest score that keeps its value here. The same
  // applies to max_score.
  vo.current_score = static_cast<int32_t>(v.tavlen_vip_level_info().current_score());
  vo.max_score = static_cast<int32_t>(v.tavlen_vip_level_info().max_score());
  vo.grow_speed = v.tavlen_vip_level_info().grow_speed();
  // Each terminal record from its own field; the change interval travels in the disk record.
  ReadTerminal(m.vip_terminal_info(), &rsp->vip_terminal_info);
  ReadTerminal(m.terminal_info(), &rsp->terminal_info);
  rsp->vip_terminal_info.change_st_interval = disk.change_st_interval();
  rsp->clean_info.user_status = m.clean_info().user_status();
  rsp->clean_info.left_cleaning_days = m.clean_info().left_cleaning_days();
}

// Copies the command's outcome into any answer that has members named retcode and retmsg. The
// return value 0 stands for the conversion and not for the command: a head with retcode 5 gives
// rsp.retcode 5 and still returns 0, so a caller has to look at both.
template <typename Rsp>
int Header(Rsp& rsp, const MsgHead& head) {
  rsp.retcode = head.retcode();
  rsp.retmsg = head.retmsg();
  return 0;
}

// The counterpart of ResponseOf for requests: it creates the request body and the extension where
// needed, and calling it is enough to make the extension present. The pointer belongs to body.
template <typename ExtensionId>
auto* RequestExt(MsgBody* body, const ExtensionId& id) {
  return body->mutable_reqmsg_body()->MutableExtension(id);
}

// The counterpart of RequestOf for answers. A missing extension reads as the default instance, so
// a converter that must know whether it was sent has to ask HasExtension first.
template <typename ExtensionId>
const auto& AnswerOf(const MsgBody& body, const ExtensionId& id) {
  return body.rspmsg_body().GetExtension(id);
}

}  // namespace

// ---- the UI's side: requests it sends ------------------------------------------------------

int PackReqBody(const CUserInfoGetReq& req, MsgBody* body) {
  auto* m = RequestExt(body, IPCUserInfoGetMsgReq_body);
  // Both flags are set explicitly, so the daemon gets the sender's choice even where it differs
  // from the default declared for the field.
  m->set_auto_create_user(req.auto_create_user);
  m->set_is_get_tavlen_flag(req.is_get_tavlen_flag);
  return 0;
}

int UnpackRspBody(tavlen::mobox::__tag_user_info_get_rsp& rsp, const MsgHead& head,
                  const MsgBody& body) {
  Header(rsp, head);
  // Looks for the extension of 22205 first and otherwise takes that of 20207, the one the daemon's
  // packer fills. The test is needed because GetExtension does not report absence; without it, an
  // answer in the other extension would be read as all defaults. If neither is present, rsp is
  // filled with defaults and just the outcome is meaningful.
  if (body.rspmsg_body().HasExtension(IPCUserInfoGetMsgRsp_body))
    ReadUserInfo(AnswerOf(body, IPCUserInfoGetMsgRsp_body), &rsp);
  else
    ReadUserInfo(AnswerOf(body, IPCControlUserInfoGetMsgRsp_body), &rsp);
  return 0;
}

int PackReqBody(const CLyrnLoginReq& req, MsgBody* body) {
  auto* m = RequestExt(body, IPCLyrnLoginMsgReq_body);
  m->set_login_type(req.login_type);
  m->set_uin(req.uin);
  m->set_open_id(req.open_id);
  m->set_nick_name(req.nick_name);
  m->set_st(req.st);
  m->set_st_key(req.st_key);
  m->set_auto_login_type(req.auto_login_type);
  return 0;
}
int UnpackRspBody(CLyrnLoginRsp& rsp, const MsgHead& head, const MsgBody& body) {
  Header(rsp, head);
  // If the answer has no login extension, these members are overwritten with defaults and do not
  // keep an earlier login's values. Check retcode before using them.
  const auto& m = AnswerOf(body, IPCLyrnLoginMsgRsp_body);
  rsp.uin = m.uin();
  rsp.nick_name = m.nick_name();
  rsp.open_id = m.open_id();
  rsp.refresh_token = m.refresh_token();
  rsp.access_token = m.access_token();
  return 0;
}

// 22203 and 22230 travel without an extension: the daemon works with the message's defaults.
int PackReqBody(const CSecondPswQueryReq&, MsgBody*) { return 0; }
int UnpackRspBody(CSecondPswQueryRsp& rsp, const MsgHead& head, const MsgBody& body) {
  Header(rsp, head);
  rsp.pwd_open = AnswerOf(body, IPCSecondPswQueryMsgRsp_body).pwd_open();
  return 0;
}

int PackReqBody(const CSecondPswVerifyReq& req, MsgBody* body) {
  RequestExt(body, IPCSecondPswVerifyMsgReq_body)->set_pwd_md5(req.pwd_md5);
  return 0;
}
int UnpackRspBody(CSecondPswVerifyRsp& rsp, const MsgHead& head, const MsgBody&) {
  // The verdict on the password is the result code alone; the daemon writes no body for this
  // answer.
  return Header(rsp, head);
}

int PackReqBody(const CSignatureUpdateReq& req, MsgBody* body) {
  auto* m = RequestExt(body, IPCSignatureUpdateMsgReq_body);
  m->set_st(req.st);
  m->set_st_key(req.st_key);
  return 0;
}
int UnpackRspBody(CSignatureUpdateRsp& rsp, const MsgHead& head, const MsgBody&) {
  return Header(rsp, head);
}

int PackReqBody(const NetAPI::__TagClipBoardUploadReq& req, MsgBody* body) {
  // The record is created even when there are no items, and the members of req go into it one
  // level deeper than they are in the structure. The daemon's unpacker undoes this nesting.
  auto* info = RequestExt(body, IPCClipBoardUploadMsgReq_body)->mutable_msg_info();
  info->set_device_id(req.device_id);
  info->set_ctime(req.ctime);
  info->set_msg_info(req.msg_info);
  for (const auto& item : req.items) {
    auto* o = info->add_items();
    o->set_type(item.type);
    o->set_content(item.content);
  }
  return 0;
}
int UnpackRspBody(NetAPI::__TagClipBoardUploadRsp& rsp, const MsgHead& head,
                  const MsgBody& body) {
  Header(rsp, head);
  rsp.msg_ctime = AnswerOf(body, IPCClipBoardUploadMsgRsp_body).msg_ctime();
  return 0;
}

int PackReqBody(const NetAPI::__TagClipBoardDownloadReq& req, MsgBody* body) {
  auto* m = RequestExt(body, IPCClipBoardDownloadMsgReq_body);
  m->set_local_version(req.local_version);
  m->set_device_id(req.device_id);
  return 0;
}
int UnpackRspBody(NetAPI::__TagClipBoardDownloadRsp& rsp, const MsgHead& head,
                  const MsgBody& body) {
  Header(rsp, head);
  const auto& m = AnswerOf(body, IPCClipBoardDownloadMsgRsp_body);
  rsp.server_version = m.server_version();
  // The loop below appends, so the list is emptied first. A structure that held three messages and
  // now receives two ends with two, not five.
  rsp.msg_infos.clear();
  for (const auto& info : m.msg_infos()) {
    NetAPI::__TagClipBoardMsgInfo o;
    o.device_id = info.device_id();
    // o is new for each message, so its item list starts empty and needs no clearing.
    for (const auto& item : info.items())
      o.items.push_back(NetAPI::__TagClipBoardItem{item.type(), item.content()});
    o.ctime = info.ctime();
    o.msg_info = info.msg_info();
    rsp.msg_infos.push_back(std::move(o));
  }
  return 0;
}

// 22210: no process fills its fields.
int PackReqBody(const tavlen::act::__tag_tavlen_act_get_activity_req&, MsgBody* body) {
  RequestExt(body, IPCTipsInfoMsgReq_body);
  return 0;
}
int UnpackRspBody(tavlen::act::__tag_tavlen_act_get_activity_rsp& rsp, const MsgHead& head,
                  const MsgBody&) {
  return Header(rsp, head);
}

// Only table40 is ever sent.
int PackReqBody(const tavlen::mozz::__TagMozzProxyClientReq& req, MsgBody* body) {
  // mutable_table40 makes the table present even if there are no items, so the daemon's
  // has_table40 test succeeds and mozz_proxy_id is read.
  auto* t = RequestExt(body, IPCMozzProxyClientMsgReq_body)->mutable_table40();
  t->set_mozz_proxy_id(req.table40.mozz_proxy_id);
  // Writes the same eighteen fields that the daemon's unpacker reads. A field missing on one of
  // the two sides would arrive as its default, without an error.
  for (const auto& i : req.table40.items) {
    auto* o = t->add_items();
    o->set_uin(i.uin);
    o->set_app_id(i.app_id);
    o->set_channel_id(i.channel_id);
    o->set_net_type(i.net_type);
    o->set_platform(i.platform);
    o->set_platform_version(i.platform_version);
    o->set_dev_id(i.dev_id);
    o->set_tavlen_version(i.tavlen_version);
    o->set_actiontype_id(i.actiontype_id);
    o->set_subactiontype_id(i.subactiontype_id);
    o->set_thractiontype_id(i.thractiontype_id);
    o->set_intext_1(i.intext_1);
    o->set_intext_2(i.intext_2);
    o->set_intext_3(i.intext_3);
    o->set_stringext_4(i.stringext_4);
    o->set_stringext_5(i.stringext_5);
    o->set_stringext_6(i.stringext_6);
    o->set_web_referer(i.web_referer);
  }
  return 0;
}
int UnpackRspBody(tavlen::mozz::__TagMozzProxyClientRsp& rsp, const MsgHead& head,
                  const MsgBody& body) {
  // The extension has nothing to copy and the result is dropped; a missing one changes nothing.
  // The outcome comes from the head.
  AnswerOf(body, IPCMozzProxyClientMsgRsp_body);
  return Header(rsp, head);
}

int PackReqBody(const CDeviceArrivalReq& req, MsgBody* body) {
  auto* m = RequestExt(body, IPCDeviceArrivalMsgReq_body);
  m->set_action(req.action);
  m->set_mask(req.mask);
  return 0;
}
int UnpackRspBody(CDeviceArrivalRsp& rsp, const MsgHead& head, const MsgBody&) {
  return Header(rsp, head);
}

int PackReqBody(const CKyxLoginTicketGetReq& req, MsgBody* body) {
  auto* m = RequestExt(body, IPCKyxLoginTicketGetMsgReq_body);
  m->set_openid(req.openid);
  m->set_uin(req.uin);
  return 0;
}
int UnpackRspBody(CKyxLoginTicketGetRsp& rsp, const MsgHead& head, const MsgBody& body) {
  Header(rsp, head);
  // The extension holds the ticket and its key type but not the outcome. When it is missing, both
  // members become defaults, so retcode has to be checked before the ticket is used.
  const auto& m = AnswerOf(body, IPCKyxLoginTicketGetMsgRsp_body);
  rsp.ticket = m.ticket();
  rsp.key_type = m.key_type();
  return 0;
}

int PackReqBody(const CAutoUpdateGetUpdateVersionReq& req, MsgBody* body) {
  auto* m = RequestExt(body, IPCAutoUpdateGetUpdateVersionMsgReq_body);
  m->set_auto_update(req.auto_update);
  m->set_jail_break(req.jail_break);
  m->set_dev_os(req.dev_os);
  return 0;
}
int UnpackRspBody(CAutoUpdateGetUpdateVersionRsp& rsp, const MsgHead& head,
                  const MsgBody& body) {
  Header(rsp, head);
  // Reads the twelve fields the daemon's packer sets. Without the extension they all become
  // defaults, the flags included, and retcode is then the member to go by.
  const auto& m = AnswerOf(body, IPCAutoUpdateGetUpdateVersionMsgRsp_body);
  rsp.server_version = m.server_version();
  rsp.version_name = m.version_name();
  rsp.version_desc = m.version_desc();
  rsp.file_size = m.file_size();
  rsp.file_md5 = m.file_md5();
  rsp.save_filename = m.save_filename();
  rsp.download_url = m.download_url();
  rsp.update_type = m.update_type();
  rsp.is_show_progress = m.is_show_progress();
  rsp.is_show_dialog = m.is_show_dialog();
  rsp.is_force_kill = m.is_force_kill();
  rsp.process_name = m.process_name();
  return 0;
}

int PackReqBody(const NetAPI::CConfigGetReq&, MsgBody* body) {
  RequestExt(body, IPCConfigGetMsgReq_body);
  return 0;
}
int UnpackRspBody(NetAPI::CConfigGetRsp& rsp, const MsgHead& head, const MsgBody& body) {
  Header(rsp, head);
  // Gathers the nested groups back into the flat structure, the reverse of the daemon's
  // PackRspBody. The groups need no presence test, as a missing one reads as defaults.
  const auto& m = AnswerOf(body, IPCConfigGetMsgRsp_body);
  rsp.is_stained = m.user_info().is_stained();
  rsp.help_url = m.user_info().help_url();
  rsp.hide_activity = m.user_info().hide_activity();
  const auto& up = m.uploader_parameter();
  rsp.max_retry_count = up.max_retry_count();
  rsp.max_svr_retry_count = up.max_svr_retry_count();
  rsp.clear_retries_size = up.clear_retries_size();
  rsp.rollback_base_time = up.rollback_base_time();
  rsp.max_nvt = up.max_nvt();
  rsp.max_stb = up.max_stb();
  rsp.cal_nvt_interval = up.cal_nvt_interval();
  rsp.conn_timeout_on_wifi = up.conn_timeout_on_wifi();
  rsp.conn_timeout_on_mobile = up.conn_timeout_on_mobile();
  rsp.read_timeout_on_wifi = up.read_timeout_on_wifi();
  rsp.read_timeout_on_mobile = up.read_timeout_on_mobile();
  const auto& share = m.share_path();
  rsp.yomo_flag = share.yomo_flag();
  rsp.kyxapp_flag = share.kyxapp_flag();
  rsp.kyxapp_friend_flag = share.kyxapp_friend_flag();
  rsp.plaza_flag = share.plaza_flag();
  rsp.other_flag = share.other_flag();
  rsp.feedback_flag = m.client_param_flag().feedback_flag();
  rsp.supported_ext = m.document_processor().supported_ext();
  rsp.max_file_size = m.document_processor().max_file_size();
  rsp.min_file_size = m.document_processor().min_file_size();
  rsp.time_stamp = m.upload_client_log_info().time_stamp();
  rsp.log_type = m.upload_client_log_info().log_type();
  // The members above are overwritten by assignment, but ReadItems appends. Without this call, a
  // structure used twice would hold the items of both answers.
  rsp.items.clear();
  ReadItems(m.key_value_info(), &rsp.items);
  return 0;
}

int PackReqBody(const tavlen::mobox::__tag_sync_dir_create_req&, MsgBody* body) {
  RequestExt(body, IPCSyncDirCreateMsgReq_body);
  return 0;
}
int UnpackRspBody(tavlen::mobox::__tag_sync_dir_create_rsp& rsp, const MsgHead& head,
                  const MsgBody& body) {
  Header(rsp, head);
  rsp.dir_key = AnswerOf(body, IPCSyncDirCreateMsgRsp_body).dir_key();
  return 0;
}

int PackReqBody(const CUserFeedBackReq& req, MsgBody* body) {
  auto* m = RequestExt(body, IPCUserFeedBackMsgReq_body);
  m->set_feedback(req.feedback);
  m->set_info(req.info);
  m->set_title(req.title);
  return 0;
}
int UnpackRspBody(CUserFeedBackRsp& rsp, const MsgHead& head, const MsgBody&) {
  return Header(rsp, head);
}

int PackReqBody(const CCheckAliveReq&, MsgBody*) { return 0; }
int UnpackRspBody(CCheckAliveRsp& rsp, const MsgHead& head, const MsgBody& body) {
  // Two separate results are taken: the outcome of the command from the head here, and the status
  // from the extension in the next statement.
  Header(rsp, head);
  rsp.status = AnswerOf(body, IPCCheckAliveMsgRsp_body).status();
  return 0;
}

int PackReqBody(const NetAPI::CCloudConfigSetReq& req, MsgBody* body) {
  // The item list is created even when req.items is empty, so an empty set request reaches the
  // daemon as a list without entries.
  WriteItems(req.items, RequestExt(body, IPCCloudConfigSetMsgReq_body)->mutable_key_value_info());
  return 0;
}
int UnpackRspBody(NetAPI::CCloudConfigSetRsp& rsp, const MsgHead& head, const MsgBody& body) {
  AnswerOf(body, IPCCloudConfigSetMsgRsp_body);
  return Header(rsp, head);
}

int PackReqBody(const NetAPI::CCloudConfigGetReq& req, MsgBody* body) {
  WriteItems(req.items, RequestExt(body, IPCCloudConfigGetMsgReq_body)->mutable_key_value_info());
  return 0;
}
int UnpackRspBody(NetAPI::CCloudConfigGetRsp& rsp, const MsgHead& head, const MsgBody& body) {
  Header(rsp, head);
  // Emptied because ReadItems appends; if the answer has no extension, the list stays empty and
  // shows no items of an earlier answer.
  rsp.items.clear();
  ReadItems(AnswerOf(body, IPCCloudConfigGetMsgRsp_body).key_value_info(), &rsp.items);
  return 0;
}

int PackReqBody(const tavlen::act::__tag_act_get_notion_req&, MsgBody* body) {
  RequestExt(body, IPCActGetNotionMsgReq_body);
  return 0;
}
// The notion first (each record only when present), then the outcome.
int UnpackRspBody(tavlen::act::__tag_act_get_notion_rsp& rsp, const MsgHead& head,
                  const MsgBody& body) {
  // If the extension or the notion is missing, this is a default notion in which both tests below
  // are false, and just the outcome is set.
  const auto& notion = AnswerOf(body, IPCActGetNotionMsgRsp_body).notion();
  // Presence decides here and not the act id; it matches the daemon's packer, which creates a
  // record only for an id other than 0. The members of an absent record keep what they held, so
  // pass a new structure, or an earlier notion would remain visible.
  if (notion.has_popup()) {
    rsp.popup_act_id = notion.popup().act_id();
    rsp.need_popup = notion.popup().need_popup();
    rsp.popup_url = notion.popup().popup_url();
  }
  if (notion.has_yellow_bar()) {
    rsp.bar_act_id = notion.yellow_bar().act_id();
    rsp.text = notion.yellow_bar().text();
    rsp.url = notion.yellow_bar().url();
    rsp.button_text = notion.yellow_bar().button_text();
  }
  return Header(rsp, head);
}

int PackReqBody(const tavlen::act::__tag_act_close_yellow_bar_req& req, MsgBody* body) {
  RequestExt(body, IPCActCloseYellowBarMsgReq_body)->set_act_id(req.act_id);
  return 0;
}
int UnpackRspBody(tavlen::act::__tag_act_close_yellow_bar_rsp& rsp, const MsgHead& head,
                  const MsgBody&) {
  return Header(rsp, head);
}

int PackReqBody(const tavlen::mobox::__tag_get_stash_info_req& req, MsgBody* body) {
  RequestExt(body, IPCGetStashInfoMsgReq_body)->set_type(req.upload_type);
  return 0;
}
// The envelope's outcome is not copied: the record's own fields tell the caller.
int UnpackRspBody(tavlen::mobox::__tag_get_stash_info_rsp& rsp, const MsgHead&,
                  const MsgBody& body) {
  const auto& m = AnswerOf(body, IPCGetStashInfoMsgRsp_body);
  rsp.secrect_id = m.secrect_id();
  rsp.secret_key = m.secret_key();
  rsp.access_token = m.access_token();
  rsp.region = m.region();
  rsp.bucket_name = m.bucket_name();
  rsp.path = m.path();
  return 0;
}

// ---- the UI's side: the two notifications it serves ----------------------------------------

int UnpackReqBody(CNotifyMessageReq& req, const MsgBody& body) {
  const auto& m = RequestOf(body, IPCNotifyMessageMsgReq_body);
  req.err_code = m.err_code();
  req.err_msg = m.err_msg();
  req.need_reply = m.need_reply();
  req.type = m.type();
  return 0;
}
int PackRspBody(const CNotifyMessageRsp&, MsgBody* body) {
  ResponseOf(body, IPCNotifyMessageMsgRsp_body);
  return 0;
}

int UnpackReqBody(CNotifyUserSpaceInfoReq& req, const MsgBody& body) {
  const auto& m = RequestOf(body, IPCNotifyUserSpaceInfoReq_body);
  req.user_mtime = m.user_mtime();
  req.file_dir_total = m.file_dir_total();
  req.user_used_space = m.user_used_space();
  req.dir_total = m.dir_total();
  req.file_total = m.file_total();
  req.user_total_space = m.user_total_space();
  return 0;
}
// The answer of 23217 is the envelope alone.
int PackRspBody(const CNotifyUserSpaceInfoRsp&, MsgBody*) { return 0; }

}  // namespace ipc
