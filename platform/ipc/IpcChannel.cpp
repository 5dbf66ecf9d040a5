#include "platform/ipc/IpcChannel.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/DiskLog.h"
#include "platform/ipc/IpcCommand.h"
#include "platform/win/error_codes.h"

namespace VurUrar {

namespace {

const size_t kReadChunk = 64 * 1024;
// Reads taken from one connection before the others get their turn.
const int kReadsPerTurn = 16;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool OwnUid(const ipcsock::PeerCred& peer) {
  return peer.uid == static_cast<uint32_t>(::geteuid());
}

// A test seam for programs started by tests: TAVLEN_TEST_IPC_OWED_BYTES (1 up to the usual
// bound) lowers what a serving end's connection may be owed, so that a peer that stops reading
// passes it within a few notices.
size_t OwedBoundAtStart() {
  const char* text = std::getenv("TAVLEN_TEST_IPC_OWED_BYTES");
  if (text == nullptr) return CIpcChannel::kMaxOwedBytes;
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || bytes == 0 || bytes > CIpcChannel::kMaxOwedBytes)
    return CIpcChannel::kMaxOwedBytes;
  return static_cast<size_t>(bytes);
}

// The channel's own notice: how many notices were dropped for the connection it goes to.
std::string NoticesMissedMessage(uint64_t missed) {
  ipc::MsgHead head;
  head.set_type(ipc::MsgHead::ReqMsg);
  head.set_cmd(CIpcChannel::kNoticesMissedCmd);
  head.set_notify(true);
  head.set_seq(missed);
  return ipcframe::EncodeMessage(head, ipc::MsgBody());
}

}  // namespace

CIpcChannel::CIpcChannel(RequestHandler onRequest)
    : m_onRequest(std::move(onRequest)),
      // A client end has one connection, to its server: one frame of any size may be held.
      m_held(std::make_shared<ipcframe::HeldBytes>(ipcframe::kMaxFrameSize)),
      m_waitingTotals(std::make_shared<WaitingTotals>()),
      m_owedBound(OwedBoundAtStart()),
      m_peerCheck(&OwnUid),
      m_readBuffer(kReadChunk) {}

CIpcChannel::~CIpcChannel() { Stop(); }

CIpcChannel::WaitingRequest::WaitingRequest(const std::weak_ptr<CIpcChannel>& channel,
                                            const ConnPtr& from,
                                            std::shared_ptr<WaitingTotals> totals, size_t bytes)
    : m_channel(channel), m_from(from), m_totals(std::move(totals)), m_bytes(bytes) {
  ++m_from->waiting;
  m_from->waitingBytes += m_bytes;
  ++m_totals->requests;
  m_totals->bytes += m_bytes;
}

CIpcChannel::WaitingRequest::~WaitingRequest() {
  const bool atCount = m_from->waiting.fetch_sub(1) >= kMaxWaitingRequests;
  const bool atBytes = m_from->waitingBytes.fetch_sub(m_bytes) >= kMaxWaitingBytes;
  const bool allAtCount = m_totals->requests.fetch_sub(1) >= kMaxWaitingRequestsInAll;
  const bool allAtBytes = m_totals->bytes.fetch_sub(m_bytes) >= kMaxWaitingBytesInAll;
  // Its connection, or all of them, may have been held back: the I/O thread looks again.
  if (!atCount && !atBytes && !allAtCount && !allAtBytes) return;
  if (std::shared_ptr<CIpcChannel> channel = m_channel.lock()) channel->m_waker.Wake();
}

void CIpcChannel::SetPeerCheck(PeerCheck check) {
  std::lock_guard<std::mutex> g(m_lock);
  m_peerCheck = check ? std::move(check) : PeerCheck(&OwnUid);
}

void CIpcChannel::SetOwedBound(size_t bytes) {
  m_owedBound = bytes == 0 || bytes > kMaxOwedBytes ? kMaxOwedBytes : bytes;
}

size_t CIpcChannel::OwedBytes() const {
  std::lock_guard<std::mutex> g(m_lock);
  size_t owed = 0;
  for (const ConnPtr& c : m_conns) owed += c->outbox.Unsent();
  return owed;
}

