// What a serving endpoint holds for the bytes its clients send and for the replies it owes them: a
// frame far larger than any request is refused from its header with a log line, unfinished frames
// of many clients together hold no more than the endpoint's bound, a large request is served at a
// small multiple of its size, a client that sends request after request faster than they are
// served is read no further ahead than a few of them while others are served, the requests of
// clients that have gone are dropped, those of all clients together wait under one bound, a
// client that reads no replies holds no other and is never closed for it (its requests are read no
// further once it owes more than its bound), and a notice far over the bound sent to many clients
// is dropped for each of them.  Bytes are measured by this program's own count of live heap
// bytes, not by time.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "common/DiskLog.h"
#include "ipc_message.pb.h"
#include "serving_endpoint.h"

namespace live_bytes {
inline std::atomic<size_t>& Live() {
  static std::atomic<size_t> live{0};
  return live;
}
inline std::atomic<size_t>& Peak() {
  static std::atomic<size_t> peak{0};
  return peak;
}
inline void ResetPeak() { Peak() = Live().load(); }
}  // namespace live_bytes

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = live_bytes::Live() += malloc_usable_size(p);
  size_t peak = live_bytes::Peak().load();
  while (now > peak && !live_bytes::Peak().compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live_bytes::Live() -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

using namespace endpoint_test;

namespace {

const size_t kMiB = size_t(1) << 20;

// Writes what the socket takes; false once the server has closed the connection.
bool WriteAsMuchAs(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Waits until the server has read everything written on fd, or has closed it.
bool WaitTaken(int fd) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int unread = 0;
    if (ClosedNow(fd) || (::ioctl(fd, TIOCOUTQ, &unread) == 0 && unread == 0)) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    pollfd p = {fd, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

// Serves command 300 (a flood's request) by counting it, and command 301 by answering with the
// count of flood requests served before it.
class CountingCommand : public TavLenIPC::CIPCServerCommandPBBase {
 public:
  CountingCommand(const PBReplySlot& reply, const ipc::MsgHead& head, const ipc::MsgBody& body,
                  std::atomic<int>* floodServed)
      : CIPCServerCommandPBBase(reply, head, body, L"count"), m_floodServed(floodServed) {}

 protected:
  int UnpackRequest(const ipc::MsgBody&) override { return 0; }
  int PackResponse(ipc::MsgHead* head, ipc::MsgBody* body) override {
    head->set_retmsg(std::to_string(m_floodServed->load()));
    body->mutable_rspmsg_body();
    return 0;
  }
  int RunAction() override {
    if (GetRequestHead().cmd() == 300) ++*m_floodServed;
    OnComplete(0);
    return 0;
  }

 private:
  std::atomic<int>* m_floodServed;
};

// Holds the serving loop from its making until Open() (at the latest until it goes).
class LoopGate {
 public:
  explicit LoopGate(const std::shared_ptr<CMessageLoop>& loop) : m_opened(m_open.get_future()) {
    auto held = std::make_shared<std::promise<void>>();
    std::future<void> isHeld = held->get_future();
    std::shared_future<void> opened = m_opened;
    loop->PostTask(new FnTask([held, opened] {
      held->set_value();
      opened.wait();
    }));
    isHeld.wait();
  }
  ~LoopGate() { Open(); }
  void Open() {
    if (m_isOpen) return;
    m_isOpen = true;
    m_open.set_value();
  }

 private:
  std::promise<void> m_open;
  std::shared_future<void> m_opened;
  bool m_isOpen = false;
};

// Serves command 200, whose request carries a login record, unpacking it into a structure of
// its own as the command templates do.
class UnpackingCommand : public TavLenIPC::CIPCServerCommandPBBase {
 public:
  UnpackingCommand(const PBReplySlot& reply, const ipc::MsgHead& head, const ipc::MsgBody& body)
      : CIPCServerCommandPBBase(reply, head, body, L"unpack") {}

 protected:
  int UnpackRequest(const ipc::MsgBody& body) override {
    m_ticket = body.reqmsg_body().GetExtension(ipc::IPCLoginMsgReq_body).st();
    return 0;
  }
  int PackResponse(ipc::MsgHead* head, ipc::MsgBody* body) override {
    head->set_retmsg(std::to_string(m_ticket.size()));
    body->mutable_rspmsg_body();
    return 0;
  }
  int RunAction() override {
    OnComplete(0);
    return 0;
  }

 private:
  std::string m_ticket;
};

// Serves command 400 with a reply of kBigReply bytes, counting the replies handed to the channel.
const size_t kBigReply = 200 * 1024;

class BigReplyCommand : public TavLenIPC::CIPCServerCommandPBBase {
 public:
  BigReplyCommand(const PBReplySlot& reply, const ipc::MsgHead& head, const ipc::MsgBody& body,
                  std::atomic<int>* replied)
      : CIPCServerCommandPBBase(reply, head, body, L"big"), m_replied(replied) {}

 protected:
  int UnpackRequest(const ipc::MsgBody&) override { return 0; }
  int PackResponse(ipc::MsgHead* head, ipc::MsgBody* body) override {
    head->set_retmsg(std::string(kBigReply, 'r'));
    body->mutable_rspmsg_body();
    return 0;
  }
  int RunAction() override {
    OnComplete(0);
    ++*m_replied;
    return 0;
  }

 private:
  std::atomic<int>* m_replied;
};

// A request frame of command `cmd` whose body carries `payload` bytes.
std::string RequestFrame(uint64_t seq, uint32_t cmd, size_t payload) {
  ipc::MsgHead head;
  head.set_seq(seq);
  head.set_cmd(cmd);
  head.set_type(ipc::MsgHead::ReqMsg);
  ipc::MsgBody body;
  if (payload > 0)
    body.mutable_reqmsg_body()->MutableExtension(ipc::IPCLoginMsgReq_body)->set_st(
        std::string(payload, 'p'));
  return RawPeer::Frame(ipcframe::EncodeMessage(head, body));
}

class RequestMemory : public ServingEndpoint {
 protected:
  // One log for the program, on a thread of its own.
  static void SetUpTestSuite() {
    char dir[] = "/tmp/ipcmemXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    s_data = dir;
    setenv("XDG_DATA_HOME", dir, 1);
    s_logThread = new CThreadDefault("test-log");
    ASSERT_EQ(1, s_logThread->StartThread());
    CDiskLog::InitDiskLog(s_logThread->GetMsgLoop().get(), nullptr, false);
  }
  static void TearDownTestSuite() {
    CDiskLog::FlushDiskLog();
    s_logThread->StopThread();
    delete s_logThread;
    (void)!std::system(("rm -rf '" + s_data + "'").c_str());
  }
  void SetUp() override {
    ServingEndpoint::SetUp();
    ServeEcho();
    m_mgr->SubscribeOnPBReqCallBack(
        [this](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
          boost::shared_ptr<CCommand> command;
          if (head.cmd() == 300 || head.cmd() == 301)
            command.reset(new CountingCommand(reply, head, body, &m_floodServed));
          else if (head.cmd() == 400)
            command.reset(new BigReplyCommand(reply, head, body, &m_bigReplied));
          return command;
        });
    m_mgr->SubscribeOnPBReqCallBack(
        [](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
          if (head.cmd() != 200) return boost::shared_ptr<CCommand>();
          return boost::shared_ptr<CCommand>(new UnpackingCommand(reply, head, body));
        });
  }
  std::string Log() {
    CDiskLog::FlushDiskLog();
    std::ifstream in(s_data + "/Zenvoro/Logs/tavlen_deamon.tlg", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // A good client is still served.
  void ExpectServed() {
    RawPeer good(m_path);
    good.Request(9, 100);
    ipc::MsgHead reply;
    ASSERT_TRUE(good.ReadReply(&reply));
    EXPECT_EQ(9u, reply.seq());
  }
  // Sends command 301 on `peer` and reads its answer: how many flood requests (command 300) were
  // served before it.
  int FloodServedBefore(RawPeer& peer, uint64_t seq) {
    peer.Request(seq, 301);
    ipc::MsgHead reply;
    if (!peer.ReadReply(&reply) || reply.seq() != seq) return -1;
    return std::stoi(reply.retmsg());
  }
  std::atomic<int> m_floodServed{0};
  std::atomic<int> m_bigReplied{0};
  static std::string s_data;
  static CThreadDefault* s_logThread;
};

std::string RequestMemory::s_data;
CThreadDefault* RequestMemory::s_logThread = nullptr;

}  // namespace

// Far larger than any request: refused as soon as its header is read, and said in the log.
TEST_F(RequestMemory, AFrameFarOverTheLargestRequestIsRefusedFromItsHeaderWithALogLine) {
  const uint32_t announced = 60u << 20;
  RawPeer big(m_path);
  ASSERT_TRUE(big.ok());
  live_bytes::ResetPeak();
  const size_t before = live_bytes::Live();
  WriteAsMuchAs(big.fd(), U32(announced) + U32(16) + std::string(64 << 10, 'x'));
  EXPECT_TRUE(big.ClosedByServer());
  EXPECT_LT(live_bytes::Peak() - before, kMiB);
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find(std::to_string(announced) + " bytes")) << log;
  ExpectServed();
}

// Eight clients each stop within a frame of 15 MiB: together they may not make the endpoint
// hold 120 MiB.  Those over the bound are closed with a log line; the rest let go of what they
// held when they go.
TEST_F(RequestMemory, UnfinishedFramesOfManyClientsTogetherHoldNoMoreThanTheBound) {
  const size_t frame = 15 * kMiB, sent = 14 * kMiB;
  const std::string bytes = U32(static_cast<uint32_t>(frame)) + U32(16) + std::string(sent, 'x');
  std::vector<std::unique_ptr<RawPeer>> peers;
  live_bytes::ResetPeak();
  const size_t before = live_bytes::Live();
  for (int i = 0; i < 8; ++i) {
    peers.emplace_back(new RawPeer(m_path));
    ASSERT_TRUE(peers.back()->ok());
    WriteAsMuchAs(peers.back()->fd(), bytes);
    ASSERT_TRUE(WaitTaken(peers.back()->fd())) << i;
  }
  size_t closed = 0;
  for (auto& p : peers) closed += ClosedNow(p->fd()) ? 1 : 0;
  // What the endpoint may hold for unfinished frames, and a little more.
  EXPECT_LT(live_bytes::Peak() - before, 34 * kMiB);
  EXPECT_GE(closed, 6u);
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("unfinished frame")) << log;
  peers.clear();
  ExpectServed();
  // The frames of the clients that went were let go of.
  EXPECT_LT(static_cast<long long>(live_bytes::Live()) - static_cast<long long>(before),
            static_cast<long long>(kMiB));
}

// A request of 12 MiB (a long clipboard text or list, near the largest a client sends) is read,
// parsed, handed to its command and unpacked with no more than two and a half times its size
// held.
TEST_F(RequestMemory, ALargeRequestIsServedAtASmallMultipleOfItsSize) {
  const size_t size = 12 * kMiB;
  std::string frame;
  {
    ipc::MsgHead head;
    head.set_seq(5);
    head.set_cmd(200);
    head.set_type(ipc::MsgHead::ReqMsg);
    ipc::MsgBody body;
    body.mutable_reqmsg_body()->MutableExtension(ipc::IPCLoginMsgReq_body)->set_st(
        std::string(size, 't'));
    frame = RawPeer::Frame(ipcframe::EncodeMessage(head, body));
  }
  RawPeer peer(m_path);
  ASSERT_TRUE(peer.ok());
  live_bytes::ResetPeak();
  const size_t before = live_bytes::Live();
  std::thread writer([&] { WriteAsMuchAs(peer.fd(), frame); });
  ipc::MsgHead reply;
  ASSERT_TRUE(peer.ReadReply(&reply));
  writer.join();
  EXPECT_EQ(std::to_string(size), reply.retmsg());
  // Its bytes and its parsed message are held together for a moment; nothing more is copied
  // whole (the command takes the parsed body over, the read buffer goes once it is parsed).
  EXPECT_LT(live_bytes::Peak() - before, 5 * size / 2);
}

// A client sends request after request while the serving loop is held: the endpoint reads it no
// further than a few requests ahead (the rest stays in the socket), so what it holds for them
// stays under the bound however many come, and another client's request, sent in the middle of
// the flood, is served after those few rather than after the whole flood.  Every request of the
// flood is still served in the end.
TEST_F(RequestMemory, AFloodOfWholeRequestsIsReadOnlyAFewAheadAndOthersAreServedMeanwhile) {
  std::atomic<int>& floodServed = m_floodServed;
  const struct {
    const char* what;
    size_t size;  // of each request's payload
    int count;
    int ahead;  // the most that may be read ahead of their serving
  } cases[] = {
      {"large requests", 4 * kMiB, 24, 1},
      {"small requests", 0, 2000, CIpcChannel::kMaxWaitingRequests},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    floodServed = 0;
    std::string frame;
    {
      ipc::MsgHead head;
      head.set_seq(7);
      head.set_cmd(300);
      head.set_type(ipc::MsgHead::ReqMsg);
      ipc::MsgBody body;
      if (c.size > 0)
        body.mutable_reqmsg_body()->MutableExtension(ipc::IPCLoginMsgReq_body)->set_st(
            std::string(c.size, 'f'));
      frame = RawPeer::Frame(ipcframe::EncodeMessage(head, body));
    }
    RawPeer flood(m_path), other(m_path);
    ASSERT_TRUE(flood.ok() && other.ok());
    std::atomic<int> written{0};
    int replies = 0;
    live_bytes::ResetPeak();
    const size_t before = live_bytes::Live();
    LoopGate gate(m_loopThread.GetMsgLoop());
    std::thread writer([&] {
      for (int i = 0; i < c.count && WriteAsMuchAs(flood.fd(), frame); ++i) ++written;
    });
    // The flood's replies are taken as they come, as its sender would.
    std::thread reader([&] {
      ipcframe::FrameReader frames;
      char buf[4096];
      while (replies < c.count) {
        const ssize_t n = ::recv(flood.fd(), buf, sizeof buf, 0);
        if (n <= 0) return;
        frames.Feed(buf, size_t(n), [&](uint32_t, const char*, size_t) { ++replies; });
      }
    });
    struct Joiner {
      std::thread& writer;
      std::thread& reader;
      LoopGate& gate;
      int fd;
      ~Joiner() {
        gate.Open();
        if (writer.joinable()) writer.join();
        if (!reader.joinable()) return;
        ::shutdown(fd, SHUT_RDWR);  // a failed case: nothing more comes
        reader.join();
      }
    } joiner{writer, reader, gate, flood.fd()};
    // The endpoint has stopped reading the flood, or has handed all of it to the held loop.
    ASSERT_TRUE(WaitUntil([&] {
      return m_mgr->GetHeldBackConnections() > 0 ||
             m_mgr->GetInbox()->Waiting() == size_t(c.count);
    }));
    const size_t flooded = m_mgr->GetInbox()->Waiting();
    EXPECT_LE(flooded, size_t(c.ahead));
    other.Request(9, 301);
    ASSERT_TRUE(WaitUntil([&] { return m_mgr->GetInbox()->Waiting() > flooded; }));
    // At most the one waiting and the next being read (its bytes and its copy).
    const size_t bound = 3 * c.size + CIpcChannel::kMaxWaitingBytes;
    EXPECT_LT(live_bytes::Peak() - before, bound);
    gate.Open();
    ipc::MsgHead reply;
    ASSERT_TRUE(other.ReadReply(&reply));
    EXPECT_EQ(9u, reply.seq());
    // Served after the few flood requests read before it, not after the flood.
    EXPECT_LE(std::stoi(reply.retmsg()), c.ahead);
    writer.join();
    reader.join();
    EXPECT_EQ(c.count, written.load());
    EXPECT_EQ(c.count, replies);
    EXPECT_EQ(c.count, floodServed.load());
    // And while it was served: one more, the one its command holds.
    EXPECT_LT(live_bytes::Peak() - before, bound + c.size);
  }
  ExpectServed();
}

// Clients, one after another, each send one whole request and close, while the serving loop is
// held: their requests are dropped unserved, whether the endpoint read on after them (small ones)
// or held their connections back (large ones, which are watched for their peer going), so the
// endpoint holds about one of them at a time however many come, and another client's check is
// served next, behind none of them.
TEST_F(RequestMemory, TheRequestsOfClientsThatHaveGoneAreDroppedAndHoldNothing) {
  const struct {
    const char* what;
    size_t size;
    int clients;
  } cases[] = {
      {"small requests", 0, 60},
      {"large requests", 3 * kMiB, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_floodServed = 0;
    const std::string frame = RequestFrame(7, 300, c.size);
    RawPeer other(m_path);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(WaitUntil([&] { return m_mgr->GetConnectionCount() == 1; }));
    live_bytes::ResetPeak();
    const size_t before = live_bytes::Live();
    {
      LoopGate gate(m_loopThread.GetMsgLoop());
      for (int i = 0; i < c.clients; ++i) {
        RawPeer gone(m_path);
        ASSERT_TRUE(gone.ok());
        ASSERT_TRUE(WriteAsMuchAs(gone.fd(), frame));
        ASSERT_TRUE(WaitTaken(gone.fd())) << i;
      }
      // Every one of them is known to have gone, and nothing of theirs waits.
      ASSERT_TRUE(WaitUntil([&] { return m_mgr->GetConnectionCount() == 1; }))
          << m_mgr->GetConnectionCount() << " connections";
      EXPECT_EQ(0u, m_mgr->GetInbox()->Waiting());
      EXPECT_LT(live_bytes::Peak() - before, 3 * c.size + 2 * kMiB);
    }
    EXPECT_EQ(0, FloodServedBefore(other, 9));
    EXPECT_EQ(0, m_floodServed.load());
  }
  ExpectServed();
}

// Clients that stay connected each send requests while the serving loop is held, one client after
// another: the endpoint reads the requests of all of them together only up to its bound (in bytes
// for large ones, in number for small ones) and leaves the rest in their sockets.  Nothing is
// lost: once the loop goes on, every request is served and a latecomer's check is answered too.
TEST_F(RequestMemory, TheWaitingRequestsOfAllClientsTogetherStayUnderOneBound) {
  const size_t large = 600 * 1024;
  const struct {
    const char* what;
    size_t size;
    int clients;
    int each;
    size_t most;  // requests that may wait at once
  } cases[] = {
      {"large requests", large, 30, 1,
       CIpcChannel::kMaxWaitingBytesInAll / (large + 64) + 1},
      {"small requests", 0, 12, CIpcChannel::kMaxWaitingRequests,
       size_t(CIpcChannel::kMaxWaitingRequestsInAll)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m_floodServed = 0;
    std::string frames;
    for (int k = 0; k < c.each; ++k) frames += RequestFrame(7, 300, c.size);
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::vector<std::thread> writers;
    std::atomic<int> written{0};
    live_bytes::ResetPeak();
    const size_t before = live_bytes::Live();
    LoopGate gate(m_loopThread.GetMsgLoop());
    struct Joiner {
      std::vector<std::thread>& writers;
      LoopGate& gate;
      ~Joiner() {
        gate.Open();
        for (auto& w : writers) w.join();
      }
    } joiner{writers, gate};
    for (int i = 0; i < c.clients; ++i) {
      peers.emplace_back(new RawPeer(m_path));
      ASSERT_TRUE(peers.back()->ok());
      const int fd = peers.back()->fd();
      writers.emplace_back([fd, &frames, &written] {
        if (WriteAsMuchAs(fd, frames)) ++written;
      });
      // Taken whole, or held back (the client's own requests or all of them wait too much); only
      // then the next client begins, so that no request is begun and left half read.
      const size_t taken = size_t(i + 1) * size_t(c.each);
      ASSERT_TRUE(WaitUntil([&] {
        return m_mgr->GetHeldBackConnections() == size_t(i + 1) ||
               m_mgr->GetInbox()->Waiting() == taken;
      })) << i;
    }
    EXPECT_LE(m_mgr->GetInbox()->Waiting(), c.most);
    EXPECT_LT(live_bytes::Peak() - before,
              CIpcChannel::kMaxWaitingBytesInAll + 3 * c.size + 2 * kMiB);
    RawPeer late(m_path);
    ASSERT_TRUE(late.ok());
    late.Request(9, 100);
    gate.Open();
    ipc::MsgHead reply;
    ASSERT_TRUE(late.ReadReply(&reply));
    EXPECT_EQ(9u, reply.seq());
    for (auto& w : writers) w.join();
    writers.clear();
    EXPECT_EQ(c.clients, written.load());
    ASSERT_TRUE(WaitUntil([&] { return m_floodServed == c.clients * c.each; }))
        << m_floodServed << " served";
  }
  ExpectServed();
}

// A client sends requests whose replies it never reads.  The serving loop does not wait for it:
// another client is answered meanwhile, and the replies it is owed wait for it, whole and in
// order.
TEST_F(RequestMemory, AClientThatReadsNoRepliesHoldsNoOtherClient) {
  RawPeer deaf(m_path), other(m_path);
  ASSERT_TRUE(deaf.ok() && other.ok());
  // Four replies: more than its socket takes, less than its bound.
  const int requests = 4;
  for (int i = 1; i <= requests; ++i) deaf.Request(uint64_t(i), 400);
  other.Request(50, 100);
  ipc::MsgHead reply;
  ASSERT_TRUE(other.ReadReply(&reply));
  EXPECT_EQ(50u, reply.seq());
  ASSERT_TRUE(WaitUntil([&] { return m_bigReplied == requests; }));
  EXPECT_EQ(2u, m_mgr->GetConnectionCount());
  for (int i = 1; i <= requests; ++i) {
    ASSERT_TRUE(deaf.ReadReply(&reply)) << i;
    EXPECT_EQ(uint64_t(i), reply.seq());
    EXPECT_EQ(kBigReply, reply.retmsg().size());
  }
  ExpectServed();
}

// A client that reads none of its replies while it sends request after request is not closed:
// every reply of a request read from it is written (a reply always goes), but once it owes more
// than its bound its further requests stay in its socket, so what it holds stays bounded.  When
// it reads, it gets every reply in order, and the requests it sent meanwhile are served then.
TEST_F(RequestMemory, AClientThatReadsNoRepliesIsNotClosedAndIsReadNoFurtherPastItsBound) {
  const int requests = int(CIpcChannel::kMaxOwedBytes / kBigReply) * 6;
  const size_t logBefore = Log().size();
  RawPeer deaf(m_path);
  ASSERT_TRUE(deaf.ok());
  for (int i = 1; i <= requests; ++i) deaf.Request(uint64_t(i), 400);
  // It is read no further once its replies pass the bound.
  ASSERT_TRUE(WaitUntil([&] {
    return m_bigReplied >= 2 && m_mgr->GetHeldBackConnections() == 1 &&
           m_mgr->GetInbox()->Waiting() == 0;
  }));
  const int repliedWhileDeaf = m_bigReplied.load();
  EXPECT_LT(repliedWhileDeaf, requests);
  EXPECT_LE(m_mgr->GetOwedBytes(), CIpcChannel::kMaxOwedBytes +
                                       size_t(CIpcChannel::kMaxWaitingRequests + 1) *
                                           (kBigReply + 64));
  EXPECT_EQ(1u, m_mgr->GetConnectionCount());
  ExpectServed();
  ipc::MsgHead reply;
  for (int i = 1; i <= requests; ++i) {
    ASSERT_TRUE(deaf.ReadReply(&reply)) << i;
    EXPECT_EQ(uint64_t(i), reply.seq());
    EXPECT_EQ(kBigReply, reply.retmsg().size());
  }
  EXPECT_EQ(requests, m_bigReplied.load());
  const std::string log = Log().substr(logBefore);
  EXPECT_EQ(std::string::npos, log.find("closed")) << log;
}

// A notice of 15 MiB (a refused request's echo, say) sent to 60 clients that read nothing: the
// notice counts whole against what each may be owed, so it is dropped for every one of them,
// even though nothing waited for any, and each is told that it missed one.  The endpoint holds a
// few MiB beside the notice itself, not 60 copies of it.
TEST_F(RequestMemory, ANoticeFarOverTheBoundSentToManyClientsIsDroppedForEach) {
  const size_t clients = 60;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (size_t i = 0; i < clients; ++i) {
    peers.emplace_back(new RawPeer(m_path));
    ASSERT_TRUE(peers.back()->ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return m_mgr->GetConnectionCount() == clients; }));
  std::string message;
  {
    ipc::MsgHead head;
    head.set_seq(m_mgr->NextSeq());
    head.set_cmd(23216);
    head.set_type(ipc::MsgHead::ReqMsg);
    head.set_notify(true);
    ipc::MsgBody body;
    body.mutable_reqmsg_body()->MutableExtension(ipc::IPCLoginMsgReq_body)->set_st(
        std::string(15 * kMiB, 'p'));
    message = ipcframe::EncodeMessage(head, body);
  }
  live_bytes::ResetPeak();
  const size_t before = live_bytes::Live();
  EXPECT_EQ(0, m_mgr->SendPB(message));
  EXPECT_LT(live_bytes::Peak() - before, 4 * kMiB);
  EXPECT_EQ(0u, m_mgr->GetOwedBytes());
  for (size_t i = 0; i < clients; ++i) {
    ipc::MsgHead told;
    ASSERT_TRUE(peers[i]->ReadReply(&told)) << i;
    EXPECT_TRUE(CIpcChannel::IsNoticesMissed(told)) << i;
    EXPECT_EQ(1u, told.seq()) << i;
  }
  EXPECT_EQ(clients, m_mgr->GetConnectionCount());
  ExpectServed();
}
