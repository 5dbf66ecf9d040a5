#pragma once
// IPC converters of the requests that the server command service answers (KernelIpcStructs.h,
// ServerStructs.h) and of its two notifications (23207, 23217), in the four families the command
// templates (IpcCommandTemplates.h) find by argument-dependent lookup:
//
//   daemon                                   UI library
//   served requests    UnpackReqBody          PackReqBody      requests it sends
//                      PackRspBody            UnpackRspBody
//   notifications      PackReqBody            UnpackReqBody    notifications it serves
//                      UnpackRspBody          PackRspBody
//
// A reader copies every mapped field whatever its presence (a missing body or extension reads as
// the schema default); a writer sets every mapped field.  The answer of 22205 is written as
// extension 20207 and read from 22205 or else 20207; that of 22240 is written as an empty 22239.
// The requests 22203 and 22230 are sent without an extension (their messages have no fields).
// Unpacking an answer copies the envelope's retcode and retmsg into the structure (22241 keeps
// its own).  All return 0.
#include "ipc/KernelIpcStructs.h"
#include "ipc/ServerStructs.h"

namespace ipc {

class MsgBody;
class MsgHead;

#define TAVLEN_KERNEL_IPC_CONVERTERS(Req, Rsp)      \
  int PackReqBody(const Req& req, MsgBody* body);   \
  int UnpackReqBody(Req& req, const MsgBody& body); \
  int PackRspBody(const Rsp& rsp, MsgBody* body);   \
  int UnpackRspBody(Rsp& rsp, const MsgHead& head, const MsgBody& body);

TAVLEN_KERNEL_IPC_CONVERTERS(CLyrnLoginReq, CLyrnLoginRsp)                            // 22202
TAVLEN_KERNEL_IPC_CONVERTERS(CSecondPswQueryReq, CSecondPswQueryRsp)                  // 22203
TAVLEN_KERNEL_IPC_CONVERTERS(CSecondPswVerifyReq, CSecondPswVerifyRsp)                // 22204
TAVLEN_KERNEL_IPC_CONVERTERS(CUserInfoGetReq, tavlen::mobox::__tag_user_info_get_rsp)  // 22205
TAVLEN_KERNEL_IPC_CONVERTERS(CSignatureUpdateReq, CSignatureUpdateRsp)                // 22207
TAVLEN_KERNEL_IPC_CONVERTERS(NetAPI::__TagClipBoardUploadReq,
                             NetAPI::__TagClipBoardUploadRsp)  // 22208
TAVLEN_KERNEL_IPC_CONVERTERS(NetAPI::__TagClipBoardDownloadReq,
                             NetAPI::__TagClipBoardDownloadRsp)  // 22209
TAVLEN_KERNEL_IPC_CONVERTERS(tavlen::act::__tag_tavlen_act_get_activity_req,
                             tavlen::act::__tag_tavlen_act_get_activity_rsp)  // 22210
TAVLEN_KERNEL_IPC_CONVERTERS(tavlen::mozz::__TagMozzProxyClientReq,
                             tavlen::mozz::__TagMozzProxyClientRsp)  // 22211
TAVLEN_KERNEL_IPC_CONVERTERS(CDeviceArrivalReq, CDeviceArrivalRsp)              // 22220
TAVLEN_KERNEL_IPC_CONVERTERS(CKyxLoginTicketGetReq, CKyxLoginTicketGetRsp)      // 22222
TAVLEN_KERNEL_IPC_CONVERTERS(CAutoUpdateGetUpdateVersionReq,
                             CAutoUpdateGetUpdateVersionRsp)                     // 22224
TAVLEN_KERNEL_IPC_CONVERTERS(NetAPI::CConfigGetReq, NetAPI::CConfigGetRsp)      // 22227
TAVLEN_KERNEL_IPC_CONVERTERS(tavlen::mobox::__tag_sync_dir_create_req,
                             tavlen::mobox::__tag_sync_dir_create_rsp)  // 22228
TAVLEN_KERNEL_IPC_CONVERTERS(CUserFeedBackReq, CUserFeedBackRsp)                // 22229
TAVLEN_KERNEL_IPC_CONVERTERS(CCheckAliveReq, CCheckAliveRsp)                    // 22230
TAVLEN_KERNEL_IPC_CONVERTERS(NetAPI::CCloudConfigSetReq, NetAPI::CCloudConfigSetRsp)  // 22237
TAVLEN_KERNEL_IPC_CONVERTERS(NetAPI::CCloudConfigGetReq, NetAPI::CCloudConfigGetRsp)  // 22238
TAVLEN_KERNEL_IPC_CONVERTERS(tavlen::act::__tag_act_get_notion_req,
                             tavlen::act::__tag_act_get_notion_rsp)  // 22239
TAVLEN_KERNEL_IPC_CONVERTERS(tavlen::act::__tag_act_close_yellow_bar_req,
                             tavlen::act::__tag_act_close_yellow_bar_rsp)  // 22240
TAVLEN_KERNEL_IPC_CONVERTERS(tavlen::mobox::__tag_get_stash_info_req,
                             tavlen::mobox::__tag_get_stash_info_rsp)  // 22241
TAVLEN_KERNEL_IPC_CONVERTERS(CNotifyMessageReq, CNotifyMessageRsp)              // 23207
TAVLEN_KERNEL_IPC_CONVERTERS(CNotifyUserSpaceInfoReq, CNotifyUserSpaceInfoRsp)  // 23217

#undef TAVLEN_KERNEL_IPC_CONVERTERS

// The directory listing (22206) is answered by the daemon only; the UI does not ask for it.
int UnpackReqBody(tavlen::mobox::__tag_dir_list_req& req, const MsgBody& body);
int PackRspBody(const tavlen::mobox::__tag_dir_list_rsp& rsp, MsgBody* body);

}  // namespace ipc
