#include "TavlenFrontend/bus/MessageMgr.h"

#include <algorithm>

#include "platform/win/debug_check.h"

CMessageMgr* CMessageMgr::ms_instance = nullptr;

CMessageMgr* CMessageMgr::GetInstance() {
  if (!ms_instance) ms_instance = new CMessageMgr;
  return ms_instance;
}

void CMessageMgr::Release() {
  if (!ms_instance) return;
  TAVLEN_DCHECK(ms_instance->m_depth == 0);
  delete ms_instance;
  ms_instance = nullptr;
}

CMessageMgr::~CMessageMgr() {
  VurUrar::CAutoLock guard(m_lock);
  m_listeners.clear();
}

void CMessageMgr::AddListener(IListener* listener) {
  {
    VurUrar::CAutoLock guard(m_lock);
    m_listeners.push_back(listener);
  }
  SendMessageW(HM_AddListener, nullptr);
}

void CMessageMgr::DelListener(IListener* listener) {
  VurUrar::CAutoLock guard(m_lock);
  auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
  if (it != m_listeners.end()) m_listeners.erase(it);
}

bool CMessageMgr::IsRegistered(IListener* listener) const {
  return std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end();
}

void CMessageMgr::SendMessageW(uint32_t id, void* data) {
  VurUrar::CAutoLock guard(m_lock);
  if (m_listeners.empty()) return;
  // A listener may add or remove listeners (itself included) while it is called: the walk goes
  // over a copy, and skips an entry whose listener has left the bus since the walk began, so
  // that a listener removed and destroyed by another is never called.
  const std::vector<IListener*> snapshot(m_listeners);
  ++m_depth;
  for (IListener* listener : snapshot) {
    if (IsRegistered(listener)) listener->OnMessage(listener, id, data);
  }
  --m_depth;
}
