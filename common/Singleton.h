#pragma once
// Process-wide instance of a class: constructing an object registers it (a later construction
// replaces the registration), destroying any object of the class clears it.  GetSingleton and
// GetSingletonPtr return the registered object and never create one.
//
//   class CFoo : public VurUrar::Singleton<CFoo> { ... };
//   if (CFoo* foo = CFoo::GetSingletonPtr()) ...
//
// The instance pointer has default visibility so that every library of the process sees the
// same registration.
#include <atomic>

namespace VurUrar {

template <typename T>
class __attribute__((visibility("default"))) Singleton {
 public:
  static T* GetSingletonPtr() {
    return static_cast<T*>(ms_instance.load(std::memory_order_acquire));
  }
  // Only where an instance is known to exist.
  static T& GetSingleton() { return *GetSingletonPtr(); }

  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

 protected:
  // The object is registered as its base: it becomes a T only once its constructor is done.
  Singleton() { ms_instance.store(this, std::memory_order_release); }
  ~Singleton() { ms_instance.store(nullptr, std::memory_order_release); }

 private:
  static std::atomic<Singleton*> ms_instance;
};

template <typename T>
std::atomic<Singleton<T>*> Singleton<T>::ms_instance{nullptr};

}  // namespace VurUrar
