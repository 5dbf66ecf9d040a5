// The cloud scan: which cloud names are left out, sameness by size and SHA-1 against the
// baseline, a folder winning a case clash, and names from the service that cannot be path
// components refused before they become paths.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cloud/CloudCodes.h"
#include "cloud/tests/FakeCloudSdk.h"
#include "cloud/tests/cloud_fixture.h"
#include "kalderCore/public/sync/FileInfo.h"
#include "platform/win/codepage.h"

using cloudtest::DriveFixture;
using kalder::FilePath;

namespace {

// A baseline view over a fixed set of entries.
class MapView : public kalder::FileView {
 public:
  // The entry's own path is the key, so putting a second record for a path replaces the first.
  void put(const kalder::FileInfoPtr& info) { entries_[info->path()] = info; }
  kalder::FileInfoPtr find(const FilePath& path) override {
    auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : it->second;
  }
  // Walks the whole flat map and picks entries by their path alone, so a child is found even when
  // its parent folder was never put. Matches are appended to `out`, which is not cleared, and the
  // return value counts only what this call added.
  int listChildren(const FilePath& path, std::vector<kalder::FileInfoPtr>& out,
                   bool recursive) override {
    int n = 0;
    for (const auto& e : entries_) {
      const FilePath& p = e.first;
      // The tests put the root itself under the empty path; it must not come back as a child of
      // anything, nor may the listed folder as its own.
      if (p.empty() || p == path || !p.isChildOf(path)) continue;
      // Without recursion only direct children stay: for "a", the entry "a/b" has the parent "a"
      // and is kept, while "a/b/c" has the parent "a/b" and is skipped.
      if (!recursive && p.parentString() != path) continue;
      out.push_back(e.second);
      ++n;
    }
    return n;
  }
  // Entries already in `out` stay unless a listed path replaces them, so the return value counts
  // the children found here and may be less than the size of `out`.
  int mapChildren(const FilePath& path, kalder::FileInfoMap& out, bool recursive) override {
    std::vector<kalder::FileInfoPtr> list;
    listChildren(path, list, recursive);
    for (const auto& i : list) out[i->path()] = i;
    return static_cast<int>(list.size());
  }
  // The children are gathered first and visited afterwards, so a visitor that changes this view
  // does not disturb the loop. Without a visitor the call still returns the count.
  int forEachChild(const FilePath& path, void* context, kalder::FileInfoVisitor visitor,
                   bool recursive) override {
    std::vector<kalder::FileInfoPtr> list;
    const int n = listChildren(path, list, recursive);
    if (visitor)
      for (const auto& i : list) visitor(context, i);
    return n;
  }

 private:
  kalder::FileInfoMap entries_;
};

// Scans from the root (the empty path) with depth -1, which reaches nested entries too, and blocks
// until the scan ends. A null view means the scan runs against the fake view instead. A scan that
// was cancelled or did not complete yields a default result, so callers that expect no differences
// should check the error code or the failures as well.
kalder::_diff_result scanRoot(ServerRepo& repo, kalder::FileView* view) {
  kalder::FileViewFake none;
  kalder::PathFilter all;
  std::vector<kalder::RecursiveFilePath> roots{kalder::RecursiveFilePath(FilePath(), -1)};
  kalder::DiffFuture f = repo.scan(roots, view ? view : &none, &all);
  EXPECT_EQ(1, DriveFixture::waitEnd(f));
  return f.isCompleted() && !f.isCancelled() ? f.result() : kalder::_diff_result();
}

// Reduces a result to path and kind, sorted by path, so that a comparison does not depend on the
// order in which the scan reported. Two differences for one path would collapse into the later
// one.
std::map<std::wstring, char> diffsOf(const kalder::_diff_result& r) {
  std::map<std::wstring, char> out;
  for (const auto& d : r.diffs) out[d->path().wstring()] = static_cast<char>(d->kind());
  return out;
}

// A copy of an entry whose cloud file record is changed by `edit`.
template <class F>
kalder::FileInfoPtr edited(const kalder::FileInfoPtr& info, F edit) {
  // The record is copied before the edit because the original is still shared with the earlier
  // scan's result.
  auto item = std::make_shared<tavlen::lite::FileItem>(*serverMetaOf(info)->fileItem());
  edit(*item);
  ServerMeta meta(ServerMeta::kFile, item);
  return serverFileInfo(info->path(), &meta);
}

}  // namespace

