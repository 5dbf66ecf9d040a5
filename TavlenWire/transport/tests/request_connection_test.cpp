// Pooled request connections through the connection manager against HTTP peers on 127.0.0.1:
// a reply, and peers that close mid-frame, send garbage, declare an oversize body or never
// answer, each ending the request with its reason (short injected timeouts, no sleeps).
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "TavlenWire/transport/ConnectionMgr.h"
#include "TavlenWire/transport/HttpConnection.h"
#include "platform/win/winsock.h"
#include "transport_test_util.h"

using namespace OmbrixNet;
using namespace transport_test;

namespace {

class FakeRequest : public ITransportRequest {
 public:
  explicit FakeRequest(std::string body) : body_(std::move(body)) {}
  bool Serialize(std::vector<unsigned char>& out) override {
    const std::string text = Wire();
    out.assign(text.begin(), text.end());
    return packs;
  }
  bool DeSerializeRet(const HttpHeader& response, const OmbrixBinPacket& packet) override {
    httpStatus = response.status_code;
    const std::vector<unsigned char> body = packet.Body();
    replyBody.assign(body.begin(), body.end());
    return response.status_code == 200 && packet.buffer().size() >= OmbrixHeader::kSize;
  }
  bool IsValid() override { return valid; }
  uint32_t GetMsgId() override { return 9; }
  uint32_t GetTimeout() override { return timeout; }
  void SetRespStatus(int s) override { status = s; }
  std::string Wire() const {
    return "POST /cgi HTTP/1.1\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
           body_;
  }

  bool packs = true;
  bool valid = true;
  uint32_t timeout = 0;
  int status = 42;
  int httpStatus = -1;
  std::string replyBody;

 private:
  std::string body_;
};

// A 24-byte-header packet carrying body, as a reply's HTTP body.
std::string ReplyPacket(const std::string& body) {
  OmbrixHeader h;
  h.SetTotalLength(static_cast<uint32_t>(OmbrixHeader::kSize + body.size()));
  h.HostToNet();
  return std::string(reinterpret_cast<const char*>(h.GetRawBytes()), OmbrixHeader::kSize) + body;
}

std::string HttpReply(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

class RequestConnectionTest : public ::testing::Test {
 protected:
  RequestConnectionTest() {
    RequestSettings settings;
    settings.timeoutMs = 40;
    settings.retryCount = 2;
    settings.maxResendDelayMs = 160;
    settings.report = [this](ITransportRequest*, int reason) {
      if (!reported_.exchange(true)) outcome_.set_value(reason);
    };
    manager_->SetRequestSettings(settings);
  }
  ~RequestConnectionTest() override {
    if (peer_.joinable()) peer_.join();
    io_.Stop();  // no timer may run once the manager is gone
    manager_.reset();
  }

  void Peer(std::function<void(int)> script) { Peer(server_, std::move(script)); }
  void Peer(Listener& on, std::function<void(int)> script) {
    peer_ = std::thread([&on, script] {
      const int c = on.Accept();
      if (c < 0) return;
      script(c);
      ::close(c);
    });
  }

  // Sends through a pooled connection the way the network manager's send handler does.
  bool Send(FakeRequest& request) { return Send(request, server_.port()); }
  bool Send(FakeRequest& request, uint16_t port) {
    std::lock_guard<std::recursive_mutex> pool(manager_->GetPoolLock());
    auto connection = manager_->GetConnection("127.0.0.1", port);
    return connection && connection->SendRequest(&request);
  }

  int Outcome() {
    auto future = outcome_.get_future();
    if (future.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) return -1;
    return future.get();
  }

  // A request outlives the connections that may still hold it.
  FakeRequest& NewRequest(const std::string& body) {
    requests_.push_back(std::make_unique<FakeRequest>(body));
    return *requests_.back();
  }

  std::vector<std::unique_ptr<FakeRequest>> requests_;
  Listener server_;
  IoThread io_;
  std::unique_ptr<CConnectionMgr> manager_ = std::make_unique<CConnectionMgr>(8, io_.io());
  std::promise<int> outcome_;
  std::atomic<bool> reported_{false};
  std::thread peer_;
};

}  // namespace

TEST_F(RequestConnectionTest, AReplyIsUnpackedAndReportsItsMessageStatus) {
  FakeRequest& request = NewRequest("ping");
  std::string received;
  Peer([&](int c) {
    received = ReadBytes(c, request.Wire().size());
    SendAll(c, HttpReply(ReplyPacket("pong"), "X-VFolder-Message-STATUS:  7\r\n"));
  });
  ASSERT_TRUE(Send(request));
  EXPECT_EQ(Outcome(), 7);
  EXPECT_EQ(received, request.Wire());
  EXPECT_EQ(request.httpStatus, 200);
  EXPECT_EQ(request.replyBody, "pong");
}

TEST_F(RequestConnectionTest, BrokenPeersEndTheRequestWithTheirReason) {
  struct Case {
    const char* peer;
    std::string answer;  // sent after the request, then the peer closes
    bool waitForClose;   // keep the connection open until the client gives up
    int reason;
  } cases[] = {
      {"closes mid-frame", HttpReply(ReplyPacket("pong")).substr(0, 50), false, kReasonPeerClosed},
      {"sends garbage", std::string("\x01\xff junk\r\n\r\n", 11), false, kReasonUnpackFailed},
      {"declares an oversize body", "HTTP/1.1 200 OK\r\nContent-Length: 52428801\r\n\r\n", true,
       kReasonPeerClosed},
      {"never answers", "", true, kReasonRetriesUsedUp},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.peer);
    FakeRequest& request = NewRequest("ping");
    // Only the silent peer meets the short re-send timer.
    if (k.reason != kReasonRetriesUsedUp) request.timeout = kWaitMs;
    // A peer of its own: the pooled connection of the last case may not have seen its close.
    Listener server;
    std::string resent;
    Peer(server, [&](int c) {
      ReadBytes(c, request.Wire().size());
      SendAll(c, k.answer);
      if (k.waitForClose) resent = ReadBytes(c, 1 << 20);  // until the client closes
    });
    reported_ = false;
    outcome_ = std::promise<int>();
    ASSERT_TRUE(Send(request, server.port()));
    EXPECT_EQ(Outcome(), k.reason);
    peer_.join();
    if (k.reason == kReasonRetriesUsedUp) {
      // Two re-sends on the growing timer before the connection gives up.
      EXPECT_EQ(resent, request.Wire() + request.Wire());
    }
    std::lock_guard<std::recursive_mutex> pool(manager_->GetPoolLock());
    EXPECT_FALSE(manager_->GetConnection("127.0.0.1", server.port())->IsBusy());
  }
}

