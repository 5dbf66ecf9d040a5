#pragma once
// Membership days of the signed-in account, as the Common library answers them: whole UTC days
// from today to the day the membership (or the super membership) ends, negative once it ended,
// read from the configuration centre's user information (end times in milliseconds since
// 1970).  0 before a sign-in.  The wall clock is the platform's (tests replace it).
#include <cstdint>

namespace Util {
namespace Account {

// Whole UTC days from the day of nowMs to the day of endMs.
int64_t DaysUntil(int64_t endMs, int64_t nowMs);
int64_t GetVipDays();
int64_t GetSVipDays();

}  // namespace Account
}  // namespace Util