class ServerScan : public DriveFixture {};

TEST_F(ServerScan, ShellFilesAndOfficeOwnerFilesAreLeftOutButFoldersOfThoseNamesAreNot) {
  for (const char* name : {"Thumbs.db", "~$Report.DOCX", "~$Report.txt", "~Report.docx", "a.txt"})
    ASSERT_EQ(0, svctest::put(*service_, rootKey_, name, std::string("body of ") + name)) << name;
  // The name rule is for files only: this folder carries a shell file's name and must still be
  // listed and entered.
  const std::string folder = keyOf(svctest::createDir(*service_, rootKey_, "Desktop.INI"));
  ASSERT_EQ(0, svctest::put(*service_, folder, "x.txt", "x"));
  // A shell file one level down, in another letter case, shows that the rule holds in subfolders
  // and ignores case; only "x.txt" is expected from here.
  ASSERT_EQ(0, svctest::put(*service_, folder, "DESKTOP.ini", "shell"));
  repo_ = makeRepo();
  const auto diffs = diffsOf(scanRoot(*repo_, nullptr));
  const std::map<std::wstring, char> expected{{L"Desktop.INI", '+'},
                                              {L"Desktop.INI/x.txt", '+'},
                                              {L"a.txt", '+'},
                                              {L"~$Report.txt", '+'},
                                              {L"~Report.docx", '+'}};
  EXPECT_EQ(expected, diffs);
  // The root holds five files and one folder. "Thumbs.db" and "~$Report.DOCX" are dropped before
  // the count is logged, which leaves four; "x.txt" belongs to the listing of its own folder.
  EXPECT_TRUE(logged("ServerDiffHelper::listDir - path:\"\",item number:4"));
}

// Files a FUSE file system kept under ".fuse_hidden<hex>" while a program held them open, which
// an older version uploaded, are not taken down, listed or named alone; one the baseline knows
// stays known, whether the drive still holds it or not.  A folder of that name and names that
// only look alike are taken.
TEST_F(ServerScan, FilesNamedAsAFuseFileSystemHidesThemAreLeftOutAndKnownOnesStayKnown) {
  for (const char* name :
       {".fuse_hidden000000270000001", ".fuse_hidden0a", ".fuse_hiddenX1", "x.fuse_hidden01",
        ".fuse_hidden"})
    ASSERT_EQ(0, svctest::put(*service_, rootKey_, name, std::string("body of ") + name)) << name;
  const std::string folder = keyOf(svctest::createDir(*service_, rootKey_, ".fuse_hidden0b"));
  // Upper case inside a folder that itself looks hidden: the file is left out, the folder is
  // taken.
  ASSERT_EQ(0, svctest::put(*service_, folder, ".FUSE_HIDDEN0C", "hidden inside"));
  repo_ = makeRepo();
  const auto first = scanRoot(*repo_, nullptr);
  ASSERT_EQ(0, first.error.code());
  EXPECT_EQ((std::map<std::wstring, char>{{L".fuse_hidden", '+'},
                                          {L".fuse_hidden0b", '+'},
                                          {L".fuse_hiddenX1", '+'},
                                          {L"x.fuse_hidden01", '+'}}),
            diffsOf(first));

  // The baseline an older version left: what the first scan took, and two hidden files it
  // carried, one of them gone from the drive since.
  MapView view;
  // The scan reports no difference for the root itself, so the baseline's root entry has to be
  // built by hand with the root's key.
  auto root = std::make_shared<tavlen::lite::DirItem>();
  root->set_dir_key(rootKey_);
  ServerMeta rootMeta(ServerMeta::kDir, root);
  view.put(serverFileInfo(FilePath(), &rootMeta));
  for (const auto& d : first.diffs) view.put(d->present());
  for (const char* name : {".fuse_hidden0a", ".fuse_hidden0d"}) {
    auto item = std::make_shared<tavlen::lite::FileItem>();
    item->set_filename(name);
    item->set_file_id(std::string("id of ") + name);
    // Digest and size are invented on purpose. The drive's ".fuse_hidden0a" has a 22-byte body
    // while this record says 7, so an empty difference list can't come from the two being equal.
    item->set_file_sha(std::string(20, 'h'));
    item->set_file_size(7);
    ServerMeta meta(ServerMeta::kFile, item);
    view.put(serverFileInfo(FilePath(winplat::Utf8ToWide(name)), &meta));
  }
  const auto again = scanRoot(*repo_, &view);
  ASSERT_EQ(0, again.error.code());
  // Neither a change of the file still on the drive nor a removal of the one that is gone may be
  // reported.
  EXPECT_TRUE(diffsOf(again).empty());
  // Known hidden files are named in `filtered` instead, which sets them apart from files that were
  // simply not found.
  EXPECT_EQ(1u, again.filtered.count(L".fuse_hidden0a"));
  EXPECT_EQ(1u, again.filtered.count(L".fuse_hidden0d"));

  // Named alone, as a change report may name them.
  for (const wchar_t* path : {L".fuse_hidden000000270000001", L".fuse_hidden0a",
                              L".fuse_hidden0d", L".fuse_hidden0b/.fuse_hidden0c"}) {
    kalder::PathFilter all;
    std::vector<kalder::RecursiveFilePath> roots{kalder::RecursiveFilePath(FilePath(path), -1)};
    kalder::DiffFuture f = repo_->scan(roots, &view, &all);
    ASSERT_EQ(1, DriveFixture::waitEnd(f));
    // The four paths are a file on the drive that the baseline lacks, one that both have, one only
    // the baseline has, and a nested one asked for in other letter case. Each must end as a
    // success without differences, even where the drive holds nothing.
    EXPECT_EQ(0, f.result().error.code());
    EXPECT_TRUE(f.result().diffs.empty()) << winplat::WideToUtf8(path);
  }
}

