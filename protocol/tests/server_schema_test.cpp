// Wire checks of the server protocol schemas: exact bytes of envelopes and command bodies,
// declared defaults, unknown values and numbers, packed input, and the extension registry.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "auto_update_client.pb.h"
#include "clip_board.pb.h"
#include "cloud_config_client.pb.h"
#include "data_proxy.pb.h"
#include "kyx_openid_proxy.pb.h"
#include "mobox.pb.h"
#include "mobox_client.pb.h"
#include "mozz_proxy_client.pb.h"
#include "push_client.pb.h"
#include "pwd.pb.h"
#include "tavlen_act_client.pb.h"
#include "tavlen_common_message.pb.h"
#include "wire_bytes.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

using wiretest::Bytes;
using wiretest::Hex;

// Serializes without the required-field check, so that deliberately incomplete messages, such as
// an empty command body, still give bytes. The check inside is EXPECT and not ASSERT because
// ASSERT macros return without a value and so cannot be used in a function that returns a string.
std::string Wire(const Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializePartialToString(&out));
  return out;
}

using Builder = std::function<std::unique_ptr<Message>()>;

// M cannot be deduced from a lambda argument, since std::function is a different type, so callers
// name the message explicitly, as in Build<ReqMsgBody>(...).
template <class M>
Builder Build(std::function<void(M&)> fill) {
  // The fill function is captured by value because the builder is stored in a table and runs long
  // after this call has returned. A reference to the parameter would dangle by then.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

// One row of the encoding table: a label for failure traces, the way to make the message, and the
// expected serialization as spaced hex text. The pointers refer to string literals, so the row
// owns no text.
struct WireCase {
  const char* name;
  Builder build;
  const char* hex;
};

// Fills the envelope that kWorkedExample spells out. It is a named function rather than a lambda
// in the table because it sets up the bytes that a separate parsing test also reads.
void FillWorkedExample(tavlen::MsgBody& body) {
  tavlen::ExtReqHead* head = body.mutable_reqmsg_body()->mutable_ext_req_head();
  head->set_device_id("d1");
  head->set_device_mac("d1");
  // An explicitly set empty string still counts as present and costs two bytes, 22 00. Leaving
  // this call out would shorten the head from 12 to 10 bytes and change both enclosing lengths.
  head->set_localip("");
  const uint32_t provider = 7;
  head->set_channel_id(provider);
  // Calling MutableExtension is enough to make the command present, even though no field of it is
  // set. It is written as a tag followed by length 0.
  body.mutable_reqmsg_body()->MutableExtension(tavlen::DiskUserTimeStampGetMsgReq_body);
}

// Read from outside in: 0a 12 opens the request body of 18 bytes, and 0a 0c opens its head of 12
// bytes. The head holds fields 1, 2, 4 and 7. The last four bytes are the extension: 2204 * 8 + 2
// = 17634, which as a varint is e2 89 01, then length 00.
const char kWorkedExample[] = "0a 12 0a 0c 0a 02 64 31 12 02 64 31 22 00 38 07 e2 89 01 00";

// Rows are built inside a function so that the message names can be used without their namespace.
// Expected tags follow from number * 8 + wire type, which is the quickest way to check a new row
// by hand.
std::vector<WireCase> Cases() {
  using namespace tavlen;
  return {
      {"request envelope of command 2204", Build<MsgBody>(FillWorkedExample), kWorkedExample},
      {"provider id widened without sign", Build<ExtReqHead>([](ExtReqHead& h) {
         // The largest 32-bit value must take five varint bytes. If it passed through a signed
         // 32-bit type on the way to a wider field, it would be sign-extended and take ten.
         const uint32_t provider = 4294967295u;
         h.set_channel_id(provider);
       }),
       "38 ff ff ff ff 0f"},
      {"empty request 2204", Build<ReqMsgBody>([](ReqMsgBody& b) {
         b.MutableExtension(DiskUserTimeStampGetMsgReq_body);
       }),
       "e2 89 01 00"},
      {"empty request 2630", Build<ReqMsgBody>([](ReqMsgBody& b) {
         b.MutableExtension(TavlenMirrorDirCreateMsgReq_body);
       }),
       "b2 a4 01 00"},
      {"empty request 242901", Build<ReqMsgBody>([](ReqMsgBody& b) {
         b.MutableExtension(TemporaryFileExpiredInfoGetMsgReq_body);
       }),
       "aa cd 76 00"},
      {"request 2201 beside its alias 242201", Build<ReqMsgBody>([](ReqMsgBody& b) {
         // The alias is set first on purpose: output is ordered by field number, not by the order
         // of calls, so 2201 (ca 89 01) still comes before 242201 (ca a1 76).
         b.MutableExtension(TemporaryFileDiskUserInfoGetMsgReq_body);
         b.MutableExtension(DiskUserInfoGetMsgReq_body);
       }),
       "ca 89 01 00 ca a1 76 00"},
      {"empty request 2225",
       Build<ReqMsgBody>([](ReqMsgBody& b) { b.MutableExtension(DiskUserConfigGetMsgReq_body); }),
       "8a 8b 01 00"},
      {"empty response 2626",
       Build<RspMsgBody>([](RspMsgBody& b) { b.MutableExtension(DiskFileDecompressMsgRsp_body); }),
       "92 a4 01 00"},
      {"response of 2210 travels as 2410",
       Build<RspMsgBody>([](RspMsgBody& b) { b.MutableExtension(DiskDirQueryMsgRsp_body); }),
       "d2 96 01 00"},
      {"response of 2211 travels as 2411", Build<RspMsgBody>([](RspMsgBody& b) {
         b.MutableExtension(DiskDirRecurTimeStampMsgRsp_body);
       }),
       "da 96 01 00"},
      {"response of 2305 travels as 2304",
       Build<RspMsgBody>([](RspMsgBody& b) { b.MutableExtension(DiskFileBatchUploadRsp_body); }),
       "82 90 01 00"},
      {"push request 9001",
       Build<ReqMsgBody>([](ReqMsgBody& b) { b.MutableExtension(PushUserLoginMsgReq_body); }),
       "ca b2 04 00"},
      {"status report 244320 with zero first-scan figures", Build<ReqMsgBody>([](ReqMsgBody& b) {
         FirstScan* scan = b.MutableExtension(SyncBoxStatusReportMsgReq_body)->mutable_first_scan();
         // Zeros are set explicitly so that each figure appears on the wire. Fields 10, 20 and 30
         // take 2 + 3 + 3 = 8 bytes, which gives the inner length 08, and the tag and length
         // around it make the outer length 0a.
         scan->set_scanning_time(0);
         scan->set_total_dir_count(0);
         scan->set_total_file_count(0);
       }),
       "82 a6 77 0a 52 08 50 00 a0 01 00 f0 01 00"},
      {"directory listing count set",
       Build<DiskDirListMsgReq>([](DiskDirListMsgReq& m) { m.set_count(3000); }), "28 b8 17"},
      {"blob_dir_key set empty",
       Build<DiskFileCopyToOfflineReqItem>(
           [](DiskFileCopyToOfflineReqItem& m) { m.set_blob_dir_key(""); }),
       "22 00"},
      {"upload_type set to its one value",
       Build<TavlenToolsSyncBoxGetStashInfoMsgReq>([](TavlenToolsSyncBoxGetStashInfoMsgReq& m) {
         m.set_upload_type(UploadType_SyncBoxLog);
       }),
       "08 00"},
      {"user_ids written unpacked", Build<DiskUserClearMsgReq>([](DiskUserClearMsgReq& m) {
         // Each element repeats the tag 50, field 10 as a varint. A packed declaration would give
         // a single 52 tag with a byte length instead.
         m.add_user_ids(1);
         m.add_user_ids(2);
       }),
       "50 01 50 02"},
      {"dst_appid_list written unpacked", Build<PushInterSendMsgReq>([](PushInterSendMsgReq& m) {
         m.add_dst_appid_list(1);
         m.add_dst_appid_list(2);
         m.add_dst_appid_list(3);
       }),
       "b0 01 01 b0 01 02 b0 01 03"},
      {"file reference declared 6, 7, 5 is written 5, 6, 7",
       Build<DiskSimpleFileItem>([](DiskSimpleFileItem& m) {
         // Calls follow the declaration order, but the bytes come out by number: 0a is field 1,
         // then 2a, 30 and 3a are fields 5, 6 and 7.
         m.set_file_id("");
         m.set_ppdir_key("");
         m.set_group_delete_flag(false);
         m.set_app_data("");
       }),
       "0a 00 2a 00 30 00 3a 00"},
      {"message head type", Build<MsgHead>([](MsgHead& m) { m.set_type(MsgHead::ReqMsg); }),
       "18 01"},
      {"group record operator type",
       Build<GroupInfo>([](GroupInfo& m) { m.set_op_user_type(GroupInfo::GROUP); }), "a0 01 00"},
      {"permission flag set to its default's opposite",
       Build<PermitFlag>([](PermitFlag& m) { m.set_can_rename(false); }), "08 00"},
      {"negative result code of a folder", Build<DirItem>([](DirItem& m) { m.set_op_retcode(-1); }),
       "a8 06 ff ff ff ff ff ff ff ff ff 01"},
      {"file extension record: double, owner and attribute time",
       Build<FileExtInfo>([](FileExtInfo& m) {
         // The fields are set from the highest number to the lowest to show that the output is
         // sorted: 22, 801, 901. The double has wire type 1 and is stored as eight little-endian
         // bytes, so 1.0 ends in f0 3f.
         m.set_file_attr_mtime(5);
         m.mutable_ower_info();
         m.set_longitude(1.0);
       }),
       "b1 01 00 00 00 00 00 00 f0 3f 8a 32 00 a8 38 05"},
      {"user information video switch -1",
       Build<DiskUserInfoGetMsgRsp>(
           [](DiskUserInfoGetMsgRsp& m) { m.set_enabled_upload_video_file(-1); }),
       "f8 0b ff ff ff ff ff ff ff ff ff 01"},
      {"activity request with every field false or 0",
       Build<TavlenActGetActivityMsgReq>([](TavlenActGetActivityMsgReq& m) {
         // All seven values are zero or false, and all seven must still be written, since a set
         // field is serialized whatever its value. A field that drops out here has lost its
         // explicit presence.
         m.set_get_yellow_bar(false);
         m.set_get_activity(false);
         m.set_get_top1(false);
         m.set_bar_id(0);
         m.set_act_id(0);
         m.set_get_bell(false);
         m.set_bell_id(0);
       }),
       "08 00 10 00 18 00 20 00 28 00 30 00 38 00"},
      {"second-password verification", Build<PwdVerifyMsgReq>([](PwdVerifyMsgReq& m) {
         std::string digest;
         // The bytes 00 to 0f are appended one at a time because the first is a null byte.
         // Assigning from a C string literal would stop there and leave the digest empty.
         for (int i = 0; i < 16; ++i) digest += static_cast<char>(i);
         m.set_pwd_md5(digest);
         m.set_cs_sig("");
       }),
       "0a 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 12 00"},
      {"login ticket request with empty values",
       Build<KyxLoginTicketGetMsgReq>([](KyxLoginTicketGetMsgReq& m) {
         m.set_openid("");
         m.set_uin(0);
       }),
       "0a 00 10 00"},
      {"update query 203002",
       Build<AutoUpdateGetUpdateVersionReqMsg>([](AutoUpdateGetUpdateVersionReqMsg& m) {
         m.set_auto_update(false);
         m.set_jail_break(false);
         m.set_dev_os("");
       }),
       "08 00 10 00 1a 00"},
      {"key-value reply under field 8",
       Build<CloudKvGetMsgRsp>([](CloudKvGetMsgRsp& m) { m.mutable_key_value_info(); }), "42 00"},
      {"configuration item fields 10 and 11", Build<CloudConfigItem>([](CloudConfigItem& m) {
         m.set_key("k");
         m.set_op_type(0);
         m.set_delimiter("");
       }),
       "0a 01 6b 50 00 5a 00"},
      {"usage report as sent for one event", Build<MozzProxyClientReq>([](MozzProxyClientReq& m) {
         m.mutable_table39()->set_mozz_proxy_id(0);
         m.mutable_table40()->set_mozz_proxy_id(0);
         // Only this table gets an item, so its length is 6: two bytes for the id and four for the
         // nested item 12 02 08 01. The last message is merely touched, which yields 22 00.
         m.mutable_table40()->add_items()->set_uin(1);
         m.mutable_table41()->set_mozz_proxy_id(0);
         m.mutable_jzt_info();
       }),
       "0a 02 08 00 12 06 08 00 12 02 08 01 1a 02 08 00 22 00"},
      {"transfer file entry numbered in tens", Build<TransFileInfo>([](TransFileInfo& m) {
         // The key is a single null byte, built with a count because a plain "\0" literal converts
         // to an empty string. The expected bytes 52 01 00 have length 1, not 0.
         m.set_pdir_key(std::string(1, '\0'));
         m.set_file_id("f");
         m.set_filename("n");
         m.set_file_size(1);
       }),
       "52 01 00 a2 01 01 66 f2 01 01 6e c0 02 01"},
      {"push body with one key and value", Build<SyncBoxPushBody>([](SyncBoxPushBody& m) {
         // The list is field 100, so its tag needs two bytes: 100 * 8 + 2 = 802, written a2 06.
         // The entry takes 06 bytes, three for the key and three for the value.
         PushKeyVal* kv = m.add_push_key_val_list();
         kv->set_key("a");
         kv->set_val("b");
       }),
       "a2 06 06 0a 01 61 12 01 62"},
  };
}

// Runs each row in both directions. It builds and encodes the message, compares the bytes, parses
// them into a fresh message of the same type, and then compares content and bytes once more.
TEST(ServerSchemaWire, EncodesExactBytesAndParsesBackToTheSameMessage) {
  for (const WireCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> m = c.build();
    const std::string wire = Wire(*m);
    // Both sides go through Hex so that a failure prints readable bytes and the letter case or
    // spacing of the table text does not matter.
    EXPECT_EQ(Hex(wire), Hex(Bytes(c.hex)));

    // New() creates an empty message of the same concrete type as m, which is the only way to get
    // one here through the base class. The caller owns the result.
    std::unique_ptr<Message> back(m->New());
    // A partial parse is needed because many rows leave required fields out. A failed ASSERT ends
    // the whole test, so rows after the failing one are not run.
    ASSERT_TRUE(back->ParsePartialFromString(wire));
    // Equals treats a field set to its default as different from an unset one, so this also checks
    // that presence survives the trip.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*m, *back));
    // Without this check, a field number missing from the schema could go unnoticed, since unknown
    // data is kept and written back unchanged. Only the top level of the message is counted.
    EXPECT_EQ(back->GetReflection()->GetUnknownFields(*back).field_count(), 0);
    EXPECT_EQ(Wire(*back), wire);
  }
}

TEST(ServerSchemaWire, WorkedExampleParsesIntoHeadAndEmptyExtension) {
  tavlen::MsgBody body;
  // This is the checking parse, so it also proves that the example leaves no required field unset.
  ASSERT_TRUE(body.ParseFromString(Bytes(kWorkedExample)));
  ASSERT_TRUE(body.has_reqmsg_body());
  const tavlen::ReqMsgBody& req = body.reqmsg_body();
  const tavlen::ExtReqHead& head = req.ext_req_head();
  EXPECT_EQ(head.device_id(), "d1");
  EXPECT_EQ(head.device_mac(), "d1");
  // Presence and value are tested separately, because an empty string alone would look the same as
  // a field that never arrived.
  EXPECT_TRUE(head.has_localip());
  EXPECT_EQ(head.localip(), "");
  EXPECT_EQ(head.channel_id(), 7u);
  EXPECT_FALSE(head.has_phone_number());
  EXPECT_TRUE(req.HasExtension(tavlen::DiskUserTimeStampGetMsgReq_body));
  EXPECT_FALSE(req.GetExtension(tavlen::DiskUserTimeStampGetMsgReq_body).has_local_time());
  EXPECT_FALSE(req.HasExtension(tavlen::DiskDirBatchListMsgReq_body));
  EXPECT_FALSE(body.has_rspmsg_body());

  // The widest provider id comes back unsigned, not sign-extended.
  tavlen::ExtReqHead wide;
  ASSERT_TRUE(wide.ParseFromString(Bytes("38 ff ff ff ff 0f")));
  EXPECT_EQ(wide.channel_id(), 4294967295u);
}

// Covers reading a default from an unset field, the return to it after Clear, and zero bytes
// written while nothing is set.
TEST(ServerSchemaDefaults, UnsetFieldsReadDeclaredDefaultsAndWriteNothing) {
  tavlen::DiskDirListMsgReq list;
  EXPECT_EQ(list.count(), 3000u);
  EXPECT_FALSE(list.has_count());
  EXPECT_EQ(list.ByteSizeLong(), 0u);

  tavlen::DiskFileCopyToOfflineReqItem item;
  EXPECT_EQ(item.blob_dir_key(), "/");
  EXPECT_EQ(item.blob_service_id(), 3u);
  EXPECT_TRUE(item.blob_delay_delete());
  EXPECT_EQ(item.blob_terminal(), 2u);
  EXPECT_EQ(item.ByteSizeLong(), 0u);
  // Clear must bring back the declared "/" and not an empty string, and changing this object must
  // leave the shared default instance untouched.
  item.set_blob_dir_key("inbox");
  item.Clear();
  EXPECT_FALSE(item.has_blob_dir_key());
  EXPECT_EQ(item.blob_dir_key(), "/");
  EXPECT_EQ(tavlen::DiskFileCopyToOfflineReqItem::default_instance().blob_dir_key(), "/");

  tavlen::MsgHead head;
  EXPECT_FALSE(head.has_type());
  EXPECT_EQ(head.type(), tavlen::MsgHead::ReqMsg);
  EXPECT_EQ(tavlen::GroupInfo().op_user_type(), tavlen::GroupInfo::USER);

  tavlen::DirItem dir;
  // Reading an unset submessage returns its default instance and does not create it, so the
  // has-check on the next line stays false and the nested defaults are still visible.
  EXPECT_TRUE(dir.dir_permit().can_delete());
  EXPECT_FALSE(dir.has_dir_permit());
  tavlen::FileExtInfo ext;
  ext.set_group_id(5);
  ext.Clear();
  EXPECT_EQ(ext.group_id(), 1);
  EXPECT_FALSE(ext.has_group_id());

  tavlen::DiskUserInfoGetMsgRsp user;
  EXPECT_EQ(user.vip_terminal_info().max_task_number(), 2u);
  EXPECT_EQ(user.vip_terminal_info().max_download_speed(), 2097152u);
  EXPECT_EQ(user.terminal_info().max_upload_task_number(), 1u);
  EXPECT_FALSE(user.has_vip_terminal_info());
  EXPECT_EQ(user.flash_show_duration(), 2000);
  EXPECT_EQ(user.enabled_upload_video_file(), -1);
  EXPECT_EQ(user.owa_max_file_size(), 52428800);
  EXPECT_TRUE(tavlen::DiskUserInfoGetMsgReq().auto_create_user());

  tavlen::DiskConfigGetMsgRsp config;
  EXPECT_EQ(config.uploader_parameter().max_retry_count(), 6u);
  EXPECT_EQ(config.uploader_parameter().read_timeout_on_mobile(), 30000u);
  EXPECT_TRUE(config.share_path().kyxapp_friend_flag());
  EXPECT_FALSE(config.share_path().kyxapp_flag());

  tavlen::TavlenActSignUpForPicSearchMsgReq signup;
  signup.set_need_to_notify_tag_svr(false);
  signup.Clear();
  EXPECT_TRUE(signup.need_to_notify_tag_svr());
  EXPECT_EQ(signup.ByteSizeLong(), 0u);

  tavlen::PushInterSendMsgReq send;
  EXPECT_EQ(send.dst_app(), 1u);
  EXPECT_EQ(send.ByteSizeLong(), 0u);
  // Setting the field to its own default makes it present, so the size goes from 0 to two bytes:
  // 38 is field 7, then the value 1.
  send.set_dst_app(1);
  EXPECT_EQ(Hex(Wire(send)), "38 01");

  tavlen::DiskRecycleDirFileBatchRestoreMsgReq restore;
  EXPECT_TRUE(restore.check_user_space());
  EXPECT_TRUE(restore.do_bypass());
}

// In proto2 an enum value that the schema does not declare is not stored in the field. It goes to
// the unknown fields, which lets an older reader pass a newer value on without loss.
TEST(ServerSchemaUnknown, UndeclaredEnumValuesStayUnknownAndAreWrittenBack) {
  struct Case {
    const char* name;
    std::unique_ptr<Message> msg;
    const char* hex;
  };
  Case cases[] = {
      {"upload_type 5", std::make_unique<tavlen::TavlenToolsSyncBoxGetStashInfoMsgReq>(), "08 05"},
      {"message head type 3", std::make_unique<tavlen::MsgHead>(), "18 03"},
      {"operator type 2", std::make_unique<tavlen::GroupInfo>(), "a0 01 02"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.msg->ParseFromString(Bytes(c.hex)));
    const google::protobuf::Reflection* r = c.msg->GetReflection();
    std::vector<const FieldDescriptor*> set;
    // ListFields returns only fields that are present, so an empty list together with one unknown
    // field shows where the value went.
    r->ListFields(*c.msg, &set);
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(r->GetUnknownFields(*c.msg).field_count(), 1);
    EXPECT_EQ(Hex(Wire(*c.msg)), Hex(Bytes(c.hex)));
  }
  tavlen::TavlenToolsSyncBoxGetStashInfoMsgReq req;
  ASSERT_TRUE(req.ParseFromString(Bytes("08 05")));
  // The getter returns the declared value 0 although 5 was received. Code that must tell the two
  // apart has to check presence first.
  EXPECT_EQ(req.upload_type(), tavlen::UploadType_SyncBoxLog);
}

TEST(ServerSchemaUnknown, UnregisteredNumbersOfABodyAreKeptUnread) {
  // 2299 is no command, 2 is no field, 50 opens the extension range but nobody uses it.
  const std::string wire = Bytes("12 00 92 03 01 00 da 8f 01 02 08 01");
  // The same bytes go through the request body and then the response body, since each has its own
  // set of registered extensions.
  for (int side = 0; side < 2; ++side) {
    std::unique_ptr<Message> body;
    if (side == 0)
      body = std::make_unique<tavlen::ReqMsgBody>();
    else
      body = std::make_unique<tavlen::RspMsgBody>();
    ASSERT_TRUE(body->ParseFromString(wire));
    EXPECT_EQ(body->GetReflection()->GetUnknownFields(*body).field_count(), 3);
    EXPECT_EQ(Hex(Wire(*body)), Hex(wire));
  }

  // A reply carrying 2204 does not answer a command that reads 2209.
  // (The 2204 reply lacks required fields, so only the partial parse accepts it.)
  tavlen::RspMsgBody reply;
  ASSERT_TRUE(reply.ParsePartialFromString(Bytes("e2 89 01 02 08 07")));
  EXPECT_FALSE(reply.HasExtension(tavlen::DiskDirBatchListMsgRsp_body));
  // GetExtension on an absent extension returns the default instance, so a caller that skips
  // HasExtension sees an empty listing and no error.
  EXPECT_EQ(reply.GetExtension(tavlen::DiskDirBatchListMsgRsp_body).dir_list_size(), 0);
  EXPECT_EQ(reply.GetExtension(tavlen::DiskUserTimeStampGetMsgRsp_body).ByteSizeLong(), 2u);
}

TEST(ServerSchemaRepeated, UnpackedFieldsAlsoParseFromPackedForm) {
  struct Case {
    const char* name;
    std::unique_ptr<Message> packed;
    std::unique_ptr<Message> unpacked;
    const char* packed_hex;
    const char* unpacked_hex;
  };
  // Lengths in the packed form count bytes, not elements: 52 04 covers three ids because 150 takes
  // the two bytes 96 01.
  Case cases[] = {
      {"user_ids", std::make_unique<tavlen::DiskUserClearMsgReq>(),
       std::make_unique<tavlen::DiskUserClearMsgReq>(), "52 04 01 02 96 01",
       "50 01 50 02 50 96 01"},
      {"act_ids", std::make_unique<tavlen::TavlenActSetRedDotMsgReq>(),
       std::make_unique<tavlen::TavlenActSetRedDotMsgReq>(), "0a 02 01 02", "08 01 08 02"},
      {"dst_appid_list", std::make_unique<tavlen::PushInterSendMsgReq>(),
       std::make_unique<tavlen::PushInterSendMsgReq>(), "b2 01 02 05 06", "b0 01 05 b0 01 06"},
      {"to_uin_list", std::make_unique<tavlen::TavlenPushMessageMsgReq>(),
       std::make_unique<tavlen::TavlenPushMessageMsgReq>(), "0a 02 01 02", "08 01 08 02"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.packed->ParseFromString(Bytes(c.packed_hex)));
    ASSERT_TRUE(c.unpacked->ParseFromString(Bytes(c.unpacked_hex)));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*c.packed, *c.unpacked));
    EXPECT_EQ(c.packed->GetReflection()->GetUnknownFields(*c.packed).field_count(), 0);
    // Even a message read from packed input is written unpacked, because the declaration and not
    // the received form decides the output.
    EXPECT_EQ(Hex(Wire(*c.packed)), Hex(Bytes(c.unpacked_hex)));
  }

  // Packed and unpacked runs of one field append to each other in wire order.
  tavlen::DiskUserClearMsgReq mixed;
  ASSERT_TRUE(mixed.ParseFromString(Bytes("50 07 52 02 08 09 50 0a")));
  ASSERT_EQ(mixed.user_ids_size(), 4);
  EXPECT_EQ(mixed.user_ids(0), 7u);
  EXPECT_EQ(mixed.user_ids(1), 8u);
  EXPECT_EQ(mixed.user_ids(2), 9u);
  EXPECT_EQ(mixed.user_ids(3), 10u);
}