size_t CIpcChannel::ConnectionCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_conns.size();
}

void CIpcChannel::EnsureThread() {
  if (m_thread.joinable()) return;
  m_stop = false;
  std::shared_ptr<CIpcChannel> self = shared_from_this();
  m_thread = std::thread([self] { self->Run(); });
}

uint32_t CIpcChannel::Listen(const std::string& path) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_listenFd >= 0) return 0;
  }
  uint32_t error = 0;
  int fd = ipcsock::Listen(path, &error);
  if (fd < 0) return error != 0 ? error : ERROR_BAD_PATHNAME;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_listenFd = fd;
    m_listenPath = path;
  }
  m_held->SetLimit(ipcframe::kMaxHeldBytes);
  EnsureThread();
  m_waker.Wake();
  return 0;
}

void CIpcChannel::StartConnecting(const std::string& path, const ConnectPlan& plan) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_connectPath = path;
    m_plan = plan;
    m_connectRequested = true;
  }
  EnsureThread();
  m_waker.Wake();
}

void CIpcChannel::Stop() {
  if (m_thread.joinable()) {
    m_stop = true;
    m_waker.Wake();
    if (m_thread.get_id() == std::this_thread::get_id()) {
      m_onRequest = nullptr;  // its owner is going
      m_thread.detach();
      return;
    }
    m_thread.join();
  }
  CloseAll();
}

void CIpcChannel::CloseConnections() {
  std::vector<ConnPtr> conns;
  {
    std::lock_guard<std::mutex> g(m_lock);
    conns = m_conns;
  }
  for (auto& c : conns) CloseConnection(c);
}

void CIpcChannel::CloseAll() {
  CloseConnections();
  std::lock_guard<std::mutex> g(m_lock);
  if (m_listenFd >= 0) {
    ipcsock::Close(m_listenFd);
    ::unlink(m_listenPath.c_str());
    m_listenFd = -1;
  }
  m_connecting = false;
  m_connectRequested = false;
}

// ---- the I/O thread -----------------------------------------------------------------

void CIpcChannel::Run() {
  std::vector<pollfd> fds;
  std::vector<ConnPtr> polled;
  while (!m_stop) {
    fds.clear();
    polled.clear();
    fds.push_back({m_waker.Fd(), POLLIN, 0});
    int listenFd;
    bool connecting;
    bool readNow = false;  // a connection has bytes read already that wait to be taken
    // A connection that missed notices waits to be told until its socket is read empty.
    bool awaitsRead = false;
    {
      std::lock_guard<std::mutex> g(m_lock);
      listenFd = m_listenFd;
      if (m_connectRequested) {
        m_connectRequested = false;
        m_connecting = true;
        m_attemptsLeft = m_plan.attempts > 0 ? m_plan.attempts : 1;
        m_serverStarted = false;
        m_nextAttemptMs = 0;
      }
      connecting = m_connecting;
      size_t heldBack = 0;
      for (auto& c : m_conns) {
        short events = c->outbox.Unsent() > 0 ? POLLOUT : 0;
        if (events == 0 && c->missed.load() > 0 && !c->peerGone) awaitsRead = true;
        if (!HeldBack(*c)) {
          events |= POLLIN;
          if (!c->unread.empty()) readNow = true;
        } else {
          // Its requests wait to be served, or it has not read what it is owed: what it sends
          // meanwhile stays in the socket.  It is still watched for its peer closing (POLLHUP),
          // until that is seen.
          ++heldBack;
          if (c->peerGone && events == 0) continue;
        }
        fds.push_back({c->fd, events, 0});
        polled.push_back(c);
      }
      m_heldBack = heldBack;
    }
    if (listenFd >= 0) fds.push_back({listenFd, POLLIN, 0});
    int timeout = readNow ? 0 : -1;
    if (awaitsRead && !readNow) timeout = kReadCheckMs;
    if (connecting && !readNow) {
      int64_t wait = m_nextAttemptMs - NowMs();
      wait = wait > 0 ? wait : 0;
      timeout = timeout < 0 || wait < timeout ? static_cast<int>(wait) : timeout;
    }
    ipcsock::Poll(&fds, timeout);
    if (m_stop) break;
    if (fds[0].revents != 0) m_waker.Drain();
    // The connections take turns in which is read first, so that none keeps the room that the
    // bound of all waiting requests leaves.
    const size_t count = polled.size();
    const size_t first = count > 0 ? m_turn++ % count : 0;
    for (size_t k = 0; k < count && !m_stop; ++k) {
      const size_t i = (first + k) % count;
      const ConnPtr& c = polled[i];
      const short revents = fds[i + 1].revents;
      if (!(fds[i + 1].events & POLLIN)) {
        if ((revents & (POLLHUP | POLLERR)) != 0) PeerGone(c);
        continue;
      }
      const bool arrived = (revents & (POLLIN | POLLHUP | POLLERR)) != 0 || !c->unread.empty();
      if (arrived && !ReadFrom(c)) CloseConnection(c, true);
    }
    if (!m_stop) TendOutboxes(polled, fds);
    if (listenFd >= 0 && fds.back().revents != 0) AcceptAll();
    if (connecting && NowMs() >= m_nextAttemptMs) TryConnect();
  }
  CloseAll();
}

