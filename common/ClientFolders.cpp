/*
 * Works out which folders on disk belong to the client for a given data folder, and tells where
 * another folder stands against them. ClientFoldersOf builds the list afresh from the environment
 * on each call, with the data folder first, and NearClientFolder walks it in that order, stopping
 * at the first folder that is not apart. Paths are compared as text first, so both sides must be
 * physical: the list's paths go through PhysicalFolderPath, and the caller's folder must already
 * be in that form.
 */
#include "common/ClientFolders.h"

#include <stdlib.h>
#include <string.h>

#include "common/SyncFolderList.h"
#include "platform/win/special_folders.h"

namespace VurUrar {

namespace {

const char kProduct[] = "/Zenvoro";
const char kInstances[] = "/Zenvoro/instances/";
const char kInstanceRun[] = "tavlen-";

// An absolute path from the environment, without a trailing '/'; empty when unset or relative
// (the base directory rules ignore a relative one).
std::string AbsoluteEnv(const char* name) {
  const char* v = getenv(name);
  if (!v || v[0] != '/') return std::string();
  std::string path = v;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The 12 hex digits of an instance's data folder ".../Zenvoro/instances/<id>/data", and the
// user's data home before them; false for the user's own data folder.
bool InstanceOf(const std::string& instance, std::string* id, std::string* userData) {
  const size_t at = instance.rfind(kInstances);
  if (at == std::string::npos) return false;
  const std::string rest = instance.substr(at + strlen(kInstances));
  // The rest must be 17 characters: 12 digits and "/data". The '/' at position 12 is no hex digit,
  // so the search stops at 12 for a good id and earlier for a bad one: "0123456789aB/data" stops
  // at 11.
  if (rest.size() != 12 + 5 || rest.compare(12, 5, "/data") != 0 ||
      rest.find_first_not_of("0123456789abcdef") < 12)
    return false;
  *id = rest.substr(0, 12);
  *userData = at == 0 ? std::string("/") : instance.substr(0, at);
  return true;
}

// Strictly inside: a folder is not under itself. The '/' test keeps "/a/bc" from counting as under
// "/a/b", and "/" needs its own case because it already ends in the separator.
bool Under(const std::string& path, const std::string& folder) {
  return folder == "/" ? path.size() > 1
                       : path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                             path[folder.size()] == '/';
}

}  // namespace

std::vector<ClientFolder> ClientFoldersOf(const std::string& instance) {
  std::vector<ClientFolder> folders;
  if (instance.empty()) return folders;
  // InstanceOf leaves its outputs alone when it returns false, so userData then stays the given
  // folder.
  std::string id, userData = instance;
  const bool isInstance = InstanceOf(instance, &id, &userData);
  auto add = [&folders](ClientFolderKind kind, const std::string& path) {
    if (!path.empty()) folders.push_back(ClientFolder{kind, PhysicalFolderPath(path)});
  };
  // Added first, and never with an empty path, so folders[0] below is the data folder. A home of
  // "/" is dropped to avoid "//Zenvoro".
  add(ClientFolderKind::kData, (userData == "/" ? std::string() : userData) + kProduct);
  const std::string drive = AbsoluteEnv("TAVLEN_DRIVE_FOLDER");
  if (!drive.empty() && !Under(PhysicalFolderPath(drive), folders[0].path))
    add(ClientFolderKind::kDrive, drive);
  std::string state = AbsoluteEnv("XDG_STATE_HOME");
  if (state.empty()) {
    const std::string home = winplat::HomeFolder();
    if (!home.empty()) state = home + "/.local/state";
  }
  if (!state.empty()) add(ClientFolderKind::kState, state + kProduct);
  // An instance's runtime base is the folder its controller made for it beside the user's
  // (daemon/ctl/CtlInstance.h): <base>/tavlen-<id>, <base> the user's XDG_RUNTIME_DIR or the
  // state home.
  std::string runtime = AbsoluteEnv("XDG_RUNTIME_DIR");
  // With id 0123456789ab, /run/user/1000/tavlen-0123456789ab is listed itself, then cut to its
  // parent, which gives /run/user/1000/tavlen below.
  if (isInstance && !runtime.empty() && NameOf(runtime) == kInstanceRun + id) {
    add(ClientFolderKind::kRuntime, runtime);
    runtime = ParentOf(runtime);
    // A parent equal to the state home is no runtime directory of the user's; clearing it selects
    // the tavlen-run fallback.
    if (!state.empty() && PhysicalFolderPath(runtime) == PhysicalFolderPath(state))
      runtime.clear();
  }
  if (!runtime.empty())
    add(ClientFolderKind::kRuntime, (runtime == "/" ? std::string() : runtime) + "/tavlen");
  else if (!state.empty())
    add(ClientFolderKind::kRuntime, state + "/tavlen-run");
  return folders;
}

FolderPlace NearClientFolder(const std::string& instance, const std::string& folder,
                             ClientFolder* own) {
  for (const ClientFolder& f : ClientFoldersOf(instance)) {
    // PlaceOfFolder is asked only when the text shows no relation.
    FolderPlace place = folder == f.path            ? FolderPlace::kSame
                        : Under(folder, f.path)     ? FolderPlace::kInside
                        : Under(f.path, folder)     ? FolderPlace::kHolds
                                                    : PlaceOfFolder(folder, f.path);
    if (place == FolderPlace::kApart) continue;
    *own = f;
    return place;
  }
  return FolderPlace::kApart;
}

std::string ClientFolderHolds(ClientFolderKind kind) {
  switch (kind) {
    case ClientFolderKind::kData:
      return "the client's data folder (its drive store TavlenDrive, settings, logs and "
             "instances)";
    case ClientFolderKind::kDrive: return "the client's drive store";
    case ClientFolderKind::kState: return "the client's state folder (the list of synced folders)";
    case ClientFolderKind::kRuntime: return "the client's runtime folder (its sockets and locks)";
  }
  return std::string();
}

}  // namespace VurUrar
