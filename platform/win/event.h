#pragma once
// Manual-reset and automatic-reset events over eventfd.
//
// An unnamed event lives in this process.  A named event is shared by every handle of this
// process that opens the same name, and its existence is visible to other processes of the user
// through a lock file in the runtime folder (see named_sync.h): a creator learns from
// GetLastError() == ERROR_ALREADY_EXISTS that some process holds it open already.
#include "platform/win/kernel_object.h"

HANDLE CreateEventW(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState,
                    const wchar_t* name);
HANDLE CreateEventA(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState,
                    const char* name);
// Opens an existing named event of this process or of another (null, ERROR_FILE_NOT_FOUND, when
// no process holds it).
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

constexpr DWORD EVENT_ALL_ACCESS = 0x1F0003;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD SYNCHRONIZE = 0x00100000;
