// Server request and response converters of the commands without records of their own.
#include "TavlenKernel/ServerConverters.h"

#include "TavlenKernel/ServerEnvelope.h"
#include "auto_update_client.pb.h"
#include "clip_board.pb.h"
#include "cloud_config_client.pb.h"
#include "data_proxy.pb.h"
#include "kyx_openid_proxy.pb.h"
#include "mobox.pb.h"
#include "mozz_proxy_client.pb.h"
#include "pwd.pb.h"
#include "tavlen_act_client.pb.h"

namespace VurUrar {

namespace {

// Calling mutable_reqmsg_body creates the request part of the envelope on first use and returns
// that same object afterwards, so a builder's envelope carries a request part even when every
// value in it is zero or empty. The reference points into body and must not outlive it.
tavlen::ReqMsgBody& Req(tavlen::MsgBody& body) { return *body.mutable_reqmsg_body(); }

// Shared by the builders of the cloud configuration get and set requests, so a change here alters
// both. Every member is set, including those that are zero or empty: an item with ret 0 still has
// ret marked as set in the message.
void WriteItem(const NetAPI::CCloudConfigItem& in, tavlen::CloudConfigItem* out) {
  out->set_key(in.key);
  out->set_value(in.value);
  out->set_ret(in.ret);
  out->set_desc(in.desc);
  out->set_op_type(in.op_type);
  out->set_delimiter(in.delimiter);
}

// Reverse of WriteItem, used for both the configuration reply and the cloud configuration get
// reply. A field the server left out comes back as its protobuf default. The item is returned by
// value and keeps no link to the message.
NetAPI::CCloudConfigItem ReadItem(const tavlen::CloudConfigItem& in) {
  NetAPI::CCloudConfigItem out;
  out.key = in.key();
  out.value = in.value();
  out.ret = in.ret();
  out.desc = in.desc();
  out.op_type = in.op_type();
  out.delimiter = in.delimiter();
  return out;
}

}  // namespace

// ---- 2204, 2630, 245314 ------------------------------------------------------------------

int BuildServerReqBody(tavlen::MsgBody& body, const tavlen::mobox::__tag_user_timestamp_get_req&) {
  // The request structure has nothing to send, hence the unnamed parameter. The helper's own
  // return value is passed on here, whereas builders that fill in fields return a constant 0.
  return AddEmptyRequestExtension(body, tavlen::DiskUserTimeStampGetMsgReq_body);
}

// Each member is assigned whatever the message holds, so a reused rsp keeps no old totals. The 0
// returned is fixed and does not depend on the values read.
int ParseServerRspBody(tavlen::MsgBody& body, tavlen::mobox::__tag_user_timestamp_get_rsp* rsp) {
  const auto& m = MutableResponseExtension(body, tavlen::DiskUserTimeStampGetMsgRsp_body);
  rsp->user_mtime = m.user_mtime();
  rsp->file_dir_total = m.file_dir_total();
  rsp->user_used_space = m.user_used_space();
  rsp->dir_total = m.dir_total();
  rsp->file_total = m.file_total();
  rsp->user_total_space = m.user_total_space();
  return 0;
}

int BuildServerReqBody(tavlen::MsgBody& body, const tavlen::mobox::__tag_sync_dir_create_req&) {
  return AddEmptyRequestExtension(body, tavlen::TavlenMirrorDirCreateMsgReq_body);
}

int ParseServerRspBody(tavlen::MsgBody& body, tavlen::mobox::__tag_sync_dir_create_rsp* rsp) {
  // Only one field is needed, so it is read straight from the helper's result. The string is
  // copied into rsp and stays valid after body is gone.
  rsp->dir_key = MutableResponseExtension(body, tavlen::TavlenMirrorDirCreateMsgRsp_body).dir_key();
  return 0;
}

int BuildServerReqBody(tavlen::MsgBody& body, const tavlen::mobox::__tag_get_stash_info_req& req) {
  auto* m = Req(body).MutableExtension(tavlen::TavlenToolsSyncBoxGetStashInfoMsgReq_body);
  // The structure's value is converted to the protobuf enum without any range check. Callers must
  // supply a value that tavlen::UploadType declares; protobuf's generated setters for proto2 enums
  // assert this in debug builds.
  m->set_upload_type(static_cast<tavlen::UploadType>(req.upload_type));
  return 0;
}

// The values are handed over exactly as received; nothing is decoded or combined here, so joining
// bucket_name, region and path is left to whoever uses rsp.
int ParseServerRspBody(tavlen::MsgBody& body, tavlen::mobox::__tag_get_stash_info_rsp* rsp) {
  const auto& m = MutableResponseExtension(body, tavlen::TavlenToolsSyncBoxGetStashInfoMsgRsp_body);
  rsp->secrect_id = m.secrect_id();
  rsp->secret_key = m.secret_key();
  rsp->access_token = m.access_token();
  rsp->region = m.region();
  rsp->bucket_name = m.bucket_name();
  rsp->path = m.path();
  return 0;
}

// ---- 11005 -------------------------------------------------------------------------------

int BuildServerReqBody(tavlen::MsgBody& body, const tavlen::pwd::__tag_pwd_verify_req& req) {
  // No hashing takes place here: pwd_md5 goes out as the caller filled it in, so it must already
  // hold the value to send. cs_sig travels both ways, sent here and read back from the reply by
  // the matching parser.
  auto* m = Req(body).MutableExtension(tavlen::PwdVerifyMsgReq_body);
  m->set_pwd_md5(req.pwd_md5);
  m->set_cs_sig(req.cs_sig);
  return 0;
}

int ParseServerRspBody(tavlen::MsgBody& body, tavlen::pwd::__tag_pwd_verify_rsp* rsp) {
  rsp->cs_sig = MutableResponseExtension(body, tavlen::PwdVerifyMsgRsp_body).cs_sig();
  return 0;
}

// ---- 13001, 13002 ------------------------------------------------------------------------

int BuildServerReqBody(tavlen::MsgBody& body, const NetAPI::__TagClipBoardUploadReq& req) {
  auto* m = Req(body).MutableExtension(tavlen::ClipBoardUploadMsgReq_body);
  // Two levels are being filled: info is the nested record, and its own msg_info field set further
  // down is a different field with the same name. Only source belongs to the outer message. Taking
  // the mutable pointer makes the nested record present even if there are no items.
  auto* info = m->mutable_msg_info();
  info->set_device_id(req.device_id);
  // add_items appends, so the items keep the order of req.items. An empty list adds none, while
  // device_id, ctime and msg_info are still sent.
  for (const auto& item : req.items) {
    auto* out = info->add_items();
    out->set_type(item.type);
    out->set_content(item.content);
  }
  info->set_ctime(req.ctime);
  info->set_msg_info(req.msg_info);
  m->set_source(req.source);
  return 0;
}

// Only the time stamp of the stored message is taken from the reply; it overwrites msg_ctime
// whatever it held before.
int ParseServerRspBody(tavlen::MsgBody& body, NetAPI::__TagClipBoardUploadRsp* rsp) {
  rsp->msg_ctime = MutableResponseExtension(body, tavlen::ClipBoardUploadMsgRsp_body).msg_ctime();
  return 0;
}

int BuildServerReqBody(tavlen::MsgBody& body, const NetAPI::__TagClipBoardDownloadReq& req) {
  auto* m = Req(body).MutableExtension(tavlen::ClipBoardDownloadMsgReq_body);
  m->set_local_version(req.local_version);
  m->set_device_id(req.device_id);
  return 0;
}

int ParseServerRspBody(tavlen::MsgBody& body, NetAPI::__TagClipBoardDownloadRsp* rsp) {
  const auto& m = MutableResponseExtension(body, tavlen::ClipBoardDownloadMsgRsp_body);
  rsp->server_version = m.server_version();
  // Records are appended in server order and rsp->msg_infos is not cleared first, so rsp should
  // arrive with an empty list. With one record already there and two in the reply, the list ends
  // up with three.
  for (const auto& info : m.msg_infos()) {
    // Declared inside the loop so that each record starts with an empty items list; a shared
    // object would carry one record's items into the next.
    NetAPI::__TagClipBoardMsgInfo out;
    out.device_id = info.device_id();
    for (const auto& item : info.items())
      out.items.push_back(NetAPI::__TagClipBoardItem{item.type(), item.content()});
    out.ctime = info.ctime();
    out.msg_info = info.msg_info();
    // Moving avoids copying the item list and its strings. It has to be the last step of the pass,
    // because out has no dependable content afterwards.
    rsp->msg_infos.push_back(std::move(out));
  }
  return 0;
}

// ---- 15012 -------------------------------------------------------------------------------

namespace {

// The extension slots share one running number across both types: 1 to 3 are integers and 4 to 6
// are strings. The number is part of the field name, so slots cannot be shifted without changing
// the message as well.
void Write39(const tavlen::mozz::__TagMozzProxyTable39Item& i, tavlen::MozzProxyTable39Item* o) {
  o->set_uin(i.uin);
  o->set_app_id(i.app_id);
  o->set_channel_id(i.channel_id);
  o->set_platform(i.platform);
  o->set_platform_version(i.platform_version);
  o->set_dev_id(i.dev_id);
  o->set_tavlen_version(i.tavlen_version);
  o->set_net_type(i.net_type);
  o->set_intext_1(i.intext_1);
  o->set_intext_2(i.intext_2);
  o->set_intext_3(i.intext_3);
  o->set_stringext_4(i.stringext_4);
  o->set_stringext_5(i.stringext_5);
  o->set_stringext_6(i.stringext_6);
  o->set_web_referer(i.web_referer);
}

// Carries the same fields as Write39 plus the three action ids: actiontype_id, subactiontype_id
// and thractiontype_id. A field added to both tables has to be added in both functions, since they
// share no code.
void Write40(const tavlen::mozz::__TagMozzProxyTable40Item& i, tavlen::MozzProxyTable40Item* o) {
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

// The slot types alternate in groups of six here: integers 1 to 6, strings 7 to 12, integers 13 to
// 18, strings 19 to 24. This differs from tables 39 and 40, where slot 4 is a string; here slot 4
// is an integer, so lines cannot be copied between these functions unchecked.
void Write41(const tavlen::mozz::__TagMozzProxyTable41Item& i, tavlen::MozzProxyTable41Item* o) {
  o->set_uin(i.uin);
  o->set_app_id(i.app_id);
  o->set_channel_id(i.channel_id);
  o->set_module_id(i.module_id);
  o->set_platform(i.platform);
  o->set_platform_version(i.platform_version);
  o->set_dev_id(i.dev_id);
  o->set_tavlen_version(i.tavlen_version);
  o->set_actiontype_id(i.actiontype_id);
  o->set_subactiontype_id(i.subactiontype_id);
  o->set_thractiontype_id(i.thractiontype_id);
  o->set_item_type(i.item_type);
  o->set_result_flag(i.result_flag);
  o->set_secondupload_flag(i.secondupload_flag);
  o->set_batch_id(i.batch_id);
  o->set_package_id(i.package_id);
  o->set_net_type(i.net_type);
  o->set_file_name(i.file_name);
  o->set_file_extension(i.file_extension);
  o->set_file_id(i.file_id);
  o->set_file_speed(i.file_speed);
  o->set_file_size(i.file_size);
  o->set_file_info(i.file_info);
  o->set_thirdparty_result(i.thirdparty_result);
  o->set_op_time(i.op_time);
  o->set_intext_1(i.intext_1);
  o->set_intext_2(i.intext_2);
  o->set_intext_3(i.intext_3);
  o->set_intext_4(i.intext_4);
  o->set_intext_5(i.intext_5);
  o->set_intext_6(i.intext_6);
  o->set_stringext_7(i.stringext_7);
  o->set_stringext_8(i.stringext_8);
  o->set_stringext_9(i.stringext_9);
  o->set_stringext_10(i.stringext_10);
  o->set_stringext_11(i.stringext_11);
  o->set_stringext_12(i.stringext_12);
  o->set_intext_13(i.intext_13);
  o->set_intext_14(i.intext_14);
  o->set_intext_15(i.intext_15);
  o->set_intext_16(i.intext_16);
  o->set_intext_17(i.intext_17);
  o->set_intext_18(i.intext_18);
  o->set_stringext_19(i.stringext_19);
  o->set_stringext_20(i.stringext_20);
  o->set_stringext_21(i.stringext_21);
  o->set_stringext_22(i.stringext_22);
  o->set_stringext_23(i.stringext_23);
  o->set_stringext_24(i.stringext_24);
  o->set_web_referer(i.web_referer);
}

// These records have no extension slots, and their list carries no mozz_proxy_id, unlike the three
// tables.
void WriteJzt(const tavlen::mozz::__TagJztInfoItem& i, tavlen::JztInfoItem* o) {
  o->set_uin(i.uin);
  o->set_device(i.device);
  o->set_releaseversion(i.releaseversion);
  o->set_deviceinfo(i.deviceinfo);
  o->set_commandid(i.commandid);
  o->set_resultcode(i.resultcode);
  o->set_net_type(i.net_type);
  o->set_file_speed(i.file_speed);
  o->set_file_size(i.file_size);
  o->set_stime(i.stime);
  o->set_tmcost(i.tmcost);
  o->set_reqsize(i.reqsize);
  o->set_rspsize(i.rspsize);
  o->set_detail(i.detail);
}

}  // namespace

// Fills three tables and one plain list in a single message. The mutable calls make each of them
// present even when its list is empty, so a request with items only in table 40 still carries
// tables 39 and 41 with their mozz_proxy_id.
int BuildServerReqBody(tavlen::MsgBody& body, const tavlen::mozz::__TagMozzProxyClientReq& req) {
  auto* m = Req(body).MutableExtension(tavlen::MozzProxyClientReq_body);
  auto* t39 = m->mutable_table39();
  t39->set_mozz_proxy_id(req.table39.mozz_proxy_id);
  // add_items creates the message entry first and the writer fills it in place, so no temporary
  // message is built and the order of the source list is kept.
  for (const auto& i : req.table39.items) Write39(i, t39->add_items());
  auto* t40 = m->mutable_table40();
  t40->set_mozz_proxy_id(req.table40.mozz_proxy_id);
  for (const auto& i : req.table40.items) Write40(i, t40->add_items());
  auto* t41 = m->mutable_table41();
  t41->set_mozz_proxy_id(req.table41.mozz_proxy_id);
  for (const auto& i : req.table41.items) Write41(i, t41->add_items());
  auto* jzt = m->mutable_jzt_info();
  for (const auto& i : req.jzt_info) WriteJzt(i, jzt->add_items());
  return 0;
}

// ---- 17001, 17003, 17081, 17082 ----------------------------------------------------------

int BuildServerReqBody(tavlen::MsgBody& body,
                       const tavlen::act::__tag_tavlen_act_get_activity_req& req) {
  // The three ids are sent whatever the get flags say: with get_bell false, bell_id still goes out
  // with its current value.
  auto* m = Req(body).MutableExtension(tavlen::TavlenActGetActivityMsgReq_body);
  m->set_get_yellow_bar(req.get_yellow_bar);
  m->set_get_activity(req.get_activity);
  m->set_get_top1(req.get_top1);
  m->set_bar_id(req.bar_id);
  m->set_act_id(req.act_id);
  m->set_get_bell(req.get_bell);
  m->set_bell_id(req.bell_id);
  return 0;
}

// Three lists are appended to and one string is assigned. Calling this twice with the same rsp
// would double the lists but only replace default_act_url, so a fresh structure is expected.
int ParseServerRspBody(tavlen::MsgBody& body, tavlen::act::__tag_tavlen_act_get_activity_rsp* rsp) {
  const auto& m = MutableResponseExtension(body, tavlen::TavlenActGetActivityMsgRsp_body);
  for (const auto& b : m.bar_items()) {
    tavlen::act::__tag_yellow_bar_item o;
    o.bar_id = b.bar_id();
    o.bar_text = b.bar_text();
    o.bar_go_url = b.bar_go_url();
    o.start_time = b.start_time();
    o.end_time = b.end_time();
    o.bar_resource_url = b.bar_resource_url();
    o.normal_color = b.normal_color();
    o.hover_color = b.hover_color();
    o.bar_icon_url = b.bar_icon_url();
    o.bar_title = b.bar_title();
    rsp->bar_items.push_back(std::move(o));
  }
  // Positions, sizes and times are copied as they come, without range checks or unit conversion.
  // Each entry is built in a fresh local, then moved into the list.
  for (const auto& a : m.act_items()) {
    tavlen::act::__tag_activity_item o;
    o.act_id = a.act_id();
    o.act_type = a.act_type();
    o.start_time = a.start_time();
    o.end_time = a.end_time();
    o.resource_url = a.resource_url();
    o.go_url = a.go_url();
    o.act_text = a.act_text();
    o.go_text = a.go_text();
    o.icon_pos_x = a.icon_pos_x();
    o.icon_pos_y = a.icon_pos_y();
    o.close_button_pos_x = a.close_button_pos_x();
    o.close_button_pos_y = a.close_button_pos_y();
    o.act_title = a.act_title();
    o.interval_time = a.interval_time();
    o.window_title = a.window_title();
    o.window_width = a.window_width();
    o.window_height = a.window_height();
    rsp->act_items.push_back(std::move(o));
  }
  rsp->default_act_url = m.default_act_url();
  for (const auto& b : m.bell_items()) {
    tavlen::act::__tag_bell_item o;
    o.bell_id = b.bell_id();
    o.bell_text = b.bell_text();
    o.bell_go_url = b.bell_go_url();
    o.start_time = b.start_time();
    o.end_time = b.end_time();
    o.bell_resource_url = b.bell_resource_url();
    rsp->bell_items.push_back(std::move(o));
  }
  return 0;
}

int BuildServerReqBody(tavlen::MsgBody& body, const tavlen::act::__tag_user_feedback_req& req) {
  auto* m = Req(body).MutableExtension(tavlen::TavlenActFeedBackMsgReq_body);
  m->set_feedback(req.feedback);
  m->set_info(req.info);
  m->set_title(req.title);
  return 0;
}

int ParseServerRspBody(tavlen::MsgBody& body, tavlen::act::__tag_user_feedback_rsp* rsp) {
  // The server's text is ordinary reply data: a non-empty err_msg does not change the 0 returned
  // here.
  rsp->err_msg = MutableResponseExtension(body, tavlen::TavlenActFeedBackMsgRsp_body).err_msg();
  return 0;
}

// Read by presence: members of an absent record keep their values.
int ParseServerRspBody(tavlen::MsgBody& body, tavlen::act::__tag_act_get_notion_rsp* rsp) {
  // GetExtension only reads: if the extension is absent it yields the default instance and leaves
  // body unchanged. That instance has no notion, so a missing extension and a missing notion both
  // leave through the next line with rsp untouched.
  const auto& m = body.rspmsg_body().GetExtension(tavlen::TavlenActGetNotionMsgRsp_body);
  if (!m.has_notion()) return 0;
  const auto& notion = m.notion();
  // The two records are tested separately. If only yellow_bar arrives, the bar members are
  // replaced and the popup members stay as they were. Within a popup that is present, an unset
  // need_popup is still assigned its default.
  if (notion.has_popup()) {
    rsp->popup_act_id = notion.popup().act_id();
    rsp->need_popup = notion.popup().need_popup();
    rsp->popup_url = notion.popup().popup_url();
  }
  if (notion.has_yellow_bar()) {
    rsp->bar_act_id = notion.yellow_bar().act_id();
    rsp->text = notion.yellow_bar().text();
    rsp->button_text = notion.yellow_bar().button_text();
    rsp->url = notion.yellow_bar().url();
  }
  return 0;
}

int BuildServerReqBody(tavlen::MsgBody& body,
                       const tavlen::act::__tag_act_close_yellow_bar_req& req) {
  // One field is all there is to send, so the pointer from MutableExtension is used directly; the
  // same call also creates the extension.
  Req(body).MutableExtension(tavlen::TavlenActCloseYellowBarMsgReq_body)->set_act_id(req.act_id);
  return 0;
}

// ---- 203002 ------------------------------------------------------------------------------

int BuildServerReqBody(tavlen::MsgBody& body,
                       const NetAPI::__TagAutoUpdateGetUpdateVersionReq& req) {
  auto* m = Req(body).MutableExtension(tavlen::AutoUpdateGetUpdateVersionReqMsg_body);
  m->set_auto_update(req.auto_update);
  m->set_jail_break(req.jail_break);
  m->set_dev_os(req.dev_os);
  return 0;
}

// Copies the description of an update only; nothing is downloaded here and file_size and file_md5
// are not compared with any file.
int ParseServerRspBody(tavlen::MsgBody& body, NetAPI::__TagAutoUpdateGetUpdateVersionRsp* rsp) {
  const auto& m = MutableResponseExtension(body, tavlen::AutoUpdateGetUpdateVersionRspMsg_body);
  rsp->server_version = m.server_version();
  rsp->version_name = m.version_name();
  rsp->version_desc = m.version_desc();
  rsp->file_size = m.file_size();
  rsp->file_md5 = m.file_md5();
  rsp->save_filename = m.save_filename();
  rsp->download_url = m.download_url();
  rsp->update_type = m.update_type();
  rsp->is_show_progress = m.is_show_progress();
  rsp->is_show_dialog = m.is_show_dialog();
  rsp->is_force_kill = m.is_force_kill();
  rsp->process_name = m.process_name();
  return 0;
}

// ---- 207000, 207001, 207002 --------------------------------------------------------------

int BuildServerReqBody(tavlen::MsgBody& body, const NetAPI::CConfigGetReq&) {
  return AddEmptyRequestExtension(body, tavlen::DiskConfigGetMsgReq_body);
}

// Flattens several nested records into one structure. A nested record missing from the reply reads
// as its default instance, so the matching members are reset to defaults instead of keeping
// earlier values, the opposite of how the notion reply is handled.
int ParseServerRspBody(tavlen::MsgBody& body, NetAPI::CConfigGetRsp* rsp) {
  const auto& m = MutableResponseExtension(body, tavlen::DiskConfigGetMsgRsp_body);
  const auto& user = m.user_info();
  rsp->is_stained = user.is_stained();
  rsp->help_url = user.help_url();
  rsp->hide_activity = user.hide_activity();
  const auto& up = m.uploader_parameter();
  rsp->max_retry_count = up.max_retry_count();
  rsp->max_svr_retry_count = up.max_svr_retry_count();
  rsp->clear_retries_size = up.clear_retries_size();
  rsp->rollback_base_time = up.rollback_base_time();
  rsp->max_nvt = up.max_nvt();
  rsp->max_stb = up.max_stb();
  rsp->cal_nvt_interval = up.cal_nvt_interval();
  rsp->conn_timeout_on_wifi = up.conn_timeout_on_wifi();
  rsp->conn_timeout_on_mobile = up.conn_timeout_on_mobile();
  rsp->read_timeout_on_wifi = up.read_timeout_on_wifi();
  rsp->read_timeout_on_mobile = up.read_timeout_on_mobile();
  const auto& share = m.share_path();
  rsp->yomo_flag = share.yomo_flag();
  rsp->kyxapp_flag = share.kyxapp_flag();
  rsp->kyxapp_friend_flag = share.kyxapp_friend_flag();
  rsp->plaza_flag = share.plaza_flag();
  rsp->other_flag = share.other_flag();
  rsp->feedback_flag = m.client_param_flag().feedback_flag();
  const auto& doc = m.document_processor();
  rsp->supported_ext = doc.supported_ext();
  rsp->max_file_size = doc.max_file_size();
  rsp->min_file_size = doc.min_file_size();
  rsp->time_stamp = m.upload_client_log_info().time_stamp();
  rsp->log_type = m.upload_client_log_info().log_type();
  // The scalar members above are overwritten but items is appended to: parsing a three-item reply
  // twice into one rsp would leave six entries.
  for (const auto& item : m.key_value_info().items()) rsp->items.push_back(ReadItem(item));
  return 0;
}

int BuildServerReqBody(tavlen::MsgBody& body, const NetAPI::CCloudConfigGetReq& req) {
  auto* m = Req(body).MutableExtension(tavlen::CloudConfigGetMsgReq_body);
  // Whole items are sent, not just keys, because WriteItem is shared with the set request; value,
  // ret and desc therefore go out as the caller left them.
  for (const auto& item : req.items) WriteItem(item, m->add_item());
  return 0;
}

int ParseServerRspBody(tavlen::MsgBody& body, NetAPI::CCloudConfigGetRsp* rsp) {
  // The loop walks a list inside body, which relies on the helper returning a reference. A message
  // returned by value would, before C++23, be destroyed before the first pass.
  for (const auto& item : MutableResponseExtension(body, tavlen::CloudConfigGetMsgRsp_body).item())
    rsp->items.push_back(ReadItem(item));
  return 0;
}

int BuildServerReqBody(tavlen::MsgBody& body, const NetAPI::CCloudConfigSetReq& req) {
  auto* m = Req(body).MutableExtension(tavlen::CloudConfigSetMsgReq_body);
  // Items go out in the caller's order and duplicate keys are not merged: two entries with the
  // same key produce two entries in the request.
  for (const auto& item : req.items) WriteItem(item, m->add_item());
  return 0;
}

// The reply's items are not read.
int ParseServerRspBody(tavlen::MsgBody&, NetAPI::CCloudConfigSetRsp*) { return 0; }

// ---- 243102 ------------------------------------------------------------------------------

int BuildServerReqBody(tavlen::MsgBody& body,
                       const tavlen::kyx_openid_proxy::__TagKyxLoginTicketGetReq& req) {
  auto* m = Req(body).MutableExtension(tavlen::KyxLoginTicketGetMsgReq_body);
  m->set_openid(req.openid);
  m->set_uin(req.uin);
  return 0;
}

int ParseServerRspBody(tavlen::MsgBody& body,
                       tavlen::kyx_openid_proxy::__TagKyxLoginTicketGetRsp* rsp) {
  const auto& m = MutableResponseExtension(body, tavlen::KyxLoginTicketGetMsgRsp_body);
  rsp->ticket = m.ticket();
  rsp->key_type = m.key_type();
  return 0;
}

// ---- 244320 ------------------------------------------------------------------------------

int BuildServerReqBody(tavlen::MsgBody& body, const NetAPI::CSyncBoxStatusReportReq& req) {
  // The extension is created before either flag is looked at, so a report with both flags false is
  // still sent as an empty record of this type.
  auto* m = Req(body).MutableExtension(tavlen::SyncBoxStatusReportMsgReq_body);
  // The flag stands for the presence of the nested record. mutable_first_scan must stay inside the
  // test, since calling it alone would mark the record as present. With the flag set, a scan of 0
  // directories and 0 files is still reported.
  if (req.has_first_scan) {
    auto* scan = m->mutable_first_scan();
    scan->set_scanning_time(req.scanning_time);
    scan->set_total_dir_count(req.total_dir_count);
    scan->set_total_file_count(req.total_file_count);
  }
  // Independent of the first-scan part: a request may carry either record, both or neither. When
  // this flag is false, patch_result_list is ignored even if it has entries.
  if (req.has_sync_result) {
    auto* result = m->mutable_sync_result();
    // The generated setter takes its spelling from the message definition, so it must be written
    // this way to match; the structure's is_manual supplies the value.
    result->set_is_munual(req.is_manual);
    result->set_is_retry(req.is_retry);
    result->set_sync_errcode(req.sync_errcode);
    result->set_sync_stage(req.sync_stage);
    // One output entry per list element, in order, with no summing by code: entries of errcode 5
    // with counts 2 and 3 stay two entries and do not become one with count 5.
    for (const auto& p : req.patch_result_list) {
      auto* out = result->add_patch_result_list();
      out->set_errcode(p.errcode);
      out->set_count(p.count);
    }
  }
  return 0;
}

int ParseServerRspBody(tavlen::MsgBody& body, NetAPI::CSyncBoxStatusReportRsp*) {
  // The reply has no value to hand over, so the helper's result is dropped and the unnamed
  // response structure stays as the caller passed it.
  MutableResponseExtension(body, tavlen::SyncBoxStatusReportMsgRsp_body);
  return 0;
}

}  // namespace VurUrar
