// DiskUtil strings: hex, numbers, UTF-8 and code pages, formatting, splitting, times.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/DiskUtilString.h"

namespace du = VurUrar::DiskUtil;

TEST(DiskUtilString, HexLetterCase) {
  const unsigned char bytes[2] = {0x0A, 0xFF};
  EXPECT_EQ(du::Encode16(bytes, 2), L"0AFF");
  EXPECT_EQ(du::ByteToString(bytes, 2), L"0aff");
  EXPECT_EQ(du::bin2hex(reinterpret_cast<const char*>(bytes), 2), "0aff");
  EXPECT_EQ(du::bin2hex(std::string("\x0a\xff")), "0aff");
  std::string s("\x0a\xff");
  // This overload rewrites its argument in place instead of returning text.
  du::Encode16(s);
  EXPECT_EQ(s, "0AFF");
  EXPECT_EQ(du::ByteToString(nullptr, 2), L"");
  std::wstring out = L"untouched";
  // A zero length returns 0 and leaves the output alone, while a negative one returns 1 and
  // empties it. A result of 1 therefore does not prove that digits were written.
  EXPECT_EQ(du::ByteToString(bytes, 0, out), 0);
  EXPECT_EQ(out, L"untouched");
  EXPECT_EQ(du::ByteToString(bytes, -1, out), 1);
  EXPECT_EQ(out, L"");
  EXPECT_EQ(du::ByteToString(bytes, 2, out), 1);
  EXPECT_EQ(out, L"0aff");
}

TEST(DiskUtilString, StringToByteAndHex2Bin) {
  unsigned char buf[2] = {0, 0};
  // Blanks around the digits are ignored and both letter cases are accepted.
  EXPECT_EQ(du::StringToByte(L" 0a0B ", buf, 2), 1);
  EXPECT_EQ(buf[0], 0x0A);
  EXPECT_EQ(buf[1], 0x0B);
  unsigned char keep[2] = {0x55, 0x66};
  // Three digits cannot fill two bytes, and the refusal comes before the first byte is stored.
  EXPECT_EQ(du::StringToByte(L"0a0", keep, 2), 0);
  EXPECT_EQ(keep[0], 0x55);
  // A bad character stops the walk; the bytes before it stay stored.
  EXPECT_EQ(du::StringToByte(L"12zz", keep, 2), 0);
  EXPECT_EQ(keep[0], 0x12);
  EXPECT_EQ(keep[1], 0x66);

  // The word NULL counts as no data, just like an empty string or a null pointer.
  EXPECT_EQ(du::hex2bin("NULL"), "");
  EXPECT_EQ(du::hex2bin(""), "");
  EXPECT_EQ(du::hex2bin(nullptr), "");
  EXPECT_EQ(du::hex2bin("0aFF10"), std::string("\x0a\xff\x10", 3));
  // Odd length: the last digit alone; reading stops at the terminator.
  EXPECT_EQ(du::hex2bin("abc"), std::string("\xab\x0c", 2));
  // A pair without a number repeats the byte before it.
  EXPECT_EQ(du::hex2bin("41zz42"), std::string("AAB"));
}

TEST(DiskUtilString, Numbers) {
  // The value is printed as unsigned, so -1 comes out as 2^64 - 1.
  EXPECT_EQ(du::Int64ToStringW(-1), L"18446744073709551615");
  EXPECT_EQ(du::Int64ToStringW(1234567890123LL), L"1234567890123");
  EXPECT_EQ(du::DWordToStringW(4294967295u), L"4294967295");
  EXPECT_EQ(du::IntToStringA(-42), "-42");
  uint32_t dw = 7;
  // Text without a number still returns 1 here and sets the value to 0. StringToInt64A below
  // returns 0 for such text, so callers cannot treat the two results alike.
  EXPECT_EQ(du::StringToDWordW(L"abc", dw), 1);
  EXPECT_EQ(dw, 0u);
  EXPECT_EQ(du::StringToDWordW(L" 123xyz", dw), 1);
  EXPECT_EQ(dw, 123u);
  EXPECT_EQ(du::StringToIntW(L"-17"), -17);
  EXPECT_EQ(du::StringToInt(L"-17"), -17);
  EXPECT_EQ(du::StringToIntA("+99 bottles"), 99);
  int64_t v = 5;
  // This is 2^53 + 1, which a double cannot hold, so a conversion through floating point would
  // fail here.
  EXPECT_EQ(du::StringToInt64W(L"9007199254740993", v), 1);
  EXPECT_EQ(v, 9007199254740993LL);
  EXPECT_EQ(du::StringToInt64A("-5", v), 1);
  EXPECT_EQ(v, -5);
  EXPECT_EQ(du::StringToInt64A("x", v), 0);
  // Network byte order: the first octet is the lowest-addressed byte.
  const unsigned char octets[4] = {192, 168, 1, 20};
  uint32_t ip;
  // Copying the bytes keeps their order in memory whatever the byte order of the host.
  std::memcpy(&ip, octets, 4);
  EXPECT_EQ(du::IPToString(ip), L"192.168.1.20");
}

