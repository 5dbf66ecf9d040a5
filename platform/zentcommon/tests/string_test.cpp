// Wide text counts UTF-16 units in every length, position and limit; conversions and URL encoding.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

namespace {

// "a😀b": U+1F600 takes two UTF-16 units.
const wchar_t kAstral[] = L"a\U0001F600b";

// The text has the units a at 0, the surrogate pair at 1 and 2, and b at 3, so its length is 4
// even where wchar_t has 32 bits and the literal holds three elements.
TEST(StringTest, LengthsAndPositionsCountUtf16Units) {
  CZentStringW s(kAstral);
  EXPECT_EQ(4, s.GetLength());
  EXPECT_EQ(3, s.Find(L'b'));
  EXPECT_EQ(1, s.Find(L"\U0001F600"));
  EXPECT_EQ(3, s.ReverseFind(L'b'));
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, added to 0xD800 give 0xD83D, and its
  // lower ten, 0x200, added to 0xDC00 give 0xDE00.
  EXPECT_EQ(0xD83D, static_cast<int>(s.GetAt(1)));
  EXPECT_EQ(0xDE00, static_cast<int>(s.GetAt(2)));
  EXPECT_EQ(L'b', s[3]);
  EXPECT_EQ(-1, s.Find(L'a', 1));
}

// A cut that would fall between the two surrogates drops the whole character, so a result can be
// shorter than the limit asked for: Left(2) gives one unit and Mid(1, 1) none.
TEST(StringTest, LimitsNeverSplitACharacterAboveFFFF) {
  struct Case {
    const char* what;
    CZentStringW result;
    const wchar_t* expected;
  };
  CZentStringW s(kAstral);
  const Case cases[] = {
      {"Left(1)", s.Left(1), L"a"},
      {"Left(2) would split the pair", s.Left(2), L"a"},
      {"Left(3)", s.Left(3), L"a\U0001F600"},
      {"Right(1)", s.Right(1), L"b"},
      {"Right(2) would split the pair", s.Right(2), L"b"},
      {"Right(3)", s.Right(3), L"\U0001F600b"},
      {"Mid(1, 2)", s.Mid(1, 2), L"\U0001F600"},
      {"Mid(1, 1) would split the pair", s.Mid(1, 1), L""},
      {"Mid(3)", s.Mid(3), L"b"},
      {"Mid(9)", s.Mid(9), L""},
  };
  for (const Case& c : cases) EXPECT_EQ(CZentStringW(c.expected), c.result) << c.what;

  CZentStringW t(kAstral);
  // Truncate, Delete and Insert return the new length in units: here 1 and not 2, as the cut moves
  // back before the pair.
  EXPECT_EQ(1, t.Truncate(2));
  EXPECT_EQ(CZentStringW(L"a"), t);
  CZentStringW d(kAstral);
  EXPECT_EQ(2, d.Delete(1, 2));
  EXPECT_EQ(CZentStringW(L"ab"), d);
  CZentStringW i(kAstral);
  EXPECT_EQ(5, i.Insert(3, L'x'));
  EXPECT_EQ(CZentStringW(L"a\U0001F600xb"), i);
  int pos = 0;
  CZentStringW list(L",\U0001F600,,b");
  // The units are commas at 0, 3 and 4, the pair at 1 and 2, and b at 5. Leading commas are
  // skipped, and pos moves past the comma that ended the token, to 4. When no token is left, the
  // result is empty and pos becomes -1.
  EXPECT_EQ(CZentStringW(L"\U0001F600"), list.Tokenize(L",", pos));
  EXPECT_EQ(4, pos);
  EXPECT_EQ(CZentStringW(L"b"), list.Tokenize(L",", pos));
  EXPECT_EQ(CZentStringW(), list.Tokenize(L",", pos));
  EXPECT_EQ(-1, pos);
}

TEST(StringTest, FormatCaseTrimReplaceAndOrder) {
  CZentStringW s;
  // In this wide format %s takes narrow text and %ls wide text.
  s.Format(L"%s_%llu [%ls]", "SyncPath", 123456789012ULL, L"\u540c\u6b65");
  EXPECT_EQ(CZentStringW(L"SyncPath_123456789012 [\u540c\u6b65]"), s);
  s.AppendFormat(L"%d", -5);
  EXPECT_EQ(CZentStringW(L"SyncPath_123456789012 [\u540c\u6b65]-5"), s);
  CZentStringW long_text;
  long_text.Format(L"%ls", std::wstring(5000, L'x').c_str());
  EXPECT_EQ(5000, long_text.GetLength());

  CZentStringW c(L"  \u00C9cole \t");
  c.Trim();
  EXPECT_EQ(CZentStringW(L"\u00C9cole"), c);
  // Lowers a copy, so c still has its capital for the comparison below.
  EXPECT_EQ(CZentStringW(L"\u00E9cole"), CZentStringW(c).MakeLower());
  EXPECT_EQ(0, c.CompareNoCase(L"\u00E9COLE"));
  CZentStringW r(L"a.b.c");
  // The replacement contains the searched text, so inserted dots must not be searched again.
  EXPECT_EQ(2, r.Replace(L".", L".."));
  EXPECT_EQ(CZentStringW(L"a..b..c"), r);
  EXPECT_TRUE(CZentStringW(L"A@x") < CZentStringW(L"B@x"));

  wchar_t* buffer = s.GetBuffer(10);
  wcscpy(buffer, L"abc");
  s.ReleaseBuffer();
  EXPECT_EQ(3, s.GetLength());
}

// A narrow "%s" holds UTF-8 whatever the process's locale: the C locale of a headless UI (or
// of one started without LANG) must not lose the text, and a byte sequence that is not UTF-8
// ends the formatting with an empty text instead of a search for a larger buffer.
TEST(StringTest, NarrowArgumentsAreReadAsUtf8InAnyLocale) {
  // Copied into a string because a later setlocale call may overwrite the storage that the
  // returned pointer refers to.
  const std::string saved = setlocale(LC_ALL, nullptr);
  struct Case {
    const char* locale;
    const char* argument;
    const wchar_t* expected;
  } cases[] = {
      {"C", "\xE5\x90\x8C\xE6\xAD\xA5\xE7\x9B\x98/a.txt", L"[\u540c\u6b65\u76d8/a.txt] 3"},
      {"C", "plain", L"[plain] 3"},
      {"C.UTF-8", "\xE5\x90\x8C\xE6\xAD\xA5", L"[\u540c\u6b65] 3"},
      {"C", "a\xF0\x9F\x98\x80", L"[a\U0001F600] 3"},
      {"C", "bad \xFF byte", L""},
      {"C.UTF-8", "bad \xC3", L""},
  };
  for (const Case& c : cases) {
    ASSERT_NE(nullptr, setlocale(LC_ALL, c.locale)) << c.locale;
    CZentStringW s(L"before");
    s.Format(L"[%s] %d", c.argument, 3);
    EXPECT_EQ(CZentStringW(c.expected), s) << c.locale << " " << c.argument;
    CZentStringW appended(L"x");
    appended.AppendFormat(L"[%s] %d", c.argument, 3);
    // A failed conversion empties the target of Format, but AppendFormat keeps the x and adds
    // nothing.
    EXPECT_EQ(CZentStringW((L"x" + std::wstring(c.expected)).c_str()), appended);
    EXPECT_STREQ(c.locale, setlocale(LC_ALL, nullptr)) << "the process's locale is left alone";
  }
  setlocale(LC_ALL, saved.c_str());
}

TEST(StringTest, ConversionsAndUrlEncoding) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \x80
  // escape.
  EXPECT_EQ(CZentStringW(kAstral), Util::Convert::Utf8ToWS("a\xF0\x9F\x98\x80"
                                                           "b"));
  EXPECT_EQ(CZentStringA("a\xF0\x9F\x98\x80"
                         "b"),
            Util::Convert::Utf8FromWS(kAstral));
  CZentStringA narrow;
  narrow.Format("%s-%d", "x", 7);
  EXPECT_EQ(CZentStringA("x-7"), narrow);

