/*
 * Counts references on handle objects and blocks a thread until one or all of a set of them can be
 * taken. The public waits pass through WaitObjects, which alternates between trying the objects
 * and sleeping in poll. The result of poll is not read: the objects are asked again after it, so a
 * descriptor is a hint to look and TryAcquire decides. A wait adds no reference, so a handle has
 * to stay open while it is waited on.
 */
#include "platform/win/kernel_object.h"

#include <poll.h>

#include <algorithm>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/error_codes.h"

namespace winplat {

KernelObject::~KernelObject() = default;

void KernelObject::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void KernelObject::SetIoPort(HANDLE port, ULONG_PTR key) {
  // The key is written before the release store of the port, so a thread that reads the port
  // through IoPort also sees the key set with it.
  io_key_ = key;
  io_port_.store(port, std::memory_order_release);
}

KernelObject* FromHandle(HANDLE h) {
  // Any other value is cast unchecked and must be a pointer made by ToHandle to a live object.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  return static_cast<KernelObject*>(h);
}

HANDLE DuplicateHandleRef(HANDLE h) {
  KernelObject* o = FromHandle(h);
  if (o == nullptr) return nullptr;
  o->AddRef();
  return h;
}

namespace {

// Objects without a descriptor are looked at again this often while waiting.
const int kPollSliceMs = 2;

// Milliseconds left until the deadline (INFINITE for none), clamped to int.
int RemainingMs(bool infinite, uint64_t deadline) {
  if (infinite) return -1;
  uint64_t now = MonotonicMilliseconds();
  if (now >= deadline) return 0;
  return static_cast<int>(std::min<uint64_t>(deadline - now, 0x7FFFFFFF));
}

}  // namespace

// Waits on a set of objects; used by the waits here and by the message queue's combined wait.
// extraFd (or -1) is polled too; when it becomes readable the result is count.
DWORD WaitObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds, int extraFd,
                  bool (*extraReady)(void*), void* extraContext) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<KernelObject*> objs(count);
  for (DWORD i = 0; i < count; ++i) {
    objs[i] = FromHandle(handles[i]);
    if (objs[i] == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  const bool infinite = milliseconds == INFINITE;
  const uint64_t deadline = infinite ? 0 : MonotonicMilliseconds() + milliseconds;
  std::vector<pollfd> fds;
  for (;;) {
    if (waitAll && count > 0) {
      bool all = true;
      for (KernelObject* o : objs) all = all && o->IsSignalled();
      if (all) {
        bool got = true;
        for (KernelObject* o : objs) got = o->TryAcquire() && got;
        if (got) return WAIT_OBJECT_0;
      }
    } else {
      for (DWORD i = 0; i < count; ++i)
        if (objs[i]->TryAcquire()) return WAIT_OBJECT_0 + i;
    }
    if (extraReady != nullptr && extraReady(extraContext)) return WAIT_OBJECT_0 + count;
    int timeout = RemainingMs(infinite, deadline);
    // Tested after the attempts, so a wait of 0 ms still tries the objects once.
    if (timeout == 0) return WAIT_TIMEOUT;
    fds.clear();
    bool sliced = false;
    for (KernelObject* o : objs) {
      // An object already signalled would leave its descriptor readable and make poll return at
      // once, turning the wait for the others into a busy loop.
      if (waitAll && o->IsSignalled()) continue;
      int fd = o->WaitFd();
      if (fd < 0) {
        sliced = true;
      } else {
        fds.push_back(pollfd{fd, POLLIN, 0});
      }
    }
    if (extraFd >= 0) fds.push_back(pollfd{extraFd, POLLIN, 0});
    // A limit of 500 ms or none (-1) becomes 2 ms here, while 1 ms stays 1.
    if (sliced && (timeout < 0 || timeout > kPollSliceMs)) timeout = kPollSliceMs;
    if (extraReady != nullptr && extraFd < 0 && (timeout < 0 || timeout > kPollSliceMs))
      timeout = kPollSliceMs;
    ::poll(fds.data(), fds.size(), timeout);
  }
}

}  // namespace winplat

BOOL CloseHandle(HANDLE h) {
  winplat::KernelObject* o = winplat::FromHandle(h);
  if (o == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  o->Release();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
  return winplat::WaitObjects(1, &h, false, milliseconds, -1, nullptr, nullptr);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  // WaitObjects itself accepts an empty set, since the combined wait may have the queue as its
  // single source.
  if (count == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return winplat::WaitObjects(count, handles, waitAll != 0, milliseconds, -1, nullptr, nullptr);
}
