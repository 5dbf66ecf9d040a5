#include "daemon/ctl/CtlInstance.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "base/DiskUtilFile.h"
#include "common/SyncFolderList.h"
#include "platform/win/special_folders.h"

namespace tavlenctl {

namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: every folder made on the way private (the program's own folders, or the user's
// ~/.local that a new account's home lacks), as the folder itself; the folder is made private
// even when it is there.
bool MakePrivateFolder(const std::string& path, std::string* error) {
  if (!winplat::MakePrivateFolders(path, error)) return false;
  if (chmod(path.c_str(), 0700) == 0) return true;
  const int e = errno;
  if (error) *error = "cannot make the folder " + path + " private: " + strerror(e);
  errno = e;
  return false;
}

}  // namespace

std::string InstanceId(const std::string& folder) { return VurUrar::InstanceIdOf(folder); }

std::string PhysicalPath(const std::string& folder) {
  return VurUrar::PhysicalFolderPath(folder);
}

bool InstanceFoldersOf(const std::string& folder,
                       const std::function<const char*(const char*)>& env, InstanceFolders* out) {
  const auto value = [&env](const char* name) {
    const char* v = env(name);
    return std::string(v ? v : "");
  };
  const std::string home = value("HOME");
  const std::string id = InstanceId(folder);
  std::string dataHome = value("XDG_DATA_HOME");
  if (dataHome.empty()) {
    if (home.empty()) return false;
    dataHome = home + "/.local/share";
  }
  out->instance = dataHome + "/Zenvoro/instances/" + id;
  out->data = out->instance + "/data";
  // Where the drive service would be without the instance: the instance moves the data home.
  out->drive = value("TAVLEN_DRIVE_FOLDER");
  if (out->drive.empty())
    out->drive = dataHome + "/" +
                 VurUrar::DiskUtil::ProductFolderName(VurUrar::DiskUtil::kProductDriveFolder);
  const std::string runtime = value("XDG_RUNTIME_DIR");
  if (IsFolder(runtime)) {
    out->run = runtime + "/tavlen-" + id;
    return true;
  }
  std::string state = value("XDG_STATE_HOME");
  if (state.empty()) {
    if (home.empty()) return false;
    state = home + "/.local/state";
  }
  out->run = state + "/tavlen-" + id;
  return true;
}

bool InstanceFoldersMade(const InstanceFolders& folders) {
  return IsFolder(folders.data) && IsFolder(folders.run);
}

bool MakeInstanceFolders(const InstanceFolders& folders, std::string* error) {
  if (InstanceFoldersMade(folders)) return true;
  return MakePrivateFolder(folders.data, error) && MakePrivateFolder(folders.run, error);
}

}  // namespace tavlenctl
