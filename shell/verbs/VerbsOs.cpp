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
#include "shell/include/ShellExtApi.h"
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

bool Exists(const std::wstring& path, bool* folder) {
  struct stat st;
  if (lstat(Narrow(path).c_str(), &st) != 0) return false;
  *folder = S_ISDIR(st.st_mode);
  return true;
}

// "name (2).ext", "name (3).ext", ...: the first that does not exist (a folder keeps its whole
// name before the number).
std::wstring FreeName(const std::wstring& target, bool folder) {
  const size_t slash = target.rfind(L'/');
  const size_t dot = target.rfind(L'.');
  const bool split = !folder && dot != std::wstring::npos && dot > slash + 1;
  const std::wstring stem = split ? target.substr(0, dot) : target;
  const std::wstring ext = split ? target.substr(dot) : std::wstring();
  bool ignored = false;
  for (int n = 2;; ++n) {
    std::wstring candidate = stem + L" (" + std::to_wstring(n) + L")" + ext;
    if (!Exists(candidate, &ignored)) return candidate;
  }
}

ClashQuestion& TheQuestion() {
  static ClashQuestion question;
  return question;
}

// Copies source to target; where target exists the question decides (no one to ask: both are
// kept).  *placed receives where the copy went ("" when skipped).
bool CopyTree(const std::wstring& source, const std::wstring& target, const ClashQuestion& ask,
              std::wstring* placed) {
  struct stat st;
  if (lstat(Narrow(source).c_str(), &st) != 0) return false;
  const bool folder = S_ISDIR(st.st_mode);
  std::wstring to = target;
  bool existingFolder = false;
  bool merge = false;
  if (Exists(target, &existingFolder)) {
    Clash answer = ask ? ask(target, existingFolder) : Clash::kKeepBoth;
    if (answer == Clash::kSkip) {
      if (placed) placed->clear();
      return true;
    }
    // Replacing a folder with a folder merges them, every clash inside asked again; a file
    // never replaces a folder or the other way round: both are kept.
    if (answer == Clash::kReplace && folder == existingFolder)
      merge = folder;
    else
      to = FreeName(target, existingFolder);
  }
  if (placed) *placed = to;
  kalder::Error error;
  if (!folder) return kalder::fileCopy(source, to, error);  // replaces through a rename
  if (!merge && !kalder::fileCreateDir(to, error)) return false;
  DIR* dir = opendir(Narrow(source).c_str());
  if (!dir) return false;
  bool ok = true;
  while (dirent* entry = readdir(dir)) {
    if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, "..")) continue;
    const std::wstring name = winplat::Utf8ToWide(entry->d_name);
    ok = CopyTree(source + L"/" + name, to + L"/" + name, ask, nullptr) && ok;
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

void SetClashQuestion(ClashQuestion question) { TheQuestion() = std::move(question); }

Clash ClashFromAnswer(int answer) {
  switch (answer) {
    case kTavlenClashReplace: return Clash::kReplace;
    case kTavlenClashSkip: return Clash::kSkip;
    default: return Clash::kKeepBoth;
  }
}

std::vector<std::wstring> CopyInto(const std::wstring& targetFolder,
                                   const std::vector<std::wstring>& sources,
                                   const ClashQuestion& ask) {
  std::vector<std::wstring> copies;
  for (const std::wstring& source : sources) {
    const size_t slash = source.rfind(L'/');
    const std::wstring name = slash == std::wstring::npos ? source : source.substr(slash);
    const std::wstring target = targetFolder + (name[0] == L'/' ? L"" : L"/") + name;
    // An item never goes into itself (the sync folder copied into the sync folder).
    if (target == source || target.compare(0, source.size() + 1, source + L"/") == 0) return {};
    std::wstring placed;
    if (!CopyTree(source, target, ask, &placed)) return {};
    if (!placed.empty()) copies.push_back(placed);
  }
  return copies;
}

void StartCopy(const std::wstring& targetFolder, const std::vector<std::wstring>& sources) {
  std::lock_guard<std::mutex> guard(g_copyThreads.lock);
  ClashQuestion ask = TheQuestion();
  g_copyThreads.threads.emplace_back([targetFolder, sources, ask] {
    const std::vector<std::wstring> copies = CopyInto(targetFolder, sources, ask);
    if (copies.empty()) return;
    std::vector<std::string> items;
    for (const std::wstring& c : copies) items.push_back(Narrow(c));
    winplat::ShowItemsInFolder(Narrow(targetFolder), items);
  });
}

}  // namespace ShellExt
}  // namespace VurUrar

// The host's question, found by name (the module never links this library).
extern "C" __attribute__((visibility("default"))) void TavlenVerbsSetClashQuestion(
    TavlenClashQuestionFn fn, void* context) {
  using namespace VurUrar::ShellExt;
  if (!fn) {
    SetClashQuestion(nullptr);
    return;
  }
  SetClashQuestion([fn, context](const std::wstring& existing, bool folder) {
    return ClashFromAnswer(fn(winplat::WideToUtf8(existing).c_str(), folder ? 1 : 0, context));
  });
}
