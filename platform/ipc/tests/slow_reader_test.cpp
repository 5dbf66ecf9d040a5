// Peers that stop reading while notices flow: a serving end never closes one for it; past its
// bound (what waits for it and what its socket holds unread) it drops the notices meant for it
// and reads its requests no further, while the other connections are served; when it reads again
// it gets the replies to its requests, then how many notices it missed, then what is sent later.
// A client manager hands that count to its subscribers on the loop and in the place its notices
// are delivered.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "ipc_message.pb.h"
#include "serving_endpoint.h"

using namespace endpoint_test;

namespace {

const uint32_t kNoticeCmd = 23212;
const size_t kKiB = 1024;

// A one-way notice from the serving end, numbered by seq, with `bytes` in its body.
std::string Notice(uint64_t seq, size_t bytes) {
  ipc::MsgHead head;
  head.set_seq(seq);
  head.set_cmd(kNoticeCmd);
  head.set_type(ipc::MsgHead::ReqMsg);
  head.set_notify(true);
  ipc::MsgBody body;
  body.mutable_reqmsg_body()->MutableExtension(ipc::IPCLoginMsgReq_body)->set_st(
      std::string(bytes, 'n'));
  return ipcframe::EncodeMessage(head, body);
}

// Reads every frame a raw peer is sent, on a thread of its own, keeping the heads in order.
class Reader {
 public:
  explicit Reader(RawPeer& peer) : m_peer(peer), m_thread([this] { Run(); }) {}
  ~Reader() {
    ::shutdown(m_peer.fd(), SHUT_RDWR);
    m_thread.join();
  }
  // Waits until a notice numbered seq, or a reply to seq, has come.
  bool WaitForSeq(uint64_t seq, bool reply) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, std::chrono::seconds(60), [&] {
      for (const ipc::MsgHead& h : m_heads)
        if (h.seq() == seq && (h.type() == ipc::MsgHead::RspMsg) == reply) return true;
      return false;
    });
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_heads.size();
  }

 private:
  void Run() {
    ipc::MsgHead head;
    while (m_peer.ReadReply(&head)) {
      std::lock_guard<std::mutex> g(m_lock);
      m_heads.push_back(head);
      m_changed.notify_all();
    }
  }
  RawPeer& m_peer;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<ipc::MsgHead> m_heads;
  std::thread m_thread;
};

class SlowReader : public ServingEndpoint {
 protected:
  void SetUp() override {
    ServingEndpoint::SetUp();
    ServeEcho();
    // Command 101 is echoed too, and counted.
    m_mgr->SubscribeOnPBReqCallBack(
        [this](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
          boost::shared_ptr<CCommand> command;
          if (head.cmd() != 101) return command;
          ++m_served101;
          command.reset(new EchoCommand(reply, head, body));
          return command;
        });
  }
  // Sends notices numbered from m_sent + 1 until `bytes` more have gone, a few at a time, each
  // time waiting until `reader` has had all of them: a peer that reads keeps up.
  void SendNotices(size_t bytes, Reader& reader) {
    const size_t each = kKiB, batch = 32;
    for (size_t sent = 0; sent < bytes;) {
      for (size_t i = 0; i < batch; ++i, sent += each)
        ASSERT_EQ(1, m_mgr->SendPB(Notice(++m_sent, each)));
      ASSERT_TRUE(reader.WaitForSeq(m_sent, false)) << m_sent;
    }
  }
  std::atomic<int> m_served101{0};
  uint64_t m_sent = 0;  // notices sent so far, numbered 1..m_sent
};

}  // namespace