// Each row is checked through the descriptors in both directions: the request and response sit at
// the listed numbers, and neither body uses the other's number.
TEST(ServerSchemaRegistry, ResponsesOfThreeCommandsTravelUnderOtherNumbers) {
  struct Case {
    int command;
    int response_number;
    const char* request_type;
    const char* response_type;
  };
  const Case cases[] = {
      {2210, 2410, "tavlen.DiskDirQueryMsgReq", "tavlen.DiskDirQueryMsgRsp"},
      {2211, 2411, "tavlen.DiskDirRecurTimeStampMsgReq", "tavlen.DiskDirRecurTimeStampMsgRsp"},
      {2305, 2304, "tavlen.DiskFileBatchUploadReq", "tavlen.DiskFileBatchUploadRsp"},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const auto* req = tavlen::ReqMsgBody::descriptor();
  const auto* rsp = tavlen::RspMsgBody::descriptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const FieldDescriptor* in = pool->FindExtensionByNumber(req, c.command);
    const FieldDescriptor* out = pool->FindExtensionByNumber(rsp, c.response_number);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(in->message_type()->full_name(), c.request_type);
    EXPECT_EQ(out->message_type()->full_name(), c.response_type);
    EXPECT_EQ(pool->FindExtensionByNumber(rsp, c.command), nullptr);
    EXPECT_EQ(pool->FindExtensionByNumber(req, c.response_number), nullptr);
  }

  // The reply of 2210 is read from 2410; the same bytes under 2210 stay unknown.
  tavlen::RspMsgBody under_own;
  // 92 8a 01 is 2210 * 8 + 2 = 17682. The strict parse succeeds because an unknown field brings no
  // required fields with it.
  ASSERT_TRUE(under_own.ParseFromString(Bytes("92 8a 01 00")));
  EXPECT_FALSE(under_own.HasExtension(tavlen::DiskDirQueryMsgRsp_body));
  EXPECT_EQ(under_own.GetReflection()->GetUnknownFields(under_own).field(0).number(), 2210);
  tavlen::RspMsgBody under_response;  // an empty reply lacks the query's required fields
  ASSERT_TRUE(under_response.ParsePartialFromString(Bytes("d2 96 01 00")));
  EXPECT_TRUE(under_response.HasExtension(tavlen::DiskDirQueryMsgRsp_body));
  tavlen::ReqMsgBody request_side;
  // Extension numbers belong to the message they extend, so 2410 has a meaning in a response but
  // is unknown in a request.
  ASSERT_TRUE(request_side.ParseFromString(Bytes("d2 96 01 00")));
  EXPECT_EQ(request_side.GetReflection()->GetUnknownFields(request_side).field_count(), 1);
}

