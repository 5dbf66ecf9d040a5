#pragma once
// CIpcChannel: the transport under one channel manager.  One I/O thread per channel polls the
// listening socket (server end) or connects with retries (client end), accepts connections of
// the user's own uid only, reads frames without blocking and hands each whole message on:
// replies to the sender that awaits their seq, requests to the manager's handler.  Writers
// write whole frames under the connection's lock, on their own thread; on a serving end they never
// wait for the peer (below).
//
// A connection that sends a bad frame (over the size cap, shorter than its header, a head that
// runs past the frame, a message that does not parse) or closes inside a frame is closed; the
// other connections go on.  A serving end takes frames of at most kMaxRequestFrameSize, and all
// its connections together hold at most kMaxHeldBytes for frames not yet whole: a frame over
// either bound closes its connection with a log line.  When a connection closes, every reply
// still awaited on it alone fails with kSendFailed.
//
// A serving end reads no further from a connection, between two of its frames, while
// kMaxWaitingRequests of its requests wait to be served (handed on and not yet taken up by the
// loop that serves them) or while those waiting hold kMaxWaitingBytes or more; it reads on once
// the loop has taken enough of them up.  What the peer sends meanwhile stays in the socket (its
// writes wait), so nothing is lost, the whole requests of one connection that wait hold less
// than kMaxWaitingBytes and one request more, and a request of another connection waits behind
// at most kMaxWaitingRequests of its (one when they are large).  A client that sends one request
// and waits for the reply is never delayed by this.  The requests of all connections together are
// counted the same way: while kMaxWaitingRequestsInAll wait, or those waiting hold
// kMaxWaitingBytesInAll or more, no connection is read on between two frames, and the connections
// take turns when reading goes on, so a newcomer's request waits behind a bounded number of others.
//
// A request that awaits a reply is dropped unserved once its connection has closed, or once the
// peer is seen to have closed its end (a connection that is held back is watched for that): there
// is no one to answer.  One-way requests of a closed connection are still served.
//
// A serving end writes replies and notices without waiting: what the socket does not take at once
// waits in the connection's outbox (IpcOutbox.h), and the I/O thread writes it as the peer reads.
// A peer is never closed for reading slowly, or not at all; what it is owed stays bounded:
//   - A reply always goes (one large reply never counts as too much).  Anything else the serving
//     end sends (a one-way notice, or a request of its own) is counted whole with what the
//     connection is owed already: what waits in its outbox and what its socket holds that the
//     peer has not read (as the kernel counts it, ipcsock::HeldUnread), however large the
//     system makes socket buffers.  When that would pass the bound (kMaxOwedBytes), it is
//     dropped for this connection and counted, even when nothing is owed.
//   - From the first one dropped until the peer has read everything it was owed, every notice
//     for it is dropped and counted, and so is one whenever the outbox holds more than the bound
//     (replies put it there): the connection is behind.  While it is behind, its requests are
//     read no further (as for requests that wait too much, below), so the replies it can be owed
//     stay bounded too; those of requests read already are all written.
//   - Once the outbox has drained and the socket holds nothing unread (the I/O thread looks every
//     kReadCheckMs, as nothing wakes a writer when a socket empties), the peer is sent one notice
//     of the channel's own (command kNoticesMissedCmd, one-way, its seq the number dropped),
//     after everything sent before the first drop and before anything sent later; then its
//     requests are read again.  A peer that does not know it serves nothing for it: no command
//     has that id.
// So a peer that does not read holds no thread of the serving end, at most the bound in notices
// and the replies of the few requests read from it, and it holds no other connection.
//
// A serving end keeps at most kMaxConnections connections.  When one more comes, what has
// arrived on the others is read first (so a peer that has spoken or gone is known as such), then
// one is closed: never one of the kKeptOldest oldest (the user's programs that were there before
// any flood: the UI's link, a watching controller that only listens), among the others first one
// with no reply outstanding either way, and of those the one heard from longest ago (its last
// whole message, or its coming when it sent none).  A flood of connections, silent or each
// sending a message, churns through its own oldest members, and a newcomer that speaks at once
// (a controller's status request) has the most time to be served.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ipc_common_message.pb.h"
#include "platform/ipc/IpcFrame.h"
#include "platform/ipc/IpcOutbox.h"
#include "platform/ipc/IpcSocket.h"

