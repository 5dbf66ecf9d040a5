#pragma once
// The lock that says one program of a kind runs for an instance, whatever environment each start
// has: a file in a folder every start of that instance looks at (its data folder), not in the
// runtime folder, which XDG_RUNTIME_DIR moves (a shell from sudo -u, su or cron lacks it).  The
// holder records its pid and its runtime folder in the file, so that a start that finds it held
// can say which process runs, and a client can reach that process's sockets.
//
//   winplat::InstanceLock lock;
//   winplat::LockHolder holder;
//   std::string why;
//   switch (lock.Take(dataFolder + "/daemon.lock", &holder, &why)) {
//     case winplat::LockState::kTaken: ...        // held until Release or the process's end
//     case winplat::LockState::kHeld: ...         // holder.pid runs it
//     case winplat::LockState::kFailed: ...       // why says which file and why
//   }
//
// The lock is an open-file-description write lock over the whole file: it ends with the process
// (an exit or a kill), a program it starts does not inherit it (the descriptor closes on exec),
// and a look (LockIsHeld) takes nothing, so that a look never makes a start think another holds
// it.  Record: "pid=<n>\nruntime=<folder>\n", at most kLockRecordLimit bytes.
#include <sys/types.h>

#include <string>

namespace winplat {

constexpr size_t kLockRecordLimit = 4096;

// What the holder of an instance lock recorded; 0 and empty when it recorded nothing readable.
struct LockHolder {
  pid_t pid = 0;
  std::string runtimeFolder;
};

enum class LockState { kTaken, kHeld, kFailed };

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock() { Release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock at path (the file is made, 0600, when missing; a link, FIFO or folder in its
  // place is refused) and records this process's pid and runtime folder.  A file there that
  // others may open (by its mode or its owner) is replaced by a new one of the user's alone, and
  // one held by none of this user's processes (another user's read lock, through a descriptor
  // opened while the file was open to them) is made anew; the old file is kept until Release.
  // kHeld when another process of the user holds it, with what it recorded in *holder; kFailed
  // with "cannot lock <path>: <reason>" in *error.
  LockState Take(const std::string& path, LockHolder* holder, std::string* error);
  bool Held() const { return fd_ >= 0; }
  // Lets it go (a program that runs itself again does so before the new one looks).
  void Release();

 private:
  int fd_ = -1;
  // The file this lock replaced, held (or open) until Release.
  int replaced_ = -1;
};

// Whether the lock at path is held (by any InstanceLock, this process's own included), looked at
// without taking it, with what the holder recorded in *holder; false when nothing holds it or
// there is no such file.
bool LockIsHeld(const std::string& path, LockHolder* holder);

// The holder's runtime folder when another process may reach its sockets there: an absolute
// path of a folder (not a link) of this user that others cannot enter; empty otherwise.
std::string JoinableRuntimeFolder(const LockHolder& holder);

// Where the process holding the lock at `path` listens, for a client that would join it: kHere
// when nothing holds it, it recorded no folder yet (it has only just taken the lock) or its
// folder is this environment's; kThere, with the folder in *folder, when it is another
// environment's that this process may use (JoinableRuntimeFolder); kUnusable otherwise.  The
// holder's record in *holder.
enum class HolderPlace { kHere, kThere, kUnusable };
HolderPlace WhereHolderListens(const std::string& path, std::string* folder, LockHolder* holder);

}  // namespace winplat