// The temporary-file commands reuse the messages of ordinary drive commands under the
// ordinary id plus 240000, as separate fields of the same bodies.
TEST(ServerSchemaRegistry, TemporaryFileAliasesCarryTheOrdinaryMessages) {
  const int ordinary[] = {2201, 2206, 2208, 2301, 2402, 2403, 2509, 2603, 2606};
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const auto* mobox = pool->FindFileByName("mobox.proto");
  ASSERT_NE(mobox, nullptr);
  for (const auto* body : {tavlen::ReqMsgBody::descriptor(), tavlen::RspMsgBody::descriptor()}) {
    for (int id : ordinary) {
      SCOPED_TRACE(body->name() + " " + std::to_string(id));
      const FieldDescriptor* base = pool->FindExtensionByNumber(body, id);
      const FieldDescriptor* alias = pool->FindExtensionByNumber(body, id + 240000);
      ASSERT_NE(base, nullptr);
      ASSERT_NE(alias, nullptr);
      // Comparing pointers is enough here: one pool holds one descriptor for each message type, so
      // equal pointers mean the very same type and not merely a similar one.
      EXPECT_EQ(alias->message_type(), base->message_type());
      EXPECT_EQ(alias->name(), "TemporaryFile" + base->name());
      EXPECT_EQ(alias->file(), mobox);
    }
    // The two commands with messages of their own.
    const FieldDescriptor* expired = pool->FindExtensionByNumber(body, 242901);
    const FieldDescriptor* check = pool->FindExtensionByNumber(body, 242902);
    ASSERT_NE(expired, nullptr);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(expired->name(), expired->message_type()->name() + "_body");
    // rfind with start position 0 can match only at the beginning, so it acts as a prefix test.
    // That lets one line accept both the request and the response name.
    EXPECT_EQ(expired->message_type()->name().rfind("TemporaryFileExpiredInfoGetMsg", 0), 0u);
    EXPECT_EQ(check->message_type()->name().rfind("TemporaryFileCheckDirMsg", 0), 0u);
  }

  // An alias is checked like its ordinary command and keeps its own value beside it.
  tavlen::ReqMsgBody body;
  // The alias is filled before the ordinary command, with only file_id set. The check then fails
  // because other required fields are missing, which shows that IsInitialized looks inside
  // extensions.
  body.MutableExtension(tavlen::TemporaryFileDiskFileCopyMsgReq_body)->set_file_id("f");
  EXPECT_FALSE(body.IsInitialized());
  EXPECT_FALSE(body.HasExtension(tavlen::DiskFileCopyMsgReq_body));
  body.MutableExtension(tavlen::DiskFileCopyMsgReq_body)->set_file_id("g");
  tavlen::ReqMsgBody back;
  ASSERT_TRUE(back.ParsePartialFromString(Wire(body)));
  // 2603 comes first as DA A2 01 with "g", then 242603 as DA BA 76 with "f", so the two values are
  // neither merged nor overwritten despite sharing one message type.
  EXPECT_EQ(Hex(Wire(body)), "DA A2 01 03 12 01 67 DA BA 76 03 12 01 66");
  EXPECT_EQ(back.GetExtension(tavlen::DiskFileCopyMsgReq_body).file_id(), "g");
  EXPECT_EQ(back.GetExtension(tavlen::TemporaryFileDiskFileCopyMsgReq_body).file_id(), "f");
}

