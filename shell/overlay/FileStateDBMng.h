#pragma once
// CFileStateDBMng: the per-process cache behind the overlay answers.  For every sync folder of
// the user's registry it keeps a map from the item's relative path (lower case, as the engine
// stores it) to its overlay state (0 none, 1 syncing, 2 complete, 4 error), read straight from
// the engine's state databases of the folder through CPathStateDB.  No other process is asked.
//
// The cache lives only inside the file manager: the first overlay object made there creates it
// (InitFileStateDBMng) and it lives until the process ends; its threads end at the process's
// exit, before the statics they use are destroyed (Shutdown).  Its own thread polls once a second
// and rereads a folder's databases only when a record is new or the watcher thread saw a change
// in a database folder.  Items whose state changed are announced to the host (the change
// callback), by one process of the session only: the holder of the notifier lock.
//
//   InitFileStateDBMng();
//   int state = CFileStateDBMng::GetSingleton().GetFileState(L"/home/me/sync/a.txt");
//
// Threads: GetFileState on any thread (shared lock on the published list); the working list,
// its maps and m_bNeedReadStatus on the manager's thread only; needRefresh set by the watcher.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include "base/Thread.h"
#include "common/Singleton.h"
#include "platform/win/win_types.h"

namespace VurUrar {
class CPathStateDB;
namespace ShellExt {

class CDbFolderWatch;

// The overlay states.
enum OverlayState { kStateNone = 0, kStateSyncing = 1, kStateComplete = 2, kStateError = 4 };

class CFileStateDBMng : public CThreadDefault, public Singleton<CFileStateDBMng> {
 public:
  struct SyncDirInfo {
    std::map<std::wstring, int> mapChangedState;  // still to announce: path -> state
    std::map<std::wstring, int> mapPathState;     // relative path -> overlay state
    std::wstring strDBPath;                       // database folder, lower case
    std::wstring strSyncPath;                     // sync folder, lower case
    std::wstring strDBFolder;                     // database folder as read (the file system
                                                  // tells case apart)
  };

  // What the cache reads and calls.  An empty enumSyncPaths reads the user's registry; the
  // process's cache announces to the host's change callback, 20 ms apart.
  struct Hooks {
    std::function<int(std::vector<std::wstring>& dbFolders, std::vector<std::wstring>& syncFolders)>
        enumSyncPaths;
    std::function<void(const std::wstring& path)> announce;
    int announceSpacingMs = 20;
    std::wstring notifierName;
  };

  static constexpr int kPollMs = 1000;
  static constexpr int kWatchWaitMs = 5000;
  static constexpr size_t kMaxWatched = 64;
  static constexpr size_t kLookupChars = 1024;
  static const wchar_t kNotifierName[];

  // The process's cache: starts the manager's thread, the watcher thread and the first poll.
  CFileStateDBMng();
  // A cache whose polls the caller runs (PollOnce); no thread is started.
  explicit CFileStateDBMng(Hooks hooks);
  ~CFileStateDBMng() override;

  // The overlay state of a path (any letter case); 0 when the cache knows nothing of it, for a
  // path that does not exist, and for a sync folder itself.  Any thread.
  int GetFileState(std::wstring path);

  // One poll: the registry's folders, their databases when a flag is set, publication and
  // the announcements.
  void PollOnce();
  // What the watcher does when a database folder changed.
  void MarkChanged() { needRefresh.store(true); }
  bool IsNotifierProcess();
  // Ends the watcher's, the manager's and the log's threads, cutting an announcement batch
  // short; lookups go on answering from the published records.  Any thread but those; again
  // does nothing.
  void Shutdown();
  // The database folders the watcher watches (the published records', in order).
  std::vector<std::wstring> WatchedFolders();

  // "a/b/.kalder/acct/.kalder/" -> "acct"; empty with fewer than three slashes.
  static std::wstring GetAccountKey(const std::wstring& dbFolder);

 private:
  class GetItemStatusTask;
  class WatchFileChangedTask;
  class InitDiskLogTask;

  void Start();
  std::shared_ptr<SyncDirInfo> FindSyncDirInfo(const std::wstring& dbFolder);
  // Opens, reads and closes one folder's databases; true when it was read.
  bool ReadFolder(SyncDirInfo& info, bool refresh);
  void Publish();
  void Announce();
  CPathStateDB& StateDB();

  HANDLE m_hNotifierMutex = nullptr;
  std::vector<SyncDirInfo> m_vecSyncDirInfo;
  std::atomic<bool> needRefresh{false};
  std::atomic<bool> m_stopping{false};

  Hooks m_hooks;
  bool m_bNeedReadStatus = false;
  std::vector<std::shared_ptr<SyncDirInfo>> m_vecWorking;
  mutable boost::shared_mutex m_mutexSyncDirs;
  std::unique_ptr<CPathStateDB> m_ownStateDB;
  std::unique_ptr<CDbFolderWatch> m_watch;  // the watcher thread's; Interrupt from any thread
  std::unique_ptr<CThreadDefault> m_watcher;
  std::unique_ptr<CThreadDefault> m_logThread;
};

// Makes the process's cache once (serialised); the overlay objects call it in the host.
void InitFileStateDBMng();

// The host's change callback (null: none).
void SetChangeNotify(void (*fn)(const wchar_t* path, void* context), void* context);
void NotifyChange(const std::wstring& path);

}  // namespace ShellExt
}  // namespace VurUrar
