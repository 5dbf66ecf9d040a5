#include "shell/overlay/FileStateDBMng.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <thread>

#include "base/DiskUtilPath.h"
#include "base/DiskUtilString.h"
#include "common/DiskLog.h"
#include "common/PathStateDb.h"
#include "common/SyncPathRegistry.h"
#include "platform/win/error_codes.h"
#include "platform/win/named_sync.h"
#include "shell/overlay/DbFolderWatch.h"

namespace VurUrar {
namespace ShellExt {

const wchar_t CFileStateDBMng::kNotifierName[] = L"F4F2FD3B-B88C-4EE2-9B09-7E48D06A5C58";

namespace {

const wchar_t kTag[] = L"TavlenOverlay";

std::mutex g_csFileStateDBMng;
CFileStateDBMng* g_processCache = nullptr;  // InitFileStateDBMng's, never destroyed

void EndProcessCacheThreads() { g_processCache->Shutdown(); }

// The registry's sync folders are lower-cased this way; paths asked about are too.
std::wstring LowerWide(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// The engine's keys are lower-cased in A to Z only.
std::wstring LowerAscii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  }
  return text;
}

std::wstring StripTrailingSlashes(std::wstring text) {
  while (text.size() > 1 && text.back() == L'/') text.pop_back();
  return text;
}

bool PathExists(const std::wstring& path) {
  std::string narrow;
  DiskUtil::WCharToMByte(path, narrow);
  struct stat st;
  return lstat(narrow.c_str(), &st) == 0;
}

// The sync folder as the file system spells it: the registry gives it lower-cased, but the
// database folder, which begins with it, keeps its letters; the host needs the real path.
std::wstring SpelledSyncFolder(const CFileStateDBMng::SyncDirInfo& info) {
  const std::wstring& lower = info.strSyncPath;
  if (info.strDBFolder.size() > lower.size() &&
      LowerWide(info.strDBFolder.substr(0, lower.size())) == lower)
    return info.strDBFolder.substr(0, lower.size());
  return lower;
}

}  // namespace

// The poll, on the manager's thread; it posts its successor.
class CFileStateDBMng::GetItemStatusTask : public CTask {
 public:
  explicit GetItemStatusTask(CFileStateDBMng* owner) : m_owner(owner) {}
  void Run() override {
    m_owner->PollOnce();
    if (m_owner->m_stopping.load()) return;
    if (std::shared_ptr<CMessageLoop> loop = m_owner->GetMsgLoop())
      loop->PostTask(new GetItemStatusTask(m_owner), kPollMs);
  }

 private:
  CFileStateDBMng* m_owner;
};

// The watcher: one task that waits on the database folders until the manager stops.
// A write raises an event only while a watch is in place: the watch stays between waits, and
// once it is (re)armed the folders are read again, so that a write made before (a state put
// just after the first read of a new folder, or after the change that led to the re-arming)
// is not left unread until the next one.
class CFileStateDBMng::WatchFileChangedTask : public CTask {
 public:
  explicit WatchFileChangedTask(CFileStateDBMng* owner) : m_owner(owner) {}
  void Run() override {
    CDbFolderWatch& watch = *m_owner->m_watch;
    std::vector<std::wstring> armed;
    bool rearm = true;
    while (!m_owner->m_stopping.load()) {
      std::vector<std::wstring> folders = m_owner->WatchedFolders();
      if (rearm || folders != armed) {
        if (watch.Arm(folders, kMaxWatched) == 0) {
          watch.Disarm();
          rearm = true;
          watch.Wait(kPollMs);  // nothing to watch: look again in a second
          continue;
        }
        armed.swap(folders);
        rearm = false;
        m_owner->MarkChanged();
      }
      // After a change the watch is made again: a folder made since gets its own.
      if (watch.Wait(kWatchWaitMs)) {
        m_owner->MarkChanged();
        rearm = true;
      }
    }
  }

 private:
  CFileStateDBMng* m_owner;
};

class CFileStateDBMng::InitDiskLogTask : public CTask {
 public:
  explicit InitDiskLogTask(CFileStateDBMng* owner) : m_owner(owner) {}
  void Run() override {
    m_owner->m_logThread.reset(new CThreadDefault(std::string()));
    m_owner->m_logThread->StartThread();
    std::shared_ptr<CMessageLoop> log = m_owner->m_logThread->GetMsgLoop();
    std::shared_ptr<CMessageLoop> report = m_owner->GetMsgLoop();
    CDiskLog::InitDiskLog(log.get(), report.get(), true);
  }

