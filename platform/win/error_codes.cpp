/*
 * Holds the last error of each thread and translates between errno values and Win32 numbers
 * through one table searched in both directions. A failed system call passes its errno through
 * ErrnoToWin32 into the last error; Win32ErrorText goes the other way to find a message. The order
 * of the table's rows matters, since both searches stop at the first match.
 */
#include "platform/win/error_codes.h"

#include <cerrno>
#include <cstring>

namespace {
// Per thread, so a failure in one thread does not overwrite the error another is about to read.
thread_local DWORD t_lastError = 0;

struct ErrnoPair {
  int err;
  DWORD win32;
};

// errno -> Win32.  For the reverse mapping the first row with a Win32 number wins.
const ErrnoPair kTable[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EROFS, ERROR_WRITE_PROTECT},
    {ESPIPE, ERROR_SEEK},
    {EIO, ERROR_GEN_FAILURE},
    {EBUSY, ERROR_BUSY},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {ENOLCK, ERROR_LOCK_VIOLATION},
    {EWOULDBLOCK, ERROR_LOCK_VIOLATION},
    {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENOSPC, ERROR_DISK_FULL},
    {ERANGE, ERROR_INSUFFICIENT_BUFFER},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {EISDIR, ERROR_DIRECTORY},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ECANCELED, ERROR_REQUEST_ABORTED},
    {EINTR, ERROR_OPERATION_ABORTED},
    {EFAULT, ERROR_NOACCESS},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ECONNREFUSED, ERROR_CONNECTION_REFUSED},
    {ENETUNREACH, ERROR_NETWORK_UNREACHABLE},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EDQUOT, ERROR_DISK_QUOTA_EXCEEDED},
    {ENODATA, ERROR_NO_DATA},
    {EINPROGRESS, ERROR_IO_PENDING},
    {ENXIO, ERROR_FILE_NOT_FOUND},
    {ENODEV, ERROR_NOT_READY},
};
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

namespace winplat {

DWORD ErrnoToWin32(int err) {
  for (const ErrnoPair& p : kTable)
    if (p.err == err) return p.win32;
  return ERROR_GEN_FAILURE;
}

int Win32ToErrno(DWORD error) {
  // Errno values can share a Win32 number, so a round trip may change them: EPERM becomes
  // ERROR_ACCESS_DENIED, which comes back as EACCES because that row stands first.
  for (const ErrnoPair& p : kTable)
    if (p.win32 == error) return p.err;
  // Reached by numbers that no row holds, so these cases work in this direction only:
  // ERROR_FILE_EXISTS gives EEXIST, but EEXIST gives ERROR_ALREADY_EXISTS.
  switch (error) {
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_CANCELLED: return ECANCELED;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME: return EINVAL;
    case ERROR_HANDLE_EOF: return ENODATA;
    default: return EIO;
  }
}

// Call it straight after the failed call, before anything else can change errno.
DWORD SetLastErrorFromErrno() { return SetLastErrorFromErrno(errno); }

DWORD SetLastErrorFromErrno(int err) {
  DWORD e = ErrnoToWin32(err);
  SetLastError(e);
  return e;
}

// Win32 numbers that share an errno read alike, and an unknown one gets the text of EIO.
std::string Win32ErrorText(DWORD error) {
  char buf[256];
  int err = Win32ToErrno(error);
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace winplat
