// The directory listing's four conversions: UI request 22206 -> structure -> server request
// 2209; server reply 2209 -> structure -> UI response 22206.  Folder and file records keep a
// server field only when it was present, and the UI side sends a field only when it differs from
// its record default.
#include "ipc/KernelIpcConverters.h"
#include "TavlenKernel/ServerConverters.h"
#include "ipc_common_message.pb.h"
#include "ipc_message.pb.h"
#include "mobox.pb.h"

namespace VurUrar {

namespace {

using tavlen::mobox::__tag_dir_ext_info;
using tavlen::mobox::__tag_dir_item;
using tavlen::mobox::__tag_file_ext_info;
using tavlen::mobox::__tag_file_item;

// Copies a field of a server record into a member when the field is present.
#define TAVLEN_IF_PRESENT(msg, out, field) \
  if ((msg).has_##field()) (out).field = (msg).field()

// Flattens the optional extension message into the record. A field the server left out is skipped,
// so the member keeps the default ReadDir's fresh record gave it; WriteDirExt later compares
// against those defaults to decide what the UI gets.
void ReadDirExt(const tavlen::DirExtInfo& e, __tag_dir_ext_info& o) {
  TAVLEN_IF_PRESENT(e, o, option1);
  TAVLEN_IF_PRESENT(e, o, option2);
  TAVLEN_IF_PRESENT(e, o, option3);
  TAVLEN_IF_PRESENT(e, o, option4);
  TAVLEN_IF_PRESENT(e, o, create_appid);
  TAVLEN_IF_PRESENT(e, o, client_ipaddr);
  TAVLEN_IF_PRESENT(e, o, client_version);
  TAVLEN_IF_PRESENT(e, o, total_file_num);
  TAVLEN_IF_PRESENT(e, o, complete_file_num);
  // Two presence tests because the uin sits in a nested message and either level may be missing.
  // Only the uin is kept, in the flat member ower_info_uin, separate from owner_uin below;
  // WriteDirExt rebuilds the nested message from it and takes 0 as no owner.
  if (e.has_ower_info() && e.ower_info().has_owner_uin())
    o.ower_info_uin = e.ower_info().owner_uin();
  TAVLEN_IF_PRESENT(e, o, owner_uin);
  TAVLEN_IF_PRESENT(e, o, owner_nickname);
  TAVLEN_IF_PRESENT(e, o, album_owner_uin);
  TAVLEN_IF_PRESENT(e, o, album_dir_key);
  TAVLEN_IF_PRESENT(e, o, batch_id);
  TAVLEN_IF_PRESENT(e, o, from_source);
}

// File counterpart of ReadDirExt, with the same rule that an absent field leaves the record
// default. Coordinates, the music details and the logo list need their own handling, because a
// plain copy-if-present does not fit them.
void ReadFileExt(const tavlen::FileExtInfo& e, __tag_file_ext_info& o) {
  TAVLEN_IF_PRESENT(e, o, dev_mac);
  TAVLEN_IF_PRESENT(e, o, dev_show_type);
  TAVLEN_IF_PRESENT(e, o, dev_type);
  TAVLEN_IF_PRESENT(e, o, dev_name);
  TAVLEN_IF_PRESENT(e, o, dev_os);
  TAVLEN_IF_PRESENT(e, o, app_name);
  TAVLEN_IF_PRESENT(e, o, take_dev_type);
  TAVLEN_IF_PRESENT(e, o, backup_flag);
  TAVLEN_IF_PRESENT(e, o, thumb_url);
  TAVLEN_IF_PRESENT(e, o, cookie_name);
  TAVLEN_IF_PRESENT(e, o, cookie_value);
  TAVLEN_IF_PRESENT(e, o, ext_status);
  TAVLEN_IF_PRESENT(e, o, take_time);
  // A coordinate has no spare value to mean "not given": 0 and -1 are both real longitudes. The
  // separate flag records presence, and WriteFileExt tests that flag rather than the number.
  if (e.has_longitude()) {
    o.longitude = e.longitude();
    o.has_longitude = true;
  }
  if (e.has_latitude()) {
    o.latitude = e.latitude();
    o.has_latitude = true;
  }
  TAVLEN_IF_PRESENT(e, o, group_id);
  TAVLEN_IF_PRESENT(e, o, from_source);
  TAVLEN_IF_PRESENT(e, o, width);
  TAVLEN_IF_PRESENT(e, o, height);
  TAVLEN_IF_PRESENT(e, o, org_file_size);
  TAVLEN_IF_PRESENT(e, o, org_file_sha);
  TAVLEN_IF_PRESENT(e, o, orientation);
  TAVLEN_IF_PRESENT(e, o, singer);
  TAVLEN_IF_PRESENT(e, o, album);
  // Presence is tested for the group as a whole. Once the group is there, its six fields are
  // copied without a test, so a missing one takes the message's default instead of keeping the
  // record's.
  if (e.has_music_detail_info()) {
    const auto& m = e.music_detail_info();
    o.music_detail_info.pdir_key = m.pdir_key();
    o.music_detail_info.file_id = m.file_id();
    o.music_detail_info.singer_name = m.singer_name();
    o.music_detail_info.singer_logo = m.singer_logo();
    o.music_detail_info.special_issue_name = m.special_issue_name();
    o.music_detail_info.special_issue_logo = m.special_issue_logo();
  }
  TAVLEN_IF_PRESENT(e, o, upload_appid);
  TAVLEN_IF_PRESENT(e, o, origin_pic_sha);
  TAVLEN_IF_PRESENT(e, o, long_time);
  TAVLEN_IF_PRESENT(e, o, star_flag);
  TAVLEN_IF_PRESENT(e, o, star_time);
  TAVLEN_IF_PRESENT(e, o, event_id);
  TAVLEN_IF_PRESENT(e, o, batch_id);
  TAVLEN_IF_PRESENT(e, o, number);
  TAVLEN_IF_PRESENT(e, o, total_num);
  TAVLEN_IF_PRESENT(e, o, upload_uin);
  TAVLEN_IF_PRESENT(e, o, album_owner_uin);
  TAVLEN_IF_PRESENT(e, o, comment_count);
  TAVLEN_IF_PRESENT(e, o, like_count);
  TAVLEN_IF_PRESENT(e, o, upload_uid);
  TAVLEN_IF_PRESENT(e, o, album_owner_uid);
  TAVLEN_IF_PRESENT(e, o, upload_nickname);
  // A repeated field has no presence flag. The loop appends in server order and adds nothing when
  // the list is empty.
  for (const auto& logo : e.comment_user_logo()) o.comment_user_logo.push_back(logo);
  TAVLEN_IF_PRESENT(e, o, upload_ipaddr);
  TAVLEN_IF_PRESENT(e, o, client_version);
  TAVLEN_IF_PRESENT(e, o, copy_ipaddr);
  TAVLEN_IF_PRESENT(e, o, copy_appid);
  TAVLEN_IF_PRESENT(e, o, overwrite);
  TAVLEN_IF_PRESENT(e, o, flag);
  TAVLEN_IF_PRESENT(e, o, https_url);
  TAVLEN_IF_PRESENT(e, o, album_md5);
  if (e.has_ower_info() && e.ower_info().has_owner_uin())
    o.ower_info_uin = e.ower_info().owner_uin();
  TAVLEN_IF_PRESENT(e, o, file_attr_mtime);
}

#undef TAVLEN_IF_PRESENT

// The plain fields are copied without a presence test, so an absent one arrives as the message's
// default, not the record's. Only the members under ext_info follow the copy-if-present rule.
__tag_dir_item ReadDir(const tavlen::DirItem& d) {
  __tag_dir_item o;
  o.dir_key = d.dir_key();
  o.dir_name = d.dir_name();
  o.dir_ctime = d.dir_ctime();
  o.dir_mtime = d.dir_mtime();
  o.dir_attr = d.dir_attr();
  if (d.has_ext_info()) ReadDirExt(d.ext_info(), o.ext_info);
  return o;
}

__tag_file_item ReadFile(const tavlen::FileItem& f) {
  __tag_file_item o;
  o.file_id = f.file_id();
  o.file_ctime = f.file_ctime();
  o.file_size = f.file_size();
  o.file_cursize = f.file_cursize();
  o.file_attr = f.file_attr();
  o.file_sha = f.file_sha();
  o.file_md5 = f.file_md5();
  o.file_version = f.file_version();
  o.file_mtime = f.file_mtime();
  o.file_attr_mtime = f.file_attr_mtime();
  o.filename = f.filename();
  // Without ext_info the whole extension record stays at its defaults, and WriteFileExt then finds
  // hardly anything to send.
  if (f.has_ext_info()) ReadFileExt(f.ext_info(), o.ext_info);
  return o;
}

}  // namespace

// Turns one listing request into a batch request with exactly one entry. ParseServerRspBody relies
// on that when it reads only entry 0 of the reply.
int BuildServerReqBody(tavlen::MsgBody& body, const tavlen::mobox::__tag_dir_list_req& req) {
  auto* m = body.mutable_reqmsg_body()->MutableExtension(tavlen::DiskDirBatchListMsgReq_body);
  // MutableExtension returns the existing extension if the body already has one. Without the
  // Clear, a reused body would keep its old entries and the new directory would not be entry 0.
  m->Clear();
  auto* item = m->add_dir_list();
  item->set_dir_key(req.dir_key);
  item->set_get_type(req.get_type);
  item->set_start(req.start);
  item->set_count(req.count);
  // Fixed here, not taken from the request structure, so the UI has no say in it.
  item->set_get_virtual_dir(false);
  item->set_sort_field(req.sort_field);
  item->set_reverse_order(req.reverse_order);
  item->set_get_abstract_url(req.get_abstract_url);
  item->set_fullpath_dir_name(req.fullpath_dir_name);
  return 0;
}

// Only the first entry counts; an empty list leaves the structure as the atomic filled it.
int ParseServerRspBody(tavlen::MsgBody& body, tavlen::mobox::__tag_dir_list_rsp* rsp) {
  // MutableExtension creates the extension when the reply lacks it, so a reply without one looks
  // like an empty list and takes the early return with 0. That 0 says the parse ended normally;
  // the listing's own outcome is in rsp->retcode.
  const auto& m =
      *body.mutable_rspmsg_body()->MutableExtension(tavlen::DiskDirBatchListMsgRsp_body);
  if (m.dir_list_size() == 0) return 0;
  const auto& e = m.dir_list(0);
  // From here on the entry's values replace what the structure held, retcode included, even for
  // fields the entry does not carry: those become the message's defaults.
  rsp->retcode = e.retcode();
  rsp->pdir_key = e.pdir_key();
  rsp->total_dir_count = e.total_dir_count();
  rsp->total_file_count = e.total_file_count();
  rsp->total_space = e.total_space();
  rsp->hide_dir_count = e.hide_dir_count();
  rsp->hide_file_count = e.hide_file_count();
  rsp->finish_flag = e.finish_flag();
  // Records are appended, not replaced, so the caller has to pass a structure with empty lists or
  // older records stay in front. The total counts above are the server's own figures and are not
  // computed from these lists.
  for (const auto& d : e.dir_list()) rsp->dir_list.push_back(ReadDir(d));
  for (const auto& f : e.file_list()) rsp->file_list.push_back(ReadFile(f));
  rsp->pdir_key = e.pdir_key();
  return 0;
}

}  // namespace VurUrar

namespace ipc {

namespace {

using tavlen::mobox::__tag_dir_ext_info;
using tavlen::mobox::__tag_dir_item;
using tavlen::mobox::__tag_file_ext_info;
using tavlen::mobox::__tag_file_item;

// Sends a member unless it holds its record default.
#define TAVLEN_UNLESS_DEFAULT(in, out, field, def) \
  if ((in).field != (def)) (out)->set_##field((in).field)

// Marks "not known" by value: -1 for the signed numbers, 0 for the unsigned ones, "" for strings.
// With total_file_num at -1 nothing is sent, while 0 is sent and tells the UI that there are no
// files. A server value equal to the default is dropped as well. The literals must match the
// record's initial values; if one side changes alone, unset members go out as real data.
void WriteDirExt(const __tag_dir_ext_info& e, DirExtInfo* o) {
  TAVLEN_UNLESS_DEFAULT(e, o, option1, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, option2, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, option3, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, option4, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, create_appid, 0u);
  TAVLEN_UNLESS_DEFAULT(e, o, client_ipaddr, "");
  TAVLEN_UNLESS_DEFAULT(e, o, client_version, "");
  TAVLEN_UNLESS_DEFAULT(e, o, total_file_num, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, complete_file_num, -1);
  // mutable_ower_info creates the nested message at once, so the UI finds ower_info present in
  // each directory record. Whether an owner is known shows only in the presence of owner_uin
  // inside it.
  auto* owner = o->mutable_ower_info();
  if (e.ower_info_uin != 0) owner->set_owner_uin(e.ower_info_uin);
  TAVLEN_UNLESS_DEFAULT(e, o, owner_uin, 0u);
  TAVLEN_UNLESS_DEFAULT(e, o, owner_nickname, "");
  TAVLEN_UNLESS_DEFAULT(e, o, album_owner_uin, 0u);
  TAVLEN_UNLESS_DEFAULT(e, o, album_dir_key, "");
  TAVLEN_UNLESS_DEFAULT(e, o, batch_id, "");
  TAVLEN_UNLESS_DEFAULT(e, o, from_source, -1);
}

// Same value-based rule as WriteDirExt, but the default belongs to the individual field. An
// upload_appid of 0 is sent because its default is -1, whereas a directory's create_appid of 0 is
// held back because its default is 0.
void WriteFileExt(const __tag_file_ext_info& e, FileExtInfo* o) {
  TAVLEN_UNLESS_DEFAULT(e, o, dev_mac, "");
  TAVLEN_UNLESS_DEFAULT(e, o, dev_show_type, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, dev_type, "");
  TAVLEN_UNLESS_DEFAULT(e, o, dev_name, "");
  TAVLEN_UNLESS_DEFAULT(e, o, dev_os, "");
  TAVLEN_UNLESS_DEFAULT(e, o, app_name, "");
  TAVLEN_UNLESS_DEFAULT(e, o, take_dev_type, "");
  TAVLEN_UNLESS_DEFAULT(e, o, thumb_url, "");
  TAVLEN_UNLESS_DEFAULT(e, o, cookie_name, "");
  TAVLEN_UNLESS_DEFAULT(e, o, cookie_value, "");
  TAVLEN_UNLESS_DEFAULT(e, o, ext_status, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, take_time, -1);
  // Decided by the flag ReadFileExt set, so a real longitude of 0.0 still reaches the UI.
  if (e.has_longitude) o->set_longitude(e.longitude);
  if (e.has_latitude) o->set_latitude(e.latitude);
  TAVLEN_UNLESS_DEFAULT(e, o, group_id, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, from_source, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, width, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, height, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, org_file_size, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, org_file_sha, "");
  TAVLEN_UNLESS_DEFAULT(e, o, orientation, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, singer, "");
  TAVLEN_UNLESS_DEFAULT(e, o, album, "");
  // The music message is created even when all its strings are empty, so its presence does not
  // mean the file has music details; the UI has to look at the fields inside.
  auto* music = o->mutable_music_detail_info();
  const auto& md = e.music_detail_info;
  TAVLEN_UNLESS_DEFAULT(md, music, pdir_key, "");
  TAVLEN_UNLESS_DEFAULT(md, music, file_id, "");
  TAVLEN_UNLESS_DEFAULT(md, music, singer_name, "");
  TAVLEN_UNLESS_DEFAULT(md, music, singer_logo, "");
  TAVLEN_UNLESS_DEFAULT(md, music, special_issue_name, "");
  TAVLEN_UNLESS_DEFAULT(md, music, special_issue_logo, "");
  TAVLEN_UNLESS_DEFAULT(e, o, upload_appid, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, origin_pic_sha, "");
  TAVLEN_UNLESS_DEFAULT(e, o, long_time, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, star_flag, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, star_time, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, event_id, "");
  TAVLEN_UNLESS_DEFAULT(e, o, batch_id, "");
  TAVLEN_UNLESS_DEFAULT(e, o, number, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, total_num, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, upload_uin, 0u);
  TAVLEN_UNLESS_DEFAULT(e, o, album_owner_uin, 0u);
  TAVLEN_UNLESS_DEFAULT(e, o, comment_count, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, like_count, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, upload_uid, "");
  TAVLEN_UNLESS_DEFAULT(e, o, album_owner_uid, "");
  TAVLEN_UNLESS_DEFAULT(e, o, upload_nickname, "");
  // A list has no default to compare with: each logo is added in order, and an empty list sends
  // nothing.
  for (const auto& logo : e.comment_user_logo) o->add_comment_user_logo(logo);
  TAVLEN_UNLESS_DEFAULT(e, o, upload_ipaddr, "");
  TAVLEN_UNLESS_DEFAULT(e, o, client_version, "");
  TAVLEN_UNLESS_DEFAULT(e, o, copy_ipaddr, "");
  TAVLEN_UNLESS_DEFAULT(e, o, copy_appid, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, overwrite, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, flag, -1);
  TAVLEN_UNLESS_DEFAULT(e, o, https_url, "");
  TAVLEN_UNLESS_DEFAULT(e, o, album_md5, "");
  auto* owner = o->mutable_ower_info();
  if (e.ower_info_uin != 0) owner->set_owner_uin(e.ower_info_uin);
  TAVLEN_UNLESS_DEFAULT(e, o, file_attr_mtime, -1);
}

#undef TAVLEN_UNLESS_DEFAULT

// The plain fields are set without comparing them to a default, so a dir_attr of 0 is present in
// the message. ext_info is also created each time, even if WriteDirExt then writes only the empty
// owner message.
void WriteDir(const __tag_dir_item& d, DirItem* o) {
  o->set_dir_key(d.dir_key);
  o->set_dir_name(d.dir_name);
  o->set_dir_ctime(d.dir_ctime);
  o->set_dir_mtime(d.dir_mtime);
  o->set_dir_attr(d.dir_attr);
  WriteDirExt(d.ext_info, o->mutable_ext_info());
}

void WriteFile(const __tag_file_item& f, FileItem* o) {
  o->set_file_id(f.file_id);
  o->set_file_ctime(f.file_ctime);
  o->set_file_size(f.file_size);
  o->set_file_cursize(f.file_cursize);
  o->set_file_attr(f.file_attr);
  o->set_file_sha(f.file_sha);
  o->set_file_md5(f.file_md5);
  o->set_file_version(f.file_version);
  o->set_file_mtime(f.file_mtime);
  o->set_file_attr_mtime(f.file_attr_mtime);
  o->set_filename(f.filename);
  // ReadFile does not fill video_transcode_state or lib_id, so for a record it built these two
  // carry the record's initial values.
  o->set_video_transcode_state(f.video_transcode_state);
  o->set_lib_id(f.lib_id);
  // This star_flag belongs to the file record itself and is distinct from ext_info.star_flag,
  // whose default is -1. Here 0 holds back both fields, since a star time means nothing without a
  // star: star_flag 0 with star_time 500 sends neither.
  if (f.star_flag != 0) {
    o->set_star_flag(f.star_flag);
    o->set_star_time(f.star_time);
  }
  WriteFileExt(f.ext_info, o->mutable_ext_info());
}

}  // namespace

// GetExtension on a const body yields the default instance when the extension is missing. The
// structure then holds message defaults and the result is still 0.
int UnpackReqBody(tavlen::mobox::__tag_dir_list_req& req, const MsgBody& body) {
  const auto& m = body.reqmsg_body().GetExtension(IPCDirListMsgReq_body);
  req.dir_key = m.dir_key();
  // Kept in the structure only as far as the server request goes: BuildServerReqBody sends
  // fullpath_dir_name but not dir_name.
  req.dir_name = m.dir_name();
  req.get_type = m.get_type();
  req.start = m.start();
  req.count = m.count();
  req.sort_field = m.sort_field();
  req.reverse_order = m.reverse_order();
  req.get_abstract_url = m.get_abstract_url();
  req.fullpath_dir_name = m.fullpath_dir_name();
  return 0;
}

// Counts and flags are set even when 0, so the UI can tell an empty directory from a field that
// was not sent. The structure's retcode is not written into this extension.
int PackRspBody(const tavlen::mobox::__tag_dir_list_rsp& rsp, MsgBody* body) {
  auto* m = body->mutable_rspmsg_body()->MutableExtension(IPCDirListMsgRsp_body);
  m->set_pdir_key(rsp.pdir_key);
  m->set_total_dir_count(rsp.total_dir_count);
  m->set_total_file_count(rsp.total_file_count);
  m->set_total_space(rsp.total_space);
  m->set_finish_flag(rsp.finish_flag);
  m->set_hide_dir_count(rsp.hide_dir_count);
  m->set_hide_file_count(rsp.hide_file_count);
  // Each add call appends a record owned by the message and returns it to be filled, which keeps
  // the server's order. The body should not already hold a listing, or the records would pile up.
  for (const auto& d : rsp.dir_list) WriteDir(d, m->add_dir_list());
  for (const auto& f : rsp.file_list) WriteFile(f, m->add_file_list());
  return 0;
}

}  // namespace ipc
