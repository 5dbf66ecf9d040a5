#pragma once
// Plain request and response structures of the sync commands and notifications, shared by the
// daemon (which serves the requests and sends the notifications) and the UI library (which
// sends the requests and serves the notifications), and of the quit command.  Members bear the
// names of the message fields they map to (continue_ for the field "continue"); texts are UTF-8.
// Every response begins with its result code and message, which travel in the envelope
// (ipc.MsgHead retcode and retmsg), never in the body; CNotifySyncInterruptRsp keeps them as ret
// and err_msg.  The converters are in IpcConverters.h.
//
// One definition serves both processes; where the two once differed, the wider form is kept:
// a difference entry's size is 64-bit, the partly checked folders are a list (in the order the
// UI sends them), and the interrupt answer carries the UI's two extra members.
#include <cstdint>
#include <string>
#include <vector>

namespace ipc {

// Initial result code of most responses: nothing answered yet.
constexpr int32_t kRetNotAnswered = -1;

// ---- elements -------------------------------------------------------------------------------

struct CItemInfo {
  std::string path_name;
  int32_t type = 0;
  int32_t status = 0;
};

struct CConflictItem {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string sha1;
};

struct ConflictItemPair {
  CConflictItem left;
  CConflictItem right;
};

struct CSyncProgressInfo {
  int64_t curr = 0;
  int64_t total = 0;
  int64_t speed = 0;
  std::string desc;
};

// ---- notifications from the daemon (23201-23220) -----------------------------------------

struct CNotifySyncTaskBeginReq {
  uint64_t sync_sequence = 0;
  uint64_t total_sync_sequence = 0;
};
struct CNotifySyncTaskBeginRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CNotifySyncTaskEndReq {
  int32_t status = 0;
  std::string err_msg;
  uint64_t sync_sequence = 0;
  uint64_t total_sync_sequence = 0;
};
struct CNotifySyncTaskEndRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CNotifySyncStopReq {
  uint64_t has_sync_times = 0;
  uint64_t total_has_sync_times = 0;
};
struct CNotifySyncStopRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CNotifySyncTotalProgressReq {
  uint32_t upload_count = 0;
  uint32_t uploaded_count = 0;
  uint32_t download_count = 0;
  uint32_t downloaded_count = 0;
  std::vector<std::string> curr_upload_file_list;
  std::vector<std::string> curr_download_file_list;
  std::string scan_path;
  uint32_t totalSpeed = 0;
  uint64_t totalSize = 0;
  uint64_t completeSize = 0;
  double scanProgress = 0;
  uint32_t progress_type = 0;
  uint64_t pre_scan_count = 0;
  uint64_t scaned_count = 0;
};
struct CNotifySyncTotalProgressRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CNotifySyncStateReq {
  uint64_t sync_state = 0;
  uint64_t patch_count = 0;
  uint64_t total_file_size = 0;
  int32_t error = 0;
  bool isCanceled = false;
  std::string err_msg;
  std::vector<std::string> errleftDiffPaths;
  std::vector<std::string> errRightDiffPaths;
  std::vector<ConflictItemPair> conflicts;
  int64_t total_disk_size = 0;
};
struct CNotifySyncStateRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CNotifySyncFileInfoReq {
  std::string file_name;
  std::string file_path;
  int32_t type = 0;
  int32_t source = 0;
  int32_t operation = 0;
  int32_t state = 0;
  int32_t error_code = 0;
  std::string error_message;
  CSyncProgressInfo sync_progress_info;
  // The result of a move: its full path before and after it; of a keep-both: the conflict copy.
  std::string moved_from;
  std::string moved_to;
  std::string copy_path;
  // A removal inside a folder the same run removes: the highest such folder (full path); the
  // folder's own removal names itself.  Empty for every other change.
  std::string removed_with;
};
struct CNotifySyncFileInfoRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CNotifyPushReq {
  int32_t push_type = 0;
  int32_t message_type = 0;
  std::string content;
};
struct CNotifyPushRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CNotifySyncInterruptReq {
  struct DiffInfoMsg {
    int32_t diff_type = 0;
    std::string path;
    int64_t size = 0;  // the full size: entries of 2 GiB and more keep their value
    std::string presentPath;
    std::string originalPath;
    int32_t type = 0;
    int32_t option = 0;
    int32_t from = 0;
  };
  int32_t msg_type = 0;
  int32_t err_code = 0;
  std::string err_msg;
  std::vector<DiffInfoMsg> left_diff_info;
  std::vector<DiffInfoMsg> right_diff_info;
  int64_t fluctuated_count = 0;
  int64_t baseline_count = 0;
};
// The exception: the result code is ret, the message err_msg.
struct CNotifySyncInterruptRsp {
  int32_t msg_type = 0;
  int32_t ret = kRetNotAnswered;
  bool continue_ = false;
  std::string err_msg;
};

struct CNotifySubDirInfoReq {
  std::string path_name;
  std::vector<std::string> sub_dirs;
  int32_t sub_file_count = 0;
  bool finish_flag = false;
  int32_t errcode = 0;
  int32_t req_type = 0;
  std::string errMsg;
  std::vector<std::string> extra_dirs;
};
struct CNotifySubDirInfoRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CNotifyPlumaReportReq {
  std::vector<std::string> report_content;
};
struct CNotifyPlumaReportRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 23220: syncing was paused (1) or resumed (0).
struct CNotifySyncPausedReq {
  uint32_t is_sync_paused = 0;
};
struct CNotifySyncPausedRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 23203: no fields.
struct CNotifySyncStartReq {};
struct CNotifySyncStartRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 23206
struct CNotifyNewsToMainFrameReq {
  uint32_t source = 0;
  std::string news;
  std::string full_path;
  uint32_t display_time = 0;
};
struct CNotifyNewsToMainFrameRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 23209: has an event in the UI but no command serves it.
struct CNotifySyncStateChangeReq {
  std::string path;
  std::string local;
  std::string err_msg;
  int32_t state = 0;
  int32_t error = 0;
  int32_t speed = 0;
  int64_t total_size = 0;
  int64_t complete_size = 0;
  int32_t transfer_type = 0;
};

// 23210
struct CNotifyShowBubbleTipReq {
  uint32_t type = 0;
  std::string title;
  std::string info;
  uint32_t time_out = 3000;
};
struct CNotifyShowBubbleTipRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 23211.  refresh_token and access_token are secrets: never logged.
struct CNotifyUpdateKYXLoginInfoReq {
  uint64_t uin = 0;
  std::string nick_name;
  std::string open_id;
  std::string refresh_token;
  std::string access_token;
};
typedef CNotifyUpdateKYXLoginInfoReq CNotifyUpdateKyxLoginInfoReq;
struct CNotifyUpdateKYXLoginInfoRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 23213
struct CNotifySyncTotalSpeedReq {
  uint32_t speed = 0;
  uint64_t totalSize = 0;
  uint64_t completedSize = 0;
};
struct CNotifySyncTotalSpeedRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 23218
struct CNotifySyncConflictReq {
  std::vector<ConflictItemPair> conflict;
};
struct CNotifySyncConflictRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// ---- the controller's commands to the UI (20201-20208) and the UI's notices (21201-21205) --

// 20201.  pwd_md5, st and st_key are secrets: never logged.
struct CLoginReq {
  uint64_t uin = 0;
  std::string nick_name;
  std::string pwd_md5;
  std::string st;
  std::string st_key;
  bool update = false;
};
struct CLoginRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 20202
struct CControlSyncStartReq {
  int64_t sync_count = 0;
};
struct CControlSyncStartRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 20203
struct CControlSyncStopReq {};
struct CControlSyncStopRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 20204
struct CControlHasSyncedReq {};
struct CControlHasSyncedRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
  uint64_t sync_sequence = 0;
  uint64_t total_sync_sequence = 0;
  uint64_t sync_status = 0;
};

