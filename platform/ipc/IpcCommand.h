#pragma once
// Command support of the channel library: the executor that keeps commands alive while they
// run, the id-to-creator registry of a command factory, and the bases of the two kinds of IPC
// command.
//
//   served request   CIPCServerCommandPBBase   ExecuteInternal: unpack request, run action;
//                                              OnComplete(code): pack response, reply with code
//   sent request     CIPCClientCommandPBBase   ExecuteInternal: pack request, send; then, unless
//                                              one-way, unpack the reply; the command ends once
//
// The three steps of each kind are the derived template's (ipc/IpcCommandTemplates.h).  A sent
// command ends with 0 after a one-way send, with 0 after a reply (whose retcode the unpack step
// reads), and with kSendFailed (-3) when a reply-form request could not be sent or its
// connection went before the reply came.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "common/Command.h"
#include "ipc_common_message.pb.h"

namespace ipc {
// A command id (the extension number of its messages).  Any 32-bit id is a valid value.
enum Cmd : uint32_t {};
}  // namespace ipc

namespace VurUrar {

class CIpcMgrBase;

// Takes the serialised reply message (see platform/ipc/IpcFrame.h); non-zero when it was written.
typedef boost::signals2::slot<int(const std::string&)> PBReplySlot;

namespace TavLenIPC {

// Result of a reply-form request that could not be sent, or whose connection went before the
// reply came.
constexpr int kSendFailed = -3;
// retcode of the reply to a request that no subscriber served.
constexpr int kNotServed = -2;

}  // namespace TavLenIPC

// Runs commands and keeps each alive until it has ended.  Execute is called on a thread with a
// task loop (the command's end is posted to it).
class CIPCCommandMgrBase {
 public:
  CIPCCommandMgrBase();
  ~CIPCCommandMgrBase();
  CIPCCommandMgrBase(const CIPCCommandMgrBase&) = delete;
  CIPCCommandMgrBase& operator=(const CIPCCommandMgrBase&) = delete;

  void Execute(const boost::shared_ptr<CCommand>& command);
  size_t RunningCount() const;
  // Lets go of every command (at shutdown, when their loops no longer run).
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

namespace TavLenIPC {

class CCmdCreatorBase {
 public:
  virtual ~CCmdCreatorBase() = default;
  virtual boost::shared_ptr<CCommand> Create(const PBReplySlot& reply, const ipc::MsgHead& head,
                                             const ipc::MsgBody& body) = 0;
};

// Creators by command id.  A factory registers all its creators in its constructor.
class CCommandFactoryBase {
 public:
  CCommandFactoryBase();
  virtual ~CCommandFactoryBase();

  // A second creator for an id replaces the first.  Returns 0.
  int RegisterCmd(unsigned int cmdId, const boost::shared_ptr<CCmdCreatorBase>& creator);
  // The command that the creator of head.cmd() makes; empty when none is registered.
  boost::shared_ptr<CCommand> GetFlowCmdByCmdid(const PBReplySlot& reply, const ipc::MsgHead& head,
                                                const ipc::MsgBody& body);

 private:
  std::mutex m_lock;
  std::map<unsigned int, boost::shared_ptr<CCmdCreatorBase>> m_creators;
};

// The body of the request a channel manager is serving on this thread, which the first served
// command made from it takes over instead of copying (a request may hold megabytes).  Set by the
// manager around its request signal; whoever looks at that body after such a command was made
// finds it empty.
class ServedRequestBody {
 public:
  explicit ServedRequestBody(ipc::MsgBody* body);
  ~ServedRequestBody();
  ServedRequestBody(const ServedRequestBody&) = delete;
  ServedRequestBody& operator=(const ServedRequestBody&) = delete;
  // Moves `body` into *to when it is the one being served and nobody took it yet.
  static bool Take(const ipc::MsgBody& body, ipc::MsgBody* to);

 private:
  ipc::MsgBody* m_previous;
};

class CIPCServerCommandPBBase : public CCommand {
 public:
  enum { CMD_TYPE_IPC_SERVER = 2 };

  CIPCServerCommandPBBase(const PBReplySlot& reply, const ipc::MsgHead& head,
                          const ipc::MsgBody& body, const std::wstring& name);
  ~CIPCServerCommandPBBase() override;

  EN_CMD_TYPE GetType() override { return static_cast<EN_CMD_TYPE>(CMD_TYPE_IPC_SERVER); }
  uint64_t GetUniqueID() override { return m_uniqueId; }
  uint64_t GetLastUniqueID() override { return m_uniqueId; }

  // Ends the command: the response is packed and, unless the request was one-way, the reply
  // goes out with code as its retcode.  Only the first call counts.
  void OnComplete(int code) override;
  using CCommand::OnComplete;

  const ipc::MsgHead& GetRequestHead() const { return m_reqHead; }
  const ipc::MsgBody& GetRequestBody() const { return m_reqBody; }

 protected:
  void ExecuteInternal() override;

  virtual int UnpackRequest(const ipc::MsgBody& body) = 0;
  virtual int PackResponse(ipc::MsgHead* head, ipc::MsgBody* body) = 0;
  virtual int RunAction() = 0;

 private:
  PBReplySlot m_reply;
  ipc::MsgHead m_reqHead;
  ipc::MsgBody m_reqBody;
  bool m_ended = false;
};

class CIPCClientCommandPBBase : public CCommand {
 public:
  enum { CMD_TYPE_IPC_CLIENT = 3 };

  CIPCClientCommandPBBase(ipc::Cmd cmdId, bool oneWay, const std::wstring& name);
  ~CIPCClientCommandPBBase() override;

  EN_CMD_TYPE GetType() override { return static_cast<EN_CMD_TYPE>(CMD_TYPE_IPC_CLIENT); }
  ipc::Cmd GetCmdId() const { return m_cmdId; }
  bool IsOneWay() const { return m_oneWay; }

 protected:
  void ExecuteInternal() override;

  virtual int PackRequest(ipc::MsgBody* body) = 0;
  virtual int UnpackResponse(const ipc::MsgHead& head, const ipc::MsgBody& body) = 0;
  // 0 when sent (or nothing to send on), non-zero when the send failed.
  virtual int SendRequest(const std::string& message) = 0;
  // The channel that numbers the request and delivers its reply; null sends nothing.
  virtual CIpcMgrBase* GetChannelMgr() = 0;
  // The connection went before the reply came.
  virtual void OnChannelLost() {}

 private:
  class ReplyTask;
  void OnReply(int code, const ipc::MsgHead& head, const ipc::MsgBody& body);
  void Finish(int code);

  ipc::Cmd m_cmdId;
  bool m_oneWay;
  bool m_ended = false;
};

}  // namespace TavLenIPC
}  // namespace VurUrar
