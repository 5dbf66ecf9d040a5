#include "perf/record/PerfFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace perf {

namespace {

std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  struct passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// The application data folder, as the rest of the system finds it.
std::string DataFolder() {
  const char* data = getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return data;
  return HomeFolder() + "/.local/share";
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string LogFolder() {
  std::string folder = DataFolder();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + "Zenvoro/Logs/";
}

std::string RecordsRoot() { return LogFolder() + "TavlenPerf/"; }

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
