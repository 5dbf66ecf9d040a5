// The sync history window and its list.
#include "TavlenFrontend/decide/SyncHistoryWnd.h"

#include <sys/stat.h>

#include <cwctype>

#include "TavlenFrontend/decide/DaemonPaths.h"
#include "TavlenFrontend/decide/DecideLink.h"
#include "TavlenFrontend/helpers/TkConvert.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/stores/IgnoreDB.h"
#include "common/AccountFacts.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/shell.h"
#include "platform/zentcommon/ZentString.h"

using Util::Convert::Utf8FromWS;
using Util::Convert::Utf8ToWS;

namespace HistoryPatch {

using namespace VurUrar::GUI;
using decide::Child;

namespace {

const wchar_t kLayout[] = L"platformxtml:HistoryWnd.xml|HistoryWnd";
const wchar_t kRowTemplate[] = L"platformxtml:HistoryWnd.xml|HistoryItem";
constexpr DWORD kBlack = 0xFF000000;
constexpr DWORD kGrey = 0xFF808080;
constexpr DWORD kSoft = 0xFF999999;
constexpr DWORD kRed = 0xFFFF0000;
constexpr LONG kRowHeight = 38;
// Width taken from the name's maximum width while the cancel-ignore button is shown.
constexpr LONG kIgnoreButtonWidth = 72;

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// A null element is skipped, so callers can pass the result of a child lookup unchecked.
void ShowElement(IVeldElement* element, bool show) {
  if (element) element->SetHidden(show ? FALSE : TRUE);
}

}  // namespace

// ---- the list --------------------------------------------------------------------------------

CSyncHistoryListView::CSyncHistoryListView() : m_syncPathLower(Lower(decide::StoredSyncPath())) {
  // The fill handler calls back through a raw this, which is why the destructor must disarm it.
  m_fill.Attach(new decide::CListFill(
      [this](ULONG i, IVeldElement* row) { SyncFileListViewData(i, row); }));
}

// The window holds its own reference to the list element, so the element can outlive this object.
// Disarming the fill, dropping the message hooks and clearing the handler keep later callbacks
// from reaching a destroyed view.
CSyncHistoryListView::~CSyncHistoryListView() {
  m_fill->Disarm();
  m_messages.RemoveAll();
  if (m_list) m_list->SetFillHandler(nullptr);
}

// A null list is stored and nothing is bound, after which the other methods skip their list calls.
void CSyncHistoryListView::SetListView(IVeldListView* list) {
  if (m_list.p() != list) m_list = list;
  if (!list) return;
  decide::BindVirtualList(list, kRowTemplate, kRowHeight, m_fill);
}

// Only the pointer is kept, so the vector must outlive the view or be replaced through another
// call. Call this after each rebuild of the rows, because the list's item count is updated only
// here and after an ignore entry is removed.
void CSyncHistoryListView::SetData(const std::vector<SyncHistoryRow>* rows, uint32_t highlight) {
  m_rows = rows;
  m_highlight = highlight;
  if (m_list) m_list->SetItemCount(rows ? static_cast<ULONG>(rows->size()) : 0);
}

// Returns an empty string when the path cannot be resolved under the sync folder, and the caller
// then treats the file as not there.
std::wstring CSyncHistoryListView::GetFullPath(const std::wstring& relative) const {
  std::string full;
  if (!decide::ResolveUnderRoot(decide::StoredSyncPath(), relative, &full)) return std::wstring();
  return Utf8ToWS(full).Std();
}

std::wstring CSyncHistoryListView::IgnoreKeyOf(const SyncHistoryRow& row) const {
  // The ignore list keys every entry by the folded full local path, downloads and uploads alike.
  return CIgnoreDB::FullPathOf(decide::StoredSyncPath(), row.path);
}

// Without an ignore store no row counts as ignored.
bool CSyncHistoryListView::IsIgnored(const SyncHistoryRow& row) const {
  CIgnoreDB* store = CIgnoreDB::GetSingletonPtr();
  return store && store->Contains(IgnoreKeyOf(row));
}

// Fills one row element for the given index. An element may be filled more than once, so both
// frames are switched each time rather than left as the previous fill set them.
int CSyncHistoryListView::SyncFileListViewData(ULONG index, IVeldElement* item) {
  if (!m_rows) {
    Tavkit::FrontendLog(1, L"SyncHistoryListview", L"", L"初始化的数值为0，发生错误了");
    return 1;
  }
  // An index past the current rows is ignored, since the vector can be changed by the model before
  // the list is told its new count.
  if (!item || index >= m_rows->size()) return 0;
  // A click on the row's name, icon or status reaches the row's panel too, as the pointer's
  // click does: the panel listens for them all (each click shows the folder once); the button
  // takes its own clicks.
  for (const wchar_t* name : {L"HistoryIgnoreBtn", L"HistoryItemDockPanel"}) {
    CZentComPtr<IVeldElement> e = Child<IVeldElement>(item, name);
    // The same element can come back for another index, and m_hooked lets each one be added to the
    // listener once. Without it a single click would be reported several times.
    if (e && m_hooked.insert(e.p()).second) m_messages.AddTo(e);
  }
  const SyncHistoryRow row = (*m_rows)[index];
  // The first m_highlight rows are the strong ones: with a count of 6, indexes 0 to 5 are drawn
  // dark and the rest grey.
  const bool strong = index < m_highlight;
  auto dock = Child<IVeldElement>(item, L"HistoryItemDockPanel");
  auto head = Child<IVeldElement>(item, L"HistoryHeadFrame");
  if (!row.isFileRow) {
    ShowElement(dock, false);
    ShowElement(head, true);
    item->SetCursor(L"arrow");
    auto headName = Child<IVeldElement>(item, L"HistoryHeadName");
    if (headName) {
      headName->SetText(decide::TimeText(L"同步于", row.syncTime).c_str());
      headName->SetTextColor(strong ? kBlack : kGrey);
    }
    item->UpdateLayout();
    return 0;
  }
  ShowElement(head, false);
  ShowElement(dock, true);
  decide::SetImage(Child<IVeldElement>(item, L"FileIconImg"), row.icon);
  auto name = Child<IVeldElement>(item, L"HistoryItemName");
  auto status = Child<IVeldElement>(item, L"FileStatusStatic");
  auto button = Child<IVeldElement>(item, L"HistoryIgnoreBtn");
  if (name) {
    ShowElement(name, true);
    name->SetText(row.name.c_str());
    name->SetTooltip(row.path.c_str());
    name->SetTextColor(strong ? kBlack : kGrey);
  }
  const std::wstring when = decide::TimeText(L"于", row.patchedTime);
  // The ignore list is asked only for highlighted rows, so a failure in an older run keeps its
  // failure text even if its file is ignored.
  const bool ignored = strong && IsIgnored(row);
  const std::wstring word = ignored ? L"忽略" : ActionWord(row.action);
  LONG reserve = 0;
  // The button offers to cancel an ignore, so it needs a failed row whose file is on the ignore
  // list. Other file rows hide it and reserve no width.
  if (row.errCode != 0 && ignored) {
    ShowElement(button, true);
    reserve = kIgnoreButtonWidth;
  } else {
    ShowElement(button, false);
  }
  RECT frame{0, 0, 0, 0};
  if (auto text = Child<IVeldElement>(item, L"textFrame")) text->GetRect(&frame);
  const LONG width = frame.right - frame.left;
  // With a text frame 300 wide and the button shown, the name may take 300 - 72 = 228 while the
  // status below keeps the full 300.
  if (name) name->SetAttribute(L"maxwidth", std::to_wstring(width - reserve).c_str());
  if (status) status->SetAttribute(L"maxwidth", std::to_wstring(width).c_str());
  if (status) {
    ShowElement(status, true);
    status->SetTooltip(row.path.c_str());
    // An ignored failure is drawn like a success: the ignore word and the time in the soft colour,
    // without code or message.
    if (ignored || row.errCode == 0) {
      struct stat st;
      const std::wstring full = GetFullPath(row.path);
      // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
      // existing. OnItemClick uses the same test, so the hand cursor matches what a click can do.
      const bool exists = !full.empty() && lstat(Utf8FromWS(full).GetString(), &st) == 0;
      item->SetCursor(exists ? L"hand" : L"arrow");
      status->SetText((word + when).c_str());
      status->SetTextColor(strong ? kSoft : kGrey);
    } else {
      // The longest int32_t, -2147483648, takes 11 characters and a terminator, so 16 is enough.
      wchar_t code[16];
      swprintf(code, 16, L"%d", row.errCode);
      status->SetText((word + L"失败 [" + code + L"]" + row.errMsg).c_str());
      status->SetTextColor(strong ? kRed : kGrey);
    }
  }
  item->UpdateLayout();
  return 0;
}

// Finds the row from the element that sent the message, then recolours on pointer moves and acts
// on clicks. Other messages return 0 with handled left as it was.
LRESULT CSyncHistoryListView::OnListMessage(IVeldElement* sender, UINT message, WPARAM, LPARAM,
                                            BOOL& handled) {
  if (!m_list || !m_rows) return 0;
  ULONG index = 0;
  if (m_list->GetItemIndex(sender, &index) != S_OK || index >= m_rows->size()) return 1;
  if (message == VeldMsg::kMouseEnter || message == VeldMsg::kMouseLeave)
    return RecolorItemName(index);
  if (message != VeldMsg::kClick) return 0;
  const std::wstring name = decide::NameOf(sender);
  const int result = OnItemClick(index, name);
  // A click on the button is the row's own business; on texts it would also fire a link click.
  handled = result == 0 ? TRUE : FALSE;
  return result;
}

// Sets the name to the colour the fill chose, by the same index rule, when the pointer enters or
// leaves. Change both places together.
int CSyncHistoryListView::RecolorItemName(ULONG index) {
  const SyncHistoryRow& row = (*m_rows)[index];
  if (!row.isFileRow) return 0;
  CZentComPtr<IVeldElement> item;
  if (m_list->GetItemElement(index, &item) != S_OK || !item) return 1;
  if (auto name = Child<IVeldElement>(item, L"HistoryItemName"))
    name->SetTextColor(index < m_highlight ? kBlack : kGrey);
  return 0;
}

int CSyncHistoryListView::OnItemClick(ULONG index, const std::wstring& element) {
  // The row is copied because the model may rebuild its vector while the dialog is open, and the
  // row's path is still needed afterwards.
  const SyncHistoryRow row = (*m_rows)[index];
  if (!row.isFileRow) return 1;
  if (element == L"HistoryIgnoreBtn") {
    CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
    CZentComPtr<IZentData> bag = decide::NewBag();
    if (!mgr || !bag) return 0;
    bag->PutInt(L"IgnoreType", 2);
    bag->PutString(L"IgnoreMessage", L"取消忽略后，您将会收到该文件的报错提示。");
    DiskViewPtr view = mgr->CreateView(L"IgnoreDialog@IgnoreDialog", nullptr, bag.p());
    if (!view) return 0;
    view->Show(1);
    // The answer is read from the bag as soon as Show returns, so the dialog must have stored it
    // there by then. Without a stored non-zero result the file stays ignored.
    if (bag->GetIntOr(L"IgnoreResult") != 0) {
      // Removal uses the same key as IsIgnored. If the two differed, the entry would stay and the
      // row would still show as ignored.
      if (CIgnoreDB* store = CIgnoreDB::GetSingletonPtr()) store->RemovePath(IgnoreKeyOf(row));
      // The ignored look is decided during the fill, so the list is given its count again after
      // the entry is gone.
      if (m_list) m_list->SetItemCount(static_cast<ULONG>(m_rows->size()));
    }
    return 0;
  }
  std::string full;
  struct stat st;
  // A click anywhere but on the button opens the folder. A path that does not resolve, or a file
  // that no longer exists, is passed over silently.
  if (decide::ResolveUnderRoot(decide::StoredSyncPath(), row.path, &full) &&
      lstat(full.c_str(), &st) == 0) {
    // "/home/x/docs/a.txt" is split into the folder "/home/x/docs" and the item "a.txt" to select.
    const size_t slash = full.rfind('/');
    winplat::ShowItemsInFolder(full.substr(0, slash), {full.substr(slash + 1)});
  }
  return 0;
}

// ---- the window ------------------------------------------------------------------------------

CSyncHistoryWnd::CSyncHistoryWnd(const CZentStringW& id) : CVeldView(id) {}

// The flag is cleared first, so a delete answer arriving during teardown is dropped. The list view
// goes before the root is destroyed, so its handlers are detached while the elements still exist.
CSyncHistoryWnd::~CSyncHistoryWnd() {
  *m_alive = false;
  m_events.RemoveAllListeners();
  m_list.reset();
  if (m_root) m_root->Destroy();
}

// Without a root the output is left untouched, so callers should pass a pointer that starts out
// null.
void CSyncHistoryWnd::GetRootElement(IVeldElement** root) {
  if (m_root) m_root.CopyTo(root);
}

void CSyncHistoryWnd::CreateInternal(void*) {
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_root);
  // If the layout fails to load, the window stays without root, list and listeners, and Show then
  // returns at once.
  if (!m_root) return;
  m_errorCheck = Child<IVeldCheckBox>(m_root, L"ErrorCheckBtn");
  m_emptyFrame = Child<IVeldElement>(m_root, L"emptyFrame");
  m_emptyStatic = Child<IVeldElement>(m_root, L"EmptyStatic");
  m_clear = Child<IVeldElement>(m_root, L"ClearHistory");
  m_listElement = Child<IVeldListView>(m_root, L"HistoryListView");
  m_list = std::make_shared<CSyncHistoryListView>();
  m_list->SetListView(m_listElement);
  // Init uses m_list without a check, so the list must be created before it. The listeners are
  // added only after the first fill.
  Init();
  if (m_errorCheck)
    m_events.AddListener(m_errorCheck, VeldEvent::kCheckChanged,
                         &CSyncHistoryWnd::OnErrorCheckChanged);
  if (m_clear)
    m_events.AddListener(m_clear, VeldEvent::kLinkClick, &CSyncHistoryWnd::OnClearHistoryClick);
  m_events.AddListener(m_root, VeldEvent::kCloseRequest, &CSyncHistoryWnd::OnCloseRequest);
}

