// Wire behaviour of the inter-process channel schema: envelope bytes, extensions keyed by
// command id, unknown data kept, declared defaults and required fields.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ipc_common_message.pb.h"
#include "ipc_message.pb.h"
#include "wire_bytes.h"

namespace {

namespace pb = google::protobuf;

using wiretest::Bytes;
using wiretest::Hex;

// One row of the table: build makes a new message on each call and returns its serialised bytes,
// and expected holds those bytes as hex text.
struct EncodeCase {
  const char* name;
  std::function<std::string()> build;
  const char* expected;
};

// Each row pins the exact bytes of one message. A field is written as a varint tag, its number
// times 8 plus the wire type, and then its value, so extension 22212 starts with 22212 * 8 + 2 =
// 177698, which is A2 EC 0A. A changed number or type in the schema breaks a row here even if two
// programs built from that schema would still understand each other.
TEST(IpcSchema, EncodesToKnownBytes) {
  const std::vector<EncodeCase> cases = {
      {"22212 sync_times 5 in the envelope body",
       [] {
         // 52 is field 10 with wire type 2, the request body, and 06 is its length. Inside, A2 EC
         // 0A 02 opens a two-byte extension message in which 50 05 is field 10 as a varint holding
         // 5.
         ipc::MsgBody body;
         body.mutable_reqmsg_body()
             ->MutableExtension(ipc::IPCSyncStartMsgReq_body)
             ->set_sync_times(5);
         return body.SerializeAsString();
       },
       "52 06 A2 EC 0A 02 50 05"},
      {"22212 sync_times 1, request body alone",
       [] {
         ipc::ReqMsgBody req;
         req.MutableExtension(ipc::IPCSyncStartMsgReq_body)->set_sync_times(1);
         return req.SerializeAsString();
       },
       "A2 EC 0A 02 50 01"},
      {"22213 empty request body",
       [] {
         ipc::ReqMsgBody req;
         // Calling MutableExtension marks the extension as present even though the returned
         // pointer is not used. That yields the tag AA EC 0A and the length 00; without the call
         // the body would serialise to nothing.
         req.MutableExtension(ipc::IPCSyncStartImmediatelyMsgReq_body);
         return req.SerializeAsString();
       },
       "AA EC 0A 00"},
      {"22213 empty request in the envelope body",
       [] {
         ipc::MsgBody body;
         body.mutable_reqmsg_body()->MutableExtension(ipc::IPCSyncStartImmediatelyMsgReq_body);
         return body.SerializeAsString();
       },
       "52 04 AA EC 0A 00"},
      {"22216 option set to its default is still written",
       [] {
         ipc::IPCSyncStopMsgReq m;
         // Presence decides what is written, not the value: the setter marks the field even when
         // it is given the default.
         m.set_option(0);
         return m.SerializeAsString();
       },
       "50 00"},
      {"22216 negative int32 takes ten bytes",
       [] {
         ipc::IPCSyncStopMsgReq m;
         // A negative int32 is sign-extended to 64 bits before encoding. At seven bits a byte that
         // takes nine FF bytes for 63 bits and a final 01 for the last one.
         m.set_option(-1);
         return m.SerializeAsString();
       },
       "50 FF FF FF FF FF FF FF FF FF 01"},
      {"22206 count 0 set explicitly",
       [] {
         ipc::IPCDirListMsgReq m;
         // An unset count reads as 500, so an explicit 0 has to reach the wire or the reader would
         // see 500. The tag is 50 * 8 = 400, which is 90 03.
         m.set_count(0);
         return m.SerializeAsString();
       },
       "90 03 00"},
      {"22206 new request writes no default",
       [] { return ipc::IPCDirListMsgReq().SerializeAsString(); }, ""},
      {"header response type and explicit notify",
       [] {
         ipc::MsgHead h;
         // type is field 20, tag 160 or A0 01, and notify is field 70, tag 560 or B0 04. The false
         // flag is written because it was set.
         h.set_type(ipc::MsgHead::RspMsg);
         h.set_notify(false);
         return h.SerializeAsString();
       },
       "A0 01 02 B0 04 00"},
      {"response carries its extension under the same number",
       [] {
         ipc::MsgBody body;
         // The response body is field 20 of the envelope, hence A2 01, and 92 ED 0A is 22226 * 8 +
         // 2. Requests and responses can share a number since they extend different messages.
         body.mutable_rspmsg_body()
             ->MutableExtension(ipc::IPCIsSyncPausedMsgRsp_body)
             ->set_is_sync_paused(1);
         return body.SerializeAsString();
       },
       "A2 01 06 92 ED 0A 02 50 01"},
      {"22236 travels with an empty body",
       [] {
         ipc::MsgBody body;
         // No extension exists for 22236, so marking the request body as present is all there is
         // to do. The resulting 52 00 does not tell which command it belongs to.
         body.mutable_reqmsg_body();
         return body.SerializeAsString();
       },
       "52 00"},
  };
  for (const auto& c : cases) {
    // The expected text passes through Bytes and Hex as well, so both sides have the same notation
    // and a mismatch prints readable hex next to the case name.
    EXPECT_EQ(Hex(c.build()), Hex(Bytes(c.expected))) << c.name;
  }
}

TEST(IpcSchema, EmptyRequestStillCarriesItsExtension) {
  ipc::MsgBody body;
  // The body is four bytes long: the tag AA EC 0A of 22213 and the length 00. An empty message
  // must still count as present, because its presence is the only thing that names the command.
  ASSERT_TRUE(body.ParseFromString(Bytes("52 04 AA EC 0A 00")));
  ASSERT_TRUE(body.has_reqmsg_body());
  EXPECT_FALSE(body.has_rspmsg_body());
  EXPECT_TRUE(body.reqmsg_body().HasExtension(ipc::IPCSyncStartImmediatelyMsgReq_body));
  EXPECT_FALSE(body.reqmsg_body().HasExtension(ipc::IPCSyncStartMsgReq_body));
  // An absent extension reads as its message's default instance.
  const auto& absent = body.reqmsg_body().GetExtension(ipc::IPCDirListMsgReq_body);
  // This compares addresses, not contents: the getter hands out the shared default instance and
  // adds nothing to the body.
  EXPECT_EQ(&absent, &ipc::IPCDirListMsgReq::default_instance());
  EXPECT_EQ(absent.count(), 500u);
  // An absent response body reads as the default response.
  EXPECT_FALSE(body.rspmsg_body().HasExtension(ipc::IPCIsSyncPausedMsgRsp_body));
  EXPECT_EQ(body.rspmsg_body().GetExtension(ipc::IPCIsSyncPausedMsgRsp_body).is_sync_paused(), 0u);
}

// Parsed bytes that the schema cannot place must come back unchanged, after the known ones.
TEST(IpcSchema, UnplacedDataSurvivesRoundTrip) {
  // make returns a new message that the loop takes ownership of. The bytes of in are parsed into
  // it and must come back as out; check looks at the parsed message in between and may be null.
  struct Case {
    const char* name;
    std::function<pb::Message*()> make;
    const char* in;
    const char* out;
    std::function<void(const pb::Message&)> check;
  };
  // In the first row 92 EE 0A is 22242 * 8 + 2, a number without an extension. It comes first in
  // the input but leaves behind the known A2 EC 0A, because unknown data is written after declared
  // fields and extensions.
  const std::vector<Case> cases = {
      {"unregistered extension number 22242 beside a known one", [] { return new ipc::ReqMsgBody; },
       "92 EE 0A 02 08 07 A2 EC 0A 02 50 03", "A2 EC 0A 02 50 03 92 EE 0A 02 08 07",
       [](const pb::Message& m) {
         const auto& r = static_cast<const ipc::ReqMsgBody&>(m);
         EXPECT_EQ(r.GetExtension(ipc::IPCSyncStartMsgReq_body).sync_times(), 3);
       }},
      {"field number below the extension range", [] { return new ipc::RspMsgBody; }, "08 01",
       "08 01", nullptr},
      {"registered number with the wrong wire type", [] { return new ipc::ReqMsgBody; },
       "A0 EC 0A 05", "A0 EC 0A 05",
       [](const pb::Message& m) {
         // A0 EC 0A is 22212 * 8 + 0, a varint tag, while the extension is a length-delimited
         // message. The parser matches number and wire type together, so the 5 goes to the unknown
         // data and the extension stays absent.
         EXPECT_FALSE(
             static_cast<const ipc::ReqMsgBody&>(m).HasExtension(ipc::IPCSyncStartMsgReq_body));
       }},
      {"known field with the wrong wire type", [] { return new ipc::IPCSyncStartMsgReq; },
       "52 01 41", "52 01 41",
       [](const pb::Message& m) {
         // 52 is field 10 with wire type 2, but sync_times is a varint, so the one byte 41 is
         // stored as unknown and the field is not touched.
         EXPECT_FALSE(static_cast<const ipc::IPCSyncStartMsgReq&>(m).has_sync_times());
       }},
      {"header type outside the enum is kept as unknown varint", [] { return new ipc::MsgHead; },
       "A0 01 03 F0 01 07", "F0 01 07 A0 01 03",
       [](const pb::Message& m) {
         const auto& h = static_cast<const ipc::MsgHead&>(m);
         // An enum field of this schema accepts only declared values. 3 is neither ReqMsg nor
         // RspMsg, so type stays absent and reads as its default, while F0 01 07 is parsed as cmd
         // and written ahead of the preserved A0 01 03.
         EXPECT_FALSE(h.has_type());
         EXPECT_EQ(h.type(), ipc::MsgHead::ReqMsg);
         EXPECT_EQ(h.cmd(), 7u);
       }},
      {"undeclared field 7 of a yellow-bar item", [] { return new ipc::YellowBarItem; },
       "08 01 38 09 40 02", "08 01 40 02 38 09", nullptr},
      {"nested unknown inside a registered extension", [] { return new ipc::MsgBody; },
       "52 08 A2 EC 0A 04 50 02 78 01", "52 08 A2 EC 0A 04 50 02 78 01", nullptr},
  };
  for (const auto& c : cases) {
    std::unique_ptr<pb::Message> m(c.make());
    ASSERT_TRUE(m->ParseFromString(Bytes(c.in))) << c.name;
    // Rows that only claim something about the bytes pass nullptr, and calling an empty
    // std::function would throw.
    if (c.check) c.check(*m);
    // In the last row the unknown 78 01, field 15, has to stay inside the extension message it
    // arrived in, so the lengths 08 and 04 do not change.
    EXPECT_EQ(Hex(m->SerializeAsString()), Hex(Bytes(c.out))) << c.name;
  }
}

// Holds the generated file to one list of command ids. It relies on declaration order: the 77
// request extensions come first, then the 77 response extensions, each half in the order of ids. A
// new command therefore needs its id in the list, new counts here and its extension at the
// matching place in both halves.
TEST(IpcSchema, ExtensionsFollowTheCommandRegistry) {
  // The gaps count too: 22236 and 22242 to 22249 are not in the list, and 22236 is checked below
  // to be unregistered in both bodies.
  const std::vector<int> ids = {
      20201, 20202, 20203, 20204, 20205, 20206, 20207, 20208, 21201, 21202, 21203, 21204, 21205,
      22201, 22202, 22203, 22204, 22205, 22206, 22207, 22208, 22209, 22210, 22211, 22212, 22213,
      22214, 22215, 22216, 22217, 22218, 22219, 22220, 22221, 22222, 22223, 22224, 22225, 22226,
      22227, 22228, 22229, 22230, 22231, 22232, 22233, 22234, 22235, 22237, 22238, 22239, 22240,
      22241, 22250, 23201, 23202, 23203, 23204, 23205, 23206, 23207, 23208, 23209, 23210, 23211,
      23212, 23213, 23214, 23215, 23216, 23217, 23218, 23219, 23220, 24201, 24202, 24203};
  // These two checks stop the test when they fail, because the index arithmetic below depends on
  // 77 ids and 154 extensions.
  ASSERT_EQ(ids.size(), 77u);
  const pb::FileDescriptor* file = ipc::IPCSyncStartMsgReq::descriptor()->file();
  ASSERT_EQ(file->extension_count(), 154);
  EXPECT_EQ(file->message_type_count(), 198);
  for (int half = 0; half < 2; ++half) {
    const pb::Descriptor* body =
        half == 0 ? ipc::ReqMsgBody::descriptor() : ipc::RspMsgBody::descriptor();
    for (size_t i = 0; i < ids.size(); ++i) {
      // Extensions are indexed by declaration order, not by number. 22212 is at position 24 of
      // ids, so its request extension has index 24 and its response extension index 77 + 24 = 101.
      const pb::FieldDescriptor* ext = file->extension(static_cast<int>(half * 77 + i));
      EXPECT_EQ(ext->number(), ids[i]);
      EXPECT_EQ(ext->containing_type(), body);
      EXPECT_EQ(ext->type(), pb::FieldDescriptor::TYPE_MESSAGE);
      EXPECT_FALSE(ext->is_repeated());
      // The naming rule ties the extension to its message, as in IPCSyncStartMsgReq and
      // IPCSyncStartMsgReq_body, and the last three letters must agree with the body being
      // extended.
      EXPECT_EQ(ext->name(), ext->message_type()->name() + "_body");
      const std::string suffix = half == 0 ? "Req" : "Rsp";
      EXPECT_EQ(ext->message_type()->name().substr(ext->message_type()->name().size() - 3), suffix);
      EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindExtensionByNumber(body, ids[i]), ext);
      // The generated extension registry knows the number: an empty message under it parses
      // as the extension, not as unknown data.
      std::string wire;
      // Encodes the tag as a varint by hand, low seven bits first, with 0x80 on each byte but the
      // last. For 20201 the tag is 161610 and the bytes are CA EE 09; the zero pushed after the
      // loop is the length of an empty message.
      for (uint32_t tag = static_cast<uint32_t>(ids[i]) << 3 | 2;; tag >>= 7) {
        if (tag < 0x80) {
          wire.push_back(static_cast<char>(tag));
          break;
        }
        wire.push_back(static_cast<char>((tag & 0x7F) | 0x80));
      }
      wire.push_back('\0');
      std::unique_ptr<pb::Message> parsed(
          pb::MessageFactory::generated_factory()->GetPrototype(body)->New());
      // A partial parse is used since an empty message may lack required fields, which would make
      // the strict one fail for a reason this test is not about.
      ASSERT_TRUE(parsed->ParsePartialFromString(wire)) << ids[i];
      std::vector<const pb::FieldDescriptor*> present;
      parsed->GetReflection()->ListFields(*parsed, &present);
      // ListFields reports present extensions together with ordinary fields, so a single entry
      // equal to ext shows that the bytes landed where they should. The size check must stop the
      // test because present[0] is read next.
      ASSERT_EQ(present.size(), 1u) << ids[i];
      EXPECT_EQ(present[0], ext);
      EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0) << ids[i];
    }
    EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindExtensionByNumber(body, 22236), nullptr);
  }
  EXPECT_EQ(ipc::IPCNotifyUserSpaceInfoReq_body.number(), 23217);
  EXPECT_EQ(ipc::IPCNotifyUserSpaceInfoRsp_body.number(), 23217);
}