void CIpcChannel::AcceptAll() {
  int listenFd;
  {
    std::lock_guard<std::mutex> g(m_lock);
    listenFd = m_listenFd;
  }
  for (;;) {
    int fd = ipcsock::Accept(listenFd);
    if (fd < 0) return;
    AddConnection(fd, /*accepted=*/true);
  }
}

namespace {
// Whether `a` goes before `b` when room must be made among the connections that may go (under
// the channel's lock): one with no reply outstanding either way before one with a request being
// served or a reply awaited, then the one heard from longer ago.  One whose peer has closed its
// end is owed nothing that can reach it.
bool EvictsBefore(const CIpcChannel::Connection& a, const CIpcChannel::Connection& b) {
  const bool aBusy = !a.peerGone && (a.owed.load() > 0 || !a.awaited.empty());
  const bool bBusy = !b.peerGone && (b.owed.load() > 0 || !b.awaited.empty());
  if (aBusy != bBusy) return !aBusy;
  return a.heard.load() < b.heard.load();
}
}  // namespace

void CIpcChannel::ReadArrived() {
  std::vector<ConnPtr> conns;
  {
    std::lock_guard<std::mutex> g(m_lock);
    conns = m_conns;
  }
  std::vector<pollfd> fds;
  for (const ConnPtr& c : conns) fds.push_back({c->fd, POLLIN, 0});
  if (fds.empty() || ipcsock::Poll(&fds, 0) <= 0) return;
  for (size_t i = 0; i < conns.size() && !m_stop; ++i) {
    if (fds[i].revents != 0 && !ReadFrom(conns[i])) CloseConnection(conns[i], true);
  }
}

void CIpcChannel::EvictBeyond(size_t bound) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_conns.size() <= bound) return;
  }
  // A peer that has just spoken, or has gone, is known as such before one is chosen.
  ReadArrived();
  for (;;) {
    ConnPtr victim;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_conns.size() <= bound) return;
      // m_conns is in the order of admission: the oldest stay.
      for (size_t i = kKeptOldest; i < m_conns.size(); ++i) {
        if (!victim || EvictsBefore(*m_conns[i], *victim)) victim = m_conns[i];
      }
    }
    if (!victim) return;
    CloseConnection(victim);
  }
}

bool CIpcChannel::AddConnection(int fd, bool accepted) {
  ipcsock::PeerCred peer;
  bool allowed;
  {
    std::lock_guard<std::mutex> g(m_lock);
    allowed = ipcsock::PeerCredentials(fd, &peer) && m_peerCheck(peer);
  }
  if (!allowed) {
    ipcsock::Close(fd);  // not the user's own process
    return false;
  }
  // Room is made before the new one comes, so that no more than the bound are ever open, not
  // even for a moment.
  if (accepted) EvictBeyond(kMaxConnections - 1);
  // What a serving end is sent are requests (and replies to its notices); a client end is sent
  // what its server sends, which may be larger.
  const uint32_t maxFrame =
      accepted ? ipcframe::kMaxRequestFrameSize : ipcframe::kMaxFrameSize;
  auto conn = std::make_shared<Connection>(fd, peer, maxFrame, m_held, accepted);
  conn->heard = ++m_events;
  std::lock_guard<std::mutex> g(m_lock);
  conn->admitted = ++m_admitted;
  m_conns.push_back(std::move(conn));
  return true;
}

