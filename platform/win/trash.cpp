// The freedesktop.org home trash: info file first (O_EXCL), then one rename; never a copy.
#include "platform/win/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win/error_codes.h"

namespace winplat {

namespace {

// Moves a file, folder or link into the home trash by claiming a free name and renaming the item
// to it. MoveToTrash checks the path, creates the trash folders and compares file systems before
// it claims anything. It then tries numbered names, removing the info file again whenever a
// claimed name cannot be used. The clock held here is shared by the test setter and MoveToTrash
// without a lock, so it must be set while no move is running.
std::function<time_t()>& TrashClock() {
  static std::function<time_t()> clock;
  return clock;
}

std::string PercentEncode(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned keeps both hex indexes within 0 to 15: byte 0xC3 gives 12 and 3,
  // written %C3.
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::strchr("-._~/", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool MakeFolder(const std::string& path) {
  // An existing folder is as good as a new one, but stat must confirm that it is a folder and not
  // a file. Only one level is made, so parents have to come first.
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  return false;
}

// Trailing slashes are dropped, so "/a/b//" gives "b". The root "/" gives an empty name, which
// MoveToTrash refuses.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take just part of the text, so each round goes on from what is done.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void SetTrashClockForTesting(std::function<time_t()> clock) { TrashClock() = std::move(clock); }

std::string HomeTrashFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative value is treated as unset and HOME is tried next.
  if (data && data[0] == '/') return std::string(data) + "/Trash";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share/Trash";
  return std::string();
}

DWORD MoveToTrash(const std::string& path, std::string* trashedAs) {
  // A zero byte would end the path early in the C calls, which would then act on another item than
  // the one named.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
    return ERROR_INVALID_PARAMETER;
  const std::string name = BaseName(path);
  if (name.empty() || name == "/" || name == "." || name == "..") return ERROR_INVALID_PARAMETER;
  struct stat item;
  // lstat keeps a link from being followed, so a dangling link can be trashed too.
  if (lstat(path.c_str(), &item) != 0) return ErrnoToWin32(errno);
  const std::string trash = HomeTrashFolder();
  if (trash.empty()) return ERROR_PATH_NOT_FOUND;
  const std::string data = ParentOf(trash);
  // Outermost folder first: for ~/.local/share/Trash this makes ~/.local, then share, then Trash
  // and its two subfolders.
  if (!MakeFolder(ParentOf(data)) || !MakeFolder(data) || !MakeFolder(trash) ||
      !MakeFolder(trash + "/files") || !MakeFolder(trash + "/info")) {
    return ERROR_ACCESS_DENIED;
  }
  struct stat files;
  if (stat((trash + "/files").c_str(), &files) != 0) return ErrnoToWin32(errno);
  // The item is moved, never copied: the trash must be on the item's file system.
  if (files.st_dev != item.st_dev) return ERROR_NOT_SAME_DEVICE;

  time_t now = TrashClock() ? TrashClock()() : time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  const std::string info =
      "[Trash Info]\nPath=" + PercentEncode(path) + "\nDeletionDate=" + date + "\n";

  for (int n = 1; n < 10000; ++n) {
    const std::string slot = n == 1 ? name : name + "." + std::to_string(n);
    const std::string infoPath = trash + "/info/" + slot + ".trashinfo";
    // Exclusive creation is the claim: of two programs trashing the same name, one gets the file
    // and the other sees EEXIST and tries the next number.
    int fd = open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return ErrnoToWin32(errno);
    }
    const bool written = WriteAll(fd, info);
    close(fd);
    const std::string target = trash + "/files/" + slot;
    struct stat taken;
    // The files folder may hold an item without an info file. The claim is then given up and the
    // next number tried, whereas a failed write ends the move.
    if (!written || lstat(target.c_str(), &taken) == 0) {
      unlink(infoPath.c_str());
      if (!written) return ERROR_WRITE_FAULT;
      continue;
    }
    // The flag makes the kernel refuse a target that appeared after the lstat instead of replacing
    // it.
    int moved = renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // A file system without the no-replace flag: the target was seen free just above.
    if (moved != 0 && errno == EINVAL) moved = rename(path.c_str(), target.c_str());
    if (moved != 0) {
      // Saved first, because unlink may change errno.
      const int err = errno;
      unlink(infoPath.c_str());
      if (err == EEXIST) continue;
      // Two mounts of one file system share a device number, yet rename between them still fails
      // this way.
      if (err == EXDEV) return ERROR_NOT_SAME_DEVICE;
      return ErrnoToWin32(err);
    }
    if (trashedAs) *trashedAs = target;
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_EXISTS;
}

}  // namespace winplat
