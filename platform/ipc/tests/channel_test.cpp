// A serving endpoint against raw sockets: requests are delivered on the loop given to Start and
// answered through the reply slot; unserved ones get a non-zero retcode; bad frames and peers of
// another uid lose their own connection only; awaited replies fail with -3 when the connection
// goes; beyond its bound of connections a flood churns through its own members while the
// long-lived links stay and a newcomer that speaks is served.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "serving_endpoint.h"

using namespace endpoint_test;

TEST_F(ServingEndpoint, ARequestIsServedOnTheGivenLoopAndItsReplyEchoesSeqAndCmd) {
  ServeEcho();
  RawPeer peer(m_path);
  ASSERT_TRUE(peer.ok());
  peer.Request(41, 100);
  ipc::MsgHead reply;
  ASSERT_TRUE(peer.ReadReply(&reply));
  EXPECT_EQ(41u, reply.seq());
  EXPECT_EQ(100u, reply.cmd());
  EXPECT_EQ(ipc::MsgHead::RspMsg, reply.type());
  EXPECT_EQ(0, reply.retcode());
  EXPECT_EQ("served 100", reply.retmsg());
  std::promise<std::thread::id> loopId;
  m_loopThread.GetMsgLoop()->PostTask(
      new FnTask([&] { loopId.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(loopId.get_future().get(), m_servedOn);
}

TEST_F(ServingEndpoint, AnEndpointWhosePathIsLongerThanASocketAddressIsStillServed) {
  // A long home folder: the runtime folder's path alone passes the 107 bytes of an address.
  char base[] = "/tmp/ipclongXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(base));
  const std::string longDir = std::string(base) + "/" + std::string(120, 'd');
  ASSERT_EQ(0, ::mkdir(longDir.c_str(), 0700));
  setenv("XDG_RUNTIME_DIR", longDir.c_str(), 1);
  m_mgr.reset(new TestServerMgr(L"test-pipe"));
  ASSERT_EQ(0, m_mgr->Start(m_loopThread.GetMsgLoop()));
  m_path = ipcsock::EndpointPath(L"test-pipe");
  ASSERT_GT(m_path.size(), 108u);
  ServeEcho();
  RawPeer peer(m_path);
  ASSERT_TRUE(peer.ok());
  peer.Request(7, 100);
  ipc::MsgHead reply;
  ASSERT_TRUE(peer.ReadReply(&reply));
  EXPECT_EQ(7u, reply.seq());
  EXPECT_EQ("served 100", reply.retmsg());
  peer.Close();
  m_mgr.reset();
  (void)!system(("rm -rf '" + std::string(base) + "'").c_str());
}

TEST_F(ServingEndpoint, ARequestNoSubscriberServesIsAnsweredNonZeroAndAOneWayOneIsNot) {
  ServeEcho();
  RawPeer peer(m_path);
  peer.Request(5, 777, /*notify=*/true);  // one-way: no answer expected
  peer.Request(6, 778);
  ipc::MsgHead reply;
  ASSERT_TRUE(peer.ReadReply(&reply));
  EXPECT_EQ(6u, reply.seq());  // the one-way request got nothing
  EXPECT_EQ(778u, reply.cmd());
  EXPECT_NE(0, reply.retcode());
}

TEST_F(ServingEndpoint, BadFramesCloseTheirOwnConnectionOnly) {
  ServeEcho();
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"over the size cap", U32(ipcframe::kMaxFrameSize + 1) + U32(0)},
      {"head length past the frame", U32(16) + U32(9) + std::string(8, '\0')},
      {"shorter than its header", U32(4) + U32(0)},
      {"a head that does not parse", U32(10) + U32(2) + std::string("\xff\xff", 2)},
  };
  RawPeer good(m_path);
  ASSERT_TRUE(good.ok());
  for (const Case& c : cases) {
    RawPeer bad(m_path);
    ASSERT_TRUE(bad.ok()) << c.what;
    bad.Write(c.bytes);
    EXPECT_TRUE(bad.ClosedByServer()) << c.what;
    good.Request(1, 100);
    ipc::MsgHead reply;
    ASSERT_TRUE(good.ReadReply(&reply)) << c.what;
    EXPECT_EQ("served 100", reply.retmsg()) << c.what;
  }
  {
    // A truncated frame: the peer goes in the middle of it.
    RawPeer truncated(m_path);
    std::string frame = RawPeer::Frame(ipcframe::EncodeMessage(ipc::MsgHead(), ipc::MsgBody()));
    truncated.Write(frame + frame.substr(0, frame.size() - 1));
  }
  good.Request(2, 100);
  ipc::MsgHead reply;
  ASSERT_TRUE(good.ReadReply(&reply));
  EXPECT_EQ(2u, reply.seq());
}

TEST_F(ServingEndpoint, APeerOfAnotherUidIsRefusedWithoutHarmToOthers) {
  ServeEcho();
  RawPeer good(m_path);
  good.Request(1, 100);  // accepted under the user's own uid
  ipc::MsgHead reply;
  ASSERT_TRUE(good.ReadReply(&reply));
  // From now on the endpoint takes the user to be someone else: every new peer is a stranger.
  const uint32_t stranger = static_cast<uint32_t>(::geteuid()) + 1;
  m_mgr->SetPeerCheck([stranger](const ipcsock::PeerCred& peer) { return peer.uid == stranger; });
  RawPeer refused(m_path);
  ASSERT_TRUE(refused.ok());  // the kernel accepts; the endpoint closes it unread
  EXPECT_TRUE(refused.ClosedByServer());
  good.Request(2, 100);
  ASSERT_TRUE(good.ReadReply(&reply));
  EXPECT_EQ(2u, reply.seq());
  EXPECT_EQ(1u, m_mgr->GetConnectionCount());
}

TEST_F(ServingEndpoint, AwaitedRepliesFailWithMinusThreeWhenTheirConnectionCloses) {
  RawPeer peer(m_path);
  // The server sends a request of its own once the peer is counted, and awaits the reply.
  ipc::MsgHead head;
  head.set_seq(m_mgr->NextSeq());
  head.set_cmd(23208);
  head.set_type(ipc::MsgHead::ReqMsg);
  std::promise<int> code;
  m_mgr->AwaitReply(head.seq(),
                    [&](int c, const ipc::MsgHead&, const ipc::MsgBody&) { code.set_value(c); });
  // The I/O thread accepts asynchronously: a request round trip makes sure the peer is counted.
  peer.Request(1, 555);
  ipc::MsgHead reply;
  ASSERT_TRUE(peer.ReadReply(&reply));
  ASSERT_EQ(1, m_mgr->SendPB(ipcframe::EncodeMessage(head, ipc::MsgBody())));
  ASSERT_TRUE(peer.ReadReply(&reply));  // the server's request arrived
  EXPECT_EQ(23208u, reply.cmd());
  peer.Close();
  auto f = code.get_future();
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(30)));
  EXPECT_EQ(TavLenIPC::kSendFailed, f.get());
  // Nobody is connected now: a send reaches no one.
  EXPECT_EQ(0, m_mgr->SendPB(ipcframe::EncodeMessage(head, ipc::MsgBody())));
}