void CIpcChannel::TryConnect() {
  std::string path;
  ConnectPlan plan;
  {
    std::lock_guard<std::mutex> g(m_lock);
    path = m_connectPath;
    plan = m_plan;
    if (!m_conns.empty()) {
      m_connecting = false;
      if (plan.done) plan.done(0);
      return;
    }
  }
  uint32_t error = 0;
  int fd = ipcsock::Connect(path, &error);
  if (fd >= 0 && AddConnection(fd)) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_connecting = false;
    }
    if (plan.done) plan.done(0);
    return;
  }
  if (fd >= 0) error = ERROR_ACCESS_DENIED;
  if (!m_serverStarted && plan.startServer) m_serverStarted = plan.startServer();
  if (--m_attemptsLeft <= 0) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_connecting = false;
    }
    if (plan.done)
      plan.done(error != 0 ? static_cast<int>(error) : static_cast<int>(ERROR_FILE_NOT_FOUND));
    return;
  }
  m_nextAttemptMs = NowMs() + plan.intervalMs;
}

bool CIpcChannel::WaitsTooMuch(const Connection& conn) const {
  return conn.served && (conn.waiting.load() >= kMaxWaitingRequests ||
                         conn.waitingBytes.load() >= kMaxWaitingBytes ||
                         m_waitingTotals->requests.load() >= kMaxWaitingRequestsInAll ||
                         m_waitingTotals->bytes.load() >= kMaxWaitingBytesInAll);
}

bool CIpcChannel::Behind(const Connection& conn) const {
  return conn.served && !conn.peerGone &&
         (conn.missed.load() > 0 || conn.outbox.Unsent() > m_owedBound.load());
}

bool CIpcChannel::ReadsNoFurther(const Connection& conn) const {
  return WaitsTooMuch(conn) || Behind(conn);
}

bool CIpcChannel::HeldBack(const Connection& conn) const {
  // A frame begun is read to its end.
  return !conn.reader.HasPartial() && ReadsNoFurther(conn);
}

bool CIpcChannel::ReadFrom(const ConnPtr& conn) {
  // What was read after the frame at which it was held back comes first.
  if (!conn->unread.empty()) {
    if (HeldBack(*conn)) return true;
    std::string rest;
    rest.swap(conn->unread);
    if (!TakeBytes(conn, rest.data(), rest.size())) return false;
    if (!conn->unread.empty()) return true;
  }
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    if (HeldBack(*conn)) return true;
    long n = ipcsock::ReadSome(conn->fd, m_readBuffer.data(), m_readBuffer.size());
    if (n == ipcsock::kReadWouldBlock) return true;
    if (n <= 0) return false;  // closed (inside a frame or not) or failed
    if (!TakeBytes(conn, m_readBuffer.data(), static_cast<size_t>(n))) return false;
    if (!conn->unread.empty()) return true;
    if (static_cast<size_t>(n) < m_readBuffer.size()) return true;
  }
  return true;
}

