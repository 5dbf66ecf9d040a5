// The request handler of the daemon and shell channels.  Every request is served on the main
// loop: one delivered there gets its command from the factory at once; one delivered on another
// thread is carried to the main loop in a CallPBReqCallBackTask and served there, its command
// run by the facade's own executor, while the channel gets a stand-in command that ends at once
// without answering (the real command answers through the same reply slot).
#include "common/DiskLog.h"
#include "ipc/IpcChannels.h"
#include "service/CommandFactory.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

namespace {

// Stands for a request that is being served on the main loop: the channel runs it, it ends at
// once, and it does not reply (the reply comes from the command made on the main loop).
class CRepostedRequestCommand : public CCommand {
 protected:
  void ExecuteInternal() override { OnComplete(); }
};

CTavlenMirrorCommandFactory* Factory(const boost::shared_ptr<CTavlenMirrorCommandFactory>& own) {
  return own ? own.get() : CTavlenMirrorCommandFactory::GetSingletonPtr();
}

}  // namespace

class CTavlenMirror::CallPBReqCallBackTask : public CTask {
 public:
  typedef boost::signals2::signal<CommandPtr(PBReplySlot, const ipc::MsgHead&, const ipc::MsgBody&)>
      CallbackSignal;

  CallPBReqCallBackTask(PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body,
                        CIPCCommandMgrBase* executor)
      : reply_(std::move(reply)), head_(head), body_(body), executor_(executor) {}

  boost::signals2::connection Connect(
      const CallbackSignal::slot_type& slot,
      boost::signals2::connect_position at = boost::signals2::at_back) {
    return signal_.connect(slot, at);
  }

  void Run() override {
    boost::optional<CommandPtr> command = signal_(reply_, head_, body_);
    // Run, so that the requester gets its answer.
    if (command && *command && executor_) executor_->Execute(*command);
  }

 private:
  CallbackSignal signal_;
  PBReplySlot reply_;
  ipc::MsgHead head_;
  ipc::MsgBody body_;
  CIPCCommandMgrBase* executor_;
};

void CTavlenMirror::BindTavlenDaemonServerOnPBReqCallBack() {
  CIpcTavlenDaemonServerProxy* proxy = CIpcTavlenDaemonServerProxy::GetSingletonPtr();
  if (!proxy) return;
  daemonReqConnection.disconnect();
  boost::shared_ptr<CTavlenMirror> self = shared_from_this();
  daemonReqConnection = proxy->SubscribeOnPBReqCallBack(
      [self](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
        return self->OnDaemonServerPBReqCallBack(reply, head, body);
      });
}

void CTavlenMirror::BindTavlenDaemonShellServerOnPBReqCallBack() {
  CIpcTavlenDaemonShellServerProxy* proxy = CIpcTavlenDaemonShellServerProxy::GetSingletonPtr();
  if (!proxy) return;
  shellReqConnection.disconnect();
  boost::shared_ptr<CTavlenMirror> self = shared_from_this();
  shellReqConnection = proxy->SubscribeOnPBReqCallBack(
      [self](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
        return self->OnDaemonShellServerPBReqCallBack(reply, head, body);
      });
}

CTavlenMirror::CommandPtr CTavlenMirror::OnDaemonServerPBReqCallBack(PBReplySlot reply,
                                                                     const ipc::MsgHead& head,
                                                                     const ipc::MsgBody& body) {
  return OnPBReqCallBack(reply, head, body);
}

CTavlenMirror::CommandPtr CTavlenMirror::OnDaemonShellServerPBReqCallBack(
    PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
  return OnPBReqCallBack(reply, head, body);
}

CTavlenMirror::CommandPtr CTavlenMirror::OnPBReqCallBack(PBReplySlot reply,
                                                         const ipc::MsgHead& head,
                                                         const ipc::MsgBody& body) {
  CTavlenMirrorCommandFactory* factory = Factory(commandFactory);
  if (!factory) return CommandPtr();
  if (OnMainLoop()) return factory->GetFlowCmdByCmdid(reply, head, body);
  if (!mainLoop) return CommandPtr();
  // Only ids this service serves are taken over; the others stay for the channel's other
  // subscribers.
  if (!CTavlenMirrorCommandFactory::Serves(head.cmd())) return CommandPtr();
  CallPBReqCallBackTask* task =
      new CallPBReqCallBackTask(reply, head, body, repostedCommands.get());
  boost::shared_ptr<CTavlenMirror> self = shared_from_this();
  task->Connect([self](PBReplySlot r, const ipc::MsgHead& h, const ipc::MsgBody& b) {
    return self->OnPBReqCallBack(r, h, b);
  });
  mainLoop->PostTask(task, 0);
  return boost::shared_ptr<CCommand>(new CRepostedRequestCommand);
}

}  // namespace VurUrar
