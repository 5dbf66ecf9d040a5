#pragma once
// Free and total space of the file system holding a folder, over statvfs.
//
//   ULARGE_INTEGER available, total, free;
//   if (!GetDiskFreeSpaceExW(L"/home/me/Tavlen", &available, &total, &free)) GetLastError();
//
// available: bytes an unprivileged caller may still write (f_bavail); total: the file system's
// size; free: every free byte (f_bfree, the root reserve included).  Any output may be null.
// The folder must exist (ENOENT maps to 2, as the Win32 call answers for a missing path).
#include "platform/win/win_types.h"

BOOL GetDiskFreeSpaceExW(const wchar_t* directory, ULARGE_INTEGER* freeBytesAvailable,
                         ULARGE_INTEGER* totalBytes, ULARGE_INTEGER* totalFreeBytes);