bool CIpcChannel::TakeBytes(const ConnPtr& conn, const char* data, size_t size) {
  while (size > 0) {
    // One frame at a time: it is parsed while its bytes are there and handed on once the
    // reader has let go of them, so that its bytes and its copy are never held with a third
    // (the one its command makes).
    ipc::MsgHead head;
    ipc::MsgBody body;
    size_t frameSize = 0;
    bool whole = false, parsed = false;
    size_t used = size;
    auto result = conn->reader.FeedUntil(
        data, size,
        [&](uint32_t headSize, const char* frame, size_t n) {
          whole = true;
          frameSize = n;
          parsed = ipcframe::DecodeParts(headSize, frame, n, &head, &body);
          return false;
        },
        &used);
    if (result != ipcframe::FrameReader::kOk) {
      LogRefusal(conn, result);
      return false;
    }
    data += used;
    size -= used;
    if (!whole) break;  // the rest begins a frame
    if (!parsed) {
      TAVLOG(1, L"IpcChannel", L"connection of process %d closed: a message that does not parse",
             static_cast<int>(conn->peer.pid));
      return false;
    }
    Deliver(conn, head, body, frameSize);
    if (size > 0 && ReadsNoFurther(*conn)) {
      // Read on once its requests have been taken up and it has read what it is owed.
      conn->unread.assign(data, size);
      break;
    }
  }
  return true;
}

void CIpcChannel::LogRefusal(const ConnPtr& conn, ipcframe::FrameReader::Result why) {
  const int pid = static_cast<int>(conn->peer.pid);
  const unsigned announced = conn->reader.AnnouncedSize();
  switch (why) {
    case ipcframe::FrameReader::kTooLarge:
      TAVLOG(1, L"IpcChannel",
             L"connection of process %d closed: its frame announces %u bytes, more than the %u "
             L"bytes a frame may have",
             pid, announced, static_cast<unsigned>(conn->reader.MaxFrameSize()));
      break;
    case ipcframe::FrameReader::kOverHeldBound:
      TAVLOG(1, L"IpcChannel",
             L"connection of process %d closed: its unfinished frame of %u bytes would pass the "
             L"%zu bytes all connections may hold for unfinished frames (%zu held)",
             pid, announced, m_held->Limit(), m_held->Now());
      break;
    default:
      TAVLOG(1, L"IpcChannel", L"connection of process %d closed: a frame with bad lengths", pid);
      break;
  }
}

void CIpcChannel::Deliver(const ConnPtr& conn, ipc::MsgHead& head, ipc::MsgBody& body,
                          size_t size) {
  conn->heard = ++m_events;
  if (head.type() == ipc::MsgHead::RspMsg) {
    CompleteReply(head.seq(), 0, head, body);
    return;
  }
  // Its peer has closed its end: no reply would reach it.
  if (!head.notify() && conn->peerGone) return;
  if (!head.notify()) ++conn->owed;
  // Let go at once unless the handler keeps it with the request.
  WaitingPtr waiting(new WaitingRequest(weak_from_this(), conn, m_waitingTotals, size));
  if (m_onRequest && !m_stop) m_onRequest(conn, head, body, std::move(waiting));
}

void CIpcChannel::SetOnConnectionLost(std::function<void()> callback) {
  std::lock_guard<std::mutex> g(m_lock);
  m_onConnectionLost = std::move(callback);
}

void CIpcChannel::SetOnPeerGone(PeerGoneHandler handler) {
  std::lock_guard<std::mutex> g(m_lock);
  m_onPeerGone = std::move(handler);
}

void CIpcChannel::PeerGone(const ConnPtr& conn) {
  if (conn->peerGone.exchange(true)) return;
  {
    std::lock_guard<std::mutex> g(conn->writeLock);
    conn->writesRefused = true;
    conn->outbox.Clear();
  }
  PeerGoneHandler onGone;
  {
    std::lock_guard<std::mutex> g(m_lock);
    onGone = m_onPeerGone;
  }
  // What it sent after its held requests is still read once they are taken up: one-way
  // requests among it are served, and its end of the stream closes the connection.
  if (onGone) onGone(conn);
}

