// Path and folder checks on Linux paths.
#include "setup/PathHelpers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "platform/win/codepage.h"

namespace setup {
namespace {

// Answers questions about install folders: whether a path can take an installation, whether a tree
// already holds one of the programs named here, and which folder the command line asks for.
// CheckDirLegal rests on the tree search, and GetLegalDir turns a refused folder into a neighbour
// under the same parent. Lookups go through stat, which follows links, so a link counts as what it
// points to. The arguments and the installer's path come from /proc unless a setter has stored
// others in the globals, which g_argsLock guards.
const std::vector<std::wstring> kMessengerFiles = {L"yomo.exe", L"yomo2009.exe"};
constexpr wchar_t kReplacementFolder[] = L"Ririrudavu";
constexpr wchar_t kPathMarker[] = L"##path=";
constexpr wchar_t kForbidden[] = L"\\:?*<>\"|";

std::mutex g_argsLock;
bool g_argsSet = false;
std::vector<std::wstring> g_args;
std::string g_installerPath;

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = std::towlower(c);
  return s;
}

std::wstring Trim(const std::wstring& s) {
  size_t b = s.find_first_not_of(L" \t\r\n");
  if (b == std::wstring::npos) return L"";
  size_t e = s.find_last_not_of(L" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Device and inode together identify a folder whatever path led to it; inode numbers alone repeat
// across file systems.
typedef std::set<std::pair<dev_t, ino_t>> Visited;

// Depth first; a folder already visited (through a link or a bind mount) is not entered again.
bool SearchTree(const std::string& folder, const std::vector<std::wstring>& names,
                Visited* visited) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !visited->insert({st.st_dev, st.st_ino}).second)
    return false;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  std::string prefix = folder.back() == '/' ? folder : folder + "/";
  bool found = false;
  while (!found) {
    dirent* e = readdir(dir);
    if (!e) break;
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat entry;
    if (stat((prefix + name).c_str(), &entry) != 0) continue;
    // A folder whose own name matches does not count; only its contents are searched. The parent
    // stays open during the recursion, so each level of depth holds one descriptor.
    if (S_ISDIR(entry.st_mode)) {
      found = SearchTree(prefix + name, names, visited);
      continue;
    }
    std::wstring lowered = Lower(winplat::Utf8ToWide(name));
    for (const auto& n : names) found = found || lowered == Lower(n);
  }
  closedir(dir);
  return found;
}

}  // namespace

bool IsFileExist(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return !S_ISDIR(st.st_mode);
  // EACCES means a folder on the way may not be searched, so nothing is known about the target.
  // IsFolderExist answers true for the same path.
  return errno == EACCES;
}

bool IsFolderExist(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  return errno == EACCES;
}

bool CheckPathValid(const std::wstring& path) {
  if (path.size() <= 2 || path[0] != L'/') return false;
  if (path.find_first_of(kForbidden, 1) != std::wstring::npos) return false;
  std::string p = winplat::WideToUtf8(path);
  struct stat st;
  if (stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;  // a link loop, a file in the way, no access
  // A new folder: the nearest existing level above it must be a folder.
  std::string above = p;
  for (;;) {
    // Starting at size - 2 steps over a trailing slash: "/home/u/new/" has 12 characters, the
    // search from index 10 finds the slash at 7, and the next level is "/home/u".
    size_t slash = above.find_last_of('/', above.size() > 1 ? above.size() - 2 : 0);
    above = slash == 0 || slash == std::string::npos ? "/" : above.substr(0, slash);
    if (stat(above.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno != ENOENT || above == "/") return false;
  }
}

bool IsAnyFileInFolderTree(const std::string& folder, const std::vector<std::wstring>& names) {
  if (folder.empty()) return false;
  Visited visited;
  return SearchTree(folder, names, &visited);
}

bool CheckDirLegal(const std::wstring& folder) {
  // A missing, unreadable or empty folder name counts as legal, since the search finds nothing
  // there.
  return !IsAnyFileInFolderTree(winplat::WideToUtf8(folder), kMessengerFiles);
}

std::wstring GetLegalDir(const std::wstring& folder) {
  if (CheckDirLegal(folder)) return folder;
  std::wstring text = folder;
  // "/opt/Yomo/" loses its last slash here, is cut at the slash at index 4 and becomes
  // "/opt/Ririrudavu". Without stripping, the cut would remove only the trailing slash and the new
  // folder would land inside the refused one.
  while (!text.empty() && (text.back() == L'/' || text.back() == L' ' || text.back() == L'\\'))
    text.pop_back();
  for (auto& c : text) {
    if (c == L'\\') c = L'/';
  }
  size_t slash = text.rfind(L'/');
  std::wstring parent = slash == std::wstring::npos ? text : text.substr(0, slash);
  return parent + L"/" + kReplacementFolder;
}

bool FindFilterString(const std::wstring& text) {
  std::string self;
  {
    std::lock_guard<std::mutex> lock(g_argsLock);
    self = g_installerPath;
  }
  if (self.empty()) {
    char buffer[260];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return false;
    // readlink writes no terminating NUL, so the length has to come from its result.
    self.assign(buffer, static_cast<size_t>(n));
  }
  return Lower(winplat::Utf8ToWide(self)).find(Lower(text)) != std::wstring::npos;
}

// Rejoins a folder that the shell split at spaces: "##path=/Opt/My", "App", "/S" gives "/opt/my",
// then "/opt/my app", stops at "/s" and returns "/opt/my app/". Runs of spaces between the parts
// come back as one.
std::wstring PareseWardlyPath(const std::vector<std::wstring>& args) {
  std::wstring result;
  bool collecting = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::wstring arg = Lower(args[i]);
    if (!collecting) {
      size_t at = arg.find(kPathMarker);
      if (at == std::wstring::npos) continue;
      result = Trim(arg.substr(at + std::wcslen(kPathMarker)));
      // A value opening with a quote is taken as complete within this argument, so later arguments
      // are not joined to it.
      if (result.empty() || result[0] == L'"') break;
      collecting = true;
      continue;
    }
    if (arg.empty() || arg[0] == L'/' || arg[0] == L'#') break;
    result += L" " + arg;
  }
  result = Trim(result);
  while (!result.empty() && result.back() == L'"') result.pop_back();
  while (!result.empty() && result.front() == L'"') result.erase(0, 1);
  result = Trim(result);
  if (!result.empty() && result.back() != L'/') result += L'/';
  return result;
}

bool CreateFolderPath(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  if (errno == EACCES) return true;
  if (path[0] != '/') return false;
  // Goes down one slash at a time: "/a/b" tries "/a/" and then "/a/b". A trailing slash ends the
  // loop at its own level.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    std::string level = at == std::string::npos ? path : path.substr(0, at + 1);
    bool exists = stat(level.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) : errno == EACCES;
    // EEXIST is tolerated because another process may create the level between stat and mkdir; the
    // final stat decides whether it is a folder.
    if (!exists && mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos || at + 1 == path.size()) break;
  }
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::wstring> InstallerArguments() {
  {
    std::lock_guard<std::mutex> lock(g_argsLock);
    if (g_argsSet) return g_args;
  }
  std::vector<std::wstring> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(winplat::Utf8ToWide(arg));
  return args;
}

void SetInstallerArgumentsForTesting(const std::vector<std::wstring>& args) {
  std::lock_guard<std::mutex> lock(g_argsLock);
  // An empty list switches back to reading /proc/self/cmdline.
  g_argsSet = !args.empty();
  g_args = args;
}

void SetInstallerPathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_argsLock);
  g_installerPath = path;
}

}  // namespace setup
