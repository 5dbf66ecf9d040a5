// Requests the network manager carries over its socket transport to HTTP peers on 127.0.0.1:
// replies and failures reaching the completion on the creating loop, the proxy settings,
// invalidated requests let go, the transport installed by default, and logout while an outcome
// is on its way.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "TavlenWire/OmbrixNetMgr.h"
#include "TavlenWire/transport/BinPacket.h"
#include "TavlenWire/transport/LegacyTransport.h"
#include "TavlenWire/transport/tests/transport_test_util.h"
#include "common/tests/manual_loop.h"
#include "wire_test_env.h"

using namespace OmbrixNet;
using namespace transport_test;

namespace {

// A request that packs itself as an HTTP POST and unpacks the body of a reply packet, to its
// own host and port.
class PackingRequest : public CProtocolV3 {
 public:
  PackingRequest(uint32_t command, const std::string& host, uint16_t port) : CProtocolV3(command) {
    m_host = host;
    m_port = port;
  }
  bool Serialize(std::vector<unsigned char>& out) override {
    const std::string text = Wire();
    out.assign(text.begin(), text.end());
    return true;
  }
  bool DeSerializeRet(const HttpHeader& response, const OmbrixBinPacket& packet) override {
    const std::vector<unsigned char> body = packet.Body();
    m_respBody.assign(body.begin(), body.end());
    return response.status_code == 200 && packet.buffer().size() >= OmbrixHeader::kSize;
  }
  std::string Wire() const {
    return "POST /cgi HTTP/1.1\r\nContent-Length: " + std::to_string(m_reqBody.size()) +
           "\r\n\r\n" + m_reqBody;
  }
};

std::string ReplyPacket(const std::string& body) {
  OmbrixHeader h;
  h.SetTotalLength(static_cast<uint32_t>(OmbrixHeader::kSize + body.size()));
  h.HostToNet();
  return std::string(reinterpret_cast<const char*>(h.GetRawBytes()), OmbrixHeader::kSize) + body;
}

std::string HttpReply(const std::string& body, int messageStatus) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nX-VFolder-Message-STATUS: " + std::to_string(messageStatus) + "\r\n\r\n" + body;
}

// A hand-driven loop that lets the test wait for tasks posted from other threads.
class WatchedLoop : public looptest::ManualLoop {
 public:
  void PostTask(VurUrar::CTask* task, int delayMs) override {
    ManualLoop::PostTask(task, delayMs);
    std::lock_guard<std::mutex> hold(mutex_);
    ++posts_;
    posted_.notify_all();
  }
  // Runs the tasks posted from other threads as they come until done() holds; false when it
  // did not within the wait.
  bool RunUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
      {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!posted_.wait_until(hold, until, [this] { return posts_ > seen_; })) return false;
        seen_ = posts_;
      }
      RunDue();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  int posts_ = 0;
  int seen_ = 0;
};

struct Outcome {
  int calls = 0;
  int32_t status = -1;
  std::wstring text;
  std::string body;
  std::thread::id thread;
};

// True once the condition holds, false when it did not within the wait.
bool Eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class LegacySendTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = wiretest::UsePrivateRoot("wire_legacy_send");
    loop_ = std::make_shared<WatchedLoop>();
    CLyrnMgr::SetLyrnInstanceForTesting(&sdk_);
    mgr_.reset(new COmbrixNetMgr);
    mgr_->SetTimeOut(kWaitMs);
    ASSERT_EQ(mgr_->Initialize(), 1);
  }
  void TearDown() override {
    if (peer_.joinable()) peer_.join();
    mgr_.reset();
    CLyrnMgr::SetLyrnInstanceForTesting(nullptr);
    loop_.reset();
    wiretest::RemoveRoot(root_);
  }

  // The peer answers the first connection on the listener with its script, then closes.
  void Peer(Listener& on, std::function<void(int)> script) {
    if (peer_.joinable()) peer_.join();
    peer_ = std::thread([&on, script] {
      const int c = on.Accept();
      if (c < 0) return;
      script(c);
      ::close(c);
    });
  }

  // Hands the request to the manager's transport and lets go of it: the manager keeps it.
  void HandleSend(std::shared_ptr<CProtocol> request, Outcome& out) {
    request->SubscribeOnComplete(
        [&out](std::shared_ptr<CProtocol> done) {
          ++out.calls;
          out.status = done->GetRespStatus();
          out.text = done->GetErrMsg();
          out.body = done->GetRespMsgbody();
          out.thread = std::this_thread::get_id();
        },
        0);
    mgr_->HandleSend(request.get());
  }

  std::shared_ptr<PackingRequest> NewRequest(uint16_t port, const std::string& body = "ping") {
    auto request = std::make_shared<PackingRequest>(2201, "127.0.0.1", port);
    request->SetReqMsgbody(body);
    return request;
  }

  std::string root_;
  std::shared_ptr<WatchedLoop> loop_;
  wiretest::RecordingSdk sdk_;
  std::unique_ptr<COmbrixNetMgr> mgr_;
  std::thread peer_;
};

}  // namespace

