/*
 * Works out where the user's folders are from HOME, the XDG variables, user-dirs.dirs and the
 * password database, and makes them private on request. SpecialFolder picks a source by folder
 * number, and the Win32 functions SHGetFolderPathW and SHGetSpecialFolderPathW wrap it. An empty
 * string means failure throughout, with the reason put in an optional error string, so callers
 * must test for empty before adding a name. RuntimeFolder is stricter than the rest: it also
 * checks type, owner and mode at each call. The only state kept is the joined runtime folder,
 * guarded by a mutex.
 */
#include "platform/win/special_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <mutex>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"

namespace winplat {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The root "/" keeps its slash; otherwise it would turn into the empty string, which means failure
// here.
std::string StripSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

void Say(std::string* error, const std::string& text) {
  // A null error means the caller does not want the reason.
  if (error) *error = text;
}

// Why HOME, when it is set, names no home folder; empty when it is unset or names one.
std::string UnusableHomeReason() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '/') return std::string();
  if (home[0] == '\0') return "HOME is empty: it names no home folder";
  return "HOME is \"" + std::string(home) + "\", not an absolute path: it names no home folder";
}

// An absolute path from an XDG variable, else home + fallback.  Nothing of the user's while HOME
// names no home: the variable alone would not make such an environment sound.
std::string XdgBase(const char* var, const char* fallback, std::string* error) {
  const std::string unusable = UnusableHomeReason();
  if (!unusable.empty()) {
    Say(error, unusable);
    return std::string();
  }
  std::string v = Env(var);
  // A relative value is ignored just like an unset one, and the default below the home is used.
  if (!v.empty() && v[0] == '/') return StripSlash(v);
  std::string home = HomeFolder(error);
  if (home.empty()) return std::string();
  return home + "/" + fallback;
}

// A user directory from user-dirs.dirs (XDG_<NAME>_DIR="$HOME/..."), else home + fallback.
std::string UserDir(const char* name, const char* fallback, std::string* error) {
  // The home is needed even if the file names an absolute folder, so an unknown home fails here
  // before anything is read.
  std::string home = HomeFolder(error);
  if (home.empty()) return std::string();
  // The home is known by now, so XdgBase gives a path and its error can be dropped. If the file is
  // missing, the loop does not run and the fallback is used.
  std::ifstream f(XdgBase("XDG_CONFIG_HOME", ".config", nullptr) + "/user-dirs.dirs");
  std::string key = std::string("XDG_") + name + "_DIR=";
  std::string line;
  while (std::getline(f, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // With home /home/a, the value "$HOME/Songs/" loses its quotes, becomes /home/a/Songs/ and is
    // returned as /home/a/Songs. A value that is still not absolute is passed over and the search
    // goes on.
    if (v.compare(0, 5, "$HOME") == 0) v = home + v.substr(5);
    if (!v.empty() && v[0] == '/') return StripSlash(v);
  }
  return home + "/" + fallback;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a person reads when a folder cannot be made: its path and why.
std::string CannotMake(const std::string& path, int error) {
  struct stat st;
  // ENOTDIR alone may mean that a parent is not a folder. Only when the path itself is found is
  // the blame put on that name; otherwise the system's own text is given.
  const bool inTheWay = error == EEXIST || (error == ENOTDIR && ::lstat(path.c_str(), &st) == 0);
  return "cannot make the folder " + path + ": " +
         (inTheWay ? std::string("a file of that name is in the way") : std::strerror(error));
}

// Why a folder below the home has no path: the home is unknown.
const char kNoHome[] = "the home folder is unknown: HOME is not set and the user has no entry";

}  // namespace

bool MakePrivateFolders(const std::string& path, std::string* error) {
  if (path.empty()) {
    Say(error, "cannot make a folder without a name");
    // errno is set on failure as well as the text, for callers that look at the code.
    errno = ENOENT;
    return false;
  }
  if (IsFolder(path)) return true;
  // Level by level from the top, so that each missing one is made private, not only the last.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    // In the last round end is npos and the level is the whole path: "/a/b" gives "/a", then
    // "/a/b".
    const std::string level = path.substr(0, end);
    // A level that ends in a slash comes from a doubled or trailing one, as "/a/" does in "/a//b",
    // and was already made in the round before.
    if (level.back() != '/' && ::mkdir(level.c_str(), 0700) != 0) {
      // Saved at once, because the stat in IsFolder and the building of the message may change
      // errno.
      const int e = errno;
      // EEXIST is fine when a folder is there, also when another process made it a moment ago.
      if (e != EEXIST || !IsFolder(level)) {
        Say(error, CannotMake(level, e));
        errno = e;
        return false;
      }
    }
    if (end == std::string::npos) return true;
  }
}

