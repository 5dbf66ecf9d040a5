// DiskUtil paths: names, folders, extensions, relations without regard to case, name rules,
// shortening.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/DiskUtilPath.h"

namespace du = VurUrar::DiskUtil;

// Fixes the exact results of the path helpers, including the odd ones that callers may rely on.
// Most checks work on text alone: splitting, joining, comparing, validating and shortening. The
// last test works on disk inside a fresh temporary folder and points XDG_DATA_HOME into it, so
// that the application data paths resolve there.
TEST(DiskUtilPath, NamesFoldersAndExtensions) {
  std::wstring out, folder, name;
  du::GetFileName(L"/a/b/", out);
  EXPECT_EQ(out, L"");
  // The cut falls at the last separator and takes the whole run of slashes with it, so "/a//b//c"
  // gives "/a//b" and "//x" gives an empty text.
  du::GetFilePath(L"/a//b//c", out);
  EXPECT_EQ(out, L"/a//b");
  du::GetFilePath(L"/a/b/", out);
  EXPECT_EQ(out, L"/a/b");
  du::GetFileName(L"/a/b\\c.txt", out);  // whichever separator stands last
  EXPECT_EQ(out, L"c.txt");
  du::GetFilePath(L"a\\b", out);  // GetFilePath knows only its own separator
  EXPECT_EQ(out, L"");
  du::GetFilePath(L"//x", out);
  EXPECT_EQ(out, L"");
  // Despite the name, the folder keeps its trailing slash. Without a separator both outputs
  // receive the whole input.
  du::GetFilePathAndNameWithoutSlash(L"/home/u/doc.txt", folder, name);
  EXPECT_EQ(folder, L"/home/u/");
  EXPECT_EQ(name, L"doc.txt");
  du::GetFilePathAndNameWithoutSlash(L"plain", folder, name);
  EXPECT_EQ(folder, L"plain");
  EXPECT_EQ(name, L"plain");
  EXPECT_EQ(du::GetFileExt(L"noext"), L"noext");
  // The extension is whatever follows the last dot of the whole path, so a dot in a folder name
  // counts when the file name has none.
  EXPECT_EQ(du::GetFileExt(L"/a.d/name"), L"d/name");
  EXPECT_EQ(du::GetParentDir(L"/a/\u4e2d/f"), L"/a/\u4e2d/");
  EXPECT_EQ(du::GetPathLevel(L"/a/b/", L"/"), 2);
  EXPECT_EQ(du::GetPathLevel(L"/a/b", L"/"), 2);
  EXPECT_EQ(du::GetPathLevel(L"", L"/"), 0);
  // Starts with one element to show that SplitPath appends. The leading slash and the doubled one
  // each give an empty part.
  std::vector<std::wstring> parts{L"x"};
  du::SplitPath(L"/a//b", parts, L"/");
  EXPECT_EQ(parts, (std::vector<std::wstring>{L"x", L"", L"a", L"", L"b"}));
  // ".." takes away b and "." adds nothing, giving /a/c/d. An absolute second path replaces the
  // first.
  du::CombinePath(L"/a/b", L"../c/./d", out);
  EXPECT_EQ(out, L"/a/c/d");
  du::CombinePath(L"/a", L"/etc/x", out);
  EXPECT_EQ(out, L"/etc/x");
}

TEST(DiskUtilPath, RelationsIgnoreCase) {
  EXPECT_TRUE(du::IsChildPath(L"", L"/x"));
  EXPECT_TRUE(du::IsChildPath(L"/Home/Sync", L"/home/sync/a"));
  // A child needs a name after the separator; the folder itself with a trailing slash is not its
  // own child.
  EXPECT_FALSE(du::IsChildPath(L"/home/sync", L"/home/sync/"));
  EXPECT_FALSE(du::IsChildPath(L"/home/sync", L"/home/syncx/a"));
  EXPECT_TRUE(du::IsChild_or_SamePath(L"/home/\u00c9T\u00c9", L"/HOME/\u00e9t\u00e9"));
  EXPECT_TRUE(du::IsChild_or_SamePath(L"/home/a", L"/home/a/b"));
  EXPECT_FALSE(du::IsChild_or_SamePath(L"/home/a", L"/home/ab"));
}

