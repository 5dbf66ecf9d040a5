#pragma once
// Server request and response body converters: one BuildServerReqBody and one
// ParseServerRspBody per server command in use, overloaded on the structure type.
//
//   BuildServerReqBody(body, request)   request -> extension <id> of body.ReqMsg_body
//   ParseServerRspBody(body, &response) extension <id> of body.RspMsg_body -> response
//
// A builder sets every mapped field (present on the wire even when zero or empty).  A parser
// copies every mapped field whatever its presence, so a missing field or extension reads as the
// schema default; it never writes retcode and retmsg (the command template does), except the
// directory listing, whose first entry carries its own retcode.  All return 0.
//
// 17081 has no builder (no extension is sent); 15012 and 17082 have no parser.  The templates
// (MoboxCommand.h) find the overloads through ConverterTraits below.
#include <type_traits>

#include "ipc/ServerStructs.h"
#include "TavlenKernel/kernel_export.h"

namespace tavlen {
class MsgBody;
}

namespace VurUrar {

#define TAVLEN_KERNEL_SERVER_PAIR(Req, Rsp)                                               \
  TAVLEN_KERNEL_EXPORT int BuildServerReqBody(tavlen::MsgBody& body, const Req& request); \
  TAVLEN_KERNEL_EXPORT int ParseServerRspBody(tavlen::MsgBody& body, Rsp* response);

TAVLEN_KERNEL_SERVER_PAIR(tavlen::mobox::__tag_user_info_get_req,
                          tavlen::mobox::__tag_user_info_get_rsp)
TAVLEN_KERNEL_SERVER_PAIR(tavlen::mobox::__tag_user_timestamp_get_req,
                          tavlen::mobox::__tag_user_timestamp_get_rsp)
TAVLEN_KERNEL_SERVER_PAIR(tavlen::mobox::__tag_dir_list_req, tavlen::mobox::__tag_dir_list_rsp)
TAVLEN_KERNEL_SERVER_PAIR(tavlen::mobox::__tag_sync_dir_create_req,
                          tavlen::mobox::__tag_sync_dir_create_rsp)
TAVLEN_KERNEL_SERVER_PAIR(tavlen::mobox::__tag_get_stash_info_req,
                          tavlen::mobox::__tag_get_stash_info_rsp)
TAVLEN_KERNEL_SERVER_PAIR(tavlen::pwd::__tag_pwd_verify_req, tavlen::pwd::__tag_pwd_verify_rsp)
TAVLEN_KERNEL_SERVER_PAIR(NetAPI::__TagClipBoardUploadReq, NetAPI::__TagClipBoardUploadRsp)
TAVLEN_KERNEL_SERVER_PAIR(NetAPI::__TagClipBoardDownloadReq, NetAPI::__TagClipBoardDownloadRsp)
TAVLEN_KERNEL_SERVER_PAIR(tavlen::act::__tag_tavlen_act_get_activity_req,
                          tavlen::act::__tag_tavlen_act_get_activity_rsp)
TAVLEN_KERNEL_SERVER_PAIR(tavlen::act::__tag_user_feedback_req,
                          tavlen::act::__tag_user_feedback_rsp)
TAVLEN_KERNEL_SERVER_PAIR(NetAPI::__TagAutoUpdateGetUpdateVersionReq,
                          NetAPI::__TagAutoUpdateGetUpdateVersionRsp)
TAVLEN_KERNEL_SERVER_PAIR(NetAPI::CConfigGetReq, NetAPI::CConfigGetRsp)
TAVLEN_KERNEL_SERVER_PAIR(NetAPI::CCloudConfigGetReq, NetAPI::CCloudConfigGetRsp)
TAVLEN_KERNEL_SERVER_PAIR(NetAPI::CCloudConfigSetReq, NetAPI::CCloudConfigSetRsp)
TAVLEN_KERNEL_SERVER_PAIR(tavlen::kyx_openid_proxy::__TagKyxLoginTicketGetReq,
                          tavlen::kyx_openid_proxy::__TagKyxLoginTicketGetRsp)
TAVLEN_KERNEL_SERVER_PAIR(NetAPI::CSyncBoxStatusReportReq, NetAPI::CSyncBoxStatusReportRsp)
#undef TAVLEN_KERNEL_SERVER_PAIR

TAVLEN_KERNEL_EXPORT int BuildServerReqBody(tavlen::MsgBody& body,
                                            const tavlen::mozz::__TagMozzProxyClientReq& request);
TAVLEN_KERNEL_EXPORT int BuildServerReqBody(
    tavlen::MsgBody& body, const tavlen::act::__tag_act_close_yellow_bar_req& request);
TAVLEN_KERNEL_EXPORT int ParseServerRspBody(tavlen::MsgBody& body,
                                            tavlen::act::__tag_act_get_notion_rsp* response);

// Whether a command's request has a builder and its response a parser.
template <typename Req>
struct HasServerReqBuilder : std::true_type {};
template <>
struct HasServerReqBuilder<tavlen::act::__tag_act_get_notion_req> : std::false_type {};
template <typename Rsp>
struct HasServerRspParser : std::true_type {};
template <>
struct HasServerRspParser<tavlen::mozz::__TagMozzProxyClientRsp> : std::false_type {};
template <>
struct HasServerRspParser<tavlen::act::__tag_act_close_yellow_bar_rsp> : std::false_type {};

}  // namespace VurUrar
