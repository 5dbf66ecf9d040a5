/*
 * Pure data: the structs have no methods, and their member initializers decide what a reader sees
 * before a reply or a caller has filled anything in. Item records are declared ahead of the
 * messages that hold them and are held by value, so copying a message copies its lists as well.
 * The macro makes a separate type for each response that has only an outcome, which lets templates
 * and overloads tell commands apart. A fresh response has retcode 0, the same value as success, so
 * zero alone does not prove that an answer arrived.
 */
#pragma once
// The plain request and response structures of the server commands.  Members bear the names of
// the message fields they map to; texts are UTF-8, bytes fields are kept byte for byte in
// narrow strings.  Every response starts with retcode and retmsg (the outcome of the request,
// filled by the command templates, MoboxCommand.h), except __tag_act_get_notion_rsp, which keeps
// them last.  The converters are in ServerConverters.h; the directory listing and the user
// information have records of their own (DirListRecords.h, UserInfoRecords.h).
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/DirListRecords.h"
#include "ipc/UserInfoRecords.h"

// A response that carries nothing but the outcome.
#define TAVLEN_KERNEL_EMPTY_RSP(Name) \
  struct Name {                       \
    int32_t retcode = 0;              \
    std::string retmsg;               \
  }

namespace NetAPI {

// ---- clipboard (13001, 13002, 13003) -----------------------------------------------------

struct __TagClipBoardItem {
  // Set per item, so one clipboard message can mix items of different types.
  int32_t type = 0;
  std::string content;
};

// One clipboard message with its items nested inside. A download returns a list of these, so each
// message keeps its own device_id and ctime.
struct __TagClipBoardMsgInfo {
  std::string device_id;
  std::vector<__TagClipBoardItem> items;
  int64_t ctime = 0;
  std::string msg_info;
};

// Its leading members are those of __TagClipBoardMsgInfo, in the same order.
struct __TagClipBoardUploadReq {
  std::string device_id;
  std::vector<__TagClipBoardItem> items;
  int64_t ctime = 0;
  std::string msg_info;
  // The one member the upload adds to the record above. __TagClipBoardMsgInfo has no place for it,
  // so a downloaded message cannot tell its source.
  int32_t source = 0;
};
struct __TagClipBoardUploadRsp {
  int32_t retcode = 0;
  std::string retmsg;
  int64_t msg_ctime = 0;
};

struct __TagClipBoardDownloadReq {
  // Same type as server_version in the reply, so the two can be compared without a conversion.
  int64_t local_version = 0;
  std::string device_id;
};
struct __TagClipBoardDownloadRsp {
  int32_t retcode = 0;
  std::string retmsg;
  int64_t server_version = 0;
  // Lists within a list: two messages holding two items and one item give a size() of 2, although
  // three items came.
  std::vector<__TagClipBoardMsgInfo> msg_infos;
};

// A request without members is still a type of its own, which is what selects the command's
// converter and response.
struct __TagClipBoardDeleteReq {};
// The macro ends without a semicolon, so each use supplies it, as a struct definition would.
TAVLEN_KERNEL_EMPTY_RSP(__TagClipBoardDeleteRsp);

// ---- update version (203002) --------------------------------------------------------------

struct __TagAutoUpdateGetUpdateVersionReq {
  bool auto_update = false;
  bool jail_break = false;
  std::string dev_os;
};
struct __TagAutoUpdateGetUpdateVersionRsp {
  int32_t retcode = 0;
  std::string retmsg;
  // Unsigned, unlike the clipboard's server_version. Comparing it with a negative int64_t would
  // turn the negative value into a huge one.
  uint64_t server_version = 0;
  std::string version_name;
  std::string version_desc;
  // 64 bits wide, since an int32_t could not hold a size of 2147483648 bytes (2 GiB) or more.
  int64_t file_size = 0;
  std::string file_md5;
  std::string save_filename;
  std::string download_url;
  int32_t update_type = 0;
  bool is_show_progress = false;
  bool is_show_dialog = false;
  bool is_force_kill = false;
  std::string process_name;
};

// ---- configuration (207000, 207001, 207002) -----------------------------------------------

// CCloudConfigItem: common/CloudRecords.h.

struct CConfigGetReq {};
// Defaults are the schema's, what a reply without the group reads as.
struct CConfigGetRsp {
  // Together with the defaults below this makes a default-constructed value a usable
  // configuration: it reads the same as a successful reply that left out every group.
  int32_t retcode = 0;
  std::string retmsg;
  // user_info
  bool is_stained = true;
  std::string help_url;
  // Several defaults here are true or non-zero. Clearing the struct to zero bytes, or resetting
  // members to false and 0, would therefore change settings; assign a fresh CConfigGetRsp instead.
  bool hide_activity = true;
  // uploader_parameter
  uint32_t max_retry_count = 6;
  uint32_t max_svr_retry_count = 6;
  uint32_t clear_retries_size = 131072;
  uint32_t rollback_base_time = 1000;
  uint32_t max_nvt = 30000;
  uint32_t max_stb = 1024;
  uint32_t cal_nvt_interval = 5000;
  // The timeouts come in pairs by network, and the mobile value is 20000 higher in both: 45000
  // against 25000 for connecting, 30000 against 10000 for reading. Choose the network first, then
  // take both values from that side.
  uint32_t conn_timeout_on_wifi = 25000;
  uint32_t conn_timeout_on_mobile = 45000;
  uint32_t read_timeout_on_wifi = 10000;
  uint32_t read_timeout_on_mobile = 30000;
  // share_path
  bool yomo_flag = true;
  // The defaults in this group are mixed, so the flags cannot be reset as a block; this one and
  // other_flag start false, the other three true.
  bool kyxapp_flag = false;
  bool kyxapp_friend_flag = true;
  bool plaza_flag = true;
  bool other_flag = false;
  // client_param_flag
  bool feedback_flag = false;
  // document_processor
  std::string supported_ext;
  // 52428800 is 50 * 1024 * 1024, that is 50 MiB when counted in bytes.
  int64_t max_file_size = 52428800;
  // A lower bound of 0 excludes nothing, not even an empty file.
  int64_t min_file_size = 0;
  // upload_client_log_info
  int64_t time_stamp = 0;
  uint32_t log_type = 0;
  // key_value_info
  std::vector<CCloudConfigItem> items;
};

struct CCloudConfigGetReq {
  // The same element type as in the reply and in CCloudConfigSetReq, so items that were read can
  // be changed and handed to a set without conversion.
  std::vector<CCloudConfigItem> items;
};
struct CCloudConfigGetRsp {
  int32_t retcode = 0;
  std::string retmsg;
  std::vector<CCloudConfigItem> items;
};

struct CCloudConfigSetReq {
  // The answer to a set has no items, so a caller that needs the stored values has to ask for them
  // with a get.
  std::vector<CCloudConfigItem> items;
};
TAVLEN_KERNEL_EMPTY_RSP(CCloudConfigSetRsp);

// ---- sync status report (244320) ----------------------------------------------------------

struct CPatchResult {
  int32_t errcode = 0;
  int32_t count = 0;
  // A report that is packed and read back loses this text, so errcode and count must say enough by
  // themselves.
  std::string msg;  // not sent
};

struct CSyncBoxStatusReportReq {
  int32_t scanning_time = 0;
  int32_t total_dir_count = 0;
  int32_t total_file_count = 0;
  int32_t sync_stage = 0;
  int32_t sync_errcode = 0;
  std::string sync_msg;  // not sent
  bool is_manual = false;
  bool is_retry = false;
  // Allows several codes, each with its own count, beside the single sync_errcode of the whole
  // report.
  std::vector<CPatchResult> patch_result_list;
  bool has_first_scan = false;
  bool has_sync_result = false;
};
TAVLEN_KERNEL_EMPTY_RSP(CSyncBoxStatusReportRsp);

}  // namespace NetAPI

