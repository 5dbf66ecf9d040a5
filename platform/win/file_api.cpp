#include "platform/win/file_api.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

BOOL MoveFileExA(const char* existing, const char* target, DWORD flags) {
  if (flags & MOVEFILE_REPLACE_EXISTING) {
    if (::rename(existing, target) == 0) return TRUE;
    winplat::SetLastErrorFromErrno();
    return FALSE;
  }
  if (::renameat2(AT_FDCWD, existing, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return TRUE;
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    struct stat st;
    if (::lstat(target, &st) == 0) {
      e = EEXIST;
    } else if (::rename(existing, target) == 0) {
      return TRUE;
    } else {
      e = errno;
    }
  }
  winplat::SetLastErrorFromErrno(e);
  errno = e;
  return FALSE;
}
