// The log report against a fake log-report server on 127.0.0.1: the packet byte for byte with
// its enciphered report, the three reply kinds (accepted, refused, redirect), replies that do
// not fit, the re-sends of an unanswered report, and the channel staying off unless configured.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "TavlenWire/transport/ConnectionMgr.h"
#include "TavlenWire/transport/LogReport.h"
#include "common/TeaCipher.h"
#include "transport_test_util.h"

using namespace OmbrixNet;
using namespace transport_test;

namespace {

// Sixteen bytes, shared by both sides: Configure gives them to the connection manager, and the
// fake server enciphers and deciphers with them.
const std::string kKey = "0123456789abcdef";

// Keeps the low 16 bits, high byte first: 311 is 0x0137 and gives 01 37. Be32 builds on it, upper
// half first.
std::string Be16(unsigned v) { return Bytes({int(v >> 8) & 255, int(v) & 255}); }
std::string Be32(uint32_t v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }

std::string Encipher(const std::string& plain) {
  // CCrypt takes a non-const key pointer, hence the const_cast.
  CCrypt crypt(reinterpret_cast<unsigned char*>(const_cast<char*>(kKey.data())), 1, 1);
  std::string out(static_cast<size_t>(crypt.FindEncryptSize(int(plain.size()))), '\0');
  int n = 0;
  crypt.Encrypt(reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()),
                reinterpret_cast<unsigned char*>(&out[0]), n);
  // The buffer was sized by FindEncryptSize beforehand. Encrypt puts the length it really wrote
  // into n, and the rest is cut off.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Decipher(const std::string& cipher) {
  CCrypt crypt(reinterpret_cast<unsigned char*>(const_cast<char*>(kKey.data())), 1, 1);
  std::string out(cipher.size(), '\0');
  // n goes in as the room in the buffer and comes back as the length of the plain text. If
  // deciphering fails, a readable marker is returned, so that the comparison in the test fails
  // with a clear message.
  int n = int(out.size());
  if (!crypt.Decrypt(reinterpret_cast<const unsigned char*>(cipher.data()), int(cipher.size()),
                     reinterpret_cast<unsigned char*>(&out[0]), n))
    return "<does not decipher>";
  out.resize(static_cast<size_t>(n));
  return out;
}

// A reply packet: the 21-byte header with request code code, the enciphered body, 0x03.
std::string Reply(uint16_t code, const std::string& plain) {
  const std::string body = Encipher(plain);
  // The total counts the whole packet, including the header and the closing 0x03. The header
  // fields below add up to 1 + 2 + 2 + 2 + 2 + 4 + 4 + 4 = 21 bytes.
  const uint32_t total = uint32_t(21 + body.size() + 1);
  return Bytes({2}) + Be16(4096) + Be16(total) + Be16(code) + Be16(0) + Be32(0) + Be32(0) +
         Be32(0) + body + Bytes({3});
}

// One whole report packet as the server reads it.
std::string ReadPacket(int c, int ms = kWaitMs) {
  std::string header = ReadBytes(c, 21, ms);
  if (header.size() < 21) return header;
  // The total stands in bytes 3 and 4, high byte first: 01 23 means 291, so 270 more bytes follow
  // the header. The uint8_t casts keep bytes above 0x7F from turning negative. Only this two-byte
  // form of the length is read.
  const size_t total = (size_t(uint8_t(header[3])) << 8) | uint8_t(header[4]);
  return header + ReadBytes(c, total - 21, ms);
}

// Gives each test a listener, a running io thread, a configured connection manager and the threads
// that play the server. Tests join those threads before they read what the scripts wrote, then
// clear the list, because a thread cannot be joined twice.
class LogReportTest : public ::testing::Test {
 protected:
  // 30 seconds is long enough that no re-send gets mixed into the tests that answer at once.
  LogReportTest() { Configure(server_.port(), 30000); }
  ~LogReportTest() override {
    // The order matters. Peers still use the listener, a joinable thread must not be destroyed,
    // and the io thread has to stand still before the manager it works for is freed.
    for (auto& t : peers_) t.join();
    io_.Stop();
    manager_.reset();
  }

  void Configure(uint16_t port, uint32_t replyTimeoutMs) {
    LogReportSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    settings.key.assign(kKey.begin(), kKey.end());
    settings.replyTimeoutMs = replyTimeoutMs;
    settings.machineId = [](unsigned char* id) {
      // Fixed bytes 10 to 1F in place of a real machine id, so that ExpectedPlain can name them.
      for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(0x10 + i);
      return true;
    };
    manager_->SetLogReportSettings(settings);
  }

