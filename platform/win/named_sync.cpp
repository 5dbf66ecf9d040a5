/*
 * Builds named and unnamed mutexes on flock, with files in the runtime folder standing for the
 * names. OpenOrCreateMutex first looks in a table of this process's named mutexes, and only on a
 * miss opens the lock file, whose shared lock marks the object as existing, and the owner file,
 * whose exclusive lock marks ownership between processes. Threads of one process share the owner
 * descriptor, so MutexObject also records the owning thread and its acquire count. The table has
 * its own mutex, held from lookup to insertion.
 */
#include "platform/win/named_sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/special_folders.h"
#include "platform/win/thread_name.h"

namespace winplat {

// The percent sign is itself encoded, so distinct UTF-8 names stay distinct before shortening. For
// example, "Global\a b" becomes "Global%5Ca%20b", and a leading dot becomes "%2E".
std::string NameAsFileComponent(const std::wstring& name) {
  std::string utf8 = WideToUtf8(name);
  std::string enc;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : utf8) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '{' || c == '}' || (c == '.' && !enc.empty())) {
      enc.push_back(static_cast<char>(c));
    } else {
      enc.push_back('%');
      enc.push_back(hex[c >> 4]);
      enc.push_back(hex[c & 15]);
    }
  }
  if (enc.size() > 180) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a over the name's UTF-8 form
    for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ULL;
    char tail[20];
    std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(h));
    // The result is 160 + 1 + 16 = 177 bytes, which leaves room for the kind and suffix within the
    // usual 255-byte file name limit. The cut may split a %XX group, which does no harm as the
    // name is never decoded here.
    enc = enc.substr(0, 160) + "~" + tail;
  }
  return enc;
}

std::string NamedObjectPath(const char* kind, const std::wstring& name) {
  std::string dir = RuntimeFolder();
  if (dir.empty()) return std::string();
  return dir + "/" + kind + "." + NameAsFileComponent(name) + ".lock";
}