void CSyncHistoryWnd::OnCloseRequest(IZentData*) { Close(1); }

size_t CSyncHistoryWnd::ReadRecords(SyncHistoryRecordSet& records) {
  const std::wstring folder =
      HistoryFolderOf(decide::StoredSyncPath(), static_cast<uint64_t>(Util::Contact::GetSelfUin()));
  // The result is ignored on purpose of the flow: a failed read adds nothing, so the count of 0
  // leads to the empty state.
  ReadSyncHistory(folder, records, kMaxHistoryRecords);
  return records.size();
}

void CSyncHistoryWnd::AddRecords(const SyncHistoryRecordSet& records) {
  for (const SyncHistoryRecord& record : records) {
    m_model.AddRunId(record.syncId);
    m_model.AddRow(record.syncId, SyncHistoryRow::FromRecord(record));
  }
}

// The list and the empty frame are switched together, so exactly one of them is meant to be
// visible.
void CSyncHistoryWnd::ShowList(bool show) {
  ShowElement(m_emptyFrame, !show);
  ShowElement(m_listElement, show);
}

// Adds to the model without clearing it, so it suits the first fill only. Later reloads go through
// RefresHistory.
void CSyncHistoryWnd::Init() {
  SyncHistoryRecordSet records;
  if (ReadRecords(records) == 0) {
    ShowEmptyState();
    return;
  }
  ShowList(true);
  Tavkit::FrontendLog(1, L"SyncHistoryWnd", L"", L"取到历史记录数据%d项", static_cast<int>(records.size()));
  AddRecords(records);
  m_model.BuildRows();
  m_list->SetData(&m_model.Rows(), m_model.GetHighlightCount());
}

