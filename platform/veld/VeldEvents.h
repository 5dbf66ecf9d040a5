#pragma once
// Listener glue that lives inside a view and routes toolkit events to its members.
//
//   class CMyView {
//     HRESULT OnOk(IZentData* data);
//     LRESULT OnPreMessage(IVeldElement* sender, UINT msg, WPARAM w, LPARAM l, BOOL& handled);
//     CVeldEventListenerHelper<CMyView> m_events{this};
//     CVeldMessageListener<CMyView> m_messages{this, &CMyView::OnPreMessage};
//   };
//   m_events.AddListener(okButton, VeldEvent::kClick, &CMyView::OnOk);
//   m_messages.AddTo(row);
//
// The helpers keep the elements they hooked and unhook them all when they are destroyed (or on
// RemoveAllListeners), so a view that goes takes its hooks with it.  A hook that was removed
// while an event was being fired hears nothing more.  UI thread only.
#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/com/object.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace veld {

// One event hook: a counted listener around a function, disarmed when its helper lets go.
class CEventHook : public com::TComObject<CEventHook, IVeldEventListener> {
 public:
  typedef std::function<HRESULT(IUnknown* sender, UINT id, IZentData* data)> Function;
  explicit CEventHook(Function f) : m_function(std::move(f)) {}
  HRESULT OnEvent(IUnknown* sender, UINT id, IZentData* data) override {
    if (!m_function) return S_FALSE;
    Function f = m_function;  // the call may disarm this hook
    return f(sender, id, data);
  }
  void Disarm() { m_function = nullptr; }

 private:
  Function m_function;
};

// Turns a member of T taking (IZentData*), (IUnknown*, IZentData*) or (IUnknown*, UINT,
// IZentData*) and returning HRESULT or void into a hook function.
template <class T, class M>
CEventHook::Function BindEventMember(T* owner, M method) {
  return [owner, method](IUnknown* sender, UINT id, IZentData* data) -> HRESULT {
    if constexpr (std::is_invocable_v<M, T*, IZentData*>) {
      if constexpr (std::is_void_v<std::invoke_result_t<M, T*, IZentData*>>) {
        (owner->*method)(data);
        return S_OK;
      } else {
        return (owner->*method)(data);
      }
    } else if constexpr (std::is_invocable_v<M, T*, IUnknown*, IZentData*>) {
      if constexpr (std::is_void_v<std::invoke_result_t<M, T*, IUnknown*, IZentData*>>) {
        (owner->*method)(sender, data);
        return S_OK;
      } else {
        return (owner->*method)(sender, data);
      }
    } else {
      if constexpr (std::is_void_v<std::invoke_result_t<M, T*, IUnknown*, UINT, IZentData*>>) {
        (owner->*method)(sender, id, data);
        return S_OK;
      } else {
        return (owner->*method)(sender, id, data);
      }
    }
  };
}

template <class T>
class CVeldEventListenerHelper {
 public:
  explicit CVeldEventListenerHelper(T* owner = nullptr) : m_owner(owner) {}
  ~CVeldEventListenerHelper() { RemoveAllListeners(); }
  CVeldEventListenerHelper(const CVeldEventListenerHelper&) = delete;
  CVeldEventListenerHelper& operator=(const CVeldEventListenerHelper&) = delete;

  void SetOwner(T* owner) { m_owner = owner; }

  // E_NOINTERFACE when the element fires no events.
  template <class M>
  HRESULT AddListener(IUnknown* element, UINT eventId, M method) {
    return AddFunction(element, eventId, BindEventMember(m_owner, method));
  }
  HRESULT AddFunction(IUnknown* element, UINT eventId, CEventHook::Function function) {
    CZentComPtr<IVeldEventSupporter> supporter;
    if (!element ||
        FAILED(element->QueryInterface(__uuidof(IVeldEventSupporter),
                                       reinterpret_cast<void**>(&supporter))) ||
        !supporter)
      return E_NOINTERFACE;
    CZentComPtr<CEventHook> hook;
    hook.Attach(new CEventHook(std::move(function)));
    HRESULT hr = supporter->AddEventListener(eventId, hook);
    if (SUCCEEDED(hr)) m_hooks.push_back(Hook{supporter, eventId, hook});
    return hr;
  }
  // Every hook of that element and event.
  HRESULT RemoveListener(IUnknown* element, UINT eventId) {
    CZentComPtr<IVeldEventSupporter> supporter;
    if (!element || FAILED(element->QueryInterface(__uuidof(IVeldEventSupporter),
                                                   reinterpret_cast<void**>(&supporter))))
      return E_NOINTERFACE;
    HRESULT result = S_FALSE;
    for (auto it = m_hooks.begin(); it != m_hooks.end();) {
      if (it->supporter.p() == supporter.p() && it->id == eventId) {
        Unhook(*it);
        it = m_hooks.erase(it);
        result = S_OK;
      } else {
        ++it;
      }
    }
    return result;
  }
  void RemoveAllListeners() {
    std::vector<Hook> hooks;
    hooks.swap(m_hooks);
    for (Hook& h : hooks) Unhook(h);
  }
  size_t Count() const { return m_hooks.size(); }

 private:
  struct Hook {
    CZentComPtr<IVeldEventSupporter> supporter;
    UINT id;
    CZentComPtr<CEventHook> hook;
  };
  static void Unhook(Hook& h) {
    h.hook->Disarm();
    h.supporter->RemoveEventListener(h.id, h.hook);
  }

  T* m_owner;
  std::vector<Hook> m_hooks;
};

