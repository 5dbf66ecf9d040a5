// The delegate's construction, teardown, the re-posting of incoming requests onto the UI loop and
// the UI work it carries there.
#include "TavlenFrontend/delegate/DiskDelegate.h"

#include <sys/stat.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "TavlenFrontend/delegate/CommandFactories.h"
#include "TavlenFrontend/delegate/ProgressCoalescing.h"
#include "TavlenFrontend/runtime/TavlenMirrorUi.h"
#include "base/DiskUtilFile.h"
#include "common/DiskLog.h"
#include "ipc/IpcChannels.h"
#include "platform/ipc/IpcFrame.h"

namespace VurUrar {
namespace GUI {

using boost::placeholders::_1;
using boost::placeholders::_2;
using boost::placeholders::_3;

namespace {

// A file or folder of this name in the product's data folder turns the IPC trace log on.
const char kTraceMarker[] = "ShowSyncWnd";

bool TraceMarkerExists() {
  std::string folder = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, false);
  if (folder.empty()) return false;
  struct stat st;
  return stat((folder + "/" + kTraceMarker).c_str(), &st) == 0;
}

}  // namespace

// ---- nested tasks ---------------------------------------------------------------------------

class CDiskDelegate::CommonCommandTask : public CTask {
 public:
  explicit CommonCommandTask(const boost::shared_ptr<CCommonCommand>& command)
      : m_command(command) {}
  void Run() override {
    if (m_command) m_command->CallDoAction(m_command.get());
  }

 private:
  boost::shared_ptr<CCommonCommand> m_command;
};

// What the channel gets for a request that is served on the UI loop: it takes the request as
// served (so it does not answer it as unknown) and ends at once without replying; the command
// built on the UI loop answers.
class CDeferredRequest : public CCommand {
 protected:
  void ExecuteInternal() override { CDiskExecutable::OnComplete(0); }
};

// The answer to a request that no command serves, as the channel gives it.
void ReplyNotServed(const PBReplySlot& reply, const ipc::MsgHead& head) {
  if (head.notify()) return;
  ipc::MsgHead answer;
  answer.set_seq(head.seq());
  answer.set_cmd(head.cmd());
  answer.set_type(ipc::MsgHead::RspMsg);
  answer.set_retcode(TavLenIPC::kNotServed);
  reply(ipcframe::EncodeMessage(answer, ipc::MsgBody()));
}

// Carries a request that arrived off the UI loop onto it.  The command built there is handed to
// the executor of the channel it came from, so it is served as if it had been returned at once.
class CDiskDelegate::CallPBReqCallBackTask : public CTask {
 public:
  typedef boost::signals2::signal<boost::shared_ptr<CCommand>(
      const PBReplySlot&, const ipc::MsgHead&, const ipc::MsgBody&)>
      Signal;

  CallPBReqCallBackTask(bool uiChannel, const PBReplySlot& reply, const ipc::MsgHead& head,
                        const ipc::MsgBody& body)
      : m_uiChannel(uiChannel), m_reply(reply), m_head(head), m_body(body) {}

  Signal m_signal;

  void Run() override {
    boost::optional<boost::shared_ptr<CCommand>> command = m_signal(m_reply, m_head, m_body);
    if (!command) return;  // the delegate is gone
    if (!*command) {
      ReplyNotServed(m_reply, m_head);
      return;
    }
    CIpcMgrBase* mgr = nullptr;
    if (m_uiChannel) {
      if (CIpcServerProxy* proxy = CIpcServerProxy::GetSingletonPtr())
        mgr = proxy->GetCmdMgr().get();
    } else {
      mgr = CIpcTavlenDaemonClientMgr::GetSingletonPtr();
    }
    if (mgr != nullptr) mgr->GetCommandMgr()->Execute(*command);
  }

