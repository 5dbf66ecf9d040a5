// Code pages: UTF-8 directly, named code pages through iconv, replacement of invalid input,
// buffer sizes, and the UTF-16 forms.
#include <gtest/gtest.h>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"

TEST(CodePage, Utf8RoundTripsAndInvalidInputBecomesReplacement) {
  const std::wstring text = L"a\u00e9\u4e2d\U0001F600";
  std::string utf8 = winplat::WideToUtf8(text);
  EXPECT_EQ("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", utf8);
  EXPECT_EQ(text, winplat::Utf8ToWide(utf8));
  EXPECT_EQ(CP_UTF8, GetACP());
  EXPECT_EQ(text, winplat::ToWide(utf8, CP_ACP));

  struct {
    const char* in;
    std::wstring out;
  } cases[] = {
      {"a\xFF"
       "b",
       L"a\uFFFD"
       L"b"},
      {"\xC3", L"\uFFFD"},  // cut short at the end
      {"\xE4\xB8"
       "x",
       L"\uFFFD"
       L"x"},                                   // one replacement for the broken sequence
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is not UTF-8
      {"\xC0\xAF", L"\uFFFD\uFFFD"},            // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, winplat::Utf8ToWide(c.in)) << c.in;

  wchar_t wbuf[8];
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, wbuf, 8));
  EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
  std::wstring lone(1, static_cast<wchar_t>(0xD800));
  EXPECT_EQ("\xEF\xBF\xBD", winplat::WideToUtf8(lone));
}

TEST(CodePage, SizesAndBuffersFollowTheFamiliarRules) {
  EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0));  // with the NUL
  wchar_t w[4];
  EXPECT_EQ(4, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, w, 4));
  EXPECT_EQ(std::wstring(L"abc"), w);
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", -1, w, 3));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, 0, L"\u4e2d", 1, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abc", 0, w, 4));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(CodePage, NamedCodePagesGoThroughIconv) {
  const std::wstring zh = L"\u4e2d\u6587";
  struct {
    UINT cp;
    std::string bytes;
  } cases[] = {
      {936, "\xD6\xD0\xCE\xC4"},
      {20936, "\xD6\xD0\xCE\xC4"},
      {10002, "\xA4\xA4\xA4\xE5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bytes, winplat::FromWide(zh, c.cp)) << c.cp;
    EXPECT_EQ(zh, winplat::ToWide(c.bytes, c.cp)) << c.cp;
  }
  // A character the code page lacks becomes the default character.
  BOOL usedDefault = FALSE;
  char out[16] = {};
  int n = WideCharToMultiByte(936, 0, L"a\u0E01b", 3, out, sizeof out, nullptr, &usedDefault);
  EXPECT_EQ("a?b", std::string(out, n));
  EXPECT_TRUE(usedDefault);
  EXPECT_EQ(L"\u00e9", winplat::ToWide("\xE9", 1252));
  EXPECT_EQ(L"", winplat::ToWide("x", 4242));  // unknown code page
}

TEST(CodePage, Utf16FormsCountCodeUnits) {
  const std::wstring text = L"A\U0001F600";
  EXPECT_EQ(3u, winplat::Utf16Length(text));
  std::u16string u = winplat::ToUtf16(text);
  ASSERT_EQ(3u, u.size());
  EXPECT_EQ(0xD83D, u[1]);
  EXPECT_EQ(0xDE00, u[2]);
  EXPECT_EQ(text, winplat::FromUtf16(u));
  EXPECT_EQ(std::string("A\0\x3D\xD8\x00\xDE", 6), winplat::ToUtf16LEBytes(text));
  EXPECT_EQ(text, winplat::FromUtf16LEBytes(winplat::ToUtf16LEBytes(text)));
  // A pair already split into two wchar_t stays one pair; lone surrogates become U+FFFD.
  const std::wstring split{wchar_t(0xD83D), wchar_t(0xDE00), wchar_t(0xDC00), L'b',
                           wchar_t(0xD800)};
  EXPECT_EQ((std::u16string{0xD83D, 0xDE00, 0xFFFD, u'b', 0xFFFD}), winplat::ToUtf16(split));
  EXPECT_EQ(winplat::ToUtf16(split).size(), winplat::Utf16Length(split));
}
