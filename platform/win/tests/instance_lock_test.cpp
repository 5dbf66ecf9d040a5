// The instance lock: one holder among processes, what it records and how others read it (a
// damaged or oversized record included), its end with the holder, what may stand at its name,
// and which recorded runtime folders another process may use.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "platform/win/instance_lock.h"
#include "platform/win/special_folders.h"

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/instlockXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    root = dir;
    setenv("HOME", root.c_str(), 1);
    run = root + "/run";
    mkdir(run.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    path = root + "/daemon.lock";
  }
  void TearDown() override {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    std::system(("rm -rf " + root).c_str());
  }
  // A process that takes the lock and holds it until it is killed; its pid once it holds it.
  pid_t HoldInAnotherProcess() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    child = fork();
    if (child == 0) {
      winplat::InstanceLock lock;
      winplat::LockHolder holder;
      const char said = lock.Take(path, &holder, nullptr) == winplat::LockState::kTaken ? 'y' : 'n';
      if (write(ready[1], &said, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char said = 0;
    const bool held = read(ready[0], &said, 1) == 1 && said == 'y';
    close(ready[0]);
    return held ? child : -1;
  }
  void EndTheOtherProcess() {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    child = -1;
  }

  // The lock file as a daemon that ended left it, then given `mode`.
  void MakeLockFile(mode_t mode) {
    unlink(path.c_str());
    {
      winplat::InstanceLock made;
      winplat::LockHolder holder;
      ASSERT_EQ(winplat::LockState::kTaken, made.Take(path, &holder, nullptr));
    }
    ASSERT_EQ(0, chmod(path.c_str(), mode));
  }
  // A process of another user (nobody, so the test runs as root) that opens the lock file now
  // and read-locks it through that descriptor when LockAsNobody tells it to.
  void OpenAsNobody() {
    int opened[2], go[2];
    ASSERT_EQ(0, pipe(opened));
    ASSERT_EQ(0, pipe(go));
    child = fork();
    if (child == 0) {
      int fd = -1;
      if (setgid(kNobody) == 0 && setuid(kNobody) == 0) fd = open(path.c_str(), O_RDONLY);
      char said = fd >= 0 ? 'y' : 'n';
      if (write(opened[1], &said, 1) != 1 || read(go[0], &said, 1) != 1) _exit(1);
      struct flock lock = {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      said = fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
      if (write(opened[1], &said, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(opened[1]);
    close(go[0]);
    fromNobody_ = opened[0];
    toNobody_ = go[1];
    char said = 0;
    ASSERT_EQ(1, read(fromNobody_, &said, 1));
    ASSERT_EQ('y', said) << "the other user could not open the file";
  }
  void LockAsNobody() {
    ASSERT_EQ(1, write(toNobody_, "g", 1));
    char said = 0;
    ASSERT_EQ(1, read(fromNobody_, &said, 1));
    ASSERT_EQ('y', said) << "the other user could not lock its descriptor";
    close(fromNobody_);
    close(toNobody_);
  }
  // The lock file is the user's, and the user's alone.
  void ExpectOursAlone() {
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(geteuid(), st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }

  static constexpr uid_t kNobody = 65534;

  std::string root, run, path;
  pid_t child = -1;
  int fromNobody_ = -1, toNobody_ = -1;
};

TEST_F(InstanceLockTest, OneProcessHoldsItAndOthersReadItsPidAndRuntimeFolderUntilItEnds) {
  winplat::LockHolder holder;
  EXPECT_FALSE(winplat::LockIsHeld(path, &holder)) << "no file yet";
  const pid_t other = HoldInAnotherProcess();
  ASSERT_GT(other, 0);

  ASSERT_TRUE(winplat::LockIsHeld(path, &holder));
  EXPECT_EQ(other, holder.pid);
  EXPECT_EQ(run + "/tavlen", holder.runtimeFolder);
  EXPECT_EQ(run + "/tavlen", winplat::JoinableRuntimeFolder(holder));

  // A start from an environment without XDG_RUNTIME_DIR looks at the same file.
  unsetenv("XDG_RUNTIME_DIR");
  winplat::InstanceLock second;
  std::string why;
  EXPECT_EQ(winplat::LockState::kHeld, second.Take(path, &holder, &why));
  EXPECT_EQ(other, holder.pid);
  EXPECT_FALSE(second.Held());
  // Looking took nothing: the holder is still the only one.
  EXPECT_TRUE(winplat::LockIsHeld(path, &holder));

  EndTheOtherProcess();
  EXPECT_FALSE(winplat::LockIsHeld(path, &holder)) << "a killed holder holds nothing";
  ASSERT_EQ(winplat::LockState::kTaken, second.Take(path, &holder, &why)) << why;
  ASSERT_TRUE(winplat::LockIsHeld(path, &holder));
  EXPECT_EQ(getpid(), holder.pid);
  EXPECT_EQ(root + "/.local/state/tavlen-run", holder.runtimeFolder);
  // Within one process too, a second taker finds it held.
  winplat::InstanceLock third;
  EXPECT_EQ(winplat::LockState::kHeld, third.Take(path, &holder, &why));
  second.Release();
  EXPECT_FALSE(winplat::LockIsHeld(path, &holder));
  EXPECT_EQ(winplat::LockState::kTaken, third.Take(path, &holder, &why));
}

TEST_F(InstanceLockTest, ARecordThatIsDamagedOrTooLongGivesNoPidOrFolder) {
  const struct {
    const char* what;
    std::string record;
    pid_t pid;
    std::string folder;
  } cases[] = {
      {"empty", "", 0, ""},
      {"cut short", "pid=12", 0, ""},
      {"not numbers", "pid=12x\nruntime=/r\n", 0, "/r"},
      {"negative", "pid=-4\n", 0, ""},
      {"too big", "pid=99999999999999\n", 0, ""},
      {"relative folder", "pid=7\nruntime=r/x\n", 7, ""},
      {"NUL in folder", std::string("pid=7\nruntime=/a\0b\n", 19), 7, ""},
      {"over the limit", "pid=7\n" + std::string(2 * winplat::kLockRecordLimit, 'x') +
                             "\nruntime=/far\n", 7, ""},
      {"whole", "junk\npid=31\nruntime=/r/tavlen\n", 31, "/r/tavlen"},
      {"an earlier record's end after it", "pid=31\nruntime=\npid=5\nruntime=/old\n", 31, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The holder wrote its record; the file is then replaced by what the case shows.
    ASSERT_GT(HoldInAnotherProcess(), 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.record;
    winplat::LockHolder holder;
    ASSERT_TRUE(winplat::LockIsHeld(path, &holder));
    EXPECT_EQ(c.pid, holder.pid);
    EXPECT_EQ(c.folder, holder.runtimeFolder);
    EndTheOtherProcess();
  }
}

TEST_F(InstanceLockTest, WhatIsNotAFileOfOursAtItsNameIsRefusedWithoutWaiting) {
  const std::string target = root + "/target";
  std::ofstream(target) << "pid=1\n";
  const struct {
    const char* what;
    std::function<int()> make;
  } cases[] = {
      {"link", [&] { return symlink(target.c_str(), path.c_str()); }},
      {"FIFO", [&] { return mkfifo(path.c_str(), 0600); }},
      {"folder", [&] { return mkdir(path.c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::system(("rm -rf " + path).c_str());
    ASSERT_EQ(0, c.make());
    winplat::InstanceLock lock;
    winplat::LockHolder holder;
    std::string why;
    EXPECT_EQ(winplat::LockState::kFailed, lock.Take(path, &holder, &why));
    EXPECT_NE(std::string::npos, why.find("cannot lock " + path)) << why;
    EXPECT_FALSE(winplat::LockIsHeld(path, &holder));
  }
  std::system(("rm -rf " + path).c_str());
  winplat::InstanceLock lock;
  winplat::LockHolder holder;
  std::string why;
  EXPECT_EQ(winplat::LockState::kFailed, lock.Take(root + "/none/daemon.lock", &holder, &why));
  EXPECT_NE(std::string::npos, why.find("No such file")) << why;
}

TEST_F(InstanceLockTest, OnlyAFolderOfTheUsersAloneIsJoinable) {
  const std::string mine = root + "/mine", open = root + "/open", link = root + "/link",
                    file = root + "/file";
  mkdir(mine.c_str(), 0700);
  mkdir(open.c_str(), 0700);
  chmod(open.c_str(), 0755);
  symlink(mine.c_str(), link.c_str());
  std::ofstream(file) << "x";
  const struct {
    std::string folder;
    std::string joinable;
  } cases[] = {
      {mine, mine}, {open, ""}, {link, ""}, {file, ""}, {root + "/gone", ""}, {"", ""},
      {"mine", ""},
  };
  for (const auto& c : cases) {
    winplat::LockHolder holder;
    holder.runtimeFolder = c.folder;
    EXPECT_EQ(c.joinable, winplat::JoinableRuntimeFolder(holder)) << c.folder;
  }
}

TEST_F(InstanceLockTest, AJoinedRuntimeFolderIsUsedAsItIsAndCheckedAtEachUse) {
  const std::string other = root + "/other";
  mkdir(other.c_str(), 0700);
  winplat::UseRuntimeFolder(other + "/");
  EXPECT_EQ(other, winplat::RuntimeFolder());
  chmod(other.c_str(), 0755);
  std::string why;
  EXPECT_EQ("", winplat::RuntimeFolder(&why));
  EXPECT_NE(std::string::npos, why.find("others may enter")) << why;
  rmdir(other.c_str());
  EXPECT_EQ("", winplat::RuntimeFolder(&why));
  EXPECT_NE(std::string::npos, why.find("no longer a folder")) << why;
  struct stat st;
  EXPECT_NE(0, lstat(other.c_str(), &st)) << "a joined folder is never made";
  winplat::UseRuntimeFolder("");
  EXPECT_EQ(run + "/tavlen", winplat::RuntimeFolder());
}

// A lock file left open to others (0644 in a 0755 data folder): another user may open it and
// hold a read lock, which must not keep this user's daemon from starting, while a process of
// the user's own that holds it still counts.
TEST_F(InstanceLockTest, ALockFileOpenToOthersIsTheUsersAloneAgainAndAnotherUsersLockHoldsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's process needs root to be made";
  ASSERT_EQ(0, chmod(root.c_str(), 0755));
  const struct {
    const char* what;
    bool othersLock;  // else a process of the user's own holds it
    winplat::LockState state;
  } cases[] = {
      {"another user's read lock", true, winplat::LockState::kTaken},
      {"the user's own holder", false, winplat::LockState::kHeld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(MakeLockFile(0644));
    pid_t holderPid = -1;
    if (c.othersLock) {
      ASSERT_NO_FATAL_FAILURE(OpenAsNobody());
      ASSERT_NO_FATAL_FAILURE(LockAsNobody());
    } else {
      holderPid = HoldInAnotherProcess();
      ASSERT_GT(holderPid, 0);
      ASSERT_EQ(0, chmod(path.c_str(), 0644));
    }
    winplat::InstanceLock lock;
    winplat::LockHolder holder;
    std::string why;
    EXPECT_EQ(c.state, lock.Take(path, &holder, &why)) << why;
    ASSERT_NO_FATAL_FAILURE(ExpectOursAlone());
    winplat::LockHolder seen;
    EXPECT_TRUE(winplat::LockIsHeld(path, &seen));
    EXPECT_EQ(c.othersLock ? getpid() : holderPid, seen.pid);
    lock.Release();
    EndTheOtherProcess();
  }
}

// Another user's descriptor of the lock file, opened while the file was open to others, keeps no
// later start of this user's out: not once this user's daemon that found the file open to others
// has ended, not when the file was made the user's alone since (as an earlier version did), and
// not through a file of another owner open to all, which is never used as it is.
TEST_F(InstanceLockTest, AnotherUsersDescriptorOfTheLockFileKeepsNoLaterStartOut) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's process needs root to be made";
  ASSERT_EQ(0, chmod(root.c_str(), 0755));
  const struct {
    const char* what;
    bool othersFile;     // the file is another owner's, 0666; else the user's, 0644
    bool daemonBetween;  // a daemon of the user takes and ends before the other user locks
  } cases[] = {
      {"opened while 0644, locked once the user's daemon ended", false, true},
      {"opened while 0644, locked after the file was made 0600", false, false},
      {"another owner's file open to all", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(MakeLockFile(c.othersFile ? 0666 : 0644));
    if (c.othersFile) {
      ASSERT_EQ(0, chown(path.c_str(), kNobody, kNobody));
    }
    ASSERT_NO_FATAL_FAILURE(OpenAsNobody());
    if (!c.othersFile && !c.daemonBetween) {
      ASSERT_EQ(0, chmod(path.c_str(), 0600));
    }
    std::string why;
    winplat::LockHolder holder;
    if (c.daemonBetween) {
      winplat::InstanceLock daemon;
      ASSERT_EQ(winplat::LockState::kTaken, daemon.Take(path, &holder, &why)) << why;
      ExpectOursAlone();
    }
    ASSERT_NO_FATAL_FAILURE(LockAsNobody());

    winplat::InstanceLock later;
    EXPECT_EQ(winplat::LockState::kTaken, later.Take(path, &holder, &why)) << why;
    ExpectOursAlone();
    winplat::LockHolder seen;
    EXPECT_TRUE(winplat::LockIsHeld(path, &seen));
    EXPECT_EQ(getpid(), seen.pid);
    // The user's own holder still counts.
    winplat::InstanceLock second;
    EXPECT_EQ(winplat::LockState::kHeld, second.Take(path, &holder, &why));
    EXPECT_EQ(getpid(), holder.pid);
    later.Release();
    EndTheOtherProcess();
  }
}

}  // namespace
