/*
 * Carries one directory listing as plain data: a request names a directory and a range of entries,
 * and the response holds counts beside two lists, one of folder records and one of file records.
 * Each record embeds its extended information by value, so copying a response copies everything
 * below it. Nothing here validates or locks, and code that fills a record has to overwrite just
 * the fields it was given.
 */
#pragma once
// The directory listing's structures (UI request 22206, server command 2209).  Folder and file
// records start with defaults that mean "the server did not give this field" (-1, 0 or empty);
// the UI side sends a field only when it differs from its default.  Conversions:
// ServerConverters.h (2209) and KernelIpcConverters.h (22206).
#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace tavlen {
namespace mobox {

struct __tag_dir_list_req {
  std::string dir_key;
  std::string dir_name;  // never sent to the server
  uint32_t get_type = 0;
  uint32_t start = 0;
  // Together with start this bounds one request: the defaults ask for 500 entries from 0, so a
  // larger directory takes several requests.
  uint32_t count = 500;
  uint32_t sort_field = 2;
  bool reverse_order = false;
  bool get_abstract_url = false;
  std::string fullpath_dir_name;
};

struct __tag_dir_ext_info {
  int32_t option1 = -1;
  int32_t option2 = -1;
  int32_t option3 = -1;
  int32_t option4 = -1;
  // An unsigned field cannot hold -1, so 0 stands for absent; a real 0 looks the same as a missing
  // field here, while option1 can carry a true 0.
  uint32_t create_appid = 0;
  std::string client_ipaddr;
  std::string client_version;
  int32_t total_file_num = -1;
  int32_t complete_file_num = -1;
  uint64_t ower_info_uin = 0;
  uint64_t owner_uin = 0;
  std::string owner_nickname;
  uint64_t album_owner_uin = 0;
  std::string album_dir_key;
  std::string batch_id;
  int32_t from_source = -1;
};

struct __tag_dir_item {
  std::string dir_key;
  std::string dir_name;
  int64_t dir_ctime = 0;
  int64_t dir_mtime = 0;
  uint64_t dir_attr = 0;
  __tag_dir_ext_info ext_info;
};

struct __tag_music_detail_item {
  std::string pdir_key;
  std::string file_id;
  std::string singer_name;
  std::string singer_logo;
  std::string special_issue_name;
  std::string special_issue_logo;
};

struct __tag_file_ext_info {
  std::string dev_mac;
  int32_t dev_show_type = -1;
  std::string dev_type;
  std::string dev_name;
  std::string dev_os;
  std::string app_name;
  std::string take_dev_type;
  bool backup_flag = false;  // never sent to the UI
  std::string thumb_url;
  std::string cookie_name;
  std::string cookie_value;
  int32_t ext_status = -1;
  int64_t take_time = -1;
  // The coordinates need these flags because 0 is a valid longitude and latitude, so the value
  // alone cannot show whether it was given.
  bool has_longitude = false;
  bool has_latitude = false;
  double longitude = 0;
  double latitude = 0;
  int32_t group_id = -1;
  int32_t from_source = -1;
  int32_t width = -1;
  int32_t height = -1;
  int64_t org_file_size = -1;
  std::string org_file_sha;
  int32_t orientation = -1;
  std::string singer;
  std::string album;
  __tag_music_detail_item music_detail_info;
  int32_t upload_appid = -1;
  std::string origin_pic_sha;
  int64_t long_time = -1;
  int32_t star_flag = -1;
  int64_t star_time = -1;
  std::string event_id;
  std::string batch_id;
  int32_t number = -1;
  int32_t total_num = -1;
  uint64_t upload_uin = 0;
  uint64_t album_owner_uin = 0;
  int32_t comment_count = -1;
  int32_t like_count = -1;
  std::string upload_uid;
  std::string album_owner_uid;
  std::string upload_nickname;
  std::vector<std::string> comment_user_logo;
  std::string upload_ipaddr;
  std::string client_version;
  std::string copy_ipaddr;
  int32_t copy_appid = -1;
  int32_t overwrite = -1;
  int32_t flag = -1;
  std::string https_url;
  std::string album_md5;
  uint64_t ower_info_uin = 0;
  int64_t file_attr_mtime = -1;
};

struct __tag_file_item {
  std::string file_id;
  int64_t file_ctime = 0;
  int64_t file_size = 0;
  int64_t file_cursize = 0;
  uint64_t file_attr = 0;
  std::string file_sha;
  std::string file_md5;
  uint32_t file_version = 0;
  int64_t file_mtime = 0;
  uint64_t file_attr_mtime = 0;
  std::string filename;
  // Starts at 0 here but at -1 in ext_info, so the two fields of this name need different tests
  // for absence; star_time differs the same way.
  int32_t star_flag = 0;
  int64_t star_time = 0;
  __tag_file_ext_info ext_info;
  int16_t lib_id = 0;
  uint32_t video_transcode_state = 0;
};

struct __tag_dir_list_rsp {
  int32_t retcode = 0;
  std::string retmsg;
  uint32_t total_dir_count = 0;
  uint32_t total_file_count = 0;
  uint32_t hide_dir_count = 0;
  uint32_t hide_file_count = 0;
  uint64_t total_space = 0;
  // List nodes stay put as entries are appended, so a reference to an earlier record remains valid
  // while the response is being filled.
  std::list<__tag_dir_item> dir_list;
  std::list<__tag_file_item> file_list;
  std::string pdir_key;
  bool finish_flag = false;
};

}  // namespace mobox
}  // namespace tavlen