void CIpcChannel::CloseConnection(const ConnPtr& conn, bool lost) {
  std::vector<uint64_t> failed;
  std::function<void()> onLost;
  PeerGoneHandler onGone;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (conn->gone) return;
    // A client end whose only connection the peer ended.
    if (lost && !m_stop && m_listenFd < 0 && !m_connectPath.empty() && m_conns.size() == 1)
      onLost = m_onConnectionLost;
    if (!conn->peerGone) onGone = m_onPeerGone;
    conn->gone = true;
    for (size_t i = 0; i < m_conns.size(); ++i) {
      if (m_conns[i] == conn) {
        m_conns.erase(m_conns.begin() + static_cast<long>(i));
        break;
      }
    }
    for (uint64_t seq : conn->awaited) {
      auto it = m_pending.find(seq);
      if (it != m_pending.end() && --it->second.outstanding <= 0) failed.push_back(seq);
    }
    conn->awaited.clear();
  }
  {
    std::lock_guard<std::mutex> g(conn->writeLock);
    // A reply written just before (the last one before a quit) goes out if the socket takes it.
    if (!conn->writesRefused) conn->outbox.Flush(conn->fd);
    conn->outbox.Clear();
    conn->closed = true;
    ipcsock::ShutdownBoth(conn->fd);
    ipcsock::Close(conn->fd);
    conn->fd = -1;
  }
  conn->peerGone = true;
  ipc::MsgHead noHead;
  ipc::MsgBody noBody;
  for (uint64_t seq : failed) CompleteReply(seq, TavLenIPC::kSendFailed, noHead, noBody);
  if (onGone) onGone(conn);
  if (onLost) onLost();
}

void CIpcChannel::CompleteReply(uint64_t seq, int code, const ipc::MsgHead& head,
                                const ipc::MsgBody& body) {
  ReplyCallback callback;
  {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_pending.find(seq);
    if (it == m_pending.end()) return;  // not ours, or answered already
    callback = std::move(it->second.callback);
    m_pending.erase(it);
    for (auto& c : m_conns) c->awaited.erase(seq);
  }
  if (callback) callback(code, head, body);
}

// ---- senders ------------------------------------------------------------------------

void CIpcChannel::AwaitReply(uint64_t seq, ReplyCallback callback) {
  std::lock_guard<std::mutex> g(m_lock);
  m_pending[seq].callback = std::move(callback);
}

void CIpcChannel::ForgetReply(uint64_t seq) {
  std::lock_guard<std::mutex> g(m_lock);
  m_pending.erase(seq);
  for (auto& c : m_conns) c->awaited.erase(seq);
}

bool CIpcChannel::WriteTo(const ConnPtr& to, const std::string& message, bool reply) {
  if (!to || message.size() > ipcframe::kMaxFrameSize - ipcframe::kLengthSize) return false;
  unsigned char total[ipcframe::kLengthSize];
  ipcframe::PutFrameTotal(message.size(), total);
  std::lock_guard<std::mutex> g(to->writeLock);
  if (to->closed || to->writesRefused) return false;
  // A serving end never waits for its peer to read.
  if (to->served) return PutInOutbox(*to, total, message, reply);
  if (ipcsock::WriteAll(to->fd, total, sizeof total, message.data(), message.size())) return true;
  // Broken or stuck: the reader side notices the shutdown and closes the connection.
  ipcsock::ShutdownBoth(to->fd);
  return false;
}

bool CIpcChannel::PutInOutbox(Connection& to, const unsigned char* total,
                              const std::string& message, bool reply) {
  // The outbox may have drained since notices were dropped: the count of them goes first.
  bool woken = TellMissed(to);
  const size_t unsentBefore = to.outbox.Unsent();
  CIpcOutbox::Result result = CIpcOutbox::kOverBound;
  if (reply)
    result = to.outbox.Put(to.fd, total, ipcframe::kLengthSize, message);
  else if (to.missed.load() == 0)
    result = to.outbox.Put(to.fd, total, ipcframe::kLengthSize, message, m_owedBound.load());
  switch (result) {
    case CIpcOutbox::kWritten:
      break;
    case CIpcOutbox::kQueued:
      // The I/O thread writes on from now: it watches the socket for room.
      if (unsentBefore == 0 && !woken) m_waker.Wake();
      return true;
    case CIpcOutbox::kOverBound: {
      // Dropped for this peer, which learns how many once it has read what it is owed.
      const bool first = to.missed.fetch_add(1) == 0;
      if (first)
        TAVLOG(1, L"IpcChannel",
               L"connection of process %d reads slowly: notices of %zu bytes would pass the %zu "
               L"bytes it may be owed (%zu owed, %zu of them in its socket); notices for it are "
               L"dropped and counted until it has read what it is owed",
               static_cast<int>(to.peer.pid), message.size() + ipcframe::kLengthSize,
               m_owedBound.load(), to.outbox.Owed(to.fd), ipcsock::HeldUnread(to.fd));
      // Nothing was owed (one notice over the bound): it is told at once.  Else the I/O thread
      // watches for the peer to read what it holds.
      if (TellMissed(to))
        woken = true;
      else if (first && !woken)
        m_waker.Wake();
      return false;
    }
    case CIpcOutbox::kBroken:
      // The reader side notices the shutdown and closes the connection.
      ipcsock::ShutdownBoth(to.fd);
      return false;
  }
  return true;
}