std::string HomeFolder() { return HomeFolder(nullptr); }

std::string HomeFolder(std::string* error) {
  // A HOME that is set decides alone: a bad value ends the search here, and the password database
  // is asked only when HOME is unset.
  if (const char* home = std::getenv("HOME")) {
    if (home[0] == '/') return StripSlash(home);
    Say(error, UnusableHomeReason());
    return std::string();
  }
  struct passwd pw;
  struct passwd* res = nullptr;
  // The strings in pw point into this buffer, so the folder is copied into a std::string before
  // returning.
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir &&
      res->pw_dir[0] == '/')
    return StripSlash(res->pw_dir);
  Say(error, kNoHome);
  return std::string();
}

bool RefuseUnusableHome(const char* program) {
  // An unset HOME passes this test, even if the password database then turns out to have no entry.
  const std::string why = UnusableHomeReason();
  if (why.empty()) return false;
  std::fprintf(stderr, "%s: cannot start: %s\n", program, why.c_str());
  return true;
}

std::string ConfigFolder() { return XdgBase("XDG_CONFIG_HOME", ".config", nullptr); }

std::string SpecialFolder(int csidl, bool create) { return SpecialFolder(csidl, create, nullptr); }

std::string SpecialFolder(int csidl, bool create, std::string* error) {
  // Either way of asking is enough; the flag can turn creation on, but its absence does not turn
  // it off.
  if (csidl & CSIDL_FLAG_CREATE) create = true;
  std::string p, why;
  // The low byte is the folder number, the flag lies above it: 0x801A is CSIDL_APPDATA with
  // creation.
  switch (csidl & 0xFF) {
    case CSIDL_APPDATA:
    case CSIDL_LOCAL_APPDATA: p = XdgBase("XDG_DATA_HOME", ".local/share", &why); break;
    case CSIDL_COMMON_APPDATA: {
      std::string v = Env("TAVLEN_COMMON_APPDATA");
      // This folder belongs to the machine, not the user, so it is found even when the home is
      // not.
      p = !v.empty() && v[0] == '/' ? StripSlash(v) : std::string("/var/lib");
      break;
    }
    case CSIDL_PROFILE: p = HomeFolder(&why); break;
    case CSIDL_PERSONAL: p = UserDir("DOCUMENTS", "Documents", &why); break;
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: p = UserDir("DESKTOP", "Desktop", &why); break;
    case CSIDL_MYPICTURES: p = UserDir("PICTURES", "Pictures", &why); break;
    case CSIDL_MYMUSIC: p = UserDir("MUSIC", "Music", &why); break;
    case CSIDL_MYVIDEO: p = UserDir("VIDEOS", "Videos", &why); break;
    case CSIDL_INTERNET_CACHE: p = XdgBase("XDG_CACHE_HOME", ".cache", &why); break;
    case CSIDL_STARTUP: {
      std::string c = XdgBase("XDG_CONFIG_HOME", ".config", &why);
      // An empty base must stay empty, or the result would be "/autostart" at the root.
      p = c.empty() ? c : c + "/autostart";
      break;
    }
    case CSIDL_PROGRAM_FILES: {
      std::string v = Env("TAVLEN_INSTALL_PREFIX");
      p = !v.empty() && v[0] == '/' ? StripSlash(v) : std::string("/usr/local");
      break;
    }
    case CSIDL_SYSTEM: p = "/usr/bin"; break;
    case CSIDL_WINDOWS: p = "/usr"; break;
    default:
      Say(error, "no such special folder: " + std::to_string(csidl & 0xFF));
      return std::string();
  }
  // Only the kinds that depend on the home can end up empty here, and those have filled in why.
  if (p.empty()) {
    Say(error, why);
    return p;
  }
  if (create && !MakePrivateFolders(p, error)) return std::string();
  return p;
}

namespace {

// Allocated once and not freed, so that the lock and the folder can still be used by code running
// while the process exits.
std::mutex& JoinedLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Hold JoinedLock while using the reference.
std::string& Joined() {
  static std::string* folder = new std::string;
  return *folder;
}

}  // namespace

