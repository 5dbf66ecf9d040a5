/*
 * Counts membership days by flooring the end time and the current time to UTC day numbers and
 * subtracting one from the other. Both getters run through DaysOf, which uses the function it is
 * given to pick the end time.
 */
#include "platform/zentcommon/ZentAccount.h"

#include "common/ConfigCenter.h"
#include "platform/win/clock.h"

namespace Util {
namespace Account {

namespace {

constexpr int64_t kDayMs = 86400000;

// Rounds toward minus infinity, because plain division would put -1 ms and 1 ms both in day 0: -1
// gives -((1 + 86399999) / 86400000) = -1.
int64_t FloorDay(int64_t ms) { return ms >= 0 ? ms / kDayMs : -((-ms + kDayMs - 1) / kDayMs); }

int64_t NowMs() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const int64_t units = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return units / 10000 - 11644473600000LL;  // 100 ns since 1601 to ms since 1970
}

int64_t DaysOf(uint64_t (*end)(const tavlen::mobox::__tag_tavlen_vip_info&)) {
  VurUrar::CConfigCenter* config = VurUrar::CConfigCenter::GetSingletonPtr();
  if (!config) return 0;
  const uint64_t endMs = end(config->GetDiskUserInfo().tavlen_vip_info);
  return DaysUntil(static_cast<int64_t>(endMs), NowMs());
}

}  // namespace

int64_t DaysUntil(int64_t endMs, int64_t nowMs) { return FloorDay(endMs) - FloorDay(nowMs); }

int64_t GetVipDays() {
  return DaysOf([](const tavlen::mobox::__tag_tavlen_vip_info& v) { return v.tavlen_end_time; });
}

int64_t GetSVipDays() {
  return DaysOf([](const tavlen::mobox::__tag_tavlen_vip_info& v) { return v.super_vip_end_time; });
}

}  // namespace Account
}  // namespace Util
