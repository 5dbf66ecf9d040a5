// Display formatting: sizes, capacity, speeds, durations and the failed-operation text.
#include <gtest/gtest.h>

#include <functional>

#include "TavlenFrontend/helpers/TkFormat.h"
#include "platform/zentcommon/ZentTime.h"

namespace {

// Checks the Tavkit display formatters by comparing their text with fixed literals. The formatters
// write into a CZentStringW passed by reference; Formatted hands a fresh one to a lambda and
// returns it, so a call can stand inside an EXPECT_EQ. Other tests reuse one string, which also
// shows that a call replaces the text left by the one before. The date test changes the time zone
// of the process and the validity test reads the live clock, so those two depend on more than
// their arguments.
CZentStringW Formatted(const std::function<void(CZentStringW&)>& format) {
  CZentStringW text;
  format(text);
  return text;
}

TEST(FormatTest, SizesStepAtBinaryUnitsInAllThreeForms) {
  const struct {
    uint64_t size;
    const wchar_t* whole;
    const wchar_t* oneDecimal;
    const wchar_t* twoDecimals;
  } cases[] = {
      {0, L"0B", L"0B", L"0B"},
      {1023, L"1023B", L"1023B", L"1023B"},
      {1024, L"1KB", L"1.0KB", L"1.00KB"},
      {1536, L"1KB", L"1.5KB", L"1.50KB"},
      {1048575, L"1023KB", L"1024.0KB", L"1024.00KB"},
      {1ULL << 20, L"1MB", L"1.0MB", L"1.00MB"},
      {3ULL << 30, L"3GB", L"3.0GB", L"3.00GB"},
      {1ULL << 40, L"1024GB", L"1.0TB", L"1024.00GB"},
  };
  // The whole form truncates while the decimal forms round without changing unit: 1048575 bytes is
  // 1023.999KB, shown as 1023KB but also as 1024.0KB. At 1 << 40 only the one-decimal form moves
  // on to TB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(Formatted([&](CZentStringW& t) { Tavkit::FormatFileSize0(c.size, t); }), c.whole);
    EXPECT_EQ(Formatted([&](CZentStringW& t) { Tavkit::FormatFileSize1(c.size, t); }),
              c.oneDecimal);
    EXPECT_EQ(Formatted([&](CZentStringW& t) { Tavkit::FormatFileSize2(c.size, t); }),
              c.twoDecimals);
  }
}

TEST(FormatTest, CapacityJoinsUsedAndTotal) {
  EXPECT_EQ(Formatted([](CZentStringW& t) { Tavkit::FormatCapacity(512, 2048, t); }),
            L"512B/2.00KB");
}

TEST(FormatTest, Speed3StepsPastOneThousandAndTruncatesWholeNumbers) {
  const struct {
    uint32_t speed;
    const wchar_t* text;
  } cases[] = {
      {0, L"0.0B/s"},     {9, L"9.0B/s"},     {999, L"999B/s"},   {1000, L"1000B/s"},
      {1001, L"1.0KB/s"}, {10240, L"10KB/s"}, {20479, L"19KB/s"}, {5u << 20, L"5.0MB/s"},
  };
  // The step to KB comes after 1000, not at 1024, so 1001 / 1024 = 0.98 shows as 1.0KB/s. From 10
  // units up the decimals go and the value is cut: 20479 / 1024 = 19.99 gives 19KB/s.
  for (const auto& c : cases) {
    EXPECT_EQ(Formatted([&](CZentStringW& t) { Tavkit::FormatSpeed3(c.speed, t); }), c.text)
        << c.speed;
  }
}