int OpenNamedLock(const char* kind, const std::wstring& name, bool create, bool* existed) {
  *existed = false;
  std::string path = NamedObjectPath(kind, name);
  if (path.empty()) return -1;
  // Close-on-exec matters because a descriptor inherited by another program would keep the flock,
  // and so the object, alive.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return -1;
  // The exclusive lock is a probe: it is refused while another open of the file holds its shared
  // lock, even within this process, since flock belongs to the open file and not to the process.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: a left-over file of an ended process counts as absent.
    if (!create) {
      ::close(fd);
      return -1;
    }
  } else {
    *existed = true;
  }
  // On the same descriptor this turns a successful probe into the shared lock that the handle
  // keeps until it is closed.
  if (::flock(fd, LOCK_SH) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

class MutexObject : public KernelObject {
 public:
  ~MutexObject() override;
  // Looks at this process's owner only; whether another process holds the mutex shows up in
  // TryAcquire.
  bool IsSignalled() override {
    std::lock_guard<std::mutex> g(m_);
    return owner_ == 0 || owner_ == GetCurrentThreadId();
  }
  bool TryAcquire() override {
    std::lock_guard<std::mutex> g(m_);
    DWORD me = GetCurrentThreadId();
    if (owner_ == me) {
      ++count_;
      return true;
    }
    // This test must come before flock: a second exclusive flock on the shared descriptor would
    // succeed and let two threads in.
    if (owner_ != 0) return false;
    if (owner_fd_ >= 0 && ::flock(owner_fd_, LOCK_EX | LOCK_NB) != 0) return false;
    owner_ = me;
    count_ = 1;
    return true;
  }
  bool Release() {
    std::lock_guard<std::mutex> g(m_);
    if (owner_ != GetCurrentThreadId()) return false;
    // Only the last release frees the mutex: after two acquires by one thread, the first release
    // leaves the count at 1 and the file locked.
    if (--count_ == 0) {
      owner_ = 0;
      if (owner_fd_ >= 0) ::flock(owner_fd_, LOCK_UN);
    }
    return true;
  }

  std::wstring name;
  int lock_fd = -1;
  int owner_fd_ = -1;

 private:
  std::mutex m_;
  DWORD owner_ = 0;
  int count_ = 0;
};

std::mutex& RegistryMutex() {
  // Allocated and never deleted, so that mutexes destroyed during process exit can still use the
  // table and its lock.
  static std::mutex* m = new std::mutex;
  return *m;
}
std::map<std::wstring, MutexObject*>& NamedMutexes() {
  static auto* m = new std::map<std::wstring, MutexObject*>;
  return *m;
}

MutexObject::~MutexObject() {
  if (!name.empty()) {
    std::lock_guard<std::mutex> g(RegistryMutex());
    auto it = NamedMutexes().find(name);
    if (it != NamedMutexes().end() && it->second == this) NamedMutexes().erase(it);
  }
  if (owner_fd_ >= 0) ::close(owner_fd_);
  // Closing the descriptor drops the shared lock. The file stays on disk, and without a holder it
  // no longer counts as an existing object.
  if (lock_fd >= 0) ::close(lock_fd);
}

HANDLE OpenOrCreateMutex(bool create, bool initialOwner, const wchar_t* name) {
  MutexObject* m = nullptr;
  DWORD status = ERROR_SUCCESS;
  if (name == nullptr || *name == 0) {
    if (!create) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    m = new MutexObject;
  } else {
    std::wstring key(name);
    // Held until the new object is in the table, so two threads creating the same name end up with
    // one object.
    std::lock_guard<std::mutex> g(RegistryMutex());
    auto it = NamedMutexes().find(key);
    if (it != NamedMutexes().end()) {
      it->second->AddRef();
      m = it->second;
      status = create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    } else {
      bool existed = false;
      int lock = OpenNamedLock("mutex", key, create, &existed);
      if (lock < 0) {
        SetLastError(create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      std::string ownerPath = NamedObjectPath("mutex", key);
      // Swaps the five characters of ".lock", so "mutex.A.lock" gives "mutex.A.owner". Ownership
      // needs its own file because an exclusive lock cannot coexist with the shared locks of other
      // handles.
      ownerPath.replace(ownerPath.size() - 5, 5, ".owner");
      int ownerFd = ::open(ownerPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (ownerFd < 0) {
        ::close(lock);
        SetLastErrorFromErrno();
        return nullptr;
      }
      m = new MutexObject;
      m->name = key;
      m->lock_fd = lock;
      m->owner_fd_ = ownerFd;
      NamedMutexes()[key] = m;
      status = existed && create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    }
  }
  // Initial ownership is taken only by the creator of the mutex.
  if (create && initialOwner && status == ERROR_SUCCESS) m->TryAcquire();
  // Set last, so that earlier calls cannot overwrite it; a creator reads ERROR_ALREADY_EXISTS from
  // here although it got a valid handle.
  SetLastError(status);
  return ToHandle(m);
}

}  // namespace
}  // namespace winplat

HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL initialOwner, const wchar_t* name) {
  return winplat::OpenOrCreateMutex(true, initialOwner != 0, name);
}

HANDLE CreateMutexA(SECURITY_ATTRIBUTES* sa, BOOL initialOwner, const char* name) {
  if (name == nullptr) return CreateMutexW(sa, initialOwner, nullptr);
  return CreateMutexW(sa, initialOwner, winplat::Utf8ToWide(name).c_str());
}

HANDLE OpenMutexW(DWORD, BOOL, const wchar_t* name) {
  return winplat::OpenOrCreateMutex(false, false, name);
}

BOOL ReleaseMutex(HANDLE mutex) {
  // The cast yields null for a handle to another kind of kernel object, which is then reported as
  // invalid.
  auto* m = dynamic_cast<winplat::MutexObject*>(winplat::FromHandle(mutex));
  if (m == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!m->Release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}
