#pragma once
// The context menu's one OS-facing file: the process list, the configuration centre's shared
// block, the daemon's share socket and the copy into the sync folder.
#include <string>
#include <vector>

namespace VurUrar {
namespace ShellExt {

// A running process's image name, lower-cased, contains "tavlen".
bool IsClientRunning();
// The sync folder from the shared block (up to its first zero character, at most 259
// characters); empty when the block is absent.
std::wstring ReadSyncFolder();
// The share socket's path in the runtime folder.
std::string ShareSocketPath();
// Sends the path as one UTF-16LE message without a terminator; connecting waits at most
// timeoutMs.  False when nothing was sent (the caller does not report it).
bool SendShareRequest(const std::string& socketPath, const std::wstring& path, int timeoutMs);
// True when the path names an existing item that is not a folder.
bool IsFilePath(const std::wstring& path);
// Copies the items (files and folder trees) into the folder on a thread of its own, then asks
// the file manager to show the copies.  The thread is joined when the library unloads.
void StartCopy(const std::wstring& targetFolder, const std::vector<std::wstring>& sources);
// Copies now; the copies' paths, or empty when any item failed.
std::vector<std::wstring> CopyInto(const std::wstring& targetFolder,
                                   const std::vector<std::wstring>& sources);

}  // namespace ShellExt
}  // namespace VurUrar
