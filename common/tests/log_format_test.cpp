// The log formats the common conversions itself: its text must be the C library's wide printf
// text, for those and for everything it hands on to the C library; a text longer than the log
// keeps is cut, whatever conversion brought it.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cwchar>
#include <string>

#include "common/LogText.h"

namespace {

std::wstring Log(const wchar_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::wstring out = VurUrar::logtext::FormatV(format, ap);
  va_end(ap);
  return out;
}

std::wstring Libc(const wchar_t* format, ...) {
  wchar_t buf[2048];
  va_list ap;
  va_start(ap, format);
  int n = vswprintf(buf, sizeof buf / sizeof buf[0], format, ap);
  va_end(ap);
  return n < 0 ? std::wstring() : std::wstring(buf, static_cast<size_t>(n));
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Each case formats the same arguments both ways.
#define SAME_TEXT(...) EXPECT_EQ(Narrow(Libc(__VA_ARGS__)), Narrow(Log(__VA_ARGS__)))

TEST(LogFormat, IntegersInEverySizeMatchTheCLibrary) {
  SAME_TEXT(L"%d %i %d %d", 0, -1, INT_MIN, INT_MAX);
  SAME_TEXT(L"%u %x %X", UINT_MAX, 0xbeefu, 0xbeefu);
  SAME_TEXT(L"%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x1234abcdul);
  SAME_TEXT(L"%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0xfedcba9876543210ull);
  SAME_TEXT(L"%zu %zd %zx", static_cast<size_t>(SIZE_MAX), static_cast<ssize_t>(-5),
            static_cast<size_t>(255));
}

TEST(LogFormat, WideStringsPercentAndPlainTextMatchTheCLibrary) {
  SAME_TEXT(L"upload item %ls thread %d seq %d", L"/home/u/\u00e9t\u00e9.docx", 3, 12);
  SAME_TEXT(L"null %ls, empty [%ls], 100%%", static_cast<const wchar_t*>(nullptr), L"");
  SAME_TEXT(L"no conversions at all");
  SAME_TEXT(L"");
  const std::wstring longText(3000, L'y');
  EXPECT_EQ(L"<" + longText + L">", Log(L"<%ls>", longText.c_str()));
}

TEST(LogFormat, OtherConversionsGoToTheCLibrary) {
  SAME_TEXT(L"%5d|%-4ls|%.2ls|%08x", 42, L"ab", L"abcdef", 0x1fu);
  SAME_TEXT(L"%c %lc %hd %hhu %p", 'a', L'b', 70000, 300, reinterpret_cast<void*>(0x10));
  SAME_TEXT(L"%.3f %s", 1.5, "narrow");
  // A format the C library refuses gives an empty text (at once, without trying ever larger
  // buffers).
  EXPECT_EQ(L"", Log(L"100%"));
}

TEST(LogFormat, LongTextIsWholeWhateverErrnoHeldBefore) {
  const std::wstring longText(5000, L'z');
  for (int before : {0, EILSEQ, EINVAL}) {
    errno = before;
    EXPECT_EQ(longText, Log(L"%-1ls", longText.c_str())) << before;
    EXPECT_EQ(before, errno);
  }
}

// A request from outside may carry megabytes that a log line shows: the line keeps the first
// kMaxLogChars characters and says it was cut.  Before, a narrow text of 60 MB was formatted
// again into ever larger buffers and the line held it four times over.
TEST(LogFormat, ATextLongerThanTheLogKeepsIsCutWhicheverConversionBringsIt) {
  const size_t max = VurUrar::logtext::kMaxLogChars;
  const std::wstring wide(3 * max, L'w');
  const std::string narrow(3 * max, 'n');
  const std::wstring cutWide = L"<" + std::wstring(max - 1, L'w') + L" [...]";
  const std::wstring cutNarrow = L"<" + std::wstring(max - 1, L'n') + L" [...]";
  EXPECT_EQ(cutWide, Log(L"<%ls>", wide.c_str()));
  EXPECT_EQ(cutNarrow, Log(L"<%s>", narrow.c_str()));
  EXPECT_EQ(cutWide, Log(L"<%-1ls>", wide.c_str()));
  // At the limit exactly, nothing is cut.
  const std::wstring whole(max - 2, L'x');
  EXPECT_EQ(L"<" + whole + L">", Log(L"<%ls>", whole.c_str()));
  EXPECT_EQ(L"<" + whole + L">", Log(L"<%5ls>", whole.c_str()));
}

}  // namespace
