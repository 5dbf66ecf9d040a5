// The process launcher: start and wait until the end, the time limit or the stop event.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>

#include "base/DiskUtilProcess.h"
#include "base/ProcessLauncher.h"
#include "platform/win/event.h"
#include "platform/win/process.h"

namespace {

// Ends the sleepers that the launcher started (it keeps no handle of them).
void EndSleepers() {
  for (int i = 0; i < 16; ++i) {
    uint32_t pid = VurUrar::DiskUtil::GetProcessId(L"base_process_sleeper_child");
    if (!pid) return;
    HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    if (!h) continue;
    TerminateProcess(h, 0);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
  }
}

}  // namespace

TEST(ExecHelper, StartsAndWaitsUntilTheEndTheTimeOrTheStopEvent) {
  EXPECT_FALSE(CExecHelper::Exec(nullptr, nullptr, 5));
  EXPECT_FALSE(CExecHelper::Exec(L"/no/such/program", nullptr, 5));
  EXPECT_FALSE(CExecHelper::Exec(static_cast<const wchar_t*>(nullptr)));

  std::string s = std::string(getenv("TAVLEN_TEST_BINARY_DIR")) + "/base_process_sleeper_child";
  std::wstring sleeper(s.begin(), s.end());
  auto t0 = std::chrono::steady_clock::now();
  // A stop event that is already signalled ends the wait at once.
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  EXPECT_TRUE(CExecHelper::Exec(sleeper.c_str(), L"quiet", 5, stop, 60000));
  // No wait with a time-out of 0, nor without one.
  EXPECT_TRUE(CExecHelper::Exec(sleeper.c_str(), L"quiet", 5, nullptr, 0));
  EXPECT_TRUE(CExecHelper::Exec(sleeper.c_str(), L"quiet", 5));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // A program that ends by itself ends the wait.
  ResetEvent(stop);
  EXPECT_TRUE(CExecHelper::Exec(L"/bin/true", nullptr, 5, stop, 60000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  CloseHandle(stop);
  EndSleepers();
  EXPECT_EQ(VurUrar::DiskUtil::GetProcessId(L"base_process_sleeper_child"), 0u);
}
