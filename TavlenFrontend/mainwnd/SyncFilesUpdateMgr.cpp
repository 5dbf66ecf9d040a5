/*
 * Keeps the per-file state of a sync run and turns it into the transfer list, the progress signal
 * and the tray's sync action. Records enter through UpdateItem or the tables and move between
 * running, failed and completed. On each list timer tick FollowTableChanges merges the changed
 * keys into kept orders and sums, and RefreshList hands the result to the list view. Steps that
 * end a run are posted to the message loop as small tasks, which find the manager through
 * g_instance. ClearAll swaps the run's records out and frees them in slices.
 */
#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"

#include <algorithm>

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkConvert.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/mainwnd/ListView.h"
#include "TavlenFrontend/mainwnd/MainRequests.h"
#include "TavlenFrontend/mainwnd/MainUtil.h"
#include "TavlenFrontend/mainwnd/MainViewHooks.h"
#include "TavlenFrontend/report/DataReportSupport.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/stores/IgnoreDB.h"
#include "base/MessageLoop.h"
#include "common/ConfigCenter.h"

namespace VurUrar {
namespace GUI {

namespace {

const wchar_t kModule[] = L"SyncFileUpdateMgr";
const wchar_t kHistoryView[] = L"HistoryPatch@SyncHistoryWnd";
const UINT kManagerTimers[] = {1001, 1002, 1003, 1004};
const int32_t kNetworkLostCode = 89001000;
// The band of engine error codes that carry a service code in their low digits.
constexpr int32_t kServiceBandBase = 83000000;
constexpr int32_t kServiceBandEnd = 84000000;

struct StatusRow {
  const wchar_t* image;
  const wchar_t* text;
};
// Indexed by m_statusIndex. The rows must keep the order DoSyncAction switches on: 0, 3 and 4
// offer a start or continue, 1 and 2 a pause. kStatusCount guards the index, so it has to follow
// the number of rows.
const StatusRow kStatusRows[] = {
    {L"MainFrame\\ic_play.png", L"开始同步"},  {L"MainFrame\\ic_pause.png", L"暂停同步"},
    {L"MainFrame\\ic_pause.png", L"暂停同步"}, {L"MainFrame\\ic_play.png", L"继续同步"},
    {L"MainFrame\\ic_play.png", L"继续同步"},
};
constexpr int kStatusCount = 5;

CSyncFilesUpdateMgr* g_instance = nullptr;

// List order of the running files: folders before files ('D' < 'R'), each in queueing order;
// of the waiting files: newest first.  Ties in key order.
struct RunningOrder {
  // The key as last tie-breaker means two different files never compare equal. FollowChanges
  // depends on that: when neither entry is less, it takes them for the same file at the same
  // place.
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    if (a.type != b.type) return a.type < b.type;
    if (a.queue_time != b.queue_time) return a.queue_time < b.queue_time;
    return a.key < b.key;
  }
};
struct WaitingOrder {
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    if (a.queue_time != b.queue_time) return a.queue_time > b.queue_time;
    return a.key < b.key;
  }
};

bool IsIgnored(const std::wstring& fullPath) {
  CIgnoreDB* db = CIgnoreDB::GetSingletonPtr();
  return db != nullptr && db->IsIgnored(fullPath);
}

}  // namespace

// ---- tasks: each finds the manager again and does nothing when it is gone -----------------

class CSyncFilesUpdateMgr::CSyncListViewUpdateTask : public CTask {
 public:
  void Run() override {
    if (g_instance) ZentTimer::SetInterval(kListPeriodMs, &g_instance->m_timer, kListTimer);
  }
};

class CSyncFilesUpdateMgr::CSyncListViewUpdateEndTask : public CTask {
 public:
  void Run() override {
    if (g_instance) ZentTimer::EraseTimerCallback(&g_instance->m_timer, kListTimer);
  }
};

class CSyncFilesUpdateMgr::CSyncCompleteTask : public CTask {
 public:
  void Run() override {
    CSyncFilesUpdateMgr* m = g_instance;
    if (!m) return;
    m->m_error.clear();
    m->m_running.clear();
    m->m_completed.clear();
    m->m_finishedList.clear();
    m->m_runningList.clear();
    m->m_viewCopy.clear();
  }
};