bool CIpcChannel::TellMissed(Connection& to) {
  const uint64_t missed = to.missed.load();
  if (missed == 0 || to.writesRefused || to.closed || to.outbox.Unsent() > 0) return false;
  // The count goes once the peer has read everything, its socket included: told earlier, a peer
  // that still reads nothing would pass the bound again with the next notice, and be told again.
  if (to.outbox.Owed(to.fd) > 0) return false;
  const std::string message = NoticesMissedMessage(missed);
  unsigned char total[ipcframe::kLengthSize];
  ipcframe::PutFrameTotal(message.size(), total);
  if (to.outbox.Put(to.fd, total, sizeof total, message) == CIpcOutbox::kBroken) {
    ipcsock::ShutdownBoth(to.fd);
    return false;
  }
  to.missed = 0;
  TAVLOG(1, L"IpcChannel",
         L"connection of process %d has read what it was owed; it is told that %llu notices "
         L"for it were dropped",
         static_cast<int>(to.peer.pid), static_cast<unsigned long long>(missed));
  // Its requests are read again (and what the count left in the outbox is written on).
  m_waker.Wake();
  return true;
}

void CIpcChannel::TendOutboxes(const std::vector<ConnPtr>& conns,
                               const std::vector<pollfd>& fds) {
  for (size_t i = 0; i < conns.size(); ++i) {
    const ConnPtr& c = conns[i];
    const bool writable = (fds[i + 1].revents & POLLOUT) != 0;
    if (!writable && c->missed.load() == 0) continue;
    std::lock_guard<std::mutex> g(c->writeLock);
    if (c->closed || c->writesRefused) continue;
    if (writable && c->outbox.Unsent() > 0 && !c->outbox.Flush(c->fd)) {
      ipcsock::ShutdownBoth(c->fd);
      continue;
    }
    TellMissed(*c);
  }
}

bool CIpcChannel::ReplyTo(const ConnPtr& to, const std::string& message) {
  if (!to) return false;
  int owed = to->owed.load();
  while (owed > 0 && !to->owed.compare_exchange_weak(owed, owed - 1)) {
  }
  return WriteTo(to, message, /*reply=*/true);
}

int CIpcChannel::Send(const std::string& message) {
  ipc::MsgHead head;
  const bool decoded = ipcframe::DecodeHead(message, &head);
  const bool reply = decoded && head.type() == ipc::MsgHead::RspMsg;
  bool awaits = decoded && !reply && !head.notify();
  uint64_t seq = head.seq();
  std::vector<ConnPtr> conns;
  {
    std::lock_guard<std::mutex> g(m_lock);
    conns = m_conns;
  }
  int written = 0;
  for (auto& c : conns) {
    if (!WriteTo(c, message, reply)) continue;
    ++written;
    if (!awaits) continue;
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_pending.find(seq);
    if (it != m_pending.end() && !c->gone) {
      ++it->second.outstanding;
      c->awaited.insert(seq);
    }
  }
  if (awaits && written > 0) {
    // Every connection it went to may have closed before it was counted on them.
    bool lost = false;
    {
      std::lock_guard<std::mutex> g(m_lock);
      auto it = m_pending.find(seq);
      lost = it != m_pending.end() && it->second.outstanding <= 0;
    }
    if (lost) CompleteReply(seq, TavLenIPC::kSendFailed, ipc::MsgHead(), ipc::MsgBody());
  }
  return written;
}

}  // namespace VurUrar
