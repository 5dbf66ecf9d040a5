// The home trash: the info file and the moved item, names that are taken, refusals (another
// file system, relative paths, missing items) that leave everything in place.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/win/error_codes.h"
#include "platform/win/trash.h"

namespace {

// Runs MoveToTrash on real files inside a temporary folder that serves as both the home and the
// parent of the data folder. SetUp also fixes the clock and the time zone, so trash paths and the
// date text can be compared exactly. Each test makes its items under m_root, moves them and then
// looks at the files and info folders on disk; TearDown gives the real clock back and deletes the
// whole tree.
class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/trash_test_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_root = folder;
    // An absolute XDG_DATA_HOME wins over HOME, so the trash is m_root/data/Trash. The data folder
    // does not exist yet; MoveToTrash has to create it.
    setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
    setenv("HOME", m_root.c_str(), 1);
    // 1800000000 seconds after 1970 is 2027-01-15 08:00:00 UTC, the date expected in the info
    // file.
    winplat::SetTrashClockForTesting([] { return static_cast<time_t>(1800000000); });
    setenv("TZ", "UTC", 1);
    // DeletionDate is local time, and localtime_r need not notice a changed TZ without this call.
    tzset();
  }
  void TearDown() override {
    winplat::SetTrashClockForTesting(nullptr);
    std::system(("rm -rf '" + m_root + "'").c_str());
  }
  std::string Make(const std::string& name, const std::string& body) {
    const std::string path = m_root + "/" + name;
    // The temporary stream closes at the end of the statement, so the body is written out before
    // the path is used.
    std::ofstream(path) << body;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    // lstat looks at a link itself, so a link counts as present even when its target is gone.
    return lstat(path.c_str(), &st) == 0;
  }
  std::string m_root;
};

TEST_F(TrashTest, AFileMovesIntoFilesWithItsInfoAndATakenNameGetsANumber) {
  const std::string first = Make("a b%.txt", "one");
  struct stat before;
  ASSERT_EQ(stat(first.c_str(), &before), 0);
  std::string trashed;
  ASSERT_EQ(winplat::MoveToTrash(first, &trashed), ERROR_SUCCESS);
  const std::string trash = m_root + "/data/Trash";
  EXPECT_EQ(trashed, trash + "/files/a b%.txt");
  EXPECT_FALSE(Exists(first));
  struct stat after;
  ASSERT_EQ(stat(trashed.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // moved, not copied
  // The space becomes %20 and the percent sign %25, while slashes stay; the item in the files
  // folder keeps its plain name.
  EXPECT_EQ(Read(trash + "/info/a b%.txt.trashinfo"),
            "[Trash Info]\nPath=" + m_root + "/a%20b%25.txt\nDeletionDate=2027-01-15T08:00:00\n");

  Make("a b%.txt", "two");
  ASSERT_EQ(winplat::MoveToTrash(first, &trashed), ERROR_SUCCESS);
  // The number goes after the whole name, extension included.
  EXPECT_EQ(trashed, trash + "/files/a b%.txt.2");
  EXPECT_EQ(Read(trashed), "two");
  EXPECT_TRUE(Exists(trash + "/info/a b%.txt.2.trashinfo"));
  EXPECT_EQ(Read(trash + "/files/a b%.txt"), "one");
}

TEST_F(TrashTest, AFolderAndALinkMoveAsThemselves) {
  ASSERT_EQ(mkdir((m_root + "/dir").c_str(), 0700), 0);
  Make("dir/inner", "x");
  ASSERT_EQ(symlink((m_root + "/dir").c_str(), (m_root + "/link").c_str()), 0);
  // The link goes first, while its target still exists, so following it by mistake would be
  // noticed.
  ASSERT_EQ(winplat::MoveToTrash(m_root + "/link"), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(m_root + "/dir/inner"));  // the link went, not what it points at
  ASSERT_EQ(winplat::MoveToTrash(m_root + "/dir"), ERROR_SUCCESS);
  EXPECT_EQ(Read(m_root + "/data/Trash/files/dir/inner"), "x");
}

TEST_F(TrashTest, RefusalsLeaveTheItemAndNoInfoBehind) {
  EXPECT_EQ(winplat::MoveToTrash("relative.txt"), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(winplat::MoveToTrash(m_root + "/missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(winplat::MoveToTrash(""), ERROR_INVALID_PARAMETER);

  // An item on another file system (shared memory is its own) is refused, never copied.
  char other[] = "/dev/shm/trash_test_XXXXXX";
  if (!mkdtemp(other)) GTEST_SKIP() << "no /dev/shm";
  const std::string item = std::string(other) + "/far.txt";
  std::ofstream(item) << "far";
  struct stat a, b;
  ASSERT_EQ(stat(other, &a), 0);
  ASSERT_EQ(stat(m_root.c_str(), &b), 0);
  // Where both folders share a file system there is nothing to refuse, and the checks are passed
  // over.
  if (a.st_dev != b.st_dev) {
    EXPECT_EQ(winplat::MoveToTrash(item), ERROR_NOT_SAME_DEVICE);
    EXPECT_EQ(Read(item), "far");
    // The device check comes before a name is claimed, so neither folder has an entry.
    EXPECT_FALSE(Exists(m_root + "/data/Trash/info/far.txt.trashinfo"));
    EXPECT_FALSE(Exists(m_root + "/data/Trash/files/far.txt"));
  }
  std::system((std::string("rm -rf ") + other).c_str());
}

}  // namespace
