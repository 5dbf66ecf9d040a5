#pragma once
// Special folders mapped onto the XDG base and user directories, and the runtime folder.
//
//   CSIDL_APPDATA, CSIDL_LOCAL_APPDATA   $XDG_DATA_HOME, default ~/.local/share
//   CSIDL_COMMON_APPDATA                 $TAVLEN_COMMON_APPDATA, default /var/lib
//   CSIDL_PROFILE                        $HOME (see HomeFolder)
//   CSIDL_PERSONAL, DESKTOP, MYPICTURES, MYMUSIC, MYVIDEO
//                                        the XDG user directories (user-dirs.dirs), default
//                                        ~/Documents, ~/Desktop, ~/Pictures, ~/Music, ~/Videos
//   CSIDL_INTERNET_CACHE                 $XDG_CACHE_HOME, default ~/.cache
//   CSIDL_STARTUP                        $XDG_CONFIG_HOME/autostart, default ~/.config/autostart
//   CSIDL_PROGRAM_FILES                  $TAVLEN_INSTALL_PREFIX, default /usr/local
//   CSIDL_SYSTEM, CSIDL_WINDOWS          /usr/bin, /usr
// Paths use '/', without a trailing separator.
#include <string>

#include "platform/win/win_types.h"

constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_PERSONAL = 0x0005;
constexpr int CSIDL_MYDOCUMENTS = 0x0005;
constexpr int CSIDL_STARTUP = 0x0007;
constexpr int CSIDL_MYMUSIC = 0x000D;
constexpr int CSIDL_MYVIDEO = 0x000E;
constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_INTERNET_CACHE = 0x0020;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_WINDOWS = 0x0024;
constexpr int CSIDL_SYSTEM = 0x0025;
constexpr int CSIDL_PROGRAM_FILES = 0x0026;
constexpr int CSIDL_MYPICTURES = 0x0027;
constexpr int CSIDL_PROFILE = 0x0028;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD MAX_PATH = 260;

// path receives at least MAX_PATH wide characters.  S_OK, E_INVALIDARG for an unknown folder,
// E_FAIL when it cannot be found (or, with CSIDL_FLAG_CREATE, created).
HRESULT SHGetFolderPathW(void* hwnd, int csidl, HANDLE token, DWORD flags, wchar_t* path);
BOOL SHGetSpecialFolderPathW(void* hwnd, wchar_t* path, int csidl, BOOL create);
// $TMPDIR or /tmp, with a trailing '/'; the result is the length, 0 on failure.
DWORD GetTempPathW(DWORD bufferLength, wchar_t* buffer);

namespace winplat {

// The folder as a UTF-8 path; empty for an unknown folder or when creating it failed.  The
// CSIDL_FLAG_CREATE bit in csidl or create=true creates it (mode 0700).  Without create the
// path is given whether or not it exists, empty only when the home is unknown.
std::string SpecialFolder(int csidl, bool create = false);
// The same, with why it is empty in *error ("cannot make the folder <path>: <reason>").  A caller
// never joins a name to an empty folder: that would name a path at the file system's root.
std::string SpecialFolder(int csidl, bool create, std::string* error);
// Makes path and each missing folder on the way to it, the user's alone (0700); folders that
// exist keep their modes.  False, with "cannot make the folder <level>: <reason>" in *error
// (the first level that could not be made; "a file of that name is in the way" when something
// that is not a folder has its name), when one cannot be made.
bool MakePrivateFolders(const std::string& path, std::string* error);
// The home folder: $HOME, or the user's entry in the password database when HOME is unset.
// A HOME that is set but empty or not an absolute path names no home: it is refused (never
// replaced by the entry), and so is every folder of the user's below, even one an XDG variable
// names, so that nothing is made at the file system's root or in the working folder.  Empty,
// with why in *error, when there is no home.
std::string HomeFolder();
std::string HomeFolder(std::string* error);
// For a program's start: when HOME names no home, says "<program>: cannot start: <why>" on
// standard error and answers true; the program then ends (status 1) before it makes anything.
bool RefuseUnusableHome(const char* program);
// The user's configuration folder: $XDG_CONFIG_HOME, default ~/.config (not created).
std::string ConfigFolder();
// The per-user runtime folder: $XDG_RUNTIME_DIR/tavlen, else <$XDG_STATE_HOME, default
// ~/.local/state>/tavlen-run; created with mode 0700 on first use.  A folder that exists but
// belongs to another user, or that others may enter, is refused (empty result), as is any
// while HOME names no home.
std::string RuntimeFolder();
// The same, with why it is empty in *error: the folder that could not be made and why, or why
// the one there is refused.
std::string RuntimeFolder(std::string* error);
// From now on this process's runtime folder is `folder`, in place of the one its environment
// names: a controller that reaches the running daemon of its instance, started with another
// XDG_RUNTIME_DIR.  It is checked at each use as the environment's is (a folder, not a link,
// the user's alone) and never made.  Empty: the environment's again.
void UseRuntimeFolder(const std::string& folder);

}  // namespace winplat
