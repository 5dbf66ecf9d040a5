#pragma once
// The state of every file the current sync run touches, and what the main window, the tray and
// the transfer list make of it.  One instance per UI process, made by the main window:
//
//   new CSyncFilesUpdateMgr;                       // process-wide pointer set
//   mgr->SetListView(hostFrame);                   // the transfer list inside the host
//   mgr->SetFinishedListCallback([](bool empty) { ... });
//   mgr->StartListUpdate();                        // progress every 800 ms while syncing
//
// Tables are keyed by the record key and hold shared records (SyncListItemInfo.h).  The finished
// list holds completed, failed and ignored files of the run, newest first, as shared records.
// The 800 ms list update works from what changed since the last one: the keys the running and
// waiting tables noted, and the files put in front of the finished list.  It keeps the running
// and waiting files in their list order with their sort values beside them, and the running
// files' byte and speed sums, so a tick of a long run merges the changes into the kept order
// and copies pointers.  UI thread only: the timer (1003) and the posted tasks run on the loop of
// the thread that started them.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "base/MessageLoop.h"
#include "TavlenFrontend/mainwnd/SyncListItemInfo.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentString.h"
#include "platform/zentcommon/ZentTimer.h"

namespace VurUrar {
namespace GUI {

class CListView;

struct _TotalProgress {
  uint64_t doneBytes = 0;
  uint64_t totalBytes = 0;
  uint64_t totalFiles = 0;
  uint64_t runningFiles = 0;
  uint64_t speed = 0;
  int32_t finishedFiles = 0;
  int32_t reserved = 0;
};

class TAVLEN_FRONTEND_EXPORT CSyncFilesUpdateMgr {
 public:
  static constexpr UINT kListTimer = 1003;
  static constexpr UINT kListPeriodMs = 800;
  // A running file without news for longer than this shows no speed.
  static constexpr int64_t kStaleSpeedMs = 5000;
  // Records of a run let go in one loop turn at most; the rest wait for the next turns.
  static constexpr size_t kReleaseSlice = 2000;

  typedef boost::signals2::signal<void(_TotalProgress&)> ProgressSignal;
  typedef boost::signals2::signal<void(const CZentStringW&, const CZentStringW&)> StatusSignal;

  CSyncFilesUpdateMgr();
  ~CSyncFilesUpdateMgr();
  CSyncFilesUpdateMgr(const CSyncFilesUpdateMgr&) = delete;
  CSyncFilesUpdateMgr& operator=(const CSyncFilesUpdateMgr&) = delete;
  static CSyncFilesUpdateMgr* GetSingletonPtr();

  void SetListView(IVeldElement* host);
  std::shared_ptr<CListView> GetListView() const { return m_listView; }
  void SetFinishedListCallback(std::function<void(bool)> callback);

  // A record of a file already in the running table (the main window files the rest).
  void UpdateItem(SyncListItemInfo record);
  void AddErrorItem(SyncListItemInfo record);
  void AddCompletedBytes(int64_t bytes) { m_completedBytes += bytes; }
  void SetProgressTotals(uint64_t totalBytes, uint64_t totalFiles);
  void RefreshList();

  void StartListUpdate();
  void StopListUpdate();
  void PostSyncComplete();
  void PostSyncEndShowError();
  void ClearAll();
  void StopTimers();
  // A failure that needs a membership (a full drive) is among the errors.
  bool HasBlockingError() const;

  // The tray's sync action, 0..4.
  void SetSyncStatus(int index);
  void GetStatusImageAndText(CZentStringW& image, CZentStringW& text) const;
  void DoSyncAction();
  // The user refused a mass change, and it waits until a run starts again.  The daemon keeps
  // the refused sync paused in a state where it ignores a start (22213): every control that
  // starts or continues the sync meanwhile resumes it (22215), and the resumed run asks again.
  void SetDeclinedChangeWaits(bool waits) { m_declinedChangeWaits = waits; }
  bool DeclinedChangeWaits() const { return m_declinedChangeWaits; }

