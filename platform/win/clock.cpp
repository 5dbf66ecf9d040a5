/*
 * Serves the Win32 time calls from the POSIX clocks. Wall time travels as a signed count of 100 ns
 * units since 1601, split over the two halves of a FILETIME, and calendar fields are worked out
 * through a day number relative to 1970. The tick count and the wall clock consult an atomic
 * source pointer on each call and use the real clock when it is null, while the performance
 * counter, Sleep and MonotonicMilliseconds ignore those pointers.
 */
#include "platform/win/clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace winplat {
namespace {
std::atomic<TickSource> g_tickSource{nullptr};
std::atomic<WallClockSource> g_wallSource{nullptr};

int64_t RealWallClock() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return kFileTimeUnixEpoch + static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so the leap day comes last and one formula fits the month lengths.
  // 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, so the last day of a leap year does not spill into
  // the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

void FromFileTime100ns(int64_t v, SYSTEMTIME* st) {
  int64_t ms = v / 10000;
  int64_t days = ms / 86400000 - 134774;  // 1601-01-01 .. 1970-01-01 is 134774 days
  int64_t rest = ms % 86400000;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // days is negative before 1970 and % keeps the sign, hence the + 7: day -1 gives (-1 + 7 + 4) %
  // 7 = 3, a Wednesday.
  st->wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  st->wHour = static_cast<WORD>(rest / 3600000);
  st->wMinute = static_cast<WORD>(rest / 60000 % 60);
  st->wSecond = static_cast<WORD>(rest / 1000 % 60);
  st->wMilliseconds = static_cast<WORD>(rest % 1000);
}
}  // namespace

void SetTickSourceForTesting(TickSource source) { g_tickSource.store(source); }
void SetWallClockSourceForTesting(WallClockSource source) { g_wallSource.store(source); }

uint64_t MonotonicMilliseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace winplat

// Keeps the low 32 bits, so the value wraps to 0 after about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() {
  winplat::TickSource s = winplat::g_tickSource.load();
  return s != nullptr ? s() : winplat::MonotonicMilliseconds();
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
  winplat::WallClockSource s = winplat::g_wallSource.load();
  *ft = winplat::Int64ToFileTime(s != nullptr ? s() : winplat::RealWallClock());
}

void GetSystemTime(SYSTEMTIME* st) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToSystemTime(&ft, st);
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local) {
  int64_t v = winplat::FileTimeToInt64(*ft);
  time_t secs = static_cast<time_t>((v - winplat::kFileTimeUnixEpoch) / 10000000);
  struct tm tmv;
  // tm_gmtoff is the zone's offset at the converted instant, daylight time included, not the
  // offset in force now.
  if (localtime_r(&secs, &tmv) == nullptr) return FALSE;
  *local = winplat::Int64ToFileTime(v + static_cast<int64_t>(tmv.tm_gmtoff) * 10000000);
  return TRUE;
}

void GetLocalTime(SYSTEMTIME* st) {
  FILETIME ft, local;
  GetSystemTimeAsFileTime(&ft);
  if (!FileTimeToLocalFileTime(&ft, &local)) local = ft;
  FileTimeToSystemTime(&local, st);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  int64_t v = winplat::FileTimeToInt64(*ft);
  // A FILETIME with its top bit set reads as negative. Refusing it leaves *st untouched and lets
  // FromFileTime100ns divide without meeting negative remainders.
  if (v < 0) return FALSE;
  winplat::FromFileTime100ns(v, st);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999 || st->wYear < 1601)
    return FALSE;
  int64_t days = winplat::DaysFromCivil(st->wYear, st->wMonth, st->wDay) + 134774;
  int64_t ms = days * 86400000 + st->wHour * 3600000LL + st->wMinute * 60000LL +
               st->wSecond * 1000LL + st->wMilliseconds;
  *ft = winplat::Int64ToFileTime(ms * 10000);
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  counter->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  frequency->QuadPart = 1000000000LL;
  return TRUE;
}

void Sleep(DWORD milliseconds) {
  timespec ts{static_cast<time_t>(milliseconds / 1000),
              static_cast<long>(milliseconds % 1000) * 1000000L};
  // nanosleep writes the unslept time back into ts, so a sleep cut short by a signal resumes with
  // the remainder instead of starting over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
