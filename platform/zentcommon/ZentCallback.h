#pragma once
// A callback object that forwards OnCallback(code, record) to a member of its owner.  The owner
// unbinds it before it goes; a call that arrives later (from a holder that kept a reference)
// answers E_FAIL and reaches nobody.  Forwarding and unbinding take the object's own lock, so
// Unbind waits for a call that is running on another thread.
#include <mutex>

#include "platform/com/object.h"
#include "platform/zentcommon/ZentData.h"

struct IZentCallback : IUnknown {
  virtual HRESULT OnCallback(int code, IZentData* record) = 0;
};
ZENT_DECLARE_IID(IZentCallback, IUnknown, "{D6B6842B-C5CA-4516-A4A2-3C90C5FD4C44}")

template <class T>
class CZentCallback : public com::TComObject<CZentCallback<T>, IZentCallback> {
 public:
  typedef HRESULT (T::*Method)(int code, IZentData* record);
  // Starts with one reference, the creator's.
  CZentCallback(T* owner, Method method) : m_owner(owner), m_method(method) {}

  HRESULT OnCallback(int code, IZentData* record) override {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_owner) return E_FAIL;
    return (m_owner->*m_method)(code, record);
  }
  void Unbind() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_owner = nullptr;
  }

 private:
  std::recursive_mutex m_lock;  // the member may unbind from inside its own call
  T* m_owner;
  Method m_method;
};
