// Conversions: URL escaping, local file URIs, hexadecimal, base64 to a file, splitting, times.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "TavlenFrontend/helpers/TkConvert.h"

namespace {

// Escapes use lower-case hexadecimal, and a space becomes %20, not a plus sign. Even the hyphen
// and the underscore are escaped. 中 is three bytes in UTF-8, so it yields three escapes.
TEST(ConvertTest, UrlEncodeKeepsOnlyLettersDigitsAndAFewMarks) {
  const struct {
    const wchar_t* text;
    const wchar_t* encoded;
  } cases[] = {
      {L"a-b_c", L"a%2db%5fc"}, {L"\t", L"%09"},
      {L"x y+z", L"x%20y%2bz"}, {L"http://h/p!'()*.~", L"http://h/p!'()*.~"},
      {L"中", L"%e4%b8%ad"},
  };
  for (const auto& c : cases) {
    CZentStringW out;
    EXPECT_EQ(Tavkit::UrlEncode(c.text, out), 1);
    EXPECT_EQ(out, c.encoded) << c.text;
  }
}

// A failure leaves the caller's text whole: ab%4 starts well, yet not even the ab gets through. A
// plus sign stays a plus, and upper-case digits are read too.
TEST(ConvertTest, UrlDecodeFailsOnABadEscapeAndLeavesTheOutput) {
  CZentStringW out = L"kept";
  EXPECT_EQ(Tavkit::UrlDecode(L"%zz", out), 0);
  EXPECT_EQ(out, L"kept");
  EXPECT_EQ(Tavkit::UrlDecode(L"ab%4", out), 0);
  EXPECT_EQ(out, L"kept");
  EXPECT_EQ(Tavkit::UrlDecode(L"a+b%20%E4%B8%AD", out), 1);
  EXPECT_EQ(out, L"a+b 中");
}

TEST(ConvertTest, LocalUrisConvertBothWays) {
  CZentStringW path = L"unchanged";
  EXPECT_EQ(Tavkit::LocalURIToFilePath(L"file:///home/bob/x%20y/%E4%B8%AD.txt", path), 1);
  EXPECT_EQ(path, L"/home/bob/x y/中.txt");
  CZentStringW uri;
  EXPECT_EQ(Tavkit::FilePathToLocalURI(path, uri), 1);
  // The way back writes lower-case escapes, so the URI does not return letter for letter.
  EXPECT_EQ(uri, L"file:///home/bob/x%20y/%e4%b8%ad.txt");
  EXPECT_EQ(Tavkit::FilePathToLocalURI(L"relative/x", uri), 0) << "only absolute paths";
  EXPECT_EQ(Tavkit::IsLocalURI(L"FILE:///C:/"), 0);
  path = L"unchanged";
  EXPECT_EQ(Tavkit::LocalURIToFilePath(L"http://x", path), 0);
  EXPECT_EQ(Tavkit::LocalURIToFilePath(L"file:///bad%zz", path), 1);
  EXPECT_EQ(path, L"unchanged");
  EXPECT_EQ(Tavkit::LocalURIToFilePath(L"file:///a%00b", path), 1);
  EXPECT_EQ(path, L"unchanged") << "no NUL inside a path";
}

TEST(ConvertTest, HexadecimalRoundTripsAndRefusesBadInput) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(Tavkit::ByteToString(bytes, 4), L"000fabff");
  EXPECT_EQ(Tavkit::ByteToString(nullptr, 4), L"");
  unsigned char back[4] = {};
  // The count is in bytes, so the text must hold twice as many digits: 8 for these 4 bytes, in
  // either case. The 6 digits below are refused.
  EXPECT_EQ(Tavkit::StringToByte(L"000FabfF", back, 4), 1);
  EXPECT_EQ(0, memcmp(back, bytes, 4));
  EXPECT_EQ(Tavkit::StringToByte(L"000fab", back, 4), 0);
  EXPECT_EQ(Tavkit::StringToByte(L"00g0", back, 2), 0);
}