TEST_F(ServingEndpoint, ASecondServerOfTheSameEndpointIsRefused) {
  boost::shared_ptr<TestServerMgr> second(new TestServerMgr(L"test-pipe"));
  EXPECT_NE(0, second->Start(m_loopThread.GetMsgLoop()));
  RawPeer peer(m_path);  // the first still serves
  peer.Request(3, 1);
  ipc::MsgHead reply;
  ASSERT_TRUE(peer.ReadReply(&reply));
  EXPECT_EQ(3u, reply.seq());
}

TEST_F(ServingEndpoint, ASocketFileLeftByAnEndedServerIsReplacedAndAFailedStartCanBeRetried) {
  boost::shared_ptr<TestServerMgr> second(new TestServerMgr(L"other-pipe"));
  std::string path = ipcsock::EndpointPath(L"other-pipe");
  {
    // A server that ended without removing its socket file.
    uint32_t error = 0;
    int fd = ipcsock::Listen(path, &error);
    ASSERT_GE(fd, 0);
    ipcsock::Close(fd);
  }
  boost::shared_ptr<TestServerMgr> blocked(new TestServerMgr(L"test-pipe"));
  EXPECT_NE(0, blocked->Start(m_loopThread.GetMsgLoop()));  // the fixture's server holds it
  EXPECT_EQ(0, second->Start(m_loopThread.GetMsgLoop()));
  m_mgr->Shutdown();
  EXPECT_EQ(0, blocked->Start(m_loopThread.GetMsgLoop()));  // tried again once it is free
  RawPeer peer(m_path);
  peer.Request(4, 1);
  ipc::MsgHead reply;
  ASSERT_TRUE(peer.ReadReply(&reply));
  EXPECT_EQ(4u, reply.seq());
}

