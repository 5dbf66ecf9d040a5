// INI files: case-insensitive lookups, writing that keeps the rest of the file, lists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/win/codepage.h"
#include "platform/win/ini_file.h"

namespace {
// mkstemp fills in the name and creates the file; its descriptor is closed at once because the
// content goes in through a second open by name. The content is a C string and ends at its first
// NUL, so tests with UTF-16 bytes pass "" and write the file themselves. The caller removes the
// file.
std::string TempFile(const char* content) {
  char name[] = "/tmp/initestXXXXXX";
  int fd = mkstemp(name);
  close(fd);
  std::ofstream(name, std::ios::binary) << content;
  return name;
}
// Binary mode keeps line ends as they are, so callers compare the file byte for byte.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

TEST(IniFile, ReadsValuesIgnoringCaseQuotesAndSpaces) {
  std::string path = TempFile(
      "; log settings\r\n[LogConfig]\r\nLogLevel = 3\r\nName=\"quoted value\"\r\n"
      "Hex=0x10\r\nNeg=-2\r\n\xC3\x84nderung=7\r\n[Other]\r\nLogLevel=9\r\n");
  std::wstring wpath = winplat::Utf8ToWide(path);
  wchar_t buf[64];
  // The answer is 3, neither the default 2 nor the 9 that the same key has under [Other]: the
  // lookup stays within its section.
  EXPECT_EQ(3u, GetPrivateProfileIntW(L"logconfig", L"LOGLEVEL", 2, wpath.c_str()));
  EXPECT_EQ(2u, GetPrivateProfileIntW(L"LogConfig", L"Missing", 2, wpath.c_str()));
  EXPECT_EQ(16u, GetPrivateProfileIntW(L"LogConfig", L"Hex", 0, wpath.c_str()));
  EXPECT_EQ(7u, GetPrivateProfileIntW(L"LogConfig", L"\u00e4NDERUNG", 0,
                                      wpath.c_str()));  // beyond ASCII too
  // The result type is unsigned, so -2 comes back as its wrapped value, 4294967294 for 32 bits.
  EXPECT_EQ(static_cast<UINT>(-2), GetPrivateProfileIntW(L"LogConfig", L"Neg", 0, wpath.c_str()));
  // The count leaves out the closing NUL and the quotes: "quoted value" is 12 characters.
  EXPECT_EQ(12u, GetPrivateProfileStringW(L"LogConfig", L"name", L"", buf, 64, wpath.c_str()));
  EXPECT_EQ(std::wstring(L"quoted value"), buf);
  // The default loses its trailing spaces too, so five characters become three.
  EXPECT_EQ(3u, GetPrivateProfileStringW(L"LogConfig", L"nope", L"def  ", buf, 64, wpath.c_str()));
  EXPECT_EQ(std::wstring(L"def"), buf);
  // A buffer of 5 takes four characters and the NUL. The return value is what was copied, 4, and
  // not the full length of 12.
  EXPECT_EQ(4u, GetPrivateProfileStringW(L"LogConfig", L"name", L"", buf, 5,
                                         wpath.c_str()));  // cut to fit
  EXPECT_EQ(std::wstring(L"quot"), buf);
  EXPECT_EQ(5u, GetPrivateProfileIntW(L"A", L"B", 5, L"/nonexistent/file.ini"));

  // A null section asks for the section names, each ended by a NUL: 9 + 1 for LogConfig and 5 + 1
  // for Other give 16, and the second name starts at index 10.
  DWORD n = GetPrivateProfileStringW(nullptr, nullptr, nullptr, buf, 64, wpath.c_str());
  EXPECT_EQ(std::wstring(L"LogConfig", 9), std::wstring(buf, 9));
  EXPECT_EQ(std::wstring(L"Other"), std::wstring(buf + 10));
  EXPECT_EQ(16u, n);
  std::remove(path.c_str());
}

TEST(IniFile, WritingKeepsCommentsAndOtherEntriesAndDeletes) {
  std::string path = TempFile("# top\n[A]\nx=1\n; note\ny=2\n\n[B]\nz=3\n");
  std::wstring w = winplat::Utf8ToWide(path);
  EXPECT_TRUE(WritePrivateProfileStringW(L"a", L"X", L"10", w.c_str()));  // existing key, any case
  EXPECT_TRUE(
      WritePrivateProfileStringW(L"A", L"new", L"v", w.c_str()));  // after the last entry of A
  // Section C does not exist yet, so it is added at the end of the file. The value is written as
  // UTF-8: U+00E9 becomes the bytes C3 A9.
  EXPECT_TRUE(WritePrivateProfileStringW(L"C", L"k", L"\u00e9", w.c_str()));
  // A null value deletes the key only; the header [B] stays, though its section is now empty.
  EXPECT_TRUE(WritePrivateProfileStringW(L"B", L"z", nullptr, w.c_str()));
  EXPECT_EQ("# top\n[A]\nx=10\n; note\ny=2\nnew=v\n\n[B]\n[C]\nk=\xC3\xA9\n", Read(path));
  // A null key deletes the whole section, with the comment and the blank line inside it. "# top"
  // stands before the first header and stays.
  EXPECT_TRUE(WritePrivateProfileStringW(L"A", nullptr, nullptr, w.c_str()));
  EXPECT_EQ("# top\n[B]\n[C]\nk=\xC3\xA9\n", Read(path));
  std::remove(path.c_str());
}

// A link planted at the name an earlier save used for its temporary file (the file's name, ".tmp"
// and the process id) is not followed: the file it points at is untouched, and the save succeeds
// and leaves a plain file.
TEST(IniFile, ASaveNeverWritesThroughALinkAtATemporaryName) {
  std::string path = TempFile("[guid]\nmark=0\n");
  std::string outside = TempFile("outside\n");
  const std::string planted = path + ".tmp" + std::to_string(getpid());
  ASSERT_EQ(0, symlink(outside.c_str(), planted.c_str()));
  std::wstring w = winplat::Utf8ToWide(path);
  EXPECT_TRUE(WritePrivateProfileStringW(L"guid", L"mark", L"1", w.c_str()));
  EXPECT_EQ("outside\n", Read(outside));
  EXPECT_EQ("[guid]\nmark=1\n", Read(path));
  struct stat st;
  // lstat does not follow links, so this looks at what stands at the path itself and would show a
  // link left there.
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::remove(planted.c_str());
  std::remove(outside.c_str());
  std::remove(path.c_str());
}

TEST(IniFile, ReadsUtf16FilesWithByteOrderMark) {
  std::string text = "\xFF\xFE" + winplat::ToUtf16LEBytes(L"[S]\r\nkey=\u4e2d\u6587\r\n");
  std::string path = TempFile("");
  // The bytes hold NULs, which would cut them short as TempFile's argument, so the empty file is
  // opened again and filled from a std::string.
  std::ofstream(path, std::ios::binary) << text;
  winplat::IniFile ini;
  ASSERT_TRUE(ini.Load(path));
  EXPECT_EQ(L"\u4e2d\u6587", ini.GetString(L"s", L"KEY", L""));
  std::remove(path.c_str());
}

TEST(IniFile, EveryLeadingByteOrderMarkIsDroppedAndARoundTripKeepsTheSections) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"two UTF-8 marks", "\xEF\xBB\xBF\xEF\xBB\xBF[S]\r\nkey=1\r\n[T]\r\nk=2\r\n"},
      {"three UTF-8 marks", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF[S]\nkey=1\n[T]\nk=2\n"},
      {"UTF-16 with a second mark",
       "\xFF\xFE" + winplat::ToUtf16LEBytes(L"\uFEFF[S]\r\nkey=1\r\n[T]\r\nk=2\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = TempFile("");
    std::ofstream(path, std::ios::binary) << c.bytes;
    winplat::IniFile ini;
    ASSERT_TRUE(ini.Load(path));
    // A mark left in front of "[S]" would keep the bracket from being the first character of its
    // line; finding both the section and its key shows that no mark remains.
    EXPECT_EQ(L"1", ini.GetString(L"S", L"key", L""));
    EXPECT_EQ((std::vector<std::wstring>{L"S", L"T"}), ini.Sections());
    ASSERT_TRUE(ini.Save(path));
    // A second object reads the saved file, so the sections compared come from disk and not from
    // the memory of the first.
    winplat::IniFile again;
    ASSERT_TRUE(again.Load(path));
    EXPECT_EQ((std::vector<std::wstring>{L"S", L"T"}), again.Sections());
    EXPECT_EQ(L"2", again.GetString(L"T", L"k", L""));
    std::remove(path.c_str());
  }
}

TEST(IniFile, SeededDamageReadsAndRoundTripsWithoutFault) {
  // Files damaged at random (bytes replaced, inserted or cut; UTF-8 and UTF-16 starts) are
  // read, looked into and written back; the sanitizer build proves no read leaves the input.
  // TAVLEN_FUZZ_ROUNDS runs a longer pass.
  const std::string seeds[] = {
      "; comment\r\n[LogConfig]\r\nLogLevel = 3\r\nName=\"quoted value\"\r\n[Other]\r\nk=v\r\n",
      "\xEF\xBB\xBF\xEF\xBB\xBF[A]\nx=1\n[B]\ny = \"2\"\n",
      std::string("\xFF\xFE[\0S\0]\0\r\0\n\0k\0=\0v\0", 18),
  };
  const char* env = std::getenv("TAVLEN_FUZZ_ROUNDS");
  const int rounds = env ? std::atoi(env) : 300;
  // The fixed seed gives the same damage on each run, so a round number in a failure message can
  // be reached again by running from the start.
  std::mt19937 rng(20261213);
  std::string path = TempFile("");
  for (int round = 0; round < rounds; ++round) {
    std::string text = seeds[round % 3];
    // One to six changes are made per round. The loop also stops once the text is empty, since the
    // position is taken modulo its size and that would divide by zero.
    for (int hits = 1 + int(rng() % 6); hits > 0 && !text.empty(); --hits) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        // About a quarter of the replacements pick one of seven characters: brackets, equals sign,
        // quote, line ends and NUL. The others take any byte.
        case 0: text[at] = char(rng() % 4 == 0 ? "[]=\"\r\n\0"[rng() % 7] : char(rng())); break;
        case 1: text.insert(at, 1, char(rng())); break;
        // Near the end fewer bytes may go than asked for, because erase stops at the end of the
        // string.
        default: text.erase(at, 1 + rng() % 3); break;
      }
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    winplat::IniFile ini;
    ini.Load(path);
    for (const std::wstring& section : ini.Sections())
      for (const std::wstring& key : ini.Keys(section)) ini.GetInt(section, key, 0);
    ASSERT_TRUE(ini.Save(path));
    winplat::IniFile again;
    again.Load(path);
    // Only the section names must survive the round trip; keys and values are read above but not
    // compared.
    EXPECT_EQ(ini.Sections(), again.Sections()) << "round " << round;
    std::wstring wpath = winplat::Utf8ToWide(path);
    // Room for three characters and a NUL makes most section lists too long, which exercises the
    // cutting of a list.
    wchar_t small[4];
    GetPrivateProfileStringW(nullptr, nullptr, L"", small, 4, wpath.c_str());
  }
  std::remove(path.c_str());
}

// A FIFO in the place of a settings file would hold its reader until a writer came, for ever:
// it reads as no file, and a write puts a regular file in its place.
TEST(IniFile, AFifoInPlaceOfTheFileReadsAsNoFileAndAWriteReplacesIt) {
  char dir[] = "/tmp/inififoXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string path = std::string(dir) + "/guid.ini";
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  const std::wstring wpath = winplat::Utf8ToWide(path);
  winplat::IniFile ini;
  EXPECT_FALSE(ini.Load(path));
  EXPECT_TRUE(ini.Sections().empty());
  wchar_t buf[16];
  // With nothing to read, both calls fall back to the caller's default: "def" with its length 3,
  // and then 7.
  EXPECT_EQ(3u, GetPrivateProfileStringW(L"SyncID", L"UIN", L"def", buf, 16, wpath.c_str()));
  EXPECT_EQ(7u, GetPrivateProfileIntW(L"RESET", L"reset", 7, wpath.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringW(L"SyncID", L"UIN", L"10001", wpath.c_str()));
  struct stat st;
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ("[SyncID]\nUIN=10001\n", Read(path));
  std::remove(path.c_str());
  // rmdir removes only an empty folder, so the file has to go first.
  rmdir(dir);
}
