// The client end's restart of its server program: when the connection goes because the server
// quit or died, the manager's own thread starts the program again and reconnects, pausing
// longer after every failed round, until the client is closed on purpose or told to stop.
#include <algorithm>

#include "platform/ipc/IpcManager.h"

namespace VurUrar {

class CIpcClientMgrBase::ReconnectTask : public CTask {
 public:
  explicit ReconnectTask(const boost::weak_ptr<CIpcMgrBase>& mgr) : m_mgr(mgr) {}
  void Run() override {
    if (boost::shared_ptr<CIpcMgrBase> mgr = m_mgr.lock())
      static_cast<CIpcClientMgrBase*>(mgr.get())->RunReconnect();
  }

 private:
  boost::weak_ptr<CIpcMgrBase> m_mgr;
};

void CIpcClientMgrBase::SetRestartServer(bool restart) { m_restartServer = restart; }

void CIpcClientMgrBase::SetReconnectBackoff(int firstMs, int maxMs) {
  m_firstBackoffMs = std::max(firstMs, 1);
  m_maxBackoffMs = std::max(maxMs, m_firstBackoffMs);
}

void CIpcClientMgrBase::StopReconnect() { m_noReconnect = true; }

// On the channel's I/O thread.
void CIpcClientMgrBase::OnConnectionLost() {
  if (!m_restartServer || m_noReconnect) return;
  ScheduleReconnect();
}

void CIpcClientMgrBase::ScheduleReconnect() {
  if (m_noReconnect) return;
  int pause = m_backoffMs.load();
  pause = pause <= 0 ? m_firstBackoffMs : std::min(pause * 2, m_maxBackoffMs);
  m_backoffMs = pause;
  std::shared_ptr<CMessageLoop> loop = GetMsgLoop();
  if (loop) loop->PostTask(new ReconnectTask(weak_from_this()), pause);
}

// On the manager's thread.
void CIpcClientMgrBase::RunReconnect() {
  if (m_noReconnect || !m_restartServer) return;
  ++m_reconnectRounds;
  m_reconnecting = true;
  StartConnecting(true);
}

}  // namespace VurUrar