// The counts are exact, so adding a command means updating its row here and the totals further
// down. message_type_count covers top-level messages only, not nested ones.
TEST(ServerSchemaRegistry, EveryFileIsRegisteredWithItsMessagesAndExtensions) {
  struct Case {
    const char* file;
    int messages;
    int extensions;
  };
  const Case cases[] = {
      {"tavlen_common_message.proto", 37, 0},
      {"data_proxy.proto", 15, 8},
      {"cloud_config_client.proto", 16, 8},
      {"mobox_client.proto", 104, 68},
      {"mobox.proto", 89, 96},
      {"clip_board.proto", 14, 10},
      {"tavlen_act_client.proto", 54, 42},
      {"mozz_proxy_client.proto", 17, 12},
      {"pwd.proto", 10, 10},
      {"kyx_openid_proxy.proto", 24, 22},
      {"auto_update_client.proto", 4, 4},
      {"push_client.proto", 40, 22},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto* file = pool->FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "tavlen");
    EXPECT_EQ(file->message_type_count(), c.messages);
    EXPECT_EQ(file->extension_count(), c.extensions);
    // Request extensions first, then the responses, one pair per command.
    for (int i = 0; i < file->extension_count(); ++i) {
      // Extensions are indexed in declaration order, so the first half must extend the request
      // body and the second half the response body. With 8 extensions, indexes 0 to 3 are requests
      // and 4 to 7 are responses.
      const auto* want = i < file->extension_count() / 2 ? tavlen::ReqMsgBody::descriptor()
                                                         : tavlen::RspMsgBody::descriptor();
      EXPECT_EQ(file->extension(i)->containing_type(), want) << file->extension(i)->name();
      EXPECT_FALSE(file->extension(i)->is_repeated());
      EXPECT_EQ(file->extension(i)->type(), FieldDescriptor::TYPE_MESSAGE);
    }
  }
  std::vector<const FieldDescriptor*> all;
  pool->FindAllExtensions(tavlen::ReqMsgBody::descriptor(), &all);
  // Half of each file's extensions extend this body. The rows other than push add up to 280, which
  // gives 140, and push adds 22 / 2 = 11.
  EXPECT_EQ(all.size(), 140u + 11u);  // eleven server schemas and the push schema
  // FindAllExtensions appends to the vector. Without this call the second total would be 302
  // instead of 151.
  all.clear();
  pool->FindAllExtensions(tavlen::RspMsgBody::descriptor(), &all);
  EXPECT_EQ(all.size(), 140u + 11u);  // eleven server schemas and the push schema

  const auto* report = pool->FindExtensionByNumber(tavlen::RspMsgBody::descriptor(), 244320);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->message_type()->name(), "SyncBoxStatusReportMsgRsp");
  EXPECT_EQ(tavlen::AutoUpdateGetUpdateVersionReqMsg_body.number(), 203002);
  EXPECT_EQ(tavlen::AutoUpdateGetUpdateVersionRspMsg_body.number(), 203002);

  // The proxy schema declares its commands with the client wrapper last.
  const auto* proxy = pool->FindFileByName("mozz_proxy_client.proto");
  ASSERT_NE(proxy, nullptr);
  const int order[] = {15004, 15020, 15021, 15022, 15023, 15012};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(proxy->extension(i)->number(), order[i]);
    // The file has 12 extensions, so the response to the request at index i is at i + 6, in the
    // same order.
    EXPECT_EQ(proxy->extension(i + 6)->number(), order[i]);
  }
}