TEST_F(RequestConnectionTest, ARequestThatCannotBePackedIsReportedAtOnce) {
  FakeRequest& request = NewRequest("ping");
  request.packs = false;
  EXPECT_FALSE(Send(request));
  EXPECT_EQ(Outcome(), kReasonPackFailed);
}

TEST_F(RequestConnectionTest, AnInvalidatedRequestIsLetGoByTheIdleTest) {
  FakeRequest& request = NewRequest("ping");
  request.timeout = kWaitMs;
  Peer([](int) {});  // the request cannot go out while the test holds the pool lock
  std::lock_guard<std::recursive_mutex> pool(manager_->GetPoolLock());
  auto connection = manager_->GetConnection("127.0.0.1", server_.port());
  ASSERT_TRUE(connection->SendRequest(&request));
  // The busy connection is not handed out again.
  EXPECT_NE(manager_->GetConnection("127.0.0.1", server_.port()), connection);
  EXPECT_FALSE(connection->IsIdle());
  request.valid = false;
  EXPECT_TRUE(connection->IsIdle());
  EXPECT_EQ(request.status, kStatusInvalidated);
  EXPECT_FALSE(connection->IsBusy());
}

TEST_F(RequestConnectionTest, OneHostNameServesEachPortItIsAskedFor) {
  std::lock_guard<std::recursive_mutex> pool(manager_->GetPoolLock());
  auto a = manager_->GetConnection("127.0.0.1", 1111);
  auto b = manager_->GetConnection("127.0.0.1", 2222);
  EXPECT_EQ(a->target().port, sockos::HostToNet16(1111));
  EXPECT_EQ(b->target().port, sockos::HostToNet16(2222));
  EXPECT_EQ(a->target().ip, sockos::ParseDotted("127.0.0.1"));
  // A free connection is handed out again; a name without a dot is not looked up.
  EXPECT_EQ(manager_->GetConnection("127.0.0.1", 1111), a);
  EXPECT_EQ(manager_->GetConnection("intranet", 80)->target().ip, 0xFFFFFFFFu);
}

TEST_F(RequestConnectionTest, ThePoolStopsAtFiftyBusyConnections) {
  // While the test holds the pool lock no event or timer can end a request.
  std::lock_guard<std::recursive_mutex> pool(manager_->GetPoolLock());
  for (int i = 0; i < CConnectionMgr::kMaxPooledConnections; ++i) {
    auto connection = manager_->GetConnection("127.0.0.1", static_cast<uint16_t>(1000 + i));
    ASSERT_NE(connection, nullptr) << i;
    connection->SendRequest(&NewRequest("x"));
  }
  EXPECT_EQ(manager_->GetConnection("127.0.0.2", 80), nullptr);
}

TEST_F(RequestConnectionTest, ARequestToAHostThatDoesNotResolveRunsOutInsteadOfWaitingForever) {
  winplat::SetHostResolverForTesting([](const char*, in_addr*) { return WSAHOST_NOT_FOUND; });
  FakeRequest& request = NewRequest("ping");
  {
    std::lock_guard<std::recursive_mutex> pool(manager_->GetPoolLock());
    auto connection = manager_->GetConnection("nowhere.example.test", 80);
    EXPECT_EQ(connection->target().ip, 0u);
    EXPECT_TRUE(connection->SendRequest(&request));
  }
  EXPECT_EQ(Outcome(), kReasonRetriesUsedUp);
  winplat::SetHostResolverForTesting(nullptr);
}

TEST_F(RequestConnectionTest, AProxyKindWithoutAProxyAddressOpensTheDirectKind) {
  // SOCKS5 over a plain client, but no proxy address: a plain TCP connection to the target.
  const int id = manager_->Create(kConnSocks5Tcp, server_.address(), NetAddress(), "", "");
  ASSERT_NE(id, 0);
  const int peer = server_.Accept();
  ASSERT_GE(peer, 0);
  // Sending works once the connection is up, which a SOCKS5 tunnel would never be here.
  const unsigned char x = 'x';
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  bool sent = false;
  while (!sent && std::chrono::steady_clock::now() < until) {
    sent = manager_->Send(id, &x, 1, NetAddress());
    if (!sent) std::this_thread::yield();
  }
  EXPECT_TRUE(sent);
  EXPECT_EQ(ReadBytes(peer, 1), "x");
  ::close(peer);
  manager_->Close(id);
}