TEST_F(LegacySendTest, AReplyReachesTheCompletionOnTheCreatingLoopWithItsMessageStatusAndBody) {
  struct Case {
    int messageStatus;
    const char* body;
  } cases[] = {{0, "pong"}, {7, "refused"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.messageStatus);
    Listener server;
    std::shared_ptr<PackingRequest> request = NewRequest(server.port());
    const std::string wire = request->Wire();
    std::string received;
    Peer(server, [&](int c) {
      received = ReadBytes(c, wire.size());
      SendAll(c, HttpReply(ReplyPacket(k.body), k.messageStatus));
    });
    Outcome out;
    HandleSend(std::move(request), out);
    ASSERT_TRUE(loop_->RunUntil([&] { return out.calls > 0; }));
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.thread, std::this_thread::get_id());
    EXPECT_EQ(out.status, k.messageStatus);
    EXPECT_EQ(out.text, L"");
    EXPECT_EQ(out.body, k.body);
    EXPECT_EQ(mgr_->PendingCount(), 0u);
    peer_.join();
    EXPECT_EQ(received, wire);
  }
}

TEST_F(LegacySendTest, FailuresOnTheWayCompleteWithTheNetworkLayersErrorCodes) {
  struct Case {
    const char* what;
    bool packs;
    bool peerAnswers;  // reads the request and closes at once; else it stays silent
    int32_t status;
    const wchar_t* text;
  } cases[] = {
      {"the peer closes without a reply", true, true, kWireErrConnection, L""},
      {"the peer never answers", true, false, kWireErrTimeout, kWireTimeoutText},
      {"a request of this library cannot be packed", false, true, kWireErrConnection, L""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Listener server;
    // Only the silent peer meets a short re-send timer (a new connection takes it).
    mgr_->SetTimeOut(k.peerAnswers ? kWaitMs : 40);
    mgr_->SetRetry(k.peerAnswers ? 3 : 1);
    std::shared_ptr<CProtocol> request;
    if (k.packs) {
      auto packing = NewRequest(server.port());
      const size_t size = packing->Wire().size();
      Peer(server, [size, &k](int c) {
        ReadBytes(c, size);
        if (!k.peerAnswers) PeerCloses(c);  // until the client gives up
      });
      request = packing;
    } else {
      request = mgr_->CreateProtocol(2201, 1);
      request->SetReqMsgbody("ping");
    }
    Outcome out;
    HandleSend(std::move(request), out);
    ASSERT_TRUE(loop_->RunUntil([&] { return out.calls > 0; }));
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.thread, std::this_thread::get_id());
    EXPECT_EQ(out.status, k.status);
    EXPECT_EQ(out.text, k.text);
    EXPECT_EQ(out.body, "");
    EXPECT_EQ(mgr_->PendingCount(), 0u);
    if (peer_.joinable()) peer_.join();
  }
}

