// Packet headers byte for byte, packet completeness, the log-packet stream reader (with its
// resynchronisation) and the readers of outside bytes on damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "TavlenWire/transport/BinPacket.h"
#include "TavlenWire/transport/ConnHandlers.h"
#include "TavlenWire/transport/CryptArchive.h"
#include "transport_test_util.h"

using namespace OmbrixNet;
using transport_test::Bytes;
using transport_test::Hex;

namespace {

// The header as it lies in memory at that moment, so the result differs before and after
// HostToNet.
std::string Raw(HeaderBase& h) {
  return std::string(reinterpret_cast<const char*>(h.GetRawBytes()), h.GetHeaderSize());
}

// Builds a packet ready for the wire, with a plain body and no closing marker: "abc" gives 21 + 3
// = 24 bytes. The code and the length are set before HostToNet, as they are host-order values.
std::vector<unsigned char> LogPacket(uint16_t code, const std::string& body) {
  YomoLogHeader h;
  h.set_request_code(code);
  h.SetTotalLength(static_cast<uint32_t>(YomoLogHeader::kSize + body.size()));
  h.HostToNet();
  std::vector<unsigned char> bytes(YomoLogHeader::kSize + body.size());
  std::copy(h.GetRawBytes(), h.GetRawBytes() + YomoLogHeader::kSize, bytes.begin());
  std::copy(body.begin(), body.end(), bytes.begin() + YomoLogHeader::kSize);
  return bytes;
}

}  // namespace

TEST(PacketHeaders, TheTwentyFourByteHeaderTravelsAsItsBodyLengthBigEndian) {
  OmbrixHeader h;
  EXPECT_EQ(Hex(Raw(h)).substr(0, 4), "6A00");  // 106, still in host order
  // The total includes the header, but only the body length is stored, so exactly 01020304 has to
  // appear on the wire.
  h.SetTotalLength(24 + 0x01020304);
  h.HostToNet();
  EXPECT_EQ(Hex(Raw(h)),
            "006A"
            "00000000"
            "00000000"
            "0000"
            "01020304"
            "0000000000000000");
  // GetWireTotalLength reads a header still in network order, GetTotalLength one in host order.
  // Both add the 24 header bytes back.
  EXPECT_EQ(h.GetWireTotalLength(), 24u + 0x01020304);
  h.NetToHost();
  EXPECT_EQ(h.GetTotalLength(), 24u + 0x01020304);
}

TEST(PacketHeaders, ATotalBelowTwentyFourLeavesTheBodyLengthAlone) {
  OmbrixHeader h;
  // 10 - 24 would wrap round to a huge unsigned length. The body length stays 0 instead, and the
  // total reads 24.
  h.SetTotalLength(10);
  EXPECT_EQ(h.GetTotalLength(), 24u);
}

TEST(PacketHeaders, TheTwentyOneByteHeaderTravelsWithItsTotalLengthShortOrLong) {
  // Totals up to 0xFFFF fit the two-byte field. Above that the field is 0 and the total moves to a
  // four-byte field further on: 70000 is 0x00011170. The case 0xFFFF is the last short one.
  struct Case {
    uint32_t total;
    const char* wire;
  } cases[] = {
      {0x0123,
       "02"
       "1000"
       "0123"
       "0137"
       "0000"
       "00000007"
       "00000000"
       "00000000"},
      {0xFFFF,
       "02"
       "1000"
       "FFFF"
       "0137"
       "0000"
       "00000007"
       "00000000"
       "00000000"},
      {70000,
       "02"
       "1000"
       "0000"
       "0137"
       "0000"
       "00000007"
       "00011170"
       "00000000"},
  };
  for (const Case& c : cases) {
    YomoLogHeader h;
    h.set_request_code(311);
    h.set_key_number(7);
    h.SetTotalLength(c.total);
    EXPECT_EQ(h.GetTotalLength(), c.total);
    h.HostToNet();
    EXPECT_EQ(Hex(Raw(h)), c.wire) << c.total;
    EXPECT_EQ(h.GetWireTotalLength(), c.total);
  }
}