namespace VurUrar {

class CIpcChannel : public std::enable_shared_from_this<CIpcChannel> {
 public:
  struct Connection {
    Connection(int f, const ipcsock::PeerCred& p, uint32_t maxFrame,
               std::shared_ptr<ipcframe::HeldBytes> held, bool accepted)
        : fd(f), peer(p), served(accepted), reader(maxFrame, std::move(held)) {}
    int fd;
    ipcsock::PeerCred peer;
    // Accepted by a serving end: held back while too many of its requests wait to be served.
    const bool served;
    std::mutex writeLock;  // also guards closed and fd's life
    bool closed = false;
    ipcframe::FrameReader reader;          // I/O thread only
    // I/O thread only: bytes read after the frame at which reading was held back.
    std::string unread;
    std::unordered_set<uint64_t> awaited;  // under the channel's lock
    bool gone = false;                     // under the channel's lock
    uint64_t admitted = 0;                 // order of admission (under the channel's lock)
    // The channel's count of events (admissions and whole messages) when it was last heard from.
    std::atomic<uint64_t> heard{0};
    // Requests from it that await a reply not yet written.
    std::atomic<int> owed{0};
    // Requests from it handed on and not yet taken up, and the bytes of their frames.
    std::atomic<int> waiting{0};
    std::atomic<size_t> waitingBytes{0};
    // The peer has closed its end (seen while its reading was held back): no reply reaches it.
    std::atomic<bool> peerGone{false};
    // Serving ends: what the socket has not taken yet (under writeLock).
    CIpcOutbox outbox;
    // Under writeLock: nothing more is written (its peer has gone).
    bool writesRefused = false;
    // Notices dropped for it since it was last told of them (changed under writeLock).
    std::atomic<uint64_t> missed{0};
  };
  typedef std::shared_ptr<Connection> ConnPtr;

  // The requests of all connections that wait to be served, and the bytes of their frames.
  struct WaitingTotals {
    std::atomic<int> requests{0};
    std::atomic<size_t> bytes{0};
  };
  // A request handed to the request handler that waits to be served: it counts against its
  // connection (see kMaxWaitingRequests) and against all of them (kMaxWaitingRequestsInAll) until
  // it is let go, when the request is taken up or dropped unserved.  Any thread.
  class WaitingRequest {
   public:
    WaitingRequest(const std::weak_ptr<CIpcChannel>& channel, const ConnPtr& from,
                   std::shared_ptr<WaitingTotals> totals, size_t bytes);
    ~WaitingRequest();
    WaitingRequest(const WaitingRequest&) = delete;
    WaitingRequest& operator=(const WaitingRequest&) = delete;

   private:
    std::weak_ptr<CIpcChannel> m_channel;
    ConnPtr m_from;
    std::shared_ptr<WaitingTotals> m_totals;
    size_t m_bytes;
  };
  typedef std::unique_ptr<WaitingRequest> WaitingPtr;
  // code 0 with the reply, or kSendFailed with an empty head and body.
  typedef std::function<void(int code, const ipc::MsgHead& head, const ipc::MsgBody& body)>
      ReplyCallback;
  // `waiting` stays with the request until it is taken up (or dropped).
  typedef std::function<void(const ConnPtr& from, ipc::MsgHead& head, ipc::MsgBody& body,
                             WaitingPtr waiting)>
      RequestHandler;
  typedef std::function<bool(const ipcsock::PeerCred& peer)> PeerCheck;
  // Called when no reply can reach a connection any more (it closed, or its peer did): its
  // requests that await a reply and still wait to be served are to be dropped.
  typedef std::function<void(const ConnPtr& conn)> PeerGoneHandler;

  // How a client end reaches its server.
  struct ConnectPlan {
    int attempts = 100;
    int intervalMs = 100;
    // Called after a failed attempt, and after each one that follows until it returns true:
    // starts the server when it does not run.  False when a server runs but did not answer,
    // which may be one that is ending: its connection goes before its instance lock does.
    std::function<bool()> startServer;
    // Called on the I/O thread with 0 once connected, or the last error after the last attempt.
    std::function<void(int code)> done;
  };