// Reads a numeric or bool field through reflection as a 64-bit value.
int64_t ReadNumber(const pb::Message& m, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m.GetReflection();
  // Each reflection getter accepts only its own C++ type and treats another as a fatal error, so
  // the switch has to pick the matching one. A uint64 above the int64 maximum would turn negative;
  // the defaults compared here are far below that.
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f);
    case pb::FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(m, f);
    case pb::FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f);
    case pb::FieldDescriptor::CPPTYPE_UINT64: return static_cast<int64_t>(r->GetUInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f) ? 1 : 0;
    case pb::FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(m, f);
    // Any other type is reported as a failure of the running test, and the 0 merely lets the loop
    // go on.
    default: ADD_FAILURE() << f->full_name() << " is not numeric"; return 0;
  }
}

TEST(IpcSchema, DeclaredDefaultsReadWithoutPresence) {
  struct Case {
    const char* type;
    std::vector<std::pair<const char*, int64_t>> fields;
  };
  const std::vector<Case> cases = {
      {"ipc.IPCDirListMsgReq",
       {{"get_type", 0},
        {"start", 0},
        {"count", 500},
        {"sort_field", 2},
        {"reverse_order", 0},
        {"get_abstract_url", 0}}},
      {"ipc.TerminalInfo",
       {{"max_task_number", 2},
        {"max_linker_number", 1},
        {"max_download_speed", 2097152},
        {"recycle_valid_period", 0}}},
      {"ipc.UploaderParameter",
       {{"max_retry_count", 6},
        {"max_svr_retry_count", 6},
        {"clear_retries_size", 131072},
        {"rollback_base_time", 1000},
        {"max_nvt", 30000},
        {"max_stb", 1024},
        {"cal_nvt_interval", 5000},
        {"conn_timeout_on_wifi", 25000},
        {"conn_timeout_on_mobile", 45000},
        {"read_timeout_on_wifi", 10000},
        {"read_timeout_on_mobile", 30000}}},
      {"ipc.DocumentProcessor", {{"max_file_size", 52428800}, {"min_file_size", 0}}},
      {"ipc.IPCUserInfoGetMsgReq", {{"auto_create_user", 1}, {"is_get_tavlen_flag", 1}}},
      {"ipc.IPCControlUserInfoGetMsgReq", {{"auto_create_user", 1}, {"is_get_tavlen_flag", 1}}},
      {"ipc.SharePath",
       {{"yomo_flag", 1},
        {"kyxapp_flag", 0},
        {"kyxapp_friend_flag", 1},
        {"plaza_flag", 1},
        {"other_flag", 0}}},
      {"ipc.UserInfo", {{"is_stained", 1}, {"hide_activity", 1}}},
      {"ipc.IPCTipsInfoMsgReq",
       {{"get_yellow_bar", 0}, {"get_activity", 0}, {"get_top1", 0}, {"get_bell", 0}}},
      {"ipc.PermitFlag",
       {{"can_rename", 1},
        {"can_delete", 1},
        {"can_share", 1},
        {"can_hide", 1},
        {"can_movein", 1},
        {"can_moveout", 1}}},
      {"ipc.FileExtInfo", {{"group_id", 1}, {"from_source", 0}, {"backup_flag", 0}}},
      {"ipc.MsgHead", {{"type", ipc::MsgHead::ReqMsg}, {"notify", 0}}},
  };
  for (const auto& c : cases) {
    // Types and fields are found by name at run time, so a renamed one is not caught by the
    // compiler. The null checks stop the test before such a pointer is used.
    const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(c.type);
    ASSERT_NE(d, nullptr) << c.type;
    std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
    // The first pass reads an untouched message, the second the same object after its fields were
    // set and cleared. A Clear that reset to zero instead of the declared default would show
    // there, for instance as count 0 instead of 500.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& f : c.fields) {
        const pb::FieldDescriptor* fd = d->FindFieldByName(f.first);
        ASSERT_NE(fd, nullptr) << c.type << "." << f.first;
        EXPECT_EQ(ReadNumber(*m, fd), f.second) << c.type << "." << f.first << " pass " << pass;
        EXPECT_FALSE(m->GetReflection()->HasField(*m, fd)) << c.type << "." << f.first;
      }
      // Reading defaults must leave no trace: a message that has only been read still serialises
      // to nothing.
      EXPECT_EQ(m->ByteSizeLong(), 0u) << c.type;
      // Second pass: set every field to something else, then clear; the defaults return.
      for (const auto& f : c.fields) {
        const pb::FieldDescriptor* fd = d->FindFieldByName(f.first);
        const pb::Reflection* r = m->GetReflection();
        // 7 is not a default of any field in the table, so each integer really changes. A bool
        // gets the opposite of its default, and an enum gets 2, which for the header type is
        // RspMsg instead of ReqMsg.
        switch (fd->cpp_type()) {
          case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m.get(), fd, 7); break;
          case pb::FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m.get(), fd, 7); break;
          case pb::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m.get(), fd, 7); break;
          case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m.get(), fd, 7); break;
          case pb::FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m.get(), fd, !f.second); break;
          case pb::FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(m.get(), fd, 2); break;
          default: break;
        }
      }
      m->Clear();
    }
  }
  // A default nested record reads through its parent.
  EXPECT_EQ(ipc::FileItem().ext_info().group_id(), 1);
  // An absent dir_permit reads as the default PermitFlag, whose flags are declared as 1, so the
  // answer is true for a record that never set it.
  EXPECT_TRUE(ipc::DirItem().dir_permit().can_moveout());
  EXPECT_EQ(ipc::IPCConfigGetMsgRsp().uploader_parameter().read_timeout_on_mobile(), 30000u);
}

