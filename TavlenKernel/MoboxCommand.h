#pragma once
// The templated server commands.  The service object holds one MoboxCMD per server command id;
// a call carries a request structure and a slot, and the slot runs once, later, on the service
// object's owner loop (the daemon's main loop) with the request and the response:
//
//   kernel->m_cmd2204(tavlen::mobox::__tag_user_timestamp_get_req(),
//                     [](const Req& req, const Rsp& rsp) { if (rsp.retcode == 0) ... });
//
// The road of one call: operator() (any thread) posts a CMDTask to the service loop; there a
// CCommandMobox with one CAtomicMobox is handed to the command manager (AtomicBase.h); the atomic
// converts the request with BuildServerReqBody and the reply with ParseServerRspBody
// (ServerConverters.h); the command's end posts a CMDUINotifyTask with copies of request and
// response to the owner loop, which fires the slot.
//
// The outcome travels in the response: retcode 0 or the request's status (510004 timeout, ...;
// AtomicBase.h for the library's own codes) and retmsg its UTF-8 text.  A call that cannot run
// still ends once: with no service thread yet (before Startup) or no command manager its slot
// gets kKernelErrNotStarted on the owner loop; with no owner loop at all the slot runs at once,
// on the caller's thread, with that code.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "TavlenKernel/AtomicBase.h"
#include "TavlenKernel/ServerConverters.h"
#include "base/DiskUtilString.h"
#include "base/MessageLoop.h"

namespace VurUrar {

class CTavlenKernel;

// The two loops of the service object (TavlenKernel.cpp): the service thread's loop (empty until
// Startup) and the owner loop it was constructed with.
TAVLEN_KERNEL_EXPORT std::shared_ptr<CMessageLoop> KernelServiceLoop(CTavlenKernel* kernel);
TAVLEN_KERNEL_EXPORT std::shared_ptr<CMessageLoop> KernelOwnerLoop(CTavlenKernel* kernel);

// A response that tells the caller the call could not run.
template <typename Rsp>
Rsp FailedResponse(int32_t code) {
  Rsp rsp;
  rsp.retcode = code;
  rsp.retmsg = KernelErrorText(code);
  return rsp;
}

template <typename Req, typename Rsp>
class CAtomicMobox : public CAtomicBase {
 public:
  CAtomicMobox(uint32_t commandId, const Req& request, const std::wstring& name)
      : CAtomicBase(name, commandId), m_request(request) {}

  const Rsp& GetResponse() const { return m_response; }

  int build_req_body_pkg(tavlen::MsgBody& body) override {
    BuildRequest(body, HasServerReqBuilder<Req>());
    return 0;
  }

  // The status and text of the request go into the response before the converter fills the rest;
  // the atomic itself always ends with 0.
  int parse_rsp_body_pkg(tavlen::MsgBody& body) override {
    m_response.retcode = GetResult();
    m_response.retmsg = DiskUtil::Utf8FromWS(GetErrMsg());
    ParseResponse(body, HasServerRspParser<Rsp>());
    return 0;
  }

 private:
  void BuildRequest(tavlen::MsgBody& body, std::true_type) { BuildServerReqBody(body, m_request); }
  void BuildRequest(tavlen::MsgBody&, std::false_type) {}
  void ParseResponse(tavlen::MsgBody& body, std::true_type) {
    ParseServerRspBody(body, &m_response);
  }
  void ParseResponse(tavlen::MsgBody&, std::false_type) {}

  Req m_request;
  Rsp m_response;
};

template <typename Req, typename Rsp, typename Misc>
class CCommandMobox : public CCommandBase {
 public:
  CCommandMobox(uint32_t commandId, const Req& request, const Misc& misc, const std::wstring& name)
      : CCommandBase(name), m_request(request), m_misc(misc), m_commandId(commandId) {
    MuteDelayedNotify();
    BuildAtomicSequence();
  }

  const Req& GetRequest() const { return m_request; }
  const Rsp& GetResponse() const { return m_response; }
  const Misc& GetMisc() const { return m_misc; }

 protected:
  void BuildAtomicSequence() {
    PushBack(boost::make_shared<CAtomicMobox<Req, Rsp>>(m_commandId, m_request, std::wstring()));
  }

  void ExecuteInternal() override {
    if (!HasWork()) {
      OnComplete();
      return;
    }
    boost::shared_ptr<CDiskExecutable> atomic = GetNextAtomic();
    atomic->SubscribeOnEnd(
        boost::bind(&CCommandMobox::OnAtomicComplete, this, boost::placeholders::_1), 0);
    atomic->Execute();
  }