  struct Case {
    const wchar_t* in;
    BOOL reserved;
    BOOL plus;
    const wchar_t* out;
  };
  // With reserved set, characters such as : and / are escaped as well; with plus set, a space
  // becomes + and a real plus sign %2B.
  const Case cases[] = {
      {L"https://a.b/c?d=e f", TRUE, FALSE, L"https%3A%2F%2Fa.b%2Fc%3Fd%3De%20f"},
      {L"https://a.b/c?d=e f", FALSE, FALSE, L"https://a.b/c?d=e%20f"},
      {L"a b+c", TRUE, TRUE, L"a+b%2Bc"},
      {L"\u540c-_.~", TRUE, FALSE, L"%E5%90%8C-_.~"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CZentStringW(c.out), Util::Encode::EncodeUrl(c.in, c.reserved, c.plus)) << c.in;
}

TEST(StringTest, BstrHolderCopiesAndOrdersExactly) {
  CZentBSTR a(L"GetCkey");
  CZentBSTR b = a;
  // A copy owns its own allocation, so the pointers differ while the texts are equal.
  EXPECT_NE(static_cast<BSTR>(a), static_cast<BSTR>(b));
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(CZentBSTR(L"A") < CZentBSTR(L"a"));
  EXPECT_EQ(7u, b.Length());
  // After Detach the caller owns the string and has to free it.
  BSTR taken = b.Detach();
  EXPECT_TRUE(b.IsEmpty());
  SysFreeString(taken);
}

}  // namespace
