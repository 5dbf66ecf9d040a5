/*
 * Keeps commands alive while they run, builds the command for an incoming request, and carries out
 * both ends of an IPC exchange. A served request is looked up by command id, takes over or copies
 * the body, runs its action, and replies under the request's sequence number once it is completed
 * with a code. A sent request registers for its reply before sending, and the reply comes back as
 * a task on the delivery loop. An m_ended flag on each side lets only the first ending count.
 */
#include "platform/ipc/IpcCommand.h"

#include <boost/weak_ptr.hpp>
#include <cassert>
#include <unordered_map>

#include "platform/ipc/IpcFrame.h"
#include "platform/ipc/IpcManager.h"

namespace VurUrar {

// ---- CIPCCommandMgrBase -------------------------------------------------------------

struct CIPCCommandMgrBase::State {
  std::mutex lock;
  std::unordered_map<CCommand*, boost::shared_ptr<CCommand>> running;
};

CIPCCommandMgrBase::CIPCCommandMgrBase() : m_state(std::make_shared<State>()) {}

CIPCCommandMgrBase::~CIPCCommandMgrBase() { Clear(); }

void CIPCCommandMgrBase::Execute(const boost::shared_ptr<CCommand>& command) {
  if (!command) return;
  // A command's end is posted to the loop of the thread that completes it.
  assert(CMessageLoop::Current() != nullptr);
  {
    std::lock_guard<std::mutex> g(m_state->lock);
    m_state->running.emplace(command.get(), command);
  }
  // The subscriber holds the state weakly, so an end that arrives after the manager is gone does
  // nothing. The raw pointer serves only as a map key; a shared one in the command's own
  // subscriber would keep the command alive.
  std::weak_ptr<State> state = m_state;
  CCommand* raw = command.get();
  // The end is raised by a task that holds the command, so letting go of it here is safe.
  command->SubscribeOnEnd(
      [state, raw](CDiskExecutable*) {
        std::shared_ptr<State> s = state.lock();
        if (!s) return;
        boost::shared_ptr<CCommand> keep;  // let go outside the lock
        std::lock_guard<std::mutex> g(s->lock);
        auto it = s->running.find(raw);
        if (it == s->running.end()) return;
        keep.swap(it->second);
        s->running.erase(it);
      },
      0);
  // Runs last: a command may end within Execute, and its end must find both the map entry and the
  // subscriber in place.
  command->Execute();
}

size_t CIPCCommandMgrBase::RunningCount() const {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_state->running.size();
}

void CIPCCommandMgrBase::Clear() {
  // Declared before the guard, so it is destroyed after the unlock: a command destructor that
  // calls back into the manager then cannot deadlock.
  std::unordered_map<CCommand*, boost::shared_ptr<CCommand>> drop;
  std::lock_guard<std::mutex> g(m_state->lock);
  drop.swap(m_state->running);
}

namespace TavLenIPC {

// ---- CCommandFactoryBase ------------------------------------------------------------

CCommandFactoryBase::CCommandFactoryBase() = default;
CCommandFactoryBase::~CCommandFactoryBase() = default;

int CCommandFactoryBase::RegisterCmd(unsigned int cmdId,
                                     const boost::shared_ptr<CCmdCreatorBase>& creator) {
  std::lock_guard<std::mutex> g(m_lock);
  m_creators[cmdId] = creator;
  return 0;
}

boost::shared_ptr<CCommand> CCommandFactoryBase::GetFlowCmdByCmdid(const PBReplySlot& reply,
                                                                   const ipc::MsgHead& head,
                                                                   const ipc::MsgBody& body) {
  boost::shared_ptr<CCmdCreatorBase> creator;
  {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_creators.find(head.cmd());
    if (it == m_creators.end()) return boost::shared_ptr<CCommand>();
    // Copying the pointer out lets Create run without the lock, and a replacement by RegisterCmd
    // cannot destroy the creator midway.
    creator = it->second;
  }
  return creator ? creator->Create(reply, head, body) : boost::shared_ptr<CCommand>();
}

// ---- ServedRequestBody --------------------------------------------------------------

namespace {
thread_local ipc::MsgBody* t_servedBody = nullptr;
}  // namespace

// Scopes nest: each remembers the body that was current and its destructor puts that back, so
// serving a request inside another leaves the outer one as it was. They must end in reverse order,
// on the thread that opened them.
ServedRequestBody::ServedRequestBody(ipc::MsgBody* body) : m_previous(t_servedBody) {
  t_servedBody = body;
}

ServedRequestBody::~ServedRequestBody() { t_servedBody = m_previous; }

bool ServedRequestBody::Take(const ipc::MsgBody& body, ipc::MsgBody* to) {
  // Compared by address, so a copy with equal contents is not taken. Clearing the pointer
  // afterwards makes a second Take of the same body return false.
  if (t_servedBody == nullptr || t_servedBody != &body) return false;
  to->Swap(t_servedBody);
  t_servedBody = nullptr;
  return true;
}

// ---- CIPCServerCommandPBBase --------------------------------------------------------

CIPCServerCommandPBBase::CIPCServerCommandPBBase(const PBReplySlot& reply, const ipc::MsgHead& head,
                                                 const ipc::MsgBody& body, const std::wstring& name)
    : CCommand(name, head.notify()), m_reply(reply), m_reqHead(head) {
  if (!ServedRequestBody::Take(body, &m_reqBody)) m_reqBody = body;
  m_commandId = head.cmd();
}

CIPCServerCommandPBBase::~CIPCServerCommandPBBase() = default;

void CIPCServerCommandPBBase::ExecuteInternal() {
  UnpackRequest(m_reqBody);
  RunAction();
}

void CIPCServerCommandPBBase::OnComplete(int code) {
  if (m_ended) return;
  // Set before PackResponse, so a completion raised from inside it returns at once instead of
  // replying twice.
  m_ended = true;
  ipc::MsgHead head;
  head.set_seq(m_reqHead.seq());
  head.set_cmd(m_reqHead.cmd());
  head.set_type(ipc::MsgHead::RspMsg);
  head.set_retcode(code);
  ipc::MsgBody body;
  PackResponse(&head, &body);
  if (!m_reqHead.notify()) m_reply(ipcframe::EncodeMessage(head, body));
  m_commandCode = code;
  CCommand::OnComplete();
}

// ---- CIPCClientCommandPBBase --------------------------------------------------------

// Carries a reply (or the loss of the connection) from the channel's thread to the loop where
// the command finishes.
class CIPCClientCommandPBBase::ReplyTask : public CTask {
 public:
  ReplyTask(const boost::weak_ptr<CDiskExecutable>& command, int code, const ipc::MsgHead& head,
            const ipc::MsgBody& body)
      : m_command(command), m_code(code), m_head(head), m_body(body) {}
  void Run() override {
    // The lock keeps the command alive through OnReply; if the command has already gone, the reply
    // is dropped. The cast holds because only CIPCClientCommandPBBase::ExecuteInternal creates
    // this task, with a pointer to itself.
    boost::shared_ptr<CDiskExecutable> exe = m_command.lock();
    if (exe) static_cast<CIPCClientCommandPBBase*>(exe.get())->OnReply(m_code, m_head, m_body);
  }

