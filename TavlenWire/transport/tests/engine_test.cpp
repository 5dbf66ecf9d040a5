// The socket engine and its handlers against raw peers on 127.0.0.1: connection ids, one event
// per log packet however the bytes arrive, a full ring that holds events back, peers that close
// mid-frame or send garbage, accepting, datagrams and HTTP responses without a body.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "TavlenWire/transport/Communication.h"
#include "TavlenWire/transport/ConnHandlers.h"
#include "transport_test_util.h"

using namespace OmbrixNet;
using namespace transport_test;

namespace {

std::string LogPacket(uint16_t code, const std::string& body) {
  YomoLogHeader h;
  h.set_request_code(code);
  h.SetTotalLength(static_cast<uint32_t>(YomoLogHeader::kSize + body.size()));
  h.HostToNet();
  return std::string(reinterpret_cast<const char*>(h.GetRawBytes()), YomoLogHeader::kSize) + body;
}

std::string OmbrixPacket(const std::string& body, uint32_t declared = 0) {
  OmbrixHeader h;
  h.SetTotalLength(declared ? declared : static_cast<uint32_t>(OmbrixHeader::kSize + body.size()));
  h.HostToNet();
  return std::string(reinterpret_cast<const char*>(h.GetRawBytes()), OmbrixHeader::kSize) + body;
}

struct Event {
  int type = -1;
  int id = 0;
  int stream = -1;
  int code = -1;  // request code of a log packet
  int httpStatus = -1;
  std::string body;
};

// A loopback address with a port that was free a moment ago.
NetAddress FreeLoopbackAddress() {
  Listener probe;
  return probe.address();
}

class EngineTest : public ::testing::Test {
 protected:
  explicit EngineTest(int ringCapacity = 16) : ring_(ringCapacity), engine_(&ring_) {}

  Event Next(int ms = kWaitMs) {
    Event e;
    MsgObjImp* r = ring_.Take(ms);
    if (!r) return e;
    e.type = r->type;
    e.id = r->conn_id;
    e.stream = r->stream;
    e.httpStatus = r->http.complete ? r->http.status_code : -1;
    if (r->packet.kind() == kYomoLogPacket)
      e.code = static_cast<YomoLogHeader&>(r->packet.header()).request_code();
    const std::vector<unsigned char> body = r->packet.Body();
    e.body.assign(body.begin(), body.end());
    return e;
  }

  // A TCP client of the kind connected to the listener; the peer's socket in *peer.
  int Connect(int kind, int* peer) {
    const int id = engine_.Create(kind, server_.address(), NetAddress(), "", "");
    *peer = server_.Accept();
    return id;
  }

  Listener server_;
  EventRing ring_;
  CCommunication engine_;
};

class SmallRingTest : public EngineTest {
 protected:
  SmallRingTest() : EngineTest(2) {}
};

}  // namespace

TEST_F(EngineTest, IdsAreNeverReusedNotEvenAfterAFailure) {
  EXPECT_EQ(engine_.Create(99, server_.address(), NetAddress(), "", ""), 0);
  EXPECT_EQ(engine_.Create(kConnTcpServer, FreeLoopbackAddress(), NetAddress(), "", ""), 2);
}

TEST_F(EngineTest, EachLogPacketIsOneEventHoweverItsBytesArrive) {
  int peer = -1;
  const int id = Connect(kConnTcpClient, &peer);
  ASSERT_GE(peer, 0);
  Event connected = Next();
  EXPECT_EQ(connected.type, kEventConnected);
  EXPECT_EQ(connected.id, id);

  const std::string split = LogPacket(1, std::string(39, 's'));
  SendAll(peer, split.substr(0, 10));
  SendAll(peer, split.substr(10));
  Event first = Next();
  EXPECT_EQ(first.type, kEventData);
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.body, std::string(39, 's'));

  // 30,000 bytes at once: ten packets, more than one receive step.
  std::string burst;
  for (int i = 0; i < 10; ++i)
    burst += LogPacket(static_cast<uint16_t>(100 + i), std::string(2979, 'b'));
  ASSERT_EQ(burst.size(), 30000u);
  SendAll(peer, burst);
  for (int i = 0; i < 10; ++i) {
    Event e = Next();
    ASSERT_EQ(e.type, kEventData) << i;
    EXPECT_EQ(e.code, 100 + i);
    EXPECT_EQ(e.body.size(), 2979u);
  }
  ::close(peer);
  EXPECT_EQ(Next().type, kEventClosed);
  engine_.Close(id);
}

