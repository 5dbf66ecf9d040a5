// The tree's stored files: records read back whole, the file id and name found in the encoding,
// copies; a folder's file index against a map of folded names.
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/drivesdk/OrbiTavlenSDKImpl.h"
#include "platform/drivesvc/DriveNames.h"

namespace {

using StoredFile = OrbiTavlenSDK::Impl::StoredFile;
using FileIndex = OrbiTavlenSDK::Impl::FileIndex;
using tavlen::lite::FileItem;

// Builds a record with the fields these tests need. An empty id leaves the field unset, so that it
// is missing from the encoding and not present with no bytes.
FileItem record(const std::string& id, const std::string& name) {
  FileItem file;
  if (!id.empty()) file.set_file_id(id);
  file.set_filename(name);
  file.set_file_size(1234);
  file.set_file_sha(std::string(20, '\x5a'));
  file.set_file_mtime(1700000000);
  // The length is given because the key contains a zero byte; without it the string would end
  // after the first byte.
  file.set_pdir_key(std::string("\x01\x00\x02", 3));
  return file;
}

// Compares serialized bytes, so a lost or added field shows up even if no test reads it. The
// default FileItem covers a record with no fields set.
TEST(StoredFileTest, ARecordReadsBackAsItWasStored) {
  const FileItem cases[] = {record("0123456789abcdef0123456789abcdef", "a.txt"),
                            record("", "no-id.txt"), FileItem()};
  for (const FileItem& file : cases) {
    const StoredFile stored = StoredFile::of(file);
    EXPECT_EQ(stored.item().SerializeAsString(), file.SerializeAsString());
    EXPECT_EQ(stored.size(), file.ByteSizeLong());
  }
}

// Against "abcd" the cases try a prefix, a longer id, and one of equal length that differs in its
// last byte. A missing id counts as the empty id, so "" matches only the records without one.
TEST(StoredFileTest, TheIdMatchesWholeAndOnlyWhole) {
  const StoredFile stored = StoredFile::of(record("abcd", "f"));
  const StoredFile noId = StoredFile::of(record("", "f"));
  const StoredFile empty = StoredFile::of(FileItem());
  struct Case {
    const StoredFile* file;
    std::string id;
    bool has;
  } cases[] = {
      {&stored, "abcd", true},  {&stored, "abc", false}, {&stored, "abcde", false},
      {&stored, "abce", false}, {&stored, "", false},    {&noId, "", true},
      {&noId, "abcd", false},   {&empty, "", true},      {&empty, "abcd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.file->hasId(c.id), c.has) << c.id;
}

// Equal data pointers show that a copy shares the block. Refilling the moved-from original must
// leave both copy and moved at "id-1", and reassigning copy must leave moved alone.
TEST(StoredFileTest, CopiesShareOneRecordAndAMoveLeavesNothingBehind) {
  StoredFile original = StoredFile::of(record("id-1", "one.txt"));
  StoredFile copy(original);
  EXPECT_EQ(copy.data(), original.data());
  StoredFile moved(std::move(original));
  original = StoredFile::of(record("id-2", "two.txt"));
  EXPECT_TRUE(copy.hasId("id-1"));
  EXPECT_TRUE(moved.hasId("id-1"));
  EXPECT_EQ(copy.item().filename(), "one.txt");
  copy = original;
  EXPECT_EQ(copy.item().filename(), "two.txt");
  EXPECT_EQ(moved.item().filename(), "one.txt");
  copy = StoredFile();
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_EQ(copy.item().ByteSizeLong(), 0u);
}

TEST(StoredFileTest, TheNameIsTheLastOneEncodedAndNoneWithoutARecord) {
  FileItem twice = record("id", "first.txt");
  std::string bytes = twice.SerializeAsString();
  FileItem later;
  later.set_filename("second.txt");
  // Joined encodings parse as one message in which the later value of a single field wins; the id
  // and the other fields remain from the first part.
  bytes += later.SerializeAsString();  // a parse keeps the last name
  FileItem parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(StoredFile::of(parsed).filename(), "second.txt");
  EXPECT_EQ(StoredFile::of(record("id", "Ünïcode Name.txt")).filename(), "Ünïcode Name.txt");
  EXPECT_EQ(StoredFile().filename(), "");
}

std::vector<std::string> namesOf(const FileIndex& index) {
  std::vector<std::string> names;
  for (const StoredFile& f : index) names.push_back(f.filename());
  return names;
}

// Six names fold to four: "A.txt" with "a.TXT", and "Äb" with "äB", of which the later one stays.
// The id equals the listed name, so hasId("a.TXT") proves which of the two was kept.
TEST(FileIndexTest, AListingKeepsTheLastOfEqualNamesInFoldedOrder) {
  std::vector<std::pair<std::string, StoredFile>> listed;
  for (const char* name : {"b.txt", "A.txt", "c.TXT", "a.TXT", "Äb", "äB"}) {
    listed.emplace_back(drivesvc::foldName(name), StoredFile::of(record(name, name)));
  }
  FileIndex index;
  index.assign(std::move(listed));
  EXPECT_EQ(namesOf(index), (std::vector<std::string>{"a.TXT", "b.txt", "c.TXT", "äB"}));
  // find expects a name that is already folded, so any spelling of the case leads to the same
  // entry.
  const StoredFile* found = index.find(drivesvc::foldName("A.Txt"));
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->hasId("a.TXT"));
  EXPECT_EQ(index.find(drivesvc::foldName("d.txt")), nullptr);
  EXPECT_EQ(index.find(drivesvc::foldName("")), nullptr);
}

// Random puts and removals against a map keyed by the folded name, which the index replaces:
// the same files in the same order, each found by its name in any case.
TEST(FileIndexTest, PutsAndRemovalsAgreeWithAMapOfFoldedNames) {
  // The fixed seed repeats the same steps on each run, so a failure at a given step can be
  // reproduced.
  std::mt19937 random(63);
  // Pairs such as "m.doc" and "M.DOC" make a put replace an entry, while "a", "ab" and "Ab.txt"
  // test names that begin alike.
  const std::vector<std::string> names = {"a",     "B",     "ab",   "Ab.txt", "z",     "Zz",
                                          "m.doc", "M.DOC", "ü.md", "Ü.MD",   "0",     "_x",
                                          "~$a",   "é",     "E",    "yy",     "longer name.txt"};
  std::map<std::string, std::string> model;  // folded name -> file name
  FileIndex index;
  for (int step = 0; step < 3000; ++step) {
    const std::string& name = names[random() % names.size()];
    const std::string fold = drivesvc::foldName(name);
    // About one step in four removes. The name is often not held, and then neither the index nor
    // the model may change.
    if (random() % 4 == 0) {
      for (auto it = index.begin(); it != index.end(); ++it) {
        if (FileIndex::foldOf(*it) == fold) {
          index.erase(it);
          // The loop has to stop here, since the iterator may no longer be valid after the erase.
          // One match is enough, as a folded name occurs once.
          break;
        }
      }
      model.erase(fold);
    } else {
      // put returns true only for a new folded name. After "m.doc", putting "M.DOC" returns false
      // and the listing shows "M.DOC", just as the model's value is overwritten.
      const bool added = index.put(fold, StoredFile::of(record("id-" + name, name)));
      EXPECT_EQ(added, model.count(fold) == 0) << name;
      model[fold] = name;
    }
    std::vector<std::string> expected;
    for (const auto& m : model) expected.push_back(m.second);
    // The whole listing is compared after every step, and ASSERT stops at the first difference, so
    // the step named is the one that caused it.
    ASSERT_EQ(namesOf(index), expected) << "step " << step;
    for (const auto& m : model) ASSERT_NE(index.find(m.first), nullptr) << m.second;
  }
}

}  // namespace
