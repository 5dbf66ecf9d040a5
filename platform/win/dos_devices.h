#pragma once
// MS-DOS device names: a per-user table of drive names ("Y:") that stand for folders.
//
// The table lives in the runtime folder (file "dos-devices"), so every process of the user's
// session sees the same definitions and they are gone with the session, as device names of a
// logon are.  Each name keeps a stack of targets: a new definition hides the earlier one until
// it is removed.  Names compare without regard to case; targets are kept as given.
//
// A target defined with DDD_RAW_TARGET_PATH is stored as given (the drive code writes
// "\??\" + folder); without it "\??\" is put in front of the target.  Drive roots are written
// with '/' ("Y:/"), the local separator.
#include <string>

#include "platform/win/win_types.h"

constexpr DWORD DDD_RAW_TARGET_PATH = 0x00000001;
constexpr DWORD DDD_REMOVE_DEFINITION = 0x00000002;
constexpr DWORD DDD_EXACT_MATCH_ON_REMOVE = 0x00000004;
constexpr DWORD DDD_NO_BROADCAST_SYSTEM = 0x00000008;

// Defines, or with DDD_REMOVE_DEFINITION removes, a device name.  Removal takes the most
// recent definition whose target equals target (DDD_EXACT_MATCH_ON_REMOVE) or begins with it
// (without that flag); a null or empty target removes the most recent definition.
BOOL DefineDosDeviceW(DWORD flags, const wchar_t* deviceName, const wchar_t* target);

// The targets of deviceName, most recent first, each ended by a NUL, the list by a second NUL;
// deviceName null: every defined name.  The result is the number of characters stored, or 0
// with the last error ERROR_FILE_NOT_FOUND / ERROR_INSUFFICIENT_BUFFER.
DWORD QueryDosDeviceW(const wchar_t* deviceName, wchar_t* targetPath, DWORD max);

// The roots of the defined drives ("D:/", "Y:/", ...), in ascending letter order, each ended by
// a NUL, the list by a second NUL.  The result is the length without the final NUL; when
// bufferLength is too small nothing is written and the result is the length needed (with it).
DWORD GetLogicalDriveStringsW(DWORD bufferLength, wchar_t* buffer);

// 0 to 25 for a path that begins with a drive letter and a colon, else -1.
int PathGetDriveNumberW(const wchar_t* path);
