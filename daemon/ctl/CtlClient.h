#pragma once
// The controller's end of the daemon and shell channels: the requests it sends that the
// channel library's client manager has no member for (22217 among them), with their
// client-side converters, and a small synchronous front over the reply-form calls.
//
//   tavlenctl::Client client;                        // replies arrive on its own thread
//   if (client.Connect(false) != 0) ...              // true: start the daemon when it is not
//   running auto rsp = client.Call(client.Mgr()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq());
//
// Notifications the daemon sends reach the handler given to OnNotification, on the reply thread,
// and so does the count of those it dropped while this end was not reading (OnNoticesMissed).
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "ipc/KernelIpcConverters.h"
#include "base/Thread.h"
#include "ipc/IpcChannels.h"
#include "platform/win/error_codes.h"
#include "platform/win/instance_lock.h"

namespace tavlenctl {

// The part of the answer to 22205 the controller reads.
struct CUserInfoRsp {
  int32_t retcode = ipc::kRetNotAnswered;
  std::string retmsg;
  uint64_t uin = 0;
  std::string nick_name;
  std::string root_dir_key;
  std::string main_dir_key;
};

}  // namespace tavlenctl

// The other converters are ipc/KernelIpcConverters.h.
namespace ipc {
int UnpackRspBody(tavlenctl::CUserInfoRsp& rsp, const MsgHead& head, const MsgBody& body);
}  // namespace ipc

namespace tavlenctl {

using VurUrar::IPCClientCMD;
typedef IPCClientCMD<22202, ipc::CLyrnLoginReq, ipc::CLyrnLoginRsp> LoginCmd;
typedef IPCClientCMD<22205, ipc::CUserInfoGetReq, CUserInfoRsp> UserInfoCmd;
typedef IPCClientCMD<22230, ipc::CCheckAliveReq, ipc::CCheckAliveRsp> CheckAliveCmd;
// The sync's state: paused, and the large change a running sync waits to be answered about.
typedef IPCClientCMD<22217, ipc::CSyncStateGetReq, ipc::CSyncStateGetRsp> SyncStateCmd;
typedef IPCClientCMD<24203, ipc::CGetSyncDirReq, ipc::CGetSyncDirRsp> GetSyncDirCmd;

// One notification as the controller prints it: its id and the message's text form.
typedef std::function<void(uint32_t cmd, const ipc::MsgBody& body)> NotificationHandler;

// The shell channel's client end (the daemon serves it).
class CShellClientMgr : public VurUrar::CIpcClientMgrBase {
 public:
  CShellClientMgr();
  ~CShellClientMgr() override;
};

const std::chrono::seconds kDefaultWait(60);

// The code of a wait cut short because the controller was told to stop waiting (Ctrl-C, its
// job's end): nothing came back, and the controller does not wait for it.
constexpr int kWaitStopped = ERROR_CANCELLED;
// Whether a wait is to be cut short; asked every kStopCheckMs while it waits.
typedef std::function<bool()> StopWaiting;
const std::chrono::milliseconds kStopCheckMs(20);

// Waits for `f` until `wait` has passed or `stop` says so (asked every kStopCheckMs): kReady,
// kTimedOut or kStopped.
enum class WaitEnd { kReady, kTimedOut, kStopped };
template <typename T>
WaitEnd WaitOrStop(const std::future<T>& f, std::chrono::milliseconds wait,
                   const StopWaiting& stop) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (f.wait_for(std::min<std::chrono::steady_clock::duration>(left, kStopCheckMs)) ==
        std::future_status::ready)
      return WaitEnd::kReady;
    if (stop && stop()) return WaitEnd::kStopped;
    if (std::chrono::steady_clock::now() >= until) return WaitEnd::kTimedOut;
  }
}

template <typename Cmd>
using RspOf = typename std::decay<decltype(std::declval<typename Cmd::Command&>().GetRsp())>::type;

