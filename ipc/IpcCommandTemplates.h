#pragma once
// The IPC command templates that every program talking over a channel compiles.
//
// Serving a request (the daemon's sync and quit commands, the UI's notifications):
//
//   class CMyFactory : public TavLenIPC::CCommandFactoryBase {
//     CMyFactory() {
//       typedef TavLenIPC::CIPCRspCommand<ipc::CSyncStartReq, ipc::CSyncStartRsp, CMyAction> Cmd;
//       RegisterCmd(22212, boost::make_shared<TavLenIPC::CCmdCreator<Cmd>>());
//     }
//   };
//   // CMyAction::DoServerAction(cmd): read GetReq(), fill GetRsp(), then cmd->OnComplete(code)
//   // exactly once, at once or later on the same loop.
//
// Sending one (a member of a channel manager, ipc/IpcChannels.h):
//
//   mgr->m_cmdSyncStart(request, [](const ipc::CSyncStartReq&, const ipc::CSyncStartRsp& r) {...});
//   mgr->m_cmdQuit(ipc::CQuitReq());                                   // one-way
//
// A call copies the request once and posts a CMDTask to the manager's thread; there the IPC
// command is built around that copy and handed to the manager's executor; when a reply-form
// command ends, the end handler carries request and response to the manager's reply loop in a
// CMDUINotifyTask (or fires at once when the manager has none).  A one-way call has nobody to
// answer: it makes no reply signal, subscribes no end handler and posts nothing to the reply
// loop.  A reply-form call whose send fails, or whose connection goes before the
// reply, is answered with result -3 (TavLenIPC::kSendFailed).
//
// The structure converters are found by argument-dependent lookup through ipc::MsgBody, so an
// overload declared in namespace ipc anywhere before the point of use serves:
//
//   int ipc::UnpackReqBody(Req& req, const ipc::MsgBody& body);
//   int ipc::PackRspBody(const Rsp& rsp, ipc::MsgBody* body);
//   int ipc::PackReqBody(const Req& req, ipc::MsgBody* body);
//   int ipc::UnpackRspBody(Rsp& rsp, const ipc::MsgHead& head, const ipc::MsgBody& body);
#include <string>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "ipc/IpcStructs.h"
#include "platform/ipc/IpcCommand.h"
#include "platform/ipc/IpcManager.h"

namespace VurUrar {
namespace TavLenIPC {

class CServerActionBase {
 public:
  virtual ~CServerActionBase() = default;
  virtual int DoServerAction(CIPCServerCommandPBBase* command) = 0;
};

// One served request: unpacks Req, runs Action, packs Rsp into the reply.
template <typename Req, typename Rsp, typename Action>
class CIPCRspCommand : public CIPCServerCommandPBBase, public Action {
 public:
  CIPCRspCommand(const PBReplySlot& reply, const ipc::MsgHead& head, const ipc::MsgBody& body)
      : CIPCServerCommandPBBase(reply, head, body, std::wstring()) {}

  Req& GetReq() { return m_req; }
  Rsp& GetRsp() { return m_rsp; }

 protected:
  int UnpackRequest(const ipc::MsgBody& body) override { return UnpackReqBody(m_req, body); }
  int PackResponse(ipc::MsgHead* head, ipc::MsgBody* body) override {
    head->set_retmsg(::ipc::RspHeader<Rsp>::Message(m_rsp));
    body->mutable_rspmsg_body();
    return PackRspBody(m_rsp, body);
  }
  int RunAction() override {
    Action::DoServerAction(this);
    return 0;
  }

 private:
  Req m_req;
  Rsp m_rsp;
};

template <typename Cmd>
class CCmdCreator : public CCmdCreatorBase {
 public:
  boost::shared_ptr<CCommand> Create(const PBReplySlot& reply, const ipc::MsgHead& head,
                                     const ipc::MsgBody& body) override {
    boost::shared_ptr<Cmd> command(new Cmd(reply, head, body));
    command->SetNotify(head.notify());
    return command;
  }
};

// One sent request or notification.  Misc carries the request (misc.request), whether it is
// one-way (misc.oneWay) and whatever the sender's end handler needs; the command keeps the
// only copy of it.
template <typename Req, typename Rsp, typename Mgr, typename Misc>
class CIPCReqCommand : public CIPCClientCommandPBBase {
 public:
  CIPCReqCommand(ipc::Cmd cmdId, const boost::shared_ptr<Mgr>& mgr, Misc&& misc,
                 const std::wstring& name)
      : CIPCClientCommandPBBase(cmdId, misc.oneWay, name), m_mgr(mgr), m_misc(std::move(misc)) {}

  const boost::shared_ptr<Mgr>& GetMgr() const { return m_mgr; }
  const Req& GetReq() const { return m_misc.request; }
  Rsp& GetRsp() { return m_rsp; }
  const Misc& GetMisc() const { return m_misc; }

 protected:
  int PackRequest(ipc::MsgBody* body) override { return PackReqBody(m_misc.request, body); }
  int UnpackResponse(const ipc::MsgHead& head, const ipc::MsgBody& body) override {
    return UnpackRspBody(m_rsp, head, body);
  }
  int SendRequest(const std::string& message) override {
    if (!m_mgr) return 0;
    if (m_mgr->SendPB(message) != 0) return 0;
    if (!m_misc.oneWay) ::ipc::RspHeader<Rsp>::Code(m_rsp) = kSendFailed;
    return 1;
  }
  CIpcMgrBase* GetChannelMgr() override { return m_mgr.get(); }
  void OnChannelLost() override {
    if (!m_misc.oneWay) ::ipc::RspHeader<Rsp>::Code(m_rsp) = kSendFailed;
  }

