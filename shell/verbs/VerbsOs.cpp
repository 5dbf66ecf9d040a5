#include "shell/verbs/VerbsOs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <memory>
#include <mutex>
#include <algorithm>
#include <thread>

#include "kalderCore/public/common/FileSystem.h"
#include "platform/win/codepage.h"
#include "platform/win/process.h"
#include "platform/win/shared_memory.h"
#include "platform/win/shell.h"
#include "platform/win/special_folders.h"

namespace VurUrar {
namespace ShellExt {

namespace {

const wchar_t kClientName[] = L"tavlen";
const wchar_t kShareBlockName[] = L"{03B5D1B4-221F-4c12-998A-696B54235B20}";
const char kShareSocketName[] = "{DD629FBF-63E4-40d1-8ADF-870232DBA470}.OneKeyShare";
constexpr size_t kShareBlockBytes = 520;

std::string Narrow(const std::wstring& text) { return winplat::WideToUtf8(text); }

// The copy threads: each runs on its own copies of the target and the items; the library joins
// them when it unloads, so that none outlives its code.
struct CopyThreads {
  std::mutex lock;
  std::vector<std::thread> threads;
  ~CopyThreads() {
    std::lock_guard<std::mutex> guard(lock);
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
};
CopyThreads g_copyThreads;

bool CopyTree(const std::wstring& source, const std::wstring& target) {
  struct stat st;
  if (lstat(Narrow(source).c_str(), &st) != 0) return false;
  kalder::Error error;
  if (!S_ISDIR(st.st_mode)) return kalder::fileCopy(source, target, error);
  if (!kalder::fileCreateDir(target, error)) return false;
  DIR* dir = opendir(Narrow(source).c_str());
  if (!dir) return false;
  bool ok = true;
  while (dirent* entry = readdir(dir)) {
    if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
    const std::wstring name = winplat::Utf8ToWide(entry->d_name);
    ok = CopyTree(source + L"/" + name, target + L"/" + name) && ok;
  }
  closedir(dir);
  return ok;
}

}  // namespace

bool IsClientRunning() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (!snapshot || snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
       more = Process32NextW(snapshot, &entry)) {
    std::wstring name(entry.szExeFile);
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towlower(c));
    found = name.find(kClientName) != std::wstring::npos;
  }
  CloseHandle(snapshot);
  return found;
}

std::wstring ReadSyncFolder() {
  HANDLE block = OpenFileMappingW(FILE_MAP_READ, FALSE, kShareBlockName);
  if (!block) return std::wstring();
  std::wstring folder;
  if (const void* view = MapViewOfFile(block, FILE_MAP_READ, 0, 0, kShareBlockBytes)) {
    // UTF-16LE up to the first zero unit; a block without one gives its first 259 characters.
    std::u16string units(reinterpret_cast<const char16_t*>(view), kShareBlockBytes / 2);
    units.resize(std::min(units.find(u'\0'), kShareBlockBytes / 2 - 1));
    std::string bytes(reinterpret_cast<const char*>(units.data()), units.size() * 2);
    folder = winplat::FromUtf16LEBytes(bytes);
    UnmapViewOfFile(view);
  }
  CloseHandle(block);
  return folder;
}

std::string ShareSocketPath() {
  const std::string folder = winplat::RuntimeFolder();
  return folder.empty() ? std::string() : folder + "/" + kShareSocketName;
}

bool SendShareRequest(const std::string& socketPath, const std::wstring& path, int timeoutMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (!connected && (errno == EINPROGRESS || errno == EAGAIN)) {
    // A busy server: wait for the connection up to the limit.
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof(error);
    connected = poll(&p, 1, timeoutMs) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  bool sent = false;
  if (connected) {
    const std::string bytes = winplat::ToUtf16LEBytes(path);
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeoutMs) == 1)
      sent =
          send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  close(fd);
  return sent;
}

bool IsFilePath(const std::wstring& path) {
  struct stat st;
  return stat(Narrow(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::vector<std::wstring> CopyInto(const std::wstring& targetFolder,
                                   const std::vector<std::wstring>& sources) {
  std::vector<std::wstring> copies;
  for (const std::wstring& source : sources) {
    const size_t slash = source.rfind(L'/');
    const std::wstring name = slash == std::wstring::npos ? source : source.substr(slash);
    const std::wstring target = targetFolder + (name[0] == L'/' ? L"" : L"/") + name;
    // An item never goes into itself (the sync folder copied into the sync folder).
    if (target == source || target.compare(0, source.size() + 1, source + L"/") == 0) return {};
    if (!CopyTree(source, target)) return {};
    copies.push_back(target);
  }
  return copies;
}

void StartCopy(const std::wstring& targetFolder, const std::vector<std::wstring>& sources) {
  std::lock_guard<std::mutex> guard(g_copyThreads.lock);
  g_copyThreads.threads.emplace_back([targetFolder, sources] {
    const std::vector<std::wstring> copies = CopyInto(targetFolder, sources);
    if (copies.empty()) return;
    std::vector<std::string> items;
    for (const std::wstring& c : copies) items.push_back(Narrow(c));
    winplat::ShowItemsInFolder(Narrow(targetFolder), items);
  });
}

}  // namespace ShellExt
}  // namespace VurUrar