TEST(PacketCompleteness, DeclaredLengthsAreCheckedAgainstTheBytesAndTheLimit) {
  // An incomplete packet and a corrupt length are told apart. Too few bytes give no packet but
  // lengthOk stays true, so the caller can wait for more; it turns false only for a total above
  // kMaxPacketTotal, and the limit itself still passes.
  struct Case {
    uint32_t declared;
    size_t have;
    bool complete;
    bool lengthOk;
  } cases[] = {
      {21, 21, true, true},
      {30, 29, false, true},
      {5, 64, false, true},  // below its own header: never complete, not corrupt
      {kMaxPacketTotal, 64, false, true},
      {kMaxPacketTotal + 1, 64, false, false},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> bytes(c.have, 0);
    YomoLogHeader h;
    h.SetTotalLength(c.declared);
    h.HostToNet();
    std::memcpy(bytes.data(), h.GetRawBytes(), YomoLogHeader::kSize);
    // Starts as the opposite of what is expected, so the check fails if FromBytes does not write
    // it.
    bool lengthOk = !c.lengthOk;
    auto packet = OmbrixBinPacket::FromBytes(bytes.data(), bytes.size(), &lengthOk, kYomoLogPacket);
    EXPECT_EQ(packet != nullptr, c.complete) << c.declared;
    EXPECT_EQ(lengthOk, c.lengthOk) << c.declared;
  }
  // Ten bytes are less than one header, so no length can be judged yet: no packet, and no error.
  unsigned char ten[10] = {2};
  bool lengthOk = false;
  EXPECT_EQ(OmbrixBinPacket::FromBytes(ten, 10, &lengthOk, kYomoLogPacket), nullptr);
  EXPECT_TRUE(lengthOk);
}

TEST(PacketCopy, ACopyTakesTheSourcesKindAndBytes) {
  std::vector<unsigned char> bytes = LogPacket(311, "abc");
  bool ok = true;
  auto source = OmbrixBinPacket::FromBytes(bytes.data(), bytes.size(), &ok, kYomoLogPacket);
  ASSERT_TRUE(source);
  // FromBytes leaves the header in network order. It has to be turned before the fields are read
  // or the packet is copied.
  source->header().NetToHost();
  OmbrixBinPacket record;
  EXPECT_EQ(record.kind(), kOmbrixPacket);
  record.CopyFrom(*source);
  EXPECT_EQ(record.kind(), kYomoLogPacket);
  // The cast is valid only because CopyFrom also took over the kind. The record began as the other
  // one.
  EXPECT_EQ(static_cast<YomoLogHeader&>(record.header()).request_code(), 311);
  std::vector<unsigned char> body = record.Body();
  EXPECT_EQ(std::string(body.begin(), body.end()), "abc");
}

TEST(PacketCopy, ARecordGivesBackTheBufferALargePacketGrew) {
  // With the header this makes 100021 bytes, more than 0xFFFF, so the long form of the length is
  // used as well.
  std::vector<unsigned char> bytes = LogPacket(9, std::string(100000, 'x'));
  bool ok = true;
  auto large = OmbrixBinPacket::FromBytes(bytes.data(), bytes.size(), &ok, kYomoLogPacket);
  ASSERT_TRUE(large);
  large->header().NetToHost();
  OmbrixBinPacket record;
  record.CopyFrom(*large);
  EXPECT_EQ(record.Body().size(), 100000u);
  EXPECT_GT(record.buffer().capacity(), 100000u);
  record.Clear();
  // Clear brings the capacity back to 16384 bytes, so a record that is used again does not hold on
  // to the memory of one large packet. The kind goes back to the default too.
  EXPECT_EQ(record.buffer().capacity(), 0x4000u);
  EXPECT_EQ(record.kind(), kOmbrixPacket);
}

TEST(LogStreamReading, WholePacketsComeOutAndAHalfOneStaysBuffered) {
  std::vector<unsigned char> buffer = LogPacket(1, "one");
  std::vector<unsigned char> second = LogPacket(2, "two");
  std::vector<unsigned char> third = LogPacket(3, "three");
  buffer.insert(buffer.end(), second.begin(), second.end());
  // Only 10 of the third packet's 26 bytes, not even a whole header.
  buffer.insert(buffer.end(), third.begin(), third.begin() + 10);
  // The reader works on the caller's own vector, and Consume shortens it, so buffer shows
  // afterwards what is left. The header that Peek hands out is already in host order: its code is
  // read without NetToHost.
  LogStreamReader reader(buffer);
  std::vector<int> codes;
  while (auto p = reader.Peek()) {
    codes.push_back(static_cast<YomoLogHeader&>(p->header()).request_code());
    reader.Consume(*p);
  }
  EXPECT_EQ(codes, (std::vector<int>{1, 2}));
  EXPECT_EQ(buffer.size(), 10u);
}

