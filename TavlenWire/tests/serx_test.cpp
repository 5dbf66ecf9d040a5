// Push reception: Serx attribute maps built here byte by byte, decoded into the push signal,
// and damaged ones (cut short, sizes beyond the data, wrong types) dropped with a log line.
#include "TavlenWire/Serx.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "TavlenWire/LyrnMgr.h"
#include "protocol/tests/largest_allocation.h"  // a damaged push must not make the reader ask
                                                // for more than the push holds
#include "push_client.pb.h"
#include "wire_test_env.h"

namespace {

// A small Serx writer, independent of the reader under test.
struct Writer {
  std::string out;
  // A field starts with a byte holding the tag in its high four bits and the type in the low four:
  // tag 1 with type 6 is 0x16. Tags from 15 up put 15 in the high bits and the tag in a second
  // byte, so tag 16 with type 2 is F2 10.
  Writer& Head(int tag, int type) {
    if (tag < 15) {
      out.push_back(static_cast<char>((tag << 4) | type));
    } else {
      out.push_back(static_cast<char>(0xF0 | type));
      out.push_back(static_cast<char>(tag));
    }
    return *this;
  }
  Writer& Int8(int tag, int v) {
    Head(tag, 0);
    out.push_back(static_cast<char>(v));
    return *this;
  }
  // The value is written as four bytes, highest first, even when a shorter type could hold it.
  Writer& Int32(int tag, int32_t v) {
    Head(tag, 2);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
    return *this;
  }
  Writer& Str(int tag, const std::string& s) {
    // A length up to 255 fits the single length byte of type 6. From 256 on, type 7 with a
    // four-byte length is needed.
    if (s.size() < 256) {
      Head(tag, 6);
      out.push_back(static_cast<char>(s.size()));
    } else {
      Head(tag, 7);
      Be32(static_cast<uint32_t>(s.size()));
    }
    out += s;
    return *this;
  }
  Writer& Be32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
    return *this;
  }
  // A byte list has its own head, then a head giving the element type 0, then the length as a
  // complete Int32 field, and only then the raw bytes.
  Writer& Bytes(int tag, const std::string& raw) {
    Head(tag, 13);
    Head(0, 0);
    Int32(0, static_cast<int32_t>(raw.size()));
    out += raw;
    return *this;
  }
};

std::string Base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended, which would set the
    // higher bits of the group.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
  }
  // One left-over byte gives two characters and "==", two give three characters and "=": "AB"
  // becomes "QUI=".
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out += i + 1 < in.size() ? std::string(1, a[(v >> 6) & 63]) + "=" : "==";
  }
  return out;
}

// The attribute map {name: {typeName: stream(string at tag 0)}}.
std::string AttributeMap(const std::string& name, const std::string& typeName,
                         const std::string& text) {
  // The text is first written as a field of its own stream, and that whole stream becomes the byte
  // list inside the map.
  Writer value;
  value.Str(0, text);
  Writer w;
  // Each map is a type-8 head, the pair count 1, the key at tag 0 and the value at tag 1. The
  // value of the outer map is the inner map, which is keyed by the type name.
  w.Head(0, 8).Int8(0, 1).Str(0, name).Head(1, 8).Int8(0, 1).Str(0, typeName).Bytes(1, value.out);
  return w.out;
}

// A file saved beside the tests (ctest names the source folder).
std::string FixturePath(const char* name) {
  const char* root = std::getenv("TAVLEN_TEST_SOURCE_DIR");
  return std::string(root ? root : ".") + "/TavlenWire/tests/fixtures/" + name;
}

std::string PushBody(const std::vector<std::pair<std::string, std::string>>& items) {
  tavlen::SyncBoxPushBody body;
  // Pairs are added in order and equal keys stay separate items, so a test can send the same key
  // twice.
  for (auto& kv : items) {
    tavlen::PushKeyVal* item = body.add_push_key_val_list();
    item->set_key(kv.first);
    item->set_val(kv.second);
  }
  return body.SerializeAsString();
}

// The types start at -1 because a push without a type fires with 0, and the two must stay apart.
struct Push {
  int calls = 0;
  int32_t pushType = -1;
  int32_t messageType = -1;
  std::string content;
};

