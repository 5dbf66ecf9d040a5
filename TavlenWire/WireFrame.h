#pragma once
// The small exports of the network library: the log record LOG_ITEM, the process-wide
// synchronous message bus CMessageMgr, and the exported wrappers around the push channel's
// subscriptions.
//
//   CMessageMgr::GetInstance()->AddListener(&listener);   // listener hears id 0 at once
//   CMessageMgr::GetInstance()->SendMessageW(7, &data);   // every listener, on this thread
//
// CMessageMgr calls its listeners while it holds its (re-entrant) lock: a listener may add,
// remove or send on the same thread, but must not wait for another thread that sends.
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "TavlenWire/wire_export.h"

struct TAVLEN_WIRE_EXPORT LOG_ITEM {
  int32_t nType = 0;
  int32_t nLevel = 0;
  int32_t nCount = 1;
  int32_t nReserved = 0;
  std::wstring strModule;
  std::wstring strFile;
  std::wstring strText;
  std::wstring strExtra;
};

class TAVLEN_WIRE_EXPORT IListener {
 public:
  virtual ~IListener() = default;
  virtual void OnMessage(uint32_t messageId, void* data) = 0;
};

class TAVLEN_WIRE_EXPORT CMessageMgr {
 public:
  // Creates the instance on the first call (without a lock: the first call comes from start-up).
  static CMessageMgr* GetInstance();
  static void Release();

  // Appends (a listener may be added twice), then calls every listener with id 0.
  void AddListener(IListener* listener);
  // Removes the first entry of the listener.
  void DelListener(IListener* listener);
  void SendMessageW(uint32_t messageId, void* data);

 private:
  CMessageMgr() = default;
  std::recursive_mutex m_lock;
  std::list<IListener*> m_listeners;
  static CMessageMgr* s_pInstance;
};
