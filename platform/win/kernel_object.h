#pragma once
// Waitable kernel objects behind HANDLE values, and the waits on them.
//
// A HANDLE of the stand-in points to a winplat::KernelObject.  Each kind of object (event, mutex,
// completion port, process, ...) derives from it and says how it is waited on: a descriptor that
// polls readable when the object may have become signalled, and TryAcquire, which takes the
// signalled state (an automatic-reset event is reset by it, a mutex becomes owned).  New kinds of
// objects are added by deriving from KernelObject; the waits below then work on them unchanged.
#include <atomic>

#include "platform/win/win_types.h"

namespace winplat {

class KernelObject {
 public:
  KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;
  virtual ~KernelObject();

  // A descriptor that polls readable whenever the object may have become signalled; -1 when the
  // object has none (the waits then look at it again every few milliseconds).
  virtual int WaitFd() const { return -1; }
  // Takes the signalled state when the object is signalled; false when it is not.
  virtual bool TryAcquire() { return false; }
  // True when the object is signalled; nothing is taken.
  virtual bool IsSignalled() { return false; }

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the object is deleted with the last one.
  void Release();

  // Association with a completion port (see completion_queue.h).
  HANDLE IoPort() const { return io_port_.load(std::memory_order_acquire); }
  ULONG_PTR IoKey() const { return io_key_; }
  void SetIoPort(HANDLE port, ULONG_PTR key);

 private:
  std::atomic<int> refs_{1};
  std::atomic<HANDLE> io_port_{nullptr};
  ULONG_PTR io_key_ = 0;
};

inline HANDLE ToHandle(KernelObject* o) { return static_cast<HANDLE>(o); }
// The object behind a handle; null for null and INVALID_HANDLE_VALUE.
KernelObject* FromHandle(HANDLE h);

// Adds a reference to the object behind h and returns h (a second handle to the same object).
HANDLE DuplicateHandleRef(HANDLE h);

// The wait behind WaitForMultipleObjects, with one more source: extraReady (when given) is asked
// before each wait, and extraFd (or -1) is polled with the objects; when extraReady answers true
// the result is WAIT_OBJECT_0 + count.
DWORD WaitObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, int extraFd,
                  bool (*extraReady)(void*), void* extraContext);

}  // namespace winplat

// Closes a handle: drops its reference to the object.
BOOL CloseHandle(HANDLE h);

// Waits until the object is signalled (WAIT_OBJECT_0), the time runs out (WAIT_TIMEOUT) or the
// handle is not waitable (WAIT_FAILED, last error ERROR_INVALID_HANDLE).
DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);

// Waits for one (WAIT_OBJECT_0 + index of the first signalled, lowest index first) or all of up
// to MAXIMUM_WAIT_OBJECTS objects.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