TEST_F(LegacySendTest, TheManagersProxySettingsRouteTheRequest) {
  Listener target, proxy;
  ProxyInfo socks5;
  socks5.kind = 6;
  socks5.address = proxy.address().ip;
  socks5.port = proxy.address().port;
  mgr_->SetAgent(socks5);
  mgr_->SetTimeOut(40);
  mgr_->SetRetry(0);
  std::string greeting;
  // The proxy refuses by closing; a tunnel that never came up reports nothing, so the request
  // runs out.
  Peer(proxy, [&](int c) { greeting = ReadBytes(c, 1); });
  Outcome out;
  HandleSend(NewRequest(target.port()), out);
  ASSERT_TRUE(loop_->RunUntil([&] { return out.calls > 0; }));
  peer_.join();
  EXPECT_EQ(greeting, "\x05");
  EXPECT_EQ(out.status, kWireErrTimeout);
  EXPECT_EQ(target.Accept(0), -1);
}

TEST_F(LegacySendTest, AnInvalidatedRequestIsLetGoWithoutACompletion) {
  Listener server;
  std::shared_ptr<PackingRequest> request = NewRequest(server.port());
  const size_t size = request->Wire().size();
  std::promise<void> read, answer;
  std::shared_future<void> answerNow = answer.get_future().share();
  Peer(server, [&](int c) {
    ReadBytes(c, size);
    read.set_value();
    answerNow.wait_for(std::chrono::milliseconds(kWaitMs));
    SendAll(c, HttpReply(ReplyPacket("pong"), 0));
  });
  std::weak_ptr<PackingRequest> weak = request;
  Outcome out;
  HandleSend(std::move(request), out);
  ASSERT_EQ(read.get_future().wait_for(std::chrono::milliseconds(kWaitMs)),
            std::future_status::ready);
  mgr_->InvalidateProtocol(loop_);
  answer.set_value();
  // The reply lets the connection see the invalidation; the manager then drops the request.
  EXPECT_TRUE(Eventually([&] { return mgr_->PendingCount() == 0 && weak.expired(); }));
  loop_->RunDue();
  EXPECT_EQ(out.calls, 0);
}

TEST_F(LegacySendTest, TheManagerInstallsTheSocketTransportAndRunsItWhileInitialised) {
  std::shared_ptr<ILegacyTransport> transport = mgr_->GetLegacyTransport();
  EXPECT_NE(dynamic_cast<CLegacyTransport*>(transport.get()), nullptr);
  std::shared_ptr<CConnectionMgr> running = mgr_->GetConnectionMgr();
  EXPECT_NE(running, nullptr);
  mgr_->Uninitialize();
  EXPECT_EQ(mgr_->GetConnectionMgr(), nullptr);
  // A request handed over while the transport is stopped fails at once; the result of a
  // manager that is not initialised is dropped, as any other.
  Outcome out;
  auto request = NewRequest(9);
  std::weak_ptr<PackingRequest> weak = request;
  HandleSend(std::move(request), out);
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(weak.lock()->GetRespStatus(), kWireErrConnection);
  EXPECT_EQ(out.calls, 0);
  ASSERT_EQ(mgr_->Initialize(), 1);
  EXPECT_NE(mgr_->GetConnectionMgr(), running);
}

TEST_F(LegacySendTest, UninitializeDoesNotWaitForAnOutcomeThatWaitsForTheManager) {
  // A task on the transport's worker that reaches the manager (as an outcome does) only once
  // Uninitialize has begun to stop the transport.
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  COmbrixNetMgr* mgr = mgr_.get();
  boost::asio::io_service& io = mgr->GetIOService();
  boost::asio::post(io, [&entered, go, mgr] {
    entered.set_value();
    go.wait_for(std::chrono::milliseconds(kWaitMs));
    mgr->OnCallBack(12345, 0);
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::milliseconds(kWaitMs)),
            std::future_status::ready);
  std::future<void> stopping = std::async(std::launch::async, [mgr] { mgr->Uninitialize(); });
  ASSERT_TRUE(Eventually([&io] { return io.stopped(); }));
  release.set_value();
  if (stopping.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
    ADD_FAILURE() << "Uninitialize and the worker wait for each other";
    std::fflush(stdout);
    std::_Exit(1);  // the threads cannot be joined
  }
  EXPECT_EQ(mgr->IsInited(), 0);
}
