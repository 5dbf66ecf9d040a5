/*
 * Implements completion ports as a mutex-guarded queue of packets with a condition variable. A
 * device handle stores its port and key once CreateIoCompletionPort associates them;
 * CompleteOverlapped looks both up and posts a packet, while PostQueuedCompletionStatus posts to a
 * port directly. GetQueuedCompletionStatus takes the oldest packet and turns the error inside it
 * into its own result, so association must come before the first completion.
 */
#include "platform/win/completion_queue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/win/error_codes.h"

namespace winplat {
namespace {

struct Packet {
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* overlapped;
  DWORD error;
};

class PortObject : public KernelObject {
 public:
  // The lock is released before the notify, so the woken thread does not run straight into a held
  // mutex. One packet wakes one waiter.
  void Post(const Packet& p) {
    {
      std::lock_guard<std::mutex> g(m_);
      packets_.push_back(p);
    }
    cv_.notify_one();
  }
  bool Get(DWORD ms, Packet* out) {
    std::unique_lock<std::mutex> g(m_);
    // INFINITE needs its own branch, as wait_for would take it as a finite number of milliseconds.
    // The predicate covers spurious wakeups and packets queued before the wait; 0 merely polls.
    if (ms == INFINITE) {
      cv_.wait(g, [this] { return !packets_.empty(); });
    } else if (!cv_.wait_for(g, std::chrono::milliseconds(ms),
                             [this] { return !packets_.empty(); })) {
      return false;
    }
    *out = packets_.front();
    packets_.pop_front();
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Packet> packets_;
};

// A device handle: only carries its port association.
class DeviceObject : public KernelObject {};

PortObject* AsPort(HANDLE h) { return dynamic_cast<PortObject*>(FromHandle(h)); }

}  // namespace

HANDLE CreateIoDevice() { return ToHandle(new DeviceObject); }

BOOL CompleteOverlapped(HANDLE file, DWORD bytes, OVERLAPPED* overlapped, DWORD error) {
  KernelObject* o = FromHandle(file);
  if (o == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  PortObject* port = AsPort(o->IoPort());
  if (port == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Filled in before the post, because another thread may dequeue the packet and read the record
  // as soon as it is queued.
  if (overlapped != nullptr) {
    overlapped->Internal = error;
    overlapped->InternalHigh = bytes;
  }
  port->Post(Packet{bytes, o->IoKey(), overlapped, error});
  return TRUE;
}

}  // namespace winplat

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD) {
  if (file == INVALID_HANDLE_VALUE) {
    if (existingPort != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return winplat::ToHandle(new winplat::PortObject);
  }
  winplat::KernelObject* o = winplat::FromHandle(file);
  winplat::PortObject* port = winplat::AsPort(existingPort);
  if (o == nullptr || port == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A handle keeps its first association; a second attempt fails, even with the same port.
  if (o->IoPort() != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  o->SetIoPort(existingPort, key);
  return existingPort;
}

BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
                               DWORD milliseconds) {
  if (overlapped != nullptr) *overlapped = nullptr;
  winplat::PortObject* p = winplat::AsPort(port);
  if (p == nullptr || bytes == nullptr || key == nullptr || overlapped == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  winplat::Packet pk;
  if (!p->Get(milliseconds, &pk)) {
    SetLastError(WAIT_TIMEOUT);
    return FALSE;
  }
  *bytes = pk.bytes;
  *key = pk.key;
  *overlapped = pk.overlapped;
  // The outputs are already set here, so the caller can tell which operation failed.
  if (pk.error != 0) {
    SetLastError(pk.error);
    return FALSE;
  }
  return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped) {
  winplat::PortObject* p = winplat::AsPort(port);
  if (p == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Error 0 makes the packet come out as a success. The overlapped pointer is only carried, never
  // dereferenced, so it may be null.
  p->Post(winplat::Packet{bytes, key, overlapped, 0});
  return TRUE;
}
