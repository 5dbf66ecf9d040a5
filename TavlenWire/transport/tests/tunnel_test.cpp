// The HTTP CONNECT, SOCKS4 and SOCKS5 handshakes byte for byte against a fake proxy on
// 127.0.0.1, their refusals, and credentials too long to carry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "TavlenWire/transport/Communication.h"
#include "TavlenWire/transport/ProxyTunnels.h"
#include "transport_test_util.h"

using namespace OmbrixNet;
using namespace transport_test;

namespace {

// A refusal raises no event; this long a quiet ring counts as "none came".
constexpr int kQuietMs = 300;

// Open starts a tunnel in engine_, the script on peer_ answers its handshake, and what the engine
// reports is picked up from ring_ through NextEvent. Strings that a script fills belong to the
// peer thread until peer_ is joined, so the tests join before they compare them.
class TunnelTest : public ::testing::Test {
 protected:
  // An ASSERT that fails leaves the test early with the script still running. Destroying a
  // joinable std::thread terminates the process, so it is joined here, while proxy_ still exists.
  ~TunnelTest() override {
    if (peer_.joinable()) peer_.join();
  }

  // The fake proxy: runs script on the first accepted connection.
  void Proxy(std::function<void(int)> script) {
    // Assigning over a thread that is still joinable also terminates, so a test that needs a
    // second script has to join the first one beforehand.
    peer_ = std::thread([this, script] {
      const int c = proxy_.Accept();
      if (c < 0) return;
      script(c);
      ::close(c);
    });
  }

  // Returns the connection id, or 0 when Create refuses the arguments. A non-zero id does not mean
  // that the handshake has succeeded; that shows only as kEventConnected.
  int Open(int kind, const std::string& user = "", const std::string& password = "") {
    return engine_.Create(kind, target_, proxy_.address(), user, password);
  }

  // The type of the next event, -1 when none came in time.
  int NextEvent(int ms = kWaitMs, MsgObjImp* copy = nullptr) {
    MsgObjImp* record = ring_.Take(ms);
    if (!record) return -1;
    // The type is not copied, since it is the return value; a caller that needs the stream, peer
    // or packet passes its own record.
    if (copy) {
      copy->stream = record->stream;
      copy->peer = record->peer;
      copy->packet.CopyFrom(record->packet);
    }
    return record->type;
  }

  Listener proxy_;
  NetAddress target_ = TargetAddress();
  // Declared before engine_, which keeps its address: members are destroyed in reverse order, so
  // the engine goes first.
  EventRing ring_{16};
  CCommunication engine_{&ring_};
  std::thread peer_;

 private:
  static NetAddress TargetAddress() {
    NetAddress a;
    // In the SOCKS requests below this address appears as 0A010203 and the port 8080 as 1F90, both
    // in network order.
    a.ip = sockos::ParseDotted("10.1.2.3");
    a.port = sockos::HostToNet16(8080);
    return a;
  }
};

}  // namespace

TEST_F(TunnelTest, HttpConnectNamesTheTargetHostAndOpensOnA200InTwoPieces) {
  target_.SetHost("files.example.test");
  target_.port = sockos::HostToNet16(443);
  std::string request;
  Proxy([&](int c) {
    request = ReadUntil(c, "\r\n\r\n");
    SendAll(c, "HTTP/1.1 200 Connection established\r\n");
    // Accepted sockets have TCP_NODELAY set, so the blank line can arrive in a read of its own and
    // the status line alone must not open the tunnel.
    SendAll(c, "\r\n");
    PeerCloses(c);
  });
  const int id = Open(kConnHttpProxyTcp);
  ASSERT_NE(id, 0);
  EXPECT_EQ(NextEvent(), kEventConnected);
  // Close comes before join because the script sits in PeerCloses until the connection ends; the
  // other way round, join would wait out the full kWaitMs.
  engine_.Close(id);
  peer_.join();
  EXPECT_EQ(request,
            "CONNECT files.example.test:443 HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Content-Type: text/html\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "Content-length: 0\r\n"
            "\r\n");
}

