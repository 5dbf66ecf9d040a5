#pragma once
// The structures of the daemon-channel requests that only the server command library serves,
// and of its two notifications (23207, 23217).  The other served requests use the server
// commands' structures (ServerStructs.h).  Every response starts with retcode and retmsg, which
// travel in the reply's head, never in its body.
#include <cstdint>
#include <string>

#include "ipc/ServerStructs.h"
#include "ipc/IpcStructs.h"

namespace ipc {

// 22202.  st and st_key are the account's signature ticket: never logged.
struct CLyrnLoginReq {
  uint32_t login_type = 0;  // 1 ticket login of a messenger account, 2 chat-platform login
  uint64_t uin = 0;
  std::string open_id;
  std::string nick_name;
  std::string st;
  std::string st_key;
  uint32_t auto_login_type = 0;
};
// refresh_token and access_token are secrets: never logged.
struct CLyrnLoginRsp {
  int32_t retcode = 0;
  std::string retmsg;
  uint64_t uin = 0;
  std::string nick_name;
  std::string open_id;
  std::string refresh_token;
  std::string access_token;
};

// 22203
struct CSecondPswQueryReq {};
struct CSecondPswQueryRsp {
  int32_t retcode = 0;
  std::string retmsg;
  bool pwd_open = false;
};

// 22204
struct CSecondPswVerifyReq {
  std::string pwd_md5;
};
struct CSecondPswVerifyRsp {
  int32_t retcode = 0;
  std::string retmsg;
};

// 22205 (answered with tavlen::mobox::__tag_user_info_get_rsp)
struct CUserInfoGetReq {
  bool auto_create_user = true;
  bool is_get_tavlen_flag = true;
};

// 22207
struct CSignatureUpdateReq {
  std::string st;
  std::string st_key;
};
struct CSignatureUpdateRsp {
  int32_t retcode = 0;
  std::string retmsg;
};

// 22220
struct CDeviceArrivalReq {
  uint32_t action = 0;
  uint64_t mask = 0;
};
struct CDeviceArrivalRsp {
  int32_t retcode = 0;
  std::string retmsg;
};

// 22222
struct CKyxLoginTicketGetReq {
  std::string openid;
  uint64_t uin = 0;
};
struct CKyxLoginTicketGetRsp {
  int32_t retcode = 0;
  std::string retmsg;
  std::string ticket;
  int32_t key_type = 0;
};

// 22224: the update question and its answer travel as the server command's own structures.
using CAutoUpdateGetUpdateVersionReq = NetAPI::__TagAutoUpdateGetUpdateVersionReq;
using CAutoUpdateGetUpdateVersionRsp = NetAPI::__TagAutoUpdateGetUpdateVersionRsp;

// 22229
struct CUserFeedBackReq {
  std::string feedback;
  std::string info;
  std::string title;
};
struct CUserFeedBackRsp {
  int32_t retcode = 0;
  std::string retmsg;
};

// 22230
struct CCheckAliveReq {};
struct CCheckAliveRsp {
  int32_t retcode = 0;
  std::string retmsg;
  int32_t status = 0;
};

// 23207, to the UI
struct CNotifyMessageReq {
  int32_t err_code = 0;
  std::string err_msg;
  bool need_reply = false;
  std::string type;
};
struct CNotifyMessageRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

// 23217, to the UI
struct CNotifyUserSpaceInfoReq {
  uint64_t user_mtime = 0;
  uint64_t file_dir_total = 0;
  uint64_t user_used_space = 0;
  uint64_t dir_total = 0;
  uint64_t file_total = 0;
  uint64_t user_total_space = 0;
};
struct CNotifyUserSpaceInfoRsp {
  int32_t retcode = kRetNotAnswered;
  std::string retmsg;
};

}  // namespace ipc
