#pragma once
// Completion queues (I/O completion ports): packets of (bytes, key, record) handed out in
// arrival order to the threads that dequeue them.
//
// A handle associated with a port (CreateIoCompletionPort with a file handle) completes its
// overlapped operations into that port with the key given at association; the code that plays the
// device calls winplat::CompleteOverlapped for that.
#include "platform/win/kernel_object.h"

// file INVALID_HANDLE_VALUE and existingPort null: creates a port.  Otherwise associates file with
// existingPort under key and returns the port.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD concurrency);
// TRUE with a packet of a successful operation; FALSE with *overlapped set for a failed one (the
// error is GetLastError()); FALSE with *overlapped null when nothing arrived in time
// (WAIT_TIMEOUT) or the port is invalid.
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
                               DWORD milliseconds);
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped);

namespace winplat {

// A plain handle standing for a device or file that takes part in overlapped I/O.
HANDLE CreateIoDevice();
// Reports the end of an overlapped operation on a handle associated with a port: queues a packet
// with the handle's key.  error 0 means success; else it is the Win32 error of the operation.
// FALSE when the handle is not associated with a port.
BOOL CompleteOverlapped(HANDLE file, DWORD bytes, OVERLAPPED* overlapped, DWORD error);

}  // namespace winplat
