#pragma once
// Monotonic tick count, wall clock, and the calendar conversions.
//
// GetTickCount is monotonic milliseconds (not the time of day).  GetSystemTimeAsFileTime is the
// wall clock in 100-nanosecond units since 1601-01-01 UTC.  Tests may replace either source.
#include <sys/time.h>  // struct timeval (on Windows, from the sockets header)

#include <cstdint>

#include "platform/win/win_types.h"

DWORD GetTickCount();
ULONGLONG GetTickCount64();
void GetSystemTimeAsFileTime(FILETIME* ft);
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local);
BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void Sleep(DWORD milliseconds);

namespace winplat {

constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601

// Replaceable sources (null restores the real clock).  Monotonic milliseconds; wall clock in
// 100 ns units since 1601.
typedef uint64_t (*TickSource)();
typedef int64_t (*WallClockSource)();
void SetTickSourceForTesting(TickSource source);
void SetWallClockSourceForTesting(WallClockSource source);

// The real monotonic clock in milliseconds, whatever source is set (for waits and timers).
uint64_t MonotonicMilliseconds();

inline int64_t FileTimeToInt64(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
inline FILETIME Int64ToFileTime(int64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
  return ft;
}

}  // namespace winplat