TEST_F(TunnelTest, HttpConnectCarriesBasicCredentialsAndStaysShutOnARefusal) {
  std::string request;
  Proxy([&](int c) {
    request = ReadUntil(c, "\r\n\r\n");
    SendAll(c, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    // Holding the socket open for twice the quiet time keeps the proxy's own close out of the
    // window in which no event is expected.
    PeerCloses(c, kQuietMs * 2);
  });
  const int id = Open(kConnHttpProxyHttp, "u", "p");
  ASSERT_NE(id, 0);
  EXPECT_EQ(NextEvent(kQuietMs), -1);
  engine_.Close(id);
  peer_.join();
  // With no host name set, the request line carries the dotted address. "dTpw" is the Base64 form
  // of "u:p": three bytes give four characters, so there is no padding.
  EXPECT_EQ(request,
            "CONNECT 10.1.2.3:8080 HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Content-Type: text/html\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "Content-length: 0\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST_F(TunnelTest, Socks4SendsNineBytesAndOpensOnlyWhenGranted) {
  struct Case {
    std::string answer;
    // The -1 of the refused case is what NextEvent returns on a timeout, so one comparison serves
    // both cases.
    int event;
  } cases[] = {{Bytes({0x00, 0x5A, 0, 0, 0, 0, 0, 0}), kEventConnected},
               {Bytes({0x00, 0x5B, 0, 0, 0, 0, 0, 0}), -1}};
  for (const Case& k : cases) {
    std::string request;
    Proxy([&](int c) {
      request = ReadBytes(c, 9);
      SendAll(c, k.answer);
      PeerCloses(c, kQuietMs * 2);
    });
    const int id = Open(kConnSocks4Tcp);
    ASSERT_NE(id, 0);
    EXPECT_EQ(NextEvent(k.event < 0 ? kQuietMs : kWaitMs), k.event);
    engine_.Close(id);
    peer_.join();
    // Version 4, command 1 (connect), port 1F90, address 0A010203, then the zero byte that ends an
    // empty user id: 1 + 1 + 2 + 4 + 1 = 9 bytes.
    EXPECT_EQ(Hex(request), "04011F900A01020300");
  }
}

TEST_F(TunnelTest, Socks5WithoutAuthenticationGoesStraightToConnect) {
  std::string greeting, command;
  Proxy([&](int c) {
    greeting = ReadBytes(c, 4);
    SendAll(c, Bytes({0x05, 0x00}));
    command = ReadBytes(c, 10);
    SendAll(c, Bytes({0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x12, 0x34}));
    PeerCloses(c);
  });
  const int id = Open(kConnSocks5Tcp);
  ASSERT_NE(id, 0);
  MsgObjImp event;
  EXPECT_EQ(NextEvent(kWaitMs, &event), kEventConnected);
  EXPECT_EQ(event.stream, 1);
  engine_.Close(id);
  peer_.join();
  // Two methods are offered, 00 (none) and 02 (user and password), even though no credentials were
  // given; the proxy's 05 00 picks the first.
  EXPECT_EQ(Hex(greeting), "05020002");
  EXPECT_EQ(Hex(command), "050100010A0102031F90");
}

TEST_F(TunnelTest, Socks5SendsTheUserAndPasswordWhenAskedAndStaysShutOnAFailedConnect) {
  std::string greeting, auth, command;
  Proxy([&](int c) {
    greeting = ReadBytes(c, 4);
    SendAll(c, Bytes({0x05, 0x02}));
    // Nine bytes: version 1, length 3, "ann", length 3, "pw1".
    auth = ReadBytes(c, 9);
    SendAll(c, Bytes({0x01, 0x00}));
    command = ReadBytes(c, 10);
    SendAll(c, Bytes({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));  // connection refused
    PeerCloses(c, kQuietMs * 2);
  });
  const int id = Open(kConnSocks5Http, "ann", "pw1");
  ASSERT_NE(id, 0);
  EXPECT_EQ(NextEvent(kQuietMs), -1);
  engine_.Close(id);
  peer_.join();
  EXPECT_EQ(Hex(greeting), "05020002");
  EXPECT_EQ(auth, Bytes({0x01, 3}) + "ann" + Bytes({3}) + "pw1");
  EXPECT_EQ(Hex(command), "050100010A0102031F90");
}

TEST_F(TunnelTest, Socks5WithNoAcceptableMethodWaitsWithoutAnEvent) {
  std::string after;
  Proxy([&](int c) {
    ReadBytes(c, 4);
    // FF is the SOCKS5 answer for "none of the offered methods".
    SendAll(c, Bytes({0x05, 0xFF}));
    after = ReadBytes(c, 1, kQuietMs);  // nothing further is sent
  });
  const int id = Open(kConnSocks5Tcp);
  ASSERT_NE(id, 0);
  EXPECT_EQ(NextEvent(kQuietMs), -1);
  // Joined before Close, so the script's read has to run out on a tunnel that nobody has told to
  // close.
  peer_.join();
  engine_.Close(id);
  EXPECT_EQ(after, "");
}

TEST_F(TunnelTest, CredentialsTooLongForTheHandshakeAreRefusedNotCut) {
  // SOCKS5 sends each length in one byte, so 255 is the longest user or password it can express.
  const std::string u255(255, 'u'), u256(256, 'u');
  EXPECT_EQ(Open(kConnSocks5Tcp, u256, "p"), 0);
  EXPECT_EQ(Open(kConnSocks5Tcp, "u", u256), 0);
  // "user:password" up to 765 bytes fits the authorisation line's buffer.
  EXPECT_EQ(Open(kConnHttpProxyTcp, std::string(382, 'u'), std::string(383, 'p')), 0);
  // 382 + 1 + 382 = 765 bytes with the colon; the refused pair above makes 766. No script runs in
  // this test: the listener's backlog is enough for the connections to be made.
  const int fits = Open(kConnHttpProxyTcp, std::string(382, 'u'), std::string(382, 'p'));
  EXPECT_NE(fits, 0);
  const int socksFits = Open(kConnSocks5Tcp, u255, u255);
  EXPECT_NE(socksFits, 0);
  engine_.Close(fits);
  engine_.Close(socksFits);
}

TEST_F(TunnelTest, AnOpenTunnelCarriesLogPacketsLikeItsBase) {
  YomoLogHeader h;
  h.set_request_code(77);
  h.SetTotalLength(YomoLogHeader::kSize + 2);
  h.HostToNet();
  const std::string packet =
      std::string(reinterpret_cast<const char*>(h.GetRawBytes()), YomoLogHeader::kSize) + "hi";
  Proxy([&](int c) {
    ReadBytes(c, 9);
    // The grant and the first bytes of the tunnel in one segment.
    SendAll(c, Bytes({0x00, 0x5A, 0, 0, 0, 0, 0, 0}) + packet.substr(0, 10));
    // The tunnel has to keep the ten bytes that followed the 8-byte grant and join them to this
    // rest, giving one data event after the connected event.
    SendAll(c, packet.substr(10));
    PeerCloses(c);
  });
  const int id = Open(kConnSocks4Tcp);
  ASSERT_NE(id, 0);
  EXPECT_EQ(NextEvent(), kEventConnected);
  MsgObjImp event;
  EXPECT_EQ(NextEvent(kWaitMs, &event), kEventData);
  EXPECT_EQ(event.packet.kind(), kYomoLogPacket);
  std::vector<unsigned char> body = event.packet.Body();
  EXPECT_EQ(std::string(body.begin(), body.end()), "hi");
  engine_.Close(id);
}

TEST_F(TunnelTest, Socks5UdpAssociateRelaysDatagramsBothWays) {
  // The proxy's relay: a UDP socket of the test.
  const int relay = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in r{};
  r.sin_family = AF_INET;
  r.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(relay, reinterpret_cast<sockaddr*>(&r), sizeof r);
  // Port 0 lets the system choose; getsockname then tells which port it chose.
  socklen_t len = sizeof r;
  ::getsockname(relay, reinterpret_cast<sockaddr*>(&r), &len);
  // The local end the tunnel binds for its datagrams.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in l{};
  l.sin_family = AF_INET;
  l.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&l), sizeof l);
  len = sizeof l;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&l), &len);
  ::close(probe);
  // For the UDP kind the target is the local end to bind, so it gets the port that the probe has
  // just released.
  target_.ip = l.sin_addr.s_addr;
  target_.port = l.sin_port;

  std::string command;
  Proxy([&](int c) {
    ReadBytes(c, 4);
    SendAll(c, Bytes({0x05, 0x00}));
    command = ReadBytes(c, 10);
    std::string reply = Bytes({0x05, 0x00, 0x00, 0x01});
    // Address and port are already in network order in the sockaddr, so their raw bytes go into
    // the reply unchanged.
    reply += std::string(reinterpret_cast<const char*>(&r.sin_addr.s_addr), 4);
    reply += std::string(reinterpret_cast<const char*>(&r.sin_port), 2);
    SendAll(c, reply);
    // The TCP connection stays open during the exchange, since a SOCKS5 UDP association ends with
    // it.
    PeerCloses(c);
  });
  const int id = Open(kConnSocks5Udp);
  ASSERT_NE(id, 0);
  MsgObjImp event;
  ASSERT_EQ(NextEvent(kWaitMs, &event), kEventConnected);
  EXPECT_EQ(event.stream, 0);
  // Command 3 is UDP ASSOCIATE, where the TCP kinds send 1.
  EXPECT_EQ(command.substr(0, 2), Bytes({0x05, 0x03}));

  // Out: the relay header names the destination, then the payload.
  NetAddress destination;
  destination.ip = sockos::ParseDotted("192.0.2.7");
  destination.port = sockos::HostToNet16(53);
  const std::string out = "ping";
  ASSERT_TRUE(engine_.Send(id, reinterpret_cast<const unsigned char*>(out.data()), out.size(),
                           destination));
  char datagram[64];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ASSERT_TRUE(Readable(relay));
  const ssize_t n =
      ::recvfrom(relay, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  EXPECT_EQ(Hex(std::string(datagram, static_cast<size_t>(n))),
            "00000001"
            "C0000207"
            "0035" +
                Hex(out));

  // In: a relayed 24-byte-header packet becomes a datagram event from the named sender.
  OmbrixHeader h;
  h.SetTotalLength(OmbrixHeader::kSize + 2);
  h.HostToNet();
  // The same ten-byte header, now naming the sender. It has to be stripped and turned into
  // event.peer, leaving 24 + 2 bytes of packet.
  const std::string back = Bytes({0, 0, 0, 1, 192, 0, 2, 7, 0, 53}) +
                           std::string(reinterpret_cast<const char*>(h.GetRawBytes()), 24) + "ok";
  ::sendto(relay, back.data(), back.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  ASSERT_EQ(NextEvent(kWaitMs, &event), kEventData);
  EXPECT_EQ(event.stream, 0);
  EXPECT_EQ(event.peer.ip, destination.ip);
  EXPECT_EQ(event.peer.port, destination.port);
  std::vector<unsigned char> body = event.packet.Body();
  EXPECT_EQ(std::string(body.begin(), body.end()), "ok");
  engine_.Close(id);
  ::close(relay);
}