// 20205
struct CControlQuitReq {
  bool restart = false;
};
struct CControlQuitRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 20206
struct CControlFetchSubDirPathsReq {
  std::string mainkey;
  std::string path_name;
  int32_t req_type = 0;
};
struct CControlFetchSubDirPathsRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 20207 (answered with tavlen::mobox::__tag_user_info_get_rsp, KernelIpcConverters.h)
struct CControlUserInfoGetReq {
  bool auto_create_user = true;
  bool is_get_tavlen_flag = true;
};

// 20208
struct CControlUserSyncPathChangeReq {};
struct CControlUserSyncPathChangeRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 21201
struct CControlNotifySyncTaskBeginReq {
  uint64_t sync_sequence = 0;
  uint64_t total_sync_sequence = 0;
};
struct CControlNotifySyncTaskBeginRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 21202
struct CControlNotifySyncTaskEndReq {
  uint64_t sync_sequence = 0;
  uint64_t total_sync_sequence = 0;
  int64_t sync_result = 0;
};
struct CControlNotifySyncTaskEndRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 21203
struct CControlNotifySyncStartReq {};
struct CControlNotifySyncStartRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 21204
struct CControlNotifySyncStopReq {
  uint64_t has_sync_times = 0;
  uint64_t total_has_sync_times = 0;
};
struct CControlNotifySyncStopRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 21205: the controller's answer is not read.
struct CControlNotifySubDirInfoReq {
  std::string path_name;
  std::vector<std::string> sub_dirs;
  int32_t sub_file_count = 0;
  bool finish_flag = false;
  int32_t errcode = 0;
  int32_t req_type = 0;
  std::vector<std::string> extra_dirs;
  std::string errMsg;
};
struct CControlNotifySubDirInfoRsp {
  int32_t retcode = 0;
  std::string retmsg;
};

