#pragma once
// The probe's file-system calls on the records root.
#include <string>
#include <vector>

namespace perf {
namespace probe {

// Names of the folders in root that look like records (kRecordPattern), in name order.  Symbolic
// links are not folders here.
std::vector<std::string> ListRecordFolders(const std::string& root);

// Removes a file; true when it is gone afterwards.
bool RemoveFile(const std::string& path);

// Removes a folder with everything in it, without following symbolic links inside; true when
// the folder itself was removed.  An empty path fails.
bool DeleteDirectory(const std::string& path);

}  // namespace probe
}  // namespace perf
