#pragma once
// The reference-counting base of every object that implements interfaces.
//
//   class CThing : public com::TComObject<CThing, IZentThing, IZentOther> { ... };
//   IZentThing* thing = com::TComObject<...>::CreateInstance...  or  new CThing (count 1)
//
// A new object starts with one reference, owned by whoever called new.  QueryInterface answers
// every listed interface and every interface along each one's declared base chain; a derived
// class adds more through QueryExtra.  The last Release deletes the object.
//
// Aggregation: an object built with an outer unknown hands AddRef, Release and QueryInterface
// of its interfaces to that outer object; the outer object holds the inner one through the
// non-delegating unknown (NonDelegatingUnknown()), which alone counts the inner object's life.
// This is how a custom control wraps the standard control it extends: the outer class answers
// the interfaces it overrides and passes every other question to the inner object.
#include <atomic>
#include <type_traits>

#include "platform/com/unknown.h"

namespace com {

// Live objects and server locks of the module that this code is linked into; a module may be
// unloaded when both are zero (DllCanUnloadNow).  Each shared module has its own count.
void ModuleAddRef();
void ModuleRelease();
long ModuleLockCount();

namespace detail {

// Walks I and its declared bases; casts when one of them has the id.
template <class I, class Object>
void* CastAlongChain(Object* object, REFIID iid) {
  if (iid == IidOf<I>()) return static_cast<I*>(object);
  typedef BaseOf<I> Base;
  if constexpr (!std::is_same<Base, IUnknown>::value) {
    return CastAlongChain<Base>(static_cast<I*>(object), iid);
  } else {
    return nullptr;
  }
}

}  // namespace detail

template <class Derived, class First, class... Rest>
class TComObject : public First, public Rest... {
 public:
  TComObject() : m_inner(this) { ModuleAddRef(); }
  explicit TComObject(IUnknown* outer) : m_outer(outer), m_inner(this) { ModuleAddRef(); }
  virtual ~TComObject() { ModuleRelease(); }
  TComObject(const TComObject&) = delete;
  TComObject& operator=(const TComObject&) = delete;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (m_outer) return m_outer->QueryInterface(iid, object);
    return InnerQueryInterface(iid, object);
  }
  ULONG AddRef() override { return m_outer ? m_outer->AddRef() : InnerAddRef(); }
  ULONG Release() override { return m_outer ? m_outer->Release() : InnerRelease(); }

  // The unknown that owns this object's life: itself, or its non-delegating part when it is
  // aggregated.
  IUnknown* NonDelegatingUnknown() { return &m_inner; }
  IUnknown* ControllingUnknown() { return m_outer ? m_outer : static_cast<First*>(this); }
  bool IsAggregated() const { return m_outer != nullptr; }
  ULONG RefCountForTesting() const { return m_refs.load(); }

 protected:
  // More interfaces than the listed chains; null when the object has no such interface.
  virtual void* QueryExtra(REFIID iid) { return nullptr; }
  // For an outer object's QueryExtra: the interface of an aggregated inner object (given by its
  // non-delegating unknown), without a reference of its own: the inner object's answer counted
  // on this object, and the caller's QueryInterface counts once more.
  void* QueryAggregated(IUnknown* inner, REFIID iid) {
    void* found = nullptr;
    if (!inner || FAILED(inner->QueryInterface(iid, &found)) || !found) return nullptr;
    Release();
    return found;
  }
  // Called once, before the object is deleted by its last Release.
  virtual void FinalRelease() {}

 private:
  // The non-delegating unknown of an aggregated object.
  class Inner final : public IUnknown {
   public:
    explicit Inner(TComObject* owner) : m_owner(owner) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
      if (!object) return E_POINTER;
      if (iid == IID_IUnknown) {
        *object = this;
        AddRef();
        return S_OK;
      }
      return m_owner->InnerQueryInterface(iid, object);
    }
    ULONG AddRef() override { return m_owner->InnerAddRef(); }
    ULONG Release() override { return m_owner->InnerRelease(); }

   private:
    TComObject* m_owner;
  };

  HRESULT InnerQueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    void* found = nullptr;
    if (iid == IID_IUnknown) {
      found = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      found = detail::CastAlongChain<First>(static_cast<Derived*>(this), iid);
      if (!found) {
        ((found = found ? found : detail::CastAlongChain<Rest>(static_cast<Derived*>(this), iid)),
         ...);
      }
      if (!found) found = QueryExtra(iid);
    }
    if (!found) return E_NOINTERFACE;
    *object = found;
    AddRef();  // counts on the controlling unknown, as every interface pointer handed out does
    return S_OK;
  }
  ULONG InnerAddRef() { return ++m_refs; }
  ULONG InnerRelease() {
    ULONG left = --m_refs;
    if (left == 0) {
      m_refs = 1;  // a QueryInterface/Release pair inside FinalRelease must not delete twice
      FinalRelease();
      delete static_cast<Derived*>(this);
    }
    return left;
  }

  IUnknown* m_outer = nullptr;  // not counted: the outer object owns this one
  Inner m_inner;
  std::atomic<ULONG> m_refs{1};
};

// A factory for class T, whose constructor takes the outer unknown (null when not aggregated).
// With aggregate == false an outer unknown is refused with CLASS_E_NOAGGREGATION.
template <class T, bool aggregate = true>
class TClassFactory : public TComObject<TClassFactory<T, aggregate>, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer && (!aggregate || iid != IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    T* created = new T(outer);
    if (outer) {
      *object = created->NonDelegatingUnknown();  // already holds the creation reference
      return S_OK;
    }
    HRESULT hr = created->QueryInterface(iid, object);
    created->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      ModuleAddRef();
    } else {
      ModuleRelease();
    }
    return S_OK;
  }
};

}  // namespace com
