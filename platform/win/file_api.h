#pragma once
// File calls of the system's code that differ from plain POSIX: moving a file without ever
// replacing what is at the target, and saving a file by replacing it through a temporary file.
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/win/error_codes.h"
#include "platform/win/win_types.h"

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

// Moves (renames) a file or folder in one file system.  Without MOVEFILE_REPLACE_EXISTING an
// existing target is never replaced: the move fails with ERROR_ALREADY_EXISTS (renameat2 with
// RENAME_NOREPLACE; where the file system cannot promise that atomically, the target is checked
// just before a plain rename).  On failure the last error is set and errno keeps the system's
// reason, for callers that report errno values.  Paths are UTF-8.
BOOL MoveFileExA(const char* existing, const char* target, DWORD flags);

namespace winplat {

// Saving a whole file by replacing it: the new content goes into a temporary file beside
// `path`, made under a fresh random name with O_CREAT|O_EXCL|O_NOFOLLOW (so nothing planted at
// a temporary name, a link least of all, is ever opened or written through), forced to disk,
// and renamed over `path`, whose folder is then synced.  A reader sees the old file or the new
// one whole; a failure leaves `path` as it was and no temporary file behind.  Every save of the
// system that replaces a file goes through here.
//
//   int error = winplat::ReplaceFileContents(path, text, 0600);   // 0 or the errno
//
// The writer gets the temporary file's descriptor and returns false when it failed (errno set).
typedef std::function<bool(int fd)> FileContentWriter;
int ReplaceFileWith(const std::string& path, mode_t mode, const FileContentWriter& write);
int ReplaceFileContents(const std::string& path, const std::string& bytes, mode_t mode);
// The lower step, for a caller that must fill and place the file itself: a new temporary file
// beside `path` (its name in *temp), opened for writing; -1 with errno on failure.
int CreateTempBeside(const std::string& path, mode_t mode, std::string* temp);
// Writes all of the bytes to fd (retrying short writes and interruptions); false with errno set.
bool WriteAll(int fd, const char* data, size_t size);

}  // namespace winplat