// ---- requests to the daemon (22201-22250) and on the shell channel (24201-24203) ----------

struct CProxyChangeReq {
  uint32_t type = 0;
  std::string url;
  std::string port;
  std::string user;
  std::string psw;
};
struct CProxyChangeRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CSyncStartReq {
  int64_t sync_times = 0;
};
struct CSyncStartRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CSyncStartImmediatelyReq {};
struct CSyncStartImmediatelyRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CSyncPauseReq {};
struct CSyncPauseRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CSyncResumeReq {};
struct CSyncResumeRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CSyncStopReq {
  int32_t option = 0;
};
struct CSyncStopRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CSyncStateGetReq {};
struct CSyncStateGetRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
  uint32_t is_sync_paused = 0;
  uint64_t sync_sequence = 0;  // the running sync's number (as its 23201 gave it), 0 when none
  bool waiting = false;        // the running sync waits for an answer to waiting_interrupt
  CNotifySyncInterruptReq waiting_interrupt;
  // Changes seen in the folder since the last sync began that no sync has taken up yet: how many
  // items, -1 an unknown number, 0 none.
  int64_t changes_waiting = 0;
  // The last sync that ended (0 before the first): its number as its 23202 gave it and its 23208
  // end with the number of items it applied; and how many milliseconds ago the last sync that
  // applied anything ended (the last sync, where none has).
  uint64_t last_run_sequence = 0;
  int64_t last_run_ended_ms_ago = 0;
  CNotifySyncStateReq last_run_end;
  // The folder the daemon syncs, empty before it has one (23208 with state 10 says it changed).
  std::string sync_folder;
  // What the folder's kept files (the files starts set aside) hold, as a line a person reads;
  // empty while they hold nothing.
  std::string kept_note;
  // The same as the tray's balloon says it (23210's text); empty while they hold nothing.
  std::string kept_tip;
};

