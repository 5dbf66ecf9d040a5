// Code-page conversions: the name table, the one-zero output for empty input, and round trips
// through the named code pages.
#include "TavlenWire/Mbcsconv.h"

#include <gtest/gtest.h>

namespace OmbrixNet {
namespace {

// The lookup folds the case of the whole name and trims nothing. " gb2312" with its leading blank
// therefore misses the entry that answers 20936 and gets 936, the answer an empty or unknown name
// also gets. "utf-16" is known but answers 0.
TEST(MbcsconvTest, CodePageNamesFoldOnlyAsciiCapitals) {
  struct Case {
    const char* name;
    unsigned page;
  } cases[] = {
      {"gb2312", 20936}, {"GB2312", 20936}, {" gb2312", 936}, {"utf-8", 65001},
      {"UTF-8", 65001},  {"big5", 10002},   {"Big5", 10002},  {"utf-16", 0},
      {"Utf-16", 0},     {"gbk", 936},      {"", 936},        {"latin1", 936},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CMbcsconv::getCodePage(c.name), c.page) << "'" << c.name << "'";
}

TEST(MbcsconvTest, EmptyInputGivesASingleZeroAndReplacesThePreviousOutput) {
  // The outputs start with text, so a conversion that returned early on empty input and left them
  // alone would fail here.
  std::wstring wide = L"old";
  CMbcsconv::AnsitoGbk("", wide);
  // The expected string has length one. A plain L"" literal has length zero and would not compare
  // equal.
  EXPECT_EQ(wide, std::wstring(1, L'\0'));
  std::string narrow = "old content";
  CMbcsconv::DecodeUtf8(L"", narrow);
  EXPECT_EQ(narrow, std::string(1, '\0'));
  CMbcsconv::Utf8toAnsi("", narrow);
  EXPECT_EQ(narrow, std::string(1, '\0'));
}

TEST(MbcsconvTest, NamedCodePagesConvertBothWays) {
  // "中文" in GBK (and GB2312) and in Big5.
  const std::string gbk = "\xD6\xD0\xCE\xC4";
  const std::string big5 = "\xA4\xA4\xA4\xE5";
  std::wstring wide;
  CMbcsconv::AnsitoGbk(gbk, wide);
  EXPECT_EQ(wide, L"中文");
  CMbcsconv::AnsitoGb2312(gbk, wide);
  EXPECT_EQ(wide, L"中文");
  std::string back;
  CMbcsconv::GbktoAnsi(L"中文", back);
  EXPECT_EQ(back, gbk);
  CMbcsconv::Big5toAnsi(L"中文", back);
  EXPECT_EQ(back, big5);
  // The system code page is UTF-8.
  CMbcsconv::Utf16toAnsi(L"中文", back);
  EXPECT_EQ(back, "中文");
  CMbcsconv::AnsitoUtf8("中文", back);
  EXPECT_EQ(back, "中文");
}

TEST(MbcsconvTest, TheEuroSignIsThreeUtf8BytesAndEmbeddedZerosCount) {
  std::string out;
  CMbcsconv::DecodeUtf8(L"\u20AC", out);
  EXPECT_EQ(out, "\xE2\x82\xAC");
  CMbcsconv::Utf16toUtf8(L"\u20AC", out);
  EXPECT_EQ(out, "\xE2\x82\xAC");
  std::wstring wide;
  // The length is given because a constructor taking only the pointer would stop at the zero and
  // hold just "a".
  CMbcsconv::EncodeUtf8(std::string("a\0b", 3), wide);
  EXPECT_EQ(wide, std::wstring(L"a\0b", 3));
}

}  // namespace
}  // namespace OmbrixNet