// Required fields are enforced when a message is checked, not when its bytes are decoded, so
// incomplete data can be read and even kept after a failed parse.
TEST(ServerSchemaRequired, MissingRequiredFieldsFailTheCheckingParseOnly) {
  tavlen::ReqMsgBody body;
  body.MutableExtension(tavlen::KyxLoginTicketGetMsgReq_body)->set_openid("o");
  EXPECT_FALSE(body.IsInitialized());
  const std::string wire = Wire(body);

  tavlen::ReqMsgBody strict;
  EXPECT_FALSE(strict.ParseFromString(wire));
  tavlen::ReqMsgBody partial;
  ASSERT_TRUE(partial.ParsePartialFromString(wire));
  EXPECT_EQ(partial.GetExtension(tavlen::KyxLoginTicketGetMsgReq_body).openid(), "o");

  // Zero satisfies the requirement, because the check asks whether the field was set and not what
  // it holds.
  body.MutableExtension(tavlen::KyxLoginTicketGetMsgReq_body)->set_uin(0);
  EXPECT_TRUE(body.IsInitialized());

  // A reply item without its key still parses whole; only the check fails.
  tavlen::CloudConfigGetMsgRsp reply;
  // The first item is 0a 01 6b, a key "k". The second is 12 00, an empty field 2 with no key. The
  // parse returns false, yet both items remain in reply, so a false result does not mean an empty
  // message.
  EXPECT_FALSE(reply.ParseFromString(Bytes("0a 03 0a 01 6b 0a 02 12 00")));
  EXPECT_EQ(reply.item_size(), 2);
  EXPECT_EQ(reply.item(1).key(), "");

  tavlen::DiskFileCopyToOfflineReqItem item;
  item.set_blob_dir_key("x");
  EXPECT_FALSE(item.IsInitialized());
  item.set_file_id("");
  EXPECT_TRUE(item.IsInitialized());
}

