/*
 * Gives the controller blocking calls over the daemon and shell channels, whose outcomes arrive on
 * other threads. A Client owns one reply thread that serves both channel ends; each connection
 * attempt hands over a ConnectWaiter and then blocks in Await until an outcome, the deadline or
 * the stop test ends the wait. The free functions need no Client: they probe the socket, adopt a
 * running daemon's runtime folder, and keep the quit note beside the daemon's lock.
 * JoinRunningDaemon belongs before a probe or connection, because it can change where the socket
 * is looked for.
 */
#include "daemon/ctl/CtlClient.h"

#include <cstdio>

#include "base/DiskUtilFile.h"
#include "ipc/IpcEndpointNames.h"
#include "platform/ipc/IpcSocket.h"
#include "platform/win/error_codes.h"
#include "platform/win/file_api.h"
#include "platform/win/instance_lock.h"
#include "platform/win/special_folders.h"

namespace ipc {

// The 0 returned says only that unpacking is done; the daemon's verdict is in rsp.retcode, copied
// from the head, so callers must check that field.
int UnpackRspBody(tavlenctl::CUserInfoRsp& rsp, const MsgHead& head, const MsgBody& body) {
  // The server command service answers in the controller's user-information message (20207),
  // which carries the same account record; either is read.
  const auto& rspBody = body.rspmsg_body();
  // With neither extension present, protobuf yields the default message, so the account fields
  // come out empty or zero.
  const auto& info = rspBody.HasExtension(IPCUserInfoGetMsgRsp_body)
                         ? rspBody.GetExtension(IPCUserInfoGetMsgRsp_body).user_disk_info()
                         : rspBody.GetExtension(IPCControlUserInfoGetMsgRsp_body).user_disk_info();
  rsp.uin = static_cast<uint64_t>(info.uin());
  rsp.nick_name = info.nick_name();
  rsp.root_dir_key = info.root_dir_key();
  rsp.main_dir_key = info.main_dir_key();
  rsp.retcode = head.retcode();
  rsp.retmsg = head.retmsg();
  return 0;
}


}  // namespace ipc

namespace tavlenctl {

using namespace VurUrar;

namespace {

// Answers one notification with 0 after handing it to the controller's handler.
class NotificationCommand : public TavLenIPC::CIPCServerCommandPBBase {
 public:
  NotificationCommand(const PBReplySlot& reply, const ipc::MsgHead& head, const ipc::MsgBody& body,
                      NotificationHandler handler)
      : CIPCServerCommandPBBase(reply, head, body, std::wstring()), m_handler(std::move(handler)) {}

 protected:
  int UnpackRequest(const ipc::MsgBody&) override { return 0; }
  int PackResponse(ipc::MsgHead*, ipc::MsgBody* body) override {
    // Creates the response body even though there is nothing to put in it, so that the field
    // counts as present.
    body->mutable_rspmsg_body();
    return 0;
  }
  int RunAction() override {
    if (m_handler) m_handler(GetRequestHead().cmd(), GetRequestBody());
    OnComplete(0);
    return 0;
  }