TEST(DiskUtilString, Utf8ConversionsAndReplacement) {
  // One character each of one, two, three and four UTF-8 bytes, ten bytes in all.
  std::wstring wide = L"a\u00e9\u4e2d\U0001F600";
  std::string utf8 = du::Utf8FromWS(wide);
  EXPECT_EQ(utf8, "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(du::Utf8ToWS(utf8), wide);
  std::string n;
  du::WCharToMByte(wide, n);
  EXPECT_EQ(n, utf8);
  std::wstring w;
  du::MByteToWChar(utf8, w);
  EXPECT_EQ(w, wide);
  EXPECT_EQ(du::AnsiToUnicode(du::AnsiFromUnicode(wide)), wide);

  // The input is a std::string so that a row can carry a NUL inside. Some literals are split
  // because a hex escape would otherwise swallow a following letter such as b.
  struct Case {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"a\xff"
       "b",
       L"a\ufffdb"},        // a byte that never starts a character
      {"\xc3", L"\ufffd"},  // truncated sequence
      {"\xe4\xb8"
       "x",
       L"\ufffdx"},                             // truncated three-byte sequence: one U+FFFD
      {"\xed\xa0\x80", L"\ufffd\ufffd\ufffd"},  // encoded surrogate
      {"\xc0\xaf", L"\ufffd\ufffd"},            // overlong form
      {std::string("ab\0cd", 5), L"ab"},        // stops at the first NUL
  };
  for (const Case& c : cases) EXPECT_EQ(du::Utf8ToWS(c.in), c.out) << c.in;
  EXPECT_EQ(du::Utf8FromWS(std::wstring(L"x\0y", 3)), "x");
  // A lone surrogate in wide text becomes U+FFFD; a proper UTF-16 pair is one character.
  EXPECT_EQ(du::Utf8FromWS(std::wstring{L'a', wchar_t(0xD800), L'b'}),
            "a\xef\xbf\xbd"
            "b");
  // The pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, whether wchar_t has 16 or 32
  // bits.
  EXPECT_EQ(du::Utf8FromWS(std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}), "\xf0\x9f\x98\x80");

  // One unit for the letter and two for the character above U+FFFF.
  EXPECT_EQ(du::Utf16Length(L"a\U0001F600"), 3u);
  EXPECT_EQ(du::Utf16ToWS(du::Utf16FromWS(wide)), wide);
  EXPECT_EQ(du::Utf16ToWS(std::u16string{u'a', char16_t(0xDC00)}), L"a\ufffd");
}

TEST(DiskUtilString, FormatAndSplit) {
  EXPECT_EQ(du::format("%s-%d", "x", 5), "x-5");
  EXPECT_EQ(du::format(nullptr), "");
  std::string big(5000, 'q');
  EXPECT_EQ(du::format("%s", big.c_str()), big);
  // A round size on purpose: a fixed buffer of 2048 would lose the last character to the
  // terminator.
  std::string exact(2048, 'r');
  EXPECT_EQ(du::format("%s", exact.c_str()).size(), 2048u);

  std::vector<std::string> out{"old"};
  // Pieces are trimmed and empty ones dropped. The result counts the three new pieces, not the
  // four now in the list, because this overload appends.
  EXPECT_EQ(du::Split(" a , b ,, c ", ",", out), 3);
  EXPECT_EQ(out, (std::vector<std::string>{"old", "a", "b", "c"}));
  std::vector<std::wstring> wout{L"old"};
  // The wide overload clears the list first, so "old" is gone. The tab stays, so trimming does not
  // reach it.
  EXPECT_EQ(du::Split(L"x::\ty::", L"::", wout), 2);
  EXPECT_EQ(wout, (std::vector<std::wstring>{L"x", L"\ty"}));
  std::vector<int> ints;
  // A piece that is no number still counts and becomes 0, and "3z" gives 3 from its leading
  // digits.
  EXPECT_EQ(du::Split("1, -2,x, 3z", ",", ints), 4);
  EXPECT_EQ(ints, (std::vector<int>{1, -2, 0, 3}));
  std::vector<unsigned int> uints;
  EXPECT_EQ(du::Split("4294967295;7", ";", uints), 2);
  EXPECT_EQ(uints, (std::vector<unsigned int>{4294967295u, 7u}));
  std::vector<std::string> none;
  EXPECT_EQ(du::Split("abc", "", none), 1);

  std::vector<std::wstring> pieces{L"kept"};
  // Unlike Split, this keeps blanks and empty pieces. It appends too, so the four parts of the
  // next call bring the list from five to nine.
  du::SplitString(L" a , b ,, c ", L",", pieces);
  EXPECT_EQ(pieces, (std::vector<std::wstring>{L"kept", L" a ", L" b ", L"", L" c "}));
  du::SplitString(L"3.1.20.500", L".", pieces);
  EXPECT_EQ(pieces.size(), 9u);
  // An empty separator clears the list, even of what earlier calls put there.
  du::SplitString(L"abc", L"", pieces);
  EXPECT_TRUE(pieces.empty());
}

