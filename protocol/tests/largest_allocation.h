#pragma once
// For tests of readers of outside bytes: the largest single allocation of the process since the
// last reset, so that a test can hold a reader to allocating no more than its input holds.
// Replaces the global operator new and delete: include it in exactly one file of a test program.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace largest_allocation {
inline std::atomic<size_t>& Largest() {
  static std::atomic<size_t> largest{0};
  return largest;
}
inline void Reset() { Largest() = 0; }
inline size_t Get() { return Largest().load(); }
}  // namespace largest_allocation

void* operator new(size_t n) {
  std::atomic<size_t>& largest = largest_allocation::Largest();
  size_t seen = largest.load();
  while (n > seen && !largest.compare_exchange_weak(seen, n)) {
  }
  void* p = std::malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// The compiler cannot tell that this operator new allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
