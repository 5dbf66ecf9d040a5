#include "platform/win/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/win/file_api.h"
#include "platform/win/special_folders.h"

namespace winplat {
namespace {

// A write lock over the whole file, owned by the open file description.
struct flock WholeFile(short type) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// What the holder recorded, from at most kLockRecordLimit bytes: the first line of each field
// counts (what follows may be left of an earlier holder's record until the file is cut), and
// fields that do not parse stay empty.
LockHolder ReadRecord(int fd) {
  LockHolder holder;
  bool pidSeen = false, runtimeSeen = false;
  char buf[kLockRecordLimit];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return holder;
  const std::string text(buf, static_cast<size_t>(n));
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a record cut short: its last line is not whole
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!pidSeen && line.compare(0, 4, "pid=") == 0) {
      pidSeen = true;
      char* stop = nullptr;
      const long pid = line.size() <= 14 ? std::strtol(line.c_str() + 4, &stop, 10) : 0;
      if (pid > 0 && *stop == '\0' && pid <= 0x7fffffffL) holder.pid = static_cast<pid_t>(pid);
    } else if (!runtimeSeen && line.compare(0, 8, "runtime=") == 0) {
      runtimeSeen = true;
      if (line.size() > 9 && line[8] == '/' && line.find('\0') == std::string::npos)
        holder.runtimeFolder = line.substr(8);
    }
  }
  return holder;
}

