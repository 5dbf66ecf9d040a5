#pragma once
// Channel managers: one per endpoint, the object that the command templates work with.
//
//   CIpcMgrBase          a thread with a task loop (the templates post their command tasks to
//                        it), the command executor, an optional reply loop, the transport
//                        (CIpcChannel), SendPB, and the request signal
//   CIpcServerMgrBase    the listening end: requests are delivered on the loop given to Start
//   CIpcClientMgrBase    the connecting end: starts the server program when it does not run;
//                        requests and replies are delivered on the reply loop (else on the
//                        manager's thread)
//
// The journey of a request on the serving side: the I/O thread reads the frame and puts it in the
// manager's inbox (IpcInbox.h), which serves it on the delivery loop in arrival order; there the request signal asks its subscribers for a command ("first
// non-empty": the first slot that returns a command wins, later slots are not asked); the
// command runs on that loop under the executor and answers through its reply slot, which writes
// the reply on the calling thread under the connection's lock.  A request that no subscriber
// serves is answered with retcode kNotServed, unless it was one-way.
//
// Managers live in boost::shared_ptr (the command objects need shared_from_this) and are made
// by the endpoint proxies (IpcProxy.h).  Concrete managers add one command object per id they
// send (ipc/IpcChannels.h); Member<T>() gives command objects for ids a manager has no member
// for.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "base/Thread.h"
#include "platform/ipc/IpcChannel.h"
#include "platform/ipc/IpcCommand.h"
#include "platform/ipc/IpcInbox.h"
#include "platform/win/message_queue.h"

namespace VurUrar {

// Returns the first command a subscriber gives; later subscribers are not called.
struct FirstCommandCombiner {
  typedef boost::shared_ptr<CCommand> result_type;
  template <typename It>
  result_type operator()(It first, It last) const {
    for (; first != last; ++first) {
      result_type command = *first;
      if (command) return command;
    }
    return result_type();
  }
};

typedef boost::signals2::signal<boost::shared_ptr<CCommand>(PBReplySlot, const ipc::MsgHead&,
                                                            const ipc::MsgBody&),
                                FirstCommandCombiner>
    PBReqSignal;
typedef PBReqSignal::slot_type PBReqSlot;

// The names one endpoint uses (from the endpoint name sets, ipc/IpcEndpointNames.h).
struct CIpcEndpointConfig {
  std::wstring pipeName;           // the socket's file name in the runtime folder
  std::wstring instanceEventName;  // held by the running server program
  std::wstring programFile;        // the server program (".exe" dropped)
};

class CIpcMgrBase : public CThreadDefault, public boost::enable_shared_from_this<CIpcMgrBase> {
 public:
  ~CIpcMgrBase() override;

  // The executor (never null once constructed).
  CIPCCommandMgrBase* GetCommandMgr() const { return m_executor.get(); }
  std::shared_ptr<CMessageLoop> GetReplyLoop() const;
  void SetReplyLoop(const std::shared_ptr<CMessageLoop>& loop);
  // Where replies (and, on a client, requests) are delivered: the reply loop, else this
  // manager's own loop.
  std::shared_ptr<CMessageLoop> GetDeliveryLoop() const;

  // Sends a message (IpcFrame.h) to the connected peer(s); non-zero when it was written to one
  // at least.
  virtual int SendPB(const std::string& message);
  // Tests: sees every message a manager of this process sends, before it goes out (any thread).
  static void SetSendObserver(std::function<void(const std::string& message)> observer);
  uint64_t NextSeq() { return m_channel->NextSeq(); }
  void AwaitReply(uint64_t seq, CIpcChannel::ReplyCallback callback) {
    m_channel->AwaitReply(seq, std::move(callback));
  }
  void ForgetReply(uint64_t seq) { m_channel->ForgetReply(seq); }

  boost::signals2::connection SubscribeOnPBReqCallBack(const PBReqSlot& slot);

  // Which one-way requests only matter in their newest form: the rule gives a non-zero key for
  // such a request (the same key for requests that supersede each other), 0 for any other.  A
  // waiting request is dropped when a newer one of its key arrives (IpcInbox.h); requests that
  // await a reply are never dropped.  Set before connecting.
  typedef std::function<uint64_t(const ipc::MsgHead&, const ipc::MsgBody&)> LatestWinsRule;
  void SetLatestWinsRule(LatestWinsRule rule);
  // Where everything for the delivery loop waits its turn: requests, replies, connect outcomes.
  const std::shared_ptr<CIpcInbox>& GetInbox() const { return m_inbox; }