TEST_F(EngineTest, APeerThatClosesMidFrameOrSendsGarbageEndsWithAClosedEventOnly) {
  const std::string cases[] = {
      LogPacket(5, "hello").substr(0, 15),                            // half a packet
      std::string("\x01\xff no marker here at all", 23),              // garbage
      std::string("\x02\x10\x00\x00\x05", 5) + std::string(30, 'x'),  // declares 5: never whole
  };
  for (const std::string& bytes : cases) {
    int peer = -1;
    const int id = Connect(kConnTcpClient, &peer);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(Next().type, kEventConnected);
    SendAll(peer, bytes);
    ::close(peer);
    Event e = Next();
    EXPECT_EQ(e.type, kEventClosed) << Hex(bytes);
    EXPECT_EQ(e.id, id);
    engine_.Close(id);
  }
}

TEST_F(SmallRingTest, AFullRingHoldsEventsBackInsteadOfLosingThem) {
  int peer = -1;
  const int id = Connect(kConnTcpClient, &peer);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(Next().type, kEventConnected);
  std::string burst;
  for (int i = 0; i < 6; ++i) burst += LogPacket(static_cast<uint16_t>(i), "x");
  SendAll(peer, burst);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Next().code, i);
  ::close(peer);
  engine_.Close(id);
}

// The peer closes right after its packets while the ring is full: the packets still held come
// out before the close, none is lost to it.
TEST_F(SmallRingTest, PacketsHeldBackByAFullRingComeOutBeforeTheClose) {
  int peer = -1;
  const int id = Connect(kConnTcpClient, &peer);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(Next().type, kEventConnected);
  std::string burst;
  for (int i = 0; i < 40; ++i) burst += LogPacket(static_cast<uint16_t>(i), "x");
  SendAll(peer, burst);
  ::close(peer);
  for (int i = 0; i < 40; ++i) {
    Event e = Next();
    ASSERT_EQ(e.type, kEventData) << i;
    EXPECT_EQ(e.code, i);
  }
  EXPECT_EQ(Next().type, kEventClosed);
  engine_.Close(id);
}

// A connection whose stream ends while the ring is full reports its close once there is room,
// whichever way it reads its stream.
TEST_F(SmallRingTest, AnEndThatMeetsAFullRingIsReportedOnceThereIsRoom) {
  for (int kind : {kConnTcpClient, kConnHttpClient}) {
    int peer = -1;
    const int id = Connect(kind, &peer);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(Next().type, kEventConnected) << kind;
    MsgObjImp filler[2];
    for (MsgObjImp& f : filler) ASSERT_TRUE(ring_.Offer(&f));
    // The engine closes its side once it has met the end of the stream, the ring still full.
    ::shutdown(peer, SHUT_WR);
    EXPECT_TRUE(PeerCloses(peer)) << kind;
    for (MsgObjImp& f : filler) EXPECT_EQ(ring_.Take(kWaitMs), &f) << kind;
    const Event closed = Next();
    EXPECT_EQ(closed.type, kEventClosed) << kind;
    EXPECT_EQ(closed.id, id) << kind;
    ::close(peer);
    engine_.Close(id);
  }
}