 private:
  bool m_uiChannel;
  PBReplySlot m_reply;
  ipc::MsgHead m_head;
  ipc::MsgBody m_body;
};

// ---- construction and teardown --------------------------------------------------------------

CDiskDelegate::CDiskDelegate(CMessageLoopUI* uiLoop) : m_uiLoop(uiLoop) {
  m_traceSwitch = TraceMarkerExists() ? 1 : 0;
  if (CIpcServerProxy* server = CIpcServerProxy::GetSingletonPtr()) {
    if (m_traceSwitch)
      m_traceConnection = server->SubscribeOnLogCallback(
          boost::bind(&CDiskDelegate::OnLogSendIPCCmd, this, _1, _2, _3),
          0);
    server->SubscribeOnPBReqCallBack(
        boost::bind(&CDiskDelegate::OnServerPBReqCallBack, this, _1, _2, _3));
  }
  if (CIpcTavlenDaemonClientProxy* client = CIpcTavlenDaemonClientProxy::GetSingletonPtr()) {
    client->SubscribeOnPBReqCallBack(
        boost::bind(&CDiskDelegate::OnClientPBReqCallBack, this, _1, _2, _3));
    // A daemon that quits or dies is started again while the UI runs.
    client->GetCmdMgr()->SetRestartServer(true);
    // A burst of progress never queues the UI's other work behind it.
    client->GetCmdMgr()->SetLatestWinsRule(&ProgressCoalescingKey);
    // Told that it missed notices while the UI did not read, the link asks the daemon's state.
    m_noticesMissed = client->GetCmdMgr()->SubscribeOnNoticesMissed(
        [this](uint64_t missed) { OnNoticesMissed(missed); });
  }
  if (CTavlenFrontendCommandFactory1::GetSingletonPtr() == nullptr)
    m_factory1 = std::make_shared<CTavlenFrontendCommandFactory1>();
  if (CTavlenFrontendCommandFactory2::GetSingletonPtr() == nullptr)
    m_factory2 = std::make_shared<CTavlenFrontendCommandFactory2>();
  if (CTavlenMirror::GetSingletonPtr() == nullptr) new CTavlenMirror(0);

  SubscribeOnNotifySyncTaskBegin(
      boost::bind(&CDiskDelegate::OnNotifySyncTaskBegin, this, _1),
      0);
  SubscribeOnNotifySyncTaskEnd(
      boost::bind(&CDiskDelegate::OnNotifySyncTaskEnd, this, _1),
      0);
  SubscribeOnNotifySyncStart(
      boost::bind(&CDiskDelegate::OnNotifySyncStart, this, _1),
      0);
  SubscribeOnNotifySyncStop(
      boost::bind(&CDiskDelegate::OnNotifySyncStop, this, _1),
      0);
  SubscribeOnNotifySyncInterrupt(
      boost::bind(&CDiskDelegate::OnNotifySyncInterrupt, this, _1),
      0);
  SubscribeOnNotifySubDirInfo(
      boost::bind(&CDiskDelegate::OnControlNotifySubDirInfo, this, _1),
      0);
  // The daemon's balloon of a start that set files aside says what its state's line on the kept
  // files says then (SayKeptFiles).
  SubscribeOnNotifyShowBubbleTip(
      [this](const ipc::CNotifyShowBubbleTipReq& tip) {
        if (m_balloonsSaid.size() == kBalloonsRemembered) m_balloonsSaid.pop_front();
        m_balloonsSaid.push_back(tip.info);
      },
      -1);
  // The daemon was given a folder (by this process, or by another start): which one is asked.
  SubscribeOnNotifySyncState(
      [this](const ipc::CNotifySyncStateReq& req) {
        if (req.sync_state == kFolderGivenState) SyncStateGet();
      },
      -1);
}

CDiskDelegate::~CDiskDelegate() {
  m_traceConnection.disconnect();
  // The UI is going: a daemon that ends now stays ended.
  if (CIpcTavlenDaemonClientProxy* client = CIpcTavlenDaemonClientProxy::GetSingletonPtr())
    client->GetCmdMgr()->StopReconnect();
  delete CTavlenMirror::GetSingletonPtr();
  if (m_aliveEvent != nullptr) {
    CloseHandle(m_aliveEvent);
    m_aliveEvent = nullptr;
  }
}

// ---- requests that reach the UI -------------------------------------------------------------

boost::shared_ptr<CCommand> CDiskDelegate::OnServerPBReqCallBack(const PBReplySlot& reply,
                                                                 const ipc::MsgHead& head,
                                                                 const ipc::MsgBody& body) {
  return ServeOnUiLoop(true, reply, head, body);
}

boost::shared_ptr<CCommand> CDiskDelegate::OnClientPBReqCallBack(const PBReplySlot& reply,
                                                                 const ipc::MsgHead& head,
                                                                 const ipc::MsgBody& body) {
  return ServeOnUiLoop(false, reply, head, body);
}

boost::shared_ptr<CCommand> CDiskDelegate::ServeOnUiLoop(bool uiChannel, const PBReplySlot& reply,
                                                         const ipc::MsgHead& head,
                                                         const ipc::MsgBody& body) {
  if (CMessageLoop::Current() == m_uiLoop && m_uiLoop != nullptr) {
    TavLenIPC::CCommandFactoryBase* factory =
        uiChannel ? static_cast<TavLenIPC::CCommandFactoryBase*>(
                        CTavlenFrontendCommandFactory1::GetSingletonPtr())
                  : static_cast<TavLenIPC::CCommandFactoryBase*>(
                        CTavlenFrontendCommandFactory2::GetSingletonPtr());
    if (factory == nullptr) return boost::shared_ptr<CCommand>();
    return factory->GetFlowCmdByCmdid(reply, head, body);
  }
  if (m_uiLoop == nullptr) return boost::shared_ptr<CCommand>();
  auto* task = new CallPBReqCallBackTask(uiChannel, reply, head, body);
  task->m_signal.connect(boost::bind(
      uiChannel ? &CDiskDelegate::OnServerPBReqCallBack : &CDiskDelegate::OnClientPBReqCallBack,
      this, _1, _2, _3));
  m_uiLoop->PostTask(task, 0);
  return boost::make_shared<CDeferredRequest>();
}

void CDiskDelegate::OnLogSendIPCCmd(const CZentStringW& text, int, int command) {
  if (!m_traceSwitch) return;
  const CZentStringW& name = m_commandNames[command];
  TAVLOG(2, L"IPC_JSON_LOG", L"NotifyConnectedExe(同步盘发送IPC命令):%ls,json data is:\r\n%ls",
         name.GetString(), text.GetString());
}

void CDiskDelegate::ConnectComplete(int result) { m_ConnectComplete(result); }

void CDiskDelegate::OnUICommand(const boost::shared_ptr<CCommonCommand>& command) {
  if (m_uiLoop != nullptr) m_uiLoop->PostTask(new CommonCommandTask(command), 0);
}

}  // namespace GUI
}  // namespace VurUrar