 private:
  CFileStateDBMng* m_owner;
};

CFileStateDBMng::CFileStateDBMng() : CThreadDefault(std::string()) {
  m_hooks.announce = &NotifyChange;
  m_hooks.notifierName = kNotifierName;
  Start();
}

CFileStateDBMng::CFileStateDBMng(Hooks hooks)
    : CThreadDefault(std::string()), m_hooks(std::move(hooks)) {
  if (m_hooks.notifierName.empty()) m_hooks.notifierName = kNotifierName;
}

CFileStateDBMng::~CFileStateDBMng() {
  // Only tests end a cache: the one of the file manager lives as long as its process.
  Shutdown();
  if (m_hNotifierMutex) CloseHandle(m_hNotifierMutex);
}

void CFileStateDBMng::Shutdown() {
  m_stopping.store(true);
  if (m_watcher) {
    m_watch->Interrupt();
    m_watcher->StopThread();
  }
  StopThread();  // after the poll under way, whose batch stops at the next item
  // The log thread last: the manager's thread logged until it ended.  It was made there.
  if (m_logThread) m_logThread->StopThread();
}

void CFileStateDBMng::Start() {
  StartThread();
  m_watch.reset(new CDbFolderWatch);
  m_watcher.reset(new CThreadDefault(std::string()));
  m_watcher->StartThread();
  m_watcher->GetMsgLoop()->PostTask(new WatchFileChangedTask(this), 0);
  std::shared_ptr<CMessageLoop> loop = GetMsgLoop();
  loop->PostTask(new InitDiskLogTask(this), 0);
  loop->PostTask(new GetItemStatusTask(this), kPollMs);
}

CPathStateDB& CFileStateDBMng::StateDB() {
  if (CPathStateDB* shared = CPathStateDB::GetSingletonPtr()) return *shared;
  m_ownStateDB.reset(new CPathStateDB);
  return *m_ownStateDB;
}

std::wstring CFileStateDBMng::GetAccountKey(const std::wstring& dbFolder) {
  std::wstring text = dbFolder;
  for (int cut = 0; cut < 2; ++cut) {
    const size_t slash = text.rfind(L'/');
    if (slash == std::wstring::npos) return std::wstring();
    text.erase(slash);
  }
  const size_t slash = text.rfind(L'/');
  if (slash == std::wstring::npos) return std::wstring();
  return text.substr(slash + 1);
}

std::shared_ptr<CFileStateDBMng::SyncDirInfo> CFileStateDBMng::FindSyncDirInfo(
    const std::wstring& dbFolder) {
  for (const auto& info : m_vecWorking) {
    if (info->strDBPath == dbFolder) return info;
  }
  // A sync folder that moved: its account's old record goes.
  const std::wstring key = GetAccountKey(dbFolder);
  if (key.empty()) return nullptr;
  for (auto it = m_vecWorking.begin(); it != m_vecWorking.end(); ++it) {
    if (GetAccountKey((*it)->strDBPath) == key) {
      m_vecWorking.erase(it);
      break;
    }
  }
  return nullptr;
}

bool CFileStateDBMng::ReadFolder(SyncDirInfo& info, bool refresh) {
  CPathStateDB& db = StateDB();
  const std::wstring& folder = info.strDBFolder;
  if (!db.IsOpen(folder)) {
    TAVLOG(1, kTag, L"Try to open DB,NeedReadStatus(%d),needRefresh(%d)", m_bNeedReadStatus ? 1 : 0,
           refresh ? 1 : 0);
    db.Open(folder);
  }
  if (!db.IsOpen(folder)) {
    TAVLOG(1, kTag, L"Get DB failed ,db not open (%ls)", info.strDBPath.c_str());
    return false;
  }
  CPathStateDB::PathMap fresh;
  const bool read = db.QueryPathState(folder, fresh, info.mapPathState, info.mapChangedState);
  if (read) info.mapPathState.swap(fresh);
  db.close(folder);
  return read;
}

void CFileStateDBMng::PollOnce() {
  TAVLOG(1, kTag, L"GetItemStatusTask run");
  std::vector<std::wstring> dbFolders, syncFolders;
  if (m_hooks.enumSyncPaths) {
    m_hooks.enumSyncPaths(dbFolders, syncFolders);
  } else {
    CExternAppInterface reg;
    reg.EnumSyncPathsFromReg(dbFolders, syncFolders);
  }
  // The change is taken before anything is read: one the watcher sees while this poll reads or
  // announces sets the flag again, and the next poll reads it.  (Cleared after the batch, it
  // would wait for the next write: a minute late with a batch of 2,000 items.)
  const bool refresh = needRefresh.exchange(false);
  bool tried = false;
  bool noneRead = true;
  if (dbFolders.size() != syncFolders.size()) {
    TAVLOG(1, kTag, L"Get DB path error different size");
  } else {
    TAVLOG(1, kTag, L"vSyncDirs size(%d)", static_cast<int>(dbFolders.size()));
    for (size_t n = 0; n < dbFolders.size(); ++n) {
      TAVLOG(1, kTag, L"Get DB path(%ls)", dbFolders[n].c_str());
      // A value that names no account has no database folder: nothing to read or announce.
      if (dbFolders[n].empty() || syncFolders[n].empty()) continue;
      const std::wstring folder = LowerWide(dbFolders[n]);
      std::shared_ptr<SyncDirInfo> info = FindSyncDirInfo(folder);
      if (!info) {
        info = std::make_shared<SyncDirInfo>();
        info->strDBPath = folder;
        m_vecWorking.push_back(info);
        m_bNeedReadStatus = true;
        TAVLOG(1, kTag, L"NeedReadStatus is true");
      }
      info->strSyncPath = StripTrailingSlashes(LowerWide(syncFolders[n]));
      info->strDBFolder = dbFolders[n];
      if (!m_bNeedReadStatus && !refresh) continue;
      tried = true;
      if (DiskUtil::IsFileExist(info->strDBFolder, nullptr) != 1) continue;
      if (ReadFolder(*info, refresh)) noneRead = false;
    }
    Publish();
  }
  if (tried && !noneRead)
    m_bNeedReadStatus = false;
  else if (refresh)
    needRefresh.store(true);  // nothing was read: the next poll tries again
  Announce();
}

void CFileStateDBMng::Publish() {
  std::vector<SyncDirInfo> copies;
  copies.reserve(m_vecWorking.size());
  for (const auto& info : m_vecWorking) copies.push_back(*info);
  boost::unique_lock<boost::shared_mutex> guard(m_mutexSyncDirs);
  m_vecSyncDirInfo.swap(copies);
}

void CFileStateDBMng::Announce() {
  if (!IsNotifierProcess()) {
    for (const auto& info : m_vecWorking) info->mapChangedState.clear();
    return;
  }
  for (const auto& info : m_vecWorking) {
    TAVLOG(1, kTag, L"Start RefreshMap ,Path(%ls),size(%d)", info->strSyncPath.c_str(),
           static_cast<int>(info->mapChangedState.size()));
    const std::wstring folder = SpelledSyncFolder(*info);
    while (!info->mapChangedState.empty() && !m_stopping.load()) {
      auto first = info->mapChangedState.begin();
      if (m_hooks.announce) m_hooks.announce(folder + L"/" + first->first);
      if (m_hooks.announceSpacingMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m_hooks.announceSpacingMs));
      info->mapChangedState.erase(first);
    }
  }
}

