#include "platform/ipc/IpcManager.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/event.h"
#include "platform/win/process.h"

namespace VurUrar {

namespace {

const char kDaemonSwitch[] = "vivizodu";
const char kDaemonSwitchValue[] = "1";
// How often Close looks whether the server program has ended.
const int kEndPollMs = 20;

std::string DropExe(const std::wstring& program) {
  std::string name = winplat::WideToUtf8(program);
  const std::string exe = ".exe";
  if (name.size() > exe.size() && name.compare(name.size() - exe.size(), exe.size(), exe) == 0)
    name.resize(name.size() - exe.size());
  return name;
}

std::string OwnFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// ---- CIpcMgrBase --------------------------------------------------------------------

namespace {
// The inbox source of a connection's requests that await a reply: the connection is kept alive
// by its waiting requests, so its address names it while any of them waits.
uint64_t AwaitingSource(const CIpcChannel::ConnPtr& conn) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(conn.get()));
}
}  // namespace

class CIpcMgrBase::RequestTask : public CTask {
 public:
  RequestTask(const boost::weak_ptr<CIpcMgrBase>& mgr, const CIpcChannel::ConnPtr& from,
              ipc::MsgHead& head, ipc::MsgBody& body, CIpcChannel::WaitingPtr waiting)
      : m_mgr(mgr), m_from(from), m_waiting(std::move(waiting)) {
    m_head.Swap(&head);
    m_body.Swap(&body);
  }
  void Run() override {
    // Taken up: its connection may be read on (a task dropped unrun lets go of it too).
    m_waiting.reset();
    if (boost::shared_ptr<CIpcMgrBase> mgr = m_mgr.lock()) {
      // The body is not needed here afterwards: the command that serves it may have it.
      TavLenIPC::ServedRequestBody served(&m_body);
      mgr->ServeRequest(m_from, m_head, m_body);
    }
  }

 private:
  boost::weak_ptr<CIpcMgrBase> m_mgr;
  CIpcChannel::ConnPtr m_from;
  CIpcChannel::WaitingPtr m_waiting;
  ipc::MsgHead m_head;
  ipc::MsgBody m_body;
};

class CIpcMgrBase::NoticesMissedTask : public CTask {
 public:
  NoticesMissedTask(const boost::weak_ptr<CIpcMgrBase>& mgr, uint64_t missed)
      : m_mgr(mgr), m_missed(missed) {}
  void Run() override {
    if (boost::shared_ptr<CIpcMgrBase> mgr = m_mgr.lock()) mgr->OnNoticesMissed(m_missed);
  }

 private:
  boost::weak_ptr<CIpcMgrBase> m_mgr;
  uint64_t m_missed;
};

CIpcMgrBase::CIpcMgrBase(const std::string& threadName, const CIpcEndpointConfig& config)
    : CThreadDefault(threadName),
      m_config(config),
      m_executor(new CIPCCommandMgrBase),
      m_inbox(std::make_shared<CIpcInbox>()) {
  m_channel = std::make_shared<CIpcChannel>(
      [this](const CIpcChannel::ConnPtr& from, ipc::MsgHead& head, ipc::MsgBody& body,
             CIpcChannel::WaitingPtr waiting) {
        OnRequest(from, head, body, std::move(waiting));
      });
  // Requests that await a reply no one can take are not served.
  std::weak_ptr<CIpcInbox> inbox = m_inbox;
  m_channel->SetOnPeerGone([inbox](const CIpcChannel::ConnPtr& conn) {
    if (std::shared_ptr<CIpcInbox> in = inbox.lock()) in->DropFrom(AwaitingSource(conn));
  });
}

CIpcMgrBase::~CIpcMgrBase() { Shutdown(); }

void CIpcMgrBase::Shutdown() {
  m_channel->Stop();
  StopThread();
  m_executor->Clear();
}

bool CIpcMgrBase::StartManagerThread() {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_threadStarted) m_threadStarted = StartThread() != 0;
  return m_threadStarted;
}

std::shared_ptr<CMessageLoop> CIpcMgrBase::GetReplyLoop() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_replyLoop;
}

void CIpcMgrBase::SetReplyLoop(const std::shared_ptr<CMessageLoop>& loop) {
  std::lock_guard<std::mutex> g(m_lock);
  m_replyLoop = loop;
}

std::shared_ptr<CMessageLoop> CIpcMgrBase::GetDeliveryLoop() const {
  std::shared_ptr<CMessageLoop> loop = GetReplyLoop();
  return loop ? loop : GetMsgLoop();
}

namespace {
std::mutex g_sendObserverLock;
std::function<void(const std::string&)> g_sendObserver;
}  // namespace

void CIpcMgrBase::SetSendObserver(std::function<void(const std::string& message)> observer) {
  std::lock_guard<std::mutex> g(g_sendObserverLock);
  g_sendObserver = std::move(observer);
}

int CIpcMgrBase::SendPB(const std::string& message) {
  {
    std::lock_guard<std::mutex> g(g_sendObserverLock);
    if (g_sendObserver) g_sendObserver(message);
  }
  return m_channel->Send(message) > 0 ? 1 : 0;
}