class CSyncFilesUpdateMgr::CSyncEndShowErrorTaskTask : public CTask {
 public:
  void Run() override {
    CSyncFilesUpdateMgr* m = g_instance;
    if (!m) return;
    m->m_finishedList.clear();
    m->m_runningList.clear();
    m->m_waitingList.clear();
    // The finished list takes shared references, so the failed records outlive m_error.clear()
    // below. HasBlockingError then finds them through the finished list, as the error table is
    // already empty when it is asked.
    for (auto it = m->m_error.begin(); it != m->m_error.end(); ++it)
      m->m_finishedList.push_back(it.ref());
    m->m_running.clear();
    m->m_completed.clear();
    m->m_waiting.clear();
    m->m_error.clear();
    m->m_viewCopy.assign(m->m_finishedList.begin(), m->m_finishedList.end());
    if (m->m_listView) {
      m->m_listView->SetBlockingError(m->HasBlockingError() ? 1 : 0);
      m->m_listView->SetData(&m->m_runningList, &m->m_viewCopy, &m->m_waitingList, true);
    }
    if (m->m_finishedList.empty()) m->CallFinished(true);
  }
};

// Lets go of the records of a run that ended, a slice a loop turn: the tables, lists and
// orders of a long run (tens of thousands of entries each) are taken whole, without a walk,
// and emptied a slice of entries at a time over the next turns.  Needs no manager.
class CSyncFilesUpdateMgr::CReleaseRecordsTask : public CTask {
 public:
  // What a run held, taken whole.
  struct Held {
    // Several of these can refer to the same record. It is freed when its last holder lets go, so
    // the budget counts entries, not records.
    std::vector<SyncItemTable> tables;
    std::vector<SyncItemRefList> lists;
    std::deque<SyncItemRef> finished;
    std::vector<std::vector<Shown>> orders;
    std::vector<std::map<SyncItemKey, SyncItemRef>> byKey;

    // Lets go of at most `budget` entries; true while some are left.
    bool ReleaseSome(size_t budget) {
      auto cut = [&budget](auto& container) {
        const size_t n = std::min(budget, container.size());
        container.erase(container.end() - static_cast<std::ptrdiff_t>(n), container.end());
        budget -= n;
      };
      for (SyncItemTable& table : tables) budget -= table.ReleaseSome(budget);
      for (SyncItemRefList& list : lists) cut(list);
      cut(finished);
      for (std::vector<Shown>& order : orders) cut(order);
      for (auto& keyed : byKey)
        for (; budget > 0 && !keyed.empty(); --budget) keyed.erase(keyed.begin());
      // With a budget of 2000, 4500 entries take three turns: 2000, 2000 and 500. The Empty check
      // matters when the last slice uses up the budget exactly; without it one more task would be
      // posted for nothing.
      return budget == 0 && !Empty();
    }
    bool Empty() const {
      auto empty = [](const auto& c) { return c.empty(); };
      return std::all_of(tables.begin(), tables.end(), empty) &&
             std::all_of(lists.begin(), lists.end(), empty) && finished.empty() &&
             std::all_of(orders.begin(), orders.end(), empty) &&
             std::all_of(byKey.begin(), byKey.end(), empty);
    }
  };

  explicit CReleaseRecordsTask(Held held) : m_held(std::move(held)) {}
  void Run() override {
    if (m_held.ReleaseSome(kReleaseSlice)) Post(new CReleaseRecordsTask(std::move(m_held)));
  }

 private:
  Held m_held;
};

// ---- the manager ------------------------------------------------------------------------------

CSyncFilesUpdateMgr::CSyncFilesUpdateMgr() {
  g_instance = this;
  if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr())
    m_netConnection = d->SubscribeOnNetStatusChanged([this](int c) { OnNetStatusChanged(c); }, 0);
}

// Tasks still queued find g_instance null and do nothing; the comparison keeps an older instance
// from clearing a newer one's pointer. The list view is shared and may outlive the manager, so its
// connections are cut before the members go.
CSyncFilesUpdateMgr::~CSyncFilesUpdateMgr() {
  StopTimers();
  m_listConnections.clear();
  if (g_instance == this) g_instance = nullptr;
}

CSyncFilesUpdateMgr* CSyncFilesUpdateMgr::GetSingletonPtr() { return g_instance; }

