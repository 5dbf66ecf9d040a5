#pragma once
// File calls of the system's code that differ from plain POSIX: moving a file without ever
// replacing what is at the target.
#include "platform/win/error_codes.h"
#include "platform/win/win_types.h"

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

// Moves (renames) a file or folder in one file system.  Without MOVEFILE_REPLACE_EXISTING an
// existing target is never replaced: the move fails with ERROR_ALREADY_EXISTS (renameat2 with
// RENAME_NOREPLACE; where the file system cannot promise that atomically, the target is checked
// just before a plain rename).  On failure the last error is set and errno keeps the system's
// reason, for callers that report errno values.  Paths are UTF-8.
BOOL MoveFileExA(const char* existing, const char* target, DWORD flags);