// A message handler inside its owner (not counted) that calls the owner's pre-message member;
// "handled" set by the member stops the message.
template <class T>
class CVeldMessageListener : public IVeldMessageHandler {
 public:
  typedef LRESULT (T::*Method)(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                               BOOL& handled);
  CVeldMessageListener(T* owner, Method method) : m_owner(owner), m_method(method) {}
  ~CVeldMessageListener() { RemoveAll(); }
  CVeldMessageListener(const CVeldMessageListener&) = delete;
  CVeldMessageListener& operator=(const CVeldMessageListener&) = delete;

  HRESULT AddTo(IUnknown* element) {
    CZentComPtr<IVeldMessageSupporter> supporter;
    if (!element ||
        FAILED(element->QueryInterface(__uuidof(IVeldMessageSupporter),
                                       reinterpret_cast<void**>(&supporter))) ||
        !supporter)
      return E_NOINTERFACE;
    HRESULT hr = supporter->AddMessageHandler(this);
    if (hr == S_OK) m_supporters.push_back(supporter);
    return hr;
  }
  HRESULT RemoveFrom(IUnknown* element) {
    CZentComPtr<IVeldMessageSupporter> supporter;
    if (!element || FAILED(element->QueryInterface(__uuidof(IVeldMessageSupporter),
                                                   reinterpret_cast<void**>(&supporter))))
      return E_NOINTERFACE;
    for (auto it = m_supporters.begin(); it != m_supporters.end(); ++it) {
      if (it->p() == supporter.p()) {
        (*it)->RemoveMessageHandler(this);
        m_supporters.erase(it);
        return S_OK;
      }
    }
    return S_FALSE;
  }
  void RemoveAll() {
    auto supporters = std::move(m_supporters);
    m_supporters.clear();
    for (auto& s : supporters) s->RemoveMessageHandler(this);
  }

  LRESULT OnMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                    BOOL* handled) override {
    BOOL h = FALSE;
    LRESULT result = (m_owner->*m_method)(sender, message, wParam, lParam, h);
    if (handled) *handled = h;
    return result;
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = (iid == IID_IUnknown || iid == __uuidof(IVeldMessageHandler)) ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

 private:
  T* m_owner;
  Method m_method;
  std::vector<CZentComPtr<IVeldMessageSupporter>> m_supporters;
};

// Hears of the destruction of the elements it watches (inside its owner, not counted).
template <class T>
class CVeldElementDestroyListener : public IVeldElementDestroyListener {
 public:
  typedef void (T::*Method)(IVeldElement* element);
  CVeldElementDestroyListener(T* owner, Method method) : m_owner(owner), m_method(method) {}
  ~CVeldElementDestroyListener() { UnwatchAll(); }
  CVeldElementDestroyListener(const CVeldElementDestroyListener&) = delete;
  CVeldElementDestroyListener& operator=(const CVeldElementDestroyListener&) = delete;

  HRESULT Watch(IVeldElement* element) {
    if (!element) return E_POINTER;
    HRESULT hr = element->AddDestroyListener(this);
    if (SUCCEEDED(hr)) m_watched.emplace_back(element);
    return hr;
  }
  void UnwatchAll() {
    auto watched = std::move(m_watched);
    m_watched.clear();
    for (auto& e : watched) e->RemoveDestroyListener(this);
  }
  void OnElementDestroy(IVeldElement* element) override {
    for (auto it = m_watched.begin(); it != m_watched.end(); ++it) {
      if (it->p() == element) {
        m_watched.erase(it);
        break;
      }
    }
    (m_owner->*m_method)(element);
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object =
        (iid == IID_IUnknown || iid == __uuidof(IVeldElementDestroyListener)) ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

 private:
  T* m_owner;
  Method m_method;
  std::vector<CZentComPtr<IVeldElement>> m_watched;
};

// A counted listener for the event service: calls T::OnEvent(id, data) under its own lock, so
// that clearing the target and a call arriving at that moment do not overlap.
template <class T>
class CEventObserver : public com::TComObject<CEventObserver<T>, IVeldEventListener> {
 public:
  typedef HRESULT (T::*Method)(UINT id, IZentData* data);
  CEventObserver(T* target, Method method) : m_target(target), m_method(method) {}
  HRESULT OnEvent(IUnknown*, UINT id, IZentData* data) override {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_target) return S_FALSE;
    return (m_target->*m_method)(id, data);
  }
  void ClearCallback() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_target = nullptr;
  }

 private:
  std::recursive_mutex m_lock;
  T* m_target;
  Method m_method;
};

// The script host of a web control: page calls go to T's invoke member until cleared.
template <class T>
class CWebJSHostSink : public com::TComObject<CWebJSHostSink<T>, IVeldWebHost> {
 public:
  typedef HRESULT (T::*Method)(const wchar_t* name, DISPPARAMS* params, VARIANT* result);
  CWebJSHostSink(T* target, Method method) : m_target(target), m_method(method) {}
  HRESULT Invoke(const wchar_t* name, DISPPARAMS* params, VARIANT* result) override {
    if (!m_target) return E_FAIL;  // the bridge is gone: refuse instead of calling it
    return (m_target->*m_method)(name, params, result);
  }
  void ClearTarget() { m_target = nullptr; }

 private:
  T* m_target;
  Method m_method;
};

}  // namespace veld

using veld::CEventObserver;
using veld::CVeldElementDestroyListener;
using veld::CVeldEventListenerHelper;
using veld::CVeldMessageListener;
using veld::CWebJSHostSink;