// Takes over the task: with no message loop on this thread it is deleted without running. For
// CReleaseRecordsTask that frees all remaining records at once.
void CSyncFilesUpdateMgr::Post(CTask* task) {
  if (CMessageLoop* loop = CMessageLoop::Current())
    loop->PostTask(task, 0);
  else
    delete task;
}

void CSyncFilesUpdateMgr::SetListView(IVeldElement* host) {
  // The old list view may still be held through GetListView, so its events are cut off before the
  // new one is connected.
  m_listConnections.clear();
  m_listView = std::make_shared<CListView>();
  m_listView->OnCreate(host);
  m_listConnections.emplace_back(m_listView->SubscribeOnEvent([this](UINT id, IZentData* bag) {
    switch (id) {
      case ListEvent::kIgnoreAll: OnIgnoreAllErrors(bag); break;
      case ListEvent::kRetry: OnRetryClick(); break;
      case ListEvent::kIgnoreOne: OnIgnoreError(bag); break;
      case ListEvent::kPostpone: OnLagDownlaodTaskClick(bag); break;
      default: break;
    }
  }));
}

void CSyncFilesUpdateMgr::SetFinishedListCallback(std::function<void(bool)> callback) {
  m_finished = std::move(callback);
}

void CSyncFilesUpdateMgr::CallFinished(bool empty) {
  if (m_finished) m_finished(empty);
}

// Sorts a record by checks whose order matters: a non-zero error code makes it a failure even if
// its state is kCompleted, then completion is tested, and the rest updates the running table.
void CSyncFilesUpdateMgr::UpdateItem(SyncListItemInfo record) {
  const SyncItemKey key = record.Key();
  const int64_t now = Tavkit::GetSystemTime();
  if (record.error_code != 0) {
    record.status_time = now;
    record.kind = ItemKind::kFailed;
    m_running.erase(key);
    m_waiting.erase(key);
    // An ignored failure gets its row but stays out of m_error, so CSyncEndShowErrorTaskTask,
    // which rebuilds the list from that table, does not carry it over. For other failures emplace
    // tells whether the key is new: a repeated report adds no second row or log line.
    if (IsIgnored(record.FullPath())) {
      m_ignored.emplace(key, record);
      m_finishedList.push_front(ShareRecord(record));
    } else if (m_error.emplace(key, record).second) {
      m_finishedList.push_front(ShareRecord(record));
      Tavkit::FrontendLog(2, kModule, L"UpdateItem", L"同步错误=>%s(%s),ErrCode:%d,ErrMsg:%s",
                          record.file_name.c_str(), record.file_path.c_str(), record.error_code,
                          record.error_message.c_str());
    }
    return;
  }
  if (record.state == ItemState::kCompleted) {
    record.status_time = now;
    record.kind = ItemKind::kCompleted;
    Tavkit::FrontendLog(2, kModule, L"UpdateItem", L"同步完成=>%s(%s)", record.file_name.c_str(),
                        record.file_path.c_str());
    // A second completion of the same file stops here; otherwise its bytes would be counted twice
    // and it would get two rows.
    if (m_completed.count(key)) return;
    m_completedBytes += record.total;
    record.curr = record.total;
    m_finishedList.push_front(ShareRecord(record));
    m_completed.emplace(key, record);
    m_running.erase(key);
    m_waiting.erase(key);
    return;
  }
  // The fields are copied one by one because queue_time and postpone_time must survive: the first
  // holds the file's place in RunningOrder. A changed type does move the file, as it sorts before
  // the time.
  SyncListItemInfo& entry = m_running[key];  // a change: stamped, noted for the list update
  entry.name_hash = record.name_hash;
  entry.path_hash = record.path_hash;
  entry.curr = record.curr;
  entry.desc = record.desc;
  entry.error_code = record.error_code;
  entry.error_message = record.error_message;
  entry.file_name = record.file_name;
  entry.file_path = record.file_path;
  entry.type = record.type;
  entry.operation = record.operation;
  entry.source = record.source;
  entry.speed = record.speed;
  entry.state = record.state;
  entry.total = record.total;
  entry.update_time = record.update_time;
  entry.kind = ItemKind::kRunning;
}

// Fills the error table only; the finished list gets no row until CSyncEndShowErrorTaskTask builds
// it from that table. A key already present keeps its first record.
void CSyncFilesUpdateMgr::AddErrorItem(SyncListItemInfo record) {
  if (record.error_code == 0) return;
  record.status_time = Tavkit::GetSystemTime();
  m_error.emplace(record.Key(), record);
}