class PushReceptionTest : public testing::Test {
 protected:
  PushReceptionTest() {
    manager_ = std::make_shared<OmbrixNet::CLyrnMgr>();
    manager_->SubscribeOnPush(
        [this](int32_t p, int32_t m, std::string c) {
          ++push_.calls;
          push_.pushType = p;
          push_.messageType = m;
          push_.content = c;
        },
        0);
  }
  void Deliver(const std::string& data) { manager_->didReceviedData("push.cmd", data); }
  // A dropped push needs both signs, no signal and the log line. The log keeps earlier lines, so a
  // test that delivers several pushes clears it before each one.
  bool Dropped() {
    return push_.calls == 0 && log_.Contains("CallbackPush-didReceviedData failed ,cmd(push.cmd)");
  }

  wiretest::LogCapture log_;
  std::shared_ptr<OmbrixNet::CLyrnMgr> manager_;
  Push push_;
};

// Numbers are read up to the first character that doesn't belong, so "12abc" gives 12. An unknown
// key is ignored, and of two "content" items the later one wins.
TEST_F(PushReceptionTest, APushBodyBecomesTheSignalsThreeValues) {
  std::string body = PushBody({{"push_type", "12abc"},
                               {"other", "x"},
                               {"message_type", "-7"},
                               {"content", "first"},
                               {"content", "{\"dir\":\"k1\"}"}});
  Deliver(AttributeMap("push_body", "string", Base64(body)));
  EXPECT_EQ(push_.calls, 1);
  EXPECT_EQ(push_.pushType, 12);
  EXPECT_EQ(push_.messageType, -7);
  EXPECT_EQ(push_.content, "{\"dir\":\"k1\"}");
  EXPECT_TRUE(log_.Contains("接收push成功：cmd = push.cmd"));
}

TEST_F(PushReceptionTest, AnEmptyBodyAndAQuestionMarkTypeNameStillFire) {
  Deliver(AttributeMap("push_body", "string", ""));
  EXPECT_EQ(push_.calls, 1);
  EXPECT_EQ(push_.pushType, 0);
  EXPECT_EQ(push_.content, "");
  // The type name "?" is accepted where "string" is expected.
  Deliver(AttributeMap("push_body", "?", Base64(PushBody({{"content", "c"}}))));
  EXPECT_EQ(push_.calls, 2);
  EXPECT_EQ(push_.content, "c");
}

TEST_F(PushReceptionTest, Base64EndsAtTheFirstCharacterOutsideTheAlphabet) {
  std::string text = Base64(PushBody({{"content", "abcdefghijkl"}}));
  // The line break after eight characters ends the decoding, so the rest of the text is lost and
  // not skipped over to.
  EXPECT_EQ(rpx::Base64Decode(text.substr(0, 8) + "\n" + text.substr(8)),
            rpx::Base64Decode(text.substr(0, 8)));
  EXPECT_EQ(rpx::Base64Decode("QUJD"), "ABC");
  EXPECT_EQ(rpx::Base64Decode("QUI="), "AB");
  // Padding may be missing: two characters hold twelve bits and give one byte. A single character
  // holds six, too few for any byte.
  EXPECT_EQ(rpx::Base64Decode("QQ"), "A");
  EXPECT_EQ(rpx::Base64Decode("Q"), "");
}

TEST_F(PushReceptionTest, EveryCutOfAGoodPushIsDroppedWithALogLine) {
  std::string good = AttributeMap("push_body", "string",
                                  Base64(PushBody({{"push_type", "3"}, {"content", "hello"}})));
  // The cuts run from the empty input to one byte short of the whole, so the complete push is
  // never delivered here.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    push_ = Push();
    Deliver(good.substr(0, cut));
    EXPECT_EQ(push_.calls, 0) << "cut at " << cut;
  }
  EXPECT_TRUE(log_.Contains("CallbackPush-didReceviedData failed"));
}

