// The file manager's places (GTK bookmarks): file URIs, lines kept as they are, damaged and
// oversized files, refused labels.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/win/shell_places.h"
#include "platform/win/special_folders.h"

namespace {

// Checks that a place is kept as one "URI label" line in a bookmarks file, found again by its
// label, and that unusable input leaves the file alone. Each test gets its own temporary root
// through HOME and XDG_CONFIG_HOME, so the real bookmarks are not touched. Write plants the
// starting bytes, the winplat calls edit the file, and Read returns the result for an exact
// comparison.
class ShellPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/placestestXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    root_ = dir;
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/cfg").c_str(), 1);
    // Only the path is set here. Neither the file nor its folder exists until Write or
    // SetPlaceBookmark makes them, and some tests depend on that.
    file_ = root_ + "/cfg/gtk-3.0/bookmarks";
  }
  void TearDown() override {
    std::system(("rm -rf '" + root_ + "'").c_str());
    unsetenv("XDG_CONFIG_HOME");
  }
  // The folder is made first because an ofstream does not create missing folders. Binary mode
  // keeps CR and NUL bytes as given.
  void Write(const std::string& bytes) {
    std::system(("mkdir -p '" + root_ + "/cfg/gtk-3.0'").c_str());
    std::ofstream(file_, std::ios::binary) << bytes;
  }
  std::string Read() {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string root_;
  std::string file_;
};

TEST_F(ShellPlaces, FileUrisEscapeEverythingButUnreservedCharactersAndSlashes) {
  const struct {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/home/u/Sync", "file:///home/u/Sync"}, {"/a b/c%d", "file:///a%20b/c%25d"},
      {"/x\ny #?", "file:///x%0Ay%20%23%3F"},  {"/\xe5\x90\x8c", "file:///%E5%90%8C"},
      {"/a-b_c.d~e", "file:///a-b_c.d~e"},
  };
  // In the third case the newline becomes %0A, the space %20, # %23 and ? %3F. The fourth escapes
  // each UTF-8 byte by itself.
  for (const auto& c : cases) EXPECT_EQ(winplat::FileUriOf(c.path), c.uri) << c.path;
}

TEST_F(ShellPlaces, PlaceIsAddedReplacedAndRemovedByItsLabel) {
  EXPECT_EQ(winplat::PlacesBookmarksPath(), file_);
  EXPECT_FALSE(winplat::HasPlaceBookmark("Sync"));
  ASSERT_TRUE(winplat::SetPlaceBookmark("Sync", "/s/one"));  // file and folder made
  EXPECT_EQ(Read(), "file:///s/one Sync\n");
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two lines carry the label Sync. The first is replaced where it stands and the second dropped,
  // so one remains; the CR and the blank line go too, while the unlabelled line and Other keep
  // their order.
  Write("file:///a\r\n\nfile:///b Sync\nfile:///c Other\nfile:///d Sync\n");
  ASSERT_TRUE(winplat::SetPlaceBookmark("Sync", "/s/two"));
  EXPECT_EQ(Read(), "file:///a\nfile:///s/two Sync\nfile:///c Other\n");
  EXPECT_TRUE(winplat::HasPlaceBookmark("Sync"));
  ASSERT_TRUE(winplat::RemovePlaceBookmark("Sync"));
  EXPECT_EQ(Read(), "file:///a\nfile:///c Other\n");
  EXPECT_TRUE(winplat::RemovePlaceBookmark("Sync"));  // nothing to remove
}

TEST_F(ShellPlaces, DamagedOrOversizedFilesAreHandledSafely) {
  // The text starts with a NUL, so the string is built from the array's size; less one leaves out
  // the closing terminator.
  static const char kJunk[] = "\0\xff\xfe garbage\n\n\r\r\n no-uri-label";
  const std::string junk(kJunk, sizeof kJunk - 1);
  Write(junk);
  ASSERT_TRUE(winplat::SetPlaceBookmark("Sync", "/s"));
  EXPECT_TRUE(winplat::HasPlaceBookmark("Sync"));

  // 1,048,576 characters and a newline make 1,048,577 bytes, which all three calls must answer
  // with false.
  const std::string big(std::string(1 << 20, 'x') + "\n");
  Write(big);
  EXPECT_FALSE(winplat::HasPlaceBookmark("Sync"));
  EXPECT_FALSE(winplat::SetPlaceBookmark("Sync", "/s"));
  EXPECT_FALSE(winplat::RemovePlaceBookmark("Sync"));
  EXPECT_EQ(Read().size(), big.size());  // left alone
}

// A link planted at the name the bookmarks were once written under first neither stops the save
// nor is written through.
TEST_F(ShellPlaces, ALinkAtATemporaryNameIsPassedOver) {
  Write("file:///a\n");
  const std::string outside = root_ + "/outside";
  std::ofstream(outside) << "keep\n";
  ASSERT_EQ(0, symlink(outside.c_str(), (file_ + ".tavlen-tmp").c_str()));
  ASSERT_TRUE(winplat::SetPlaceBookmark("Sync", "/s"));
  EXPECT_EQ(Read(), "file:///a\nfile:///s Sync\n");
  std::ifstream in(outside);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ("keep", kept);
}

TEST_F(ShellPlaces, LabelsAndFoldersThatCannotMakeALineAreRefused) {
  EXPECT_FALSE(winplat::SetPlaceBookmark("two\nlines", "/s"));
  EXPECT_FALSE(winplat::SetPlaceBookmark("", "/s"));
  EXPECT_FALSE(winplat::SetPlaceBookmark("Sync", "relative/s"));
  EXPECT_FALSE(winplat::SetPlaceBookmark("Sync", ""));
  // A refused call must not leave an empty bookmarks file behind either.
  struct stat st;
  EXPECT_NE(stat(file_.c_str(), &st), 0);
}

}  // namespace
