// Tavkit display formatting.
#include "TavlenFrontend/helpers/TkFormat.h"

#include <cmath>
#include <string>

#include "TavlenFrontend/helpers/TkConvert.h"
#include "common/ConfigCenter.h"
#include "platform/win/clock.h"
#include "platform/zentcommon/ZentText.h"
#include "platform/zentcommon/ZentTime.h"

namespace Tavkit {
namespace {

// Turns numbers into the short texts the UI shows: sizes, speeds, dates, durations, time left and
// errors. The size and speed functions choose a unit by threshold and then print the scaled value,
// differing in decimals and in their largest unit. The date functions share FormatLocal, which
// converts to local time and hands the fields to a callback that writes the pattern. Prefixes,
// unit words and general messages come from the string table, and error texts may come from the
// configuration centre.
constexpr uint64_t kKB = 1ULL << 10;
constexpr uint64_t kMB = 1ULL << 20;
constexpr uint64_t kGB = 1ULL << 30;
constexpr uint64_t kTB = 1ULL << 40;

// Divides by 2 to the power of shift by lowering the exponent: 1536 with shift 10 gives 1.5.
double Scaled(uint64_t size, int shift) { return std::ldexp(static_cast<double>(size), -shift); }

// Fills text with a date pattern of the local time; false when it cannot be converted.
template <typename Write>
int FormatLocal(int64_t utcMs, CZentStringW& text, Write write) {
  FILETIME ft = UtcToFileTime(utcMs);
  SYSTEMTIME st;
  // UtcToFileTime has already moved the time to the local zone, so a second local conversion here
  // would shift it twice. write runs only after success, which leaves text unchanged on failure.
  if (!FileTimeToSystemTime(&ft, &st)) return 0;
  write(st);
  return 1;
}

}  // namespace

void FormatFileSize0(uint64_t size, CZentStringW& text) {
  if (size < kKB) {
    text.Format(L"%luB", static_cast<unsigned long>(size));
  } else if (size < kMB) {
    // Integer division drops the remainder, so 2047 bytes reads "1KB".
    text.Format(L"%luKB", static_cast<unsigned long>(size / kKB));
  } else if (size < kGB) {
    text.Format(L"%luMB", static_cast<unsigned long>(size / kMB));
  } else {
    text.Format(L"%luGB", static_cast<unsigned long>(static_cast<uint32_t>(Scaled(size, 30))));
  }
}

void FormatFileSize1(uint64_t size, CZentStringW& text) {
  if (size < kKB) {
    text.Format(L"%luB", static_cast<unsigned long>(size));
  } else if (size < kMB) {
    // The unit is chosen before rounding: 1536 gives "1.5KB", and 1048575, one byte below the next
    // unit, gives "1024.0KB".
    text.Format(L"%0.1fKB", Scaled(size, 10));
  } else if (size < kGB) {
    text.Format(L"%0.1fMB", Scaled(size, 20));
  } else if (size < kTB) {
    text.Format(L"%0.1fGB", Scaled(size, 30));
  } else {
    text.Format(L"%0.1fTB", Scaled(size, 40));
  }
}

void FormatFileSize2(uint64_t size, CZentStringW& text) {
  if (size < kKB) {
    text.Format(L"%luB", static_cast<unsigned long>(size));
  } else if (size < kMB) {
    text.Format(L"%0.2fKB", Scaled(size, 10));
  } else if (size < kGB) {
    text.Format(L"%0.2fMB", Scaled(size, 20));
  } else {
    // GB is the largest unit here, so 2 TB reads "2048.00GB".
    text.Format(L"%0.2fGB", Scaled(size, 30));
  }
}

// Each side picks its own unit: 1536 of 1073741824 bytes gives "1.50KB/1.00GB".
void FormatCapacity(uint64_t used, uint64_t total, CZentStringW& text) {
  CZentStringW usedText, totalText;
  FormatFileSize2(used, usedText);
  FormatFileSize2(total, totalText);
  text = usedText + L"/" + totalText;
}

void FormatSpeed(uint32_t speed, CZentStringW& text) {
  if (speed < kKB) {
    text.Format(L"%luB/s", static_cast<unsigned long>(speed));
  } else if (speed < kMB) {
    text.Format(L"%0.2fKB/s", speed / 1024.0);
  } else {
    text.Format(L"%0.2fMB/s", speed / 1048576.0);
  }
  // Joined on after formatting, so a "%" in the loaded prefix is not read as a format directive.
  text = ZentLoadString(L"SpeedPrefix") + text;
}

void FormatSpeedUnit(uint32_t speed, CZentStringW& value, CZentStringW& unit) {
  if (speed == 0) {
    value = L"0";
    unit = L"KB/s";
  } else if (speed < kKB) {
    // Speeds from 1 to 1023 bytes show as 1 KB/s, so that a slow transfer does not look like a
    // stopped one.
    value = L"1";
    unit = L"KB/s";
  } else if (speed < kMB) {
    value.Format(L"%0.2f", speed / 1024.0);
    unit = L"KB/s";
  } else {
    value.Format(L"%0.2f", speed / 1048576.0);
    unit = L"MB/s";
  }
  value = ZentLoadString(L"SpeedPrefix") + value;
}

void FormatSpeed3(uint32_t speed, CZentStringW& text) {
  static const wchar_t* const kUnits[] = {L"B/s", L"KB/s", L"MB/s", L"GB/s", L"TB/s"};
  // n is shifted and truncated for the unit choice and whole numbers, while d keeps the fraction.
  // 1536 ends with n = 1 and d = 1.5 and prints "1.5KB/s". 1001 steps up to n = 0 and d = 0.98 and
  // prints "1.0KB/s", while 1000 stays "1000B/s".
  unsigned long n = speed;
  double d = speed;
  int step = 0;
  // Steps up past 1000, not 1024, so that no shown value has four digits above 1000.
  while (n > 1000 && step < 4) {
    n >>= 10;
    d /= 1024;
    ++step;
  }
  // Below 10 a whole number would be coarse, so one decimal is shown; this holds for bytes too,
  // where 5 reads "5.0B/s".
  if (n >= 10) {
    text.Format(L"%lu%ls", n, kUnits[step]);
  } else {
    text.Format(L"%.1f%ls", d, kUnits[step]);
  }
}

int FormatDateTime(int64_t utcMs, CZentStringW& text) {
  return FormatLocal(utcMs, text, [&](const SYSTEMTIME& st) {
    text.Format(L"%d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                st.wSecond);
  });
}

int FormatDateTimeToDay(int64_t utcMs, CZentStringW& text) {
  return FormatLocal(utcMs, text, [&](const SYSTEMTIME& st) {
    text.Format(L"%d-%02d-%02d", st.wYear, st.wMonth, st.wDay);
  });
}

int FormatDateTimeToMin(int64_t utcMs, CZentStringW& text) {
  return FormatLocal(utcMs, text, [&](const SYSTEMTIME& st) {
    text.Format(L"%d-%02d-%02d %02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
  });
}

int FormatNoteAbstractTime(int64_t utcMs, CZentStringW& text) {
  text.Empty();
  return FormatDateTimeToMin(utcMs, text);
}

int FormatMediaDurationTime(int64_t ms, CZentStringW& text) {
  if (ms <= 0) {
    text = ZentLoadString(L"DurationUnknow");
    return 0;
  }
  int hours = static_cast<uint16_t>(ms / 3600000);
  // Each remainder removes the larger units before the division: 3725000 ms leaves 125000 for 2
  // minutes and 5000 for 5 seconds, which with 1 hour reads "01:02:05". Parts of a second are
  // dropped.
  int minutes = static_cast<int>(ms % 3600000 / 60000);
  int seconds = static_cast<int>(ms % 60000 / 1000);
  if (hours != 0) {
    text.Format(L"%02d:%02d:%02d", hours, minutes, seconds);
  } else {
    text.Format(L"%02d:%02d", minutes, seconds);
  }
  return 1;
}

// Hours are shown even when zero and do not roll over into days: 90061 seconds gives "25:01:01".
void FormatSecondToDigitalTime(uint32_t seconds, CZentStringW& text) {
  text.Format(L"%02d:%02d:%02d", static_cast<int>(seconds / 3600),
              static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
}

int FormatValidTime(int64_t expiryUtcMs, CZentStringW& text) {
  // Both ends in UTC: the expiry is compared with the current time, not with its local reading.
  CZentTimeSpan left = CZentTime(expiryUtcMs / 1000) - CZentTime::GetTickCount();
  if (left.GetDays() >= 1) {
    text.Format(L"%d%ls", static_cast<int>(left.GetDays()),
                ZentLoadString(L"Recycle_Colum_ValidDayTime").GetString());
  } else {
    // The floor of 1 covers both the last hour and an expiry already past, so neither 0 nor a
    // negative number is shown.
    int hours = static_cast<int>(left.GetTotalHours());
    text.Format(L"%d%ls", hours < 1 ? 1 : hours,
                ZentLoadString(L"Recycle_Colum_ValidHourTime").GetString());
  }
  text.Truncate(63);
  return 1;
}

void FormatErrorCode(CZentStringW& text, Operation_Type, int errorCode, CZentStringW message, int) {
  if (!message.IsEmpty()) {
    text = message;
    return;
  }
  if (errorCode == 0) return;
  std::wstring known;
  VurUrar::CConfigCenter* centre = VurUrar::CConfigCenter::GetSingletonPtr();
  // The centre may be absent, and an empty text from it counts as unknown; both cases fall through
  // to the general message.
  if (centre && centre->GetErrCodeInfo(errorCode, known) && !known.empty()) {
    text = known;
    return;
  }
  CFmtString fmt;
  // The code is passed as an unsigned value, so a negative one appears as its 32-bit unsigned
  // equivalent.
  fmt.PropertyDWord(L"CODE", static_cast<uint32_t>(errorCode), L"%lu");
  text = fmt.DoFormat(ZentLoadString(L"Tavkit_OperationFailed"));
}

}  // namespace Tavkit
