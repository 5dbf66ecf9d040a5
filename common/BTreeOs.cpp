// The system's file methods of the store (BtFileMethods): the store engine's only calls into
// the OS, with 64-bit offsets.  The one-writer lock is an flock on the data file, so it holds
// across processes and across handles of one process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/BTreeEngine.h"
#include "platform/win/file_api.h"

namespace VurUrar {

namespace {

// A store holds the account's own data (device id, folder keys, settings): like every other file
// of the data folder it is made readable by the user alone.
const mode_t kStoreFileMode = 0600;

int osOpen(const char* path, bool lockWriter) {
  // A FIFO, device or link in the store's place is refused, never waited on.
  int fd = winplat::OpenRegularFile(path, O_RDWR | O_CREAT, kStoreFileMode, winplat::kNoFollow);
  if (fd < 0) return -1;
  if (lockWriter && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void osClose(int fd) { ::close(fd); }

int64_t osRead(int fd, void* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, n - got, off_t(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return int64_t(got);
}

int osWrite(int fd, const void* buf, size_t n, uint64_t off) {
  size_t put = 0;
  while (put < n) {
    ssize_t r = ::pwrite(fd, static_cast<const char*>(buf) + put, n - put, off_t(off + put));
    if (r < 0) {
      if (errno == EINTR) continue;
      return (errno == EINVAL || errno == EOVERFLOW || errno == ESPIPE) ? BT_CANTSEEK : BT_IOERR;
    }
    if (r == 0) return BT_IOERR;
    put += size_t(r);
  }
  return BT_OK;
}

int osSync(int fd) { return ::fdatasync(fd) == 0 ? BT_OK : BT_IOERR; }

int osTruncate(int fd, uint64_t size) {
  return ::ftruncate(fd, off_t(size)) == 0 ? BT_OK : BT_IOERR;
}

uint64_t osSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  return uint64_t(st.st_size);
}

void osRemove(const char* path) { ::unlink(path); }

const BtFileMethods kSystemMethods = {osOpen, osClose,    osRead, osWrite,
                                      osSync, osTruncate, osSize, osRemove};

}  // namespace

const BtFileMethods* BtSystemFileMethods() { return &kSystemMethods; }

}  // namespace VurUrar
