// Mutexes, and named events and mutexes seen from another process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "platform/win/error_codes.h"
#include "platform/win/event.h"
#include "platform/win/named_sync.h"

// Checks who owns a mutex and how long a named event exists, setting this process's handles
// against the exit status of a helper program started for each question. SetUp gives each test its
// own runtime folder through the environment, and the helper is spawned with that same
// environment, so both sides look a name up in the same place. The last test needs no helper and
// looks only at how a name is turned into a path.
extern char** environ;

namespace {

class NamedSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
    // holds the real folder name.
    char dir[] = "/tmp/nstestXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    setenv("XDG_RUNTIME_DIR", dir, 1);
  }
  // Runs the helper program and returns its exit status.
  static int Child(const char* mode, const char* name) {
    const char* bin = std::getenv("TAVLEN_TEST_BINARY_DIR");
    std::string path = std::string(bin != nullptr ? bin : ".") + "/platform_win_named_sync_child";
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(mode),
                    const_cast<char*>(name), nullptr};
    pid_t pid;
    // -1 stands for a helper that did not start or was ended by a signal. It cannot be mistaken
    // for the helper's own 0 and 1, nor for its 2 (bad arguments) and 3 (no handle).
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace

TEST_F(NamedSync, MutexIsRecursiveForItsOwnerAndExcludesOthers) {
  HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));  // owner enters again
  DWORD other = 0;
  // The try needs another thread, since the owning thread would simply enter again. Joining at
  // once makes it safe to read the result.
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(WAIT_TIMEOUT, other);
  // Two entries are open, one from creation with initial ownership and one from the wait, so two
  // releases succeed and the third is refused.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());
  std::thread([&] {
    other = WaitForSingleObject(m, 1000);
    ReleaseMutex(m);
  }).join();
  EXPECT_EQ(WAIT_OBJECT_0, other);
  CloseHandle(m);
}

TEST_F(NamedSync, AnotherProcessSeesANamedEventThatIsOpenHere) {
  EXPECT_EQ(0, Child("event", "instance-guard"));  // nobody holds it
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, L"instance-guard");
  ASSERT_NE(nullptr, e);
  // Must be read straight after the create call, as success there also sets the last error: a new
  // name gives ERROR_SUCCESS, a name in use gives ERROR_ALREADY_EXISTS.
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  EXPECT_EQ(1, Child("event", "instance-guard"));
  CloseHandle(e);
  EXPECT_EQ(0, Child("event", "instance-guard"));  // closed: gone again
}

TEST_F(NamedSync, NamedMutexOwnershipHoldsAcrossProcesses) {
  HANDLE m = CreateMutexW(nullptr, FALSE, L"shared-lock");
  ASSERT_NE(nullptr, m);
  // The mutex exists but was created unowned, so the helper can take it; it gives it back before
  // it exits.
  EXPECT_EQ(0, Child("mutex-try", "shared-lock"));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
  EXPECT_EQ(1, Child("mutex-try", "shared-lock"));
  ReleaseMutex(m);
  EXPECT_EQ(0, Child("mutex-try", "shared-lock"));
  HANDLE again = CreateMutexW(nullptr, TRUE, L"shared-lock");
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  EXPECT_EQ(WAIT_OBJECT_0,
            WaitForSingleObject(m, 0));  // initial ownership not taken by a second creator
  ReleaseMutex(m);
  CloseHandle(again);
  CloseHandle(m);
}

TEST_F(NamedSync, NamesBecomePlainFileNamesInTheRuntimeFolder) {
  std::string p = winplat::NamedObjectPath("event", L"Global\\a/../b");
  EXPECT_EQ(std::string::npos, p.find("/../"));
  // Backslash (5C) and slash (2F) are escaped as % and their hex code, which leaves the dots
  // between them harmless within a single file name.
  EXPECT_NE(std::string::npos, p.find("/event.Global%5Ca%2F..%2Fb.lock"));
  EXPECT_EQ("%2E.", winplat::NameAsFileComponent(L".."));  // never "." or ".."
  EXPECT_EQ("{03B5D1B4-221F}", winplat::NameAsFileComponent(L"{03B5D1B4-221F}"));
  // Long names stay within a file name's limit and apart from each other.
  std::string a = winplat::NameAsFileComponent(std::wstring(300, L'x') + L"a");
  // The two names differ only in character 301, so cutting them at the limit would make them the
  // same object.
  std::string b = winplat::NameAsFileComponent(std::wstring(300, L'x') + L"b");
  EXPECT_LE(a.size(), 180u);
  EXPECT_NE(a, b);
}
