#pragma once
// Shell launches: a program is started with posix_spawn and an argument vector (its parameters
// split by the Win32 command-line rules, never through a shell); a document, folder or URL is
// handed to the desktop's opener ("xdg-open", or the program named by $TAVLEN_XDG_OPEN).
#include <string>
#include <vector>

#include "platform/win/win_types.h"

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_SHOW = 5;
constexpr ULONG SEE_MASK_DEFAULT = 0x00000000;
constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

struct SHELLEXECUTEINFOW {
  DWORD cbSize;
  ULONG fMask;
  void* hwnd;
  const wchar_t* lpVerb;
  const wchar_t* lpFile;
  const wchar_t* lpParameters;
  const wchar_t* lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  const wchar_t* lpClass;
  void* hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
};

// Verb null, "open" or "explore".  With SEE_MASK_NOCLOSEPROCESS, hProcess receives the handle
// of the started program (null when a document was handed to the opener).
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);
// Greater than 32 on success.
HINSTANCE ShellExecuteW(void* hwnd, const wchar_t* verb, const wchar_t* file,
                        const wchar_t* parameters, const wchar_t* directory, int show);

namespace winplat {

// The program that opens documents, folders and URLs.
std::string OpenerProgram();
// Opens folder in the file manager to show the given items (paths inside it); the opener is
// given the folder.  False when it could not be started.
bool ShowItemsInFolder(const std::string& folder, const std::vector<std::string>& items);
// An http or https address (scheme in any case) with something after the scheme and no blank or
// control character in it: the only kind of address handed on to the browser.
bool IsWebAddress(const std::wstring& url);

}  // namespace winplat