TEST(LogStreamReading, AnOversizeLengthIsSkippedUpToTheNextStartMarker) {
  // A header declaring 0x3200001 bytes, two stray bytes, then a good packet.
  YomoLogHeader bad;
  bad.SetTotalLength(kMaxPacketTotal + 1);
  bad.HostToNet();
  std::vector<unsigned char> buffer(bad.GetRawBytes(), bad.GetRawBytes() + YomoLogHeader::kSize);
  // The bad header holds no other 0x02 than its first byte.
  ASSERT_EQ(std::count(buffer.begin() + 1, buffer.end(), 0x02), 0);
  // Neither stray byte is a start marker, so the reader has to drop 21 + 2 = 23 bytes before it
  // finds the good packet.
  buffer.push_back(0x55);
  buffer.push_back(0x66);
  std::vector<unsigned char> good = LogPacket(311, "ok");
  buffer.insert(buffer.end(), good.begin(), good.end());
  LogStreamReader reader(buffer);
  auto p = reader.Peek();
  ASSERT_TRUE(p);
  EXPECT_EQ(static_cast<YomoLogHeader&>(p->header()).request_code(), 311);
  reader.Consume(*p);
  EXPECT_TRUE(buffer.empty());
}

TEST(LogStreamReading, WithoutAFurtherStartMarkerEverythingIsDropped) {
  YomoLogHeader bad;
  bad.SetTotalLength(0x7FFFFFFF);
  bad.HostToNet();
  std::vector<unsigned char> buffer(bad.GetRawBytes(), bad.GetRawBytes() + YomoLogHeader::kSize);
  // Adds 19 bytes of 0x41 after the 21-byte header. With no 0x02 among them there is nowhere to
  // pick up again, so the buffer is emptied and cannot fill up with rubbish.
  buffer.resize(40, 0x41);
  LogStreamReader reader(buffer);
  EXPECT_EQ(reader.Peek(), nullptr);
  EXPECT_TRUE(buffer.empty());
}

// Split at spaces the code is the second word; it is the third when the slash separates too.
// Leading and repeated spaces do not matter, and a line without a code gives 0.
TEST(StatusLines, TheStatusCodeIsTheThirdToken) {
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 200 OK"), 200);
  EXPECT_EQ(ParseStatusLine("HTTP/1.0 404 Not Found"), 404);
  EXPECT_EQ(ParseStatusLine("  HTTP/1.1   503 x"), 503);
  EXPECT_EQ(ParseStatusLine("garbage"), 0);
  EXPECT_EQ(ParseStatusLine(""), 0);
}

// Random and damaged bytes through every reader of peer bytes: nothing may read out of
// bounds or allocate beyond the limit (the sanitizer build checks), and what comes out is
// whole.
TEST(DamagedInput, RandomBytesNeverBreakTheReaders) {
  // The fixed seed gives the same bytes on each run, so a failing round can be repeated.
  std::mt19937 random(20261213);
  for (int round = 0; round < 3000; ++round) {
    // 0 to 199 bytes, so empty input and input shorter than a header occur too.
    std::vector<unsigned char> buffer(random() % 200);
    for (auto& b : buffer) b = static_cast<unsigned char>(random());
    // Often start like a packet, so that the length paths are taken too.
    if (!buffer.empty() && random() % 2) buffer[0] = 0x02;
    // Zero in the two-byte length sends the log reader to the four-byte one, which random bytes
    // would seldom do.
    if (buffer.size() > 5 && random() % 3 == 0) buffer[3] = buffer[4] = 0;

    // A copy, because the reader eats its buffer and the checks below need the bytes whole.
    std::vector<unsigned char> stream = buffer;
    LogStreamReader reader(stream);
    while (auto p = reader.Peek()) {
      // At least one header per packet also means that each Consume makes progress and the loop
      // ends.
      EXPECT_GE(p->header().GetTotalLength(), YomoLogHeader::kSize);
      EXPECT_LE(p->header().GetTotalLength(), buffer.size());
      reader.Consume(*p);
    }

    bool ok = true;
    // The same bytes are now read as the kind with the 24-byte header.
    if (auto p = OmbrixBinPacket::FromBytes(buffer.data(), buffer.size(), &ok, kOmbrixPacket)) {
      p->header().NetToHost();
      OmbrixBinPacket copy;
      copy.CopyFrom(*p);
      EXPECT_LE(copy.buffer().size(), buffer.size());
    }

    // The result does not matter here, only that the parser copes with any bytes, zeros included.
    ParseStatusLine(std::string(buffer.begin(), buffer.end()));

    const unsigned char key[16] = {'k'};
    try {
      // There are two accepted outcomes: content no longer than the input, or a runtime_error with
      // exactly this text. An exception of another type is not caught here and fails the test.
      CCryptMemory in(buffer.data(), buffer.size(), 0, 0, key, 16, 1, 1, 0);
      EXPECT_LE(in.GetSize(), buffer.size());
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid encrypt buffer!");
    }
  }
}
