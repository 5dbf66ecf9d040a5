// The move that never replaces its target, saving by replacing through a temporary file,
// reading the system's own files (what is not a regular file is refused without waiting on it),
// and the critical section that its holder may enter again.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/critical_section.h"
#include "platform/win/error_codes.h"
#include "platform/win/file_api.h"

namespace {

struct TempFolder {
  std::string path;
  TempFolder() {
    char tmpl[] = "/tmp/file_api_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string make(const std::string& name, const std::string& text) const {
    std::ofstream(path + "/" + name) << text;
    return path + "/" + name;
  }
};

std::string content(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in the folder, sorted.
std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    closedir(dir);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A save lands whole under its own name with the mode asked for, replaces a link standing at
// that name instead of writing through it, and leaves no temporary file.
TEST(ReplaceFile, TheSaveLandsWholeAndNeverWritesThroughALink) {
  const struct {
    const char* what;
    bool existing, linkAtTarget;
  } cases[] = {
      {"new file", false, false},
      {"existing file", true, false},
      {"link at the file's own name", false, true},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    const std::string outside = dir.make("outside", "keep");
    const std::string target = dir.path + "/saved.ini";
    if (c.existing) dir.make("saved.ini", "old content that is longer");
    if (c.linkAtTarget) {
      ASSERT_EQ(0, symlink(outside.c_str(), target.c_str()));
    }
    const mode_t mask = umask(022);
    EXPECT_EQ(0, winplat::ReplaceFileContents(target, "fresh", 0600)) << c.what;
    umask(mask);
    EXPECT_EQ("fresh", content(target)) << c.what;
    EXPECT_EQ("keep", content(outside)) << c.what;
    struct stat st;
    ASSERT_EQ(0, lstat(target.c_str(), &st)) << c.what;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    EXPECT_EQ(0600u, st.st_mode & 07777) << c.what;
    EXPECT_EQ((std::vector<std::string>{"outside", "saved.ini"}), names(dir.path)) << c.what;
  }
}

// Links and files planted at every name a save of this process might pick are never opened:
// the exclusive create passes over them to a fresh name.
TEST(ReplaceFile, PlantedTemporaryNamesAreNeverOpened) {
  TempFolder dir;
  const std::string outside = dir.make("outside", "keep");
  const std::string target = dir.path + "/guid.ini";
  std::string temp;
  const int fd = winplat::CreateTempBeside(target, 0600, &temp);
  ASSERT_GE(fd, 0);
  close(fd);
  // The name just made now holds a link to the outside file: a second create must not use it.
  ASSERT_EQ(0, unlink(temp.c_str()));
  ASSERT_EQ(0, symlink(outside.c_str(), temp.c_str()));
  for (const char* planted : {"guid.ini.tmp", "guid.ini.new", "guid.ini.part"})
    ASSERT_EQ(0, symlink(outside.c_str(), (dir.path + "/" + planted).c_str()));
  EXPECT_EQ(0, winplat::ReplaceFileContents(target, "[guid]\n", 0600));
  EXPECT_EQ("keep", content(outside));
  EXPECT_EQ("[guid]\n", content(target));
}

// A writer that fails leaves the old file and no temporary one, and its errno comes back.
TEST(ReplaceFile, AFailedWriterLeavesTheOldFile) {
  TempFolder dir;
  const std::string target = dir.make("settings.json", "{}");
  const int error = winplat::ReplaceFileWith(target, 0600, [](int fd) {
    winplat::WriteAll(fd, "partial", 7);
    errno = ENOSPC;
    return false;
  });
  EXPECT_EQ(ENOSPC, error);
  EXPECT_EQ("{}", content(target));
  EXPECT_EQ(std::vector<std::string>{"settings.json"}, names(dir.path));
  EXPECT_EQ(ENOENT, winplat::ReplaceFileContents(dir.path + "/no/such/folder/f", "x", 0600));
}

TEST(MoveFileEx, WithoutReplaceAnExistingTargetIsKeptAndReported) {
  TempFolder dir;
  const std::string a = dir.make("a", "new"), b = dir.make("b", "old");
  EXPECT_FALSE(MoveFileExA(a.c_str(), b.c_str(), 0));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("old", content(b));
  EXPECT_EQ("new", content(a));

  const std::string c = dir.path + "/c";
  EXPECT_TRUE(MoveFileExA(a.c_str(), c.c_str(), 0));
  EXPECT_EQ("new", content(c));

  EXPECT_TRUE(MoveFileExA(c.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ("new", content(b));

  EXPECT_FALSE(MoveFileExA((dir.path + "/missing").c_str(), c.c_str(), 0));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  EXPECT_EQ(ENOENT, errno);
}

// A FIFO would hold a plain open (or its first read) until a writer comes, for ever; a device
// can give bytes without end; a link may lead anywhere.  Each is refused at once.
TEST(ReadRegularFile, OnlyARegularFileWithinTheBoundIsRead) {
  TempFolder dir;
  const std::string file = dir.make("settings", "[A]\nx=1\n");
  const std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string link = dir.path + "/link";
  ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
  const std::string folder = dir.path + "/folder";
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  const struct {
    const char* what;
    std::string path;
    size_t max;
    winplat::LinkRule links;
    int error;
    const char* text;
  } cases[] = {
      {"a regular file", file, 64, winplat::kNoFollow, 0, "[A]\nx=1\n"},
      {"exactly the bound", file, 8, winplat::kNoFollow, 0, "[A]\nx=1\n"},
      {"over the bound", file, 7, winplat::kNoFollow, EFBIG, ""},
      {"a FIFO", fifo, 64, winplat::kFollow, EINVAL, ""},
      {"a link, not followed", link, 64, winplat::kNoFollow, ELOOP, ""},
      {"a link, followed", link, 64, winplat::kFollow, 0, "[A]\nx=1\n"},
      {"a folder", folder, 64, winplat::kFollow, EINVAL, ""},
      {"a device without end", "/dev/zero", 64, winplat::kFollow, EINVAL, ""},
      {"nothing", dir.path + "/none", 64, winplat::kFollow, ENOENT, ""},
  };
  for (const auto& c : cases) {
    std::string text = "left over";
    EXPECT_EQ(c.error, winplat::ReadRegularFile(c.path, c.max, &text, c.links)) << c.what;
    EXPECT_EQ(c.text, text) << c.what;
  }
  // The same for an open to write: a FIFO without a reader is refused, not waited on.
  EXPECT_LT(winplat::OpenRegularFile(fifo, O_WRONLY | O_APPEND | O_CREAT, 0600), 0);
  const int fd = winplat::OpenRegularFile(file, O_WRONLY | O_APPEND, 0600, winplat::kNoFollow);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);  // writes to it wait as usual
  close(fd);
}

TEST(CriticalSection, TheHolderEntersAgainAndOthersWaitForTheLastLeave) {
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
  EnterCriticalSection(&section);
  EnterCriticalSection(&section);
  BOOL otherGotIt = TRUE;
  std::thread([&] { otherGotIt = TryEnterCriticalSection(&section); }).join();
  EXPECT_FALSE(otherGotIt);
  LeaveCriticalSection(&section);
  std::thread([&] { otherGotIt = TryEnterCriticalSection(&section); }).join();
  EXPECT_FALSE(otherGotIt);
  LeaveCriticalSection(&section);

  // Counting under the lock from several threads loses nothing.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        EnterCriticalSection(&section);
        ++counter;
        LeaveCriticalSection(&section);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(80000, counter);
  DeleteCriticalSection(&section);
}