  // Connections a serving end keeps open at once, and how many of the oldest of them are never
  // closed to make room.
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kKeptOldest = kMaxConnections / 2;
  // A serving end's connection is not read on while this many of its requests wait to be
  // served, or while those waiting hold this many bytes or more (one large request is enough).
  static constexpr int kMaxWaitingRequests = 8;
  static constexpr size_t kMaxWaitingBytes = size_t(1) << 20;
  // No connection is read on while this many requests of all of them wait, or while those hold
  // this many bytes or more: what waits stays under a bound however many connections send.
  static constexpr int kMaxWaitingRequestsInAll = 64;
  static constexpr size_t kMaxWaitingBytesInAll = size_t(8) << 20;
  // What a serving end's connection may be owed, its socket's unread bytes included, with a
  // notice (the notice counted whole); a reply always goes.  Programs started by tests may lower
  // it with TAVLEN_TEST_IPC_OWED_BYTES.
  static constexpr size_t kMaxOwedBytes = size_t(1) << 20;
  // How often the I/O thread looks whether a peer that missed notices has read its socket empty.
  static constexpr int kReadCheckMs = 50;
  // The command id of the channel's own notice of how many notices were dropped (its seq).
  static constexpr uint32_t kNoticesMissedCmd = 0;
  static bool IsNoticesMissed(const ipc::MsgHead& head) {
    return head.type() == ipc::MsgHead::ReqMsg && head.notify() && head.has_cmd() &&
           head.cmd() == kNoticesMissedCmd;
  }

  explicit CIpcChannel(RequestHandler onRequest);
  ~CIpcChannel();
  CIpcChannel(const CIpcChannel&) = delete;
  CIpcChannel& operator=(const CIpcChannel&) = delete;

  // Server end: 0 once listening at path (also when it listens already), else a Win32 error.
  uint32_t Listen(const std::string& path);
  // Client end: connects in the background; plan.done tells the outcome.  Connected already:
  // done(0) at once from the I/O thread.
  void StartConnecting(const std::string& path, const ConnectPlan& plan);
  // Closes every connection (failing awaited replies) and the listener, and ends the I/O
  // thread.  The channel can listen or connect again afterwards.  Called on the I/O thread
  // itself (its owner let go of it there), it hands nothing more on and lets the thread end on
  // its own; the thread keeps the channel alive until then.  Channels live in shared_ptr.
  void Stop();
  // Closes the connections but keeps listening.
  void CloseConnections();

  // Writes the message to every connection; the number written to.
  int Send(const std::string& message);
  // `reply`: the answer to a request of the peer's, which always goes; anything else may be
  // dropped for a connection that is behind (above): false then.
  bool WriteTo(const ConnPtr& to, const std::string& message, bool reply);
  // Writes the reply to a request that came on `to`: the connection is owed one reply less.
  bool ReplyTo(const ConnPtr& to, const std::string& message);

  uint64_t NextSeq() { return ++m_seq; }
  // The reply to seq goes to callback (once).  Register before sending.
  void AwaitReply(uint64_t seq, ReplyCallback callback);
  void ForgetReply(uint64_t seq);

  // Client end: called (on the thread that closed it) when the connection to the server is gone
  // by the peer's doing or a bad frame; not when the channel closes its connections or stops.
  void SetOnConnectionLost(std::function<void()> callback);

  void SetOnPeerGone(PeerGoneHandler handler);
  // What a serving end's connection may be owed with a notice (tests; at most kMaxOwedBytes).
  void SetOwedBound(size_t bytes);
  size_t OwedBound() const { return m_owedBound.load(); }
  // What waits in the connections' outboxes together: bytes of theirs that the sockets have not
  // taken (what the sockets hold unread is not counted here).
  size_t OwedBytes() const;

  // Decides which peers may connect; the default admits the user's own uid only.
  void SetPeerCheck(PeerCheck check);
  size_t ConnectionCount() const;
  // The count of bytes the connections hold for frames not yet whole.
  const std::shared_ptr<ipcframe::HeldBytes>& HeldFrameBytes() const { return m_held; }
  // Connections the I/O thread last left unread because their requests wait to be served.
  size_t HeldBackCount() const { return m_heldBack.load(); }
  // The requests of all connections that wait to be served.
  int WaitingRequestsInAll() const { return m_waitingTotals->requests.load(); }

