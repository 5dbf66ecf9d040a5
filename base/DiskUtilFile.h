#pragma once
// VurUrar::DiskUtil: plain file calls on UTF-8 paths for the libraries above base, which make
// none of their own (this file and DiskUtilPath.cpp are base's file-system layer).  The
// product folders and their creation rule live here too.
//
//   CDiskFile file;
//   if (file.Open(path, CDiskFile::kAppend, 0600)) file.WriteAll(text.data(), text.size());
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/base_export.h"

namespace VurUrar {
namespace DiskUtil {

// True when something has the name, even a link that points nowhere.
TAVLEN_BASE_EXPORT bool PathExists(const std::string& path);
// True when the path leads to a file or folder (links are followed).
TAVLEN_BASE_EXPORT bool FileExists(const std::string& path);
TAVLEN_BASE_EXPORT bool IsDirectoryPath(const std::string& path);
// Size in bytes of what the path leads to; -1 when it cannot be read.
TAVLEN_BASE_EXPORT int64_t FileSizeOf(const std::string& path);
// Makes a folder readable by the user alone (0700); true when it is a folder afterwards,
// whoever made it.
TAVLEN_BASE_EXPORT bool MakePrivateFolder(const std::string& path);
TAVLEN_BASE_EXPORT bool RemoveFile(const std::string& path);
// Renames, replacing what the target holds.
TAVLEN_BASE_EXPORT bool RenameReplacing(const std::string& from, const std::string& to);
// Moves without ever replacing an existing target, as the system's move does (the one
// move-without-replace of the libraries: MoveFileExA without MOVEFILE_REPLACE_EXISTING).
TAVLEN_BASE_EXPORT bool MoveNoReplace(const std::string& from, const std::string& to);
// Cuts an existing file to nothing and forces that to disk; false when it cannot be opened.
TAVLEN_BASE_EXPORT bool TruncateAndSync(const std::string& path);

// The product's folders in the application data folder.
enum ProductFolder {
  kProductDataFolder,   // "Zenvoro/TavlenDesk": settings, stores, error texts
  kProductLogFolder,    // "Zenvoro/Logs": log files
  kProductDriveFolder,  // "Zenvoro/TavlenDrive": the local drive service's files
};
// The folder's path below the application data folder ("Zenvoro/TavlenDesk", "Zenvoro/Logs",
// "Zenvoro/TavlenDrive").
TAVLEN_BASE_EXPORT const char* ProductFolderName(ProductFolder which);
// "<application data>/<ProductFolderName>", no trailing '/'; empty when the application data
// folder is unknown.  With create, the application data folder is made as the platform makes
// it and each missing folder below it with mode 0700 (readable by the user alone); whether
// that worked is for the caller to check where it matters (IsDirectoryPath).
TAVLEN_BASE_EXPORT std::string GetProductFolder(ProductFolder which, bool create);
// The product folder made as GetProductFolder makes it, each missing level from the home down
// 0700; empty when it is not a folder afterwards, with the folder that could not be made and
// why in *error ("cannot make the folder <path>: <reason>"), never a path outside the home.
TAVLEN_BASE_EXPORT std::string MakeProductFolder(ProductFolder which, std::string* error);
// What every program that keeps the user's data needs before it starts: the product's data
// and log folders and the runtime folder.  False, with the folder that could not be made (or
// is refused) and why in *error, when one is missing.
TAVLEN_BASE_EXPORT bool MakeUserFolders(std::string* error);

// An open file, closed with its holder.
class TAVLEN_BASE_EXPORT CDiskFile {
 public:
  enum Mode {
    kRead,            // an existing file, for reading
    kReadWrite,       // an existing file, for reading and writing
    kWrite,           // an existing file, for writing
    kAppend,          // writes go to the end; created when missing
    kCreateTruncate,  // written from the start; created when missing, emptied when not
  };

  CDiskFile() = default;
  ~CDiskFile();
  CDiskFile(const CDiskFile&) = delete;
  CDiskFile& operator=(const CDiskFile&) = delete;

  // permissions apply to a file the open creates.  Only a regular file is opened: a FIFO,
  // device or socket in its place fails the open (without waiting on it).
  bool Open(const std::string& path, Mode mode, unsigned permissions = 0600);
  bool IsOpen() const { return m_fd >= 0; }
  // True when the last Open failed because the file does not exist.
  bool WasMissing() const { return m_missing; }
  // Takes the exclusive lock of the file (an flock, held until the file is closed) without
  // waiting; false while another open file holds it.
  bool TryLockExclusive();
  // Reads up to n bytes at off: the count read (short at the end), -1 on an error.
  int64_t ReadAt(void* buf, size_t n, uint64_t off);
  // Reads up to n bytes from the current position: the count read (0 at the end), -1 on an error.
  int64_t Read(void* buf, size_t n);
  bool WriteAll(const void* data, size_t n);
  bool Truncate(uint64_t size);
  // Forces what was written onto the disk.
  bool Sync();
  // False when the system reports a failure (a late write error); the file is closed anyway.
  bool Close();

 private:
  int m_fd = -1;
  bool m_missing = false;
};

}  // namespace DiskUtil
}  // namespace VurUrar