TEST(DiskUtilPath, FileNameRules) {
  struct {
    const wchar_t* name;
    bool valid;
  } cases[] = {
      {L"   ", false}, {L" ok ", true}, {L"end.", false}, {L".profile", true}, {L"..", false},
      {L".", false},   {L"...", false}, {L"a\tb", true},  {L"a\nb", false},    {L"a:b", false},
      {L"a|b", false}, {L"a/b", false}, {L"CON", true},
  };
  // CON passes here because device names are a separate question, answered by IsDeviceFileName
  // below, which matches the whole name only.
  for (const auto& c : cases) EXPECT_EQ(du::IsFileNameValid(c.name, 1), c.valid) << c.name;
  EXPECT_TRUE(du::IsDeviceFileName(L"com9"));
  EXPECT_TRUE(du::IsDeviceFileName(L"LPT0"));
  EXPECT_FALSE(du::IsDeviceFileName(L"COM10"));
  EXPECT_FALSE(du::IsDeviceFileName(L"CON.txt"));
  // The limit itself is already too long: 255 units fail against 255 and 254 pass.
  EXPECT_TRUE(du::IsFileNameTooLong(std::wstring(255, L'a'), 255));
  EXPECT_FALSE(du::IsFileNameTooLong(std::wstring(254, L'a'), 255));
  // The limit counts UTF-16 units: a character beyond the BMP takes two.
  std::wstring emoji;
  // 128 characters make 256 units, over the limit, while the 127 kept by substr make 254 and fit.
  for (int i = 0; i < 128; ++i) emoji += L'\U0001F600';
  EXPECT_TRUE(du::IsFileNameTooLong(emoji, 255));
  EXPECT_FALSE(du::IsFileNameTooLong(emoji.substr(0, 127), 255));
}

TEST(DiskUtilPath, ShorteningForDisplay) {
  std::wstring text = L"/abcdefghijklmnopqrstuvwxy/name567.txt";  // 38, name 11
  ASSERT_EQ(text.size(), 38u);
  du::ResizeFormatFileName(text, 30);
  // 9 leading characters, 3 dots, 6 from the end of the folder and the 12 of "/name567.txt" make
  // exactly 30; the file name stays whole.
  EXPECT_EQ(text, L"/abcdefgh...tuvwxy/name567.txt");
  EXPECT_EQ(text.size(), 30u);
  std::wstring bare = L"abcdefghijklmnopqrstuvwxyz0123456789AB";
  du::ResizeFormatFileName(bare, 20);
  // With no folder to shorten, the cut goes through the name itself: 9 + 3 + 8 = 20.
  EXPECT_EQ(bare, L"abcdefghi...456789AB");
  EXPECT_EQ(bare.size(), 20u);
  std::wstring tight = L"/f/" + std::wstring(40, L'n');  // no room for the name: never fails
  du::ResizeFormatFileName(tight, 20);
  EXPECT_LE(tight.size(), 20u);
  EXPECT_NE(tight.find(L"..."), std::wstring::npos);
  std::wstring shortText = L"/a/b";
  du::ResizeFormatFileName(shortText, 30);
  EXPECT_EQ(shortText, L"/a/b");
}

TEST(DiskUtilPath, FoldersOnDisk) {
  char tmpl[] = "/tmp/tavlen-path-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  std::wstring wroot(root.begin(), root.end());
  EXPECT_NE(du::CreateAllDirectory(wroot + L"/x/y/z"), 0);
  EXPECT_NE(du::CreateAllDirectory(wroot + L"/x/y/z"), 0);  // exists already
  int isDir = 0;
  EXPECT_EQ(du::IsFileExist(wroot + L"/x/y", &isDir), 1);
  EXPECT_EQ(isDir, 1);
  EXPECT_EQ(du::IsFolder(wroot + L"/x"), 1);
  EXPECT_EQ(du::IsFileExist(wroot + L"/nope"), 0);
  EXPECT_EQ(du::CheckDirectoryExist(wroot + L"/x/*"), 1);
  EXPECT_EQ(du::CheckDirectoryExist(wroot + L"/q*"), 0);
  EXPECT_TRUE(du::CreateDir(root + "/p/q"));
  EXPECT_EQ(du::IsFolder(wroot + L"/p/q"), 1);
  EXPECT_FALSE(du::CreateDir("relative/dir"));

  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  EXPECT_EQ(du::GetAppdataPath(), wroot + L"/data/");
  EXPECT_EQ(du::GetUserAppDataPath(), wroot + L"/data/Zenvoro/TavlenDesk/");
  EXPECT_EQ(du::GetVersionFilePath(), wroot + L"/data/Zenvoro/TavlenDesk/Version.ini");
  // Nothing in this test made the data folder directly, so the path getters above must have
  // created it.
  EXPECT_EQ(du::IsFolder(wroot + L"/data"), 1);
  EXPECT_FALSE(du::GetExeDir().empty());
  EXPECT_EQ(du::GetTempPathW().back(), '/');
  std::filesystem::remove_all(root);
}