void CSyncFilesUpdateMgr::SetProgressTotals(uint64_t totalBytes, uint64_t totalFiles) {
  m_totalBytes = totalBytes;
  m_totalFiles = totalFiles;
}

// Adds a record to the sums with +1 and takes it out with -1. Both calls must see the same values,
// so a removal needs the old record: with a newer update_time the erase would miss its pair.
// Negative amounts count as 0 both ways.
void CSyncFilesUpdateMgr::CountRunning(const SyncListItemInfo& r, int sign) {
  m_runningBytesSum += sign * std::max<int64_t>(r.curr, 0);
  m_speedSum += sign * std::max<int64_t>(r.speed, 0);
  if (r.speed == 0) return;
  if (sign > 0)
    m_withSpeed.emplace(r.update_time, r.Key());
  else
    m_withSpeed.erase(std::make_pair(r.update_time, r.Key()));
}

template <typename Less>
void CSyncFilesUpdateMgr::FollowChanges(SyncItemTable& table, ShownTable& shown, Less less,
                                        bool running) {
  if (!table.HasChanges()) return;
  const std::set<SyncItemKey> changed = table.TakeChanges();
  std::vector<Shown> gone, added;
  for (const SyncItemKey& key : changed) {
    auto old = shown.byKey.find(key);
    SyncItemRef now = table.Ref(key);
    // The same record object means there is nothing to follow, which relies on the table giving a
    // changed file a new one. The kept record then still has the old sort values and amounts,
    // needed to find its old place and correct the sums.
    if (old != shown.byKey.end() && old->second == now) continue;
    if (old != shown.byKey.end()) {
      const SyncListItemInfo& r = *old->second;
      gone.push_back(Shown{r.type, r.queue_time, key, nullptr});
      if (running) CountRunning(r, -1);
    }
    if (now) {
      added.push_back(Shown{now->type, now->queue_time, key, now});
      if (running) CountRunning(*now, +1);
      if (old != shown.byKey.end())
        old->second = std::move(now);
      else
        shown.byKey.emplace(key, std::move(now));
    } else if (old != shown.byKey.end()) {
      shown.byKey.erase(old);
    }
  }
  if (gone.empty() && added.empty()) return;
  // One pass over the kept order: leave out the old places, merge the new ones in.
  std::sort(gone.begin(), gone.end(), less);
  std::sort(added.begin(), added.end(), less);
  std::vector<Shown>& next = shown.spare;
  next.clear();
  next.reserve(shown.order.size() - gone.size() + added.size());
  auto g = gone.begin();
  auto a = added.begin();
  // Example: the order is A(D,10), B(R,5), C(R,8) and B's queue_time becomes 9. gone holds B(R,5)
  // and added holds B(R,9). A passes, the old B is skipped, C passes because 8 < 9, and the tail
  // loop appends the new B, giving A, C, B. Both side lists are walked forward once, so they must
  // be sorted by the same order.
  for (Shown& s : shown.order) {
    while (g != gone.end() && less(*g, s)) ++g;
    if (g != gone.end() && !less(s, *g)) {  // the same place: this file moved or went
      ++g;
      continue;
    }
    while (a != added.end() && less(*a, s)) next.push_back(std::move(*a++));
    next.push_back(std::move(s));
  }
  while (a != added.end()) next.push_back(std::move(*a++));
  // The old vector becomes the spare, and clear keeps its capacity for the next tick.
  shown.order.swap(next);
  next.clear();  // lets go of the records that left the order
}

void CSyncFilesUpdateMgr::FollowTableChanges() {
  FollowChanges(m_running, m_runningShown, RunningOrder(), true);
  FollowChanges(m_waiting, m_waitingShown, WaitingOrder(), false);
}

void CSyncFilesUpdateMgr::FollowFinishedList() {
  // With 3 entries in the copy and 5 in the list, entry 5 - 3 = 2 must be the copy's old front;
  // entries 0 and 1 are then new. The size check comes first, so an emptied list is never asked
  // for its back().
  const size_t have = m_viewCopy.size(), now = m_finishedList.size();
  // Only new entries in front since the last time: put those in front of the copy.
  if (have == 0 || (now >= have && m_finishedList[now - have] == m_viewCopy.front() &&
                    m_finishedList.back() == m_viewCopy.back())) {
    m_viewCopy.insert(m_viewCopy.begin(), m_finishedList.begin(),
                      m_finishedList.begin() + static_cast<std::ptrdiff_t>(now - have));
    return;
  }
  m_viewCopy.assign(m_finishedList.begin(), m_finishedList.end());
}