bool CFileStateDBMng::IsNotifierProcess() {
  if (m_hNotifierMutex) return true;
  HANDLE mutex = CreateMutexW(nullptr, TRUE, m_hooks.notifierName.c_str());
  if (!mutex) return false;
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    m_hNotifierMutex = mutex;  // kept for the life of the process
    return true;
  }
  CloseHandle(mutex);
  return false;
}

std::vector<std::wstring> CFileStateDBMng::WatchedFolders() {
  std::vector<std::wstring> folders;
  boost::shared_lock<boost::shared_mutex> guard(m_mutexSyncDirs);
  for (const SyncDirInfo& info : m_vecSyncDirInfo) folders.push_back(info.strDBFolder);
  return folders;
}

int CFileStateDBMng::GetFileState(std::wstring path) {
  TAVLOG(1, kTag, L"GetFileState(%ls)", path.c_str());
  path = StripTrailingSlashes(path);
  if (path.empty() || path.size() >= kLookupChars || !PathExists(path)) return kStateNone;
  const std::wstring lower = LowerWide(path);
  boost::shared_lock<boost::shared_mutex> guard(m_mutexSyncDirs);
  // The longest sync folder that holds the path decides: "/a/sync" must not answer for
  // "/a/sync2/x", and a sync folder inside another answers for its own items.
  const SyncDirInfo* best = nullptr;
  for (const SyncDirInfo& info : m_vecSyncDirInfo) {
    const std::wstring& root = info.strSyncPath;
    if (root.empty() || lower.compare(0, root.size(), root) != 0) continue;
    if (lower.size() > root.size() && lower[root.size()] != L'/' && root != L"/") continue;
    if (!best || root.size() > best->strSyncPath.size()) best = &info;
  }
  if (!best || lower.size() == best->strSyncPath.size()) return kStateNone;
  const size_t skip = best->strSyncPath == L"/" ? 1 : best->strSyncPath.size() + 1;
  auto found = best->mapPathState.find(LowerAscii(path.substr(skip)));
  return found == best->mapPathState.end() ? kStateNone : found->second;
}

void InitFileStateDBMng() {
  std::lock_guard<std::mutex> guard(g_csFileStateDBMng);
  if (CFileStateDBMng::GetSingletonPtr()) return;
  g_processCache = new CFileStateDBMng();  // lives with the process
  // Its threads use the process's statics (the registry's connections, the log's writer):
  // they end first.  Registered after the statics that the file manager and this library make
  // when they are loaded, so it runs before any of those is destroyed.
  std::atexit(&EndProcessCacheThreads);
}

}  // namespace ShellExt
}  // namespace VurUrar