// Renaming a field leaves the binary encoding unchanged, so the byte tests would not notice it.
// Text format and lookups by name do depend on the spelling, which is why it is pinned here,
// upper-case letters included.
TEST(ServerSchemaNames, WireNamesKeepTheirSpelling) {
  struct Case {
    const char* message;
    int number;
    const char* name;
  };
  const Case cases[] = {
      {"tavlen.DiskUserConfigGetMsgRsp", 20, "sync_mobox_info"},
      {"tavlen.FileExtInfo", 801, "ower_info"},
      {"tavlen.PictureDetailItem", 60, "piture_iso"},
      {"tavlen.SyncResult", 30, "is_munual"},
      {"tavlen.PushInterSendMsgReq", 8, "notify_cotent"},
      {"tavlen.TokenInfo", 70, "plantform"},
      {"tavlen.OfflineFileItem", 2, "file_danger_evel"},
      {"tavlen.BatchOpDirRename", 30, "DirItem_items"},
      {"tavlen.MsgBody", 1, "ReqMsg_body"},
      {"tavlen.XiaoMiPushRegisterInfo", 10, "device_push_registr_list"},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The lookup takes the full name with its package. A bare message name would return null.
    const auto* m = pool->FindMessageTypeByName(c.message);
    ASSERT_NE(m, nullptr);
    const auto* f = m->FindFieldByNumber(c.number);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), c.name);
  }
  // The file reference keeps its declaration order 6, 7 before 5.
  const auto* ref = tavlen::DiskSimpleFileItem::descriptor();
  // field(i) counts by position in the schema and not by number, so indexes 4, 5 and 6 give 6, 7
  // and 5, while serialization still writes 5 first.
  EXPECT_EQ(ref->field(4)->number(), 6);
  EXPECT_EQ(ref->field(5)->number(), 7);
  EXPECT_EQ(ref->field(6)->number(), 5);
}

}  // namespace
