// Frames: encoding a message, cutting a stream into messages however it is split, refusing
// frames whose lengths are out of bounds before their bytes are kept, and counting what readers
// keep of unfinished frames against their channel's bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ipc_message.pb.h"
#include "platform/ipc/IpcFrame.h"
#include "protocol/tests/largest_allocation.h"

using VurUrar::ipcframe::DecodeMessage;
using VurUrar::ipcframe::DecodeParts;
using VurUrar::ipcframe::EncodeMessage;
using VurUrar::ipcframe::FrameReader;
using VurUrar::ipcframe::HeldBytes;
using VurUrar::ipcframe::kLengthSize;
using VurUrar::ipcframe::kMaxFrameSize;
using VurUrar::ipcframe::PutFrameTotal;

namespace {

std::string Frame(const ipc::MsgHead& head, const ipc::MsgBody& body) {
  std::string message = EncodeMessage(head, body);
  unsigned char total[4];
  PutFrameTotal(message.size(), total);
  return std::string(reinterpret_cast<char*>(total), 4) + message;
}

std::string BigEndian(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

ipc::MsgHead Head(uint64_t seq, uint32_t cmd) {
  ipc::MsgHead h;
  h.set_seq(seq);
  h.set_cmd(cmd);
  h.set_type(ipc::MsgHead::ReqMsg);
  return h;
}

// A file saved beside the tests (ctest names the source folder).
std::string Fixture(const char* name) {
  const char* root = std::getenv("TAVLEN_TEST_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/platform/ipc/tests/fixtures/" + name,
                   std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Feeds the stream in pieces of the given size and collects the heads it yields.
FrameReader::Result FeedInPieces(const std::string& stream, size_t piece,
                                 std::vector<ipc::MsgHead>* heads) {
  FrameReader reader;
  for (size_t at = 0; at < stream.size(); at += piece) {
    auto r = reader.Feed(stream.data() + at, std::min(piece, stream.size() - at),
                         [&](uint32_t headSize, const char* data, size_t size) {
                           ipc::MsgHead h;
                           ipc::MsgBody b;
                           ASSERT_TRUE(DecodeParts(headSize, data, size, &h, &b));
                           heads->push_back(h);
                         });
    if (r != FrameReader::kOk) return r;
  }
  EXPECT_FALSE(reader.HasPartial());
  return FrameReader::kOk;
}

}  // namespace

TEST(Frame, MessageRoundTripsWithHeadAndBody) {
  ipc::MsgHead head = Head(7, 22212);
  head.set_retmsg("text");
  ipc::MsgBody body;
  body.mutable_reqmsg_body();
  ipc::MsgHead h2;
  ipc::MsgBody b2;
  ASSERT_TRUE(DecodeMessage(EncodeMessage(head, body), &h2, &b2));
  EXPECT_EQ(7u, h2.seq());
  EXPECT_EQ(22212u, h2.cmd());
  EXPECT_EQ("text", h2.retmsg());
  EXPECT_TRUE(b2.has_reqmsg_body());
}

TEST(Frame, StreamYieldsEveryMessageHoweverItIsSplit) {
  std::string stream =
      Frame(Head(1, 10), ipc::MsgBody()) + Frame(Head(2, 20), ipc::MsgBody()) +
      Frame(ipc::MsgHead(), ipc::MsgBody());  // an empty head and body is a frame too
  for (size_t piece : {size_t(1), size_t(3), size_t(8), size_t(13), stream.size()}) {
    std::vector<ipc::MsgHead> heads;
    ASSERT_EQ(FrameReader::kOk, FeedInPieces(stream, piece, &heads)) << piece;
    ASSERT_EQ(3u, heads.size()) << piece;
    EXPECT_EQ(1u, heads[0].seq());
    EXPECT_EQ(20u, heads[1].cmd());
    EXPECT_EQ(0u, heads[2].seq());
  }
}

// A reader told to stop after each frame (a connection read no further for now) takes no byte
// past that frame: fed again from where it stopped, the stream yields every message once, in
// order, however it was split.
TEST(Frame, AReaderStoppedAfterAFrameLeavesTheRestForLater) {
  ipc::MsgHead large = Head(2, 20);  // kept in a buffer when it comes in pieces of 64
  large.set_retmsg(std::string(300, 'x'));
  const std::string stream = Frame(Head(1, 10), ipc::MsgBody()) + Frame(large, ipc::MsgBody()) +
                             Frame(ipc::MsgHead(), ipc::MsgBody()) +
                             Frame(Head(4, 40), ipc::MsgBody());
  for (size_t piece : {size_t(1), size_t(5), size_t(64), stream.size()}) {
    FrameReader reader;
    std::vector<uint64_t> seqs;
    for (size_t at = 0; at < stream.size(); at += piece) {
      std::string rest = stream.substr(at, piece);
      while (!rest.empty()) {
        size_t used = 0;
        ASSERT_EQ(FrameReader::kOk,
                  reader.FeedUntil(rest.data(), rest.size(),
                                   [&](uint32_t headSize, const char* data, size_t size) {
                                     ipc::MsgHead h;
                                     ipc::MsgBody b;
                                     EXPECT_TRUE(DecodeParts(headSize, data, size, &h, &b));
                                     seqs.push_back(h.seq());
                                     return false;
                                   },
                                   &used))
            << piece;
        ASSERT_LE(used, rest.size());
        rest.erase(0, used);
      }
    }
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 0, 4}), seqs) << piece;
    EXPECT_FALSE(reader.HasPartial()) << piece;
  }
}

