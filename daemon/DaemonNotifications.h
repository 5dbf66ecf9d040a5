#pragma once
// The two notifications only the daemon program sends (the hidden dialog's test buttons), with
// their converters in both directions; the progress notification 23205 is the sync service's
// (ipc/IpcStructs.h).
//
//   23206  CNotifyNewsToMainFrameReq   a news line for the main window
//   23210  CNotifyShowBubbleTipReq     a bubble tip (time_out starts at 3000)
#include <cstdint>
#include <string>

#include "ipc/IpcStructs.h"
#include "ipc_message.pb.h"

namespace ipc {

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

int PackReqBody(const CNotifyNewsToMainFrameReq& req, MsgBody* body);
int UnpackReqBody(CNotifyNewsToMainFrameReq& req, const MsgBody& body);
int PackRspBody(const CNotifyNewsToMainFrameRsp& rsp, MsgBody* body);
int UnpackRspBody(CNotifyNewsToMainFrameRsp& rsp, const MsgHead& head, const MsgBody& body);

int PackReqBody(const CNotifyShowBubbleTipReq& req, MsgBody* body);
int UnpackReqBody(CNotifyShowBubbleTipReq& req, const MsgBody& body);
int PackRspBody(const CNotifyShowBubbleTipRsp& rsp, MsgBody* body);
int UnpackRspBody(CNotifyShowBubbleTipRsp& rsp, const MsgHead& head, const MsgBody& body);

}  // namespace ipc