namespace tavlen {

namespace mobox {

// 2204
struct __tag_user_timestamp_get_req {};
struct __tag_user_timestamp_get_rsp {
  int32_t retcode = 0;
  std::string retmsg;
  uint64_t user_mtime = 0;
  // The three totals are separate values from the reply; nothing here keeps this one equal to
  // dir_total plus file_total.
  uint64_t file_dir_total = 0;
  uint64_t user_used_space = 0;
  uint64_t dir_total = 0;
  uint64_t file_total = 0;
  // Both space counters are unsigned, so compare them before subtracting: a total of 5 minus a
  // used space of 6 wraps to 18446744073709551615.
  uint64_t user_total_space = 0;
};

// 2630
struct __tag_sync_dir_create_req {};
// __tag_sync_dir_create_rsp: common/CloudRecords.h.

// 245314: storage credentials.  secret_key and access_token are secrets: never logged.
struct __tag_get_stash_info_req {
  int32_t upload_type = 0;
};
struct __tag_get_stash_info_rsp {
  int32_t retcode = 0;
  std::string retmsg;
  std::string secrect_id;
  // The rule against logging also covers a dump of the whole response; log harmless members such
  // as region by name.
  std::string secret_key;
  std::string access_token;
  std::string region;
  std::string bucket_name;
  std::string path;
};

// Declared only.
struct __tag_file_batch_query_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_file_batch_query_rsp);
struct __tag_dir_recur_timestamp_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_dir_recur_timestamp_rsp);
struct __tag_dir_query_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_dir_query_rsp);
struct __tag_dir_inc_list_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_dir_inc_list_rsp);
struct __tag_user_config_get_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_user_config_get_rsp);
struct __tag_file_upload_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_file_upload_rsp);
struct __tag_file_continue_upload_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_file_continue_upload_rsp);
struct __tag_file_overwrite_upload_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_file_overwrite_upload_rsp);
struct __tag_file_batch_download_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_file_batch_download_rsp);
struct __tag_dir_file_delete_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_dir_file_delete_rsp);
struct __tag_file_copy_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_file_copy_rsp);
struct __tag_file_rename_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_file_rename_rsp);
struct __tag_dir_create_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_dir_create_rsp);
struct __tag_dir_rename_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_dir_rename_rsp);
struct __tag_dir_file_move_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_dir_file_move_rsp);

}  // namespace mobox

