/*
 * Shows running, waiting and finished transfers as one scrolling list in which only a window of
 * rows has elements. SetData sorts the records into groups, sets up the error header and passes
 * the total to SetTotalCount; that and OnScroll work out the range m_first to m_end, and
 * LayoutRows binds pooled rows to it. RecordAt maps a row index back to its record. Clicks in rows
 * and header come back through slots and leave as events on m_events. The list must be owned by a
 * shared_ptr, since its slots and delayed tasks hold it weakly.
 */
#include "TavlenFrontend/mainwnd/ListView.h"

#include <algorithm>

#include "TavlenFrontend/helpers/TkConvert.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/mainwnd/ListViewItem.h"
#include "TavlenFrontend/mainwnd/MainUtil.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "platform/veld/VeldUtil.h"

namespace VurUrar {
namespace GUI {

using namespace mainwnd;

namespace {

const wchar_t kListLayout[] = L"platformxtml:MainFrame.xml|ListScrollView";
const wchar_t kIgnoreMessage[] =
    L"忽略后您将不会收到该文件的报错提示，也可在查看历史记录中取消忽略报错及查询同步详情。";

// At least 1, because the result is used as a divisor.
LONG ScaledRowHeight() { return std::max(1, Util::Veld::DPI::ScaleY(CListView::kRowHeight)); }

// Rounds up, so a partly filled row counts: 500 pixels at 48 a row give (500 + 47) / 48 = 11. Zero
// or negative heights give 0.
uint32_t CeilDiv(LONG a, LONG b) { return a <= 0 ? 0 : static_cast<uint32_t>((a + b - 1) / b); }

}  // namespace

// ---- the pool ---------------------------------------------------------------------------------

std::shared_ptr<CListViewItem> CItemPool::Get() {
  // A new row is built without a parent; LayoutRows attaches it to the inner frame. Rows are made
  // only when none is idle, so MadeCount grows with the largest number in use at once, not with
  // scrolling.
  if (m_idle.empty()) {
    auto row = std::make_shared<CListViewItem>();
    row->OnCreate(nullptr);
    ++m_made;
    return row;
  }
  auto row = *m_idle.begin();
  m_idle.erase(m_idle.begin());
  return row;
}

void CItemPool::Return(const std::shared_ptr<CListViewItem>& row) {
  // The set keeps a row once even if it is returned twice.
  if (row) m_idle.insert(row);
}

// ---- the list ---------------------------------------------------------------------------------

CListView::CListView() = default;

CListView::~CListView() {
  // Messages stop first, then rows, pool and header are released while the root element still
  // exists.
  m_messages.RemoveAll();
  m_rows.clear();
  m_pool.reset();
  m_header.reset();
  if (m_root) m_root->Destroy();
}

HRESULT CListView::OnCreate(IVeldElement* host) {
  Util::Veld::RawCreateVeldElementByXtml(kListLayout, &m_root);
  if (!m_root) return E_FAIL;
  if (host) {
    SIZE size{0, 0};
    host->GetSize(&size);
    m_root->SetPos(0, 0);
    m_root->SetSize(size.cx, size.cy);
    host->AddChild(m_root);
  }
  m_messages.AddTo(m_root);
  m_innerScroll = Child(m_root, L"InnerScroll");
  m_innerFrame = Child(m_root, L"InnerFrame");
  SIZE size{0, 0};
  m_root->GetSize(&size);
  if (m_innerScroll) m_innerScroll->SetSize(size.cx, size.cy);
  m_header = std::make_shared<CListViewErrorHeader>();
  m_header->OnCreate(m_innerFrame);
  if (m_header->Root()) {
    m_header->Root()->SetPos(0, 0);
    m_header->Root()->SetSize(size.cx, kRowHeight);
    m_header->Root()->SetHidden(TRUE);
  }
  // The list owns the header and the header owns this slot, so a strong pointer here would keep
  // the list alive forever. The lock inside holds the list for the length of the handler.
  std::weak_ptr<CListView> weak = weak_from_this();
  m_header->SetEventSlot([weak](UINT id, IZentData*) {
    auto list = weak.lock();
    if (!list) return;
    if (id == ListEvent::kIgnoreAll) list->OnHeaderIgnoreAll();
    if (id == ListEvent::kRetry) list->OnHeaderRetry();
  });
  m_rowWidth = size.cx;
  m_first = 0;
  m_end = CeilDiv(size.cy, ScaledRowHeight()) + 1;
  m_pool = std::make_shared<CItemPool>();
  if (m_innerFrame) m_innerFrame->SetSize(size.cx, 0);
  return S_OK;
}

LONG CListView::ListHeight() const {
  SIZE size{0, 0};
  if (m_root) m_root->GetSize(&size);
  return size.cy;
}

// Keeps the pointers, so the three lists must stay valid until the next call. The running list is
// changed: each call appends the waiting records, so the caller refills it beforehand. The
// finished list may be null; the other two are needed for anything to be laid out.
void CListView::SetData(SyncItemRefList* running, const SyncItemRefList* finished,
                        const SyncItemRefList* waiting, bool runEnded) {
  m_running = running;
  m_finished = finished;
  m_waiting = waiting;
  m_freshErrors.clear();
  m_finishedGroup.clear();
  if (!m_running || !m_waiting) return;
  // Postponed records are moved before the map is pruned, so a key that is also in the finished
  // list is still treated as postponed in this pass and forgotten afterwards.
  AnlyzeRunningTask();
  PruneLagMap();
  const int64_t now = Tavkit::GetSystemTime();
  if (m_finished) {
    m_finishedGroup.reserve(m_finished->size());
    for (uint32_t i = 0; i < m_finished->size(); ++i) {
      const SyncListItemInfo& r = *(*m_finished)[i];
      // A failure 600 ms old goes to the top group, one 1000 ms old joins the other finished rows;
      // exactly 999 still counts as fresh. Ageing is noticed only when SetData runs again.
      if (r.error_code == 0 || now - r.status_time > kFreshErrorMs)
        m_finishedGroup.push_back(i);
      else
        m_freshErrors.push_back(i);
    }
    const SyncItemRefList& finished = *m_finished;
    // Oldest failure first; records with equal times keep their order in the finished list.
    std::stable_sort(m_freshErrors.begin(), m_freshErrors.end(),
                     [&finished](uint32_t a, uint32_t b) {
                       return finished[a]->status_time < finished[b]->status_time;
                     });
  }
  IVeldElement* header = m_header ? m_header->Root() : nullptr;
  // A blocking error suppresses the error view even when the run has ended.
  m_errorView = runEnded && m_blockingError == 0;
  ShowElement(header, false);
  // Rows start at the top unless the header is shown; then they are pushed down by its height.
  m_rowsOffset = 0;
  if (m_errorView && header) {
    SIZE size{0, 0};
    header->GetSize(&size);
    m_rowsOffset = size.cy;
    CZentComPtr<IZentData> bag = NewBag();
    bag->PutInt(L"ErrorCount", static_cast<int32_t>(m_finished ? m_finished->size() : 0));
    m_header->SetData(bag);
    ShowElement(header, true);
  }
  // The running list already contains the waiting records here, and the two finished groups
  // together make up the whole finished list.
  SetTotalCount(static_cast<uint32_t>(m_running->size() + (m_finished ? m_finished->size() : 0)));
}

// Reorders the running list in place: ordinary records keep their order, postponed ones follow by
// click time. With A, B, C running, D waiting and B postponed, the result is A, C, D, B.
void CListView::AnlyzeRunningTask() {
  m_running->insert(m_running->end(), m_waiting->begin(), m_waiting->end());
  if (m_postpone.empty()) return;
  SyncItemRefList lagging, kept;
  CMessageLoop* loop = CMessageLoop::Current();
  for (SyncItemRef& r : *m_running) {
    auto found = m_postpone.find(r->Key());
    if (found == m_postpone.end()) {
      kept.push_back(std::move(r));
      continue;
    }
    // A zero time means the record came in anew although its key was postponed, so the postpone
    // event is raised again after the delay. The copy put in the list carries the time, which
    // keeps a later pass over that copy from posting another task.
    if (r->postpone_time == 0 && loop)
      loop->PostTask(new CLaggingTransportTask(*r, weak_from_this()), kLagTaskDelayMs);
    // The records are shared, so the time is written to a copy and other holders see no change.
    auto postponed = std::make_shared<SyncListItemInfo>(*r);
    postponed->postpone_time = found->second;
    lagging.push_back(std::move(postponed));
  }
  std::stable_sort(lagging.begin(), lagging.end(),
                   [](const SyncItemRef& a, const SyncItemRef& b) {
                     return a->postpone_time < b->postpone_time;
                   });
  Tavkit::FrontendLog(1, L"CListView", L"AnlyzeRunningTask",
                      L"AnlyzeRunningTask size(%d),  lagging  size(%d)",
                      static_cast<int>(kept.size()), static_cast<int>(lagging.size()));
  kept.insert(kept.end(), lagging.begin(), lagging.end());
  m_running->swap(kept);
}

void CListView::PruneLagMap() {
  if (!m_finished) return;
  if (m_postpone.empty()) return;
  for (const SyncItemRef& r : *m_finished) m_postpone.erase(r->Key());
}

void CListView::SetTotalCount(uint32_t count) {
  m_rowCount = count;
  // With a height of 480, rows of 48 and 100 records, a list at the top ends at row 10; with 4
  // records it ends at 4.
  m_end = m_first + std::min<uint32_t>(count, CeilDiv(ListHeight(), ScaledRowHeight()));
  LayoutRows();
}

void CListView::ScrollTo(LONG y) {
  // The largest position is the content height less the visible height. Twenty rows without a
  // header make 960 pixels, so in a view of 480 a request for 600 becomes 480; content shorter
  // than the view gives 0.
  const LONG content = kRowHeight * static_cast<LONG>(m_rowCount) + m_rowsOffset;
  y = std::max<LONG>(0, std::min<LONG>(y, std::max<LONG>(0, content - ListHeight())));
  m_scroll = y;
  if (m_innerFrame) {
    RECT rect{0, 0, 0, 0};
    m_innerFrame->GetRect(&rect);
    // Scrolling moves the whole frame up; rows keep their positions inside it.
    m_innerFrame->SetPos(rect.left, -y);
  }
  OnScroll();
}

LRESULT CListView::OnMessage(IVeldElement*, UINT message, WPARAM wParam, LPARAM, BOOL& handled) {
  if (message != VeldMsg::kMouseWheel) return 0;
  const LONG delta = static_cast<LONG>(static_cast<intptr_t>(wParam));
  // Turns the wheel delta into notches: 240 gives 2, while a small step such as -50 still counts
  // as -1. One positive notch moves the content back by 3 * 48 = 144 pixels.
  const LONG notches = delta / 120 != 0 ? delta / 120 : (delta > 0 ? 1 : -1);
  ScrollTo(m_scroll - notches * 3 * kRowHeight);
  handled = TRUE;
  return 0;
}

void CListView::OnScroll() {
  m_atTop = m_scroll == 0;
  const LONG h = ScaledRowHeight();
  m_first = static_cast<uint32_t>(m_scroll / h);
  // The extra row covers one cut off at the bottom. At position 100 with rows of 48 and a height
  // of 480, the range is 2 to 2 + 10 + 1 = 13; LayoutRows cuts it to the row count.
  m_end = m_first + CeilDiv(ListHeight(), h) + 1;
  LayoutRows();
}

// Indexes run through the fresh failures, the running list, then the other finished rows. With 2,
// 3 and 4 of them, 0-1 are failures, 2-4 running and 5-8 finished; 9 gives null. Running rows get
// no ignore button, even in the error view.
const SyncListItemInfo* CListView::RecordAt(uint32_t index, bool* showIgnore) const {
  *showIgnore = false;
  const size_t f = m_freshErrors.size();
  const size_t r = m_running ? m_running->size() : 0;
  // The finished list may have shrunk since SetData (an ignored row): places are checked.
  auto finished = [this](uint32_t place) -> const SyncListItemInfo* {
    return m_finished && place < m_finished->size() ? (*m_finished)[place].get() : nullptr;
  };
  if (index < f) {
    *showIgnore = m_errorView;
    return finished(m_freshErrors[index]);
  }
  if (index < f + r) return (*m_running)[index - f].get();
  if (index < f + r + m_finishedGroup.size()) {
    *showIgnore = m_errorView;
    return finished(m_finishedGroup[index - f - r]);
  }
  return nullptr;
}

void CListView::BindRow(CListViewItem* row, uint32_t index) {
  bool showIgnore = false;
  // Without a record the row keeps what it showed before.
  if (const SyncListItemInfo* record = RecordAt(index, &showIgnore))
    row->SetData(*record, showIgnore);
}

void CListView::LayoutRows() {
  if (!m_innerFrame || !m_pool) return;
  const size_t available = (m_running ? m_running->size() : 0) + (m_finished ? m_finished->size() : 0);
  // The lists may have shrunk below the scrolled position; then the present rows are left as they
  // are.
  if (m_first > available) return;
  RECT frame{0, 0, 0, 0};
  m_innerFrame->GetRect(&frame);
  m_innerFrame->SetSize(m_rowWidth, kRowHeight * static_cast<LONG>(m_rowCount) + m_rowsOffset);
  const bool changed = m_first != m_prevFirst || m_end != m_prevEnd;
  // When the range moves, all rows go back to the pool and are bound afresh. When it stays, the
  // same elements are rebound in place, which keeps a row's hover state through a data update.
  if (changed) {
    for (auto& entry : m_rows) {
      if (entry.second->Root()) m_innerFrame->RemoveChild(entry.second->Root());
      m_pool->Return(entry.second);
    }
    m_rows.clear();
  }
  const uint32_t end = std::min(m_end, m_rowCount);
  // Rows that fell out of a range that did not move (fewer records) go back too.
  for (auto it = m_rows.begin(); it != m_rows.end();) {
    if (it->first >= end) {
      if (it->second->Root()) m_innerFrame->RemoveChild(it->second->Root());
      m_pool->Return(it->second);
      it = m_rows.erase(it);
    } else {
      ++it;
    }
  }
  std::weak_ptr<CListView> weak = weak_from_this();
  for (uint32_t i = m_first; i < end; ++i) {
    // Indexing the map makes an empty entry for a row that is not yet bound; the pool fills it
    // below.
    std::shared_ptr<CListViewItem>& row = m_rows[i];
    if (!row) {
      row = m_pool->Get();
      if (row->Root()) {
        row->Root()->SetName(std::to_wstring(i).c_str());
        m_innerFrame->AddChild(row->Root());
      }
    }
    BindRow(row.get(), i);
    // The slot is set on every pass and holds the list weakly, since the list owns its rows. The
    // error view is tested at click time, not at binding.
    row->SetEventSlot([weak](UINT id, IZentData* bag) {
      auto list = weak.lock();
      if (!list) return;
      if (id == ListEvent::kPostpone) list->OnRowLagClick(bag);
      if (id == ListEvent::kIgnoreOne && list->m_errorView) list->OnRowIgnore(bag);
    });
    if (row->Root()) {
      // Row 3 below a header of 48 sits at 48 + 3 * 48 = 192 inside the frame.
      row->Root()->SetPos(0, m_rowsOffset + kRowHeight * static_cast<LONG>(i));
      row->Root()->SetSize(m_rowWidth, kRowHeight);
    }
  }
  m_prevFirst = m_first;
  m_prevEnd = m_end;
}

std::shared_ptr<CListViewItem> CListView::RowAt(uint32_t index) const {
  auto found = m_rows.find(index);
  return found == m_rows.end() ? nullptr : found->second;
}

void CListView::RefreshRow(uint32_t index) {
  if (auto row = RowAt(index)) BindRow(row.get(), index);
}

void CListView::OnRowLagClick(IZentData* bag) {
  // The two numbers are the name and path hashes that the row put in the bag. The time recorded
  // here reorders nothing yet; the record moves when SetData next runs.
  const SyncItemKey key(static_cast<uint32_t>(BagInt64(bag, L"LagDownloadTaskName")),
                        static_cast<uint32_t>(BagInt64(bag, L"LagDownloadTaskPath")));
  m_postpone[key] = Tavkit::GetSystemTime();
  m_events(ListEvent::kPostpone, bag);
}

// The dialog leaves its answer in the bag passed to it, which is read once Show returns. If the
// dialog cannot be made the answer is 0, so nothing is ignored.
int CListView::AskIgnore() {
  CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr();
  if (!views) return 0;
  CZentComPtr<IZentData> bag = NewBag();
  bag->PutInt(L"IgnoreType", 1);
  bag->PutString(L"IgnoreMessage", kIgnoreMessage);
  DiskViewPtr view = views->CreateView(L"IgnoreDialog@IgnoreDialog", nullptr, bag.p());
  if (!view) return 0;
  view->Show(1);
  return bag->GetIntOr(L"IgnoreResult");
}

void CListView::OnHeaderIgnoreAll() {
  if (AskIgnore() == 0) return;
  CZentComPtr<IZentData> bag = NewBag();
  bag->PutBool(L"IgnoreClear", TRUE);
  std::vector<std::wstring> paths;
  // Takes every record of the finished list, whatever its error code.
  if (m_finished)
    for (const SyncItemRef& r : *m_finished) paths.push_back(r->FullPath());
  PutStrings(bag, L"IgnorePaths", paths);
  m_events(ListEvent::kIgnoreAll, bag);
}

void CListView::OnRowIgnore(IZentData* bag) {
  // Keep the bag: a dialog may turn the loop and the row may go meanwhile.
  CZentComPtr<IZentData> rowBag(bag);
  if (AskIgnore() == 0) return;
  // A subscriber may release the list while handling the event, so no member is touched until this
  // check. The sizes are read afterwards because the handler may also have taken the record out of
  // the finished list.
  std::weak_ptr<CListView> alive = weak_from_this();
  m_events(ListEvent::kIgnoreOne, rowBag);
  if (alive.expired()) return;
  CZentComPtr<IZentData> count = NewBag();
  count->PutInt(L"ErrorCount", static_cast<int32_t>(m_finished ? m_finished->size() : 0));
  if (m_header) m_header->SetData(count);
  SetTotalCount(static_cast<uint32_t>((m_running ? m_running->size() : 0) +
                                      (m_finished ? m_finished->size() : 0)));
}

void CListView::OnHeaderRetry() { m_events(ListEvent::kRetry, nullptr); }

void CListView::CLaggingTransportTask::Run() {
  // The task works on its own copy of the record, so it can log the path even when the list has
  // gone; the event needs a living list.
  std::shared_ptr<CListView> list = m_list.lock();
  CZentComPtr<IZentData> bag = NewBag();
  const std::wstring full = m_record.FullPath();
  bag->PutString(L"LagDownloadTaskPath", full.c_str());
  bag->PutInt64(L"LagDownloadTaskName", m_record.name_hash);
  bag->PutInt64(L"LagDownloadTaskPath", m_record.path_hash);
  Tavkit::FrontendLog(1, L"CListView", L"CLaggingTransportTask::Run",
                      L"CLaggingTransportTask 执行延迟任务请求（%ls）", full.c_str());
  if (list) list->m_events(ListEvent::kPostpone, bag);
}

}  // namespace GUI
}  // namespace VurUrar
