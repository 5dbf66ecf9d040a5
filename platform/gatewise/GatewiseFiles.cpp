/*
 * Keeps one record per file as bytes: a path is built under the user's data folder, a load reads
 * the whole file before parsing it, and a save serialises the record before the old file is
 * replaced. Failure travels as an empty value: without a folder the path is empty, which the load
 * cannot open and the save refuses.
 */
#include "platform/gatewise/GatewiseFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win/file_api.h"
#include "platform/win/special_folders.h"

namespace gatewise {

std::string DataFolder() {
  // Never a name joined to an empty data folder: that would be a folder at the root.
  const std::string data = winplat::SpecialFolder(CSIDL_APPDATA, false);
  if (data.empty()) return data;
  const std::string folder = data + "/Zenvoro/GatewiseView";
  return winplat::MakePrivateFolders(folder, nullptr) ? folder : std::string();
}

std::string AccountStorePath(DWORD group, DWORD serviceId) {
  const std::string folder = DataFolder();
  if (folder.empty()) return folder;
  return folder + "/accounts-" + std::to_string(group) + "-" + std::to_string(serviceId) + ".dat";
}

CZentComPtr<IZentSSOData> LoadRecordFile(const std::string& path) {
  CZentComPtr<IZentSSOData> record;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return record;
  std::string bytes;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    // A read error or a total over the limit drops what was gathered, so a partial file is not
    // parsed; a plain end (n is 0) keeps it.
    if (n <= 0 || bytes.size() + static_cast<size_t>(n) > kMaxRecordBytes) {
      if (n != 0) bytes.clear();
      break;
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  record.Attach(CreateData());
  // An empty or damaged file ends as the same null pointer as a missing one.
  if (bytes.empty() ||
      FAILED(record->LoadFromBytes(reinterpret_cast<const BYTE*>(bytes.data()),
                                   static_cast<DWORD>(bytes.size()))))
    record.Release();
  return record;
}

bool SaveRecordFile(const std::string& path, IZentSSOData* record) {
  if (path.empty()) return false;  // no data folder
  CZentComPtr<IZentSSOBuffer> bytes;
  bytes.Attach(CreateBuffer());
  if (!record || FAILED(record->SaveToBytes(bytes))) return false;
  const std::string text(reinterpret_cast<const char*>(bytes->GetBuffer()), bytes->GetLength());
  return winplat::ReplaceFileContents(path, text, 0600) == 0;
}

}  // namespace gatewise