bool WriteRecord(int fd) {
  const std::string runtime = RuntimeFolder();
  // Both lines always, so that the new record covers where the earlier one's second line began.
  std::string text = "pid=" + std::to_string(::getpid()) + "\nruntime=";
  if (runtime.find('\n') == std::string::npos) text += runtime;
  text += "\n";
  if (text.size() > kLockRecordLimit) return false;
  // Written over the earlier holder's record, then cut to its length: a reader meanwhile finds
  // whole lines of this record first, never an empty file.
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

// Whether a process of this user, other than this start through its descriptor `own`, has the
// file `file` (at `path`) open: an open-file-description lock that none of them can hold is held
// through a descriptor of another user's, opened while the file was open to others.  Only links
// that name the file are followed, so that no descriptor on a disk that stopped answering is
// looked at.
bool OursHaveItOpen(const std::string& path, const struct stat& file, int own) {
  char real[PATH_MAX];
  if (!::realpath(path.c_str(), real)) return true;  // nothing can be said: it counts as ours
  const std::string named(real), replaced = named + " (deleted)";
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool open = false;
  const pid_t self = ::getpid();
  while (!open) {
    const dirent* p = ::readdir(proc);
    if (!p) break;
    struct stat st;
    if (p->d_name[0] < '1' || p->d_name[0] > '9' ||
        ::fstatat(::dirfd(proc), p->d_name, &st, 0) != 0 || st.st_uid != ::geteuid())
      continue;
    const int at = ::openat(::dirfd(proc), (std::string(p->d_name) + "/fd").c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* fds = at >= 0 ? ::fdopendir(at) : nullptr;
    if (!fds) {
      if (at >= 0) ::close(at);
      continue;
    }
    const bool isSelf = std::atoi(p->d_name) == self;
    while (const dirent* e = ::readdir(fds)) {
      if (e->d_name[0] == '.' || (isSelf && std::atoi(e->d_name) == own)) continue;
      char link[PATH_MAX];
      const ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, link, sizeof link);
      if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
      const std::string to(link, static_cast<size_t>(n));
      if ((to == named || to == replaced) && ::fstatat(::dirfd(fds), e->d_name, &st, 0) == 0 &&
          st.st_dev == file.st_dev && st.st_ino == file.st_ino) {
        open = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return open;
}

bool TakeWholeFile(int fd) {
  struct flock lock = WholeFile(F_WRLCK);
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// A new lock file at `path`, the user's alone, taken and recorded before it replaces the one
// there: a lock that others could open and hold (a read lock is theirs to take on a file they
// may read) goes with the old file.  The descriptor, or -1 when the file cannot be made or
// another start of ours put its own there meanwhile (that one counts).
int RemakeTaken(const std::string& path) {
  std::string temp;
  const int fd = CreateTempBeside(path, 0600, &temp);
  if (fd < 0) return -1;
  struct stat made, there;
  if (!TakeWholeFile(fd) || !WriteRecord(fd) || ::fstat(fd, &made) != 0 ||
      ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    ::close(fd);
    return -1;
  }
  if (::lstat(path.c_str(), &there) != 0 || there.st_ino != made.st_ino ||
      there.st_dev != made.st_dev) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

LockState InstanceLock::Take(const std::string& path, LockHolder* holder, std::string* error) {
  *holder = LockHolder();
  if (fd_ >= 0) return LockState::kTaken;
  const int fd = OpenRegularFile(path, O_RDWR | O_CREAT, 0600, kNoFollow);
  if (fd < 0) {
    const int e = errno;
    if (error)
      *error = "cannot lock " + path + ": " +
               (e == EINVAL || e == ELOOP ? std::string("something that is not a file of ours "
                                                        "is in its place")
                                          : std::string(std::strerror(e)));
    return LockState::kFailed;
  }
  // A lock file that others may open (its mode loosened by hand, a data folder copied or
  // restored with other modes, a file of another owner) lets another user hold a read lock on it
  // through a descriptor opened meanwhile, whatever its mode is later, which would keep every
  // daemon of ours from starting: it is replaced by a file of the user's alone.
  struct stat st;
  if (::fstat(fd, &st) != 0) st = {};
  const bool open = (st.st_mode & 077) != 0 || st.st_uid != ::geteuid();
  if (open && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);
  if (TakeWholeFile(fd)) {
    // The record is what others read to say who runs; the lock itself is what counts.
    WriteRecord(fd);
    fd_ = fd;
    // The old file stays held until Release: a start that opened it meanwhile finds it held.
    if (open) {
      const int made = RemakeTaken(path);
      if (made >= 0) {
        replaced_ = fd;
        fd_ = made;
      }
    }
    return LockState::kTaken;
  }
  const int e = errno;
  if (e == EAGAIN || e == EACCES) {
    *holder = ReadRecord(fd);
    // Held by none of this user's processes: by a program of another user, through a
    // descriptor opened while the file was open to it.  The file is made anew for this start,
    // and the old one kept open until Release, so that another start that finds it held
    // meanwhile sees this one there.
    if (!OursHaveItOpen(path, st, fd)) {
      const int made = RemakeTaken(path);
      if (made >= 0) {
        *holder = LockHolder();
        replaced_ = fd;
        fd_ = made;
        return LockState::kTaken;
      }
    }
    ::close(fd);
    return LockState::kHeld;
  }
  ::close(fd);
  if (error) *error = "cannot lock " + path + ": " + std::strerror(e);
  return LockState::kFailed;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  // The file stays: removing it could let a start lock a new file while another holds the old.
  ::close(fd_);
  fd_ = -1;
  if (replaced_ >= 0) ::close(replaced_);
  replaced_ = -1;
}

bool LockIsHeld(const std::string& path, LockHolder* holder) {
  *holder = LockHolder();
  const int fd = OpenRegularFile(path, O_RDONLY, 0, kNoFollow);
  if (fd < 0) return false;
  struct flock lock = WholeFile(F_WRLCK);
  const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  if (held) *holder = ReadRecord(fd);
  ::close(fd);
  return held;
}

std::string JoinableRuntimeFolder(const LockHolder& holder) {
  const std::string& folder = holder.runtimeFolder;
  if (folder.empty() || folder[0] != '/') return std::string();
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) return std::string();
  return folder;
}

HolderPlace WhereHolderListens(const std::string& path, std::string* folder, LockHolder* holder) {
  if (!LockIsHeld(path, holder)) return HolderPlace::kHere;
  if (holder->runtimeFolder.empty() || holder->runtimeFolder == RuntimeFolder())
    return HolderPlace::kHere;
  *folder = JoinableRuntimeFolder(*holder);
  return folder->empty() ? HolderPlace::kUnusable : HolderPlace::kThere;
}

}  // namespace winplat
