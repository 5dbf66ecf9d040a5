// Tick count, wall clock, calendar conversions, injected clocks and thread names.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "platform/win/clock.h"
#include "platform/win/thread_name.h"

namespace {
// 2^32 + 5: the full count needs more than 32 bits, and its low 32 bits are 5.
uint64_t FixedTicks() { return 4294967296ULL + 5; }
// One day and 1234 ms after the Unix epoch in 100-nanosecond units, that is 1970-01-02
// 00:00:01.234.
int64_t FixedWall() { return winplat::kFileTimeUnixEpoch + 10000000LL * 86400 + 1234 * 10000; }
}  // namespace

TEST(Clock, TickCountIsMonotonicMillisecondsAndCanBeInjected) {
  ULONGLONG a = GetTickCount64();
  ULONGLONG b = GetTickCount64();
  EXPECT_LE(a, b);
  winplat::SetTickSourceForTesting(&FixedTicks);
  EXPECT_EQ(4294967301ULL, GetTickCount64());
  EXPECT_EQ(5u, GetTickCount());  // the 32-bit count wraps
  // A null source brings the real clock back; the fixed one would otherwise stay in force for
  // later tests in this process.
  winplat::SetTickSourceForTesting(nullptr);
  EXPECT_GE(GetTickCount64(), b);
}

TEST(Clock, WallClockIsFileTimeAndConvertsToCalendarFields) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  int64_t unixSeconds = (winplat::FileTimeToInt64(ft) - winplat::kFileTimeUnixEpoch) / 10000000;
  // The two clocks are read one after the other and may fall on either side of a second's edge, so
  // a difference of one is accepted.
  EXPECT_LT(std::llabs(unixSeconds - static_cast<int64_t>(std::time(nullptr))), 2);

  winplat::SetWallClockSourceForTesting(&FixedWall);
  SYSTEMTIME st;
  GetSystemTime(&st);
  winplat::SetWallClockSourceForTesting(nullptr);
  EXPECT_EQ(1970, st.wYear);
  EXPECT_EQ(1, st.wMonth);
  EXPECT_EQ(2, st.wDay);
  EXPECT_EQ(5, st.wDayOfWeek);  // a Friday
  EXPECT_EQ(0, st.wHour);
  EXPECT_EQ(1, st.wSecond);
  EXPECT_EQ(234, st.wMilliseconds);

  // The third number of a SYSTEMTIME is the day of the week, with Sunday as 0, and the day of the
  // month follows it. The rows are the zero of FILETIME, the Unix epoch, the last millisecond of a
  // leap day in a century year, and 2^31 seconds after the epoch, one more than a signed 32-bit
  // time holds.
  struct {
    SYSTEMTIME st;
    int64_t ft;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, winplat::kFileTimeUnixEpoch},
      {{2000, 2, 2, 29, 23, 59, 59, 999}, 125963423999990000LL},
      {{2038, 1, 2, 19, 3, 14, 8, 0}, 137919572480000000LL},
  };
  for (const auto& c : cases) {
    FILETIME out;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &out));
    EXPECT_EQ(c.ft, winplat::FileTimeToInt64(out)) << c.st.wYear;
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&out, &back));
    EXPECT_EQ(c.st.wYear, back.wYear);
    EXPECT_EQ(c.st.wMonth, back.wMonth);
    EXPECT_EQ(c.st.wDay, back.wDay);
    EXPECT_EQ(c.st.wDayOfWeek, back.wDayOfWeek);
    EXPECT_EQ(c.st.wMilliseconds, back.wMilliseconds);
  }
  // There is no month 13, so the conversion must refuse it and not carry it into the next year.
  SYSTEMTIME bad = {2020, 13, 0, 1, 0, 0, 0, 0};
  FILETIME out;
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &out));
}

TEST(ThreadName, NamesTheCallingThreadOrAnotherAndKeepsFifteenBytes) {
  std::string seen;
  // A thread of its own takes the name, so the test runner's thread keeps its own. Linux holds 15
  // bytes and a NUL.
  std::thread([&] {
    winplat::SetThreadNameForDebugger(GetCurrentThreadId(), "a-rather-long-thread-name");
    // An id of 0 means the calling thread, so this reads back the name set by explicit id.
    seen = winplat::GetThreadNameForDebugger(0);
  }).join();
  EXPECT_EQ("a-rather-long-t", seen);
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(GetCurrentThreadId(), other);
}
