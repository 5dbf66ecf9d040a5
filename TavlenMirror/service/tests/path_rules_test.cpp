// The selective-sync rules: excluded folders, partly selected folders with their recorded
// sub-folders, wildcards that hide files only and are remembered per side, the cloud filter's
// middle-check answer, the locked folders; and the containment check of request paths.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/SafePaths.h"
#include "service/SyncPathRule.h"

namespace {

using namespace VurUrar;

// The first three lists go to the inner CMyPathRule and the middle-check set to the outer rule.
// The excluded folders and the wildcards have the same type, so swapping them compiles and quietly
// changes what a test checks.
std::shared_ptr<CSyncPathRule> Rule(const std::vector<std::string>& excluded,
                                    const std::vector<CFilterDirectoryX>& partly,
                                    const std::vector<std::string>& wildcards,
                                    const std::unordered_set<std::string>& middle = {}) {
  return std::make_shared<CSyncPathRule>(std::make_shared<CMyPathRule>(excluded, partly, wildcards),
                                         middle);
}

// An empty entry stands for the root, so both paths count as below it, whatever else the list
// names.
TEST(PathRules, AnEmptyExcludedFolderRejectsEveryPath) {
  auto rule = Rule({"Music", ""}, {}, {});
  EXPECT_FALSE(rule->accept(L"a.txt", 'R', 0));
  EXPECT_FALSE(rule->accept(L"Docs", 'D', 1));
}

TEST(PathRules, ExcludedFoldersHideThemselvesAndWhatIsBelowWithoutRegardToCase) {
  auto rule = Rule({"Music"}, {}, {});
  EXPECT_FALSE(rule->accept(L"Music", 'D', 0));
  EXPECT_FALSE(rule->accept(L"music/a.mp3", 'R', 0));
  // "Musical" begins with "Music", so a plain prefix comparison would hide it; a match must end at
  // a whole component.
  EXPECT_TRUE(rule->accept(L"Musical/a.mp3", 'R', 0));
}

// Here too the empty name means the root. "top.txt" lies directly in it, under neither A nor B,
// and is hidden.
TEST(PathRules, APartlySelectedRootKeepsOnlyItsRecordedSubFolders) {
  auto rule = Rule({}, {CFilterDirectoryX(L"", {L"A", L"B"})}, {});
  EXPECT_TRUE(rule->accept(L"A/x.txt", 'R', 0));
  EXPECT_TRUE(rule->accept(L"A", 'D', 0));
  EXPECT_FALSE(rule->accept(L"top.txt", 'R', 0));
  EXPECT_FALSE(rule->accept(L"C", 'D', 0));
  EXPECT_FALSE(rule->accept(L"C/y.txt", 'R', 0));
}

TEST(PathRules, APartlySelectedFolderHidesWhatIsBelowButNotItself) {
  auto none = Rule({}, {CFilterDirectoryX(L"D", {})}, {});
  EXPECT_TRUE(none->accept(L"D", 'D', 0));
  EXPECT_FALSE(none->accept(L"D/x", 'R', 0));
  EXPECT_TRUE(none->accept(L"E/x", 'R', 0));

  // Recorded sub-folders are spelt from the root, not from D, and match without regard to case:
  // "D/SUB" lets "D/sub" through.
  auto recorded = Rule({}, {CFilterDirectoryX(L"D", {L"D/SUB"})}, {}, {"d/sub"});
  EXPECT_TRUE(recorded->accept(L"D/sub", 'D', 0));
  // The middle-check set compares bytes: "d/sub" is not "D/sub".
  EXPECT_EQ(2, recorded->AcceptCloud(L"D/sub", 'D'));
  EXPECT_EQ(1, recorded->AcceptCloud(L"d/sub", 'D'));
}

TEST(PathRules, WildcardsHideFilesOnlyAndLockTheirParentsOnTheirSide) {
  auto rule = Rule({}, {}, {"*.tmp"}, {"Half", ""});
  EXPECT_TRUE(rule->accept(L"Docs/cache.tmp", 'D', 0));
  // The last argument is the side. Hiding this file on side 0 records its parent, "Docs", for that
  // side.
  EXPECT_FALSE(rule->accept(L"Docs/a.tmp", 'R', 0));
  EXPECT_FALSE(rule->accept(L"root.tmp", 'R', 0));
  EXPECT_FALSE(rule->accept(L"Other/b.tmp", 'R', 2));  // side 2 records nothing
  // Unlike folder names, wildcards respect case, so "*.tmp" leaves "a.TMP" visible.
  EXPECT_TRUE(rule->accept(L"Docs/a.TMP", 'R', 0));

  const kalder::PathSet left = rule->GetFilteredDirs(0);
  // "Docs" comes from the hidden file, "Half" from the middle-check set. The root is left out,
  // both as the parent of "root.tmp" and as the set's empty entry.
  EXPECT_EQ((kalder::PathSet{L"Docs", L"Half"}), left);
  const kalder::PathSet right = rule->GetFilteredDirs(1);
  EXPECT_EQ((kalder::PathSet{L"Half"}), right);

  // Clearing forgets only what wildcards recorded: "Docs" goes, while "Half" stays because it
  // belongs to the middle-check set.
  rule->ClearWildcardHits();
  EXPECT_EQ((kalder::PathSet{L"Half"}), rule->GetFilteredDirs(0));
}

// The middle-check set is consulted before the exclusion: "Half" is in both and gives 1, "Half/x"
// is only below the excluded folder and gives 0, and an ordinary folder gives 2.
TEST(PathRules, TheCloudFilterAnswersMiddleCheckEvenForAnExcludedFolder) {
  auto rule = Rule({"Half"}, {}, {}, {"Half"});
  EXPECT_EQ(1, rule->AcceptCloud(L"Half", 'D'));
  EXPECT_EQ(0, rule->AcceptCloud(L"Half/x", 'D'));
  EXPECT_EQ(2, rule->AcceptCloud(L"Other", 'D'));
}

// A ".." is refused, not resolved: "/r/Sync/a/.." would come back to the root, yet it counts as
// outside.
TEST(SafePaths, ContainmentIsDecidedOnWholeNormalisedComponents) {
  struct Case {
    const wchar_t* path;
    safepath::Place place;
    const wchar_t* relative;
  } cases[] = {
      {L"/r/Sync", safepath::kRoot, L""},
      {L"/r/Sync/", safepath::kRoot, L""},
      {L"/r/sync/a", safepath::kOutside, L""},  // another folder, spelt otherwise
      {L"/r/Sync/A", safepath::kInside, L"A"},
      {L"/r/Sync//a/./b", safepath::kInside, L"a/b"},
      {L"/r/Sync/../X", safepath::kOutside, L""},
      {L"/r/Sync/a/../../X", safepath::kOutside, L""},
      {L"/r/Sync/a/..", safepath::kOutside, L""},
      {L"/r/Syncx/a", safepath::kOutside, L""},
      {L"/r", safepath::kOutside, L""},
      {L"r/Sync/a", safepath::kOutside, L""},
      {L"", safepath::kOutside, L""},
      {L"/r/Sync/a..b", safepath::kInside, L"a..b"},
  };
  for (const Case& c : cases) {
    // A fresh value for each case keeps an earlier result from passing as this one's.
    kalder::FilePath relative;
    EXPECT_EQ(c.place, safepath::PlaceUnder(L"/r/Sync", c.path, relative)) << c.path;
    EXPECT_EQ(std::wstring(c.relative), relative.wstring()) << c.path;
  }
  kalder::FilePath relative;
  // An empty root contains nothing, although as a string it is a prefix of every path.
  EXPECT_EQ(safepath::kOutside, safepath::PlaceUnder(L"", L"/r/Sync/a", relative));
}

TEST(SafePaths, RelativePathsRefuseClimbingAbsoluteAndNul) {
  EXPECT_TRUE(safepath::IsSafeRelative(""));
  EXPECT_TRUE(safepath::IsSafeRelative("Docs/*"));
  EXPECT_TRUE(safepath::IsSafeRelative("a..b/c"));
  EXPECT_FALSE(safepath::IsSafeRelative(".."));
  EXPECT_FALSE(safepath::IsSafeRelative("Docs/../../x"));
  // In a relative path a backslash also separates components, so this climbs; absolute local paths
  // treat it differently.
  EXPECT_FALSE(safepath::IsSafeRelative("Docs\\..\\x"));
  EXPECT_FALSE(safepath::IsSafeRelative("/etc"));
  // The explicit length keeps the NUL and what follows; without it the string would end at "a".
  EXPECT_FALSE(safepath::IsSafeRelative(std::string("a\0b", 3)));
}

TEST(SafePaths, AbsoluteFoldersRefuseRelativeClimbingAndNul) {
  EXPECT_TRUE(safepath::IsSafeAbsolute("/home/u/Sync Folder"));
  EXPECT_TRUE(safepath::IsSafeAbsolute("/home/u/./Sync/"));
  EXPECT_TRUE(safepath::IsSafeAbsolute("/home/u/a..b"));
  EXPECT_TRUE(
      safepath::IsSafeAbsolute("/home/u/a\\..\\b"));  // a backslash is a byte of a local name
  EXPECT_FALSE(safepath::IsSafeAbsolute(""));
  EXPECT_FALSE(safepath::IsSafeAbsolute("Sync"));
  EXPECT_FALSE(safepath::IsSafeAbsolute("./Sync"));
  EXPECT_FALSE(safepath::IsSafeAbsolute("/home/u/../v"));
  EXPECT_FALSE(safepath::IsSafeAbsolute("/home/u/Sync/.."));
  // Ten bytes: seven for "/home/u", one for the NUL, two for "/x".
  EXPECT_FALSE(safepath::IsSafeAbsolute(std::string("/home/u\0/x", 10)));
}

// A request's path longer than any the system takes is refused at once: the folder's one
// spelling is searched head by head, which over a path of megabytes in two-byte components
// would hold the main loop for hours.
TEST(SafePaths, APathLongerThanTheSystemTakesIsRefused) {
  // The length stays odd as "a/" is added, so the resize adds at most one 'a' to land exactly on
  // the limit. With a limit of 6, "/a/a/" becomes "/a/a/a".
  std::string longest = "/";
  while (longest.size() + 2 <= safepath::kMaxRequestPath) longest += "a/";
  longest.resize(safepath::kMaxRequestPath, 'a');
  EXPECT_TRUE(safepath::IsSafeAbsolute(longest));
  EXPECT_FALSE(safepath::NormaliseFolder(longest).empty());
  EXPECT_TRUE(safepath::IsSafeRelative(longest.substr(1)));
  std::string huge;
  // 20000 rounds of two bytes give 40000, still far too long once the leading '/' is dropped.
  for (int i = 0; i < 20000; ++i) huge += "/a";
  EXPECT_FALSE(safepath::IsSafeAbsolute(huge));
  // NormaliseFolder reports refusal by an empty string, so a caller has to test for it before
  // using the result.
  EXPECT_EQ("", safepath::NormaliseFolder(huge));
  EXPECT_FALSE(safepath::IsSafeRelative(huge.substr(1)));
  // One byte past the accepted length is refused, which pins the limit as inclusive.
  EXPECT_FALSE(safepath::IsSafeAbsolute(longest + "a"));
}

}  // namespace