 private:
  NotificationHandler m_handler;
};

// Runs the connection outcome into a promise once.
struct ConnectWaiter {
  // Copies of the waiter share one promise and one flag, so an outcome reported after Await gave
  // up still has a promise to land in. Without the flag a second report would make set_value
  // throw.
  std::shared_ptr<std::promise<int>> done = std::make_shared<std::promise<int>>();
  std::shared_ptr<std::once_flag> once = std::make_shared<std::once_flag>();
  void operator()(int code) const {
    std::call_once(*once, [&] { done->set_value(code); });
  }
};

// Call it once per waiter: a promise hands out its future a single time.
int Await(const ConnectWaiter& waiter, std::chrono::milliseconds wait, const StopWaiting& stop) {
  std::future<int> f = waiter.done->get_future();
  switch (WaitOrStop(f, wait, stop)) {
    case WaitEnd::kReady: return f.get();
    case WaitEnd::kStopped: return kWaitStopped;
    case WaitEnd::kTimedOut: break;
  }
  return ERROR_TIMEOUT;
}

}  // namespace

CShellClientMgr::CShellClientMgr()
    : CIpcClientMgrBase("IpcShellClient", ShellEndpointNames().ToConfig()) {}
CShellClientMgr::~CShellClientMgr() { Shutdown(); }

Client::Client() {
  m_replyThread.StartThread();
  m_proxy.reset(new CIpcTavlenDaemonClientProxy);
  m_proxy->GetCmdMgr()->SetReplyLoop(m_replyThread.GetMsgLoop());
}

Client::~Client() {
  // Both channel ends post replies to m_replyThread's loop, so they go before the thread stops.
  // m_shell is null unless ConnectShell ran.
  if (m_shell) m_shell->Shutdown();
  m_shell.reset();
  m_proxy.reset();
  m_replyThread.StopThread();
}

int Client::Connect(bool startDaemon, std::chrono::milliseconds wait) {
  // The lambda keeps its own copy, so a handler set after this point does not reach this
  // subscription.
  NotificationHandler handler = m_handler;
  m_proxy->SubscribeOnPBReqCallBack(
      [handler](PBReplySlot reply, const ipc::MsgHead& head,
                const ipc::MsgBody& body) -> boost::shared_ptr<CCommand> {
        return boost::shared_ptr<CCommand>(new NotificationCommand(reply, head, body, handler));
      });
  ConnectWaiter waiter;
  m_proxy->StartupOmbrix(waiter, startDaemon ? 1 : 0);
  return Await(waiter, wait, m_stop);
}

int Client::ConnectShell(std::chrono::milliseconds wait) {
  m_shell.reset(new CShellClientMgr);
  m_shell->SetReplyLoop(m_replyThread.GetMsgLoop());
  ConnectWaiter waiter;
  // The slot is attached before Connect so that a quick outcome is not missed.
  m_shell->ConnectLoginSlot(waiter);
  m_shell->Connect(false);
  return Await(waiter, wait, m_stop);
}

int ProbeDaemonSocket(std::string* path) {
  *path = ipcsock::EndpointPath(DaemonEndpointNames().pipeName);
  if (path->empty()) return ERROR_BAD_PATHNAME;
  uint32_t error = 0;
  const int fd = ipcsock::Connect(*path, &error);
  if (fd < 0) return static_cast<int>(error);
  ipcsock::Close(fd);
  return 0;
}

bool JoinRunningDaemon() {
  const std::string data = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, false);
  // Without a data folder there is no lock to consult, hence nothing to join.
  if (data.empty()) return true;
  std::string joinable;
  winplat::LockHolder holder;
  switch (winplat::WhereHolderListens(data + "/" + DaemonEndpointNames().dataLockName, &joinable,
                                      &holder)) {
    case winplat::HolderPlace::kHere: return true;
    case winplat::HolderPlace::kThere: winplat::UseRuntimeFolder(joinable); return true;
    case winplat::HolderPlace::kUnusable: break;
  }
  const std::string pid = holder.pid > 0 ? " (pid " + std::to_string(holder.pid) + ")" : "";
  fprintf(stderr,
          "tavlenctl: a daemon already runs for the data folder %s%s, and its runtime folder "
          "%s cannot be used from here: run tavlenctl where that daemon was started\n",
          data.c_str(), pid.c_str(), holder.runtimeFolder.c_str());
  return false;
}

namespace {

std::string DataFolder() {
  return DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, false);
}

// Beside the lock: "daemon=<pid>\nby=<text>\n", at most kQuitNoteLimit bytes.
const size_t kQuitNoteLimit = 4096;
std::string QuitNotePath(const std::string& data) { return data + "/tavlen_daemon.quit"; }

}  // namespace

winplat::LockHolder DaemonHolder() {
  winplat::LockHolder holder;
  const std::string data = DataFolder();
  if (!data.empty()) winplat::LockIsHeld(data + "/" + DaemonEndpointNames().dataLockName, &holder);
  return holder;
}

void NoteQuit(pid_t daemon, const std::string& by) {
  const std::string data = DataFolder();
  if (data.empty() || daemon <= 0) return;
  std::string text = "daemon=" + std::to_string(daemon) + "\nby=";
  // QuitNoteFor reads up to the first line break, so breaks inside the text become spaces.
  for (char c : by) text += c == '\n' ? ' ' : c;
  text += "\n";
  // A text over the limit is not written, and an earlier note stays.
  if (text.size() <= kQuitNoteLimit) winplat::ReplaceFileContents(QuitNotePath(data), text, 0600);
}

std::string QuitNoteFor(pid_t daemon) {
  const std::string data = DataFolder();
  std::string text;
  if (data.empty() || daemon <= 0 ||
      winplat::ReadRegularFile(QuitNotePath(data), kQuitNoteLimit, &text, winplat::kNoFollow) != 0)
    return std::string();
  // The line break after the pid makes the match exact: a note for 123 does not pass for daemon
  // 12.
  const std::string head = "daemon=" + std::to_string(daemon) + "\nby=";
  if (text.compare(0, head.size(), head) != 0) return std::string();
  const size_t end = text.find('\n', head.size());
  // A note without its closing line break counts as incomplete and gives an empty string.
  return end == std::string::npos ? std::string() : text.substr(head.size(), end - head.size());
}

bool Client::DaemonRuns() { return Mgr()->GetExeDaemonHelperPtr()->FindTavlenWnd() != nullptr; }

}  // namespace tavlenctl