TEST_F(ServerScan, AnEntryIsUnchangedWhileItsSizeAndDigestAreThoseOfTheBaseline) {
  for (const char* name : {"same.txt", "digest.txt", "size.txt"})
    ASSERT_EQ(0, svctest::put(*service_, rootKey_, name, name));
  repo_ = makeRepo();
  const auto first = scanRoot(*repo_, nullptr);
  ASSERT_EQ(3u, first.diffs.size());
  MapView view;
  auto root = std::make_shared<tavlen::lite::DirItem>();
  root->set_dir_key(rootKey_);
  ServerMeta rootMeta(ServerMeta::kDir, root);
  view.put(serverFileInfo(FilePath(), &rootMeta));
  // Each file tests one half of the comparison: "digest.txt" keeps its size but gets another
  // digest, "size.txt" keeps its digest but is one byte longer, and "same.txt" goes in untouched.
  for (const auto& d : first.diffs) {
    const std::wstring p = d->path().wstring();
    if (p == L"same.txt") view.put(d->present());
    if (p == L"digest.txt")
      view.put(edited(d->present(),
                      [](tavlen::lite::FileItem& f) { f.set_file_sha(std::string(20, 'x')); }));
    if (p == L"size.txt")
      view.put(edited(d->present(),
                      [](tavlen::lite::FileItem& f) { f.set_file_size(f.file_size() + 1); }));
  }
  // Names and times are not compared: a record that differs only there is the same.
  const auto again = diffsOf(scanRoot(*repo_, &view));
  // A changed file is reported with the same '+' as a new one, so the kind alone does not tell the
  // two apart.
  EXPECT_EQ((std::map<std::wstring, char>{{L"digest.txt", '+'}, {L"size.txt", '+'}}), again);
}

