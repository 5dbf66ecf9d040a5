#pragma once
// CMessageMgr: the UI library's process-wide, synchronous message bus.  Any component sends a
// numbered message with an untyped data pointer; every listener receives it, in the order in
// which the listeners were added, on the sender's thread, before SendMessageW returns.  A
// listener may answer by writing through the data pointer, which makes the bus usable for
// queries.  The bus knows nothing of message meanings and never owns a listener.
//
//   struct Tips : IListener {
//     void OnMessage(IListener*, uint32_t id, void* data) override { ... }
//   } tips;
//   CMessageMgr::GetInstance()->AddListener(&tips);   // tips receives message 0 at once
//   int stop = 0;
//   CMessageMgr::GetInstance()->SendMessageW(14, &stop);
//   CMessageMgr::GetInstance()->DelListener(&tips);   // before tips goes away
//
// One lock serialises list changes and deliveries; it is re-entrant, so a listener may send a
// further message from OnMessage (the nested delivery finishes first).  A delivery walks a
// snapshot of the list taken when it starts: a listener added meanwhile is not called for that
// message, and one removed meanwhile is not called any more.  GetInstance and Release are not
// synchronised with each other; Release must not run inside a delivery.
#include <cstdint>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "base/TimeLockEvent.h"

class IListener {
 public:
  // The bus passes the listener itself as the first argument.
  virtual void OnMessage(IListener* self, uint32_t id, void* data) = 0;

 protected:
  ~IListener() = default;  // listeners own their lifetime; the bus never deletes them
};

class TAVLEN_FRONTEND_EXPORT CMessageMgr {
 public:
  // Message 0: sent by the bus to every listener after each AddListener (null data).
  static constexpr uint32_t HM_AddListener = 0;
  static constexpr uint32_t HM_PutTip = 4;

  static CMessageMgr* GetInstance();
  static void Release();

  // Appends the listener (a listener added twice is called twice), then sends message 0.
  void AddListener(IListener* listener);
  // Removes the first entry equal to the listener; later duplicates stay.
  void DelListener(IListener* listener);
  void SendMessageW(uint32_t id, void* data);

 private:
  CMessageMgr() = default;
  ~CMessageMgr();
  CMessageMgr(const CMessageMgr&) = delete;
  CMessageMgr& operator=(const CMessageMgr&) = delete;

  bool IsRegistered(IListener* listener) const;

  static CMessageMgr* ms_instance;
  VurUrar::CLock m_lock;
  std::vector<IListener*> m_listeners;
  int m_depth = 0;  // deliveries under way (nested ones included)
};