// Orders and sums must be dropped together: amounts left in a sum without their records could not
// be taken out again by CountRunning.
void CSyncFilesUpdateMgr::ForgetShown() {
  m_runningShown = ShownTable();
  m_waitingShown = ShownTable();
  m_runningBytesSum = m_speedSum = 0;
  m_withSpeed.clear();
}

void CSyncFilesUpdateMgr::RefreshList() {
  FollowTableChanges();
  m_runningList.clear();
  m_runningList.reserve(m_runningShown.order.size() + m_waitingShown.order.size());
  for (const Shown& s : m_runningShown.order) m_runningList.push_back(s.record);
  m_waitingList.clear();
  m_waitingList.reserve(m_waitingShown.order.size());
  for (const Shown& s : m_waitingShown.order) m_waitingList.push_back(s.record);
  FollowFinishedList();
  // The list view gets the addresses of member lists. ClearAll swaps their contents but leaves the
  // objects in place, so these addresses do not change.
  if (m_listView) m_listView->SetData(&m_runningList, &m_viewCopy, &m_waitingList, false);
}

void CSyncFilesUpdateMgr::OnTimer(UINT id) {
  if (id != kListTimer) return;
  const int64_t now = Tavkit::GetSystemTime();
  // Running files without news for too long lose their speed (a change, followed at once).
  FollowTableChanges();
  std::vector<SyncItemKey> stale;
  // The set is ordered by update_time, so the first entry that is fresh enough ends the search. At
  // now = 20000 a file last heard of at 14000 is 6000 ms old and stale; one at 15000 is exactly at
  // the limit and keeps its speed.
  for (const auto& s : m_withSpeed) {
    if (now - s.first <= kStaleSpeedMs) break;
    stale.push_back(s.second);
  }
  for (const SyncItemKey& key : stale)
    if (SyncListItemInfo* r = m_running.Edit(key)) r->speed = 0;
  FollowTableChanges();
  m_speed = static_cast<uint64_t>(m_speedSum);
  m_runningFiles = m_running.size();
  _TotalProgress progress;
  // Completed files count with their full size, running ones with what is done so far. UpdateItem
  // takes a file out of m_running when it completes, so it does not count in both.
  progress.doneBytes = static_cast<uint64_t>(m_completedBytes) + static_cast<uint64_t>(m_runningBytesSum);
  progress.totalBytes = m_totalBytes;
  progress.totalFiles = m_totalFiles;
  progress.runningFiles = m_runningFiles;
  progress.speed = m_speed;
  progress.finishedFiles = static_cast<int32_t>(m_viewCopy.size());
  m_progress(progress);
  RefreshList();
}

void CSyncFilesUpdateMgr::StartListUpdate() { Post(new CSyncListViewUpdateTask); }

void CSyncFilesUpdateMgr::StopListUpdate() {
  m_completedBytes = 0;
  m_totalBytes = m_totalFiles = m_runningFiles = m_speed = 0;
  Post(new CSyncListViewUpdateEndTask);
}

void CSyncFilesUpdateMgr::PostSyncComplete() { Post(new CSyncCompleteTask); }
void CSyncFilesUpdateMgr::PostSyncEndShowError() { Post(new CSyncEndShowErrorTaskTask); }

void CSyncFilesUpdateMgr::ClearAll() {
  // The list reads the emptied lists from here on; the tables, lists and orders are taken
  // whole (no walk over the run's entries) and let go of a slice a turn.
  CReleaseRecordsTask::Held held;
  for (SyncItemTable* table : {&m_running, &m_completed, &m_waiting, &m_error, &m_ignored}) {
    held.tables.emplace_back();
    held.tables.back().swap(*table);
  }
  for (SyncItemRefList* list : {&m_runningList, &m_waitingList, &m_viewCopy}) {
    held.lists.emplace_back();
    held.lists.back().swap(*list);
  }
  held.finished.swap(m_finishedList);
  for (ShownTable* shown : {&m_runningShown, &m_waitingShown}) {
    for (std::vector<Shown>* order : {&shown->order, &shown->spare}) {
      held.orders.emplace_back();
      held.orders.back().swap(*order);
    }
    held.byKey.emplace_back();
    held.byKey.back().swap(shown->byKey);
  }
  ForgetShown();
  // The first slice goes at once, so a run of fewer than 2000 entries needs no task.
  if (held.ReleaseSome(kReleaseSlice)) Post(new CReleaseRecordsTask(std::move(held)));
  m_completedBytes = 0;
  m_totalBytes = m_totalFiles = m_runningFiles = m_speed = 0;
}

