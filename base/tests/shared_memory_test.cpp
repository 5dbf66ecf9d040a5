// Shared memory: create, open and map rules, two processes, a lock left by a dead process.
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
#include <future>
#include <string>
#include <vector>

#include "base/SharedMemory.h"
#include "platform/win/shared_memory.h"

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

TEST_F(SharedMemory, ABlockOthersMayOpenIsNeitherCreatedOverNorOpened) {
  // Planted under the block's name, open to every user.
  std::string object = winplat::SharedMemoryObjectName(wname_);
  int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  CSharedMemory mem;
  EXPECT_EQ(mem.Create(wname_, 0, 520), 0);
  EXPECT_EQ(mem.Open(wname_), 0);
  EXPECT_EQ(mem.Map(0, 0), 0);
  close(fd);
  shm_unlink(object.c_str());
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