namespace pwd {

// 11005
struct __tag_pwd_verify_req {
  std::string pwd_md5;
  std::string cs_sig;
};
struct __tag_pwd_verify_rsp {
  int32_t retcode = 0;
  std::string retmsg;
  // A separate string from the cs_sig of the request, which keeps the value that was sent.
  std::string cs_sig;
};

// Declared only.
struct __tag_pwd_query_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_pwd_query_rsp);
struct __tag_pwd_add_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_pwd_add_rsp);
struct __tag_pwd_delete_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_pwd_delete_rsp);
struct __tag_pwd_modify_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_pwd_modify_rsp);

}  // namespace pwd

namespace share {

// Declared only; the schemas have no messages for them.
struct __tag_tavlen_share_add_v2_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_tavlen_share_add_v2_rsp);
struct __tag_tavlen_share_delete_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_tavlen_share_delete_rsp);
struct __tag_tavlen_share_list_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_tavlen_share_list_rsp);
struct __tag_tavlen_share_clear_req {};
TAVLEN_KERNEL_EMPTY_RSP(__tag_tavlen_share_clear_rsp);

}  // namespace share

namespace kyx_openid_proxy {

// 243102: the ticket is a secret, never logged.
struct __TagKyxLoginTicketGetReq {
  std::string openid;
  // Unsigned here, but the uin of the report tables in namespace mozz is int64_t; a value above
  // 9223372036854775807 would not carry over.
  uint64_t uin = 0;
};
struct __TagKyxLoginTicketGetRsp {
  int32_t retcode = 0;
  std::string retmsg;
  std::string ticket;
  int32_t key_type = 0;
};

}  // namespace kyx_openid_proxy