 private:
  boost::shared_ptr<Mgr> m_mgr;
  Rsp m_rsp;
  Misc m_misc;
};

// The command object of one id on one manager: IPCServerCMD on a serving end, IPCClientCMD on a
// client end.  They differ only in the end handler: a server-end command's non-zero result
// replaces the response's result code.
template <unsigned int Id, typename Req, typename Rsp, typename Mgr, bool ServerEnd>
class CIPCCmdObject {
 public:
  typedef Mgr ManagerType;
  typedef boost::signals2::signal<void(const Req&, const Rsp&)> ReplySignal;
  typedef typename ReplySignal::slot_type ReplySlot;

  struct CMDCallMiscCMD {
    Req request;
    boost::shared_ptr<ReplySignal> replySignal;  // null for a one-way call
    bool oneWay = false;
  };
  typedef CIPCReqCommand<Req, Rsp, Mgr, CMDCallMiscCMD> Command;

  class CMDTask : public CTask {
   public:
    CMDTask(CIPCCmdObject* owner, CMDCallMiscCMD&& misc)
        : m_owner(owner), m_misc(std::move(misc)) {}
    // Runs once: the call's request moves on into the command.
    void Run() override {
      if (m_owner) m_owner->RunCommand(std::move(m_misc));
    }

   private:
    CIPCCmdObject* m_owner;
    CMDCallMiscCMD m_misc;
  };

  class CMDUINotifyTask : public CTask {
   public:
    CMDUINotifyTask(const boost::shared_ptr<ReplySignal>& signal, const Req& request,
                    const Rsp& response)
        : m_signal(signal), m_request(request), m_response(response) {}
    void Run() override {
      if (m_signal) (*m_signal)(m_request, m_response);
    }

   private:
    boost::shared_ptr<ReplySignal> m_signal;
    Req m_request;
    Rsp m_response;
  };

  explicit CIPCCmdObject(Mgr* owner) : m_owner(owner) {}
  CIPCCmdObject(const CIPCCmdObject&) = delete;
  CIPCCmdObject& operator=(const CIPCCmdObject&) = delete;

  // One-way: nothing comes back.
  void operator()(const Req& request) {
    CMDCallMiscCMD misc;
    misc.request = request;
    misc.oneWay = true;
    Post(std::move(misc));
  }
  // onReply runs once, later, on the manager's reply loop.
  void operator()(const Req& request, const ReplySlot& onReply) {
    CMDCallMiscCMD misc;
    misc.request = request;
    misc.replySignal = boost::make_shared<ReplySignal>();
    misc.replySignal->connect(onReply);
    Post(std::move(misc));
  }

 private:
  void Post(CMDCallMiscCMD&& misc) {
    std::shared_ptr<CMessageLoop> loop = m_owner ? m_owner->GetMsgLoop() : nullptr;
    if (loop) loop->PostTask(new CMDTask(this, std::move(misc)), 0);
  }

  // On the manager's thread.
  void RunCommand(CMDCallMiscCMD&& misc) {
    if (!m_owner || !m_owner->GetCommandMgr()) return;
    boost::shared_ptr<Mgr> mgr = boost::static_pointer_cast<Mgr>(m_owner->weak_from_this().lock());
    if (!mgr) return;
    const bool answered = misc.replySignal != nullptr;
    boost::shared_ptr<Command> command(
        new Command(static_cast<ipc::Cmd>(Id), mgr, std::move(misc), std::wstring()));
    command->EnableReport(1);
    if (!answered && command->IsOneWay()) {
      // Sent (or dropped) within Execute and then done: nothing waits for its end, so the
      // executor need not keep it.
      command->Execute();
      return;
    }
    command->SubscribeOnEnd(
        boost::bind(&CIPCCmdObject::OnCMDComplete, this, boost::placeholders::_1), 0);
    mgr->GetCommandMgr()->Execute(command);
  }

  // Where the command ended.
  void OnCMDComplete(CDiskExecutable* executable) {
    // Subscribed only to commands of this object (a static cast also holds where each library
    // keeps its own copy of the type's identity).
    Command* command = static_cast<Command*>(executable);
    if (!command->GetMisc().replySignal) return;
    if (ServerEnd && executable->GetResult() != 0)
      ::ipc::RspHeader<Rsp>::Code(command->GetRsp()) = executable->GetResult();
    std::shared_ptr<CMessageLoop> loop =
        command->GetMgr() ? command->GetMgr()->GetReplyLoop() : nullptr;
    if (loop)
      loop->PostTask(
          new CMDUINotifyTask(command->GetMisc().replySignal, command->GetReq(), command->GetRsp()),
          0);
    else
      (*command->GetMisc().replySignal)(command->GetReq(), command->GetRsp());
  }

  Mgr* m_owner;
};

}  // namespace TavLenIPC

template <unsigned int Id, typename Req, typename Rsp>
using IPCServerCMD = TavLenIPC::CIPCCmdObject<Id, Req, Rsp, CIpcServerMgrBase, true>;
template <unsigned int Id, typename Req, typename Rsp>
using IPCClientCMD = TavLenIPC::CIPCCmdObject<Id, Req, Rsp, CIpcClientMgrBase, false>;

}  // namespace VurUrar