  void Peer(Listener& on, std::function<void(int)> script) {
    // The listener is held by reference and has to outlive the thread, while the script is copied.
    // If nobody connects, the script does not run and the test's variables keep their starting
    // values.
    peers_.emplace_back([&on, script] {
      const int c = on.Accept();
      if (c < 0) return;
      script(c);
      ::close(c);
    });
  }

  std::shared_ptr<CUploadLogConn> Report() {
    auto connection = manager_->GetLogConnection();
    UploadLogInfo info;
    // Each item has its own value, so two fields that changed places would show up in the
    // comparison.
    info.item0 = 0xA0;
    info.item1 = 0xA1;
    info.item2 = 0xA2;
    info.item3 = 0xA3;
    info.item4 = 0xA4;
    info.item5 = 0xA5;
    info.item6 = 0xA6;
    info.item7 = 0xA7;
    info.item8 = 0xA8;
    info.item9 = 0xA9;
    info.text1 = "t1";
    EXPECT_TRUE(connection->ReportUploadLog(0x0102030405060708ULL, info));
    return connection;
  }

  // The report's plain content, built from the format rather than from the code.
  static std::string ExpectedPlain() {
    const uint32_t local = sockos::LocalAddress();
    std::string plain = Be32(0);
    for (int i = 0; i < 16; ++i) plain += static_cast<char>(0x10 + i);
    // The account number travels as two 32-bit halves, upper half first: 0x0102030405060708 gives
    // 01020304, then 05060708.
    plain += Be32(0x01020304) + Be32(0x05060708) + Be32(0) + Be16(311) + Be32(0);
    // The address goes in as it lies in memory, without passing through Be32.
    plain += std::string(reinterpret_cast<const char*>(&local), 4);
    // Texts carry a two-byte length in front: "106" is 00 03 and three characters, and an empty
    // text is 00 00 alone.
    plain += Be16(3) + "106" + Be32(0) + Be16(1) + Be32(0) + Be16(0) + Be16(0);
    plain += Be16(2) + "t1" + Be16(0);
    // The items do not travel in numeric order, and item1 and item3 have no place here: a report
    // that carried A1 or A3 would not match.
    for (uint32_t item : {0xA0u, 0xA4u, 0xA5u, 0xA6u, 0xA2u, 0xA7u, 0xA8u, 0xA9u})
      plain += Be32(item);
    return plain;
  }

  Listener server_;
  IoThread io_;
  // Built from io_, so it has to be declared after it.
  std::unique_ptr<CConnectionMgr> manager_ = std::make_unique<CConnectionMgr>(8, io_.io());
  std::vector<std::thread> peers_;
};

}  // namespace

TEST_F(LogReportTest, TheReportTravelsEncipheredBehindItsClearTicketAndAnAcceptedOneCloses) {
  std::string packet;
  bool closed = false;
  Peer(server_, [&](int c) {
    packet = ReadPacket(c);
    SendAll(c, Reply(311, Bytes({0})));
    closed = PeerCloses(c);
  });
  auto connection = Report();
  // The join makes packet and closed, written by the peer's thread, ready to be read here.
  peers_.back().join();
  peers_.clear();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(connection->IsFinished());

  // Header 21, ticket 2 + 56, end marker 1. Anything shorter has no report in it, and the substr
  // calls below could throw.
  ASSERT_GT(packet.size(), 21u + 58u + 1u);
  const size_t total = packet.size();
  EXPECT_EQ(Hex(packet.substr(0, 21)),
            "02"
            "1000" +
                Hex(Be16(uint16_t(total))) +
                "0137"
                "0000"
                "00000000"
                "00000000"
                "00000000");
  EXPECT_EQ(packet.substr(21, 2), Be16(56));
  const std::vector<unsigned char> ticket = LogReportSettings::DefaultTicket();
  EXPECT_EQ(packet.substr(23, 56), std::string(ticket.begin(), ticket.end()));
  EXPECT_EQ(packet.back(), '\x03');
  // The enciphered part begins at 21 + 2 + 56 = 79 and ends just before the closing 0x03.
  const std::string plain = Decipher(packet.substr(79, total - 79 - 1));
  EXPECT_EQ(Hex(plain), Hex(ExpectedPlain()));
}