struct CSyncFilterSetReq {
  std::vector<std::string> no_sync_dir_path;
};
struct CSyncFilterSetRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CSyncPathChangeReq {
  std::string old_sync_path;
  std::string new_sync_path;
  std::string root_dir_key;
  std::string main_dir_key;
};
struct CSyncPathChangeRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CQuitReq {};
struct CQuitRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CSyncTotalProgressGetReq {};
struct CSyncTotalProgressGetRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
  uint32_t upload_count = 0;
  uint32_t uploaded_count = 0;
  uint32_t download_count = 0;
  uint32_t downloaded_count = 0;
  std::vector<std::string> curr_upload_file_list;
  std::vector<std::string> curr_download_file_list;
  uint32_t totalSpeed = 0;
  uint64_t totalSize = 0;
  uint64_t completeSize = 0;
};

struct CIsSyncPausedReq {};
struct CIsSyncPausedRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
  uint32_t is_sync_paused = 0;
};

struct CSyncInterruptResultReq {
  int32_t msgType = 0;
  int32_t reserved_code = 0;  // carried by no message field
  bool continue_ = false;
  std::string reserved_text;  // carried by no message field
};
struct CSyncInterruptResultRsp {
  int32_t retcode = 0;
  std::string retmsg;
};

struct CFetchSubDirPathsReq {
  std::string mainkey;
  std::string path_name;
  int32_t req_type = 0;
};
struct CFetchSubDirPathsRsp {
  int32_t retcode = 0;
  std::string retmsg;
};

struct CFilterPathInfoReq {
  std::vector<std::string> filter_files;
  std::vector<std::string> mid_checked_folders;
  std::string main_key;
  bool new_set_flag = false;
  int32_t synchronize_interval = 3600;
  int32_t fluctuate_rate = 30;
  int32_t fluctuate_count = 30;
  std::string sync_report_strategy;
  std::string retryConfig;
  int32_t upload_limit_size = 104857600;
  int32_t download_limit_size = 104857600;
  std::vector<std::string> wildcards;
  std::string vip_uins;
};
struct CFilterPathInfoRsp {
  int32_t retcode = 0;
  std::string retmsg;
};

struct CResetSyncReq {
  int32_t req_type = 0;
};
struct CResetSyncRsp {
  int32_t retcode = 0;
  std::string retmsg;
};

struct CSyncSettingsReq {
  bool recycle_mode = false;
};
struct CSyncSettingsRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

struct CDeleteHistoryReq {};
struct CDeleteHistoryRsp {
  int32_t retcode = 0;
  std::string retmsg;
};

struct CAdjustTransportTaskReq {
  std::string id;
};
struct CAdjustTransportTaskRsp {
  int32_t retcode = 0;
  std::string retmsg;
};

struct CGetItemStatusReq {
  std::vector<CItemInfo> items;
};
struct CGetItemStatusRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
  std::vector<CItemInfo> items;
};

struct CGetChildrenItemStatusReq {
  std::string path_name;
};
struct CGetChildrenItemStatusRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
  std::vector<CItemInfo> items;
};

struct CGetSyncDirReq {};
struct CGetSyncDirRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
  std::string path_name;
  std::vector<CItemInfo> items;
};

// ---- the result code and message of any response, for the command templates ---------------

// A response keeps them as retcode and retmsg; a structure that names them otherwise
// specialises this (in namespace ipc, before it is used with a command template).
template <typename Rsp>
struct RspHeader {
  static int32_t& Code(Rsp& rsp) { return rsp.retcode; }
  static const std::string& Message(const Rsp& rsp) { return rsp.retmsg; }
};

template <>
struct RspHeader<CNotifySyncInterruptRsp> {
  static int32_t& Code(CNotifySyncInterruptRsp& rsp) { return rsp.ret; }
  static const std::string& Message(const CNotifySyncInterruptRsp& rsp) { return rsp.err_msg; }
};

}  // namespace ipc
