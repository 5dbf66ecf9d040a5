// Calendar time from FILETIME values and the wall clock.
#include "platform/zentcommon/ZentTime.h"

#include "platform/win/clock.h"

namespace {
// 100-ns intervals between 1601-01-01 and 1970-01-01.
const int64_t kEpochDifference = 116444736000000000LL;
}  // namespace

CZentTime::CZentTime(const FILETIME& fileTime, int dst) {
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(fileTime.dwHighDateTime) << 32) |
                                       fileTime.dwLowDateTime);
  int64_t since = ticks - kEpochDifference;
  // Floor division, so that times before 1970 round down as the seconds they fall in.
  m_seconds = since >= 0 ? since / 10000000 : -((-since + 9999999) / 10000000);
}

CZentTime CZentTime::GetTickCount() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return CZentTime(now);
}