  size_t GetConnectionCount() const { return m_channel->ConnectionCount(); }
  // The count of bytes the connections hold for frames not yet whole (IpcFrame.h).
  const std::shared_ptr<ipcframe::HeldBytes>& GetHeldFrameBytes() const {
    return m_channel->HeldFrameBytes();
  }
  // Connections not read on for now because their requests wait to be served (IpcChannel.h).
  size_t GetHeldBackConnections() const { return m_channel->HeldBackCount(); }
  void SetPeerCheck(CIpcChannel::PeerCheck check) { m_channel->SetPeerCheck(std::move(check)); }
  // What a connection may be owed with a notice before notices for it are dropped (IpcChannel.h;
  // tests lower it), and what waits in the connections' outboxes together now.
  void SetOwedBound(size_t bytes) { m_channel->SetOwedBound(bytes); }
  size_t GetOwedBytes() const { return m_channel->OwedBytes(); }

  // Closes the channel (awaited replies fail with kSendFailed), ends the threads and lets go of
  // running commands.  The destructor does it too.
  void Shutdown();

  // The command object of type T for this manager, made on first use.
  template <typename T>
  T& Member();

  const CIpcEndpointConfig& GetConfig() const { return m_config; }

 protected:
  CIpcMgrBase(const std::string& threadName, const CIpcEndpointConfig& config);
  // Starts the manager's thread (once).
  bool StartManagerThread();
  // The loop requests are delivered on.
  virtual std::shared_ptr<CMessageLoop> RequestLoop() const = 0;
  // A client end, on the delivery loop: the server says it dropped `missed` notices.
  virtual void OnNoticesMissed(uint64_t missed) { (void)missed; }

  CIpcEndpointConfig m_config;
  std::shared_ptr<CIpcChannel> m_channel;

 private:
  class RequestTask;
  class NoticesMissedTask;
  void OnRequest(const CIpcChannel::ConnPtr& from, ipc::MsgHead& head, ipc::MsgBody& body,
                 CIpcChannel::WaitingPtr waiting);
  void ServeRequest(const CIpcChannel::ConnPtr& from, const ipc::MsgHead& head,
                    const ipc::MsgBody& body);

  std::unique_ptr<CIPCCommandMgrBase> m_executor;
  std::shared_ptr<CIpcInbox> m_inbox;
  LatestWinsRule m_latestWins;
  PBReqSignal m_reqSignal;
  mutable std::mutex m_lock;
  std::shared_ptr<CMessageLoop> m_replyLoop;
  bool m_threadStarted = false;
  std::map<std::type_index, std::shared_ptr<void>> m_members;
};

template <typename T>
T& CIpcMgrBase::Member() {
  std::lock_guard<std::mutex> g(m_lock);
  std::shared_ptr<void>& slot = m_members[std::type_index(typeid(T))];
  if (!slot) slot = std::make_shared<T>(static_cast<typename T::ManagerType*>(this));
  return *static_cast<T*>(slot.get());
}

class CIpcServerMgrBase : public CIpcMgrBase {
 public:
  typedef boost::signals2::signal<void(const std::wstring&, int, int)> LogSignal;

  // Listens at the endpoint and starts the threads; requests go to requestLoop.  0 or a Win32
  // error (ERROR_PIPE_BUSY when another process serves the endpoint).
  int Start(const std::shared_ptr<CMessageLoop>& requestLoop);
  int SendPB(const std::string& message) override;
  // Called with the text of every message sent, its level (0) and its command id.
  boost::signals2::connection SubscribeOnLogCallback(const LogSignal::slot_type& slot, int group);

 protected:
  CIpcServerMgrBase(const std::string& threadName, const CIpcEndpointConfig& config);
  std::shared_ptr<CMessageLoop> RequestLoop() const override;

 private:
  mutable std::mutex m_startLock;
  std::shared_ptr<CMessageLoop> m_requestLoop;
  LogSignal m_logSignal;
};

// Finds and starts the server program of a client end.
class CExeHelperBase {
 public:
  explicit CExeHelperBase(const CIpcEndpointConfig& config);
  virtual ~CExeHelperBase();