TEST_F(SlowReader, APeerThatStopsReadingIsNotClosedAndLearnsWhatItMissedWhenItReadsAgain) {
  RawPeer sleeper(m_path), other(m_path);
  ASSERT_TRUE(sleeper.ok() && other.ok());
  // Both are counted by the endpoint before the first notice.
  for (RawPeer* p : {&sleeper, &other}) {
    ipc::MsgHead first;
    p->Request(99, 100);
    ASSERT_TRUE(p->ReadReply(&first));
  }
  Reader others(other);
  ASSERT_NO_FATAL_FAILURE(SendNotices(64 * kKiB, others));
  // Requests of the sleeper are served while it reads nothing: their replies wait for it.
  for (uint64_t seq = 1; seq <= 3; ++seq) sleeper.Request(seq, 101);
  ASSERT_TRUE(WaitUntil([&] { return m_served101 == 3; }));
  // Far more notices than its socket and its bound hold.
  ASSERT_NO_FATAL_FAILURE(SendNotices(3 * CIpcChannel::kMaxOwedBytes, others));
  EXPECT_LE(m_mgr->GetOwedBytes(), CIpcChannel::kMaxOwedBytes);
  // Behind: a request it sends now stays in its socket, while another client is served.
  sleeper.Request(4, 101);
  other.Request(50, 100);
  ASSERT_TRUE(others.WaitForSeq(50, true));
  ASSERT_TRUE(WaitUntil([&] { return m_mgr->GetHeldBackConnections() == 1; }));
  EXPECT_EQ(3, m_served101.load());
  EXPECT_EQ(2u, m_mgr->GetConnectionCount());

  // It reads again: the notices before the first one dropped, in order, with the replies to its
  // first requests among them, then the count of the others.
  std::set<uint64_t> replies;
  uint64_t notices = 0;
  ipc::MsgHead head;
  for (;;) {
    ASSERT_TRUE(sleeper.ReadReply(&head)) << notices;
    if (CIpcChannel::IsNoticesMissed(head)) break;
    if (head.type() == ipc::MsgHead::RspMsg) {
      replies.insert(head.seq());
      continue;
    }
    ASSERT_EQ(kNoticeCmd, head.cmd());
    ASSERT_EQ(++notices, head.seq());
  }
  EXPECT_EQ((std::set<uint64_t>{1, 2, 3}), replies);
  EXPECT_GT(head.seq(), 0u);
  EXPECT_EQ(m_sent, notices + head.seq());
  // Then its requests are read again, and what is sent from now on reaches it.
  ASSERT_EQ(1, m_mgr->SendPB(Notice(++m_sent, kKiB)));
  std::set<uint64_t> after;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sleeper.ReadReply(&head)) << i;
    after.insert(head.type() == ipc::MsgHead::RspMsg ? head.seq() : 1000 + head.seq());
  }
  EXPECT_EQ((std::set<uint64_t>{4, 1000 + m_sent}), after);
  EXPECT_EQ(4, m_served101.load());
  EXPECT_EQ(2u, m_mgr->GetConnectionCount());
}

// A notice that alone passes what a connection may be owed is dropped even when nothing waits,
// and the peer is told at once; a reply of the same size always goes.
TEST_F(SlowReader, ANoticeOverTheBoundIsDroppedWhileAReplyOfAnySizeGoes) {
  m_mgr->SetOwedBound(16 * kKiB);
  RawPeer peer(m_path);
  ASSERT_TRUE(peer.ok());
  ipc::MsgHead head;
  peer.Request(1, 100);
  ASSERT_TRUE(peer.ReadReply(&head));  // counted by the endpoint from here on
  EXPECT_EQ(0, m_mgr->SendPB(Notice(7, 32 * kKiB)));
  ASSERT_TRUE(peer.ReadReply(&head));
  ASSERT_TRUE(CIpcChannel::IsNoticesMissed(head));
  EXPECT_EQ(1u, head.seq());
  ASSERT_EQ(1, m_mgr->SendPB(Notice(8, 8 * kKiB)));
  ASSERT_TRUE(peer.ReadReply(&head));
  EXPECT_EQ(8u, head.seq());
  EXPECT_FALSE(CIpcChannel::IsNoticesMissed(head));
}