 private:
  boost::weak_ptr<CDiskExecutable> m_command;
  int m_code;
  ipc::MsgHead m_head;
  ipc::MsgBody m_body;
};

CIPCClientCommandPBBase::CIPCClientCommandPBBase(ipc::Cmd cmdId, bool oneWay,
                                                 const std::wstring& name)
    : CCommand(name, oneWay), m_cmdId(cmdId), m_oneWay(oneWay) {
  m_commandId = static_cast<uint32_t>(cmdId);
  // A one-way command ends within Execute and is let go at once, so its delayed progress
  // notification could never find it: posting one cost each notice the daemon sends a timed
  // task and a wake-up of the channel's thread three seconds later.
  if (oneWay) MuteDelayedNotify();
}

CIPCClientCommandPBBase::~CIPCClientCommandPBBase() = default;

void CIPCClientCommandPBBase::ExecuteInternal() {
  CIpcMgrBase* mgr = GetChannelMgr();
  ipc::MsgHead head;
  head.set_seq(mgr ? mgr->NextSeq() : 0);
  head.set_type(ipc::MsgHead::ReqMsg);
  head.set_cmd(static_cast<uint32_t>(m_cmdId));
  head.set_notify(m_oneWay);
  ipc::MsgBody body;
  PackRequest(&body);
  bool awaits = mgr != nullptr && !m_oneWay;
  if (awaits) {
    // Through the inbox, so that a reply keeps its place among the requests that came before it.
    std::shared_ptr<CMessageLoop> loop = mgr->GetDeliveryLoop();
    std::shared_ptr<CIpcInbox> inbox = mgr->GetInbox();
    boost::weak_ptr<CDiskExecutable> self = weak_from_this();
    // Registered before sending, since the reply may arrive on the channel's thread before
    // SendRequest returns.
    mgr->AwaitReply(head.seq(),
                    [loop, inbox, self](int code, const ipc::MsgHead& h, const ipc::MsgBody& b) {
                      inbox->Post(loop, 0, new ReplyTask(self, code, h, b));
                    });
  }
  if (SendRequest(ipcframe::EncodeMessage(head, body)) != 0) {
    if (awaits) mgr->ForgetReply(head.seq());
    Finish(m_oneWay ? 0 : kSendFailed);
    return;
  }
  if (!awaits) Finish(0);
}

// The code tells how delivery went, not what the server answered: with 0, the server's own retcode
// is left in head for UnpackResponse. The m_ended test comes first so that a late reply cannot
// touch a finished command.
void CIPCClientCommandPBBase::OnReply(int code, const ipc::MsgHead& head,
                                      const ipc::MsgBody& body) {
  if (m_ended) return;
  if (code == 0) {
    UnpackResponse(head, body);
  } else {
    OnChannelLost();
  }
  Finish(code);
}

void CIPCClientCommandPBBase::Finish(int code) {
  if (m_ended) return;
  m_ended = true;
  m_commandCode = code;
  OnComplete();
}

}  // namespace TavLenIPC
}  // namespace VurUrar