TEST(FormatTest, SpeedAndSpeedUnitUseTwoDecimalsAboveOneKilobyte) {
  EXPECT_EQ(Formatted([](CZentStringW& t) { Tavkit::FormatSpeed(1000, t); }), L"1000B/s");
  EXPECT_EQ(Formatted([](CZentStringW& t) { Tavkit::FormatSpeed(1536, t); }), L"1.50KB/s");
  EXPECT_EQ(Formatted([](CZentStringW& t) { Tavkit::FormatSpeed(3u << 20, t); }), L"3.00MB/s");
  CZentStringW value, unit;
  // A slow but nonzero speed shows as 1 KB/s, so it can be told from a stopped one, which shows 0.
  Tavkit::FormatSpeedUnit(500, value, unit);
  EXPECT_EQ(value, L"1");
  EXPECT_EQ(unit, L"KB/s");
  Tavkit::FormatSpeedUnit(0, value, unit);
  EXPECT_EQ(value, L"0");
  Tavkit::FormatSpeedUnit(2u << 20, value, unit);
  EXPECT_EQ(value, L"2.00");
  EXPECT_EQ(unit, L"MB/s");
}

TEST(FormatTest, DurationsShowHoursOnlyWhenThereAreAny) {
  CZentStringW text;
  EXPECT_EQ(Tavkit::FormatMediaDurationTime(59999, text), 1);
  EXPECT_EQ(text, L"00:59");
  EXPECT_EQ(Tavkit::FormatMediaDurationTime(3600000, text), 1);
  EXPECT_EQ(text, L"01:00:00");
  EXPECT_EQ(Tavkit::FormatMediaDurationTime(0, text), 0);
  EXPECT_EQ(text, L"未知");
  // This one takes seconds, not milliseconds, and hours never roll over into days: 90000 / 3600 =
  // 25.
  Tavkit::FormatSecondToDigitalTime(90000, text);
  EXPECT_EQ(text, L"25:00:00");
  Tavkit::FormatSecondToDigitalTime(3725, text);
  EXPECT_EQ(text, L"01:02:05");
}

TEST(FormatTest, DatesAreWrittenInLocalTime) {
  setenv("TZ", "UTC", 1);
  // The C library picks up a changed TZ for certain only after tzset, so each change is followed
  // by one.
  tzset();
  CZentStringW text;
  EXPECT_EQ(Tavkit::FormatDateTime(1700000000123LL, text), 1);
  EXPECT_EQ(text, L"2023-11-14 22:13:20");
  Tavkit::FormatDateTimeToDay(1700000000123LL, text);
  EXPECT_EQ(text, L"2023-11-14");
  Tavkit::FormatNoteAbstractTime(1700000000123LL, text);
  EXPECT_EQ(text, L"2023-11-14 22:13");
  // A time before the epoch is shown as the epoch itself.
  Tavkit::FormatDateTime(-5, text);
  EXPECT_EQ(text, L"1970-01-01 00:00:00");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  Tavkit::FormatDateTimeToMin(0, text);
  EXPECT_EQ(text, L"1970-01-01 08:00");
  unsetenv("TZ");
  tzset();
}

TEST(FormatTest, ValidTimeShowsAtLeastOneHour) {
  CZentStringW text;
  const int64_t now = CZentTime::GetTickCount().GetTime() * 1000;
  Tavkit::FormatValidTime(now + 30 * 60 * 1000, text);
  EXPECT_EQ(text, L"1小时");
  Tavkit::FormatValidTime(now - 60 * 60 * 1000, text);
  EXPECT_EQ(text, L"1小时");
  // The spare five seconds keep the time left above three days although the clock moves on between
  // reading now and the call; without them it could be cut to two days.
  Tavkit::FormatValidTime(now + 3 * 86400 * 1000LL + 5000, text);
  EXPECT_EQ(text, L"3天");
}

TEST(FormatTest, ErrorCodeTextIsTheMessageOrNamesTheCode) {
  CZentStringW text = L"before";
  // Code 0 means no failure, so the text already there must stay.
  Tavkit::FormatErrorCode(text, Tavkit::OT_DELETE, 0, CZentStringW(), 0);
  EXPECT_EQ(text, L"before");
  Tavkit::FormatErrorCode(text, Tavkit::OT_DELETE, 5, L"无法删除", 0);
  EXPECT_EQ(text, L"无法删除");
  Tavkit::FormatErrorCode(text, Tavkit::OT_DELETE, 515004, CZentStringW(), 0);
  EXPECT_NE(text.Find(L"515004"), -1);
}

}  // namespace
