#pragma once
// File calls of the system's code that differ from plain POSIX: moving a file without ever
// replacing what is at the target, saving a file by replacing it through a temporary file, and
// reading a whole file of the system's own that must be a regular file.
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

// Reading a whole file of the system's own (settings, identity records, history): it is opened
// without waiting, so that a FIFO or a device put in its place is refused rather than waited on
// for ever, and read only when it is a regular file of at most maxBytes.  With kNoFollow a link
// in the file's place is refused too (the files the system keeps in a folder of its own).
//
//   std::string text;
//   int error = winplat::ReadRegularFile(path, kMaxBytes, &text, winplat::kNoFollow);
//
// 0, or the errno: ENOENT when nothing is there, ELOOP for a link not followed, EINVAL for what
// is not a regular file, EFBIG for a file over maxBytes, else the open's or the read's own.
enum LinkRule { kFollow, kNoFollow };
int ReadRegularFile(const std::string& path, size_t maxBytes, std::string* bytes,
                    LinkRule links = kFollow);
// Opens a file of the system's own the same way (flags are open(2)'s access flags, O_CREAT and
// O_APPEND among them; O_NONBLOCK is added for the open and taken off again): a descriptor of a
// regular file, or -1 with errno EINVAL when something else is there.
int OpenRegularFile(const std::string& path, int flags, mode_t mode, LinkRule links = kFollow);

}  // namespace winplat