// A message is initialised when each required field in it, and in the messages present below it,
// is set. The same table then shows that the strict parser applies this rule while the partial one
// does not.
TEST(IpcSchema, RequiredFieldsGateInitialisation) {
  struct Case {
    const char* name;
    std::function<pb::Message*()> build;
    bool initialised;
  };
  const std::vector<Case> cases = {
      {"login ticket without fields", [] { return new ipc::IPCKyxLoginTicketGetMsgReq; }, false},
      {"login ticket with openid only",
       [] {
         auto* m = new ipc::IPCKyxLoginTicketGetMsgReq;
         m->set_openid("o");
         return m;
       },
       false},
      {"login ticket with uin only",
       [] {
         auto* m = new ipc::IPCKyxLoginTicketGetMsgReq;
         m->set_uin(1);
         return m;
       },
       false},
      {"login ticket with both",
       [] {
         auto* m = new ipc::IPCKyxLoginTicketGetMsgReq;
         // An empty text and a zero number satisfy the requirement, because presence counts and
         // not the value.
         m->set_openid("");
         m->set_uin(0);
         return m;
       },
       true},
      {"config item without key",
       [] {
         auto* m = new ipc::CloudConfigItem;
         m->set_value("v");
         return m;
       },
       false},
      {"config item with key only",
       [] {
         auto* m = new ipc::CloudConfigItem;
         m->set_key("TAV_SERVICE_TERMS_AGREED");
         return m;
       },
       true},
      {"yellow bar without act_id", [] { return new ipc::YellowBar; }, false},
      {"popup without act_id",
       [] {
         auto* m = new ipc::Popup;
         m->set_need_popup(true);
         return m;
       },
       false},
      {"popup with act_id",
       [] {
         auto* m = new ipc::Popup;
         m->set_act_id(ipc::Coupon);
         return m;
       },
       true},
      {"22237 request whose second item lacks a key",
       [] {
         auto* m = new ipc::MsgBody;
         auto* kv = m->mutable_reqmsg_body()
                        ->MutableExtension(ipc::IPCCloudConfigSetMsgReq_body)
                        ->mutable_key_value_info();
         // The first item is complete with a key alone; the second has only a value. That one
         // missing key makes the whole envelope uninitialised, since the check descends through
         // body, extension and list.
         kv->add_items()->set_key("a");
         kv->add_items()->set_value("b");
         return m;
       },
       false},
      {"22239 response whose notice lacks act_id",
       [] {
         auto* m = new ipc::RspMsgBody;
         // These calls create an empty yellow_bar. Leaving it out would be fine, but once present
         // it needs its act_id.
         m->MutableExtension(ipc::IPCActGetNotionMsgRsp_body)
             ->mutable_notion()
             ->mutable_yellow_bar();
         return m;
       },
       false},
      {"22239 response with both notices complete",
       [] {
         auto* m = new ipc::RspMsgBody;
         auto* n = m->MutableExtension(ipc::IPCActGetNotionMsgRsp_body)->mutable_notion();
         n->mutable_yellow_bar()->set_act_id(ipc::CapacityBecomingFull);
         // A bare 99 compiles here only because act_id is a number field and not an enum field, so
         // no range check applies to it.
         n->mutable_popup()->set_act_id(99);
         return m;
       },
       true},
  };
  for (const auto& c : cases) {
    std::unique_ptr<pb::Message> m(c.build());
    EXPECT_EQ(m->IsInitialized(), c.initialised) << c.name;
    // A strict parse of the partial bytes fails exactly when the message is not initialised.
    std::string bytes = m->SerializePartialAsString();
    std::unique_ptr<pb::Message> back(m->New());
    {
      pb::LogSilencer quiet;  // the failing parses log what is missing
      EXPECT_EQ(back->ParseFromString(bytes), c.initialised) << c.name;
    }
    // The parse begins by clearing back, so whatever the strict parse left there has no influence
    // on the comparison that follows.
    EXPECT_TRUE(back->ParsePartialFromString(bytes)) << c.name;
    EXPECT_EQ(Hex(back->SerializePartialAsString()), Hex(bytes)) << c.name;
  }
}