// Each input claims far more than it holds. It must be dropped, and the largest single allocation
// during the delivery must stay under 1 MiB, so a size has to be checked against the remaining
// data before memory is reserved for it.
TEST_F(PushReceptionTest, SizesBeyondTheDataAreRefusedBeforeAnythingIsAllocated) {
  struct Case {
    const char* what;
    std::string data;
  };
  Writer hugeList;  // a type-9 byte list that claims two thousand million elements
  hugeList.Head(0, 8)
      .Int8(0, 1)
      .Str(0, "push_body")
      .Head(1, 8)
      .Int8(0, 1)
      .Str(0, "string")
      .Head(1, 9)
      .Int32(0, 0x7FFFFFF0);
  Writer hugeBytes;  // a type-13 byte list that claims more than the data holds
  hugeBytes.Head(0, 8)
      .Int8(0, 1)
      .Str(0, "push_body")
      .Head(1, 8)
      .Int8(0, 1)
      .Str(0, "string")
      .Head(1, 13)
      .Head(0, 0)
      .Int32(0, 0x7FFFFFF0);
  Writer longString;  // a long string just under the limit but past the data
  // 104857600 is 100 MiB, and the next value up is already over the limit. The nine bytes that
  // follow are all the data there is for this string.
  longString.Head(0, 8).Int8(0, 1).Head(0, 7).Be32(104857600).out += "push_body";
  Writer tooLong;  // over the limit
  tooLong.Head(0, 8).Int8(0, 1).Head(0, 7).Be32(104857601);
  Writer hugeMap;  // a map that claims two thousand million pairs
  hugeMap.Head(0, 8).Int32(0, 0x7FFFFFFF).Str(0, "push_body");
  // A protobuf body cut inside its item: the bytes decode, the body does not parse.
  std::string body = PushBody({{"content", "hello world"}});
  // Base64 and both maps are intact here, so the damage first shows when the protobuf body is
  // parsed.
  std::string cutBody =
      AttributeMap("push_body", "string", Base64(body.substr(0, body.size() - 3)));
  // Saved from fuzzing: a push body whose item declares 256 MB and holds a string that declares
  // 50 MB, in 54 bytes.  The protobuf parser trusts the item's length and reserves the string.
  std::ifstream fixture(FixturePath("push_nested_length.bin"), std::ios::binary);
  const std::string nested((std::istreambuf_iterator<char>(fixture)), {});
  // A missing fixture would read as an empty string, which is dropped as well, so the size is
  // checked to be sure the real bytes are delivered.
  ASSERT_EQ(54u, nested.size());
  for (const Case& c : std::vector<Case>{{"list", hugeList.out},
                                         {"bytes", hugeBytes.out},
                                         {"string", longString.out},
                                         {"string over the limit", tooLong.out},
                                         {"map", hugeMap.out},
                                         {"cut protobuf body", cutBody},
                                         {"nested protobuf lengths", nested}}) {
    push_ = Push();
    log_.lines.clear();
    // The reset comes right before the delivery, so the memory used to build the inputs doesn't
    // count.
    largest_allocation::Reset();
    Deliver(c.data);
    EXPECT_TRUE(Dropped()) << c.what;
    EXPECT_LT(largest_allocation::Get(), size_t(1) << 20) << c.what;
  }
}

TEST_F(PushReceptionTest, DamagedCopiesOfAGoodPushNeverCrashOrFireWithForeignValues) {
  std::string good = AttributeMap("push_body", "string",
                                  Base64(PushBody({{"push_type", "3"}, {"content", "hello"}})));
  uint32_t seed = 12345;
  // The fixed seed and the wrapping 32-bit arithmetic give the same sequence on every run, so a
  // failing round can be repeated.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = good;
    // One to three bytes are overwritten, and some copies are also cut, possibly down to nothing.
    for (int flips = 1 + next() % 3; flips > 0; --flips)
      damaged[next() % damaged.size()] = static_cast<char>(next() >> 16);
    if (next() % 4 == 0) damaged.resize(next() % damaged.size());
    push_ = Push();
    Deliver(damaged);
    // A damaged copy may still decode, for example when the change falls inside the content, so
    // firing is allowed. The content just can't be longer than the whole input.
    if (push_.calls == 1) {
      EXPECT_LE(push_.content.size(), good.size());
    }
  }
  // Random streams reach the skipping paths (structures, lists, byte lists, long tags).
  for (int round = 0; round < 3000; ++round) {
    std::string noise(1 + next() % 64, '\0');
    for (char& c : noise) c = static_cast<char>(next() >> 16);
    rpx::SerxReader reader(noise.data(), noise.size());
    int32_t v = 0;
    try {
      // The field is optional, so not finding it is no error, and a SerxException is an accepted
      // outcome. Either way the cursor must not pass the end of the data.
      reader.read(v, static_cast<uint8_t>(next() % 20), false);
    } catch (const rpx::SerxException&) {
    }
    EXPECT_LE(reader.cursor(), noise.size());
  }
}