void CSyncHistoryWnd::RefresHistory() {
  SyncHistoryRecordSet records;
  ReadRecords(records);
  // This also empties the vector the list view points to, so each path below must hand the list
  // its new count through SetData.
  m_model.Clear();
  if (records.empty()) {
    if (m_list) m_list->SetData(&m_model.Rows(), m_model.GetHighlightCount());
    ShowEmptyState();
    return;
  }
  ShowList(true);
  Tavkit::FrontendLog(1, L"SyncHistoryWnd", L"", L"刷新==>取到历史记录数据%d项", static_cast<int>(records.size()));
  AddRecords(records);
  m_model.BuildRows();
  // Each record yields at least a header when everything is shown, so rows can be empty here only
  // in errors-only mode with no failed record.
  if (m_model.Rows().empty())
    ShowEmptyState();
  else
    ShowList(true);
  if (m_list) m_list->SetData(&m_model.Rows(), m_model.GetHighlightCount());
}

// Rebuilds from the records already in the model, without reading the document again. The list and
// empty frames keep their current visibility.
void CSyncHistoryWnd::RedrawHistoryList() {
  m_model.BuildRows();
  if (m_list) m_list->SetData(&m_model.Rows(), m_model.GetHighlightCount());
}

// The text follows the filter mode, so the mode must be set before this is called.
void CSyncHistoryWnd::ShowEmptyState() {
  ShowList(false);
  if (m_emptyStatic)
    m_emptyStatic->SetText(m_model.GetFilterMode() == FilterAll ? L"历史记录为空" : L"错误记录为空");
}