// What the socket holds that the peer has not read counts against the bound like what waits in
// the outbox: with a bound far below what a socket takes, a peer that reads nothing passes it by
// its socket alone, and notices are dropped though nothing waits.  Reading again, it has got no
// more than the bound before it is told how many it missed, which comes once it has read all.
TEST_F(SlowReader, WhatTheSocketHoldsUnreadCountsAgainstTheBound) {
  const size_t bound = 16 * kKiB;
  m_mgr->SetOwedBound(bound);
  RawPeer sleeper(m_path);
  ASSERT_TRUE(sleeper.ok());
  ipc::MsgHead head;
  sleeper.Request(1, 100);
  ASSERT_TRUE(sleeper.ReadReply(&head));  // counted by the endpoint from here on
  // 64 notices of 1 KiB: a socket of the usual size would take them all.
  const int notices = 64;
  int written = 0;
  for (int i = 1; i <= notices; ++i) written += m_mgr->SendPB(Notice(uint64_t(i), kKiB));
  ASSERT_LT(written, notices);
  EXPECT_EQ(0u, m_mgr->GetOwedBytes()) << "the outbox held notices";

  uint64_t read = 0;
  for (;;) {
    ASSERT_TRUE(sleeper.ReadReply(&head)) << read;
    if (CIpcChannel::IsNoticesMissed(head)) break;
    ASSERT_EQ(kNoticeCmd, head.cmd());
    ASSERT_EQ(++read, head.seq());
  }
  EXPECT_EQ(uint64_t(written), read);
  EXPECT_LE(read * kKiB, bound);
  EXPECT_EQ(uint64_t(notices), read + head.seq());
  // Told, it is sent what comes next.
  ASSERT_EQ(1, m_mgr->SendPB(Notice(100, kKiB)));
  ASSERT_TRUE(sleeper.ReadReply(&head));
  EXPECT_EQ(100u, head.seq());
  EXPECT_FALSE(CIpcChannel::IsNoticesMissed(head));
}

// A peer that reads again while notices keep coming, one after another without a pause, and in
// the second case while it keeps a request of its own outstanding (so replies keep flowing): each
// time it has fallen behind and then read everything it is told how many it missed, whatever
// comes meanwhile.  What it reads accounts for every notice: each one it gets is the next after
// those it got and those it was told it missed.
TEST_F(SlowReader, APeerThatReadsAgainWhileNoticesKeepComingIsToldWhatItMissed) {
  for (const bool asking : {false, true}) {
    SCOPED_TRACE(asking ? "replies flowing" : "notices only");
    m_mgr->SetOwedBound(16 * kKiB);
    RawPeer peer(m_path);
    ASSERT_TRUE(peer.ok());
    ipc::MsgHead head;
    peer.Request(1, 100);
    ASSERT_TRUE(peer.ReadReply(&head));  // counted by the endpoint from here on
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> dropped{0};
    std::thread sender([&] {
      for (uint64_t seq = 1; !stop; ++seq)
        if (m_mgr->SendPB(Notice(seq, 256)) == 0) ++dropped;
    });
    uint64_t accounted = 0, notices = 0, replies = 0, told = 0, asked = 1;
    if (asking) peer.Request(++asked, 100);
    std::string wrong;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Reads one frame: a count of missed notices, a reply (then it asks again), or the next notice.
    auto readOne = [&] {
      if (std::chrono::steady_clock::now() > until || !peer.ReadReply(&head)) {
        wrong = "read " + std::to_string(notices) + " notices, " + std::to_string(replies) +
                " replies, told " + std::to_string(told) + " times, then nothing more came";
      } else if (CIpcChannel::IsNoticesMissed(head)) {
        ++told;
        accounted += head.seq();
      } else if (head.type() == ipc::MsgHead::RspMsg) {
        ++replies;
        if (asking) peer.Request(++asked, 100);
      } else if (++notices, head.seq() != ++accounted) {
        wrong = "notice " + std::to_string(head.seq()) + " after " +
                std::to_string(accounted - 1) + " accounted for";
      }
    };
    for (int round = 0; round < 3 && wrong.empty(); ++round) {
      // It reads nothing until a notice is dropped for it after it was last told (the sender
      // may have counted one dropped before then).
      const uint64_t before = dropped;
      if (!WaitUntil([&] { return dropped > before + 1; })) wrong = "no notice was dropped";
      // Then it reads until it is told, and until the reply it waits for has come.
      const uint64_t toldBefore = told, repliesBefore = replies;
      while (wrong.empty() && (told == toldBefore || (asking && replies == repliesBefore)))
        readOne();
    }
    stop = true;
    sender.join();
    EXPECT_EQ("", wrong);
    EXPECT_GT(notices, 0u);
    if (asking) {
      EXPECT_GT(replies, 0u);
    }
  }
}

