// Wire behaviour of the drive data types (lite runtime): encodings, declared defaults, enum
// values out of range, required fields and unrecognised fields kept byte for byte.
#include <gtest/gtest.h>

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavlen_lite_message.pb.h"
#include "wire_bytes.h"

namespace {

namespace pb = google::protobuf;
namespace tl = tavlen::lite;

using wiretest::Bytes;
using wiretest::Hex;

// The ipc test has a struct of the same name; the unnamed namespace keeps the two apart when both
// files are linked into one program.
struct EncodeCase {
  const char* name;
  std::function<std::string()> build;
  const char* expected;
};

// Pins the bytes of the lite types. A tag is the field number times 8 plus the wire type, so
// file_size, field 3 as a varint, starts with 18. Fields leave in ascending number whatever the
// order of the setter calls, and a field is written when it was set, even to its default.
TEST(LiteSchema, EncodesToKnownBytes) {
  const std::vector<EncodeCase> cases = {
      {"file item with size 1 and name a",
       [] {
         tl::FileItem f;
         f.set_file_size(1);
         f.set_filename("a");
         return f.SerializeAsString();
       },
       "12 01 61 18 01"},
      {"file item written in field order 1, 2, 16",
       [] {
         tl::FileItem f;
         // The value is raw bytes, given with an explicit length so that its end does not depend
         // on a terminating zero. Field 16 has the tag 16 * 8 + 2 = 130, the first number here too
         // large for a one-byte tag, hence 82 01.
         f.set_pdir_key(std::string("\x01\x02", 2));
         f.set_filename("b");
         f.set_file_id("i");
         return f.SerializeAsString();
       },
       "0A 01 69 12 01 62 82 01 02 01 02"},
      {"negative file size takes ten bytes",
       [] {
         tl::FileItem f;
         // As a 64-bit number -2 has the low seven bits 7E, so the first byte is FE with its
         // continuation bit; eight FF and a final 01 carry the rest.
         f.set_file_size(-2);
         return f.SerializeAsString();
       },
       "18 FE FF FF FF FF FF FF FF FF 01"},
      {"new listing request writes nothing",
       [] { return tl::DiskDirFileInfoListMsgReq().SerializeAsString(); }, ""},
      {"listing request with count 500 set explicitly",
       [] {
         tl::DiskDirFileInfoListMsgReq r;
         // 500 is also the declared default, but the setter marks the field as present. 500 is 3 *
         // 128 + 116, so the low part 74 becomes F4 and 03 follows.
         r.set_count(500);
         return r.SerializeAsString();
       },
       "28 F4 03"},
      {"uploader parameter with max_retry_count 6",
       [] {
         tl::UploaderParameter u;
         u.set_max_retry_count(6);
         return u.SerializeAsString();
       },
       "08 06"},
      {"file ext info group_id -1",
       [] {
         tl::FileExtInfo x;
         // Field 24 gives the tag 192, or C0 01, and -1 fills the ten bytes after it.
         x.set_group_id(-1);
         return x.SerializeAsString();
       },
       "C0 01 FF FF FF FF FF FF FF FF FF 01"},
      {"file ext info group_id 1 set explicitly is written",
       [] {
         tl::FileExtInfo x;
         x.set_group_id(1);
         return x.SerializeAsString();
       },
       "C0 01 01"},
      {"request body with only member 2201",
       [] {
         tl::ReqMsgBody b;
         // Asking for the mutable pointer already makes the member present. The tag is 2201 * 8 +
         // 2 = 17610, which is CA 89 01, and 00 is the length of the empty message.
         b.mutable_diskuserinfogetmsgreq_body();
         return b.SerializeAsString();
       },
       "CA 89 01 00"},
      {"request body writes its head before member 14001 whatever the order set",
       [] {
         tl::ReqMsgBody b;
         // Set first but written second: the head is field 1, tag 0A, and comes before 14001,
         // whose tag 14001 * 8 + 2 is 8A EB 06.
         b.mutable_noteaddmsgreq_body()->set_kind_1(tl::NOTE_KIND_2);
         b.mutable_ext_req_head()->set_business_appid(3);
         return b.SerializeAsString();
       },
       "0A 02 28 03 8A EB 06 02 08 02"},
      {"body members are written by command id, not in their declaration order",
       [] {
         // Declared 2609, 26113, then 2222; on the wire 2222, 2609, 26113.
         tl::RspMsgBody b;
         // On the wire F2 8A 01 is 2222, 8A A3 01 is 2609 and 8A E0 0C is 26113, each followed by
         // 00 for an empty message.
         b.mutable_libinfolistgetmsgrsp_body();
         b.mutable_diskfilecopyfromotherbidmsgrsp_body();
         b.mutable_diskdirfileinfolistmsgrsp_body();
         return b.SerializeAsString();
       },
       "F2 8A 01 00 8A A3 01 00 8A E0 0C 00"},
      {"response body member 246110",
       [] {
         tl::RspMsgBody b;
         // 246110 * 8 + 2 = 1968882 still fits into three tag bytes. They hold 21 bits, enough for
         // field numbers up to 262143.
         b.mutable_subtitlegetmsgrsp_body();
         return b.SerializeAsString();
       },
       "F2 95 78 00"},
      {"header type RspMsg",
       [] {
         tl::MsgHead h;
         h.set_type(tl::MsgHead::RspMsg);
         return h.SerializeAsString();
       },
       "18 02"},
      {"repeated scalars are written unpacked",
       [] {
         tl::TavlenActSetRedDotMsgReq r;
         // An unpacked list repeats the tag 08 before each value, and 300 is 2 * 128 + 44, hence
         // AC 02. A packed list would have a single tag 0A and a length instead.
         r.add_act_ids(1);
         r.add_act_ids(300);
         return r.SerializeAsString();
       },
       "08 01 08 AC 02"},
      {"zigzag field of the upload speed record",
       [] {
         tl::UploadSizeSpeedItem s;
         // Zigzag maps -1 to 1, so it takes one byte where a plain signed varint would take ten.
         // Declaring the field with another varint type would keep the tag 50 but make readers see
         // a different number.
         s.set_num_10(-1);
         return s.SerializeAsString();
       },
       "50 01"},
      {"group op_user_type GROUP is written though it is the first value",
       [] {
         tl::GroupInfo g;
         // GROUP has the number 0, but an unset field reads as USER. Leaving the zero out would
         // turn GROUP into USER at the reader.
         g.set_op_user_type(tl::GroupInfo::GROUP);
         return g.SerializeAsString();
       },
       "A0 01 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(c.build()), Hex(Bytes(c.expected))) << c.name;
  }
}

// Each case reads its declared defaults as numbers, on a new message, after some fields were
// parsed in and after Clear; none may be marked present or written.
TEST(LiteSchema, DeclaredDefaultsReadWithoutPresence) {
  // The lite runtime offers no field reflection, so each row brings its own reader, which casts
  // down to the concrete type. That cast is unchecked: make, read and overwrite of a row must all
  // refer to the same message.
  struct Case {
    const char* name;
    std::function<pb::MessageLite*()> make;
    std::function<std::vector<int64_t>(const pb::MessageLite&)> read;
    std::vector<int64_t> expected;
    const char* overwrite;  // bytes that set every field read, before Clear
  };
  const std::vector<Case> cases = {
      {"UploaderParameter",
       [] { return new tl::UploaderParameter; },
       [](const pb::MessageLite& m) {
         const auto& u = static_cast<const tl::UploaderParameter&>(m);
         // The values are compared by position, so the getters have to stay in the order of the
         // expected list. The overwrite bytes set fields 1 to 11, tags 08 to 58, to zero, which is
         // the default of none of them.
         return std::vector<int64_t>{u.max_retry_count(),
                                     u.max_svr_retry_count(),
                                     u.clear_retries_size(),
                                     u.rollback_base_time(),
                                     u.max_nvt(),
                                     u.max_stb(),
                                     u.cal_nvt_interval(),
                                     u.conn_timeout_on_wifi(),
                                     u.conn_timeout_on_mobile(),
                                     u.read_timeout_on_wifi(),
                                     u.read_timeout_on_mobile()};
       },
       {6, 6, 131072, 1000, 30000, 1024, 5000, 25000, 45000, 10000, 30000},
       "08 00 10 00 18 00 20 00 28 00 30 00 38 00 40 00 48 00 50 00 58 00"},
      {"DiskDirFileInfoListMsgReq",
       [] { return new tl::DiskDirFileInfoListMsgReq; },
       [](const pb::MessageLite& m) {
         return std::vector<int64_t>{static_cast<const tl::DiskDirFileInfoListMsgReq&>(m).count()};
       },
       {500},
       "28 07"},
      {"FileExtInfo",
       [] { return new tl::FileExtInfo; },
       [](const pb::MessageLite& m) {
         const auto& x = static_cast<const tl::FileExtInfo&>(m);
         // C0 01 05 is field 24, group_id, set to 5; 58 01 and C8 01 02 set fields 11 and 25 for
         // the other two values.
         return std::vector<int64_t>{x.group_id(), x.from_source(), x.backup_flag()};
       },
       {1, 0, 0},
       "58 01 C0 01 05 C8 01 02"},
      {"MsgHead",
       [] { return new tl::MsgHead; },
       [](const pb::MessageLite& m) {
         // The overwrite value must be one the enum declares, here 2 for RspMsg. Any other would
         // go to the unknown data and leave the default in place.
         return std::vector<int64_t>{static_cast<const tl::MsgHead&>(m).type()};
       },
       {tl::MsgHead::ReqMsg},
       "18 02"},
      {"GroupInfo",
       [] { return new tl::GroupInfo; },
       [](const pb::MessageLite& m) {
         // The first enum value is GROUP, so USER can only come from a default declared on the
         // field. The overwrite bytes A0 01 00 select GROUP.
         return std::vector<int64_t>{static_cast<const tl::GroupInfo&>(m).op_user_type()};
       },
       {tl::GroupInfo::USER},
       "A0 01 00"},
      {"DiskRecycleDirFileBatchRestoreMsgReq",
       [] { return new tl::DiskRecycleDirFileBatchRestoreMsgReq; },
       [](const pb::MessageLite& m) {
         const auto& r = static_cast<const tl::DiskRecycleDirFileBatchRestoreMsgReq&>(m);
         // Both flags read as true when absent, so a sender that wants them off has to set them to
         // false. The bytes 28 00 30 00 do that for fields 5 and 6.
         return std::vector<int64_t>{r.check_user_space(), r.do_bypass()};
       },
       {1, 1},
       "28 00 30 00"},
      {"DiskRecycleListMsgReq",
       [] { return new tl::DiskRecycleListMsgReq; },
       [](const pb::MessageLite& m) {
         const auto& r = static_cast<const tl::DiskRecycleListMsgReq&>(m);
         return std::vector<int64_t>{r.count(), r.sort_field()};
       },
       {500, 2},
       "10 01 20 01"},
      {"DiskFileDownloadRspItem",
       [] { return new tl::DiskFileDownloadRspItem; },
       [](const pb::MessageLite& m) {
         const auto& r = static_cast<const tl::DiskFileDownloadRspItem&>(m);
         // A8 03 is 53 * 8 = 424 and B0 03 is 54 * 8 = 432, and both fields are overwritten with
         // 9.
         return std::vector<int64_t>{r.num_53(), r.num_54()};
       },
       {1, 524288},
       "A8 03 09 B0 03 09"},
      {"DiskFileUploadMsgRsp",
       [] { return new tl::DiskFileUploadMsgRsp; },
       [](const pb::MessageLite& m) {
         return std::vector<int64_t>{
             static_cast<const tl::DiskFileUploadMsgRsp&>(m).sha_block_size()};
       },
       {524288},
       "B0 06 01"},
      {"SearchMsgReq",
       [] { return new tl::SearchMsgReq; },
       [](const pb::MessageLite& m) {
         const auto& r = static_cast<const tl::SearchMsgReq&>(m);
         // This message has a required text that the overwrite bytes do not supply, which is why
         // the loop below parses partially.
         return std::vector<int64_t>{r.num_11(), r.kind_2(), r.kind_3(), r.kind_4()};
       },
       {50, tl::SEARCH_KIND2_0, tl::SEARCH_KIND3_0, tl::SEARCH_KIND4_0},
       "58 01 10 05 18 01 20 01"},
      {"SubtitleSearchMsgReq",
       [] { return new tl::SubtitleSearchMsgReq; },
       [](const pb::MessageLite& m) {
         // Field 11 defaults to 10 here and to 50 in SearchMsgReq: a default belongs to the field
         // of one message, so the two are checked separately.
         return std::vector<int64_t>{static_cast<const tl::SubtitleSearchMsgReq&>(m).num_11()};
       },
       {10},
       "58 01"},
      {"ShareDirDirFileCopyToTavlenMsgReq",
       [] { return new tl::ShareDirDirFileCopyToTavlenMsgReq; },
       [](const pb::MessageLite& m) {
         return std::vector<int64_t>{
             static_cast<const tl::ShareDirDirFileCopyToTavlenMsgReq&>(m).num_8()};
       },
       {2},
       "40 00"},
      {"YellowBarItem",
       [] { return new tl::YellowBarItem; },
       [](const pb::MessageLite& m) {
         return std::vector<int64_t>{static_cast<const tl::YellowBarItem&>(m).flag_20()};
       },
       {1},
       "A0 01 00"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<pb::MessageLite> m(c.make());
    EXPECT_EQ(c.read(*m), c.expected) << c.name << " new";
    // A size of zero after the reads shows that the getters stored nothing in the message.
    EXPECT_EQ(m->ByteSizeLong(), 0u) << c.name;
    ASSERT_TRUE(m->ParsePartialFromString(Bytes(c.overwrite))) << c.name;
    // Shows that the overwrite bytes really reached the fields. Without this step the checks after
    // Clear could pass on a message that had never changed.
    EXPECT_NE(c.read(*m), c.expected) << c.name << " overwritten";
    m->Clear();
    EXPECT_EQ(c.read(*m), c.expected) << c.name << " cleared";
    EXPECT_EQ(m->ByteSizeLong(), 0u) << c.name << " cleared";
  }
  // The one text default, and a default sub-message read through its parent.
  tl::ShareDirFileUploadMsgRsp up;
  EXPECT_EQ(up.inside_upload_ip(), "10.0.0.1");
  EXPECT_FALSE(up.has_inside_upload_ip());
  // Clear has to bring back the declared text, not an empty one, and drop the presence mark with
  // it.
  up.set_inside_upload_ip("x");
  up.Clear();
  EXPECT_EQ(up.inside_upload_ip(), "10.0.0.1");
  // The field of the same name in this message declares no text, so it reads as empty.
  EXPECT_EQ(tl::DiskPicBackupRsp().inside_upload_ip(), "");
  tl::FileItem f;
  // Without an ext_info of its own the parent returns the default record, in which group_id is 1,
  // and the read does not create one.
  EXPECT_EQ(f.ext_info().group_id(), 1);
  EXPECT_FALSE(f.has_ext_info());
  EXPECT_EQ(f.ByteSizeLong(), 0u);
}

// Values the schema cannot place, in every form, come back after the known fields unchanged.
TEST(LiteSchema, UnrecognisedFieldsComeBackByteForByte) {
  // make hands over a new message, in is parsed into it, and out is what it must serialise to.
  // check is optional and looks at the fields between the two steps.
  struct Case {
    const char* name;
    std::function<pb::MessageLite*()> make;
    const char* in;
    const char* out;
    std::function<void(const pb::MessageLite&)> check;
  };
  // The first row mixes unknown fields with known ones: BA 06 is field 103 with a length, C3 0C
  // and C4 0C open and close group 200, C5 06 is field 104 with four bytes and C9 06 field 105
  // with eight. They keep their order among themselves but move behind file_id and filename.
  const std::vector<Case> cases = {
      {"undeclared numbers of every wire type around known fields", [] { return new tl::FileItem; },
       "BA 06 01 78 0A 01 61 C3 0C 08 01 C4 0C C5 06 01 02 03 04 12 01 62 C9 06 01 02 03 04 05 06 "
       "07 08",
       "0A 01 61 12 01 62 BA 06 01 78 C3 0C 08 01 C4 0C C5 06 01 02 03 04 C9 06 01 02 03 04 05 06 "
       "07 08",
       [](const pb::MessageLite& m) {
         // A group has no length, so the parser must walk through it to the matching end tag. Had
         // it lost its place in any unknown field, filename, which comes later in the input, would
         // be wrong.
         const auto& f = static_cast<const tl::FileItem&>(m);
         EXPECT_EQ(f.file_id(), "a");
         EXPECT_EQ(f.filename(), "b");
       }},
      {"declared number with another wire type", [] { return new tl::FileItem; },
       "1A 01 00 0A 01 61", "0A 01 61 1A 01 00",
       [](const pb::MessageLite& m) {
         // 1A is field 3 with wire type 2, whereas file_size is a varint. The bytes are not
         // converted but kept as unknown, and they end up after file_id.
         EXPECT_FALSE(static_cast<const tl::FileItem&>(m).has_file_size());
       }},
      {"header type 3 is kept as unknown", [] { return new tl::MsgHead; }, "18 03", "18 03",
       [](const pb::MessageLite& m) {
         const auto& h = static_cast<const tl::MsgHead&>(m);
         EXPECT_FALSE(h.has_type());
         EXPECT_EQ(h.type(), tl::MsgHead::ReqMsg);
       }},
      {"header type 0 after a known field", [] { return new tl::MsgHead; }, "18 00 20 07",
       "20 07 18 00",
       [](const pb::MessageLite& m) {
         const auto& h = static_cast<const tl::MsgHead&>(m);
         // This enum starts at 1, so a received 0 is as foreign as 3 and must not be mistaken for
         // ReqMsg having been sent. cmd, tag 20, is known and therefore written first.
         EXPECT_FALSE(h.has_type());
         EXPECT_EQ(h.cmd(), 7u);
       }},
      {"group op type 2 is kept, 0 is taken", [] { return new tl::GroupInfo; }, "A0 01 02",
       "A0 01 02",
       [](const pb::MessageLite& m) {
         EXPECT_FALSE(static_cast<const tl::GroupInfo&>(m).has_op_user_type());
       }},
      {"token type 2", [] { return new tl::TokenInfo; }, "50 02", "50 02",
       [](const pb::MessageLite& m) {
         EXPECT_FALSE(static_cast<const tl::TokenInfo&>(m).has_token_type());
       }},
      {"member 2201 as a varint", [] { return new tl::ReqMsgBody; }, "C8 89 01 05", "C8 89 01 05",
       [](const pb::MessageLite& m) {
         // C8 89 01 is 2201 * 8 + 0, a varint under the number of a message member. It must not
         // create an empty member, since the presence of a member has a meaning of its own.
         EXPECT_FALSE(static_cast<const tl::ReqMsgBody&>(m).has_diskuserinfogetmsgreq_body());
       }},
      {"extended head in a response body", [] { return new tl::RspMsgBody; }, "0A 02 28 03",
       "0A 02 28 03", nullptr},
      {"the same head in a request body", [] { return new tl::ReqMsgBody; }, "0A 02 28 03",
       "0A 02 28 03",
       [](const pb::MessageLite& m) {
         // Field 1 is declared in the request body only. The same four bytes return unchanged from
         // both bodies, but here they become the head while in the response they remain unknown.
         EXPECT_EQ(static_cast<const tl::ReqMsgBody&>(m).ext_req_head().business_appid(), 3u);
       }},
      {"unknown field inside a folder's cover file", [] { return new tl::DirItem; },
       "6A 05 F8 06 01 18 01 0A 01 6B", "0A 01 6B 6A 05 18 01 F8 06 01", nullptr},
      {"packed and unpacked runs append in order", [] { return new tl::TavlenActSetRedDotMsgReq; },
       "0A 02 01 02 08 03", "08 01 08 02 08 03",
       [](const pb::MessageLite& m) {
         // 0A 02 01 02 is a packed run of 1 and 2, and 08 03 a single 3. The parser accepts both
         // forms for a repeated number, while the serialiser writes only the declared, unpacked
         // one.
         EXPECT_EQ(static_cast<const tl::TavlenActSetRedDotMsgReq&>(m).act_ids_size(), 3);
       }},
      {"fieldless reply keeps all it gets", [] { return new tl::TavlenShareSaveDataMsgRsp; },
       "08 01 12 00", "08 01 12 00", nullptr},
  };
  for (const auto& c : cases) {
    std::unique_ptr<pb::MessageLite> m(c.make());
    ASSERT_TRUE(m->ParseFromString(Bytes(c.in))) << c.name;
    if (c.check) c.check(*m);
    // In the cover file row the unknown F8 06 01 moves behind 18 01 but stays within its own
    // message, whose length remains 05. Each message keeps its unknown data itself, so nothing
    // migrates to the parent.
    EXPECT_EQ(Hex(m->SerializeAsString()), Hex(Bytes(c.out))) << c.name;
    // A copy carries the unrecognised fields too.
    std::unique_ptr<pb::MessageLite> copy(m->New());
    // This is the merge that can be called through the MessageLite base. It needs both objects to
    // have the same concrete type, which New ensures.
    copy->CheckTypeAndMergeFrom(*m);
    EXPECT_EQ(Hex(copy->SerializeAsString()), Hex(Bytes(c.out))) << c.name << " copy";
  }
}

TEST(LiteSchema, NegativeEnumValueIsKeptAsTheSameNumber) {
  // -1 is outside NoteKind: the field stays unset and the value is kept.  The runtime writes
  // it back as a 64-bit varint; an int32 reader sees -1 again.
  tl::NoteAddMsgRsp r;
  // 38 is field 7 as a varint, followed by the ten bytes of -1. The partial calls keep required
  // fields of the reply out of the matter.
  ASSERT_TRUE(r.ParsePartialFromString(Bytes("38 FF FF FF FF FF FF FF FF FF 01")));
  EXPECT_FALSE(r.has_kind_7());
  EXPECT_EQ(r.kind_7(), tl::NOTE_KIND_0);
  const std::string kept = r.SerializePartialAsString();
  ASSERT_FALSE(kept.empty());
  // Only the tag is compared as a byte; the value is checked below by reading it back as a number.
  EXPECT_EQ(kept[0], '\x38');
  tl::MsgHead asInt32;  // field 7 of the header is an int32
  // The header serves as a decoder here: nettype has the same field number and wire type as
  // kind_7, so the kept bytes parse into it and give -1.
  ASSERT_TRUE(asInt32.ParseFromString(kept));
  EXPECT_EQ(asInt32.nettype(), -1);
  tl::NoteAddMsgRsp again;
  // A second trip must give the same bytes as the first, so the value does not drift when it
  // passes through several such readers.
  ASSERT_TRUE(again.ParsePartialFromString(kept));
  EXPECT_FALSE(again.has_kind_7());
  EXPECT_EQ(again.SerializePartialAsString(), kept);
}

TEST(LiteSchema, RequiredFieldsGateInitialisation) {
  // build returns a new message owned by the caller, and initialised tells whether each required
  // field in it and in the messages present below it is set.
  struct Case {
    const char* name;
    std::function<pb::MessageLite*()> build;
    bool initialised;
  };
  const std::vector<Case> cases = {
      {"simple dir item without dir_key",
       [] {
         auto* d = new tl::DiskSimpleDirItem;
         d->set_dir_name("n");
         return d;
       },
       false},
      {"simple dir item with empty dir_key",
       [] {
         auto* d = new tl::DiskSimpleDirItem;
         // Setting an empty key is enough, because the check looks at presence and not at content.
         d->set_dir_key("");
         return d;
       },
       true},
      {"folder record without dir_key", [] { return new tl::DirItem; }, true},
      {"batch delete holding an incomplete dir item",
       [] {
         auto* r = new tl::DiskDirFileBatchDeleteExMsgReq;
         r->add_dir_list()->set_dir_key("k");
         // The first entry is complete and the second has no dir_key. One incomplete entry in a
         // list makes the message around it incomplete.
         r->add_dir_list();
         return r;
       },
       false},
      {"simple file result with file_id only",
       [] {
         auto* r = new tl::DiskSimpleFileItemResult;
         r->set_file_id("f");
         return r;
       },
       false},
      {"simple file result with both required",
       [] {
         auto* r = new tl::DiskSimpleFileItemResult;
         r->set_file_id("f");
         r->set_retcode(-1);
         return r;
       },
       true},
      {"envelope whose request member lacks its required kind",
       [] {
         auto* b = new tl::MsgBody;
         // text_2 alone does not help: the missing kind_1 sits two levels down, yet it makes the
         // whole envelope uninitialised.
         b->mutable_reqmsg_body()->mutable_noteaddmsgreq_body()->set_text_2("t");
         return b;
       },
       false},
      {"envelope with an empty note deletion",
       [] {
         auto* b = new tl::MsgBody;
         // The deletion request has no required field, so an empty one passes where an empty note
         // addition would not.
         b->mutable_reqmsg_body()->mutable_notedeletemsgreq_body();
         return b;
       },
       true},
      {"configuration reply whose item lacks its key",
       [] {
         auto* r = new tl::DiskConfigGetMsgRsp;
         r->mutable_key_value_info()->add_items()->set_value("v");
         return r;
       },
       false},
      {"search without its text", [] { return new tl::SearchMsgReq; }, false},
      {"empty envelope", [] { return new tl::MsgBody; }, true},
  };
  for (const auto& c : cases) {
    std::unique_ptr<pb::MessageLite> m(c.build());
    EXPECT_EQ(m->IsInitialized(), c.initialised) << c.name;
    // Partial serialising leaves out the required-field check, which lets the incomplete rows
    // produce bytes for the two parses below.
    const std::string bytes = m->SerializePartialAsString();
    std::unique_ptr<pb::MessageLite> back(m->New());
    {
      pb::LogSilencer quiet;  // the failing parses log the type that is incomplete
      EXPECT_EQ(back->ParseFromString(bytes), c.initialised) << c.name;
    }
    // The partial parse clears back first, so the result of the strict attempt does not matter.
    // The last line then shows that no set field was lost on the way.
    ASSERT_TRUE(back->ParsePartialFromString(bytes)) << c.name;
    EXPECT_EQ(Hex(back->SerializePartialAsString()), Hex(bytes)) << c.name;
  }
}

TEST(LiteSchema, ParseMergesAndRejectsMalformedInput) {
  // Two members merged into one request body; a string given twice keeps the second value.
  tl::MsgBody a;
  a.mutable_reqmsg_body()->mutable_noteaddmsgreq_body()->set_kind_1(tl::NOTE_KIND_1);
  tl::MsgBody b;
  b.mutable_reqmsg_body()->mutable_notedeletemsgreq_body()->add_text_1("x");
  // Both sides have a request body, so the merge goes into it instead of replacing it. The members
  // are separate fields and not alternatives of each other, and therefore both are present
  // afterwards.
  a.MergeFrom(b);
  EXPECT_TRUE(a.reqmsg_body().has_noteaddmsgreq_body());
  EXPECT_TRUE(a.reqmsg_body().has_notedeletemsgreq_body());
  tl::FileItem f;
  ASSERT_TRUE(f.ParseFromString(Bytes("12 01 61 12 01 62")));
  EXPECT_EQ(f.filename(), "b");
  // An empty but present sub-message survives a merge.
  tl::FileItem withExt;
  withExt.mutable_ext_info();
  tl::FileItem target;
  // A merge must carry presence over even when there is no content to copy. The result AA 01 00 is
  // field 21, ext_info, with length 0.
  target.MergeFrom(withExt);
  EXPECT_TRUE(target.has_ext_info());
  EXPECT_EQ(Hex(target.SerializeAsString()), "AA 01 00");
  // Copying onto itself changes nothing.
  target.CopyFrom(target);
  // CopyFrom clears the target before it merges, so it has to notice that source and target are
  // the same object; otherwise ext_info would be gone.
  EXPECT_TRUE(target.has_ext_info());

  // The sub-message row announces three bytes and supplies two. 0C is field 1 with wire type 4, an
  // end tag without a start, and the varint row has ten bytes with the continuation bit set where
  // the tenth must be the last.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"zero tag inside the input", "12 01 61 00 18 01"},
      {"length past the end", "12 05 61"},
      {"varint longer than ten bytes", "18 FF FF FF FF FF FF FF FF FF FF 01"},
      {"stray end-group tag", "12 01 61 0C"},
      {"sub-message ends early", "AA 01 03 08 01"},
  };
  for (const auto& c : bad) {
    // A failed parse can leave behind the fields read before the error, such as filename in the
    // first row, so each row gets a message of its own.
    tl::FileItem m;
    EXPECT_FALSE(m.ParseFromString(Bytes(c.second))) << c.first;
  }
  tl::FileItem empty;
  // No bytes at all is the valid encoding of a message with nothing set, and FileItem has no
  // required field that would forbid it.
  EXPECT_TRUE(empty.ParseFromString(std::string()));
  EXPECT_EQ(empty.GetTypeName(), "tavlen.lite.FileItem");
}

}  // namespace
