/*
 * Implements events as reference-counted kernel objects around an eventfd, whose counter is the
 * signal: nonzero means set. The create and open calls all go through OpenOrCreate, which makes a
 * fresh object for an unnamed event and, for a named one, first looks in a map of this process's
 * events and then takes a named lock that other processes can see. One mutex guards the map.
 * SetEvent and ResetEvent turn the handle back into an EventObject and refuse handles of another
 * kind.
 */
#include "platform/win/event.h"

#include <sys/eventfd.h>
#include <sys/file.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/named_sync.h"

namespace winplat {
namespace {

class EventObject : public KernelObject {
 public:
  EventObject(bool manual, bool initial) : manual_(manual) {
    fd_ = ::eventfd(initial ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~EventObject() override;
  bool ok() const { return fd_ >= 0; }
  int WaitFd() const override { return fd_; }
  // A poll with no timeout looks at the counter without consuming it, so a manual-reset event
  // stays set for other waiters.
  bool IsSignalled() override {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }
  // For an automatic-reset event the read takes the whole counter and leaves 0, so of several
  // waiters one wins. Two Set calls make the counter 2, yet they release a single waiter. On an
  // unset event the non-blocking read fails at once.
  bool TryAcquire() override {
    if (manual_) return IsSignalled();
    uint64_t v;
    return ::read(fd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
  }
  void Set() {
    uint64_t one = 1;
    ssize_t r = ::write(fd_, &one, sizeof one);
    (void)r;
  }
  // Reading empties the counter; when it is already 0 the read fails and the event simply stays
  // unset.
  void Reset() {
    uint64_t v;
    ssize_t r = ::read(fd_, &v, sizeof v);
    (void)r;
  }

  // Stays empty for an unnamed event; a nonempty name makes the destructor lock NamedMutex.
  std::wstring name;
  // Owned by the event and closed with it.
  int lock_fd = -1;

 private:
  int fd_;
  bool manual_;
};

// Named events of this process, by name.
std::mutex& NamedMutex() {
  // Allocated once and not deleted, so an event destroyed late in process exit can still use it;
  // the map below is kept the same way.
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<std::wstring, EventObject*>& NamedEvents() {
  static auto* m = new std::map<std::wstring, EventObject*>;
  return *m;
}

EventObject::~EventObject() {
  if (!name.empty()) {
    std::lock_guard<std::mutex> g(NamedMutex());
    auto it = NamedEvents().find(name);
    if (it != NamedEvents().end() && it->second == this) NamedEvents().erase(it);
  }
  if (lock_fd >= 0) ::close(lock_fd);
  if (fd_ >= 0) ::close(fd_);
}

EventObject* AsEvent(HANDLE h) { return dynamic_cast<EventObject*>(FromHandle(h)); }

HANDLE OpenOrCreate(bool create, bool manual, bool initial, const wchar_t* name) {
  if (name == nullptr || *name == 0) {
    if (!create) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    auto* e = new EventObject(manual, initial);
    if (!e->ok()) {
      // Taken before Release, whose clean-up could change errno.
      DWORD err = ErrnoToWin32(errno);
      e->Release();
      SetLastError(err);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return ToHandle(e);
  }
  std::wstring key(name);
  // Held from the lookup to the insertion, so two threads creating one name cannot both miss it
  // and make two objects.
  std::lock_guard<std::mutex> g(NamedMutex());
  auto it = NamedEvents().find(key);
  if (it != NamedEvents().end()) {
    // The caller gets one more reference to the same object; the manual and initial arguments have
    // no effect on it.
    it->second->AddRef();
    SetLastError(create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return ToHandle(it->second);
  }
  bool existed = false;
  int lock = OpenNamedLock("event", key, create, &existed);
  if (lock < 0) {
    SetLastError(create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // The initial state counts only for the first creator; when the name existed already, this
  // object starts unset.
  auto* e = new EventObject(manual, initial && !existed);
  if (!e->ok()) {
    ::close(lock);
    // The name is not set yet, so the destructor leaves NamedMutex alone; locking it again here
    // would deadlock.
    e->Release();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  e->name = key;
  e->lock_fd = lock;
  NamedEvents()[key] = e;
  SetLastError(existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return ToHandle(e);
}

}  // namespace
}  // namespace winplat

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState,
                    const wchar_t* name) {
  return winplat::OpenOrCreate(true, manualReset != 0, initialState != 0, name);
}

HANDLE CreateEventA(SECURITY_ATTRIBUTES* sa, BOOL manualReset, BOOL initialState,
                    const char* name) {
  // Null must stay null, since it asks for an unnamed event and cannot be converted.
  if (name == nullptr) return CreateEventW(sa, manualReset, initialState, nullptr);
  return CreateEventW(sa, manualReset, initialState, winplat::Utf8ToWide(name).c_str());
}

HANDLE OpenEventW(DWORD, BOOL, const wchar_t* name) {
  return winplat::OpenOrCreate(false, false, false, name);
}

BOOL SetEvent(HANDLE event) {
  winplat::EventObject* e = winplat::AsEvent(event);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  winplat::EventObject* e = winplat::AsEvent(event);
  if (e == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->Reset();
  return TRUE;
}
