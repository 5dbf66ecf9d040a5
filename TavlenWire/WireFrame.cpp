/*
 * Passes messages synchronously to registered listeners through one process-wide object. The
 * listener list is guarded by a re-entrant lock that stays held during the calls. Listeners are
 * kept as plain pointers and are not deleted here.
 */
#include "TavlenWire/WireFrame.h"

#include <vector>

CMessageMgr* CMessageMgr::s_pInstance = nullptr;

CMessageMgr* CMessageMgr::GetInstance() {
  if (s_pInstance == nullptr) s_pInstance = new CMessageMgr;
  return s_pInstance;
}

void CMessageMgr::Release() {
  if (s_pInstance == nullptr) return;
  {
    // The inner scope ends the lock before the delete, which destroys the mutex itself.
    std::lock_guard<std::recursive_mutex> lock(s_pInstance->m_lock);
    s_pInstance->m_listeners.clear();
  }
  delete s_pInstance;
  s_pInstance = nullptr;
}

void CMessageMgr::AddListener(IListener* listener) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_listeners.push_back(listener);
  }
  SendMessageW(0, nullptr);
}

void CMessageMgr::DelListener(IListener* listener) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
    if (*it == listener) {
      m_listeners.erase(it);
      // Erasing invalidates the iterator, so the loop must end here.
      return;
    }
  }
}

void CMessageMgr::SendMessageW(uint32_t messageId, void* data) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // A snapshot: a listener that adds or removes listeners on this thread does not disturb the
  // walk.
  std::vector<IListener*> listeners(m_listeners.begin(), m_listeners.end());
  // The walk uses the copy, so a listener added by a callback is not part of this round.
  for (IListener* l : listeners) l->OnMessage(messageId, data);
}
