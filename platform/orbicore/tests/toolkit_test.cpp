// Hexadecimal forms, file kinds, case-insensitive UTF-8 comparison and the singletons.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/orbicore/OrbiSingleton.h"
#include "platform/orbicore/OrbiToolkit.h"

namespace {

TEST(OrbiToolkitHex, BytesBecomeTwoLowerCaseDigitsEachAndComeBack) {
  // The explicit length is needed because the first byte is NUL: built from a plain C string, the
  // value would be empty.
  const std::string bytes("\x00\x01\x7f\x80\xab\xff", 6);
  EXPECT_EQ("00017f80abff", OrbiToolkit::bin2hex(bytes));
  EXPECT_EQ(bytes, OrbiToolkit::hex2bin("00017f80abff"));
  EXPECT_EQ(bytes, OrbiToolkit::hex2bin("00017F80ABFF"));
  EXPECT_EQ("", OrbiToolkit::bin2hex(""));
  EXPECT_EQ("", OrbiToolkit::hex2bin(""));
}

TEST(OrbiToolkitHex, TwentyByteKeyGivesFortyDigits) {
  std::string key;
  // The bytes run 0xf0 to 0xff for i = 0 to 15, then 0xf0 to 0xf3. They all have the top bit set,
  // so they are negative where char is signed, which would expose a conversion that does not go
  // through unsigned values.
  for (int i = 0; i < 20; ++i) key.push_back(static_cast<char>(0xf0 + i % 16));
  const std::string hex = OrbiToolkit::bin2hex(key);
  EXPECT_EQ(40u, hex.size());
  EXPECT_EQ(key, OrbiToolkit::hex2bin(hex));
}

TEST(OrbiToolkitHex, MalformedTextGivesNoBytes) {
  // "0" and "abc" have an odd length; the others have an even length but hold a character that is
  // no hex digit, so both conditions are exercised.
  for (const char* bad : {"0", "abc", "0g", "zz", "12 4", "-1"}) {
    EXPECT_EQ("", OrbiToolkit::hex2bin(bad)) << bad;
  }
}

TEST(OrbiToolkitFileType, KindFollowsTheExtensionOfTheLastComponent) {
  // The pairs that separate the rules: "dir.jpg/clip.MOV" must ignore the directory's dot, ".jpg"
  // is a bare name with no extension, and "archive.tar.gz" counts by "gz" alone.
  struct Case {
    const char* path;
    int kind;
  } cases[] = {
      {"/home/u/Sync/a.JPG", kOrbiFilePicture},
      {"photo.heic", kOrbiFilePicture},
      {"clip.mp4", kOrbiFileVideo},
      {"dir.jpg/clip.MOV", kOrbiFileVideo},
      {"song.mp3", kOrbiFileAudio},
      {"notes.pdf", kOrbiFileDocument},
      {"archive.tar.gz", kOrbiFileOther},
      {"noext", kOrbiFileOther},
      {".jpg", kOrbiFileOther},
      {"dir.mp4/noext", kOrbiFileOther},
      {"trailing.", kOrbiFileOther},
      {"c:\\pics\\x.png", kOrbiFilePicture},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind, OrbiToolkit::file_type(c.path)) << c.path;
}

TEST(OrbiToolkitCompare, EqualWithoutRegardToCaseInAnyScript) {
  EXPECT_TRUE(OrbiToolkit::utf8_case_insensitive_cmp("Readme.TXT", "readme.txt"));
  // U+00C9 and U+00E9 swap places between the two strings, so folding ASCII letters alone would
  // match the "t" but fail here.
  EXPECT_TRUE(OrbiToolkit::utf8_case_insensitive_cmp("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));
  EXPECT_TRUE(OrbiToolkit::utf8_case_insensitive_cmp("\xd0\x96", "\xd0\xb6"));  // Cyrillic Zhe
  EXPECT_TRUE(OrbiToolkit::utf8_case_insensitive_cmp("", ""));
  EXPECT_FALSE(OrbiToolkit::utf8_case_insensitive_cmp("a", "b"));
  EXPECT_FALSE(OrbiToolkit::utf8_case_insensitive_cmp("a", "a "));
}

TEST(OrbiToolkitCompare, InvalidUtf8IsComparedByteForByte) {
  // Both would turn into U+FFFD if replaced.
  EXPECT_FALSE(OrbiToolkit::utf8_case_insensitive_cmp("\xff", "\xfe"));
  // Invalid input is not simply unequal: identical bytes still match.
  EXPECT_TRUE(OrbiToolkit::utf8_case_insensitive_cmp("\xff", "\xff"));
}

struct Counter {
  Counter() { ++constructed; }
  // One count shared by whichever holders build a Counter, so it sums over the singleton families.
  static int constructed;
  int value = 0;
};
int Counter::constructed = 0;

TEST(OrbiSingletonTest, OneInstancePerFamilyBuiltOnceAcrossThreads) {
  std::vector<Counter*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it. Each thread writes its own slot
    // of a vector that is not resized, so no lock is needed.
    threads.emplace_back([&seen, i] { seen[i] = OrbiSingleton<Counter>::sharedInstance(); });
  }
  for (auto& t : threads) t.join();
  for (Counter* c : seen) EXPECT_EQ(seen[0], c);
  // Must come before the upload and download instances are requested, since those are distinct
  // Counters and raise the same count.
  EXPECT_EQ(1, Counter::constructed);

  Counter* upload = OrbiUploadSingleton<Counter>::sharedInstance();
  Counter* download = OrbiDownloadSingleton<Counter>::sharedInstance();
  EXPECT_NE(seen[0], upload);
  EXPECT_NE(seen[0], download);
  EXPECT_NE(upload, download);
  EXPECT_EQ(upload, OrbiUploadSingleton<Counter>::sharedInstance());
}

}  // namespace