void CSyncHistoryWnd::OnErrorCheckChanged(IZentData* data) {
  // A missing event bag or value counts as unchecked and shows everything.
  const int checked = data ? data->GetIntOr(L"bChecked") : 0;
  m_model.SetFilterMode(checked == 1 ? FilterErrorsOnly : FilterAll);
  m_model.Rows().clear();
  // The count goes to 0 before the rebuild, so the list does not hold an old count over new rows,
  // and it gets a changed count even if both filters yield equally many.
  if (m_list) m_list->SetData(&m_model.Rows(), 0);
  m_model.BuildRows();
  if (m_model.Rows().empty())
    ShowEmptyState();
  else
    ShowList(true);
  if (m_list) m_list->SetData(&m_model.Rows(), m_model.GetHighlightCount());
}

void CSyncHistoryWnd::OnClearHistoryClick(IZentData*) {
  // The answer may come after the window is gone, so the callback holds only a weak reference. It
  // touches this only if the flag still exists and is true.
  std::weak_ptr<bool> alive = m_alive;
  auto& send = decide::Daemon().DeleteHistory;
  if (!send) return;
  send([this, alive](int result) {
    auto live = alive.lock();
    if (live && *live) OnRemoveHistoryComplete(result);
  });
}

void CSyncHistoryWnd::OnRemoveHistoryComplete(int result) {
  // After a failure the shown rows stay as they are. The document is read again only when the
  // result is 0.
  if (result != 0) {
    Tavkit::FrontendLog(1, L"SyncHistoryWnd", L"", L"删除历史记录失败!,error:%d", result);
    return;
  }
  RefresHistory();
}