boost::signals2::connection CIpcMgrBase::SubscribeOnPBReqCallBack(const PBReqSlot& slot) {
  return m_reqSignal.connect(slot);
}

void CIpcMgrBase::OnRequest(const CIpcChannel::ConnPtr& from, ipc::MsgHead& head,
                            ipc::MsgBody& body, CIpcChannel::WaitingPtr waiting) {
  std::shared_ptr<CMessageLoop> loop = RequestLoop();
  boost::weak_ptr<CIpcMgrBase> self = weak_from_this();
  if (!loop || self.expired()) return;  // not serving: the sender's reply stays out
  if (!from->served && CIpcChannel::IsNoticesMissed(head)) {
    // The channel's own notice, in its place among the server's notices.
    m_inbox->Post(loop, 0, new NoticesMissedTask(self, head.seq()));
    return;
  }
  uint64_t key = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_latestWins && head.notify()) key = m_latestWins(head, body);
  }
  const uint64_t source = head.notify() ? 0 : AwaitingSource(from);
  m_inbox->Post(loop, key, new RequestTask(self, from, head, body, std::move(waiting)), source);
}

void CIpcMgrBase::SetLatestWinsRule(LatestWinsRule rule) {
  std::lock_guard<std::mutex> g(m_lock);
  m_latestWins = std::move(rule);
}

namespace {

// The reply slot of one request: writes to the connection the request came on, while both the
// channel and the connection are there.
struct ReplyWriter {
  std::weak_ptr<CIpcChannel> channel;
  std::weak_ptr<CIpcChannel::Connection> to;
  int operator()(const std::string& message) const {
    std::shared_ptr<CIpcChannel> ch = channel.lock();
    CIpcChannel::ConnPtr conn = to.lock();
    return ch && conn && ch->ReplyTo(conn, message) ? 1 : 0;
  }
};

}  // namespace

void CIpcMgrBase::ServeRequest(const CIpcChannel::ConnPtr& from, const ipc::MsgHead& head,
                               const ipc::MsgBody& body) {
  ReplyWriter writer{m_channel, from};
  boost::shared_ptr<CCommand> command = m_reqSignal(PBReplySlot(writer), head, body);
  if (command) {
    m_executor->Execute(command);
    return;
  }
  if (head.notify()) return;
  ipc::MsgHead reply;
  reply.set_seq(head.seq());
  reply.set_cmd(head.cmd());
  reply.set_type(ipc::MsgHead::RspMsg);
  reply.set_retcode(TavLenIPC::kNotServed);
  writer(ipcframe::EncodeMessage(reply, ipc::MsgBody()));
}

// ---- CIpcServerMgrBase --------------------------------------------------------------

CIpcServerMgrBase::CIpcServerMgrBase(const std::string& threadName,
                                     const CIpcEndpointConfig& config)
    : CIpcMgrBase(threadName, config) {}

int CIpcServerMgrBase::Start(const std::shared_ptr<CMessageLoop>& requestLoop) {
  if (!StartManagerThread()) return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
  {
    // Set before listening: the first request may come at once.
    std::lock_guard<std::mutex> g(m_startLock);
    m_requestLoop = requestLoop;
  }
  std::string path = ipcsock::EndpointPath(m_config.pipeName);
  if (path.empty()) return static_cast<int>(ERROR_BAD_PATHNAME);
  return static_cast<int>(m_channel->Listen(path));
}

std::shared_ptr<CMessageLoop> CIpcServerMgrBase::RequestLoop() const {
  std::lock_guard<std::mutex> g(m_startLock);
  return m_requestLoop ? m_requestLoop : GetMsgLoop();
}

int CIpcServerMgrBase::SendPB(const std::string& message) {
  if (!m_logSignal.empty()) {
    ipc::MsgHead head;
    ipc::MsgBody body;
    if (ipcframe::DecodeMessage(message, &head, &body))
      m_logSignal(winplat::Utf8ToWide(head.DebugString() + body.DebugString()), 0,
                  static_cast<int>(head.cmd()));
  }
  return CIpcMgrBase::SendPB(message);
}

boost::signals2::connection CIpcServerMgrBase::SubscribeOnLogCallback(
    const LogSignal::slot_type& slot, int group) {
  return m_logSignal.connect(group, slot);
}

// ---- CExeHelperBase -----------------------------------------------------------------

CExeHelperBase::CExeHelperBase(const CIpcEndpointConfig& config) : m_config(config) {}

CExeHelperBase::~CExeHelperBase() {
  if (m_started != nullptr) CloseHandle(m_started);
}

HWND CExeHelperBase::FindTavlenWnd() const {
  if (m_config.instanceEventName.empty()) return nullptr;
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, m_config.instanceEventName.c_str());
  if (e == nullptr) return nullptr;
  CloseHandle(e);
  // The daemon's window is not reachable from here; any non-null value says it exists.
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(1));
}

void CExeHelperBase::SetCommandLine(const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> g(m_lock);
  m_argv = argv;
}

