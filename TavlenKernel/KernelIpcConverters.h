#pragma once
// IPC converters of the server command library, in the four families the command templates
// (ipc/IpcCommandTemplates.h) find by argument-dependent lookup:
//
//   UnpackReqBody(req, body)        extension <id> of body.ReqMsg_body -> request structure
//   PackRspBody(rsp, &body)         response structure -> extension <id> of body.RspMsg_body
//   PackReqBody(req, &body)         notification -> extension <id> of body.ReqMsg_body
//   UnpackRspBody(rsp, head, body)  the UI's answer to a notification
//
// A reader copies every mapped field whatever its presence (a missing body or extension reads as
// the schema default); a writer sets every mapped field.  The response of 22205 is written as
// extension 20207 and that of 22240 as an empty 22239, where the UI reads them.  All return 0.
#include "TavlenKernel/KernelIpcStructs.h"
#include "TavlenKernel/ServerStructs.h"
#include "TavlenKernel/kernel_export.h"

namespace ipc {

class MsgBody;
class MsgHead;

#define TAVLEN_KERNEL_UNPACK(Req) \
  TAVLEN_KERNEL_EXPORT int UnpackReqBody(Req& req, const MsgBody& body);
#define TAVLEN_KERNEL_PACK(Rsp) TAVLEN_KERNEL_EXPORT int PackRspBody(const Rsp& rsp, MsgBody* body);

TAVLEN_KERNEL_UNPACK(CLyrnLoginReq)
TAVLEN_KERNEL_UNPACK(CSecondPswQueryReq)
TAVLEN_KERNEL_UNPACK(CSecondPswVerifyReq)
TAVLEN_KERNEL_UNPACK(CUserInfoGetReq)
TAVLEN_KERNEL_UNPACK(tavlen::mobox::__tag_dir_list_req)
TAVLEN_KERNEL_UNPACK(CSignatureUpdateReq)
TAVLEN_KERNEL_UNPACK(NetAPI::__TagClipBoardUploadReq)
TAVLEN_KERNEL_UNPACK(NetAPI::__TagClipBoardDownloadReq)
TAVLEN_KERNEL_UNPACK(tavlen::act::__tag_tavlen_act_get_activity_req)
TAVLEN_KERNEL_UNPACK(tavlen::mozz::__TagMozzProxyClientReq)
TAVLEN_KERNEL_UNPACK(CDeviceArrivalReq)
TAVLEN_KERNEL_UNPACK(CKyxLoginTicketGetReq)
TAVLEN_KERNEL_UNPACK(CAutoUpdateGetUpdateVersionReq)
TAVLEN_KERNEL_UNPACK(NetAPI::CConfigGetReq)
TAVLEN_KERNEL_UNPACK(tavlen::mobox::__tag_sync_dir_create_req)
TAVLEN_KERNEL_UNPACK(CUserFeedBackReq)
TAVLEN_KERNEL_UNPACK(CCheckAliveReq)
TAVLEN_KERNEL_UNPACK(NetAPI::CCloudConfigSetReq)
TAVLEN_KERNEL_UNPACK(NetAPI::CCloudConfigGetReq)
TAVLEN_KERNEL_UNPACK(tavlen::act::__tag_act_get_notion_req)
TAVLEN_KERNEL_UNPACK(tavlen::act::__tag_act_close_yellow_bar_req)
TAVLEN_KERNEL_UNPACK(tavlen::mobox::__tag_get_stash_info_req)

TAVLEN_KERNEL_PACK(CLyrnLoginRsp)
TAVLEN_KERNEL_PACK(CSecondPswQueryRsp)
TAVLEN_KERNEL_PACK(CSecondPswVerifyRsp)
TAVLEN_KERNEL_PACK(tavlen::mobox::__tag_user_info_get_rsp)
TAVLEN_KERNEL_PACK(tavlen::mobox::__tag_dir_list_rsp)
TAVLEN_KERNEL_PACK(CSignatureUpdateRsp)
TAVLEN_KERNEL_PACK(NetAPI::__TagClipBoardUploadRsp)
TAVLEN_KERNEL_PACK(NetAPI::__TagClipBoardDownloadRsp)
TAVLEN_KERNEL_PACK(tavlen::act::__tag_tavlen_act_get_activity_rsp)
TAVLEN_KERNEL_PACK(tavlen::mozz::__TagMozzProxyClientRsp)
TAVLEN_KERNEL_PACK(CDeviceArrivalRsp)
TAVLEN_KERNEL_PACK(CKyxLoginTicketGetRsp)
TAVLEN_KERNEL_PACK(CAutoUpdateGetUpdateVersionRsp)
TAVLEN_KERNEL_PACK(NetAPI::CConfigGetRsp)
TAVLEN_KERNEL_PACK(tavlen::mobox::__tag_sync_dir_create_rsp)
TAVLEN_KERNEL_PACK(CUserFeedBackRsp)
TAVLEN_KERNEL_PACK(CCheckAliveRsp)
TAVLEN_KERNEL_PACK(NetAPI::CCloudConfigSetRsp)
TAVLEN_KERNEL_PACK(NetAPI::CCloudConfigGetRsp)
TAVLEN_KERNEL_PACK(tavlen::act::__tag_act_get_notion_rsp)
TAVLEN_KERNEL_PACK(tavlen::act::__tag_act_close_yellow_bar_rsp)
TAVLEN_KERNEL_PACK(tavlen::mobox::__tag_get_stash_info_rsp)

#undef TAVLEN_KERNEL_UNPACK
#undef TAVLEN_KERNEL_PACK

TAVLEN_KERNEL_EXPORT int PackReqBody(const CNotifyMessageReq& req, MsgBody* body);
TAVLEN_KERNEL_EXPORT int PackReqBody(const CNotifyUserSpaceInfoReq& req, MsgBody* body);
TAVLEN_KERNEL_EXPORT int UnpackRspBody(CNotifyMessageRsp& rsp, const MsgHead& head,
                                       const MsgBody& body);
TAVLEN_KERNEL_EXPORT int UnpackRspBody(CNotifyUserSpaceInfoRsp& rsp, const MsgHead& head,
                                       const MsgBody& body);

}  // namespace ipc