TEST(ConvertTest, Base64SkipsLineBreaksAndPaddingAndStopsAtCapacity) {
  const std::string plain =
      "The quick brown fox jumps over the lazy dog, again and again, 0123456789!";
  const std::string encoded =
      "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZywgYWdhaW4gYW5kIGFn\r\n"
      "YWluLCAwMTIzNDU2Nzg5IQ==";
  unsigned char out[128];
  // size goes in as the room in out and comes back as the decoded length, so it is set again
  // before each call. The 76 characters of the first line give 57 bytes, the 24 of the second 16
  // more: 73.
  size_t size = sizeof(out);
  EXPECT_EQ(Tavkit::DecodeBase64(reinterpret_cast<const unsigned char*>(encoded.data()),
                                 encoded.size(), out, size),
            1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), plain);
  size = 10;
  EXPECT_EQ(Tavkit::DecodeBase64(reinterpret_cast<const unsigned char*>(encoded.data()),
                                 encoded.size(), out, size),
            0);
  // Too little room still reports the full length, and so does a null buffer, so a failed call can
  // serve to size the buffer.
  EXPECT_EQ(size, plain.size());
  size = 0;
  EXPECT_EQ(Tavkit::DecodeBase64(reinterpret_cast<const unsigned char*>("QUJD"), 4, nullptr, size),
            0);
  EXPECT_EQ(size, 3u);
}

TEST(ConvertTest, Base64FileIsWrittenAndAFailedWriteIsReported) {
  char folder[] = "/tmp/frontend_convert_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string target = std::string(folder) + "/out.bin";
  EXPECT_EQ(Tavkit::WriteBase64BufferToFile(L"QUJD", Util::Convert::Utf8ToWS(target)), 1);
  std::ifstream in(target, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_EQ(body.str(), "ABC");
  EXPECT_EQ(Tavkit::WriteBase64BufferToFile(
                L"QUJD", Util::Convert::Utf8ToWS(std::string(folder) + "/no/out.bin")),
            0);
  // A device that takes no bytes: the write fails and the call says so.
  struct stat st;
  // The guard skips systems without this device. Few bytes may sit in a buffer until it is
  // flushed, so the result has to cover that step too.
  if (stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode)) {
    EXPECT_EQ(Tavkit::WriteBase64BufferToFile(L"QUJD", L"/dev/full"), 0);
  }
  remove(target.c_str());
  rmdir(folder);
}

TEST(ConvertTest, SplitKeepsEmptyPartsAndEarlierElements) {
  // Parts are appended: old, a, the empty part and b make 4, and a::b adds 2. Empty text instead
  // clears the vector, earlier elements included.
  std::vector<CZentStringW> parts = {L"old"};
  Tavkit::SplitString(L"a,,b", L",", parts);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1], L"a");
  EXPECT_EQ(parts[2], L"");
  EXPECT_EQ(parts[3], L"b");
  Tavkit::SplitString(L"a::b", L"::", parts);
  EXPECT_EQ(parts.size(), 6u);
  Tavkit::SplitString(L"", L",", parts);
  EXPECT_TRUE(parts.empty());
}

TEST(ConvertTest, TimesClampAndConvertThroughTheLocalZone) {
  // Shanghai is 8 hours ahead of UTC, so a negative time, clamped to zero, reads as 08:00. tzset
  // makes the C library take up the zone.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  SYSTEMTIME st;
  ASSERT_EQ(Tavkit::UtcToSystemTime(-1000, st), 1);
  EXPECT_EQ(st.wYear, 1970);
  EXPECT_EQ(st.wHour, 8);
  ASSERT_EQ(Tavkit::UtcToSystemTime(32535244799LL * 1000 + 5000000, st), 1);
  EXPECT_EQ(st.wYear, 3001);  // the largest calendar second, read in a zone east of UTC
  const int64_t t = 1700000000123LL;
  ASSERT_EQ(Tavkit::UtcToSystemTime(t, st), 1);
  EXPECT_EQ(Tavkit::SystemTimeToUtc(st), t);
  FILETIME ft = Tavkit::UtcToFileTime(t);
  EXPECT_EQ(Tavkit::FileTimeToUtc(ft), t);
  // FileTimeToUtc shifts its argument in place, so a second call on ft comes out 8 hours earlier.
  // Keep a copy if the file time is needed again.
  EXPECT_EQ(Tavkit::FileTimeToUtc(ft), t - 8 * 3600 * 1000LL) << "the argument became UTC";
  EXPECT_EQ(Tavkit::GetTimeFromDateStr("0000-00-00 00:00:00"), 0);
  // This is 22:13:20 UTC on the day before. GetTimeFromDateStr gives milliseconds,
  // convert_string_to_time_t seconds.
  EXPECT_EQ(Tavkit::GetTimeFromDateStr("2023-11-15 06:13:20"), 1700000000000LL);
  EXPECT_EQ(Tavkit::convert_string_to_time_t("11/15/2023 06:13:20"), 1700000000LL);
  unsetenv("TZ");
  tzset();
}

}  // namespace
