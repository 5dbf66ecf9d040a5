/*
 * Forwards the calls of server and client endpoint proxies to the manager each holds, and shuts
 * that manager down when the proxy is destroyed. Init starts the server manager and reports the
 * resulting code through a signal, either from a task posted to the loop or directly.
 * StartupOmbrix registers a login slot and then connects, while CloseOmbrix passes on the quit id
 * stored at construction.
 */
#include "platform/ipc/IpcProxy.h"

namespace VurUrar {

class CIpcServerProxyBase::InitTask : public CTask {
 public:
  InitTask(const std::shared_ptr<InitSignal>& signal, int code) : m_signal(signal), m_code(code) {}
  void Run() override { (*m_signal)(m_code); }

 private:
  // Shared ownership keeps the signal alive after Init has returned and dropped its own reference.
  std::shared_ptr<InitSignal> m_signal;
  int m_code;
};

CIpcServerProxyBase::CIpcServerProxyBase(const boost::shared_ptr<CIpcServerMgrBase>& mgr)
    : m_mgr(mgr) {}

CIpcServerProxyBase::~CIpcServerProxyBase() {
  // Callers of GetServerMgr may still hold the manager, so it is shut down here explicitly instead
  // of with its last reference.
  if (m_mgr) m_mgr->Shutdown();
}

boost::signals2::connection CIpcServerProxyBase::Init(const std::shared_ptr<CMessageLoop>& loop,
                                                      const InitSignal::slot_type& slot) {
  // Each call has a signal of its own, so that disconnecting its connection before the result
  // is delivered drops only this call's slot.
  auto signal = std::make_shared<InitSignal>();
  boost::signals2::connection c = signal->connect(slot);
  int code = m_mgr->Start(loop);
  // A failed Start is reported the same way as a successful one. Without a loop the slot has
  // already run when Init returns, so disconnecting the returned connection cannot stop it.
  if (loop)
    loop->PostTask(new InitTask(signal, code), 0);
  else
    (*signal)(code);
  return c;
}

boost::signals2::connection CIpcServerProxyBase::SubscribeOnPBReqCallBack(const PBReqSlot& slot) {
  return m_mgr->SubscribeOnPBReqCallBack(slot);
}

boost::signals2::connection CIpcServerProxyBase::SubscribeOnLogCallback(
    const CIpcServerMgrBase::LogSignal::slot_type& slot, int group) {
  return m_mgr->SubscribeOnLogCallback(slot, group);
}

CIpcClientProxyBase::CIpcClientProxyBase(const boost::shared_ptr<CIpcClientMgrBase>& mgr,
                                         uint32_t quitCmd)
    : m_mgr(mgr), m_quitCmd(quitCmd) {}

CIpcClientProxyBase::~CIpcClientProxyBase() {
  if (m_mgr) m_mgr->Shutdown();
}

boost::signals2::connection CIpcClientProxyBase::StartupOmbrix(const LoginSignal::slot_type& slot,
                                                               int startServer) {
  // Connecting the slot first means it cannot miss an outcome that arrives before Connect returns.
  boost::signals2::connection c = m_mgr->ConnectLoginSlot(slot);
  m_mgr->Connect(startServer != 0);
  return c;
}

boost::signals2::connection CIpcClientProxyBase::ConnetLoginSlot(
    const LoginSignal::slot_type& slot) {
  return m_mgr->ConnectLoginSlot(slot);
}

int CIpcClientProxyBase::GetLoginSlotNums() const { return m_mgr->GetLoginSlotNums(); }

void CIpcClientProxyBase::CloseOmbrix(int timeoutMs) { m_mgr->Close(m_quitCmd, timeoutMs); }

boost::signals2::connection CIpcClientProxyBase::SubscribeOnPBReqCallBack(const PBReqSlot& slot) {
  return m_mgr->SubscribeOnPBReqCallBack(slot);
}

}  // namespace VurUrar
