/*
 * Wraps POSIX file calls for paths given as UTF-8 strings, and locates or makes the product's
 * folders. The free functions work on a path in one call. The folder functions take the
 * application data folder from winplat, append the product's subpath and leave creation to
 * winplat. CDiskFile owns one descriptor: Open must succeed before reading or writing, and Close
 * or the destructor gives the descriptor up.
 */
#include "base/DiskUtilFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/win/file_api.h"
#include "platform/win/special_folders.h"

namespace VurUrar {
namespace DiskUtil {

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectoryPath(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t FileSizeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool MakePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // EEXIST is also reported when a file has the name, so the type is checked. A folder that was
  // already there keeps its mode.
  return errno == EEXIST && IsDirectoryPath(path);
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool MoveNoReplace(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), 0) != FALSE;
}

bool TruncateAndSync(const std::string& path) {
  CDiskFile file;
  if (!file.Open(path, CDiskFile::kWrite)) return false;
  if (file.Truncate(0)) file.Sync();
  return true;
}

const char* ProductFolderName(ProductFolder which) {
  switch (which) {
    case kProductLogFolder: return "Zenvoro/Logs";
    case kProductDriveFolder: return "Zenvoro/TavlenDrive";
    // The data folder shares the return after the switch, so a value outside the enum gets that
    // name too.
    case kProductDataFolder: break;
  }
  return "Zenvoro/TavlenDesk";
}

std::string GetProductFolder(ProductFolder which, bool create) {
  // Empty when the application data folder is unknown or, with create, cannot be made: never a
  // name joined to an empty folder.
  std::string path = winplat::SpecialFolder(CSIDL_APPDATA, create);
  if (path.empty()) return path;
  path += std::string("/") + ProductFolderName(which);
  if (create) winplat::MakePrivateFolders(path, nullptr);
  return path;
}

std::string MakeProductFolder(ProductFolder which, std::string* error) {
  std::string path = winplat::SpecialFolder(CSIDL_APPDATA, false, error);
  if (path.empty()) return path;
  path += std::string("/") + ProductFolderName(which);
  // An empty string stands for failure, so a caller never receives a path that was not made.
  return winplat::MakePrivateFolders(path, error) ? path : std::string();
}

bool MakeUserFolders(std::string* error) {
  // The chain stops at the first failure, so the later folders are not attempted and the error
  // text is about the one that failed.
  return !MakeProductFolder(kProductDataFolder, error).empty() &&
         !MakeProductFolder(kProductLogFolder, error).empty() &&
         !winplat::RuntimeFolder(error).empty();
}

// ---- CDiskFile ---------------------------------------------------------------------------

CDiskFile::~CDiskFile() { Close(); }

bool CDiskFile::Open(const std::string& path, Mode mode, unsigned permissions) {
  // A reused object drops its old descriptor first, and with it any lock taken through it. This
  // happens even if the new open then fails.
  Close();
  int flags = O_CLOEXEC;
  switch (mode) {
    case kRead: flags |= O_RDONLY; break;
    case kReadWrite: flags |= O_RDWR; break;
    case kWrite: flags |= O_WRONLY; break;
    case kAppend: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
    case kCreateTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
  }
  // The files opened here are the product's own (logs, stores): a FIFO or device in the place of
  // one is refused, without waiting on its other end.
  m_fd = winplat::OpenRegularFile(path, flags, static_cast<mode_t>(permissions));
  // errno has to be read before any other call can change it.
  m_missing = m_fd < 0 && errno == ENOENT;
  return m_fd >= 0;
}

bool CDiskFile::TryLockExclusive() { return m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0; }

int64_t CDiskFile::ReadAt(void* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    // pread leaves the file position alone, so ReadAt does not disturb Read. Short reads are
    // continued from off + got until n bytes or the end of the file.
    ssize_t r =
        ::pread(m_fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
}

int64_t CDiskFile::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(m_fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool CDiskFile::WriteAll(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // write may accept only part of the data, so the loop goes on with the rest. On failure,
    // earlier parts may already be in the file.
    ssize_t w = ::write(m_fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool CDiskFile::Truncate(uint64_t size) { return ::ftruncate(m_fd, static_cast<off_t>(size)) == 0; }

bool CDiskFile::Sync() { return ::fsync(m_fd) == 0; }

bool CDiskFile::Close() {
  if (m_fd < 0) return true;
  int rc = ::close(m_fd);
  // The descriptor is forgotten even when close fails. Closing the number again could hit a file
  // opened since by another thread.
  m_fd = -1;
  return rc == 0;
}

}  // namespace DiskUtil
}  // namespace VurUrar