// Idle peers of the user's own uid cannot fill the daemon's descriptor table: beyond 64 open
// connections the newest silent ones are closed, and a client that keeps talking is always
// answered.
TEST_F(ServingEndpoint, ConnectionsBeyondTheBoundCloseTheQuietestAndTheActiveClientIsServed) {
  ServeEcho();
  const size_t kBound = 64;
  RawPeer active(m_path);
  ASSERT_TRUE(active.ok());
  std::vector<std::unique_ptr<RawPeer>> idle;
  ipc::MsgHead reply;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(new RawPeer(m_path));
    ASSERT_TRUE(idle.back()->ok()) << i;
    if (i % 10 == 9) {
      // Served in order: every peer that connected before this request has been accepted.
      active.Request(uint64_t(i), 100);
      ASSERT_TRUE(active.ReadReply(&reply)) << i;
      EXPECT_EQ(uint64_t(i), reply.seq());
      EXPECT_LE(m_mgr->GetConnectionCount(), kBound) << i;
    }
  }
  RawPeer late(m_path);
  late.Request(7, 100);
  ASSERT_TRUE(late.ReadReply(&reply));
  EXPECT_EQ(7u, reply.seq());
  EXPECT_LE(m_mgr->GetConnectionCount(), kBound);
  // The flood churned through its own newest members: the first idle peers stay.
  EXPECT_TRUE(idle.front()->StillOpen());
  EXPECT_TRUE(idle[100]->ClosedByServer());
  active.Request(8, 100);
  ASSERT_TRUE(active.ReadReply(&reply));
  EXPECT_EQ(8u, reply.seq());
}

// A long-lived link that spoke once and then only listens (the UI's), and one that never spoke
// (a watching controller), both stay open through a flood of idle newcomers far beyond the bound.
TEST_F(ServingEndpoint, LongLivedQuietConnectionsOutlastAFloodOfIdleNewcomers) {
  ServeEcho();
  RawPeer subscriber(m_path), listener(m_path), active(m_path);
  ASSERT_TRUE(subscriber.ok() && listener.ok() && active.ok());
  ipc::MsgHead reply;
  subscriber.Request(1, 100);
  ASSERT_TRUE(subscriber.ReadReply(&reply));
  std::vector<std::unique_ptr<RawPeer>> flood;
  for (size_t i = 0; i < 2 * CIpcChannel::kMaxConnections; ++i) {
    flood.emplace_back(new RawPeer(m_path));
    ASSERT_TRUE(flood.back()->ok()) << i;
  }
  // Served in order: every newcomer has been admitted (and room made for it) by now.
  active.Request(2, 100);
  ASSERT_TRUE(active.ReadReply(&reply));
  EXPECT_LE(m_mgr->GetConnectionCount(), CIpcChannel::kMaxConnections);
  EXPECT_TRUE(subscriber.StillOpen());
  EXPECT_TRUE(listener.StillOpen());
  subscriber.Request(3, 100);
  ASSERT_TRUE(subscriber.ReadReply(&reply));
  EXPECT_EQ(3u, reply.seq());
  // The flood went through its own oldest members.
  EXPECT_TRUE(flood[CIpcChannel::kMaxConnections]->ClosedByServer());
}

