// Server body converters: golden request bytes, the directory listing's records and defaults,
// the user information, the configuration defaults, notices by presence and the status report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/KernelIpcConverters.h"
#include "TavlenKernel/ServerConverters.h"
#include "TavlenKernel/ServerEnvelope.h"
#include "cloud_config_client.pb.h"
#include "data_proxy.pb.h"
#include "ipc_message.pb.h"
#include "mobox.pb.h"
#include "mobox_client.pb.h"
#include "mozz_proxy_client.pb.h"
#include "tavlen_act_client.pb.h"

namespace VurUrar {
namespace {

// Checks the converters between the kernel's plain structures and the drive server's bodies, and
// in places the step on to the UI's IPC bodies. Request tests build a body from a structure and
// compare its serialized bytes, the extension numbers it sets or the presence of single fields.
// Reply tests fill a server message, parse it into a structure and often pack that again for the
// UI, so that a value is followed along the whole relay. Structures are frequently preset with odd
// values before parsing, because whether an absent part is reset or left alone differs from
// message to message.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

template <typename Req>
std::string Built(const Req& req) {
  tavlen::MsgBody body;
  EXPECT_EQ(BuildServerReqBody(body, req), 0);
  // The partial form serializes without insisting on required fields, so a default-constructed
  // request can be compared as well.
  return body.SerializePartialAsString();
}

TEST(ServerRequestBytes, EmptyRequestsCarryOnlyTheirExtensionKey) {
  EXPECT_EQ(Built(tavlen::mobox::__tag_user_timestamp_get_req()),
            Bytes({0x0A, 0x04, 0xE2, 0x89, 0x01, 0x00}));
  EXPECT_EQ(Built(tavlen::mobox::__tag_sync_dir_create_req()),
            Bytes({0x0A, 0x04, 0xB2, 0xA4, 0x01, 0x00}));
  tavlen::MsgBody expiring;
  // This request has no structure of its own; the helper sets the given extension to an empty
  // message.
  AddEmptyRequestExtension(expiring, tavlen::TemporaryFileExpiredInfoGetMsgReq_body);
  EXPECT_EQ(expiring.SerializePartialAsString(), Bytes({0x0A, 0x04, 0xAA, 0xCD, 0x76, 0x00}));
}

// The numbers of the fields and extensions set in a request body.
std::vector<int> SetNumbers(const tavlen::MsgBody& body) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  // ListFields returns only the fields that are set, extensions included, in order of their
  // number, which makes the resulting vector comparable as a whole.
  body.reqmsg_body().GetReflection()->ListFields(body.reqmsg_body(), &fields);
  std::vector<int> numbers;
  for (const auto* f : fields) numbers.push_back(f->number());
  return numbers;
}

template <typename Req>
std::vector<int> NumbersOf(const Req& req) {
  // The request is used as the caller passed it, so a default-constructed one shows what the
  // builder writes without any input.
  tavlen::MsgBody body;
  BuildServerReqBody(body, req);
  return SetNumbers(body);
}

TEST(ServerRequestBytes, EveryCommandWritesExactlyTheExtensionOfItsId) {
  // Comparing with a one-element vector checks two things at once: the right extension is present
  // and no other field was set beside it.
  EXPECT_EQ(NumbersOf(tavlen::mobox::__tag_user_info_get_req()), std::vector<int>{2201});
  EXPECT_EQ(NumbersOf(tavlen::mobox::__tag_user_timestamp_get_req()), std::vector<int>{2204});
  EXPECT_EQ(NumbersOf(tavlen::mobox::__tag_dir_list_req()), std::vector<int>{2209});
  EXPECT_EQ(NumbersOf(tavlen::mobox::__tag_sync_dir_create_req()), std::vector<int>{2630});
  EXPECT_EQ(NumbersOf(tavlen::pwd::__tag_pwd_verify_req()), std::vector<int>{11005});
  EXPECT_EQ(NumbersOf(NetAPI::__TagClipBoardUploadReq()), std::vector<int>{13001});
  EXPECT_EQ(NumbersOf(NetAPI::__TagClipBoardDownloadReq()), std::vector<int>{13002});
  EXPECT_EQ(NumbersOf(tavlen::mozz::__TagMozzProxyClientReq()), std::vector<int>{15012});
  EXPECT_EQ(NumbersOf(tavlen::act::__tag_tavlen_act_get_activity_req()), std::vector<int>{17001});
  EXPECT_EQ(NumbersOf(tavlen::act::__tag_user_feedback_req()), std::vector<int>{17003});
  EXPECT_EQ(NumbersOf(tavlen::act::__tag_act_close_yellow_bar_req()), std::vector<int>{17082});
  EXPECT_EQ(NumbersOf(NetAPI::__TagAutoUpdateGetUpdateVersionReq()), std::vector<int>{203002});
  EXPECT_EQ(NumbersOf(NetAPI::CConfigGetReq()), std::vector<int>{207000});
  EXPECT_EQ(NumbersOf(NetAPI::CCloudConfigGetReq()), std::vector<int>{207001});
  EXPECT_EQ(NumbersOf(NetAPI::CCloudConfigSetReq()), std::vector<int>{207002});
  EXPECT_EQ(NumbersOf(tavlen::kyx_openid_proxy::__TagKyxLoginTicketGetReq()),
            std::vector<int>{243102});
  EXPECT_EQ(NumbersOf(NetAPI::CSyncBoxStatusReportReq()), std::vector<int>{244320});
  EXPECT_EQ(NumbersOf(tavlen::mobox::__tag_get_stash_info_req()), std::vector<int>{245314});
  // The trait is evaluated at compile time and lets code ask whether a builder exists without
  // calling one.
  EXPECT_FALSE(
      HasServerReqBuilder<tavlen::act::__tag_act_get_notion_req>::value);  // 17081 sends none
  EXPECT_EQ(Built(NetAPI::CConfigGetReq()), Bytes({0x0A, 0x04, 0xC2, 0x89, 0x65, 0x00}));
}

TEST(ServerRequestBytes, ADirectoryListingFromADefaultUiRequestAsksForFiveHundredByName) {
  ipc::MsgBody none;
  tavlen::mobox::__tag_dir_list_req req;
  req.count = 7;  // overwritten by the schema default
  // The two converters are chained as in a relayed request: the empty UI body first resets the
  // structure to the UI schema's defaults, then the server body is built from it. The exact bytes
  // also pin down which default values are written out explicitly.
  ipc::UnpackReqBody(req, none);
  EXPECT_EQ(Built(req), Bytes({0x0A, 0x19, 0x8A, 0x8A, 0x01, 0x15, 0x12, 0x13, 0x0A,
                               0x00, 0x18, 0x00, 0x20, 0x00, 0x30, 0x00, 0x38, 0xF4,
                               0x03, 0x40, 0x02, 0x48, 0x00, 0x50, 0x00, 0x62, 0x00}));
}

TEST(ServerRequestBytes, TheUisFolderNameNeverReachesTheServer) {
  tavlen::mobox::__tag_dir_list_req req;
  req.dir_name = "Holidays";
  // Protobuf stores strings verbatim, so a plain search of the serialized bytes would find the
  // name in whatever field it had been put.
  EXPECT_EQ(Built(req).find("Holidays"), std::string::npos);
}

// ---- directory listing -------------------------------------------------------------------

class DirListReply : public testing::Test {
 protected:
  // The name dir_list occurs on two levels: the reply holds a list of entries, and each entry has
  // its own lists of folders and files. This adds one outer entry.
  tavlen::DiskDirListRspItem* Entry() {
    return reply_.mutable_rspmsg_body()
        ->MutableExtension(tavlen::DiskDirBatchListMsgRsp_body)
        ->add_dir_list();
  }
  tavlen::mobox::__tag_dir_list_rsp Parse() {
    tavlen::mobox::__tag_dir_list_rsp rsp;
    // 77 is a marker that the parser overwrites when it reads an entry and leaves when there is
    // none.
    rsp.retcode = 77;
    ParseServerRspBody(reply_, &rsp);
    return rsp;
  }
  // Returns a copy, because the reference given by GetExtension points into a body that ends with
  // this function.
  ipc::IPCDirListMsgRsp Packed(const tavlen::mobox::__tag_dir_list_rsp& rsp) {
    ipc::MsgBody body;
    ipc::PackRspBody(rsp, &body);
    return body.rspmsg_body().GetExtension(ipc::IPCDirListMsgRsp_body);
  }
  tavlen::MsgBody reply_;
};

TEST_F(DirListReply, OnlyTheFirstEntryCounts) {
  auto* first = Entry();
  first->set_retcode(3);
  first->set_total_dir_count(1);
  first->add_dir_list()->set_dir_name("a");
  // The second entry carries a different code and folder; neither may replace or extend what the
  // first one gave.
  auto* second = Entry();
  second->set_retcode(9);
  second->add_dir_list()->set_dir_name("b");
  tavlen::mobox::__tag_dir_list_rsp rsp = Parse();
  EXPECT_EQ(rsp.retcode, 3);
  EXPECT_EQ(rsp.total_dir_count, 1u);
  ASSERT_EQ(rsp.dir_list.size(), 1u);
  EXPECT_EQ(rsp.dir_list.front().dir_name, "a");
}

TEST_F(DirListReply, AnEmptyListLeavesTheStructureAsItWas) {
  // MutableExtension creates the extension without any entry, so the parser finds the message but
  // nothing to read, and 77 stays.
  reply_.mutable_rspmsg_body()->MutableExtension(tavlen::DiskDirBatchListMsgRsp_body);
  EXPECT_EQ(Parse().retcode, 77);
}

TEST_F(DirListReply, FolderExtensionsTravelOnlyWhenGiven) {
  auto* entry = Entry();
  entry->set_retcode(0);
  entry->add_dir_list()->mutable_ext_info()->set_option2(7);
  entry->add_dir_list();  // no ext_info at all
  tavlen::mobox::__tag_dir_list_rsp rsp = Parse();
  const auto& ext = rsp.dir_list.front().ext_info;
  // An option that the server did not send is held as -1, and packing leaves it out; option2 was
  // sent as 7 and goes on to the UI.
  EXPECT_EQ(ext.option1, -1);
  EXPECT_EQ(ext.option2, 7);
  EXPECT_EQ(ext.option3, -1);
  ipc::IPCDirListMsgRsp out = Packed(rsp);
  ASSERT_EQ(out.dir_list_size(), 2);
  EXPECT_TRUE(out.dir_list(0).ext_info().has_option2());
  EXPECT_EQ(out.dir_list(0).ext_info().option2(), 7u);
  EXPECT_FALSE(out.dir_list(0).ext_info().has_option1());
  // The second folder came without extension data, yet its ext_info and the owner record inside
  // are still created for the UI. Only the values are missing, so readers must ask for the owner's
  // number by presence.
  EXPECT_TRUE(out.dir_list(1).has_ext_info());
  EXPECT_TRUE(out.dir_list(1).ext_info().has_ower_info());
  EXPECT_FALSE(out.dir_list(1).ext_info().ower_info().has_owner_uin());
}

TEST_F(DirListReply, FileExtensionsKeepPresenceOfPositionAndTime) {
  auto* entry = Entry();
  entry->set_retcode(0);
  auto* a = entry->add_file_list()->mutable_ext_info();
  // A latitude of 0.0 is a real position, so its presence is kept in a separate flag and not
  // inferred from the value.
  a->set_latitude(0.0);
  // -1 counts as no time at all and is dropped when packing, even though the server set it; the 0
  // of the second file is passed on.
  a->set_take_time(-1);
  auto* b = entry->add_file_list()->mutable_ext_info();
  b->set_take_time(0);
  b->set_backup_flag(true);
  tavlen::mobox::__tag_dir_list_rsp rsp = Parse();
  EXPECT_TRUE(rsp.file_list.front().ext_info.has_latitude);
  EXPECT_FALSE(rsp.file_list.front().ext_info.has_longitude);
  ipc::IPCDirListMsgRsp out = Packed(rsp);
  ASSERT_EQ(out.file_list_size(), 2);
  EXPECT_TRUE(out.file_list(0).ext_info().has_latitude());
  EXPECT_FALSE(out.file_list(0).ext_info().has_longitude());
  EXPECT_FALSE(out.file_list(0).ext_info().has_take_time());
  EXPECT_TRUE(out.file_list(1).ext_info().has_take_time());
  // The backup flag was set in the server's record but is not forwarded to the UI.
  EXPECT_FALSE(out.file_list(1).ext_info().has_backup_flag());
  for (const auto& f : out.file_list()) {
    EXPECT_TRUE(f.has_lib_id());
    EXPECT_EQ(f.video_transcode_state(), 0u);
    EXPECT_FALSE(f.has_star_flag());
  }
}

// ---- user information --------------------------------------------------------------------

TEST(UserInfoReply, ScoresKeepTheirLowBitsAndTheFlagsFollowTheServer) {
  tavlen::MsgBody reply;
  auto* m = reply.mutable_rspmsg_body()->MutableExtension(tavlen::DiskUserInfoGetMsgRsp_body);
  m->mutable_tavlen_vip_info()->set_super_vip(true);
  // The server's scores are 64 bits wide and the structure's 32. 4294967296 is 2 to the power of
  // 32, so its low bits are 0; 2147483648 sets just the top bit of the lower half and reads as
  // INT32_MIN.
  m->mutable_tavlen_vip_info()->mutable_tavlen_vip_level_info()->set_current_score(4294967296LL);
  m->mutable_tavlen_vip_info()->mutable_tavlen_vip_level_info()->set_max_score(2147483648LL);
  m->set_change_st_interval(600);
  m->set_is_pwd_open(true);
  // This is the group for VIP terminals; its 9 must not leak into terminal_info, which the reply
  // lacks and which therefore reads 2 below.
  m->mutable_vip_terminal_info()->set_max_task_number(9);
  tavlen::mobox::__tag_user_info_get_rsp rsp;
  ParseServerRspBody(reply, &rsp);
  EXPECT_EQ(rsp.tavlen_vip_info.super_vip, 1);
  EXPECT_EQ(rsp.tavlen_vip_info.current_score, 0);
  EXPECT_EQ(rsp.tavlen_vip_info.max_score, INT32_MIN);
  EXPECT_TRUE(rsp.pwd_open);
  EXPECT_EQ(rsp.vip_terminal_info.max_task_number, 9u);
  // No terminal_info in the reply: the schema's defaults with the top-level interval.
  EXPECT_EQ(rsp.terminal_info.max_task_number, 2u);
  EXPECT_EQ(rsp.terminal_info.max_linker_number, 1u);
  EXPECT_EQ(rsp.terminal_info.max_download_speed, 2097152u);
  EXPECT_EQ(rsp.terminal_info.change_st_interval, 600u);

  ipc::MsgBody body;
  ipc::PackRspBody(rsp, &body);
  // The answer travels under the control variant's extension, so a reader of the plain user info
  // extension would see nothing.
  EXPECT_FALSE(body.rspmsg_body().HasExtension(ipc::IPCUserInfoGetMsgRsp_body));
  const auto& out = body.rspmsg_body().GetExtension(ipc::IPCControlUserInfoGetMsgRsp_body);
  // The top-level interval of 600 is sent in the disk information too, while the account number is
  // left out there.
  EXPECT_EQ(out.user_disk_info().change_st_interval(), 600u);
  EXPECT_FALSE(out.user_disk_info().has_uin());
  EXPECT_EQ(out.tavlen_vip_info().super_vip(), 1);
  EXPECT_EQ(out.tavlen_vip_info().tavlen_vip_level_info().max_score(), INT32_MIN);
  EXPECT_EQ(out.vip_terminal_info().max_task_number(), 9u);
  EXPECT_EQ(out.terminal_info().max_task_number(), 2u);
}

TEST(UserInfoRequest, EveryFlagIsOnTheWireAndAnEmptyUiRequestAsksForBothDefaults) {
  ipc::MsgBody none;
  ipc::CUserInfoGetReq ui;
  // Preset to the opposite of the default, so that true afterwards proves that unpacking an empty
  // body wrote it.
  ui.auto_create_user = false;
  ipc::UnpackReqBody(ui, none);
  EXPECT_TRUE(ui.auto_create_user);
  EXPECT_TRUE(ui.is_get_tavlen_flag);
  tavlen::MsgBody body;
  BuildServerReqBody(body, tavlen::mobox::__tag_user_info_get_req());
  const auto& m = body.reqmsg_body().GetExtension(tavlen::DiskUserInfoGetMsgReq_body);
  EXPECT_TRUE(m.has_show_migrate_favorites());
  EXPECT_TRUE(m.has_is_get_clean_info());
  // Present and false: the flag is written out even when it is off, so the server need not rely on
  // its own default.
  EXPECT_FALSE(m.is_get_clean_info());
  EXPECT_TRUE(m.is_get_upload_flow_flag());
  EXPECT_FALSE(m.has_local_mac());
}

// ---- configuration, notices, report ------------------------------------------------------

TEST(ConfigReply, MissingGroupsReadAsTheSchemaDefaults) {
  tavlen::MsgBody reply;
  auto* m = reply.mutable_rspmsg_body()->MutableExtension(tavlen::DiskConfigGetMsgRsp_body);
  auto* item = m->mutable_key_value_info()->add_items();
  item->set_key("Synchronize_interval");
  item->set_value("600");
  NetAPI::CConfigGetRsp rsp;
  // These two presets differ from the schema defaults, so the 6 and the true below must have been
  // written by the parser: a missing group resets its fields.
  rsp.max_retry_count = 0;
  rsp.yomo_flag = false;
  ParseServerRspBody(reply, &rsp);
  EXPECT_EQ(rsp.max_retry_count, 6u);
  EXPECT_EQ(rsp.clear_retries_size, 131072u);
  EXPECT_EQ(rsp.read_timeout_on_mobile, 30000u);
  EXPECT_TRUE(rsp.yomo_flag);
  EXPECT_FALSE(rsp.kyxapp_flag);
  EXPECT_EQ(rsp.max_file_size, 52428800);
  ASSERT_EQ(rsp.items.size(), 1u);
  EXPECT_EQ(rsp.items[0].value, "600");
}

TEST(NotionReply, RecordsAreReadOnlyWhenPresent) {
  tavlen::MsgBody reply;
  auto* m = reply.mutable_rspmsg_body()->MutableExtension(tavlen::TavlenActGetNotionMsgRsp_body);
  auto* bar = m->mutable_notion()->mutable_yellow_bar();
  bar->set_act_id(5);
  bar->set_text("t");
  tavlen::act::__tag_act_get_notion_rsp rsp;
  // Here the rule is the reverse of the configuration's: with no popup in the reply, the old popup
  // fields stay. A structure used for a second reply would therefore still carry the earlier
  // popup.
  rsp.popup_act_id = 4;
  rsp.popup_url = "kept";
  ParseServerRspBody(reply, &rsp);
  EXPECT_EQ(rsp.popup_act_id, 4);
  EXPECT_EQ(rsp.popup_url, "kept");
  EXPECT_EQ(rsp.bar_act_id, 5);
  EXPECT_EQ(rsp.text, "t");
}

TEST(StatusReport, GroupsAreSentOnlyWhenFlagged) {
  NetAPI::CSyncBoxStatusReportReq req;
  tavlen::MsgBody none;
  // With neither flag raised the extension is still written, but without the two groups.
  BuildServerReqBody(none, req);
  const auto& empty = none.reqmsg_body().GetExtension(tavlen::SyncBoxStatusReportMsgReq_body);
  EXPECT_FALSE(empty.has_first_scan());
  EXPECT_FALSE(empty.has_sync_result());
  // The flag alone decides whether the group is sent; filling in its fields without raising it
  // would send nothing.
  req.has_sync_result = true;
  req.is_manual = true;
  // The text has no place in the request, which the search of the serialized bytes confirms at the
  // end.
  req.sync_msg = "not sent";
  tavlen::MsgBody body;
  BuildServerReqBody(body, req);
  const auto& m = body.reqmsg_body().GetExtension(tavlen::SyncBoxStatusReportMsgReq_body);
  EXPECT_FALSE(m.has_first_scan());
  ASSERT_TRUE(m.has_sync_result());
  EXPECT_TRUE(m.sync_result().is_munual());
  // Inside a flagged group a field goes out even if the caller never set it.
  EXPECT_TRUE(m.sync_result().has_sync_stage());
  EXPECT_EQ(m.sync_result().patch_result_list_size(), 0);
  EXPECT_EQ(body.SerializePartialAsString().find("not sent"), std::string::npos);
}

TEST(MozzReport, EmptyTablesAreStillSent) {
  tavlen::mozz::__TagMozzProxyClientReq req;
  // Only table40 is filled. Unlike the status report, this builder needs no flags: the other
  // tables and jzt_info are created anyway, and table39 even carries its unset id explicitly.
  req.table40.mozz_proxy_id = 40;
  tavlen::MsgBody body;
  BuildServerReqBody(body, req);
  const auto& m = body.reqmsg_body().GetExtension(tavlen::MozzProxyClientReq_body);
  EXPECT_TRUE(m.has_table39());
  EXPECT_TRUE(m.table39().has_mozz_proxy_id());
  EXPECT_EQ(m.table40().mozz_proxy_id(), 40);
  EXPECT_TRUE(m.has_table41());
  EXPECT_TRUE(m.has_jzt_info());
}

}  // namespace
}  // namespace VurUrar
