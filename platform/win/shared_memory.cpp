#include "platform/win/shared_memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/win/error_codes.h"
#include "platform/win/named_sync.h"
#include "platform/win/special_folders.h"

namespace {

std::string Encode(const std::wstring& name) { return winplat::NameAsFileComponent(name); }

std::string GuardPath(const std::wstring& name) {
  std::string object = winplat::SharedMemoryObjectPath(name);
  return object.empty() ? std::string() : object + ".lock";
}

// Opens the block's file (made when `create`): only a regular file of the user's own that no
// one else may open, never through a link.
int OpenBlockFile(const std::string& path, bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  return open(path.c_str(), flags, 0600);
}

// Holds the guard lock of a name for the lifetime of the object.
class Guard {
 public:
  explicit Guard(const std::wstring& name) {
    std::string path = GuardPath(name);
    if (path.empty()) return;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Guard() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class Mapping : public winplat::KernelObject {
 public:
  Mapping(int fd, std::wstring name, std::string object)
      : fd_(fd), name_(std::move(name)), object_(std::move(object)) {}
  ~Mapping() override {
    if (object_.empty()) {
      close(fd_);
      return;
    }
    Guard guard(name_);
    // The last holder removes the object.
    flock(fd_, LOCK_UN);
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) unlink(object_.c_str());
    close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::wstring name_;
  std::string object_;
};

Mapping* MappingOf(HANDLE h) { return dynamic_cast<Mapping*>(winplat::FromHandle(h)); }

uint64_t SizeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A block's file is the user's own regular file that no one else may open: anything else at its
// name was not made here and is refused.
bool OwnedPrivately(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

std::mutex g_viewsMutex;
std::map<const void*, size_t> g_views;

}  // namespace

namespace winplat {

// A block is a file in the runtime folder, as the named events and mutexes are: the folder is
// the user's alone (0700), so no other user can take a block's name first, and a session (or a
// test) with a runtime folder of its own sees only its own blocks.  The folder is a memory file
// system as a rule, as the shared-memory folder is.
std::string SharedMemoryObjectPath(const std::wstring& name) {
  std::string run = RuntimeFolder();
  if (run.empty()) return std::string();
  return run + "/shm." + Encode(name);
}

uint64_t FileMappingSize(HANDLE mapping) {
  Mapping* m = MappingOf(mapping);
  return m ? SizeOf(m->fd()) : 0;
}

}  // namespace winplat

HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES*, DWORD, DWORD sizeHigh, DWORD sizeLow,
                          const wchar_t* name) {
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!name) {
    int fd = memfd_create("tavlen-mapping", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      winplat::SetLastErrorFromErrno();
      if (fd >= 0) close(fd);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return winplat::ToHandle(new Mapping(fd, std::wstring(), std::string()));
  }
  Guard guard(name);
  if (!guard.ok()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::string object = winplat::SharedMemoryObjectPath(name);
  int fd = OpenBlockFile(object, /*create=*/true);
  if (fd < 0) {
    winplat::SetLastErrorFromErrno();
    return nullptr;
  }
  if (!OwnedPrivately(fd)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  bool existed = flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!existed) {
    // No holder: a new block (or one left by a process that died), zero-filled.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      winplat::SetLastErrorFromErrno();
      unlink(object.c_str());
      close(fd);
      return nullptr;
    }
  }
  flock(fd, LOCK_SH);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return winplat::ToHandle(new Mapping(fd, name, object));
}

HANDLE OpenFileMappingW(DWORD, BOOL, const wchar_t* name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Guard guard(name);
  if (!guard.ok()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  std::string object = winplat::SharedMemoryObjectPath(name);
  int fd = OpenBlockFile(object, /*create=*/false);
  if (fd < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (!OwnedPrivately(fd)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // Nobody holds it: left behind by a process that died.
    unlink(object.c_str());
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  flock(fd, LOCK_SH);
  SetLastError(ERROR_SUCCESS);
  return winplat::ToHandle(new Mapping(fd, name, object));
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, size_t bytes) {
  Mapping* m = MappingOf(mapping);
  if (!m) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
  uint64_t size = SizeOf(m->fd());
  if (offset % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) != 0 || offset >= size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (bytes == 0) bytes = static_cast<size_t>(size - offset);
  if (bytes > size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  int prot =
      PROT_READ | ((access & FILE_MAP_WRITE) || access == FILE_MAP_ALL_ACCESS ? PROT_WRITE : 0);
  void* p = mmap(nullptr, bytes, prot, MAP_SHARED, m->fd(), static_cast<off_t>(offset));
  if (p == MAP_FAILED) {
    winplat::SetLastErrorFromErrno();
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_viewsMutex);
  g_views[p] = bytes;
  return p;
}

BOOL UnmapViewOfFile(const void* address) {
  size_t bytes;
  {
    std::lock_guard<std::mutex> lock(g_viewsMutex);
    auto it = g_views.find(address);
    if (it == g_views.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    bytes = it->second;
    g_views.erase(it);
  }
  munmap(const_cast<void*>(address), bytes);
  return TRUE;
}

// -------------------------------------------------------------------------------------------------
// SharedMutex

namespace winplat {

struct SharedMutex::State {
  uint32_t magic;
  pthread_mutex_t mutex;
};

namespace {
const uint32_t kMutexMagic = 0x4D555458u;  // "MUTX"
}

SharedMutex::SharedMutex(const std::wstring& name) {
  // The mutex lives in a block of its own; whoever finds it uninitialised sets it up, under
  // the block's guard lock.
  std::wstring blockName = L"mutex:" + name;
  Guard guard(L"init:" + blockName);
  if (!guard.ok()) return;
  mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                static_cast<DWORD>(sizeof(State)), blockName.c_str());
  if (!mapping_) return;
  void* p = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (!p) {
    CloseHandle(mapping_);
    mapping_ = nullptr;
    return;
  }
  State* s = static_cast<State*>(p);
  if (s->magic != kMutexMagic) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&s->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
      UnmapViewOfFile(p);
      CloseHandle(mapping_);
      mapping_ = nullptr;
      return;
    }
    __atomic_store_n(&s->magic, kMutexMagic, __ATOMIC_RELEASE);
  }
  state_ = s;
}

SharedMutex::~SharedMutex() {
  if (state_) UnmapViewOfFile(state_);
  if (mapping_) CloseHandle(mapping_);
}

DWORD SharedMutex::Lock() {
  if (!state_) return WAIT_FAILED;
  int rc = pthread_mutex_lock(&state_->mutex);
  if (rc == 0) return WAIT_OBJECT_0;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&state_->mutex);
    return WAIT_ABANDONED;
  }
  return WAIT_FAILED;
}

bool SharedMutex::Unlock() { return state_ && pthread_mutex_unlock(&state_->mutex) == 0; }

}  // namespace winplat