  boost::signals2::connection SubscribeOnTotalProgress(const ProgressSignal::slot_type& slot) {
    return m_progress.connect(slot);
  }
  boost::signals2::connection SubscribeOnStatus(const StatusSignal::slot_type& slot) {
    return m_status.connect(slot);
  }

  void OnTimer(UINT id);
  void OnNetStatusChanged(int connected);
  // The transfer list's events.
  void OnLagDownlaodTaskClick(IZentData* bag);
  void OnIgnoreError(IZentData* bag);
  void OnIgnoreAllErrors(IZentData* bag);
  void OnRetryClick();

  // Tables and lists, for the main window and the tray.
  SyncItemTable& ErrorTable() { return m_error; }
  SyncItemTable& IgnoredTable() { return m_ignored; }
  SyncItemTable& RunningTable() { return m_running; }
  SyncItemTable& WaitingTable() { return m_waiting; }
  SyncItemTable& CompletedTable() { return m_completed; }
  // Newest first; new entries go to the front (the list update takes new entries from there).
  std::deque<SyncItemRef>& FinishedList() { return m_finishedList; }
  const SyncItemRefList& RunningList() const { return m_runningList; }
  const SyncItemRefList& WaitingList() const { return m_waitingList; }
  int64_t CompletedBytes() const { return m_completedBytes; }

 private:
  class CSyncListViewUpdateTask;
  class CSyncListViewUpdateEndTask;
  class CSyncCompleteTask;
  class CSyncEndShowErrorTaskTask;
  class CReleaseRecordsTask;

  // A running or waiting file as the list update last saw it, with its sort values.
  struct Shown {
    int32_t type;
    int64_t queue_time;
    SyncItemKey key;
    SyncItemRef record;
  };
  // What the list update keeps of one table: the files in list order and by key (and the
  // room the next order is built in, kept from tick to tick).
  struct ShownTable {
    std::vector<Shown> order, spare;
    std::map<SyncItemKey, SyncItemRef> byKey;
  };

  // Brings the kept orders and sums up to the tables' changes.
  void FollowTableChanges();
  template <typename Less>
  void FollowChanges(SyncItemTable& table, ShownTable& shown, Less less, bool running);
  void CountRunning(const SyncListItemInfo& record, int sign);
  // Puts the newest entries of the finished list in front of the view copy.
  void FollowFinishedList();
  void ForgetShown();
  void CallFinished(bool empty);
  void RedrawHistory();
  static void Post(CTask* task);

  SyncItemTable m_running, m_waiting, m_completed, m_error, m_ignored;
  SyncItemRefList m_runningList, m_waitingList, m_viewCopy;
  ShownTable m_runningShown, m_waitingShown;
  // Sums over the running files as last seen: bytes done, speed.
  int64_t m_runningBytesSum = 0, m_speedSum = 0;
  // Running files with a speed, by the time of their last news (the oldest lose their speed).
  std::set<std::pair<int64_t, SyncItemKey>> m_withSpeed;
  std::deque<SyncItemRef> m_finishedList;
  int64_t m_completedBytes = 0;
  uint64_t m_totalBytes = 0, m_totalFiles = 0, m_runningFiles = 0, m_speed = 0;
  int m_statusIndex = 0;
  bool m_declinedChangeWaits = false;
  std::shared_ptr<CListView> m_listView;
  std::function<void(bool)> m_finished;
  ProgressSignal m_progress;
  StatusSignal m_status;
  boost::signals2::signal<void(int)> m_unused;
  boost::signals2::scoped_connection m_netConnection;
  std::vector<boost::signals2::scoped_connection> m_listConnections;
  CZentTimerCallback<CSyncFilesUpdateMgr> m_timer{this};
};

}  // namespace GUI
}  // namespace VurUrar
