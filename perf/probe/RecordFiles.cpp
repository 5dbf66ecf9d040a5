/*
 * Lists the record folders under a root in name order and deletes files or whole folders.
 */
#include "perf/probe/RecordFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "perf/record/HangRecord.h"

namespace perf {
namespace probe {

std::vector<std::string> ListRecordFolders(const std::string& root) {
  std::vector<std::string> names;
  DIR* d = opendir(root.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!MatchesRecordPattern(name)) continue;
    struct stat st;
    // lstat does not follow links, so a link to a folder is not listed.
    if (lstat((root + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A file already gone counts as removed.
bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

bool DeleteDirectory(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  // With an error code, failures are reported there instead of thrown; a missing path is no error,
  // so it also gives true.
  std::filesystem::remove_all(std::filesystem::path(path), error);
  struct stat st;
  return !error && lstat(path.c_str(), &st) != 0;
}

}  // namespace probe
}  // namespace perf
