// The file calls of DiskUtil for the libraries above base, and the product folders' creation rule.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "base/DiskUtilFile.h"

namespace du = VurUrar::DiskUtil;

namespace {

// Points XDG_DATA_HOME at a fresh temporary folder for one test, then restores it and deletes the
// folder. The flag had tells an unset variable from one set to an empty string.
struct DataHome {
  std::string path, saved;
  bool had = false;
  DataHome() {
    // mkdtemp writes the final name into its argument, so this must be a writable array.
    char tmpl[] = "/tmp/diskutil_file_XXXXXX";
    path = mkdtemp(tmpl);
    const char* old = getenv("XDG_DATA_HOME");
    had = old != nullptr;
    if (old) saved = old;
    setenv("XDG_DATA_HOME", path.c_str(), 1);
  }
  ~DataHome() {
    if (had)
      setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    std::system(("rm -rf '" + path + "'").c_str());
  }
};

// Returns 0 when stat fails, so a missing path also fails a comparison with 0700.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

TEST(DiskUtilFile, ProductFoldersAreMadeReadableByTheUserAloneOnlyWhenAsked) {
  DataHome home;
  EXPECT_EQ(home.path + "/Zenvoro/TavlenDesk", du::GetProductFolder(du::kProductDataFolder, false));
  // Checks the parent folder, so a lookup with false must not leave even part of the path behind.
  EXPECT_FALSE(du::IsDirectoryPath(home.path + "/Zenvoro"));

  const std::string logs = du::GetProductFolder(du::kProductLogFolder, true);
  EXPECT_EQ(home.path + "/Zenvoro/Logs", logs);
  // The parent made on the way gets the same private mode as the folder asked for.
  EXPECT_EQ(0700u, modeOf(home.path + "/Zenvoro"));
  EXPECT_EQ(0700u, modeOf(logs));
  const std::string data = du::GetProductFolder(du::kProductDataFolder, true);
  EXPECT_EQ(0700u, modeOf(data));
  EXPECT_STREQ("Zenvoro/TavlenDesk", du::ProductFolderName(du::kProductDataFolder));
  EXPECT_STREQ("Zenvoro/Logs", du::ProductFolderName(du::kProductLogFolder));
}

TEST(DiskUtilFile, FilesAreWrittenReadMovedAndRemoved) {
  DataHome home;
  const std::string a = home.path + "/a", b = home.path + "/b";
  du::CDiskFile f;
  EXPECT_FALSE(f.Open(a, du::CDiskFile::kRead));
  EXPECT_TRUE(f.WasMissing());
  ASSERT_TRUE(f.Open(a, du::CDiskFile::kAppend, 0600));
  EXPECT_TRUE(f.WriteAll("one", 3));
  ASSERT_TRUE(f.Open(a, du::CDiskFile::kAppend));  // a second open closes the first
  EXPECT_TRUE(f.WriteAll("two", 3));
  EXPECT_TRUE(f.Sync());
  EXPECT_TRUE(f.Close());
  EXPECT_EQ(0600u, modeOf(a));
  // Both appended pieces are there, 3 + 3 bytes, so the second open kept the earlier content.
  EXPECT_EQ(6, du::FileSizeOf(a));

  ASSERT_TRUE(f.Open(a, du::CDiskFile::kReadWrite));
  EXPECT_TRUE(f.TryLockExclusive());
  du::CDiskFile other;
  ASSERT_TRUE(other.Open(a, du::CDiskFile::kRead));
  // The lock is refused to a second open of the file even within the same process.
  EXPECT_FALSE(other.TryLockExclusive());
  char buf[8] = {0};
  EXPECT_EQ(3, f.ReadAt(buf, 3, 3));
  EXPECT_EQ(std::string("two"), std::string(buf, 3));
  // Offset 10 lies past the 6 bytes, which reads as 0 bytes.
  EXPECT_EQ(0, f.ReadAt(buf, 3, 10));
  f.Close();

  // Creates an empty b, so the move below has a target to refuse and a must keep its 6 bytes.
  ASSERT_TRUE(f.Open(b, du::CDiskFile::kCreateTruncate));
  f.Close();
  EXPECT_FALSE(du::MoveNoReplace(a, b));
  EXPECT_EQ(6, du::FileSizeOf(a));
  EXPECT_TRUE(du::RenameReplacing(a, b));
  EXPECT_FALSE(du::PathExists(a));
  EXPECT_EQ(6, du::FileSizeOf(b));
  EXPECT_TRUE(du::TruncateAndSync(b));
  EXPECT_EQ(0, du::FileSizeOf(b));
  // By now a has been renamed away, and truncating must fail on a missing file.
  EXPECT_FALSE(du::TruncateAndSync(a));
  EXPECT_TRUE(du::RemoveFile(b));
  // -1 marks a missing file, apart from the 0 of an empty one.
  EXPECT_EQ(-1, du::FileSizeOf(b));
  EXPECT_TRUE(du::MakePrivateFolder(home.path + "/f"));
  // The repeated call must succeed on a folder that already exists.
  EXPECT_TRUE(du::MakePrivateFolder(home.path + "/f"));
  EXPECT_TRUE(du::IsDirectoryPath(home.path + "/f"));
}
