// The tree's stored files: records read back whole, the file id found in the encoding, copies.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/drivesdk/OrbiTavlenSDKImpl.h"

namespace {

using StoredFile = OrbiTavlenSDK::Impl::StoredFile;
using tavlen::lite::FileItem;

FileItem record(const std::string& id, const std::string& name) {
  FileItem file;
  if (!id.empty()) file.set_file_id(id);
  file.set_filename(name);
  file.set_file_size(1234);
  file.set_file_sha(std::string(20, '\x5a'));
  file.set_file_mtime(1700000000);
  file.set_pdir_key(std::string("\x01\x00\x02", 3));
  return file;
}

TEST(StoredFileTest, ARecordReadsBackAsItWasStored) {
  const FileItem cases[] = {record("0123456789abcdef0123456789abcdef", "a.txt"),
                            record("", "no-id.txt"), FileItem()};
  for (const FileItem& file : cases) {
    const StoredFile stored = StoredFile::of(file);
    EXPECT_EQ(stored.item().SerializeAsString(), file.SerializeAsString());
    EXPECT_EQ(stored.size(), file.ByteSizeLong());
  }
}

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

}  // namespace