// Runs the scan against scripted answers: `listingOf` gives the folders and files under a folder
// key, and "R" is the root key handed to `init`. This allows listings with clashing or malformed
// names.
class ServerScanScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake is installed before the repo is created, and TearDown releases the repo before
    // taking the fake away and deleting the temporary folder the repo was given.
    setCloudSdkForTesting(sdk_);
    repo_ = std::make_shared<ServerRepo>();
    // The transfers' temporary folder is the test's own, never a shared system folder.
    temp_ = cloudtest::makeTempDir("cloud-scan-temp");
    repo_->init(temp_, "Linux", "6", "3.0.0.688", "qua", "d", 30236, "R",
                std::make_shared<cloudtest::Context>(temp_));
  }
  void TearDown() override {
    repo_.reset();
    setCloudSdkForTesting(nullptr);
    cloudtest::removeTree(temp_);
  }
  std::string temp_;
  static std::shared_ptr<tavlen::lite::DirItem> dir(const std::string& name,
                                                    const std::string& key) {
    auto d = std::make_shared<tavlen::lite::DirItem>();
    d->set_dir_name(name);
    d->set_dir_key(key);
    return d;
  }
  static std::shared_ptr<tavlen::lite::FileItem> file(const std::string& name,
                                                      const std::string& id) {
    auto f = std::make_shared<tavlen::lite::FileItem>();
    f->set_filename(name);
    f->set_file_id(id);
    // All scripted files share one digest, so only name and id distinguish them.
    f->set_file_sha(std::string(20, 'a'));
    return f;
  }

  std::shared_ptr<FakeCloudSdk> sdk_ = std::make_shared<FakeCloudSdk>();
  std::shared_ptr<ServerRepo> repo_;
};

TEST_F(ServerScanScripted, AFolderWinsACaseClashAndTheFirstOfTwoFilesStays) {
  // Two clashes in one listing: the folder "Same" against the file "same", and "x.txt" against
  // "X.TXT".
  sdk_->listingOf["R"] = {{dir("Same", "K1")},
                          {file("same", "f1"), file("x.txt", "f2"), file("X.TXT", "f3")}};
  sdk_->dirsByPath["Same"] = dir("Same", "K1");
  const auto result = scanRoot(*repo_, nullptr);
  ASSERT_EQ(0, result.error.code());
  std::map<std::wstring, int> types;
  for (const auto& d : result.diffs) types[d->path().wstring()] = d->present()->type();
  EXPECT_EQ((std::map<std::wstring, int>{{L"Same", 'D'}, {L"x.txt", 'R'}}), types);
  for (const auto& d : result.diffs) {
    if (d->path().wstring() == L"x.txt") {
      // The id shows that the record kept is also that of the first file, not the later record
      // under the earlier spelling.
      EXPECT_EQ("f2", serverMetaOf(d->present())->fileItem()->file_id());
    }
  }
}

TEST_F(ServerScanScripted, AListedNameThatIsNoPathComponentEndsTheScanWithAnError) {
  // The last name is given an explicit length because a plain literal would end at the NUL and
  // become the valid name "a".
  const std::vector<std::string> hostile{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const auto& name : hostile) {
    for (bool asFolder : {true, false}) {
      if (asFolder)
        sdk_->listingOf["R"] = {{dir(name, "K")}, {}};
      else
        sdk_->listingOf["R"] = {{}, {file(name, "f")}};
      // The repo and the fake serve all twelve passes, so earlier lookups are cleared to let the
      // check below see only this pass.
      sdk_->queriedPaths.clear();
      const auto result = scanRoot(*repo_, nullptr);
      EXPECT_EQ(cloudcode::kUnsafeName, result.error.code()) << name << asFolder;
      EXPECT_TRUE(result.diffs.empty());
      ASSERT_EQ(1u, result.failures.size());
      // The failure names the folder whose listing held the bad name, here the root, and not the
      // name itself.
      EXPECT_EQ(L"", result.failures[0]);
      // Nothing was looked up under the name.
      for (const auto& q : sdk_->queriedPaths)
        EXPECT_EQ(std::string::npos, q.find(":" + name)) << q;
    }
  }
}

TEST_F(ServerScanScripted, FolderNamesOnTheWayToAKeyAreCheckedToo) {
  // Each script gives the folder names from the top down and then the root key. The ".." comes
  // second, so checking the first name alone would miss it.
  sdk_->pathsByKey["bad"] = {{"ok", ".."}, "R"};
  sdk_->pathsByKey["good"] = {{"ok", "sub"}, "R"};
  kalder::Error error;
  // A refused key gives an empty path, which is also how the root is written; only the error code
  // tells them apart.
  EXPECT_EQ(L"", repo_->pathHelper->queryPathFromDirkey("bad", error).wstring());
  EXPECT_EQ(cloudcode::kUnsafeName, error.code());
  // A fresh error object keeps the refusal above from being mistaken for this call's outcome.
  kalder::Error fine;
  EXPECT_EQ(L"ok/sub", repo_->pathHelper->queryPathFromDirkey("good", fine).wstring());
  EXPECT_EQ(0, fine.code());
}
