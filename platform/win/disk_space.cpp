/*
 * Answers a Win32 disk space query with one statvfs call on the folder's UTF-8 path, turning block
 * counts into bytes for the outputs the caller asked for.
 */
#include "platform/win/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"

BOOL GetDiskFreeSpaceExW(const wchar_t* directory, ULARGE_INTEGER* freeBytesAvailable,
                         ULARGE_INTEGER* totalBytes, ULARGE_INTEGER* totalFreeBytes) {
  if (!directory || !*directory) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct statvfs st;
  const std::string path = winplat::WideToUtf8(directory);
  if (statvfs(path.c_str(), &st) != 0) {
    winplat::SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // The block counts are in units of f_frsize; f_bsize serves when that is zero. With 4096-byte
  // units, 1000 blocks give 4096000 bytes.
  const ULONGLONG unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  if (freeBytesAvailable) freeBytesAvailable->QuadPart = static_cast<ULONGLONG>(st.f_bavail) * unit;
  if (totalBytes) totalBytes->QuadPart = static_cast<ULONGLONG>(st.f_blocks) * unit;
  if (totalFreeBytes) totalFreeBytes->QuadPart = static_cast<ULONGLONG>(st.f_bfree) * unit;
  return TRUE;
}
