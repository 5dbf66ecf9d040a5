#include "perf/record/PerfFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace perf {

namespace {

// The application data folder, as the rest of the system finds it: $XDG_DATA_HOME, else
// ~/.local/share with the user's entry as the home when HOME is unset.  Empty without a home,
// and while HOME is set but empty or relative: it names no home, and records made from it
// would land at the file system's root or in the working folder.
std::string DataFolder() {
  const char* home = getenv("HOME");
  if (home && home[0] != '/') return std::string();
  const char* data = getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return data;
  if (home) return std::string(home) + "/.local/share";
  struct passwd* pw = getpwuid(getuid());
  if (pw && pw->pw_dir && pw->pw_dir[0] == '/') return std::string(pw->pw_dir) + "/.local/share";
  return std::string();
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string LogFolder() {
  std::string folder = DataFolder();
  if (folder.empty()) return folder;
  if (folder.back() != '/') folder += '/';
  return folder + "Zenvoro/Logs/";
}

std::string RecordsRoot() {
  const std::string logs = LogFolder();
  return logs.empty() ? logs : logs + "TavlenPerf/";
}

bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos || slash + 1 >= path.size()) break;
  }
  return IsFolder(path);
}

}  // namespace perf
