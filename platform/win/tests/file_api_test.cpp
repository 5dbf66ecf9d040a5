// The move that never replaces its target, and the critical section that its holder may enter
// again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/critical_section.h"
#include "platform/win/error_codes.h"
#include "platform/win/file_api.h"

namespace {

struct TempFolder {
  std::string path;
  TempFolder() {
    char tmpl[] = "/tmp/file_api_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string make(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name) << text;
    return path + "/" + name;
  }
};

std::string content(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(MoveFileEx, WithoutReplaceAnExistingTargetIsKeptAndReported) {
  TempFolder dir;
  const std::string a = dir.make("a", "new"), b = dir.make("b", "old");
  EXPECT_FALSE(MoveFileExA(a.c_str(), b.c_str(), 0));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("old", content(b));
  EXPECT_EQ("new", content(a));

  const std::string c = dir.path + "/c";
  EXPECT_TRUE(MoveFileExA(a.c_str(), c.c_str(), 0));
  EXPECT_EQ("new", content(c));

  EXPECT_TRUE(MoveFileExA(c.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ("new", content(b));

  EXPECT_FALSE(MoveFileExA((dir.path + "/missing").c_str(), c.c_str(), 0));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_EQ(ENOENT, errno);
}

TEST(CriticalSection, TheHolderEntersAgainAndOthersWaitForTheLastLeave) {
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  BOOL otherGotIt = TRUE;
  std::thread([&] { otherGotIt = TryEnterCriticalSection(&section); }).join();
  EXPECT_FALSE(otherGotIt);
  LeaveCriticalSection(&section);
  std::thread([&] { otherGotIt = TryEnterCriticalSection(&section); }).join();
  EXPECT_FALSE(otherGotIt);
  LeaveCriticalSection(&section);

  // Counting under the lock from several threads loses nothing.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&section);
        ++counter;
        LeaveCriticalSection(&section);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(80000, counter);
  DeleteCriticalSection(&section);
}
