#pragma once
// The instance of a sync folder other than the default one: a data folder and a runtime folder of
// its own, so that a second folder runs a second daemon beside the first.
//
//   tavlenctl --instance /data/Photos launch signin start /data/Photos watch /data/Photos
//
// points XDG_DATA_HOME at ~/.local/share/Zenvoro/instances/<id>/data and XDG_RUNTIME_DIR at
// $XDG_RUNTIME_DIR/tavlen-<id> (else ~/.local/state/tavlen-<id>), makes both private when
// missing, and only then reads anything of its own.  <id> is the first 12 hex digits of the
// SHA-1 of the folder's physical path (PhysicalPath), the same as `printf '%s' FOLDER | sha1sum`
// for that path.  run-main-job.sh used to work this out with sha1sum and install: two more
// program starts on the way to the first synced file.
//
// The drive stays the user's: the instance's daemon uses $TAVLEN_DRIVE_FOLDER, else the user's
// ~/.local/share/Zenvoro/TavlenDrive (the desktop application's and the default folder's), not
// a new one inside the instance's data folder, so that the folders converge.
#include <functional>
#include <string>

namespace tavlenctl {

struct InstanceFolders {
  std::string instance;  // the instance's own folder, holding data/
  std::string data;      // its XDG_DATA_HOME
  std::string run;       // its XDG_RUNTIME_DIR: short, socket addresses hold 107 bytes
  std::string drive;     // the local drive service's folder, the user's (TAVLEN_DRIVE_FOLDER)
};

// The 12 hex digits that name FOLDER's instance.
std::string InstanceId(const std::string& folder);

// The physical path that FOLDER has, or will have once made: absolute, with its symbolic links,
// "." and ".." resolved as `cd -P` resolves them after `mkdir -p`, without a trailing '/'.  The
// main job names a folder before the controller makes it, and the instance is the same before
// and after.  The one the list of synced folders compares (common/SyncFolderList.h).
std::string PhysicalPath(const std::string& folder);

// FOLDER's instance from the environment variables that env returns (nullptr when unset):
// HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR (used when it names an existing folder),
// XDG_STATE_HOME, TAVLEN_DRIVE_FOLDER.  False when HOME is unset and a folder depends on it.
bool InstanceFoldersOf(const std::string& folder,
                       const std::function<const char*(const char*)>& env, InstanceFolders* out);

// Whether the data and runtime folders are both there already.
bool InstanceFoldersMade(const InstanceFolders& folders);

// Makes the data and runtime folders with their parents, the two themselves readable by the
// user alone (mode 0700, also when one of them already existed and the other did not).  False
// with errno set, and the folder that could not be made and why in *error, when one cannot be
// made.
bool MakeInstanceFolders(const InstanceFolders& folders, std::string* error = nullptr);

}  // namespace tavlenctl