// Sends one reply-form request and waits for its answer (kSendFailed when the wait runs out,
// kWaitStopped when `stop` says so first).
template <typename Cmd, typename Req>
RspOf<Cmd> CallAndWait(Cmd& cmd, const Req& req, std::chrono::milliseconds wait = kDefaultWait,
                       const StopWaiting& stop = StopWaiting()) {
  typedef RspOf<Cmd> Rsp;
  auto reply = std::make_shared<std::promise<Rsp>>();
  cmd(req, [reply](const Req&, const Rsp& rsp) { reply->set_value(rsp); });
  std::future<Rsp> f = reply->get_future();
  const WaitEnd end = WaitOrStop(f, wait, stop);
  if (end == WaitEnd::kReady) return f.get();
  Rsp unanswered;
  ::ipc::RspHeader<Rsp>::Code(unanswered) =
      end == WaitEnd::kStopped ? kWaitStopped : VurUrar::TavLenIPC::kSendFailed;
  return unanswered;
}

// One try at the daemon channel's socket: 0 when something accepts connections there,
// ERROR_FILE_NOT_FOUND when there is no socket, ERROR_CONNECTION_REFUSED when nothing listens on
// it, another Win32 error otherwise; *path is the socket's path.
int ProbeDaemonSocket(std::string* path);

// When a daemon runs for this data folder with a runtime folder other than this environment's
// (started from a desktop session, while this shell lacks XDG_RUNTIME_DIR, say), this process
// uses that daemon's runtime folder from now on, so that its socket and instance event are
// found.  False, with a line on standard error, when one runs but its recorded runtime folder
// cannot be used from here (gone, or not a folder of this user's alone).
bool JoinRunningDaemon();

// The process that holds this data folder's daemon lock, as it recorded itself (pid 0 when no
// daemon holds it); a look that takes nothing.
winplat::LockHolder DaemonHolder();

// Who asked the daemon `daemon` (a pid) to quit, kept beside its lock until the next quit, so
// that another controller of that daemon can say who ended it: `by` says who, in a user's
// words.  Written before the quit request is sent.
void NoteQuit(pid_t daemon, const std::string& by);
// What NoteQuit recorded for the daemon `daemon`; empty when nothing was recorded for it (it
// was killed, say, or quit by a program that does not record itself).
std::string QuitNoteFor(pid_t daemon);

class Client {
 public:
  Client();
  ~Client();

  // Connects to the daemon channel (starting the daemon first when startDaemon and it does not
  // run); 0 when connected.  Every wait of this client (the connection, each call) is cut
  // short, with kWaitStopped, once `stop` says so (set before Connect).
  int Connect(bool startDaemon, std::chrono::milliseconds wait = kDefaultWait);
  void StopWaitingWhen(StopWaiting stop) { m_stop = std::move(stop); }
  // Connects to the shell channel; 0 when connected.
  int ConnectShell(std::chrono::milliseconds wait = kDefaultWait);
  // Where notifications go (before Connect).
  void OnNotification(NotificationHandler handler) { m_handler = std::move(handler); }
  // Where the count of notices the daemon dropped while this end was not reading goes, on the
  // reply thread in its place among the notifications.
  void OnNoticesMissed(const std::function<void(uint64_t missed)>& handler) {
    Mgr()->SubscribeOnNoticesMissed(handler);
  }
  // Asks the daemon's state without waiting: `done` gets the answer on the reply thread (where a
  // notification handler may ask it).
  void AskState(std::function<void(const ipc::CSyncStateGetRsp&)> done) {
    Mgr()->Member<SyncStateCmd>()(
        ipc::CSyncStateGetReq(),
        [done](const ipc::CSyncStateGetReq&, const ipc::CSyncStateGetRsp& rsp) { done(rsp); });
  }
  // True while a daemon holds its instance event.
  bool DaemonRuns();
  // True while the daemon channel's connection is open.
  bool Connected() { return Mgr()->GetConnectionCount() > 0; }

  boost::shared_ptr<VurUrar::CIpcTavlenDaemonClientMgr> Mgr() { return m_proxy->GetCmdMgr(); }
  boost::shared_ptr<CShellClientMgr> Shell() { return m_shell; }

  template <typename Cmd, typename Req>
  RspOf<Cmd> Call(Cmd& cmd, const Req& req, std::chrono::milliseconds wait = kDefaultWait) {
    return CallAndWait(cmd, req, wait, m_stop);
  }

 private:
  VurUrar::CThreadDefault m_replyThread{"tavlenctl-replies"};
  std::unique_ptr<VurUrar::CIpcTavlenDaemonClientProxy> m_proxy;
  boost::shared_ptr<CShellClientMgr> m_shell;
  NotificationHandler m_handler;
  StopWaiting m_stop;
};

}  // namespace tavlenctl