 private:
  struct Pending {
    ReplyCallback callback;
    int outstanding = 0;  // connections it was written to and that are still open
  };

  void EnsureThread();
  void Run();
  void AcceptAll();
  void TryConnect();
  // A serving end (`accepted`) makes room first, so that kMaxConnections is never exceeded.
  bool AddConnection(int fd, bool accepted = false);
  // Closes connections while more than `bound` are open (see the header's opening comment).
  void EvictBeyond(size_t bound);
  // Reads, without waiting, what has arrived on every connection; closes those that ended.
  void ReadArrived();
  // false when the connection must close.
  bool ReadFrom(const ConnPtr& conn);
  // Hands on the frames in bytes read from conn; when it is held back after one of them, the
  // rest waits in conn->unread.  false when the connection must close.
  bool TakeBytes(const ConnPtr& conn, const char* data, size_t size);
  // Whether too many of conn's requests, or of all connections' requests, wait to be served
  // (serving ends only).
  bool WaitsTooMuch(const Connection& conn) const;
  // Whether conn is behind: notices for it are dropped until it has read what it is owed.
  bool Behind(const Connection& conn) const;
  // Whether conn's requests are read no further for now: it waits too much or is behind.
  bool ReadsNoFurther(const Connection& conn) const;
  // Whether conn is read no further for now: as above, and it is between two frames.
  bool HeldBack(const Connection& conn) const;
  // The peer of a held-back connection has closed its end: what it awaits is dropped.
  void PeerGone(const ConnPtr& conn);
  // Writes what waits in the outboxes that the socket takes now; a connection whose outbox has
  // drained is told of the notices it missed.
  void TendOutboxes(const std::vector<ConnPtr>& conns, const std::vector<pollfd>& fds);
  // Writes the frame to a serving end's connection through its outbox, or drops it there (not a
  // reply, and the connection is behind); under its writeLock.
  bool PutInOutbox(Connection& to, const unsigned char* total, const std::string& message,
                   bool reply);
  // Under to's writeLock: once nothing waits in its outbox, tells the peer how many notices it
  // missed; whether it was told now.
  bool TellMissed(Connection& to);
  // Says in the log why a connection's frame was refused.
  void LogRefusal(const ConnPtr& conn, ipcframe::FrameReader::Result why);
  // Hands on a whole message of `size` bytes: a reply to its awaiter, a request to the handler.
  void Deliver(const ConnPtr& conn, ipc::MsgHead& head, ipc::MsgBody& body, size_t size);
  void CloseConnection(const ConnPtr& conn, bool lost = false);
  void CompleteReply(uint64_t seq, int code, const ipc::MsgHead& head, const ipc::MsgBody& body);
  void CloseAll();

  RequestHandler m_onRequest;
  ipcsock::Waker m_waker;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_seq{0};
  std::atomic<uint64_t> m_events{0};  // admissions and whole messages, for Connection::heard
  std::shared_ptr<ipcframe::HeldBytes> m_held;
  std::atomic<size_t> m_heldBack{0};
  std::shared_ptr<WaitingTotals> m_waitingTotals;
  std::atomic<size_t> m_owedBound;

  mutable std::mutex m_lock;  // everything below
  std::vector<ConnPtr> m_conns;
  uint64_t m_admitted = 0;  // connections admitted so far
  std::unordered_map<uint64_t, Pending> m_pending;
  PeerCheck m_peerCheck;
  std::function<void()> m_onConnectionLost;
  PeerGoneHandler m_onPeerGone;
  int m_listenFd = -1;
  std::string m_listenPath;
  bool m_connecting = false;
  bool m_connectRequested = false;
  std::string m_connectPath;
  ConnectPlan m_plan;

  // I/O thread only.
  int m_attemptsLeft = 0;
  bool m_serverStarted = false;
  int64_t m_nextAttemptMs = 0;
  std::vector<char> m_readBuffer;
  size_t m_turn = 0;  // where the next pass over the connections begins
};

}  // namespace VurUrar
