#pragma once
// The folders that the hang monitor and the probe share: the log folder and the records root
// under it.  Both hold memory images of the host, so what is created here is the user's alone
// (folders 0700).
//
//   log folder     $XDG_DATA_HOME/Zenvoro/Logs/ ($XDG_DATA_HOME defaults to ~/.local/share)
//   records root   <log folder>TavlenPerf/
//
// Folder paths end with '/'; both are empty when the user has no home (HOME set but empty or
// relative, or unset without an entry in the password database).
#include <string>

namespace perf {

std::string LogFolder();
std::string RecordsRoot();

// Creates path and every missing parent (mode 0700); true when path is a folder afterwards.
bool MakeFolders(const std::string& path);

}  // namespace perf
