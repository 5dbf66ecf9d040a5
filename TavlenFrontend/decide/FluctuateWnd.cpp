/*
 * Makes the user confirm a large set of changes by typing a random four-digit code. The view is
 * created first, then SetChanges draws the code, fills the list and keeps the caller's bag, and
 * Show runs the modal loop and writes the answer into that bag. During the loop OnContinue
 * compares the typed text with m_code and is the one place that sets m_result to true. The change
 * list starts hidden: Show takes its height off the window, and OnDetail unfolds and folds it.
 * List rows are filled on demand from the copy of the changes that CSyncWarningListView holds.
 */
#include "TavlenFrontend/decide/FluctuateWnd.h"

#include <cstdlib>
#include <ctime>

#include "TavlenFrontend/decide/SyncHistory.h"
#include "TavlenFrontend/helpers/TkFormat.h"
#include "base/DiskUtilPath.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentString.h"

using Util::Convert::Utf8FromWS;
using Util::Convert::Utf8ToWS;

namespace VurUrar {
namespace GUI {

namespace {

const wchar_t kLayout[] = L"platformxtml:Mainframe.xml|FluctuateWnd";
const wchar_t kRowTemplate[] = L"platformxtml:MainFrame.xml|FluctuateItem";
constexpr LONG kRowHeight = 48;
constexpr LONG kCollapse = 280;

// Holds a test's replacement for the random number. It is empty by default, and SetChanges then
// falls back to rand().
std::function<int()>& CodeSource() {
  static std::function<int()> source;
  return source;
}

// Takes either separator: "a/b.txt" gives "a". A name without a separator has an empty parent, so
// two top-level names count as being in the same folder.
std::wstring ParentOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// Shifts the bottom edge alone, so a positive delta makes the window taller and a negative one
// shorter. The scaling guard spans both the read and the write, which keeps the two in the same
// units.
void MoveBottom(IVeldElement* root, LONG delta) {
  CDPIScaleIgnoreHelper noScaling;
  RECT r{0, 0, 0, 0};
  root->GetRect(&r);
  r.bottom += delta;
  root->SetRect(&r);
}

}  // namespace

// ---- the change list -------------------------------------------------------------------------

CSyncWarningListView::CSyncWarningListView() {
  m_fill.Attach(new decide::CListFill(
      [this](ULONG i, IVeldElement* row) { FluctuateListViewData(i, row); }));
}

CSyncWarningListView::~CSyncWarningListView() {
  // The handler is reference counted and may outlive this object in the list's hands. Disarm drops
  // the function that captured `this`, so a late fill request does nothing instead of reaching a
  // destroyed object.
  m_fill->Disarm();
  if (m_list) m_list->SetFillHandler(nullptr);
}

void CSyncWarningListView::SetListView(IVeldListView* list) {
  m_list = list;
  if (!list) return;
  decide::BindVirtualList(list, kRowTemplate, kRowHeight, m_fill);
}

void CSyncWarningListView::SetItems(const std::vector<DiffInfoMsg>& items) {
  // The items are stored before the count is announced, because the list may ask for rows as soon
  // as it knows the count, and the rows are read from m_items.
  m_items = items;
  if (m_list) m_list->SetItemCount(static_cast<ULONG>(m_items.size()));
}

std::wstring CSyncWarningListView::GetFileName(const std::wstring& path) {
  return HistoryPatch::GetPathFileName(path);
}

std::wstring CSyncWarningListView::GetIconPath(const std::wstring& name, bool isFolder) {
  return HistoryPatch::GetListIconPath(name, isFolder);
}

std::wstring CSyncWarningListView::SizeText(int64_t size) {
  // Zero and negative sizes show as blank. The check also keeps a negative value from becoming a
  // huge unsigned number in the cast below.
  if (size <= 0) return std::wstring();
  CZentStringW text;
  Tavkit::FormatFileSize1(static_cast<uint64_t>(size), text);
  return text.Std();
}

// Joins the side and the operation: from 'L' with option '+' gives "本地新增". An unknown side adds no
// text, and an unknown option reads as "同步".
std::wstring CSyncWarningListView::GetChangeText(const DiffInfoMsg& item) {
  std::wstring side = item.from == 'L' ? L"本地" : item.from == 'R' ? L"云端" : L"";
  std::wstring op;
  switch (item.option) {
    case '+': op = L"新增"; break;
    case '-':
    case '=': op = L"删除"; break;
    case '~': {
      const std::wstring before = Utf8ToWS(item.originalPath).Std();
      const std::wstring after = Utf8ToWS(item.presentPath).Std();
      // The parents are compared with letter case folded: "a/x" to "A/y" is shown as a rename,
      // "a/x" to "b/x" as a move.
      op = DiskUtil::FoldCase(ParentOf(before)) == DiskUtil::FoldCase(ParentOf(after)) ? L"重命名"
                                                                                       : L"移动";
      break;
    }
    default: op = L"同步"; break;
  }
  return side + op;
}

int CSyncWarningListView::FluctuateListViewData(ULONG index, IVeldElement* row) {
  // Rows are asked for by index at times the list chooses, so the index is checked against the
  // current items before it is used.
  if (!row || index >= m_items.size()) return 0;
  const DiffInfoMsg& item = m_items[index];
  const std::wstring path = Utf8ToWS(item.path).Std();
  const std::wstring name = GetFileName(path);
  decide::SetImage(decide::Child<IVeldElement>(row, L"PathIcon"), GetIconPath(name, item.type == 'D'));
  if (auto text = decide::Child<IVeldElement>(row, L"FilePathStatic")) {
    text->SetText(name.c_str());
    text->SetTooltip(path.c_str());
  }
  if (auto status = decide::Child<IVeldElement>(row, L"StatusStatic"))
    status->SetText(GetChangeText(item).c_str());
  if (auto size = decide::Child<IVeldElement>(row, L"SizeStatic"))
    size->SetText(SizeText(item.size).c_str());
  return 0;
}

// ---- the window ------------------------------------------------------------------------------

void CFluctuateWnd::SetCodeSourceForTesting(std::function<int()> source) {
  CodeSource() = std::move(source);
}

CFluctuateWnd::CFluctuateWnd(const CZentStringW& id) : CVeldView(id) {}

CFluctuateWnd::~CFluctuateWnd() {
  // The order matters: listeners go first so that no event reaches an object being destroyed, then
  // the list helper takes its handler off a list element that still exists, and the element tree
  // is destroyed last.
  m_events.RemoveAllListeners();
  m_list.reset();
  if (m_root) m_root->Destroy();
}

void CFluctuateWnd::GetRootElement(IVeldElement** root) {
  if (m_root) m_root.CopyTo(root);
}

void CFluctuateWnd::CreateInternal(void*) {
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_root);
  // Without a layout the view stays rootless, and Show later answers no for it.
  if (!m_root) return;
  m_edit = decide::Child<IVeldEdit>(m_root, L"RndEdit");
  m_rnd = decide::Child<IVeldElement>(m_root, L"RndStatic");
  m_content = decide::Child<IVeldElement>(m_root, L"ContentStatic");
  m_detail = decide::Child<IVeldElement>(m_root, L"DetailStatic");
  m_warning = decide::Child<IVeldElement>(m_root, L"warningstatic");
  m_listElement = decide::Child<IVeldElement>(m_root, L"warninglistview");
  auto cancel = decide::Child<IVeldElement>(m_root, L"CancelButton");
  auto go = decide::Child<IVeldElement>(m_root, L"ContinueButton");
  m_events.AddListener(m_root, VeldEvent::kCloseRequest, &CFluctuateWnd::OnCloseRequest);
  if (cancel) m_events.AddListener(cancel, VeldEvent::kClick, &CFluctuateWnd::OnCancel);
  if (go) m_events.AddListener(go, VeldEvent::kClick, &CFluctuateWnd::OnContinue);
  if (m_detail) {
    m_events.AddListener(m_detail, VeldEvent::kClick, &CFluctuateWnd::OnDetail);
    m_events.AddListener(m_detail, VeldEvent::kLinkClick, &CFluctuateWnd::OnDetail);
  }
  if (m_edit) m_events.AddListener(m_edit, VeldEvent::kEditChanged, &CFluctuateWnd::OnCodeInput);
  m_list = std::make_shared<CSyncWarningListView>();
  CZentComPtr<IVeldListView> list;
  if (m_listElement)
    m_listElement->QueryInterface(__uuidof(IVeldListView), reinterpret_cast<void**>(&list));
  // `list` is null when the element is missing or is no list view; the helper accepts that and
  // then just stores the items.
  m_list->SetListView(list);
}

void CFluctuateWnd::SetChanges(const std::vector<DiffInfoMsg>& changes, IZentData* data,
                              int64_t items) {
  int number = 0;
  if (CodeSource()) {
    number = CodeSource()();
  } else {
    srand(static_cast<unsigned>(time(nullptr)));
    number = rand();
  }
  wchar_t code[8];
  // Brings any int, also a negative one from a test source, into 0000 to 9999: 12345 gives "2345",
  // 42 gives "0042", and -3 gives -3 + 10000 = "9997".
  swprintf(code, 8, L"%04d", ((number % 10000) + 10000) % 10000);
  m_code = code;
  if (m_rnd) m_rnd->SetText(m_code.c_str());
  if (m_warning) m_warning->SetHidden(TRUE);
  if (m_edit) m_edit->SetText(L"");
  const int64_t shown = items > 0 ? items : static_cast<int64_t>(changes.size());
  if (m_content) m_content->SetText(std::to_wstring(shown).c_str());
  if (m_listElement) m_listElement->SetHidden(TRUE);
  if (m_list) m_list->SetItems(changes);
  if (m_data.p() != data) m_data = data;
  // A yes from an earlier question must not carry over to this one.
  m_result = false;
}

void CFluctuateWnd::Show(int) {
  CZentComPtr<IVeldStandardWin> window;
  if (!m_root || m_root->QueryInterface(__uuidof(IVeldStandardWin),
                                        reinterpret_cast<void**>(&window)) != S_OK) {
    if (m_data) m_data->PutBool(L"NotifyViewOKRst", FALSE);  // nobody can be asked: no
    return;
  }
  const HWND owner = decide::ViewWindow(L"MainWindow@VurUrarMain");
  if (m_listElement) {
    RECT list{0, 0, 0, 0};
    {
      CDPIScaleIgnoreHelper noScaling;
      m_listElement->GetRect(&list);
    }
    // The window shrinks by the hidden list's height before it is centred, so that it is centred
    // at its folded size.
    MoveBottom(m_root, -(list.bottom - list.top));
  }
  // Over the main window, as the other questions open (on the screen when there is none).
  window->CenterWindow(owner);
  int code = 0;
  // A run that the application's quit ended (S_FALSE) leaves the bag without an answer: nobody
  // gave one.
  if (window->ShowModal(owner, 0, &code) != S_FALSE && m_data)
    m_data->PutBool(L"NotifyViewOKRst", m_result ? TRUE : FALSE);
}

void CFluctuateWnd::OnCancel(IZentData*) {
  m_result = false;
  Close(1);
}

// m_result needs no reset here: it turns true only in OnContinue, which closes the window itself.
void CFluctuateWnd::OnCloseRequest(IZentData*) { Close(1); }

void CFluctuateWnd::OnContinue(IZentData*) {
  const std::wstring typed = decide::TextOf(m_edit);
  // The codes are compared as text, so "0042" needs its zeros and "42" is refused. After a wrong
  // entry the window stays open and the same code remains valid for another try.
  if (typed == m_code) {
    m_result = true;
    Close(1);
    return;
  }
  if (m_warning) {
    m_warning->SetText(typed.empty() ? L"请输入验证码" : L"输入错误，请重新输入");
    m_warning->SetHidden(FALSE);
  }
}

// Cuts the input down to its first four ASCII digits, so "1a23456" becomes "1234", and hides the
// warning as soon as the user edits.
void CFluctuateWnd::OnCodeInput(IZentData*) {
  if (m_warning) m_warning->SetHidden(TRUE);
  std::wstring kept;
  for (wchar_t c : decide::TextOf(m_edit)) {
    if (c >= L'0' && c <= L'9') kept += c;
    if (kept.size() == 4) break;
  }
  // The text is written back only when something was dropped. If SetText raises the change event
  // again, the second pass finds nothing to drop and ends there. With no edit element both strings
  // are empty, so the null pointer is not used.
  if (kept != decide::TextOf(m_edit)) m_edit->SetText(kept.c_str());
}

void CFluctuateWnd::OnDetail(IZentData*) {
  if (!m_listElement || !m_detail) return;
  if (m_expanded) {
    m_listElement->SetHidden(TRUE);
    m_detail->SetText(L"查看");
    MoveBottom(m_root, -kCollapse);
    m_expanded = false;
  } else {
    m_listElement->SetHidden(FALSE);
    m_detail->SetText(L"收起");
    RECT list{0, 0, 0, 0};
    m_listElement->GetRect(&list);
    MoveBottom(m_root, list.bottom - list.top);
    m_expanded = true;
  }
}

}  // namespace GUI
}  // namespace VurUrar