void CSyncFilesUpdateMgr::StopTimers() {
  for (UINT id : kManagerTimers) ZentTimer::EraseTimerCallback(&m_timer, id);
}

bool CSyncFilesUpdateMgr::HasBlockingError() const {
  CConfigCenter* config = CConfigCenter::GetSingletonPtr();
  const bool vip = config != nullptr && config->IsVip() != 0;
  // A service code may come bare or inside the band: 83001053 - 83000000 = 1053, treated like a
  // plain 1053. That code blocks only without VIP, and a missing config center counts as no VIP;
  // the four codes below block either way. The first matching code sets decided and ends the
  // search.
  auto blocking = [vip](int32_t c, bool* decided) {
    if (c >= kServiceBandBase && c < kServiceBandEnd) c -= kServiceBandBase;
    if (c == 1053) {
      *decided = true;
      return !vip;
    }
    if (c == 22081 || c == 22111 || c == 28915 || c == 28916) {
      *decided = true;
      return true;
    }
    return false;
  };
  bool decided = false;
  for (auto& e : m_error) {
    bool answer = blocking(e.second.error_code, &decided);
    if (decided) return answer;
  }
  for (auto& r : m_finishedList) {
    bool answer = blocking(r->error_code, &decided);
    if (decided) return answer;
  }
  return false;
}

// An index outside 0..4 is stored too and sends two empty strings, while GetStatusImageAndText
// then leaves its arguments as they were.
void CSyncFilesUpdateMgr::SetSyncStatus(int index) {
  m_statusIndex = index;
  if (index >= 0 && index < kStatusCount)
    m_status(kStatusRows[index].image, kStatusRows[index].text);
  else
    m_status(CZentStringW(), CZentStringW());
}

void CSyncFilesUpdateMgr::GetStatusImageAndText(CZentStringW& image, CZentStringW& text) const {
  if (m_statusIndex < 0 || m_statusIndex >= kStatusCount) return;
  image = kStatusRows[m_statusIndex].image;
  text = kStatusRows[m_statusIndex].text;
}

void CSyncFilesUpdateMgr::DoSyncAction() {
  if (!CDiskDelegate::GetSingletonPtr()) return;
  IMainRequests* requests = MainRequests();
  switch (m_statusIndex) {
    case 0:
    case 3:
    case 4:
      if (m_declinedChangeWaits)
        requests->SyncResume();
      else
        requests->SyncStartImmediately();
      // A sync that waits for the answer to a large change ignores both: the state the daemon
      // answers brings the question back.
      requests->SyncStateGet();
      break;
    case 1:
    case 2:
      requests->SyncPause();
      requests->SyncIsPausedGet();
      break;
    // Returning here keeps an unknown index out of the second switch, whose default would report
    // it as a retry; only 4 gets there.
    default: return;
  }
  switch (m_statusIndex) {
    case 0:
    case 3: CDataReportSupport::ReportClickStartSync(); break;
    case 1:
    case 2: CDataReportSupport::ReportClickPauseSync(); break;
    default: CDataReportSupport::ReportClickRetrySync(); break;
  }
}

// Acts only on a loss (0). With the timers stopped no tick will pick up the edits, so RefreshList
// is called directly. The files stay in their tables and carry the error code and text.
void CSyncFilesUpdateMgr::OnNetStatusChanged(int connected) {
  if (connected != 0) return;
  StopTimers();
  const std::string lost = Util::Convert::Utf8FromWS(L"网络连接中断").Std();
  for (auto* table : {&m_running, &m_waiting}) {
    table->EditAll([&lost](SyncListItemInfo& r) {
      r.error_code = kNetworkLostCode;
      r.error_message = lost;
    });
  }
  RefreshList();
}

