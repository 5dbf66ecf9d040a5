// errno to Win32 error numbers and back, texts, the thread's last error.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/win/error_codes.h"

// Several errno values may share one Win32 number, as EACCES and EPERM share 5, so the way back
// cannot restore each of them. 12345 is no errno and shows the fallback, 31.
TEST(ErrorCodes, ErrnoMapsToTheWin32Numbers) {
  struct {
    int err;
    DWORD win32;
  } cases[] = {
      {0, 0},        {ENOENT, 2},         {ENOTDIR, 3},      {EACCES, 5},
      {EPERM, 5},    {EBADF, 6},          {ENOMEM, 8},       {ENOTEMPTY, 145},
      {EEXIST, 183}, {ENOSPC, 112},       {ECANCELED, 1235}, {EINVAL, 87},
      {EPIPE, 109},  {ENAMETOOLONG, 206}, {EXDEV, 17},       {EROFS, 19},
      {EISDIR, 267}, {EDQUOT, 1295},      {ETIMEDOUT, 1460}, {12345, 31},
  };
  for (const auto& c : cases) EXPECT_EQ(c.win32, winplat::ErrnoToWin32(c.err)) << c.err;
  EXPECT_EQ(ENOENT, winplat::Win32ToErrno(ERROR_FILE_NOT_FOUND));
  // EEXIST maps to 183, yet this other Win32 number for an existing file leads back to EEXIST too.
  EXPECT_EQ(EEXIST, winplat::Win32ToErrno(ERROR_FILE_EXISTS));
  EXPECT_EQ(EIO, winplat::Win32ToErrno(99999));
  EXPECT_EQ(std::string(std::strerror(ENOENT)), winplat::Win32ErrorText(ERROR_FILE_NOT_FOUND));
  // The failure bit and facility 7 form 0x8007, with error 5 in the low 16 bits; zero stays zero
  // and means success.
  EXPECT_EQ(static_cast<HRESULT>(0x80070005u), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(0, HRESULT_FROM_WIN32(0));
}

TEST(ErrorCodes, LastErrorBelongsToEachThread) {
  errno = ENOSPC;
  EXPECT_EQ(ERROR_DISK_FULL, winplat::SetLastErrorFromErrno());
  // Starts at 1, so the 0 seen later was really read in the new thread.
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); }).join();
  EXPECT_EQ(0u, other);
  EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
  SetLastError(0);
}