namespace {

class TestClientMgr : public CIpcClientMgrBase {
 public:
  explicit TestClientMgr(const std::wstring& pipe)
      : CIpcClientMgrBase("test-client", CIpcEndpointConfig{pipe, L"", L""}) {}
  ~TestClientMgr() override { Shutdown(); }
};

}  // namespace

// The count of missed notices reaches a client manager's subscribers on its delivery loop,
// between the notices sent before and after it, and is not handed on as a request.
TEST_F(ServingEndpoint, AClientHearsHowManyNoticesItMissedInTheirPlace) {
  const std::string path = ipcsock::EndpointPath(L"raw-server");
  uint32_t error = 0;
  const int listener = ipcsock::Listen(path, &error);
  ASSERT_GE(listener, 0) << error;
  boost::shared_ptr<TestClientMgr> client(new TestClientMgr(L"raw-server"));
  client->SetReplyLoop(m_loopThread.GetMsgLoop());
  std::mutex lock;
  std::vector<std::string> heard;
  std::set<std::thread::id> threads;
  client->SubscribeOnPBReqCallBack(
      [&](PBReplySlot, const ipc::MsgHead& head, const ipc::MsgBody&) {
        std::lock_guard<std::mutex> g(lock);
        heard.push_back("notice " + std::to_string(head.cmd()) + " " + std::to_string(head.seq()));
        threads.insert(std::this_thread::get_id());
        return boost::shared_ptr<CCommand>();
      });
  client->SubscribeOnNoticesMissed([&](uint64_t missed) {
    std::lock_guard<std::mutex> g(lock);
    heard.push_back("missed " + std::to_string(missed));
    threads.insert(std::this_thread::get_id());
  });
  client->Connect(false);
  int fd = -1;
  ASSERT_TRUE(WaitUntil([&] { return (fd = ipcsock::Accept(listener)) >= 0; }));
  ipc::MsgHead told;
  told.set_type(ipc::MsgHead::ReqMsg);
  told.set_notify(true);
  told.set_cmd(CIpcChannel::kNoticesMissedCmd);
  told.set_seq(41);
  std::string bytes;
  for (const std::string& m : {Notice(1, 10), Notice(2, 10), ipcframe::EncodeMessage(told, ipc::MsgBody()),
                               Notice(3, 10)})
    bytes += RawPeer::Frame(m);
  ASSERT_EQ(ssize_t(bytes.size()), ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return heard.size() >= 4;
  }));
  std::promise<std::thread::id> loopId;
  m_loopThread.GetMsgLoop()->PostTask(
      new FnTask([&] { loopId.set_value(std::this_thread::get_id()); }));
  const std::thread::id loop = loopId.get_future().get();
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ((std::vector<std::string>{"notice 23212 1", "notice 23212 2", "missed 41",
                                      "notice 23212 3"}),
            heard);
  EXPECT_EQ((std::set<std::thread::id>{loop}), threads);
  client->Shutdown();
  ipcsock::Close(fd);
  ipcsock::Close(listener);
}