std::vector<std::string> CExeHelperBase::GetCommandLine() const {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_argv.empty()) return m_argv;
  std::string program = DropExe(m_config.programFile);
  std::string dir = OwnFolder();
  if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0)
    program = dir + "/" + program;
  return {program, kDaemonSwitch, kDaemonSwitchValue};
}

void CExeHelperBase::SetOutputFile(const std::string& path) {
  std::lock_guard<std::mutex> g(m_lock);
  m_output = path;
}

bool CExeHelperBase::StartDaemon() {
  if (FindTavlenWnd() != nullptr) return true;
  std::vector<std::string> argv = GetCommandLine();
  if (argv.empty() || argv[0].empty()) return false;
  std::lock_guard<std::mutex> g(m_lock);
  if (m_started != nullptr) {
    DWORD code = 0;
    if (GetExitCodeProcess(m_started, &code) && code == STILL_ACTIVE) return true;
    CloseHandle(m_started);  // the ended process is reaped by the platform layer
    m_started = nullptr;
  }
  // A server program outlives the client that started it: it must not keep the client's
  // terminal, output pipe or process group.
  m_started = winplat::SpawnDetached(argv, m_output);
  return m_started != nullptr;
}

// ---- CIpcClientMgrBase --------------------------------------------------------------

class CIpcClientMgrBase::LoginTask : public CTask {
 public:
  LoginTask(const boost::weak_ptr<CIpcMgrBase>& mgr, int code) : m_mgr(mgr), m_code(code) {}
  void Run() override {
    boost::shared_ptr<CIpcMgrBase> mgr = m_mgr.lock();
    if (mgr) static_cast<CIpcClientMgrBase*>(mgr.get())->m_loginSignal(m_code);
  }

 private:
  boost::weak_ptr<CIpcMgrBase> m_mgr;
  int m_code;
};

CIpcClientMgrBase::CIpcClientMgrBase(const std::string& threadName,
                                     const CIpcEndpointConfig& config)
    : CIpcMgrBase(threadName, config), m_helper(config) {
  // The channel is stopped (its I/O thread joined) before this manager goes.
  m_channel->SetOnConnectionLost([this] { OnConnectionLost(); });
}

void CIpcClientMgrBase::SetConnectRetry(int attempts, int intervalMs) {
  m_attempts = attempts;
  m_intervalMs = intervalMs;
}

boost::signals2::connection CIpcClientMgrBase::SubscribeOnNoticesMissed(
    const std::function<void(uint64_t missed)>& slot) {
  return m_noticesMissed.connect(slot);
}

boost::signals2::connection CIpcClientMgrBase::ConnectLoginSlot(
    const LoginSignal::slot_type& slot) {
  return m_loginSignal.connect(slot);
}

void CIpcClientMgrBase::Connect(bool startServer) {
  m_noReconnect = false;
  m_reconnecting = false;
  StartConnecting(startServer);
}

void CIpcClientMgrBase::StartConnecting(bool startServer) {
  StartManagerThread();
  std::string path = ipcsock::EndpointPath(m_config.pipeName);
  if (path.empty()) {
    OnConnectDone(static_cast<int>(ERROR_BAD_PATHNAME));
    return;
  }
  CIpcChannel::ConnectPlan plan;
  plan.attempts = m_attempts;
  plan.intervalMs = m_intervalMs;
  if (startServer) {
    plan.startServer = [this] {
      // One that runs and did not answer is looked at again at the next attempt: a server that
      // ends lets go of its connection before its instance lock, and one started meanwhile
      // would end at once, finding the lock held.
      if (m_helper.FindTavlenWnd() != nullptr) return false;
      m_helper.StartDaemon();
      return true;
    };
  }
  boost::weak_ptr<CIpcMgrBase> self = weak_from_this();
  plan.done = [self](int code) {
    if (boost::shared_ptr<CIpcMgrBase> mgr = self.lock())
      static_cast<CIpcClientMgrBase*>(mgr.get())->OnConnectDone(code);
  };
  m_channel->StartConnecting(path, plan);
}

void CIpcClientMgrBase::OnConnectDone(int code) {
  std::shared_ptr<CMessageLoop> loop = GetDeliveryLoop();
  if (loop) GetInbox()->Post(loop, 0, new LoginTask(weak_from_this(), code));
  if (m_reconnecting.exchange(false)) {
    if (code == 0)
      m_backoffMs = 0;
    else
      ScheduleReconnect();  // the next round, after a longer pause
  }
}

void CIpcClientMgrBase::Close(uint32_t quitCmd, int timeoutMs) {
  m_noReconnect = true;
  if (m_channel->ConnectionCount() > 0 && quitCmd != 0) {
    ipc::MsgHead head;
    head.set_seq(NextSeq());
    head.set_type(ipc::MsgHead::ReqMsg);
    head.set_cmd(quitCmd);
    head.set_notify(true);
    m_channel->Send(ipcframe::EncodeMessage(head, ipc::MsgBody()));
  }
  m_channel->CloseConnections();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_helper.FindTavlenWnd() != nullptr && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(kEndPollMs));
}

}  // namespace VurUrar
