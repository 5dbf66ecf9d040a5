#include <gtest/gtest.h>

#include <chrono>

#include "base/ProcessLauncher.h"
#include "platform/win/event.h"

TEST(ExecHelper, StartsAndWaitsUntilTheEndTheTimeOrTheStopEvent) {
    EXPECT_FALSE(CExecHelper::Exec(nullptr, nullptr, 5));
    EXPECT_FALSE(CExecHelper::Exec(L"/no/such/program", nullptr, 5));
    EXPECT_FALSE(CExecHelper::Exec(static_cast<const wchar_t*>(nullptr)));

    auto t0 = std::chrono::steady_clock::now();
    // A stop event that is already signalled ends the wait at once.
    HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_TRUE(CExecHelper::Exec(L"/bin/sleep", L"30", 5, stop, 60000));
    // No wait with a time-out of 0.
    EXPECT_TRUE(CExecHelper::Exec(L"/bin/sleep", L"30", 5, nullptr, 0));
    EXPECT_TRUE(CExecHelper::Exec(L"/bin/sleep", L"30", 5));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // A program that ends by itself ends the wait.
    ResetEvent(stop);
    EXPECT_TRUE(CExecHelper::Exec(L"/bin/true", nullptr, 5, stop, 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    CloseHandle(stop);
}