  void OnAtomicComplete(CDiskExecutable* executable) {
    auto* atomic = dynamic_cast<CAtomicMobox<Req, Rsp>*>(executable);
    if (!atomic) return;
    m_response = atomic->GetResponse();
    m_commandCode = atomic->GetResult();
    if (m_commandCode != 0) {
      m_errMsg = atomic->GetErrMsg();
      OnComplete();
      return;
    }
    ExecuteInternal();
  }

 private:
  Req m_request;
  Rsp m_response;
  Misc m_misc;
  uint32_t m_commandId;
};

template <uint32_t Id, typename Req, typename Rsp>
class MoboxCMD {
 public:
  typedef boost::signals2::signal<void(const Req&, const Rsp&)> DoneSignal;
  typedef typename DoneSignal::slot_type DoneSlot;

  struct CCMDCallMisc {
    Req request;
    boost::shared_ptr<DoneSignal> signal;
    CCMDCallMisc() : signal(boost::make_shared<DoneSignal>()) {}
  };
  typedef CCommandMobox<Req, Rsp, CCMDCallMisc> Command;

  class CMDTask : public CTask {
   public:
    CMDTask(MoboxCMD* owner, const CCMDCallMisc& misc) : m_owner(owner), m_misc(misc) {}
    void Run() override { m_owner->RunCommand(m_misc); }

   private:
    MoboxCMD* m_owner;
    CCMDCallMisc m_misc;
  };

  class CMDUINotifyTask : public CTask {
   public:
    CMDUINotifyTask(const boost::shared_ptr<DoneSignal>& signal, const Req& request,
                    const Rsp& response)
        : m_signal(signal), m_request(request), m_response(response) {}
    void Run() override {
      if (m_signal) (*m_signal)(m_request, m_response);
    }

   private:
    boost::shared_ptr<DoneSignal> m_signal;
    Req m_request;
    Rsp m_response;
  };

  MoboxCMD() = default;
  MoboxCMD(const MoboxCMD& other) : m_parent(other.m_parent) {}
  MoboxCMD& operator=(const MoboxCMD& other) {
    m_parent = other.m_parent;
    return *this;
  }
  MoboxCMD& operator=(MoboxCMD&& other) {
    m_parent = other.m_parent;
    return *this;
  }

  void SetParent(CTavlenKernel* parent) { m_parent = parent; }
  CTavlenKernel* GetParent() const { return m_parent; }

  // Any thread.  The request is copied and the slot taken by value.
  void operator()(const Req& request, const DoneSlot& done) {
    CCMDCallMisc misc;
    misc.request = request;
    misc.signal->connect(done);
    if (!m_parent || !KernelOwnerLoop(m_parent)) {
      (*misc.signal)(misc.request, FailedResponse<Rsp>(kKernelErrNotStarted));
      return;
    }
    std::shared_ptr<CMessageLoop> service = KernelServiceLoop(m_parent);
    if (!service) {
      CMDNotifyUI(misc.signal, misc.request, FailedResponse<Rsp>(kKernelErrNotStarted));
      return;
    }
    service->PostTask(new CMDTask(this, misc), 0);
  }

 protected:
  void OnCMDComplete(CDiskExecutable* executable) {
    auto* command = dynamic_cast<Command*>(executable);
    if (!command || !command->GetMisc().signal) return;
    CMDNotifyUI(command->GetMisc().signal, command->GetRequest(), command->GetResponse());
  }

 private:
  // On the service thread.
  void RunCommand(const CCMDCallMisc& misc) {
    CServerCommandMgr* manager = CServerCommandMgr::GetInstance();
    if (!manager) {
      CMDNotifyUI(misc.signal, misc.request, FailedResponse<Rsp>(kKernelErrNotStarted));
      return;
    }
    boost::shared_ptr<Command> command(new Command(Id, misc.request, misc, std::wstring()));
    command->SubscribeOnEnd(boost::bind(&MoboxCMD::OnCMDComplete, this, boost::placeholders::_1),
                            0);
    manager->Execute(command);
  }

  // The slot runs on the owner loop; without one, here and now.
  void CMDNotifyUI(const boost::shared_ptr<DoneSignal>& signal, const Req& request,
                   const Rsp& response) {
    std::shared_ptr<CMessageLoop> owner = m_parent ? KernelOwnerLoop(m_parent) : nullptr;
    if (owner)
      owner->PostTask(new CMDUINotifyTask(signal, request, response), 0);
    else if (signal)
      (*signal)(request, response);
  }

  CTavlenKernel* m_parent = nullptr;
};

}  // namespace VurUrar