  // Non-null while the server program runs (it holds its instance event).  The value stands
  // for the program's message window; nothing can be sent to it.
  HWND FindTavlenWnd() const;
  // Starts the program when it does not run, detached from this process (a session of its
  // own, output to the output file); true when it runs or was started.  One that this helper
  // started and that still runs is not started again while it has not taken its instance
  // event yet (a slow start): the second would only end, finding the event held.
  bool StartDaemon();
  // Where the started program's output goes (default: nowhere).
  void SetOutputFile(const std::string& path);
  // The program and arguments to start; by default "<program>" from the folder of this
  // process's executable (else from PATH) with "vivizodu 1".
  void SetCommandLine(const std::vector<std::string>& argv);
  std::vector<std::string> GetCommandLine() const;

 private:
  CIpcEndpointConfig m_config;
  mutable std::mutex m_lock;
  std::vector<std::string> m_argv;
  std::string m_output;
  HANDLE m_started = nullptr;  // the program this helper started last, until it is seen ended
};

class CIpcClientMgrBase : public CIpcMgrBase {
 public:
  typedef boost::signals2::signal<void(int)> LoginSignal;

  // Connects in the background, starting the server program first when startServer is set and
  // it does not run; the login slots get the outcome (0 connected) on the delivery loop.
  void Connect(bool startServer);
  // Sends quitCmd one-way when connected, closes the connection and waits up to timeoutMs for
  // the server program to end.  The server is not started again (see SetRestartServer).
  void Close(uint32_t quitCmd, int timeoutMs);

  // With restart on, a connection that the server ends (it quit or died) is followed by a new
  // start of the server program and a new connection, after a pause that doubles with every
  // failed round (firstMs up to maxMs) and starts over once connected; the login slots hear the
  // outcome of each round.  Off by default; Close and StopReconnect end it until the next Connect.
  void SetRestartServer(bool restart);
  void SetReconnectBackoff(int firstMs, int maxMs);
  // The UI is quitting: no more restarts.
  void StopReconnect();
  // Rounds of restart begun since the manager was made (for tests and logs).
  int GetReconnectRounds() const { return m_reconnectRounds.load(); }

  // The server dropped notices meant for this end while it was not reading (IpcChannel.h); once
  // it had read what was owed, it was told how many.  The slot runs on the delivery loop, where
  // notices are delivered, after the notices sent before the first one dropped and before any
  // sent later: what it shows may have changed meanwhile, so a client that shows the server's
  // state asks for it again.
  typedef boost::signals2::signal<void(uint64_t missed)> NoticesMissedSignal;
  boost::signals2::connection SubscribeOnNoticesMissed(
      const std::function<void(uint64_t missed)>& slot);

  boost::signals2::connection ConnectLoginSlot(const LoginSignal::slot_type& slot);
  int GetLoginSlotNums() const { return static_cast<int>(m_loginSignal.num_slots()); }
  CExeHelperBase* GetExeDaemonHelperPtr() { return &m_helper; }
  // Connection attempts and the pause between them (defaults 100 and 100 ms).
  void SetConnectRetry(int attempts, int intervalMs);

 protected:
  CIpcClientMgrBase(const std::string& threadName, const CIpcEndpointConfig& config);
  std::shared_ptr<CMessageLoop> RequestLoop() const override { return GetDeliveryLoop(); }
  void OnNoticesMissed(uint64_t missed) override { m_noticesMissed(missed); }

 private:
  class LoginTask;
  class ReconnectTask;
  void OnConnectDone(int code);
  // Reconnecting after the server went (IpcReconnect.cpp).
  void StartConnecting(bool startServer);
  void OnConnectionLost();
  void ScheduleReconnect();
  void RunReconnect();

  CExeHelperBase m_helper;
  LoginSignal m_loginSignal;
  NoticesMissedSignal m_noticesMissed;
  int m_attempts = 100;
  int m_intervalMs = 100;
  std::atomic<bool> m_restartServer{false};
  std::atomic<bool> m_noReconnect{false};
  std::atomic<bool> m_reconnecting{false};  // the current round is a restart round
  std::atomic<int> m_reconnectRounds{0};
  std::atomic<int> m_backoffMs{0};
  int m_firstBackoffMs = 200;
  int m_maxBackoffMs = 5000;
};

}  // namespace VurUrar
