#pragma once
// Records of the service's replies that the configuration centre keeps and the server command
// service fills: the user-information reply, the sync-folder creation reply and the cloud
// configuration item.  Plain structures; copying copies every member.
#include <cstdint>
#include <string>

namespace tavlen {
namespace mobox {

struct __tag_file_max_info {
  uint32_t max_dir_layer_number = 10;
  uint64_t max_index_number = 0;
  uint64_t max_single_file_size = 0;
  uint32_t max_index_number_per_level = 0;
  uint32_t max_filename_length = 0;
  uint32_t max_dir_name_length = 0;
};

struct __tag_user_info {
  int64_t server_time = 0;
  uint64_t user_ctime = 0;
  uint64_t user_mtime = 0;
  uint64_t index_number = 0;
  uint64_t used_space = 0;
  std::string root_dir_key;  // bytes
  std::string main_dir_key;  // bytes
  uint64_t total_space = 0;
  uint64_t dir_total = 0;
  uint64_t file_total = 0;
  bool is_pwd_open = false;
  bool is_new_user = false;
  std::string nick_name;     // UTF-8
  std::string head_img_url;  // UTF-8
};

struct __tag_batch_max_info {
  uint32_t max_batch_dir_delete_number = 0;
  uint32_t max_batch_file_delete_number = 0;
  uint32_t max_batch_dir_move_number = 0;
  uint32_t max_batch_file_move_number = 0;
  uint32_t max_batch_dir_package_download_number = 0;
  uint32_t max_batch_file_package_download_number = 0;
  uint32_t max_batch_file_download_number = 0;
  uint32_t max_batch_file_copy_number = 0;
};

struct __tag_tavlen_vip_info {
  bool tavlen_vip = false;
  bool old_tavlen_vip = false;
  bool old_super_vip = false;
  bool is_post_pay = false;
  bool vip_iap_auto_pay = false;
  bool super_vip_iap_auto_pay = false;
  bool vip_non_iap_auto_pay = false;
  bool super_vip_non_iap_auto_pay = false;
  uint64_t tavlen_begin_time = 0;
  uint64_t tavlen_end_time = 0;
  uint64_t super_vip_begin_time = 0;
  uint64_t super_vip_end_time = 0;
  std::string tavlen_vip_img_url;
  int32_t super_vip = 0;  // 0 or 1
  int32_t level = 0;
  int32_t current_score = 0;
  int32_t max_score = 0;
  int32_t grow_speed = 0;
};

struct __tag_terminal_info {
  uint32_t max_task_number = 2;
  uint32_t max_linker_number = 1;
  uint32_t max_download_speed = 3;
  uint32_t recycle_valid_period = 0;
  uint64_t change_st_interval = 0;
  uint64_t plugin_switch_flag = 0;
};

struct __tag_clean_info {
  uint32_t user_status = 0;
  uint32_t left_cleaning_days = 0;
};

// Reply of the user-information command (2201), also the answer of the UI's request 22205.
struct __tag_user_info_get_rsp {
  int32_t retcode = -1;
  std::string retmsg;
  __tag_file_max_info file_max_info;
  __tag_user_info user_info;
  __tag_batch_max_info batch_max_info;
  __tag_tavlen_vip_info tavlen_vip_info;
  __tag_terminal_info vip_terminal_info;  // for members of the paid service
  __tag_terminal_info terminal_info;      // for other users
  __tag_clean_info clean_info;
  bool pwd_open = false;
};

// Reply of the sync-folder creation command (2630).
struct __tag_sync_dir_create_rsp {
  int32_t retcode = -1;
  std::string retmsg;
  std::string dir_key;  // bytes
};

}  // namespace mobox
}  // namespace tavlen

namespace NetAPI {

// One value of the cloud configuration.
struct CCloudConfigItem {
  std::string key;
  std::string value;  // UTF-8
  int32_t ret = 0;
  std::string desc;
  int32_t op_type = 0;
  std::string delimiter;
};

}  // namespace NetAPI