TEST_F(EngineTest, AServerAcceptsConnectionsUnderNewIds) {
  const NetAddress at = FreeLoopbackAddress();
  const int serverId = engine_.Create(kConnTcpServer, at, NetAddress(), "", "");
  ASSERT_NE(serverId, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = at.ip;
  a.sin_port = at.port;
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Event accepted = Next();
  EXPECT_EQ(accepted.type, kEventAccepted);
  EXPECT_GT(accepted.id, serverId);
  EXPECT_TRUE(engine_.IsAlive(accepted.id));
  engine_.Close(accepted.id);
  EXPECT_FALSE(engine_.IsAlive(accepted.id));
  ::close(client);
}

TEST_F(EngineTest, DatagramsThatAreShortOrDeclareMoreThanTheyHoldAreDropped) {
  const NetAddress at = FreeLoopbackAddress();
  const int id = engine_.Create(kConnUdp, at, NetAddress(), "", "");
  ASSERT_NE(id, 0);
  Event ready = Next();
  EXPECT_EQ(ready.type, kEventConnected);
  EXPECT_EQ(ready.stream, 0);
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = at.ip;
  a.sin_port = at.port;
  for (const std::string& d :
       {std::string(20, 'x'), OmbrixPacket("abcdef", 40), OmbrixPacket("ok")})
    ::sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  Event e = Next();
  EXPECT_EQ(e.type, kEventData);
  EXPECT_EQ(e.stream, 0);
  EXPECT_EQ(e.body, "ok");
  EXPECT_EQ(Next(200).type, -1);
  ::close(sender);
  engine_.Close(id);
}

TEST_F(EngineTest, AnHttpResponseWithoutABodyIsOneEventOnceItsHeadersAreIn) {
  int peer = -1;
  const int id = Connect(kConnHttpClient, &peer);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(Next().type, kEventConnected);
  SendAll(peer, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n");
  SendAll(peer, "\r\nHTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n" + OmbrixPacket("ab"));
  Event empty = Next();
  EXPECT_EQ(empty.type, kEventData);
  EXPECT_EQ(empty.httpStatus, 204);
  EXPECT_EQ(empty.body, "");
  Event full = Next();
  EXPECT_EQ(full.httpStatus, 200);
  EXPECT_EQ(full.body, "ab");
  ::close(peer);
  EXPECT_EQ(Next().type, kEventClosed);
  engine_.Close(id);
}

// Random responses, made of HTTP pieces and random bytes with a fixed seed, through the HTTP
// reader of a real connection: each ends with a closed event, whatever it held, and nothing
// reads outside its bounds (the sanitizer build checks).
TEST_F(EngineTest, RandomResponsesThroughTheHttpReaderEndWithAClose) {
  std::mt19937 random(7);
  const std::string pieces[] = {"HTTP/1.1 200 OK\r\n",
                                "Content-Length: ",
                                "24",
                                "0",
                                "99999999",
                                "-1",
                                "\r\n",
                                "\n",
                                "\r\n\r\n",
                                "X-VFolder-Message-Status: 3\r\n",
                                OmbrixPacket("body"),
                                std::string("\0\x02\xff", 3)};
  for (int round = 0; round < 40; ++round) {
    std::string response;
    const int parts = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < parts; ++i) {
      if (random() % 4 == 0) {
        for (int k = random() % 16; k > 0; --k) response += static_cast<char>(random());
      } else {
        response += pieces[random() % (sizeof pieces / sizeof pieces[0])];
      }
    }
    int peer = -1;
    const int id = Connect(kConnHttpClient, &peer);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(Next().type, kEventConnected);
    SendAll(peer, response);
    ::close(peer);
    int last = -1;
    for (int events = 0; events < 10 && last != kEventClosed; ++events) last = Next().type;
    EXPECT_EQ(last, kEventClosed) << Hex(response);
    engine_.Close(id);
  }
}

// A peer that never ends its header block is cut off once the block passes 64 KiB, while it
// still holds the connection open; a block just under the cap is read.
TEST_F(EngineTest, AnHttpHeaderBlockOverTheCapEndsTheConnection) {
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  const struct {
    size_t lines;
    bool cut;
  } cases[] = {{60, false}, {70, true}};
  for (const auto& c : cases) {
    int peer = -1;
    const int id = Connect(kConnHttpClient, &peer);
    ASSERT_GE(peer, 0);
    // The previous case's connection may still report its close: only this one's events count.
    auto nextOfThis = [&](int ms) {
      Event e = Next(ms);
      while (e.type != -1 && e.id != id) e = Next(ms);
      return e;
    };
    ASSERT_EQ(nextOfThis(kWaitMs).type, kEventConnected);
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < c.lines; ++i) head += line;
    SendAll(peer, head);
    if (c.cut) {
      EXPECT_EQ(nextOfThis(kWaitMs).type, kEventClosed) << c.lines;
    } else {
      EXPECT_EQ(nextOfThis(200).type, -1) << c.lines;  // still waiting for the rest
      SendAll(peer, "Content-Length: 0\r\n\r\n");
      Event e = nextOfThis(kWaitMs);
      EXPECT_EQ(e.type, kEventData);
      EXPECT_EQ(e.httpStatus, 200);
    }
    ::close(peer);
    engine_.Close(id);
  }
}
