// Keys of the cloud jobs: the fixed word and each value length-prefixed, so that requests
// whose values only concatenate alike stay apart; the delete key ignores list order; the
// upload key names the folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/ServerRepoAction.h"

using namespace ServerRepoAction;

namespace {

// An empty argument leaves its field unset instead of setting it to an empty string, so the tests
// also cover records that lack a value; in the keys such a value appears as "0:".
std::shared_ptr<tavlen::lite::FileItem> File(const std::string& id, const std::string& sha,
                                             const std::string& name = "",
                                             const std::string& pdir = "") {
  auto f = std::make_shared<tavlen::lite::FileItem>();
  if (!id.empty()) f->set_file_id(id);
  if (!sha.empty()) f->set_file_sha(sha);
  if (!name.empty()) f->set_filename(name);
  if (!pdir.empty()) f->set_pdir_key(pdir);
  return f;
}

// Sets both fields even when the check value is empty, unlike File and Dir.
std::shared_ptr<tavlen::lite::DiskSimpleDirItem> SimpleDir(const std::string& key,
                                                           const std::string& check) {
  auto d = std::make_shared<tavlen::lite::DiskSimpleDirItem>();
  d->set_dir_key(key);
  d->set_dir_check_sha1(check);
  return d;
}

std::shared_ptr<tavlen::lite::DirItem> Dir(const std::string& key, const std::string& name) {
  auto d = std::make_shared<tavlen::lite::DirItem>();
  if (!key.empty()) d->set_dir_key(key);
  if (!name.empty()) d->set_dir_name(name);
  return d;
}

// DeleteAction takes its records as shared lists, so the braces at the call are copied into two
// new lists, either of which may be empty.
std::shared_ptr<DeleteAction> Delete(
    std::initializer_list<std::shared_ptr<tavlen::lite::DiskSimpleDirItem>> dirs,
    std::initializer_list<std::shared_ptr<tavlen::lite::FileItem>> files) {
  auto dl = std::make_shared<std::list<std::shared_ptr<tavlen::lite::DiskSimpleDirItem>>>(dirs);
  auto fl = std::make_shared<std::list<std::shared_ptr<tavlen::lite::FileItem>>>(files);
  return std::make_shared<DeleteAction>(dl, fl);
}

TEST(JobKeys, EachJobKeyIsItsWordAndItsLengthPrefixedValues) {
  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end after one byte. The prefix must then be "3:", which shows that keys are
  // handled as bytes and not as C strings.
  const std::string key("\x01\x00\xff", 3);
  auto fileMove = std::make_shared<tavlen::lite::BatchOpFileRename>();
  fileMove->set_file_id("F1");
  fileMove->set_check_file_sha("SHA");
  auto dirMove = std::make_shared<tavlen::lite::BatchOpDirRename>();
  dirMove->set_dir_key(key);
  dirMove->set_dir_check_sha1("c0ffee");

  // In the expected names the next length follows the previous value directly:
  // "2:F17:new.txt3:SHA" reads as 2:F1, 7:new.txt, 3:SHA. A missing value still takes its place as
  // "0:", as in "2:F10:" for a deleted file with no SHA. In the renames, the first record gives
  // the id and the check value, the second only the new name.
  struct Case {
    std::shared_ptr<NetReqAction> job;
    std::string name;
  } cases[] = {
      {std::make_shared<MakeDirAction>(key, "Docs"),
       "MakeDirAction"
       "3:" +
           key + "4:Docs"},
      {std::make_shared<DownloadAction>(File("F1", "")), "DownloadAction2:F1"},
      {std::make_shared<DownloadAction>(File("", "")), "DownloadAction0:"},
      {std::make_shared<MoveAction>(fileMove, "src", "dst"), "MoveFileAction2:F13:src3:dst3:SHA"},
      {std::make_shared<MoveAction>(dirMove, "s", "d"), "MoveDirAction3:" + key + "1:s1:d6:c0ffee"},
      {std::make_shared<RenameAction>(File("F1", "SHA"), File("", "", "new.txt")),
       "RenameFileAction2:F17:new.txt3:SHA"},
      {std::make_shared<RenameAction>(File("F1", ""), File("", "", "new.txt")),
       "RenameFileAction2:F17:new.txt0:"},
      {std::make_shared<RenameAction>(Dir(key, ""), Dir("", "B"), ""),
       "RenameDirAction3:" + key + "1:B0:"},
      {std::make_shared<UploadAction>(File("", "SHA", "a.txt", "P"), "OLD"),
       "UploadAction1:P5:a.txt3:SHA3:OLD"},
      {Delete({SimpleDir(key, "c0ffee")}, {}), "DeleteAction3:" + key + "6:c0ffee"},
      {Delete({}, {File("F1", "")}), "DeleteAction2:F10:"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, c.job->name());
}

TEST(JobKeys, ValuesThatOnlyConcatenateAlikeNoLongerCollide) {
  // Both pairs join to "abc", but with lengths they are 2:ab1:c and 1:a2:bc.
  EXPECT_NE(std::make_shared<MakeDirAction>("ab", "c")->name(),
            std::make_shared<MakeDirAction>("a", "bc")->name());
  // Without lengths both would read "FxS"; the second record has no new name, so its key holds
  // 2:Fx0: where the first has 1:F1:x.
  EXPECT_NE(std::make_shared<RenameAction>(File("F", "S"), File("", "", "x"))->name(),
            std::make_shared<RenameAction>(File("Fx", "S"), File("", "", ""))->name());
  // The s moves from the source into the file id: F with src and Fs with rc both join to "Fsrc",
  // but become 1:F3:src and 2:Fs2:rc.
  auto m1 = std::make_shared<tavlen::lite::BatchOpFileRename>();
  m1->set_file_id("F");
  auto m2 = std::make_shared<tavlen::lite::BatchOpFileRename>();
  m2->set_file_id("Fs");
  EXPECT_NE(std::make_shared<MoveAction>(m1, "src", "dst")->name(),
            std::make_shared<MoveAction>(m2, "rc", "dst")->name());
  // Two records or one record whose values hold both.
  EXPECT_NE(Delete({SimpleDir("k1", "")}, {File("k2", "")})->name(),
            Delete({SimpleDir("k1k2", "")}, {})->name());
}

TEST(JobKeys, DeleteKeyDoesNotDependOnTheOrderOfTheRecords) {
  // Both lists are given in reverse in b, while each check value stays with its own record: K2
  // with x, K1 with y, F9 with s.
  auto a = Delete({SimpleDir("K2", "x"), SimpleDir("K1", "y")}, {File("F9", "s"), File("F0", "")});
  auto b = Delete({SimpleDir("K1", "y"), SimpleDir("K2", "x")}, {File("F0", ""), File("F9", "s")});
  EXPECT_EQ(a->name(), b->name());
}

TEST(JobKeys, UploadKeyNamesFolderNameContentAndReplacedVersion) {
  auto base = std::make_shared<UploadAction>(File("", "SHA", "a.txt", "P1"), "");
  // The same values must give the same key; without this check, a key that differed on every call
  // would pass the comparisons below.
  EXPECT_EQ(base->name(),
            std::make_shared<UploadAction>(File("", "SHA", "a.txt", "P1"), "")->name());
  // From here on each upload differs from base in one value. P2 and SH2 are as long as the values
  // they replace, so a key holding only the lengths would fail.
  EXPECT_NE(base->name(),
            std::make_shared<UploadAction>(File("", "SHA", "a.txt", "P2"), "")->name());
  EXPECT_NE(base->name(),
            std::make_shared<UploadAction>(File("", "SH2", "a.txt", "P1"), "")->name());
  EXPECT_NE(base->name(),
            std::make_shared<UploadAction>(File("", "SHA", "a.txt", "P1"), "OLD")->name());
}

}  // namespace
