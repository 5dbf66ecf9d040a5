// Path and folder checks on Linux paths, the messenger-free install folder, the command line's
// "##path=", folder creation and the wizard's path check.
#include <chrono>

#include "SetupTestSupport.h"
#include "setup/PathHelpers.h"

// Runs the path exports against real files, folders and symlinks built below root_, and compares
// the wide strings they hand back, read with R0 or PopResult depending on the export. Two tests
// feed in the installer's arguments and its own path through setters instead, and the fixture puts
// those back after each test.
DECLARE_EXPORT(IsFileExist)
DECLARE_EXPORT(IsFolderExist)
DECLARE_EXPORT(CheckPathValid)
DECLARE_EXPORT(CheckDirLegal)
DECLARE_EXPORT(GetLegalDir)
DECLARE_EXPORT(FindFilterString)
DECLARE_EXPORT(PareseWardlyPath)
DECLARE_EXPORT(IsValidPath)

namespace {

using setuptest::SetupTest;

class PathsTest : public SetupTest {
 protected:
  // Widens byte by byte without decoding UTF-8, so it is right only for ASCII paths.
  std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
  void TearDown() override {
    // Both overrides outlive the fixture object, so without this reset a later test would see this
    // one's arguments and path.
    setup::SetInstallerArgumentsForTesting({});
    setup::SetInstallerPathForTesting("");
    SetupTest::TearDown();
  }
};

TEST_F(PathsTest, FilesAndFoldersAreToldApart) {
  setuptest::WriteFile(root_ + "/file.txt", "x");
  mkdir((root_ + "/dir").c_str(), 0755);
  // The link names itself, so resolving it fails with ELOOP: it exists as an entry but counts as
  // neither file nor folder.
  symlink("loop", (root_ + "/loop").c_str());
  struct Case {
    std::string path;
    const wchar_t* file;
    const wchar_t* folder;
  } cases[] = {
      {root_ + "/file.txt", L"1", L"0"},
      {root_ + "/dir", L"0", L"1"},
      {root_ + "/missing", L"0", L"0"},
      {root_ + "/loop", L"0", L"0"},
      {"", L"0", L"0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Call(IsFileExist, {W(c.path)});
    EXPECT_EQ(c.file, R0());
    Call(IsFolderExist, {W(c.path)});
    EXPECT_EQ(c.folder, R0());
  }
}

TEST_F(PathsTest, AnInstallFolderIsAnAbsolutePathOfAFolderOrOfNothingYet) {
  setuptest::WriteFile(root_ + "/file.txt", "x");
  symlink("loop", (root_ + "/loop").c_str());
  // Missing levels are fine, even two at once as in /new/deeper, but a file or an endless link as
  // a parent is refused because no folder can ever be made below it.
  struct Case {
    std::string path;
    const wchar_t* valid;
  } cases[] = {
      {root_, L"1"},
      {root_ + "/New Folder", L"1"},
      {root_ + "/new/deeper", L"1"},
      {root_ + "/a|b", L"0"},
      {root_ + "/a:b", L"0"},
      {root_ + "/a\\b", L"0"},
      {root_ + "/file.txt", L"0"},
      {root_ + "/file.txt/sub", L"0"},
      {root_ + "/loop/sub", L"0"},
      {"relative/path", L"0"},
      {"/a", L"0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Call(CheckPathValid, {W(c.path)});
    EXPECT_EQ(c.valid, R0());
  }
}

TEST_F(PathsTest, AFolderWithTheMessengerGetsASiblingFolderInstead) {
  std::string games = root_ + "/Games/Messenger/Bin";
  ASSERT_EQ(0, system(("mkdir -p '" + games + "'").c_str()));
  // Asks two levels above Bin, so the answer depends on searching downwards.
  Call(CheckDirLegal, {W(root_ + "/Games")});
  EXPECT_EQ(L"1", R0());
  Call(GetLegalDir, {W(root_ + "/Games/Messenger//")});
  EXPECT_EQ(W(root_ + "/Games/Messenger//"), R0());  // a clean folder comes back as it was given
  // The file is empty and its name in mixed case: the name alone turns the answer from 1 to 0.
  setuptest::WriteFile(games + "/Yomo.EXE", "");
  Call(CheckDirLegal, {W(root_ + "/Games")});
  EXPECT_EQ(L"0", R0());
  Call(GetLegalDir, {W(root_ + "/Games/Messenger//")});
  // The trailing slashes are dropped and the last component is replaced: /Games/Messenger// gives
  // /Games/Ririrudavu.
  EXPECT_EQ(W(root_ + "/Games/Ririrudavu"), R0());
}

TEST_F(PathsTest, LinksBackUpTheTreeAreFollowedOnlyOnce) {
  // Two links to the top make every path through them a new name for a folder already seen.
  std::string top = root_ + "/tree";
  ASSERT_EQ(0, system(("mkdir -p '" + top + "/a/b'").c_str()));
  symlink(top.c_str(), (top + "/a/b/up1").c_str());
  symlink(top.c_str(), (top + "/a/b/up2").c_str());
  // With up1 and up2 this makes three ways back up from b, so a walk that forgot visited folders
  // would triple its paths each round.
  symlink((top + "/a").c_str(), (top + "/a/b/side").c_str());
  auto start = std::chrono::steady_clock::now();
  Call(CheckDirLegal, {W(top)});
  EXPECT_EQ(L"1", R0());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A file reached only through a link is still found.
  std::string outside = root_ + "/outside";
  mkdir(outside.c_str(), 0755);
  // The folder lies outside the tree, so the link made next is the only way to this file.
  setuptest::WriteFile(outside + "/yomo2009.exe", "");
  symlink(outside.c_str(), (top + "/a/linked").c_str());
  Call(CheckDirLegal, {W(top)});
  EXPECT_EQ(L"0", R0());
}

TEST_F(PathsTest, TheCommandLineFolderFollowsThePathMarker) {
  // In the first case the pieces /Opt/Program and Files/X are joined by a space, /S is left out,
  // and the result is lower-cased and closed with a slash. A closing quote also ends the path, and
  // a slash already there is not doubled.
  struct Case {
    std::vector<std::wstring> args;
    const wchar_t* folder;
  } cases[] = {
      {{L"setup", L"##path=/Opt/Program", L"Files/X", L"/S"}, L"/opt/program files/x/"},
      {{L"setup", L"/S", L"##PATH=  \"/opt/y\"  ", L"more"}, L"/opt/y/"},
      {{L"setup", L"##path=/opt/z/"}, L"/opt/z/"},
      {{L"setup", L"##path=/opt/w\"", L"#more"}, L"/opt/w/"},
      {{L"setup", L"/S"}, L""},
  };
  for (const auto& c : cases) {
    setup::SetInstallerArgumentsForTesting(c.args);
    Call(PareseWardlyPath, {});
    EXPECT_EQ(c.folder, PopResult());
  }
}

TEST_F(PathsTest, TheInstallersOwnPathIsSearchedIgnoringCase) {
  setup::SetInstallerPathForTesting("/tmp/dl/setup_abc.bin");
  // _ABC matches setup_abc.bin despite its case, and an empty filter counts as found.
  for (auto c :
       {std::make_pair(L"_ABC", L"1"), std::make_pair(L"", L"1"), std::make_pair(L"xyz", L"0")}) {
    Call(FindFilterString, {c.first});
    EXPECT_EQ(c.second, R0());
  }
}

TEST_F(PathsTest, TheWizardsPathCheckCreatesTheFolderOrRefusesThePath) {
  setuptest::WriteFile(root_ + "/file.txt", "x");
  std::string created = root_ + "/a/b/c";
  Call(IsValidPath, {W(created)});
  EXPECT_EQ(L"1", PopResult());
  EXPECT_TRUE(setup::IsFolderExist(root_ + "/a/b/c"));
  // Pads to exactly 211 characters: a root_ of 20 gives 20 + 1 + 190. A root_ longer than 210
  // would wrap the unsigned count.
  std::string longPath = root_ + "/" + std::string(211 - root_.size() - 1, 'x');
  ASSERT_EQ(211u, longPath.size());
  Call(IsValidPath, {W(longPath)});
  EXPECT_EQ(L"0", PopResult());
  // A refused path must leave no folder behind.
  EXPECT_FALSE(setup::IsFolderExist(longPath));
  Call(IsValidPath, {W(root_ + "/file.txt")});
  EXPECT_EQ(L"0", PopResult());
  Call(IsValidPath, {W(root_ + "/file.txt/sub")});
  EXPECT_EQ(L"0", PopResult());
  Call(IsValidPath, {L"relative"});
  EXPECT_EQ(L"0", PopResult());
  // A folder that already exists is accepted, so the check can be repeated on the same path.
  Call(IsValidPath, {W(root_)});
  EXPECT_EQ(L"1", PopResult());
}

}  // namespace
