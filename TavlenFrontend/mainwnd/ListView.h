#pragma once
// The transfer list of the main window: failures of the last second, the running and waiting
// transfers (postponed downloads at their end), then the finished files; after a run that ended
// with failures, an error view with the error header (ignore all, retry) and an ignore button
// on each failed row.  Only the rows in view exist as row elements, taken from and given back
// to a pool as the list scrolls.
//
//   auto list = std::make_shared<CListView>();
//   list->OnCreate(hostFrame);                      // builds "MainFrame.xml|ListScrollView"
//   list->SetData(&running, &finished, &waiting, false);
//   list->SubscribeOnEvent([](UINT id, IZentData* bag) { ... });   // 10000, 10001, 11000, 11001
//
// The list holds the three lists of shared records by reference between SetData calls; it
// appends the waiting records to the running list and moves postponed ones to its end (as new
// copies carrying the postpone time).  UI thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/mainwnd/SyncListItemInfo.h"
#include "base/MessageLoop.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace VurUrar {
namespace GUI {

class CListViewItem;
class CListViewErrorHeader;

// Events of the list and of its rows and header.
namespace ListEvent {
constexpr UINT kIgnoreOne = 10000;  // { "IgnorePath" }
constexpr UINT kPostpone = 10001;   // { "LagDownloadTaskPath", "LagDownloadTaskName" }
constexpr UINT kIgnoreAll = 11000;  // { "IgnoreClear", "IgnorePaths" }
constexpr UINT kRetry = 11001;
}  // namespace ListEvent

// Idle row elements; a row leaves the pool when it is bound and comes back when it scrolls out.
class CItemPool {
 public:
  std::shared_ptr<CListViewItem> Get();
  void Return(const std::shared_ptr<CListViewItem>& row);
  size_t IdleCount() const { return m_idle.size(); }
  size_t MadeCount() const { return m_made; }

 private:
  std::set<std::shared_ptr<CListViewItem>> m_idle;
  size_t m_made = 0;
};

class TAVLEN_FRONTEND_EXPORT CListView : public std::enable_shared_from_this<CListView> {
 public:
  static constexpr LONG kRowHeight = 48;
  static constexpr int64_t kFreshErrorMs = 999;
  static constexpr int kLagTaskDelayMs = 100;

  typedef boost::signals2::signal<void(UINT id, IZentData* bag)> EventSignal;

  CListView();
  ~CListView();
  CListView(const CListView&) = delete;
  CListView& operator=(const CListView&) = delete;

  // Builds the list inside the host element; S_OK when the layout stood.
  HRESULT OnCreate(IVeldElement* host);
  void SetBlockingError(int blocking) { m_blockingError = blocking; }
  void SetData(SyncItemRefList* running, const SyncItemRefList* finished,
               const SyncItemRefList* waiting, bool runEnded);
  void SetTotalCount(uint32_t count);
  // Scrolls the rows to a vertical position in pixels (clamped to the content).
  void ScrollTo(LONG y);
  // The mouse wheel over the list (message 111): three rows a notch.
  LRESULT OnMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
  void OnScroll();
  // Redraws the row of an index when it is in view.
  void RefreshRow(uint32_t index);

  boost::signals2::connection SubscribeOnEvent(const EventSignal::slot_type& slot) {
    return m_events.connect(slot);
  }

  // The row element showing index i (null when it is not in view).
  std::shared_ptr<CListViewItem> RowAt(uint32_t index) const;
  uint32_t RowCount() const { return m_rowCount; }
  uint32_t FirstRow() const { return m_first; }
  uint32_t EndRow() const { return m_end; }
  bool ErrorView() const { return m_errorView; }
  LONG RowsOffset() const { return m_rowsOffset; }
  LONG ScrollPos() const { return m_scroll; }
  const CItemPool& Pool() const { return *m_pool; }
  CListViewErrorHeader* ErrorHeader() const { return m_header.get(); }
  IVeldElement* Root() const { return m_root; }
  // Places in the finished list of the fresh failures (oldest first) and of the other rows.
  const std::vector<uint32_t>& FreshErrors() const { return m_freshErrors; }
  const std::vector<uint32_t>& FinishedGroup() const { return m_finishedGroup; }
  std::map<SyncItemKey, int64_t>& PostponeMap() { return m_postpone; }

  // Row and header events.
  void OnRowLagClick(IZentData* bag);
  void OnRowIgnore(IZentData* bag);
  void OnHeaderIgnoreAll();
  void OnHeaderRetry();

  void AnlyzeRunningTask();
  void PruneLagMap();

  class CLaggingTransportTask;

 private:
  void LayoutRows();
  void BindRow(CListViewItem* row, uint32_t index);
  const SyncListItemInfo* RecordAt(uint32_t index, bool* showIgnore) const;
  LONG ListHeight() const;
  // The ignore dialog's answer (non-zero: ignore).
  static int AskIgnore();

  CZentComPtr<IVeldElement> m_root, m_innerScroll, m_innerFrame;
  CVeldMessageListener<CListView> m_messages{this, &CListView::OnMessage};
  std::shared_ptr<CListViewErrorHeader> m_header;
  std::shared_ptr<CItemPool> m_pool;
  std::map<uint32_t, std::shared_ptr<CListViewItem>> m_rows;  // index -> bound row
  SyncItemRefList* m_running = nullptr;
  const SyncItemRefList* m_finished = nullptr;
  const SyncItemRefList* m_waiting = nullptr;
  // Places in *m_finished rather than copies: a tick of a long run copies nothing more.
  std::vector<uint32_t> m_freshErrors, m_finishedGroup;
  std::map<SyncItemKey, int64_t> m_postpone;
  uint32_t m_rowCount = 0, m_first = 0, m_end = 0, m_prevFirst = 0, m_prevEnd = 0;
  LONG m_rowWidth = 0;
  LONG m_scroll = 0;
  bool m_atTop = true;
  bool m_errorView = false;
  int m_blockingError = 0;
  LONG m_rowsOffset = 0;
  EventSignal m_events;
};

// Raises the postpone event again for a record that reappeared after its postpone click.  It
// holds the list weakly: a list destroyed within the delay is left alone.
class CListView::CLaggingTransportTask : public CTask {
 public:
  CLaggingTransportTask(const SyncListItemInfo& record, std::weak_ptr<CListView> list)
      : m_record(record), m_list(std::move(list)) {}
  void Run() override;

 private:
  SyncListItemInfo m_record;
  std::weak_ptr<CListView> m_list;
};

}  // namespace GUI
}  // namespace VurUrar
