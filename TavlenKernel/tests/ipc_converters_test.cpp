// IPC converters of the served requests and notifications: where each answer is written, which
// records are conditional, what an absent part reads as.
#include <gtest/gtest.h>

#include "ipc/KernelIpcConverters.h"
#include "ipc_common_message.pb.h"
#include "ipc_message.pb.h"

namespace ipc {
namespace {

// Checks how the IPC converters turn plain structures into protobuf bodies and back. The packing
// tests fill a structure, call PackRspBody or PackReqBody and read the extension out of the body;
// the unpacking tests start from a structure or body with known values and look at what was
// changed. Presence, asked through the has_ accessors, counts as much as the value, since a field
// set to its default differs on the wire from an absent one. The tests share no state.
TEST(IpcNotionAnswer, ARecordIsSentOnlyWithItsActId) {
  struct Case {
    int32_t popup, bar;
    bool hasPopup, hasBar;
  } cases[] = {{0, 5, false, true}, {0, 0, false, false}, {3, 0, true, false}, {3, 5, true, true}};
  for (const Case& c : cases) {
    tavlen::act::__tag_act_get_notion_rsp rsp;
    rsp.popup_act_id = c.popup;
    rsp.bar_act_id = c.bar;
    MsgBody body;
    PackRspBody(rsp, &body);
    const auto& m = body.rspmsg_body().GetExtension(IPCActGetNotionMsgRsp_body);
    EXPECT_TRUE(m.has_notion());
    EXPECT_EQ(m.notion().has_popup(), c.hasPopup) << c.popup << "/" << c.bar;
    EXPECT_EQ(m.notion().has_yellow_bar(), c.hasBar) << c.popup << "/" << c.bar;
  }
}

TEST(IpcAnswers, TheYellowBarIsAnsweredAsAnEmptyNotionAndSomeAnswersCarryNoBody) {
  MsgBody closed;
  // The argument's type picks the converter, and this one writes the notion extension, so a reader
  // looking for the close-yellow-bar extension finds nothing.
  PackRspBody(tavlen::act::__tag_act_close_yellow_bar_rsp(), &closed);
  EXPECT_TRUE(closed.rspmsg_body().HasExtension(IPCActGetNotionMsgRsp_body));
  EXPECT_FALSE(closed.rspmsg_body().HasExtension(IPCActCloseYellowBarMsgRsp_body));

  MsgBody verify, signature, device, feedback;
  PackRspBody(CSecondPswVerifyRsp(), &verify);
  PackRspBody(CSignatureUpdateRsp(), &signature);
  PackRspBody(CDeviceArrivalRsp(), &device);
  PackRspBody(CUserFeedBackRsp(), &feedback);
  // The question goes to the outer body: for these two answers not even an empty response
  // container is created.
  EXPECT_FALSE(verify.has_rspmsg_body());
  EXPECT_FALSE(signature.has_rspmsg_body());
  EXPECT_TRUE(device.rspmsg_body().HasExtension(IPCDeviceArrivalMsgRsp_body));
  EXPECT_TRUE(feedback.rspmsg_body().HasExtension(IPCUserFeedBackMsgRsp_body));
}

TEST(IpcRequests, TheReportTableIsReadOnlyWhenPresent) {
  tavlen::mozz::__TagMozzProxyClientReq req;
  // 99 is a marker. It survives unpacking a body without table40, so an absent table leaves the
  // structure's old value in place.
  req.table40.mozz_proxy_id = 99;
  MsgBody none;
  UnpackReqBody(req, none);
  EXPECT_EQ(req.table40.mozz_proxy_id, 99);

  MsgBody body;
  auto* t40 = body.mutable_reqmsg_body()
                  ->MutableExtension(IPCMozzProxyClientMsgReq_body)
                  ->mutable_table40();
  t40->set_mozz_proxy_id(40);
  t40->add_items()->set_dev_id("first");
  t40->add_items()->set_dev_id("second");
  tavlen::mozz::__TagMozzProxyClientReq read;
  UnpackReqBody(read, body);
  EXPECT_EQ(read.table40.mozz_proxy_id, 40);
  ASSERT_EQ(read.table40.items.size(), 2u);
  EXPECT_EQ(read.table40.items[1].dev_id, "second");
}

TEST(IpcRequests, AClipboardUploadWithoutItsRecordReadsEmptyAndKeepsItsSource) {
  NetAPI::__TagClipBoardUploadReq req;
  // Unlike the other fields checked here, the source keeps what the caller put in before
  // unpacking.
  req.source = 4;
  MsgBody none;
  UnpackReqBody(req, none);
  EXPECT_TRUE(req.device_id.empty());
  EXPECT_EQ(req.ctime, 0);
  EXPECT_TRUE(req.items.empty());
  EXPECT_EQ(req.source, 4);
}

TEST(IpcAnswers, TheConfigurationIsSentWholeEvenAtItsDefaults) {
  MsgBody body;
  PackRspBody(NetAPI::CConfigGetRsp(), &body);
  const auto& m = body.rspmsg_body().GetExtension(IPCConfigGetMsgRsp_body);
  EXPECT_TRUE(m.has_user_info() && m.has_uploader_parameter() && m.has_share_path() &&
              m.has_client_param_flag() && m.has_document_processor() &&
              m.has_upload_client_log_info() && m.has_key_value_info());
  // Single fields inside the groups are written explicitly too, although the structure was only
  // default-constructed.
  EXPECT_TRUE(m.share_path().has_kyxapp_flag());
  EXPECT_TRUE(m.uploader_parameter().has_max_retry_count());
}

TEST(IpcAnswers, ClipboardMessagesKeepTheirItemCounts) {
  NetAPI::__TagClipBoardDownloadRsp rsp;
  rsp.msg_infos.resize(2);
  // Only the first message gets items; the second must still arrive as a record of its own, with a
  // count of 0.
  rsp.msg_infos[0].items.resize(3);
  MsgBody body;
  PackRspBody(rsp, &body);
  const auto& m = body.rspmsg_body().GetExtension(IPCClipBoardDownloadMsgRsp_body);
  ASSERT_EQ(m.msg_infos_size(), 2);
  EXPECT_EQ(m.msg_infos(0).items_size(), 3);
  EXPECT_EQ(m.msg_infos(1).items_size(), 0);
}

TEST(IpcNotifications, TheAnswerToAMessageNoticeTakesTheHeadsOutcome) {
  MsgHead head;
  head.set_retcode(3);
  head.set_retmsg("busy");
  CNotifyMessageRsp rsp;
  // The body is empty, so both values can only come from the head.
  UnpackRspBody(rsp, head, MsgBody());
  EXPECT_EQ(rsp.retcode, 3);
  EXPECT_EQ(rsp.retmsg, "busy");

  CNotifyUserSpaceInfoReq space;
  space.user_mtime = 7;
  space.user_total_space = 1000;
  MsgBody out;
  PackReqBody(space, &out);
  const auto& m = out.reqmsg_body().GetExtension(IPCNotifyUserSpaceInfoReq_body);
  EXPECT_EQ(m.user_mtime(), 7u);
  // The test never assigns this total, so its presence shows that it is written unconditionally.
  EXPECT_TRUE(m.has_file_dir_total());
  EXPECT_EQ(m.user_total_space(), 1000u);
}

}  // namespace
}  // namespace ipc