// A controller that watches only listens; a flood of connections that each send one message
// (and stay) must not cut it: it was there before them.  The watcher still gets what the
// endpoint sends to everyone.
TEST_F(ServingEndpoint, AWatcherThatOnlyListensOutlastsAFloodOfOneMessageConnections) {
  ServeEcho();
  RawPeer watcher(m_path), active(m_path);
  ASSERT_TRUE(watcher.ok() && active.ok());
  ipc::MsgHead reply;
  active.Request(1, 100);
  ASSERT_TRUE(active.ReadReply(&reply));
  std::vector<std::unique_ptr<RawPeer>> flood;
  for (size_t i = 0; i < 3 * CIpcChannel::kMaxConnections; ++i) {
    flood.emplace_back(new RawPeer(m_path));
    ASSERT_TRUE(flood.back()->ok()) << i;
    flood.back()->Request(1000 + i, 100, /*notify=*/true);
  }
  // Every member has been admitted once this many of them are gone.
  std::vector<RawPeer*> members;
  for (auto& f : flood) members.push_back(f.get());
  members.push_back(&watcher);
  ASSERT_TRUE(WaitClosed(members, flood.size() + 2 - CIpcChannel::kMaxConnections));
  EXPECT_FALSE(ClosedNow(watcher.fd()));
  active.Request(2, 100);
  ASSERT_TRUE(active.ReadReply(&reply));
  EXPECT_EQ(2u, reply.seq());
  ipc::MsgHead notice;
  notice.set_seq(m_mgr->NextSeq());
  notice.set_cmd(23208);
  notice.set_type(ipc::MsgHead::ReqMsg);
  notice.set_notify(true);
  ASSERT_EQ(1, m_mgr->SendPB(ipcframe::EncodeMessage(notice, ipc::MsgBody())));
  ASSERT_TRUE(watcher.ReadReply(&reply));
  EXPECT_EQ(23208u, reply.cmd());
}

// A short-lived client (a controller's status: connect, ask twice, go) among a churn of
// connections that come while it has not yet spoken and between its requests: 20 of 20 are
// served.  The endpoint is full throughout, so every newcomer makes room.
TEST_F(ServingEndpoint, AClientThatSpeaksIsServedThroughAChurnOfNewcomers) {
  ServeEcho();
  const size_t kChurn = 16;  // connections that come before it speaks and between its requests
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (size_t i = 0; i < CIpcChannel::kMaxConnections; ++i) {
    peers.emplace_back(new RawPeer(m_path));
    ASSERT_TRUE(peers.back()->ok()) << i;
  }
  // Which of the open ones the endpoint may close: all but the oldest it keeps in any case.
  auto candidates = [&](RawPeer* plus) {
    std::vector<RawPeer*> out;
    for (size_t i = CIpcChannel::kKeptOldest; i < peers.size(); ++i) out.push_back(peers[i].get());
    if (plus) out.push_back(plus);
    return out;
  };
  size_t closedBefore = 0;
  auto churn = [&](RawPeer* status) {
    for (size_t i = 0; i < kChurn; ++i) {
      peers.emplace_back(new RawPeer(m_path));
      ASSERT_TRUE(peers.back()->ok());
    }
    // Each newcomer closed one connection: wait until all of them were admitted.
    closedBefore += kChurn;
    ASSERT_TRUE(WaitClosed(candidates(status), closedBefore));
  };
  int served = 0;
  for (int round = 0; round < 20; ++round) {
    RawPeer status(m_path);
    ASSERT_TRUE(status.ok());
    // Room is made for the first; each later one takes the place of the one before it.
    if (round == 0) ++closedBefore;
    ASSERT_NO_FATAL_FAILURE(churn(&status));
    ipc::MsgHead reply;
    status.Request(1, 100);
    bool ok = status.ReadReply(&reply) && reply.seq() == 1u;
    ASSERT_NO_FATAL_FAILURE(churn(&status));
    status.Request(2, 100);
    ok = ok && status.ReadReply(&reply) && reply.seq() == 2u;
    served += ok ? 1 : 0;
    status.Close();
  }
  EXPECT_EQ(20, served);
}
