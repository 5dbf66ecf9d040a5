#pragma once
// The overlay cache's one OS-facing file: change notification on database folders over inotify.
// A folder is watched with its whole subtree (every sub-folder gets a watch of its own), for
// writes, size changes, and files made, removed or renamed.
//
//   CDbFolderWatch watch;
//   watch.Arm(folders, 64);        // the first 64 folders that can be watched
//   if (watch.Wait(5000)) ...      // something changed under one of them
//   watch.Disarm();
//
// Interrupt, from any thread, ends the present wait and every later one at once (the owner is
// stopping); Wait without armed folders is then the owner's pause between looks.
#include <cstddef>
#include <string>
#include <vector>

namespace VurUrar {
namespace ShellExt {

class CDbFolderWatch {
 public:
  // Sub-folders beyond this many watches in one folder's tree are not watched.
  static constexpr size_t kMaxWatchesPerFolder = 256;

  CDbFolderWatch();
  ~CDbFolderWatch();
  CDbFolderWatch(const CDbFolderWatch&) = delete;
  CDbFolderWatch& operator=(const CDbFolderWatch&) = delete;

  // Watches the first `limit` folders that can be watched; folders that cannot are left out.
  // Answers the number of folders watched.
  size_t Arm(const std::vector<std::wstring>& folders, size_t limit);
  // True when a change was seen within timeoutMs; false on time-out, failure or interruption.
  // Without armed folders it waits the time out (or the interruption).
  bool Wait(int timeoutMs);
  void Disarm();
  // Any thread: the present and every later Wait return false at once.
  void Interrupt();

 private:
  bool WatchTree(const std::string& folder);

  int m_fd = -1;
  int m_wake = -1;  // eventfd, readable once interrupted
};

}  // namespace ShellExt
}  // namespace VurUrar
