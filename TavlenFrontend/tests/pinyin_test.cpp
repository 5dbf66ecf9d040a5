// Pinyin ordering and initials, with a theme table written by the test and without one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "TavlenFrontend/helpers/TkPinyin.h"
#include "platform/zentcommon/ZentFS.h"

namespace {

// Checks the pinyin comparison and the initials against a small spelling table that each test
// writes into a temporary folder mounted as the theme. The table is loaded once, at first use, and
// then kept for the process, so a test writes it before its first call and the fixture resets it
// on both sides.
class PinyinTest : public testing::Test {
 protected:
  void SetUp() override {
    // An array and not a literal, because mkdtemp writes the real name over the X characters.
    char folder[] = "/tmp/frontend_pinyin_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
    mkdir((m_folder + "/Misc").c_str(), 0700);
    FS::AddFileSystem(FS::kFolderFileSystem, Util::Convert::Utf8ToWS(m_folder), L"platformtheme:");
    Tavkit::ResetPinyinTableForTesting();
  }
  void TearDown() override {
    // rmdir removes only empty folders, so the order is file, Misc, folder. Without a table the
    // unlink merely fails.
    unlink((m_folder + "/Misc/word.dat").c_str());
    rmdir((m_folder + "/Misc").c_str());
    rmdir(m_folder.c_str());
    FS::RemoveFileSystem(L"platformtheme:");
    Tavkit::ResetPinyinTableForTesting();
  }
  // Lines "<character><spelling>\r\n" as UTF-16LE; the last line may lack its line end.
  void WriteTable(const std::wstring& text) {
    std::ofstream out(m_folder + "/Misc/word.dat", std::ios::binary);
    for (wchar_t ch : text) {
      // Low byte first: 张, U+5F20, becomes 20 5F. Two bytes are enough for the characters used
      // here.
      out.put(static_cast<char>(ch & 0xFF));
      out.put(static_cast<char>(ch >> 8));
    }
  }
  std::string m_folder;
};

TEST_F(PinyinTest, MixedListSortsLatinFirstThenBySpelling) {
  // 张 zhang, 李 li, 王 wang, 阿 a; 丽 shares li with 李.
  WriteTable(L"张zhang\r\n李li\r\n王wang\r\n阿a\r\n丽li\r\n");
  std::vector<CZentStringW> names = {L"王五", L"bob",  L"张三", L"Alice",
                                     L"李四", L"阿明", L"zed",  L"李"};
  // The comparison gives a sign, not a bool, so less-than is its result below 0.
  std::stable_sort(names.begin(), names.end(), [](const CZentStringW& a, const CZentStringW& b) {
    return Tavkit::CompareByPinyin(a, b) < 0;
  });
  const std::vector<CZentStringW> expected = {L"Alice", L"bob",  L"zed",  L"阿明",
                                              L"李",    L"李四", L"王五", L"张三"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(Tavkit::CompareByPinyin(L"abc", L"ABC"), 0);
  EXPECT_EQ(Tavkit::CompareByPinyin(L"Z", L"阿"), -1);
  EXPECT_EQ(Tavkit::CompareByPinyin(L"阿", L"a"), 1);
  EXPECT_EQ(Tavkit::CompareByPinyin(L"李x", L"丽x"), 0) << "same spelling: the walk goes on";
  EXPECT_EQ(Tavkit::CompareByPinyin(L"ab", L"abcd"), -2);
}

TEST_F(PinyinTest, InitialsTakeTheSpellingAsTheFileWritesIt) {
  WriteTable(L"张zhang\r\n李Li\r\n李li\r\n王wang");  // the later 李 wins; 王 has no line end
  CZentStringW initials;
  EXPECT_EQ(Tavkit::GetFirstSpellingLetter(L"ab张李王", initials), 1);
  // Latin letters turn into capitals, while a spelling keeps its case: the later "li" gives l, not
  // L. 王 stays itself because its unfinished line is not taken.
  EXPECT_EQ(initials, L"ABzl王");
  EXPECT_EQ(Tavkit::GetFirstSpellingLetter(L"", initials), 0);
}

TEST_F(PinyinTest, WithoutTheTableCharactersStandForThemselves) {
  CZentStringW initials;
  // This first call tries to load the missing file, and that failure is what the last check relies
  // on.
  Tavkit::GetFirstSpellingLetter(L"x张", initials);
  EXPECT_EQ(initials, L"X张");
  EXPECT_LT(Tavkit::CompareByPinyin(L"丁", L"七"), 0);  // U+4E01 before U+4E03
  WriteTable(L"张zhang\r\n");
  Tavkit::GetFirstSpellingLetter(L"张", initials);
  EXPECT_EQ(initials, L"张") << "a failed load is not tried again";
}

}  // namespace
