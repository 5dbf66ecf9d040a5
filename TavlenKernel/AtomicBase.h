#pragma once
// The server command framework: an atomic is one server request and its reply, a command runs
// its atomics one after another, and the command manager runs commands on the service thread,
// at most kMaxRunningCommands at once.
//
//   CAtomicBase::Execute     request head + build_req_body_pkg -> request object -> Send
//   CAtomicBase::OnComplete  status, text, reply envelope -> parse_rsp_body_pkg -> end
//   CServerCommandMgr        keeps each running command alive until its end signal; a command
//                            handed over while kMaxRunningCommands run waits in a queue and
//                            starts, in order, as running ones end
//
// Everything here runs on the service thread ("TavlenKernel"); the network manager delivers
// each completion to the loop of the thread that made the request, which is that thread.
//
// Outcomes: every atomic ends exactly once.  No network manager: it ends with
// kKernelErrNotStarted.  A reply whose bytes do not parse as an envelope (unlike one that only
// lacks required fields, which is read as far as it goes) is read as an empty envelope with
// result kKernelErrBadReply.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>

#include "TavlenKernel/kernel_export.h"
#include "common/Command.h"

namespace tavlen {
class MsgBody;
}
namespace OmbrixNet {
class CProtocol;
}

namespace VurUrar {

// Result codes of the server command library (texts: the configuration centre's table).
enum : int32_t {
  kKernelErrNotStarted = 510005,  // no service to send through (before Startup, no network manager)
  kKernelErrBadReply = 510007,    // the reply's bytes are not an envelope
};

constexpr int kMaxRunningCommands = 8;

// The text of one of the codes above, as the UI shows it (empty without a configuration centre).
TAVLEN_KERNEL_EXPORT std::string KernelErrorText(int32_t code);

class TAVLEN_KERNEL_EXPORT CAtomicBase : public CDiskExecutable {
 public:
  CAtomicBase(const std::wstring& name, uint32_t commandId);
  ~CAtomicBase() override;

  void Execute() override;

  virtual int build_req_body_pkg(tavlen::MsgBody& body) = 0;
  virtual int parse_rsp_body_pkg(tavlen::MsgBody& body) = 0;

 protected:
  void OnComplete(std::shared_ptr<OmbrixNet::CProtocol> protocol);
  using CDiskExecutable::OnComplete;

 private:
  // Ends the atomic without a reply, as a failed request would.
  void EndWithoutReply(int32_t code);
};

class TAVLEN_KERNEL_EXPORT CCommandBase : public CCommand {
 public:
  explicit CCommandBase(const std::wstring& name = std::wstring());
  ~CCommandBase() override;
};

class TAVLEN_KERNEL_EXPORT CServerCommandMgr {
 public:
  CServerCommandMgr();
  ~CServerCommandMgr();
  CServerCommandMgr(const CServerCommandMgr&) = delete;
  CServerCommandMgr& operator=(const CServerCommandMgr&) = delete;

  static CServerCommandMgr* GetInstance();

  // Starts the command, or queues it while kMaxRunningCommands run.  A command already running
  // or waiting is not taken twice.
  void Execute(boost::shared_ptr<CCommand> command);

  int RunningCount() const { return m_running; }
  size_t WaitingCount() const { return m_waiting.size(); }

 private:
  int AddCommand(boost::shared_ptr<CCommand> command);
  void RemoveCommand(uint64_t index);
  void OnCommandEnd(CDiskExecutable* executable);
  void Start(const boost::shared_ptr<CCommand>& command);
  bool IsWaiting(uint64_t index) const;
  void CheckThread() const;

  std::map<uint64_t, boost::shared_ptr<CCommand>> m_commands;
  int m_running = 0;
  std::deque<boost::shared_ptr<CCommand>> m_waiting;
  std::thread::id m_thread;

  static CServerCommandMgr* ms_instance;
};

// The name the service object's neighbours use for the manager.
typedef CServerCommandMgr CCommandMgr;

}  // namespace VurUrar
