#pragma once
// The callback objects that callers hand to the HTTP client library.  Across the library boundary
// an object is a pointer to its virtual table, a one-byte valid flag and a 32-bit reference count,
// in this order; the virtual operations keep the slot order destructor, IsUnguarded, IsValid,
// Equals, Invoke.  Invoke receives every argument by address:
//
//   completion  (int32_t taskId, ZENTHTTPRESPONSE result)
//   progress    (int32_t taskId, double dlTotal, double dlNow, double dlSpeed,
//                double ulTotal, double ulNow, double ulSpeed)
//   file name   (int32_t taskId, const wchar_t* name)
//   size        (int32_t taskId, int64_t total, int64_t startOffset)
//
// A new object starts with one reference, which the creator hands over with the call:
//
//   ZentAsyncGet(url, nullptr, new MethodDetail::MethodObjectFn<int32_t, ZENTHTTPRESPONSE>(
//                    [](int32_t id, ZENTHTTPRESPONSE r) { ... }),
//                nullptr, nullptr, nullptr, true);
#include <atomic>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>

namespace MethodDetail {

class MethodObjectBase {
 public:
  MethodObjectBase() = default;
  MethodObjectBase(const MethodObjectBase&) = delete;
  MethodObjectBase& operator=(const MethodObjectBase&) = delete;

  virtual ~MethodObjectBase() = default;
  // True for kinds that are not guarded by their target's lifetime.
  virtual bool IsUnguarded() const { return true; }
  // True while the object may be invoked.
  virtual bool IsValid() const { return m_valid; }
  virtual bool Equals(const MethodObjectBase* other) const { return other == this; }
  virtual void Invoke(void* const* args) = 0;

  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t RefCount() const { return m_refs.load(); }
  void Invalidate() { m_valid = false; }

 protected:
  bool m_valid = true;
  std::atomic<int32_t> m_refs{1};
};

// The interface of one signature: Invoke unpacks the argument addresses and calls Call.
template <typename... Args>
class MethodObject : public MethodObjectBase {
 public:
  void Invoke(void* const* args) override { Unpack(args, std::index_sequence_for<Args...>{}); }
  virtual void Call(Args... args) = 0;

 private:
  template <size_t... I>
  void Unpack(void* const* args, std::index_sequence<I...>) {
    Call(*static_cast<typename std::decay<Args>::type*>(args[I])...);
  }
};

// A callback object over any callable.
template <typename... Args>
class MethodObjectFn : public MethodObject<Args...> {
 public:
  explicit MethodObjectFn(std::function<void(Args...)> fn) : m_fn(std::move(fn)) {}
  void Call(Args... args) override { m_fn(args...); }

 private:
  std::function<void(Args...)> m_fn;
};

}  // namespace MethodDetail
