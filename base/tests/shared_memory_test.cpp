// Shared memory: create, open and map rules, two processes, a lock left by a dead process, and
// names that another user or a planted file cannot take from the user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "base/SharedMemory.h"
#include "platform/win/named_sync.h"
#include "platform/win/shared_memory.h"
#include "platform/win/special_folders.h"

extern char** environ;

using VurUrar::CSharedMemory;

namespace {

int RunChild(const std::vector<std::string>& args) {
  std::string exe = std::string(getenv("TAVLEN_TEST_BINARY_DIR")) + "/base_shared_memory_child";
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SharedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavlen-shm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    name_ = "tavlen-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    wname_.assign(name_.begin(), name_.end());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, name_;
  std::wstring wname_;
};

}  // namespace

TEST_F(SharedMemory, CreateOpenAndMapRules) {
  CSharedMemory none;
  EXPECT_EQ(none.Map(0, 0), 0);
  EXPECT_EQ(none.Open(wname_), 0);

  CSharedMemory a;
  ASSERT_EQ(a.Create(wname_, 1, 520), 1);
  EXPECT_EQ(a.GetSize(), 520);
  CSharedMemory b;
  EXPECT_EQ(b.Create(wname_, 1, 520), 0);  // exists: refused, no block kept
  EXPECT_EQ(b.Map(0, 0), 0);
  EXPECT_EQ(b.Create(wname_, 0, 520), 1);  // exists: opened
  ASSERT_EQ(a.Map(0, 0), 1);
  ASSERT_EQ(b.Map(520, 0), 1);
  std::strcpy(static_cast<char*>(a.Memory()), "seen by b");
  EXPECT_STREQ(static_cast<char*>(b.Memory()), "seen by b");
  EXPECT_EQ(b.UnMap(), 1);
  EXPECT_EQ(b.UnMap(), 0);
  b.Close();
  a.Close();
  // Once every handle is closed the block is gone.
  EXPECT_EQ(b.Open(wname_), 0);
}

// What is planted at a block's file is never used: a file others may open, a link (to a file of
// the user's that it would otherwise write), a FIFO.
TEST_F(SharedMemory, WhatIsPlantedAtABlocksFileIsNeitherCreatedOverNorOpened) {
  const std::string object = winplat::SharedMemoryObjectPath(wname_);
  ASSERT_EQ(0u, object.find(winplat::RuntimeFolder() + "/"));
  const std::string target = dir_ + "/precious";
  const struct {
    const char* what;
    std::function<bool()> plant;
  } cases[] = {
      {"a file open to everyone",
       [&] {
         int fd = open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
         bool ok = fd >= 0 && fchmod(fd, 0666) == 0 && ftruncate(fd, 4096) == 0;
         if (fd >= 0) close(fd);
         return ok;
       }},
      {"a link", [&] { return symlink(target.c_str(), object.c_str()) == 0; }},
      {"a FIFO", [&] { return mkfifo(object.c_str(), 0600) == 0; }},
  };
  for (const auto& c : cases) {
    { std::ofstream(target) << "kept"; }
    ASSERT_TRUE(c.plant()) << c.what;
    CSharedMemory mem;
    EXPECT_EQ(mem.Create(wname_, 0, 520), 0) << c.what;
    EXPECT_EQ(mem.Open(wname_), 0) << c.what;
    EXPECT_EQ(mem.Map(0, 0), 0) << c.what;
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ("kept", text) << c.what;
    unlink(object.c_str());
  }
}

// Another user cannot keep the user's programs from sharing a block: whatever that user makes in
// the system's shared-memory folder, under any name worked out from the user's id and runtime
// folder (as the block's name once was), is no block of the user's, and it is left as it is.
TEST_F(SharedMemory, ANameAnotherUserTookFirstDoesNotStopTheUsersBlock) {
  if (geteuid() != 0) GTEST_SKIP() << "objects of another user need root";
  const uid_t other = 65534;
  uint32_t scope = 2166136261u;  // FNV-1a of the runtime folder's path
  for (unsigned char c : winplat::RuntimeFolder()) scope = (scope ^ c) * 16777619u;
  char hex[9];
  snprintf(hex, sizeof hex, "%08x", scope);
  const std::string uid = std::to_string(getuid());
  const std::string encoded = winplat::NameAsFileComponent(wname_);
  std::vector<std::string> taken = {"/tavlen-" + uid + "-" + hex + "-" + encoded,
                                    "/tavlen-" + uid + "-" + encoded};
  for (const std::string& name : taken) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(ftruncate(fd, 4096), 0);
    EXPECT_EQ(write(fd, "theirs", 6), 6);
    EXPECT_EQ(fchown(fd, other, other), 0);
    close(fd);
  }
  CSharedMemory mem;
  ASSERT_EQ(mem.Create(wname_, 1, 4096), 1);
  ASSERT_EQ(mem.Map(0, 0), 1);
  ASSERT_EQ(RunChild({"write", name_, "found by the other process"}), 0);
  EXPECT_STREQ(static_cast<char*>(mem.Memory()), "found by the other process");
  for (const std::string& name : taken) {
    int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0) << name;
    char seen[7] = {0};
    EXPECT_EQ(pread(fd, seen, 6, 0), 6);
    EXPECT_STREQ("theirs", seen) << name;
    close(fd);
    shm_unlink(name.c_str());
  }
}

TEST_F(SharedMemory, AnotherProcessWritesWhatThisOneReads) {
  CSharedMemory mem;
  ASSERT_EQ(mem.Create(wname_, 1, 4096), 1);
  ASSERT_EQ(mem.Map(0, 0), 1);
  ASSERT_EQ(RunChild({"write", name_, "hello from the child"}), 0);
  EXPECT_STREQ(static_cast<char*>(mem.Memory()), "hello from the child");
}

TEST_F(SharedMemory, LockLeftByADeadProcessIsObtainedAndIsRecursive) {
  CSharedMemory mem;
  ASSERT_EQ(mem.Create(wname_, 1, 4096), 1);
  ASSERT_EQ(mem.Map(0, 0), 1);
  // The mutex carries the block's name followed by "lock".  Held open here, so that the one the
  // child takes is this very mutex and outlives the child.
  winplat::SharedMutex same(wname_ + L"lock");
  ASSERT_TRUE(same.Valid());
  ASSERT_EQ(RunChild({"lockdie", name_}), 0);
  EXPECT_STREQ(static_cast<char*>(mem.Memory()), "locked");
  auto abandoned = std::async(std::launch::async, [&] {
    DWORD r = same.Lock();  // the child ended holding it: obtained, and reported abandoned
    same.Unlock();
    return r;
  });
  ASSERT_EQ(abandoned.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(abandoned.get(), WAIT_ABANDONED);

  auto locked = std::async(std::launch::async, [&] {
    mem.Lock();
    mem.Lock();  // again on the owning thread
    mem.Unlock();
    mem.Unlock();
    return true;
  });
  ASSERT_EQ(locked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(locked.get());
  EXPECT_EQ(same.Lock(), WAIT_OBJECT_0);
  EXPECT_TRUE(same.Unlock());
}
