// The user information's server conversions: the 2201 request and reply (the IPC side is in
// ipc/KernelIpcConverters.cpp).
#include "TavlenKernel/ServerConverters.h"
#include "mobox_client.pb.h"

namespace VurUrar {

namespace {

// Terminal settings with the top-level interval and plug-in flags.
tavlen::mobox::__tag_terminal_info ReadTerminal(const tavlen::TerminalInfo& t,
                                                const tavlen::DiskUserInfoGetMsgRsp& m) {
  tavlen::mobox::__tag_terminal_info o;
  o.max_task_number = t.max_task_number();
  o.max_linker_number = t.max_linker_number();
  o.max_download_speed = t.max_download_speed();
  o.recycle_valid_period = t.recycle_valid_period();
  // The interval and the flags come from the whole reply m, not from t, so the VIP and the
  // ordinary settings built from one reply get the same two values, while the four limits above
  // can differ.
  o.change_st_interval = m.change_st_interval();
  o.plugin_switch_flag = m.plugin_switch_flag();
  return o;
}

// Fills a struct that belongs to the caller. When the reply carries no VIP part, the protobuf
// getter hands over the default instance, so v is still readable and the fields take the schema's
// defaults.
void ReadVip(const tavlen::TavlenVipInfo& v, tavlen::mobox::__tag_tavlen_vip_info& o) {
  o.tavlen_vip = v.tavlen_vip();
  o.old_tavlen_vip = v.old_tavlen_vip();
  o.old_super_vip = v.old_super_vip();
  o.is_post_pay = v.is_post_pay();
  o.vip_iap_auto_pay = v.vip_iap_auto_pay();
  o.super_vip_iap_auto_pay = v.super_vip_iap_auto_pay();
  o.vip_non_iap_auto_pay = v.vip_non_iap_auto_pay();
  o.super_vip_non_iap_auto_pay = v.super_vip_non_iap_auto_pay();
  o.tavlen_begin_time = v.tavlen_begin_time();
  o.tavlen_end_time = v.tavlen_end_time();
  o.super_vip_begin_time = v.super_vip_begin_time();
  o.super_vip_end_time = v.super_vip_end_time();
  o.tavlen_vip_img_url = v.tavlen_vip_img_url();
  // Stored as exactly 1 or 0, unlike the flags above, which are copied as they come.
  o.super_vip = v.super_vip() ? 1 : 0;
  // A reference into v, not a copy, so it is good only as long as v is. A missing level part reads
  // as defaults here too.
  const auto& level = v.tavlen_vip_level_info();
  o.level = level.level();
  o.grow_speed = level.grow_speed();
  // The scores keep their low 32 bits.
  o.current_score =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(level.current_score())));
  // Narrowed through unsigned types, so the upper half is dropped before the sign is applied:
  // 0x100000005 is stored as 5, and 0xFFFFFFFF as -1.
  o.max_score =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(level.max_score())));
}

}  // namespace

// Overload for the 2201 request, chosen by the type of req. MutableExtension creates the extension
// on first use, so it is present in the message even when req holds only default values. Nothing
// else in reqmsg_body is touched, so a head already placed there stays.
int BuildServerReqBody(tavlen::MsgBody& body, const tavlen::mobox::__tag_user_info_get_req& req) {
  auto* m = body.mutable_reqmsg_body()->MutableExtension(tavlen::DiskUserInfoGetMsgReq_body);
  m->set_auto_create_user(req.auto_create_user);
  m->set_show_migrate_favorites(req.show_migrate_favorites);
  m->set_show_ombrix_migrate(req.show_ombrix_migrate);
  m->set_flash_image_width(req.flash_image_width);
  m->set_flash_image_height(req.flash_image_height);
  m->set_is_get_plaza_flag(req.is_get_plaza_flag);
  m->set_is_get_upload_flow_flag(req.is_get_upload_flow_flag);
  m->set_is_get_tag_flag(req.is_get_tag_flag);
  m->set_is_get_tavlen_flag(req.is_get_tavlen_flag);
  m->set_is_get_clean_info(req.is_get_clean_info);
  return 0;
}

// The body is not const because MutableExtension adds an empty extension when the reply has none.
// Such a reply therefore reads as default values and still returns 0; the return value does not
// tell the two cases apart.
int ParseServerRspBody(tavlen::MsgBody& body, tavlen::mobox::__tag_user_info_get_rsp* rsp) {
  const auto& m = *body.mutable_rspmsg_body()->MutableExtension(tavlen::DiskUserInfoGetMsgRsp_body);
  auto& f = rsp->file_max_info;
  f.max_dir_layer_number = m.max_dir_layer_number();
  f.max_index_number = m.max_index_number();
  f.max_single_file_size = m.max_single_file_size();
  f.max_index_number_per_level = m.max_index_number_per_level();
  f.max_filename_length = m.max_filename_length();
  f.max_dir_name_length = m.max_dir_name_length();
  auto& u = rsp->user_info;
  u.server_time = m.server_time();
  u.user_ctime = m.user_ctime();
  u.user_mtime = m.user_mtime();
  u.index_number = m.index_number();
  u.used_space = m.used_space();
  u.root_dir_key = m.root_dir_key();
  u.main_dir_key = m.main_dir_key();
  u.total_space = m.total_space();
  u.dir_total = m.dir_total();
  u.file_total = m.file_total();
  u.is_pwd_open = m.is_pwd_open();
  u.is_new_user = m.is_new_user();
  u.nick_name = m.nick_name();
  u.head_img_url = m.head_img_url();
  auto& b = rsp->batch_max_info;
  b.max_batch_dir_delete_number = m.max_batch_dir_delete_number();
  b.max_batch_file_delete_number = m.max_batch_file_delete_number();
  b.max_batch_dir_move_number = m.max_batch_dir_move_number();
  b.max_batch_file_move_number = m.max_batch_file_move_number();
  b.max_batch_dir_package_download_number = m.max_batch_dir_package_download_number();
  b.max_batch_file_package_download_number = m.max_batch_file_package_download_number();
  b.max_batch_file_download_number = m.max_batch_file_download_number();
  b.max_batch_file_copy_number = m.max_batch_file_copy_number();
  ReadVip(m.tavlen_vip_info(), rsp->tavlen_vip_info);
  // Both calls also pass m, from which ReadTerminal takes the interval and the plug-in flags.
  rsp->vip_terminal_info = ReadTerminal(m.vip_terminal_info(), m);
  rsp->terminal_info = ReadTerminal(m.terminal_info(), m);
  rsp->clean_info.user_status = m.clean_info().user_status();
  rsp->clean_info.left_cleaning_days = m.clean_info().left_cleaning_days();
  // The same flag as user_info.is_pwd_open above, kept in two places of the result; a change to
  // one has to be made to the other.
  rsp->pwd_open = m.is_pwd_open();
  return 0;
}

}  // namespace VurUrar
