// Free and total space of a folder's file system.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <string>

#include "platform/win/disk_space.h"
#include "platform/win/error_codes.h"

namespace {

TEST(DiskSpace, AFoldersFileSystemIsMeasuredAndAMissingFolderFailsAsNotFound) {
  char folder[] = "/tmp/disk_space_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // Widening byte by byte is right only because the path is plain ASCII.
  const std::wstring wide(folder, folder + std::string(folder).size());
  ULARGE_INTEGER available{}, total{}, free{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(wide.c_str(), &available, &total, &free));
  struct statvfs st;
  ASSERT_EQ(statvfs(folder, &st), 0);
  // f_blocks is counted in units of f_frsize, not f_bsize. Only the total is compared exactly,
  // since free space may change between the two calls.
  EXPECT_EQ(total.QuadPart, static_cast<ULONGLONG>(st.f_blocks) * st.f_frsize);
  EXPECT_GT(total.QuadPart, 0u);
  // Blocks reserved for the superuser count as free but not as available to the caller.
  EXPECT_LE(available.QuadPart, free.QuadPart);
  EXPECT_LE(free.QuadPart, total.QuadPart);
  EXPECT_TRUE(GetDiskFreeSpaceExW(wide.c_str(), nullptr, nullptr, &free));

  const std::wstring missing = wide + L"/none/deeper";
  EXPECT_FALSE(GetDiskFreeSpaceExW(missing.c_str(), &available, nullptr, nullptr));
  // 2 is ERROR_FILE_NOT_FOUND, also when several parts of the path are missing.
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_FALSE(GetDiskFreeSpaceExW(L"", &available, nullptr, nullptr));
  rmdir(folder);
}

}  // namespace