TEST(DiskUtilString, Times) {
  // The FILETIME of UTC time 0, in ticks of 100 ns counted from 1601; 10000 ticks make a
  // millisecond.
  const int64_t kEpoch = 116444736000000000LL;
  auto ft = [](int64_t v) {
    FILETIME f;
    f.dwLowDateTime = static_cast<DWORD>(v);
    f.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
    return f;
  };
  auto value = [](const FILETIME& f) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return static_cast<int64_t>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  // Negative times are held at the epoch.
  EXPECT_EQ(value(du::UtcToFileTime(-1)), kEpoch);
  EXPECT_EQ(value(du::UtcToFileTime(0)), kEpoch);
  EXPECT_EQ(du::FileTimeToUtc(ft(kEpoch)), 0);
  // One tick early rounds toward zero and gives 0; only a full 10000 ticks give -1.
  EXPECT_EQ(du::FileTimeToUtc(ft(kEpoch - 1)), 0);
  EXPECT_EQ(du::FileTimeToUtc(ft(kEpoch - 10000)), -1);
  EXPECT_EQ(value(du::UtcToFileTime(1234)), kEpoch + 12340000);
  // After the year 3000: its last second, with the millisecond remainder.
  EXPECT_EQ(du::FileTimeToUtc(du::UtcToFileTime(99999999999999LL)), 32535244799LL * 1000 + 999);
  // 12345678 ticks are 1234.5678 ms, and the part below a millisecond is cut off, leaving
  // 12340000.
  EXPECT_EQ(value(du::FileTimeToMilliseconds(ft(kEpoch + 12345678))), kEpoch + 12340000);
  // The third field is the day of the week. It says Sunday although this date was a Saturday, so
  // the conversion must ignore it.
  SYSTEMTIME st = {2020, 2, 0, 29, 12, 30, 15, 250};
  EXPECT_EQ(du::SystemTimeToUtc(st), 1582979415250LL);
}

#include "platform/win/codepage.h"

TEST(DiskUtilString, NamedCodePageRoundTrip) {
  // The named code pages go through the platform conversion; DiskUtil's UTF-8 forms meet them.
  const std::wstring text = L"\u4e2d\u6587 abc";
  for (UINT cp : {936u, 20936u}) {
    std::string bytes = winplat::FromWide(text, cp);
    ASSERT_FALSE(bytes.empty()) << cp;
    EXPECT_EQ(winplat::ToWide(bytes, cp), text) << cp;
    EXPECT_EQ(du::Utf8FromWS(winplat::ToWide(bytes, cp)), du::Utf8FromWS(text));
  }
  // Input the code page cannot represent: the default character, not an empty result.
  std::string lossy = winplat::FromWide(L"a\U0001F600b", 936);
  // Only the ends are checked, so the number of default characters between them stays open.
  EXPECT_EQ(lossy.front(), 'a');
  EXPECT_EQ(lossy.back(), 'b');
  // Ill-formed GBK becomes U+FFFD.
  std::wstring bad = winplat::ToWide(std::string("a\x81", 2), 936);
  EXPECT_EQ(bad.front(), L'a');
  EXPECT_NE(bad.find(L'\ufffd'), std::wstring::npos);
}