void CSyncHistoryWnd::Show(int command) {
  CZentComPtr<IVeldStandardWin> window;
  if (!m_root ||
      m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window)) != S_OK)
    return;
  // Only commands 5 and 1 position the window. Other commands go straight to it, even when there
  // is no main window.
  if (command != 5 && command != 1) {
    window->ShowWindow(command);
    return;
  }
  CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
  DiskViewPtr main = mgr ? mgr->FindView(L"MainWindow@VurUrarMain") : DiskViewPtr();
  // Without a main window view, these commands return without showing anything.
  if (!main) return;
  CZentComPtr<IVeldElement> mainRoot;
  if (auto* veldMain = dynamic_cast<CVeldView*>(main.get())) veldMain->GetRootElement(&mainRoot);
  if (mainRoot && !mainRoot->IsHidden()) {
    // The helper's scope spans both reading the main window's rectangle and setting the position,
    // so the two calls run under the same scaling setting.
    CDPIScaleIgnoreHelper noScaling;
    RECT rect{0, 0, 0, 0};
    mainRoot->GetWindowRect(&rect);
    // The window is placed beside the main one with a 19 unit overlap and the same top: a right
    // edge at 1200 puts its left edge at 1181.
    m_root->SetPos(rect.right - 19, rect.top);
  } else {
    window->CenterWindow(nullptr);
  }
  window->ShowWindow(command);
}

}  // namespace HistoryPatch