TEST(Frame, BadLengthsAreRefusedFromTheHeaderAlone) {
  struct Case {
    const char* what;
    uint32_t total;
    uint32_t headSize;
    FrameReader::Result expected;
  } cases[] = {
      {"over the cap", kMaxFrameSize + 1, 0, FrameReader::kTooLarge},
      {"far over the cap", 0xFFFFFFFFu, 0, FrameReader::kTooLarge},
      {"shorter than its header", 7, 0, FrameReader::kTooSmall},
      {"head past the frame", 20, 13, FrameReader::kHeadPastFrame},
      {"head far past the frame", 20, 0xFFFFFFF0u, FrameReader::kHeadPastFrame},
  };
  for (const Case& c : cases) {
    FrameReader reader;
    std::string header = BigEndian(c.total) + BigEndian(c.headSize);
    bool called = false;
    EXPECT_EQ(c.expected, reader.Feed(header.data(), header.size(),
                                      [&](uint32_t, const char*, size_t) { called = true; }))
        << c.what;
    EXPECT_FALSE(called) << c.what;
  }
  // At the cap exactly, the header is accepted and nothing is delivered until the bytes come.
  FrameReader reader;
  std::string header = BigEndian(kMaxFrameSize) + BigEndian(0);
  EXPECT_EQ(FrameReader::kOk, reader.Feed(header.data(), header.size(),
                                          [](uint32_t, const char*, size_t) { ADD_FAILURE(); }));
  EXPECT_TRUE(reader.HasPartial());
}

TEST(Frame, ABodyThatDoesNotParseIsRefused) {
  std::string junk = "\x01\x02";  // a field tag with wire type 2 but no length that fits
  ipc::MsgHead h;
  ipc::MsgBody b;
  EXPECT_FALSE(DecodeParts(0, junk.data(), junk.size(), &h, &b));
  EXPECT_FALSE(DecodeParts(5, junk.data(), junk.size(), &h, &b));  // head longer than the parts
  EXPECT_FALSE(DecodeMessage(std::string("\x00\x00", 2), &h, &b));
}

// A frame that does not come whole is kept in one buffer of its size, counted against the bound
// shared by the channel's readers; once it is handed on, or its reader goes, the count drops.
TEST(Frame, KeptBytesAreCountedAgainstTheBoundAndGivenBack) {
  ipc::MsgBody body;
  body.mutable_reqmsg_body()->MutableExtension(ipc::IPCLoginMsgReq_body)->set_st(
      std::string(1000, 's'));
  const std::string frame = Frame(Head(4, 20201), body);
  auto held = std::make_shared<HeldBytes>(2 * frame.size());
  int frames = 0;
  auto count = [&](uint32_t, const char*, size_t) { ++frames; };
  {
    FrameReader a(4096, held), b(4096, held), c(4096, held);
    // Whole in one piece: handed on from the caller's bytes, nothing kept.
    ASSERT_EQ(FrameReader::kOk, a.Feed(frame.data(), frame.size(), count));
    EXPECT_EQ(0u, held->Peak());
    // Split: the frame's size is kept until its last byte comes.
    ASSERT_EQ(FrameReader::kOk, a.Feed(frame.data(), 100, count));
    EXPECT_EQ(frame.size() - 8, held->Now());
    ASSERT_EQ(FrameReader::kOk, b.Feed(frame.data(), 100, count));
    EXPECT_EQ(2 * (frame.size() - 8), held->Now());
    // A third would pass the bound: refused, and nothing of it counted.
    EXPECT_EQ(FrameReader::kOverHeldBound, c.Feed(frame.data(), 100, count));
    EXPECT_EQ(2 * (frame.size() - 8), held->Now());
    ASSERT_EQ(FrameReader::kOk, a.Feed(frame.data() + 100, frame.size() - 100, count));
    EXPECT_EQ(frame.size() - 8, held->Now());
    EXPECT_EQ(2, frames);
  }
  EXPECT_EQ(0u, held->Now());  // b went with its frame unfinished
  EXPECT_EQ(2 * (frame.size() - 8), held->Peak());
}