namespace act {

// 17001
struct __tag_tavlen_act_get_activity_req {
  // The get_ flags start false, so a caller turns on each part it wants. The ids are independent:
  // setting bar_id does not set get_yellow_bar.
  bool get_yellow_bar = false;
  bool get_activity = false;
  bool get_top1 = false;
  int64_t bar_id = 0;
  int64_t act_id = 0;
  bool get_bell = false;
  int64_t bell_id = 0;
};

struct __tag_yellow_bar_item {
  int64_t bar_id = 0;
  std::string bar_text;
  std::string bar_go_url;
  // Nothing here checks that start_time comes before end_time, and both are 0 in an item that was
  // not filled.
  int64_t start_time = 0;
  int64_t end_time = 0;
  std::string bar_resource_url;
  // Signed, so a colour that uses the top bit reads as negative: 0xFF000000 becomes -16777216.
  // Convert to uint32_t before shifting channels out.
  int32_t normal_color = 0;
  int32_t hover_color = 0;
  std::string bar_icon_url;
  std::string bar_title;
};

struct __tag_activity_item {
  int64_t act_id = 0;
  int32_t act_type = 0;
  int64_t start_time = 0;
  int64_t end_time = 0;
  std::string resource_url;
  std::string go_url;
  std::string act_text;
  std::string go_text;
  int32_t icon_pos_x = 0;
  int32_t icon_pos_y = 0;
  int32_t close_button_pos_x = 0;
  int32_t close_button_pos_y = 0;
  std::string act_title;
  int64_t interval_time = 0;
  std::string window_title;
  // Width and height are 0 until filled, so a window sized from a default item would have no area.
  int32_t window_width = 0;
  int32_t window_height = 0;
};

struct __tag_bell_item {
  int64_t bell_id = 0;
  std::string bell_text;
  std::string bell_go_url;
  int64_t start_time = 0;
  int64_t end_time = 0;
  std::string bell_resource_url;
};

struct __tag_tavlen_act_get_activity_rsp {
  int32_t retcode = 0;
  std::string retmsg;
  std::vector<__tag_yellow_bar_item> bar_items;
  std::vector<__tag_activity_item> act_items;
  // Belongs to the reply and not to an item, so it can be read even when act_items is empty.
  std::string default_act_url;
  std::vector<__tag_bell_item> bell_items;
};

// 17003
struct __tag_user_feedback_req {
  std::string feedback;
  std::string info;
  std::string title;
};
struct __tag_user_feedback_rsp {
  int32_t retcode = 0;
  std::string retmsg;
  // Distinct from retmsg, which the command templates fill; this text is part of the answer's own
  // payload.
  std::string err_msg;
};

// 17081: the outcome comes after the notion.
struct __tag_act_get_notion_req {};
struct __tag_act_get_notion_rsp {
  int32_t popup_act_id = 0;
  bool need_popup = false;
  std::string popup_url;
  int32_t bar_act_id = 0;
  std::string text;
  std::string button_text;
  std::string url;
  // An initializer list that begins with retcode and retmsg, as suits the other responses, would
  // hit popup_act_id and need_popup here. Set the outcome by name.
  int32_t retcode = 0;
  std::string retmsg;
};

// 17082
struct __tag_act_close_yellow_bar_req {
  // 32 bits like bar_act_id above, whereas act_id of an activity item has 64; an id of 5000000000
  // fits only the latter.
  int32_t act_id = 0;
};
TAVLEN_KERNEL_EMPTY_RSP(__tag_act_close_yellow_bar_rsp);

}  // namespace act

