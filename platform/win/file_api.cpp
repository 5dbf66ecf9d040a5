/*
 * Moves, saves and reads files with stricter guarantees than the plain calls give. A save runs
 * from ReplaceFileContents through ReplaceFileWith, which fills a file from CreateTempBeside,
 * syncs it and renames it into place. A read goes through OpenRegularFile, which checks the kind
 * of file on the open descriptor, and then through a loop bounded by the caller's limit. The move
 * reports through the last error and errno; the winplat functions return an errno value or set
 * errno.
 */
#include "platform/win/file_api.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

BOOL MoveFileExA(const char* existing, const char* target, DWORD flags) {
  if (flags & MOVEFILE_REPLACE_EXISTING) {
    if (::rename(existing, target) == 0) return TRUE;
    winplat::SetLastErrorFromErrno();
    return FALSE;
  }
  if (::renameat2(AT_FDCWD, existing, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return TRUE;
  int e = errno;
  // These mean that the file system or the kernel does not support the flag. EINVAL can have other
  // causes too, and then the plain rename below fails with its own reason.
  if (e == EINVAL || e == ENOSYS) {
    struct stat st;
    // lstat rather than stat, so a dangling link at the target counts as existing.
    if (::lstat(target, &st) == 0) {
      e = EEXIST;
    } else if (::rename(existing, target) == 0) {
      return TRUE;
    } else {
      e = errno;
    }
  }
  winplat::SetLastErrorFromErrno(e);
  // Restored last, because the calls above may have changed it.
  errno = e;
  return FALSE;
}

namespace winplat {

namespace {

// Names tried before giving up: each is fresh, so a clash means someone plants names.
const int kTempNameTries = 16;
const char kTempMark[] = ".tmp-";

std::string RandomSuffix() {
  static std::atomic<unsigned> counter{0};
  unsigned char bytes[6] = {0};
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet (early boot): the pid and a counter still give a fresh name per save.
    const unsigned mix = static_cast<unsigned>(getpid()) * 2654435761u + counter.fetch_add(1);
    // Shifts run from 0 to 25, within the 32 bits of mix, so each byte takes a different,
    // overlapping part of it.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mix >> (i * 5));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // Six bytes give twelve hex digits; 0xa7 becomes "a7".
  for (unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened
// as a folder name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int CreateTempBeside(const std::string& path, mode_t mode, std::string* temp) {
  for (int i = 0; i < kTempNameTries; ++i) {
    // Built from the full path, so the file lands in the same folder and the later rename stays
    // within one file system.
    std::string name = path + kTempMark + RandomSuffix();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      *temp = std::move(name);
      return fd;
    }
    // Only a name clash is worth another try; a missing folder or a full disk would fail the same
    // way again.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so one is supplied; looping on it might never end.
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int ReplaceFileWith(const std::string& path, mode_t mode, const FileContentWriter& write) {
  std::string temp;
  const int fd = CreateTempBeside(path, mode, &temp);
  if (fd < 0) return errno;
  int error = 0;
  // Cleared so that a writer which fails without setting errno is reported as EIO and not with a
  // stale value.
  errno = 0;
  if (!write(fd)) error = errno != 0 ? errno : EIO;
  // Must come before the rename, or a crash could leave the final name on content that never
  // reached the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The descriptor is closed in any case, but its error counts only when nothing failed earlier.
  if (::close(fd) != 0 && error == 0) error = errno;
  // rename replaces whatever entry `path` names (a link included) and never follows it.
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return error;
  }
  // The new name lasts once the folder is on disk.
  const int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new content is already in place, so trouble with the folder does not turn the save into a
  // failure.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

int ReplaceFileContents(const std::string& path, const std::string& bytes, mode_t mode) {
  return ReplaceFileWith(path, mode,
                         [&bytes](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); });
}

int OpenRegularFile(const std::string& path, int flags, mode_t mode, LinkRule links) {
  // O_NONBLOCK: the open of a FIFO would otherwise wait for its other end, for ever.
  flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (links == kNoFollow ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return -1;
  struct stat st;
  int error = 0;
  // Checks the descriptor, not the path, so the file tested is the one opened even if the name is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = EINVAL;  // a FIFO, a device, a socket, a folder
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int ReadRegularFile(const std::string& path, size_t maxBytes, std::string* bytes,
                    LinkRule links) {
  bytes->clear();
  const int fd = OpenRegularFile(path, O_RDONLY, 0, links);
  if (fd < 0) return errno;
  struct stat st;
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  // Refuses a file already too large before any memory is set aside for it.
  if (error == 0 && static_cast<uint64_t>(st.st_size) > maxBytes) error = EFBIG;
  if (error == 0) {
    // The size read above, and one byte more to see a file that grew meanwhile.
    bytes->resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    while (have < bytes->size()) {
      const ssize_t n = ::read(fd, &(*bytes)[have], bytes->size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
      // A full buffer means the file outgrew its reported size. With 100 bytes reported and
      // maxBytes 150, the buffer goes from 101 to 151; reading the 151st byte proves the file too
      // large and ends the loop.
      if (have == bytes->size() && have <= maxBytes) bytes->resize(std::min(maxBytes, 2 * have) + 1);
    }
    if (error == 0 && have > maxBytes) error = EFBIG;
    // Trims the spare byte on success; after an error the caller gets an empty string, not partial
    // content.
    bytes->resize(error == 0 ? have : 0);
  }
  ::close(fd);
  return error;
}

}  // namespace winplat
