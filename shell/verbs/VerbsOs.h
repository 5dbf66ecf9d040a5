#pragma once
// The context menu's one OS-facing file: the process list, the configuration centre's shared
// block, the daemon's share socket and the copy into the sync folder.
#include <functional>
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
// What to do with an item whose name is taken in the sync folder, as the file manager asks:
// replace it (a folder: merge, asking again for what clashes inside), keep both (the copy gets
// "name (2).ext"), or skip it.
enum class Clash { kReplace, kKeepBoth, kSkip };
// Asked with the existing item's path and whether it is a folder (on the copy's thread).
typedef std::function<Clash(const std::wstring& existing, bool folder)> ClashQuestion;
// The host's question for StartCopy; without one, both items are always kept.
void SetClashQuestion(ClashQuestion question);
// A host's answer (TavlenClashAnswer of ShellExtApi.h) as the copy's action; unknown: keep both.
Clash ClashFromAnswer(int answer);
// Copies the items (files and folder trees) into the folder on a thread of its own, then asks
// the file manager to show the copies.  The thread is joined when the library unloads.
void StartCopy(const std::wstring& targetFolder, const std::vector<std::wstring>& sources);
// Copies now; the copies' paths (skipped items left out), or empty when any item failed.  No
// question: nothing is replaced, both are kept.
std::vector<std::wstring> CopyInto(const std::wstring& targetFolder,
                                   const std::vector<std::wstring>& sources,
                                   const ClashQuestion& ask = nullptr);

}  // namespace ShellExt
}  // namespace VurUrar