TEST(Frame, DamagedStreamsAreCutOrRefusedWithoutReadingPastTheirBytes) {
  std::mt19937 random(20261213);
  std::string valid = Frame(Head(3, 22212), ipc::MsgBody());
  auto held = std::make_shared<HeldBytes>(8192);
  for (int round = 0; round < 3000; ++round) {
    std::string stream = round % 3 == 0 ? valid : std::string();
    size_t extra = random() % 120;
    for (size_t i = 0; i < extra; ++i) stream.push_back(static_cast<char>(random()));
    if (round % 5 == 0 && stream.size() > 8)
      stream[random() % 8] = static_cast<char>(random());  // a damaged header
    FrameReader reader(4096, held);
    size_t at = 0;
    while (at < stream.size()) {
      size_t piece = 1 + random() % 17;
      if (piece > stream.size() - at) piece = stream.size() - at;
      auto r = reader.Feed(stream.data() + at, piece,
                           [&](uint32_t headSize, const char* data, size_t size) {
                             ipc::MsgHead h;
                             ipc::MsgBody b;
                             DecodeParts(headSize, data, size, &h, &b);
                           });
      if (r != FrameReader::kOk) break;
      at += piece;
    }
  }
  EXPECT_EQ(0u, held->Now());
  EXPECT_LE(held->Peak(), 4096u);
}

// Saved from fuzzing: a 35-byte frame whose request body declares 256 MB and holds a field that
// declares 50 MB.  The protobuf parser trusts the body's length and reserves the field; the
// frame's lengths are now checked before the parser sees them.
TEST(Frame, NestedLengthsPastTheFrameAreRefusedBeforeTheParserReservesForThem) {
  const std::string frame = Fixture("frame_nested_length.bin");
  ASSERT_EQ(35u, frame.size());
  FrameReader reader;
  int frames = 0;
  largest_allocation::Reset();
  ASSERT_EQ(FrameReader::kOk, reader.Feed(frame.data(), frame.size(),
                                          [&](uint32_t headSize, const char* data, size_t size) {
                                            ++frames;
                                            ipc::MsgHead h;
                                            ipc::MsgBody b;
                                            EXPECT_FALSE(DecodeParts(headSize, data, size, &h, &b));
                                          }));
  EXPECT_EQ(1, frames);
  EXPECT_LT(largest_allocation::Get(), size_t(64) << 10);
  ipc::MsgHead h;
  ipc::MsgBody b;
  EXPECT_FALSE(DecodeMessage(frame.substr(4), &h, &b));
}

// A good request with a command body, mutated the way a fuzzer would (flipped bytes, bytes put
// in or taken out, a length byte raised): whatever parses, nothing may make the parser reserve
// more than the message holds, and the good message itself still round-trips.
TEST(Frame, MutatedMessagesNeverMakeTheParserReserveMoreThanTheyHold) {
  ipc::MsgBody body;
  ipc::IPCLoginMsgReq* login =
      body.mutable_reqmsg_body()->MutableExtension(ipc::IPCLoginMsgReq_body);
  login->set_uin(12345);
  login->set_nick_name("nick");
  login->set_st("ticket-bytes");
  const std::string good = EncodeMessage(Head(9, 20201), body);
  ipc::MsgHead h;
  ipc::MsgBody b;
  ASSERT_TRUE(DecodeMessage(good, &h, &b));
  EXPECT_EQ("ticket-bytes", b.reqmsg_body().GetExtension(ipc::IPCLoginMsgReq_body).st());

  std::mt19937 random(51);
  size_t largest = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string m = good;
    for (int edits = 1 + random() % 3; edits > 0; --edits) {
      const size_t at = kLengthSize + random() % (m.size() - kLengthSize);
      switch (random() % 4) {
        case 0: m[at] = static_cast<char>(random()); break;
        case 1: m.insert(at, 1, static_cast<char>(0x80 | random())); break;
        case 2: m.erase(at, 1); break;
        default: m[at] = static_cast<char>(m[at] | 0xF0); break;
      }
      if (m.size() <= kLengthSize) m = good;
    }
    largest_allocation::Reset();
    ipc::MsgHead mh;
    ipc::MsgBody mb;
    DecodeMessage(m, &mh, &mb);
    largest = std::max(largest, largest_allocation::Get());
  }
  EXPECT_LT(largest, size_t(64) << 10);
}