void UseRuntimeFolder(const std::string& folder) {
  std::lock_guard<std::mutex> g(JoinedLock());
  // An empty folder stays empty through StripSlash, and RuntimeFolder reads that as not joined.
  Joined() = StripSlash(folder);
}

std::string RuntimeFolder() { return RuntimeFolder(nullptr); }

std::string RuntimeFolder(std::string* error) {
  // Comes before the joined folder is looked at, so a bad HOME refuses that one too.
  const std::string unusable = UnusableHomeReason();
  if (!unusable.empty()) {
    Say(error, unusable);
    return std::string();
  }
  std::string base = Env("XDG_RUNTIME_DIR");
  std::string dir;
  {
    // Only the copy is made under the lock; the file system calls below run without it.
    std::lock_guard<std::mutex> g(JoinedLock());
    dir = Joined();
  }
  // A joined folder is another process's: checked below, never made here.
  const bool joined = !dir.empty();
  if (!joined && !base.empty() && base[0] == '/') {
    dir = StripSlash(base) + "/tavlen";
  } else if (!joined) {
    // Without a runtime folder of the session, a folder under the user's own home: a fixed
    // name in the shared /tmp could be taken first by anyone.
    std::string state = XdgBase("XDG_STATE_HOME", ".local/state", error);
    if (state.empty()) return std::string();
    // The state folder may be missing and is made with its parents. In the other branch only the
    // last level is made, so a missing XDG_RUNTIME_DIR is an error.
    if (!MakePrivateFolders(state, error)) return std::string();
    dir = state + "/tavlen-run";
  }
  // EEXIST is not yet a success: the checks below decide whether what is there can be used.
  if (!joined && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    Say(error, CannotMake(dir, errno));
    return std::string();
  }
  struct stat st;
  // lstat does not follow links, so a link is refused even if it leads to a folder of the user's
  // own.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Say(error, joined ? "the runtime folder " + dir + " is no longer a folder" : CannotMake(dir, EEXIST));
    return std::string();
  }
  if (st.st_uid != getuid()) {
    Say(error, "the runtime folder " + dir + " belongs to another user (uid " +
                   std::to_string(st.st_uid) + ")");
    return std::string();
  }
  // Any bit for group or others is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Say(error, "others may enter the runtime folder " + dir + " (mode " + mode +
                   "): it must be the user's alone (0700)");
    return std::string();
  }
  return dir;
}

}  // namespace winplat

HRESULT SHGetFolderPathW(void*, int csidl, HANDLE, DWORD, wchar_t* path) {
  if (path == nullptr) return E_INVALIDARG;
  // Emptied first, so that every failure below leaves an empty string in the caller's buffer.
  path[0] = 0;
  int kind = csidl & 0xFF;
  std::string p = winplat::SpecialFolder(kind, (csidl & CSIDL_FLAG_CREATE) != 0);
  // Asks again without creating: if a path comes back now, the folder is known and only making it
  // failed, which is E_FAIL.
  if (p.empty()) return winplat::SpecialFolder(kind, false).empty() ? E_INVALIDARG : E_FAIL;
  std::wstring w = winplat::Utf8ToWide(p);
  // The buffer holds MAX_PATH characters with the terminator, so at most 259 fit.
  if (w.size() >= MAX_PATH) return E_FAIL;
  std::wcscpy(path, w.c_str());
  return S_OK;
}

BOOL SHGetSpecialFolderPathW(void* hwnd, wchar_t* path, int csidl, BOOL create) {
  return SHGetFolderPathW(hwnd, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, path) == S_OK;
}

DWORD GetTempPathW(DWORD bufferLength, wchar_t* buffer) {
  const char* t = std::getenv("TMPDIR");
  std::string p = t != nullptr && t[0] == '/' ? std::string(t) : std::string("/tmp");
  // p has at least one character in both cases, so back() is valid.
  if (p.back() != '/') p.push_back('/');
  std::wstring w = winplat::Utf8ToWide(p);
  // When the buffer is too small, the result is the size needed with the terminator; on success it
  // is the length without it. For "/tmp/" a buffer of 5 gives 6 and copies nothing, a buffer of 6
  // gives 5.
  if (buffer == nullptr || bufferLength <= w.size()) return static_cast<DWORD>(w.size() + 1);
  std::wcscpy(buffer, w.c_str());
  return static_cast<DWORD>(w.size());
}
