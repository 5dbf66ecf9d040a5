/*
 * Sends single requests to the service and limits how many commands run at once.
 * CAtomicBase::Execute wraps what build_req_body_pkg fills in into an envelope and sends it; the
 * completion goes through parse_rsp_body_pkg, whose return value becomes the final result handed
 * to CDiskExecutable::OnComplete. CServerCommandMgr starts commands until m_running reaches
 * kMaxRunningCommands, queues later ones in order of arrival, and starts them from OnCommandEnd as
 * others finish.
 */
#include "TavlenKernel/AtomicBase.h"

#include <algorithm>
#include <cassert>

#include <boost/bind/bind.hpp>

#include "TavlenWire/WireLog.h"
#include "TavlenWire/OmbrixNetMgr.h"
#include "TavlenWire/Protocol.h"
#include "base/DiskUtilString.h"
#include "common/ConfigCenter.h"
#include "tavlen_common_message.pb.h"

namespace VurUrar {

namespace {

const char kModule[] = "TavlenKernel";

// Device identity of every request head.
void FillHead(tavlen::ExtReqHead* head) {
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  // Without a config centre the head stays unfilled and the request still goes out.
  if (!centre) return;
  std::string device = DiskUtil::Utf8FromWS(centre->GetDeviceID());
  head->set_device_mac(device);
  head->set_device_id(device);
  head->set_localip(DiskUtil::Utf8FromWS(centre->GetActiveIp()));
  head->set_channel_id(static_cast<uint64_t>(centre->GetProviderId()));
}

}  // namespace

std::string KernelErrorText(int32_t code) {
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  std::wstring text;
  // An unknown code gives an empty text, so m_errMsg can be empty although the request failed.
  if (centre && centre->GetErrCodeInfo(code, text)) return DiskUtil::Utf8FromWS(text);
  return std::string();
}

// ---- CAtomicBase -------------------------------------------------------------------------

CAtomicBase::CAtomicBase(const std::wstring& name, uint32_t commandId)
    : CDiskExecutable(name, commandId) {}

CAtomicBase::~CAtomicBase() = default;

void CAtomicBase::Execute() {
  CDiskExecutable::Execute();
  OmbrixNet::COmbrixNetMgr* net = OmbrixNet::COmbrixNetMgr::GetSingletonPtr();
  if (!net) {
    EndWithoutReply(kKernelErrNotStarted);
    return;
  }
  std::string name = DiskUtil::Utf8FromWS(m_name);
  WIRELOG(2, kModule, "cmd:%u:%s begin", m_commandId, name.c_str());
  std::shared_ptr<OmbrixNet::CProtocol> protocol =
      net->CreateProtocol(static_cast<int>(m_commandId), 1);
  tavlen::MsgBody body;
  FillHead(body.mutable_reqmsg_body()->mutable_ext_req_head());
  int built = build_req_body_pkg(body);
  // Nothing has been sent yet, so the atomic ends here with the builder's code, and
  // parse_rsp_body_pkg is not called.
  if (built != 0) {
    CDiskExecutable::OnComplete(built);
    return;
  }
  // The partial form skips protobuf's check for required fields, so a body with some of them unset
  // is still serialized.
  protocol->SetReqMsgbody(body.SerializePartialAsString());
  // Bound to this trackable atomic: a completion after the atomic has gone reaches nobody.
  void (CAtomicBase::*handler)(std::shared_ptr<OmbrixNet::CProtocol>) = &CAtomicBase::OnComplete;
  // Subscribed before Send, so a completion that comes at once already has its handler.
  protocol->SubscribeOnComplete(boost::bind(handler, this, boost::placeholders::_1), 0);
  net->Send(protocol, "");
}

void CAtomicBase::OnComplete(std::shared_ptr<OmbrixNet::CProtocol> protocol) {
  if (!protocol) {
    EndWithoutReply(kKernelErrNotStarted);
    return;
  }
  int32_t status = protocol->GetRespStatus();
  std::string name = DiskUtil::Utf8FromWS(m_name);
  WIRELOG(2, kModule, "cmd:%u:%s end ret:%d", m_commandId, name.c_str(), status);
  m_result = status;
  if (status != 0) WIRELOG(1, kModule, "cmd:%u:%s end ret:%d", m_commandId, name.c_str(), status);
  m_errMsg = protocol->GetErrMsg();
  OnRetryComplete(m_result);
  tavlen::MsgBody body;
  // Partial: a reply may leave out required fields of messages nobody reads.  Bytes that are no
  // envelope at all fail the request instead of passing for an empty success.
  if (!body.ParsePartialFromString(protocol->GetRespMsgbody()) && status == 0) {
    WIRELOG(1, kModule, "cmd:%u:%s reply of %zu bytes does not parse", m_commandId, name.c_str(),
              protocol->GetRespMsgbody().size());
    // A failed parse can leave the fields read so far in the message; clearing them gives
    // parse_rsp_body_pkg an empty body.
    body.Clear();
    m_result = kKernelErrBadReply;
    m_errMsg = DiskUtil::Utf8ToWS(KernelErrorText(kKernelErrBadReply));
  }
  // Runs for failed requests too. m_result already holds the status or kKernelErrBadReply at this
  // point, and the return value replaces it.
  m_result = parse_rsp_body_pkg(body);
  CDiskExecutable::OnComplete(m_result);
}

// Ends a request that has no reply to read. The code and its text are stored first, so they are in
// place when parse_rsp_body_pkg gets the empty body; what that returns is the result reported.
void CAtomicBase::EndWithoutReply(int32_t code) {
  m_result = code;
  m_errMsg = DiskUtil::Utf8ToWS(KernelErrorText(code));
  tavlen::MsgBody empty;
  m_result = parse_rsp_body_pkg(empty);
  CDiskExecutable::OnComplete(m_result);
}

// ---- CCommandBase ------------------------------------------------------------------------

CCommandBase::CCommandBase(const std::wstring& name) : CCommand(name, false) {}

CCommandBase::~CCommandBase() = default;

// ---- CServerCommandMgr -------------------------------------------------------------------

CServerCommandMgr* CServerCommandMgr::ms_instance = nullptr;

CServerCommandMgr::CServerCommandMgr() : m_thread(std::this_thread::get_id()) {
  ms_instance = this;
}

// ms_instance is reset last, so a command destroyed by these clears can still reach the manager
// through GetInstance.
CServerCommandMgr::~CServerCommandMgr() {
  m_waiting.clear();
  m_commands.clear();
  ms_instance = nullptr;
}

CServerCommandMgr* CServerCommandMgr::GetInstance() { return ms_instance; }

// The maps, the queue and the counter have no lock: Execute and OnCommandEnd belong on the thread
// that constructed the manager. The assert disappears in builds with NDEBUG.
void CServerCommandMgr::CheckThread() const { assert(std::this_thread::get_id() == m_thread); }

void CServerCommandMgr::Execute(boost::shared_ptr<CCommand> command) {
  CheckThread();
  if (!command) return;
  if (m_running >= kMaxRunningCommands) {
    // A command whose index is already running or waiting is dropped here, so it cannot be queued
    // twice.
    if (m_commands.count(command->GetIndex()) == 0 && !IsWaiting(command->GetIndex()))
      m_waiting.push_back(command);
    return;
  }
  Start(command);
}

void CServerCommandMgr::Start(const boost::shared_ptr<CCommand>& command) {
  // The map's shared pointer keeps the command alive while it runs. An index already present is
  // refused, and the command is neither executed nor counted.
  if (!AddCommand(command)) return;
  command->SubscribeOnEnd(
      boost::bind(&CServerCommandMgr::OnCommandEnd, this, boost::placeholders::_1), 0);
  command->Execute();
  ++m_running;
}

bool CServerCommandMgr::IsWaiting(uint64_t index) const {
  for (const auto& c : m_waiting) {
    if (c->GetIndex() == index) return true;
  }
  return false;
}

int CServerCommandMgr::AddCommand(boost::shared_ptr<CCommand> command) {
  if (!command) return 0;
  return m_commands.emplace(command->GetIndex(), command).second ? 1 : 0;
}

void CServerCommandMgr::RemoveCommand(uint64_t index) { m_commands.erase(index); }

void CServerCommandMgr::OnCommandEnd(CDiskExecutable* executable) {
  CheckThread();
  CCommand* command = dynamic_cast<CCommand*>(executable);
  if (!command) return;
  // The completion task that fires this signal owns the command until the signal has finished.
  RemoveCommand(command->GetIndex());
  m_running = std::max(m_running - 1, 0);
  while (m_running < kMaxRunningCommands && !m_waiting.empty()) {
    boost::shared_ptr<CCommand> next = m_waiting.front();
    // Taken off the queue before Start, so an end signalled during the start cannot pick the same
    // command again; next keeps it alive meanwhile. If Start refuses it, m_running is unchanged
    // and the loop tries the one behind it.
    m_waiting.pop_front();
    Start(next);
  }
}

}  // namespace VurUrar
