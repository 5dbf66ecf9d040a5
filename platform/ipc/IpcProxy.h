#pragma once
// Endpoint proxies: the process-wide objects through which programs set up and use an endpoint.
// A proxy owns its manager (IpcManager.h); the concrete proxies of the three channels, each a
// singleton, are in ipc/IpcChannels.h.
//
//   server end   Init(loop, slot)          listen; slot(code) runs on loop once ready (0 = ok)
//                SubscribeOnPBReqCallBack   serve requests (delivered on loop)
//   client end   StartupOmbrix(slot, 1)     start the server program if needed, connect; the
//                                           login slots get the outcome (and, with the manager's
//                                           restart on, that of every later restart)
//                CloseOmbrix(ms)            ask the server program to quit, disconnect, wait
#include <memory>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "platform/ipc/IpcManager.h"

namespace VurUrar {

class CIpcServerProxyBase {
 public:
  typedef boost::signals2::signal<void(int)> InitSignal;

  virtual ~CIpcServerProxyBase();

  // Listens on the endpoint; requests will be delivered on loop.  slot(code) runs once, on loop
  // (at once when loop is null): 0 when the endpoint is ready, else a Win32 error.  May be called
  // again after a failure.
  virtual boost::signals2::connection Init(const std::shared_ptr<CMessageLoop>& loop,
                                           const InitSignal::slot_type& slot);
  boost::signals2::connection SubscribeOnPBReqCallBack(const PBReqSlot& slot);
  boost::signals2::connection SubscribeOnLogCallback(
      const CIpcServerMgrBase::LogSignal::slot_type& slot, int group);

  boost::shared_ptr<CIpcServerMgrBase> GetServerMgr() const { return m_mgr; }

 protected:
  explicit CIpcServerProxyBase(const boost::shared_ptr<CIpcServerMgrBase>& mgr);

 private:
  class InitTask;
  boost::shared_ptr<CIpcServerMgrBase> m_mgr;
};

class CIpcClientProxyBase {
 public:
  typedef CIpcClientMgrBase::LoginSignal LoginSignal;

  virtual ~CIpcClientProxyBase();

  // Adds slot to the login slots and connects; with startServer non-zero the server program is
  // started first when it does not run.  Returns the slot's connection.
  boost::signals2::connection StartupOmbrix(const LoginSignal::slot_type& slot, int startServer);
  boost::signals2::connection ConnetLoginSlot(const LoginSignal::slot_type& slot);
  int GetLoginSlotNums() const;
  // Asks the server program to quit, disconnects and waits up to timeoutMs for it to end.
  void CloseOmbrix(int timeoutMs);
  boost::signals2::connection SubscribeOnPBReqCallBack(const PBReqSlot& slot);

  boost::shared_ptr<CIpcClientMgrBase> GetClientMgr() const { return m_mgr; }

 protected:
  // quitCmd: the id CloseOmbrix sends one-way (0 sends nothing).
  CIpcClientProxyBase(const boost::shared_ptr<CIpcClientMgrBase>& mgr, uint32_t quitCmd);

 private:
  boost::shared_ptr<CIpcClientMgrBase> m_mgr;
  uint32_t m_quitCmd;
};

}  // namespace VurUrar