TEST(IpcSchema, HeaderTypeDefaultsToRequest) {
  ipc::MsgHead h;
  // The enum starts at 1, so an unset type reads as 1 and never as 0. After Clear the earlier
  // RspMsg must be gone and the default must show again.
  EXPECT_EQ(h.type(), ipc::MsgHead::ReqMsg);
  EXPECT_EQ(static_cast<int>(ipc::MsgHead::ReqMsg), 1);
  EXPECT_EQ(static_cast<int>(ipc::MsgHead::RspMsg), 2);
  h.set_type(ipc::MsgHead::RspMsg);
  h.set_retmsg("");
  EXPECT_TRUE(h.has_retmsg());
  h.Clear();
  EXPECT_EQ(h.type(), ipc::MsgHead::ReqMsg);
  EXPECT_FALSE(h.has_type());
  EXPECT_TRUE(ipc::ActID_IsValid(2));
  EXPECT_FALSE(ipc::ActID_IsValid(3));
}

TEST(IpcSchema, RepeatedParsesMergeAndTwinsStayApart) {
  // Two encodings parsed into one object: scalars take the later value, lists append.
  ipc::IPCNotifySyncStateMsgReq m;
  // MergeFromString keeps what the object already holds, where ParseFromString would clear it
  // first. 50 is sync_state, which goes from 1 to 8, and B2 04 is field 70, the list, which grows
  // from "a" to "a", "b".
  ASSERT_TRUE(m.MergeFromString(Bytes("50 01 B2 04 01 61")));
  ASSERT_TRUE(m.MergeFromString(Bytes("50 08 B2 04 01 62")));
  EXPECT_EQ(m.sync_state(), 8u);
  ASSERT_EQ(m.errleftdiffpaths_size(), 2);
  EXPECT_EQ(m.errleftdiffpaths(1), "b");
  // The controller twin of a daemon message is read only through its own number.
  ipc::ReqMsgBody req;
  req.MutableExtension(ipc::IPCFetchSubDirPathsMsgReq_body)->set_req_type(3);
  ipc::ReqMsgBody back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  EXPECT_TRUE(back.HasExtension(ipc::IPCFetchSubDirPathsMsgReq_body));
  EXPECT_FALSE(back.HasExtension(ipc::IPCControlFetchSubDirPathsMsgReq_body));
  // The 23215 answer field named after a keyword keeps its wire name.
  ipc::IPCSyncInterruptResultMsgReq r;
  // 4097 is 32 * 128 + 1, so it is written as 81 20. The generated setter carries an underscore
  // because continue is a C++ keyword; the wire holds only the number, here field 20 as A0 01.
  r.set_msgtype(4097);
  r.set_continue_(true);
  EXPECT_EQ(Hex(r.SerializeAsString()), Hex(Bytes("50 81 20 A0 01 01")));
  // Binary messages carry no names, so the byte checks would not notice a renamed field; these two
  // lines do. field(0) goes by declaration order, FindFieldByNumber by field number.
  EXPECT_EQ(ipc::IPCGetStashInfoMsgRsp::descriptor()->field(0)->name(), "secrect_id");
  EXPECT_EQ(ipc::DirExtInfo::descriptor()->FindFieldByNumber(20)->name(), "ower_info");
}

}  // namespace
