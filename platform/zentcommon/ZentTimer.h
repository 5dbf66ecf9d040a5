#pragma once
// Timers and deferred calls on the calling thread's loop (the UI loop).
//
//   CZentTimerCallback<CMyView> m_timer{this};           // calls CMyView::OnTimer(UINT id)
//   ZentTimer::SetInterval(800, &m_timer, 1003);
//   ZentTimer::EraseTimerCallback(&m_timer, 1003);
//
// A timer belongs to the loop of the thread that set it and fires there, on a later turn of the
// loop, never inside the call that set it.  Due timers fire in the order of their due times,
// then of their setting.  An interval timer that fell behind fires once and keeps its phase.
// Setting a (callback, id) pair again replaces its timer.  A timer never fires after it was
// erased (also when another callback of the same turn erased it), nor after its loop was
// destroyed; a callback object erases its timers when it is destroyed.  The registry keeps no
// reference on a callback: its owner erases it before it goes.
//
// Time comes from a clock that tests replace (SetClockForTesting); after moving it, CheckNow
// makes every loop look at its timers on its next turn.
#include <cstdint>
#include <functional>

#include "platform/com/unknown.h"

struct IZentTimerCallback : IUnknown {
  virtual void OnTimer(UINT id) = 0;
};
ZENT_DECLARE_IID(IZentTimerCallback, IUnknown, "{7B5E3D1A-9C2F-4A6B-8E4D-0F1A2B3C4D44}")

struct IZentAsyncCallback : IUnknown {
  virtual void OnAsyncCallback(UINT id) = 0;
};
ZENT_DECLARE_IID(IZentAsyncCallback, IUnknown, "{2C4E6A8B-1D3F-4B5A-9C7E-8F0A1B2C3D55}")

namespace ZentTimer {

// E_FAIL when the calling thread has no loop, E_POINTER without a callback.
HRESULT SetTimeout(UINT milliseconds, IZentTimerCallback* callback, UINT id);
HRESULT SetInterval(UINT milliseconds, IZentTimerCallback* callback, UINT id);
// S_FALSE when there was no such timer.
HRESULT EraseTimerCallback(IZentTimerCallback* callback, UINT id);
HRESULT EraseTimerCallback(IZentTimerCallback* callback);  // every id

// Calls callback->OnAsyncCallback(id) on a later turn of the calling thread's loop; a pair
// already waiting is not queued twice.
HRESULT SetAsyncCallback(IZentAsyncCallback* callback, UINT id);
HRESULT EraseAsyncCallback(IZentAsyncCallback* callback, UINT id);
HRESULT EraseAsyncCallback(IZentAsyncCallback* callback);  // every id

// Milliseconds of a monotonic clock; null restores the real one.
void SetClockForTesting(std::function<uint64_t()> clock);
void CheckNow();
// Timers set and not yet erased (all loops).
size_t TimerCountForTesting();

}  // namespace ZentTimer

// Callback objects that live inside their owner (not counted) and forward to its member.
template <class I>
class CZentEmbeddedCallback : public I {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = (iid == IID_IUnknown || iid == __uuidof(I)) ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
};

template <class T>
class CZentTimerCallback : public CZentEmbeddedCallback<IZentTimerCallback> {
 public:
  typedef void (T::*Method)(UINT id);
  explicit CZentTimerCallback(T* owner, Method method = &T::OnTimer)
      : m_owner(owner), m_method(method) {}
  ~CZentTimerCallback() { ZentTimer::EraseTimerCallback(this); }
  CZentTimerCallback(const CZentTimerCallback&) = delete;
  CZentTimerCallback& operator=(const CZentTimerCallback&) = delete;

  void OnTimer(UINT id) override { (m_owner->*m_method)(id); }

 private:
  T* m_owner;
  Method m_method;
};

template <class T>
class CZentAsyncCallback : public CZentEmbeddedCallback<IZentAsyncCallback> {
 public:
  typedef void (T::*Method)(UINT id);
  explicit CZentAsyncCallback(T* owner, Method method = &T::OnAsyncCallback)
      : m_owner(owner), m_method(method) {}
  ~CZentAsyncCallback() { ZentTimer::EraseAsyncCallback(this); }
  CZentAsyncCallback(const CZentAsyncCallback&) = delete;
  CZentAsyncCallback& operator=(const CZentAsyncCallback&) = delete;

  void OnAsyncCallback(UINT id) override { (m_owner->*m_method)(id); }

 private:
  T* m_owner;
  Method m_method;
};