void CSyncFilesUpdateMgr::OnLagDownlaodTaskClick(IZentData* bag) {
  if (!CDiskDelegate::GetSingletonPtr() || !bag) return;
  // The name value comes first in the key, then the path value. A missing one reads as 0, and a
  // key that finds no file ends at the empty check below.
  const SyncItemKey key(static_cast<uint32_t>(mainwnd::BagInt64(bag, L"LagDownloadTaskName")),
                        static_cast<uint32_t>(mainwnd::BagInt64(bag, L"LagDownloadTaskPath")));
  std::string path, name;
  if (SyncListItemInfo* running = m_running.Edit(key)) {
    path = running->file_path;
    name = running->file_name;
    running->postpone_time = Tavkit::GetSystemTime();
  } else {
    auto waiting = m_waiting.find(key);
    if (waiting != m_waiting.end()) {
      path = waiting->second.file_path;
      name = waiting->second.file_name;
    }
  }
  if (path.empty() || name.empty()) {
    Tavkit::FrontendLog(1, L"CSyncFilesUpdateMgr", L"OnLagDownlaodTaskClick",
                        L"OnLagDownlaodTaskClick path (%u), name (%u) empty", key.second, key.first);
    return;
  }
  std::wstring wide = Util::Convert::Utf8ToWS(path).Std();
  CZentStringW syncPath;
  if (CConfigData* data = CConfigData::GetSingletonPtr()) data->GetSyncPath(syncPath);
  std::wstring folder = syncPath.Std();
  // The added slash keeps D:/Sync from matching D:/Sync2/. With that folder, D:/Sync/docs/ becomes
  // docs/, and the request for a.txt asks for docs/a.txt. Case is ignored, and a path outside the
  // folder is sent whole.
  if (!folder.empty() && folder.back() != L'/') folder += L'/';
  std::wstring relative = wide;
  if (!folder.empty() && wide.size() > folder.size() &&
      CZentStringW(wide.substr(0, folder.size())).CompareNoCase(CZentStringW(folder)) == 0)
    relative = wide.substr(folder.size());
  Tavkit::FrontendLog(1, L"CSyncFilesUpdateMgr", L"OnLagDownlaodTaskClick",
                      L"OnLagDownlaodTaskClick request path (%ls), name (%s)", relative.c_str(),
                      name.c_str());
  MainRequests()->LagDownloadTaskRequest(Util::Convert::Utf8FromWS(relative).Std() + name);
  RefreshList();
}

void CSyncFilesUpdateMgr::RedrawHistory() {
  CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr();
  if (!views) return;
  DiskViewPtr view = views->FindView(kHistoryView);
  // The cast gives null both when no view was found and when the view lacks the interface; nothing
  // is redrawn then.
  if (auto* hooks = dynamic_cast<IHistoryViewHooks*>(view.get())) hooks->RedrawHistoryList();
}

void CSyncFilesUpdateMgr::OnIgnoreError(IZentData* bag) {
  if (!bag) return;
  const std::wstring path = bag->GetStringOr(L"IgnorePath").Std();
  if (CIgnoreDB* db = CIgnoreDB::GetSingletonPtr()) db->Add(path);
  for (auto it = m_finishedList.begin(); it != m_finishedList.end(); ++it) {
    if ((*it)->FullPath() != path) continue;
    // The record is filed before the erase drops the list's reference to it. The erase also
    // invalidates the iterator, so the loop must end here, with one row removed per call.
    m_ignored.emplace((*it)->Key(), **it);
    m_finishedList.erase(it);
    break;
  }
  // The list reads the view copy: it follows the finished list at once.
  m_viewCopy.assign(m_finishedList.begin(), m_finishedList.end());
  CallFinished(m_finishedList.empty());
  RedrawHistory();
}

void CSyncFilesUpdateMgr::OnIgnoreAllErrors(IZentData* bag) {
  std::vector<std::wstring> paths = mainwnd::GetStrings(bag, L"IgnorePaths");
  if (CIgnoreDB* db = CIgnoreDB::GetSingletonPtr()) db->AddPaths(paths);
  m_error.clear();
  CallFinished(true);
  RedrawHistory();
}

void CSyncFilesUpdateMgr::OnRetryClick() { MainRequests()->SyncStartImmediately(); }

}  // namespace GUI
}  // namespace VurUrar