TEST(SerxReaderTest, ErrorsNameWhatWentWrong) {
  struct Case {
    const char* what;
    std::string data;
    std::function<void(rpx::SerxReader&)> read;
    const char* message;
  };
  // The reads are required ones (true), so a missing field throws where an optional read would
  // leave the variable alone.
  auto int32At0 = [](rpx::SerxReader& r) {
    int32_t v;
    r.read(v, 0, true);
  };
  auto stringAt0 = [](rpx::SerxReader& r) {
    std::string v;
    r.read(v, 0, true);
  };
  Writer tag1;
  tag1.Int8(1, 5);
  Writer int64;
  int64.Head(0, 3).out += std::string(8, '\0');
  Writer cut;
  // The head announces four bytes and two follow, so the error arises inside the value and not in
  // the search for the tag.
  cut.Head(0, 2).out += "\x01\x02";
  Writer tooLong;
  tooLong.Head(0, 7).Be32(104857601);
  std::vector<Case> cases = {
      {"tag 1 for tag 0", tag1.out, int32At0, "require field not exist, tag: 0"},
      {"int64 for int32", int64.out, int32At0, "read 'Int32' type mismatch, tag: 0, get type: 3."},
      {"cut in a value", cut.out, int32At0, "buffer overflow when peekBuf, over 3."},
      {"long string", tooLong.out, stringAt0, "invalid string size, tag: 0, size: 104857601"},
  };
  for (const Case& c : cases) {
    rpx::SerxReader reader(c.data.data(), c.data.size());
    try {
      c.read(reader);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const rpx::SerxDecodeException& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
}

TEST(SerxReaderTest, ALongTagTakesTheNextByteAndAnUnknownTypeEndsTheSearch) {
  std::string data = "\xF2\x10";
  // The string gets an explicit length because it begins with zeros. The four bytes are
  // 0x00000102, which is 258.
  data += std::string("\x00\x00\x01\x02", 4);
  rpx::SerxReader reader(data.data(), data.size());
  int32_t v = 0;
  reader.read(v, 16, true);
  EXPECT_EQ(v, 258);

  Writer w;
  // The length of an unknown type isn't known, so the reader can't step over it to the field of
  // tag 1. The optional read then leaves the variable at 77.
  w.Head(0, 14).Int8(1, 9);
  rpx::SerxReader unknown(w.out.data(), w.out.size());
  int32_t untouched = 77;
  unknown.read(untouched, 1, false);
  EXPECT_EQ(untouched, 77) << "the type-14 field hides the wanted field";
}

TEST(SerxReaderTest, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
  // 0x1A is tag 1 with type 10, and the two bytes after the nest are tag 2 with type 0 and the
  // value 5. Skipping the nest level by level would need 200000 levels, so the reader gives up. As
  // the read is optional, it returns without an exception.
  std::string nest(200000, '\x1A');  // structure starts of tag 1, one inside the other
  nest += "\x20\x05";                // the wanted field of tag 2 after them
  rpx::SerxReader reader(nest.data(), nest.size());
  int32_t v = 77;
  reader.read(v, 2, false);
  EXPECT_EQ(v, 77) << "the field behind the nest counts as missing";

  Writer shallow;  // a few levels are skipped as usual
  // Ten starts are matched by ten ends of type 11, so the skip lands exactly on the field of tag
  // 2. This read is required and would throw if the skip had failed.
  for (int i = 0; i < 10; ++i) shallow.Head(1, 10);
  for (int i = 0; i < 10; ++i) shallow.Head(0, 11);
  shallow.Int8(2, 5);
  rpx::SerxReader ok(shallow.out.data(), shallow.out.size());
  ok.read(v, 2, true);
  EXPECT_EQ(v, 5);
}

TEST(SerxReaderTest, AMissingAttributeAndAWrongTypeNameSayWhichOne) {
  std::string data = AttributeMap("other", "int32", "x");
  rpx::SerxReader reader(data.data(), data.size());
  rpx::UniAttribute attributes;
  attributes.readFrom(reader);
  try {
    // The call names only the key, and the type it expects is "string", as both messages show. A
    // missing key is reported before any type is compared.
    attributes.get("push_body");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "UniAttribute not found key:push_body,type:string");
  }
  try {
    // The key exists but is stored under "int32", so the message adds the type name that was
    // found.
    attributes.get("other");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "UniAttribute type match fail,key:other,type:string,may be:int32");
  }
}

}  // namespace