TEST_F(LogReportTest, RefusedRepliesRepliesForAnotherRequestAndUnreadableRepliesClose) {
  // The last entry is framed correctly, 21 + 7 + 1 = 29 bytes, so that it fails in the deciphering
  // and not because of its length.
  const std::string replies[] = {
      Reply(311, Bytes({1})),        // refused
      Reply(312, Bytes({0})),        // another request's reply
      Reply(311, ""),                // no result code
      Reply(311, Bytes({2, 1, 2})),  // a redirect cut short
      Bytes({2}) + Be16(4096) + Be16(29) + Be16(311) + std::string(14, '\0') + "garbage" +
          Bytes({3}),  // does not decipher
  };
  for (const std::string& reply : replies) {
    SCOPED_TRACE(Hex(reply));
    bool closed = false;
    Peer(server_, [&](int c) {
      ReadPacket(c);
      SendAll(c, reply);
      closed = PeerCloses(c);
    });
    auto connection = Report();
    peers_.back().join();
    peers_.clear();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(connection->IsFinished());
  }
}

TEST_F(LogReportTest, ARedirectSendsTheSameReportToTheNewServerOnceItIsConnected) {
  Listener second;
  // Goes into the redirect low byte first, unlike the header fields: port 8080, 0x1F90, would be
  // sent as 90 1F.
  const uint16_t port = second.port();
  std::string first, moved;
  Peer(server_, [&](int c) {
    first = ReadPacket(c);
    // 127.0.0.1 and the port, least significant byte first.
    SendAll(c, Reply(311, Bytes({2, 1, 0, 0, 127, port & 255, port >> 8})));
    PeerCloses(c);
  });
  Peer(second, [&](int c) {
    moved = ReadPacket(c);
    SendAll(c, Reply(311, Bytes({0})));
    PeerCloses(c);
  });
  auto connection = Report();
  // Both peers are joined before the local listener goes out of scope.
  for (auto& t : peers_) t.join();
  peers_.clear();
  EXPECT_FALSE(first.empty());
  // Equal to the last byte, so the header, ticket and enciphered part all reach the new server
  // unchanged.
  EXPECT_EQ(moved, first);
  EXPECT_TRUE(connection->IsFinished());
}

TEST_F(LogReportTest, AnUnansweredReportIsSentThreeTimesThenDropped) {
  Configure(server_.port(), 250);  // well above the time a loopback connect takes
  std::string copies[3];
  bool closed = false;
  Peer(server_, [&](int c) {
    // Reads without ever answering. If fewer than three copies came, a later one would be empty or
    // short and differ from the first.
    for (std::string& copy : copies) copy = ReadPacket(c);
    closed = PeerCloses(c);
  });
  auto connection = Report();
  peers_.back().join();
  peers_.clear();
  EXPECT_FALSE(copies[0].empty());
  EXPECT_EQ(copies[1], copies[0]);
  EXPECT_EQ(copies[2], copies[0]);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(connection->IsFinished());
}

TEST_F(LogReportTest, TheChannelIsOffWithoutAConfiguredServer) {
  manager_->SetLogReportSettings(LogReportSettings());
  // Null is the sign that the channel is off, so callers have to check for it. The default ticket
  // and key are present all the same, as the next lines show: what is missing is the server.
  EXPECT_EQ(manager_->GetLogConnection(), nullptr);
  EXPECT_EQ(LogReportSettings().ticket.size(), 56u);
  EXPECT_EQ(LogReportSettings().key.size(), 16u);
}

TEST(LogReportSettingsFile, TheCredentialAndServerComeFromTheSettingsFile) {
  char dir[] = "/tmp/transport_logini_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/config.ini";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(
      "[LogReport]\nHost=log.example.test\nPort=8443\nKeyNumber=3\n"
      "Key=30313233343536373839616263646566\nTicket=ABCD\n",
      f);
  std::fclose(f);
  const LogReportSettings s = LoadLogReportSettings(path);
  EXPECT_EQ(s.host, "log.example.test");
  EXPECT_EQ(s.port, 8443);
  EXPECT_EQ(s.keyNumber, 3u);
  // The file gives the key as hex, 32 digits for 16 bytes: 30 is '0' and 66 is 'f'.
  EXPECT_EQ(std::string(s.key.begin(), s.key.end()), "0123456789abcdef");
  EXPECT_EQ(s.ticket, LogReportSettings::DefaultTicket());  // a ticket of the wrong size is ignored
  // A missing file is no error. It gives settings without a host, which leave the channel off.
  EXPECT_TRUE(LoadLogReportSettings(std::string(dir) + "/missing.ini").host.empty());
  std::remove(path.c_str());
  ::rmdir(dir);
}
