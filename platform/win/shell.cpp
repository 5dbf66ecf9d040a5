/*
 * Starts programs and opens items the Win32 way, choosing between running a file directly and
 * handing it to the desktop's opener. ShellExecuteW only fills in the structure; ShellExecuteExW
 * checks the verb, looks the file up on disk and then picks the route. The outcome is left in
 * hInstApp, where a value above 32 means success. Launches test addresses with the loose IsUrl,
 * not with the stricter IsWebAddress.
 */
#include "platform/win/shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/process.h"

namespace {

bool IsUrl(const std::string& s) {
  // Any scheme will do, not just web ones, but it needs at least one character: "://x" gives at ==
  // 0 and is refused.
  size_t at = s.find("://");
  if (at == std::string::npos || at == 0) return false;
  for (size_t i = 0; i < at; ++i) {
    char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '-' || c == '.'))
      return false;
  }
  return true;
}

// A handle of the opener: it ends by itself once it has handed the item over; its handle is
// closed (and the process reaped) by the process layer.
bool RunOpener(const std::string& target) {
  HANDLE h = winplat::SpawnProcess({winplat::OpenerProgram(), target});
  if (!h) return false;
  CloseHandle(h);
  return true;
}

}  // namespace

namespace winplat {

std::string OpenerProgram() {
  // A variable that is set but empty counts as unset.
  const char* env = std::getenv("TAVLEN_XDG_OPEN");
  return env && *env ? env : "xdg-open";
}

bool ShowItemsInFolder(const std::string& folder, const std::vector<std::string>&) {
  // The freedesktop opener has no way to select items: the folder is shown.
  return !folder.empty() && RunOpener(folder);
}

}  // namespace winplat

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (!info || !info->lpFile || !*info->lpFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Cleared before the remaining checks, so that a later failure does not leave an old handle for
  // the caller to read.
  info->hProcess = nullptr;
  std::wstring verb = info->lpVerb ? info->lpVerb : L"";
  if (!verb.empty() && verb != L"open" && verb != L"explore") {
    SetLastError(ERROR_NO_ASSOCIATION);
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(31));
    return FALSE;
  }
  std::string file = winplat::WideToUtf8(info->lpFile);
  std::string dir = info->lpDirectory ? winplat::WideToUtf8(info->lpDirectory) : std::string();
  struct stat st;
  bool exists = stat(file.c_str(), &st) == 0;
  // What is on disk comes first: only a name that stat cannot find has to look like a URL.
  if (!exists && !IsUrl(file)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(2));
    return FALSE;
  }
  HANDLE process = nullptr;
  // Folders usually carry execute bits too, so without the regular-file test they would be started
  // as programs instead of going to the opener.
  if (exists && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
    std::vector<std::string> argv{file};
    if (info->lpParameters)
      for (const std::wstring& a : winplat::CommandLineToArgs(info->lpParameters))
        argv.push_back(winplat::WideToUtf8(a));
    process = winplat::SpawnProcess(argv, dir);
    if (!process) {
      info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(2));
      return FALSE;
    }
  } else if (!RunOpener(file)) {
    SetLastError(ERROR_NO_ASSOCIATION);
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(31));
    return FALSE;
  }
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(33));
  // With the flag the caller owns the handle and must close it; otherwise it is closed here.
  if (process && (info->fMask & SEE_MASK_NOCLOSEPROCESS))
    info->hProcess = process;
  else if (process)
    CloseHandle(process);
  return TRUE;
}

HINSTANCE ShellExecuteW(void* hwnd, const wchar_t* verb, const wchar_t* file,
                        const wchar_t* parameters, const wchar_t* directory, int show) {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.hwnd = hwnd;
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = directory;
  info.nShow = show;
  // The result can be ignored because hInstApp tells it. It starts out null, so a missing file
  // name, refused before hInstApp is set, still reads as a failure.
  ShellExecuteExW(&info);
  return info.hInstApp;
}

namespace winplat {

bool IsWebAddress(const std::wstring& url) {
  for (const wchar_t* scheme : {L"https://", L"http://"}) {
    const size_t n = wcslen(scheme);
    if (url.size() <= n) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i)
      same = static_cast<wchar_t>(std::towlower(url[i])) == scheme[i];
    if (!same) continue;
    for (wchar_t c : url)
      if (c <= L' ' || c == 0x7F) return false;  // no blank or control inside an address
    return true;
  }
  return false;
}

}  // namespace winplat