namespace mozz {

// 15012: report tables.  Items keep their message's fields in declaration order.
struct __TagMozzProxyTable39Item {
  // Each name needs its own "= 0": an initializer applies to one declarator, so "int64_t a, b = 0"
  // would leave a undefined.
  int64_t uin = 0, app_id = 0, channel_id = 0, platform = 0;
  std::string platform_version, dev_id, tavlen_version;
  int64_t net_type = 0, intext_1 = 0, intext_2 = 0, intext_3 = 0;
  // The suffix numbers run on across both kinds of column: integers 1 to 3, then texts 4 to 6.
  std::string stringext_4, stringext_5, stringext_6, web_referer;
};

struct __TagMozzProxyTable40Item {
  // net_type stands before platform here but after tavlen_version in table 39, so code that fills
  // items by position cannot be shared between the tables.
  int64_t uin = 0, app_id = 0, channel_id = 0, net_type = 0, platform = 0;
  std::string platform_version, dev_id, tavlen_version;
  int64_t actiontype_id = 0, subactiontype_id = 0, thractiontype_id = 0;
  int64_t intext_1 = 0, intext_2 = 0, intext_3 = 0;
  std::string stringext_4, stringext_5, stringext_6, web_referer;
};

struct __TagMozzProxyTable41Item {
  int64_t uin = 0, app_id = 0, channel_id = 0, module_id = 0, platform = 0;
  std::string platform_version, dev_id, tavlen_version;
  int64_t actiontype_id = 0, subactiontype_id = 0, thractiontype_id = 0, item_type = 0,
          result_flag = 0, secondupload_flag = 0;
  std::string batch_id, package_id;
  int64_t net_type = 0;
  std::string file_name, file_extension, file_id;
  int64_t file_speed = 0, file_size = 0;
  std::string file_info;
  int64_t thirdparty_result = 0, op_time = 0;
  // Table 41 has four blocks of six numbered columns: integers 1 to 6, texts 7 to 12, integers 13
  // to 18, texts 19 to 24. So intext_4 exists here, while in tables 39 and 40 number 4 is a text.
  int64_t intext_1 = 0, intext_2 = 0, intext_3 = 0, intext_4 = 0, intext_5 = 0, intext_6 = 0;
  std::string stringext_7, stringext_8, stringext_9, stringext_10, stringext_11, stringext_12;
  int64_t intext_13 = 0, intext_14 = 0, intext_15 = 0, intext_16 = 0, intext_17 = 0, intext_18 = 0;
  std::string stringext_19, stringext_20, stringext_21, stringext_22, stringext_23, stringext_24;
  std::string web_referer;
};

struct __TagJztInfoItem {
  int64_t uin = 0;
  std::string device, releaseversion, deviceinfo;
  int64_t commandid = 0, resultcode = 0, net_type = 0, file_speed = 0, file_size = 0, stime = 0,
          tmcost = 0, reqsize = 0, rspsize = 0;
  std::string detail;
};

struct __TagMozzProxyTable39Req {
  // Given once for the request and valid for its whole list; the items have no such member.
  int32_t mozz_proxy_id = 0;
  std::vector<__TagMozzProxyTable39Item> items;
};
struct __TagMozzProxyTable40Req {
  int32_t mozz_proxy_id = 0;
  std::vector<__TagMozzProxyTable40Item> items;
};
struct __TagMozzProxyTable41Req {
  int32_t mozz_proxy_id = 0;
  std::vector<__TagMozzProxyTable41Item> items;
};
TAVLEN_KERNEL_EMPTY_RSP(__TagMozzProxyTable39Rsp);
TAVLEN_KERNEL_EMPTY_RSP(__TagMozzProxyTable40Rsp);
TAVLEN_KERNEL_EMPTY_RSP(__TagMozzProxyTable41Rsp);

// Bundles the three table requests by value, each with its own mozz_proxy_id. A table with nothing
// to report is still a member, with an empty list and id 0.
struct __TagMozzProxyClientReq {
  __TagMozzProxyTable39Req table39;
  __TagMozzProxyTable40Req table40;
  __TagMozzProxyTable41Req table41;
  std::vector<__TagJztInfoItem> jzt_info;
};
// One outcome for the whole bundle, so a failure does not tell which table caused it.
TAVLEN_KERNEL_EMPTY_RSP(__TagMozzProxyClientRsp);

}  // namespace mozz

}  // namespace tavlen
