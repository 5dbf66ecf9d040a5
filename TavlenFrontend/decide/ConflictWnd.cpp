/*
 * Shows pairs of conflicting files, lets a side of each pair be unticked, and moves the unticked
 * files to the trash after a second confirmation. ConflictListView owns the pairs and their keep
 * flags; its rows are filled from them on request, and row clicks change the flags in place.
 * CConflictWnd wraps that list with two header boxes, one for each side, and a stage: 0 while
 * choosing, 1 while confirming. SetConflicts has to come before RunModal for there to be pairs to
 * show, and DeleteUnkept runs from the second press of the continue button.
 */
#include "TavlenFrontend/decide/ConflictWnd.h"

#include <sys/stat.h>

#include "TavlenFrontend/decide/DaemonPaths.h"
#include "TavlenFrontend/decide/SyncHistory.h"
#include "TavlenFrontend/helpers/TkConvert.h"
#include "TavlenFrontend/helpers/TkFormat.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/shell.h"
#include "platform/win/trash.h"
#include "platform/zentcommon/ZentString.h"
#include "platform/zentcommon/ZentText.h"

using Util::Convert::Utf8FromWS;
using Util::Convert::Utf8ToWS;

namespace VurUrar {
namespace GUI {

namespace {

const wchar_t kLayout[] = L"platformxtml:Mainframe.xml|ConflictWnd";
const wchar_t kRowTemplate[] = L"platformxtml:MainFrame.xml|ConflictItem";
constexpr LONG kRowHeight = 100;

// Gives what precedes the last backslash: "docs\a.txt" yields "docs". A name with no backslash
// yields an empty string, which ResolveUnderRoot takes as the root itself.
std::wstring FolderPart(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

// ---- the list --------------------------------------------------------------------------------

ConflictListView::ConflictListView() {
  // The callback holds a bare this, so the destructor has to disarm the fill object before the
  // members it reads are gone.
  m_fill.Attach(
      new decide::CListFill([this](ULONG i, IVeldElement* row) { FillRow(i, row); }));
}

// The fill object and the row messages both lead back into this object, so they are cut off first,
// and then the list lets go of its handler.
ConflictListView::~ConflictListView() {
  m_fill->Disarm();
  m_messages.RemoveAll();
  if (m_list) m_list->SetFillHandler(nullptr);
}

// The keep flags are not set here, so both sides of a new pair start as kept and nothing is
// deleted unless the user unticks it.
std::vector<ConflictListItem> ConflictListView::FromPairs(
    const std::vector<ipc::ConflictItemPair>& pairs) {
  std::vector<ConflictListItem> items;
  for (const ipc::ConflictItemPair& pair : pairs) {
    ConflictListItem item;
    item.left.path = pair.left.path;
    item.left.size = pair.left.size;
    item.left.mtime = pair.left.mtime;
    item.left.sha1 = pair.left.sha1;
    item.right.path = pair.right.path;
    item.right.size = pair.right.size;
    item.right.mtime = pair.right.mtime;
    item.right.sha1 = pair.right.sha1;
    items.push_back(item);
  }
  return items;
}

void ConflictListView::BindList(IVeldListView* list) {
  m_list = list;
  if (!list) return;
  decide::BindVirtualList(list, kRowTemplate, kRowHeight, m_fill);
}

void ConflictListView::SetItems(const std::vector<ConflictListItem>& items) {
  // Read before the filter below, because LocalPath resolves against m_root. Rows, clicks and
  // deletion go on using this copy until the next call.
  m_root = decide::StoredSyncPath();
  m_items.clear();
  // A pair with a path the UI refuses (absolute, "..", leaving the sync folder) is not listed:
  // nothing can be shown or done with it.
  for (const ConflictListItem& item : items) {
    if (LocalPath(item.left.path).empty() || LocalPath(item.right.path).empty()) {
      Tavkit::FrontendLog(1, L"ConflictWnd", L"", L"refused conflict pair: %ls | %ls",
                          Utf8ToWS(item.left.path).GetString(),
                          Utf8ToWS(item.right.path).GetString());
      continue;
    }
    m_items.push_back(item);
  }
  if (m_list) m_list->SetItemCount(static_cast<ULONG>(m_items.size()));
}

void ConflictListView::RedrawAll() {
  if (m_list) m_list->SetItemCount(static_cast<ULONG>(m_items.size()));
}

// Changes one side and leaves the other alone, so a pair may end with both files kept or with
// neither. The keep-changed callback is not called, since the change comes from the header box
// itself.
void ConflictListView::SetAllKept(int side, bool keep) {
  for (ConflictListItem& item : m_items) (side == 1 ? item.right : item.left).keep = keep;
  RedrawAll();
}

// True for an empty list, which is why both header boxes start ticked before any pair is loaded.
bool ConflictListView::AllKept(int side) const {
  for (const ConflictListItem& item : m_items)
    if (!(side == 1 ? item.right : item.left).keep) return false;
  return true;
}

void ConflictListView::SetConfirmMode(int mode) {
  m_confirmMode = mode;
  RedrawAll();
}

std::string ConflictListView::LocalPath(const std::string& relative) const {
  std::string full;
  // ResolveUnderRoot accepts an empty path and returns the root. Refusing it here keeps the sync
  // folder itself from being shown as a conflict file or moved to the trash.
  if (!decide::ResolveUnderRoot(m_root, Utf8ToWS(relative).Std(), &full) || relative.empty())
    return std::string();
  return full;
}

// Both halves of a row share this code: the prefix "R" or "L" is put before each child's name, so
// "R" and "CheckBox" find "RCheckBox". Children absent from the layout are skipped.
void ConflictListView::FillSide(IVeldElement* row, const wchar_t* prefix,
                                const ConflictListSide& side) {
  auto child = [&](const wchar_t* name) {
    return decide::Child<IVeldElement>(row, (std::wstring(prefix) + name).c_str());
  };
  const std::wstring path = Utf8ToWS(side.path).Std();
  const std::wstring name = HistoryPatch::GetPathFileName(path);
  auto nameText = child(L"FileNameStatic");
  decide::SetTextAndTip(nameText, name);
  decide::SetImage(child(L"PathIcon"), HistoryPatch::GetListIconPath(name, false));
  if (auto time = child(L"MtimeStatic")) time->SetText(decide::TimeText(L"", side.mtime).c_str());
  if (auto size = child(L"SizeStatic")) {
    // Stays empty for a size of zero or less, and is still written so that a row element filled
    // earlier doesn't keep its old size.
    CZentStringW text;
    if (side.size > 0) Tavkit::FormatFileSize1(static_cast<uint64_t>(side.size), text);
    size->SetText(text.GetString());
  }
  CZentComPtr<IVeldCheckBox> box;
  if (auto e = child(L"CheckBox"))
    e->QueryInterface(__uuidof(IVeldCheckBox), reinterpret_cast<void**>(&box));
  if (box) box->SetCheck(side.keep ? TRUE : FALSE);
  auto line = child(L"LineStatic");
  auto frame = child(L"Frame");
  // A side is marked for deletion only while confirming. Both outcomes are written below, because
  // the same element may have been marked on an earlier fill.
  const bool struck = m_confirmMode != 0 && !side.keep;
  if (box) box->SetEnabled(m_confirmMode == 0 ? TRUE : FALSE);
  if (nameText) nameText->SetStyle(struck ? L"RedStatic" : L"LinkStatic");
  if (line) line->SetHidden(struck ? FALSE : TRUE);
  if (frame) frame->SetOpacity(struck ? 100 : 255);
}

int ConflictListView::FillRow(ULONG index, IVeldElement* row) {
  if (!row || index >= m_items.size()) return 0;
  for (const wchar_t* name : {L"RFileNameStatic", L"LFileNameStatic", L"RCheckBox", L"LCheckBox",
                              L"FilePathStatic"}) {
    CZentComPtr<IVeldElement> e = decide::Child<IVeldElement>(row, name);
    // Rows are filled again and again, so the set of elements already seen keeps a second listener
    // from being added, which could toggle a box twice for one click.
    if (e && m_hooked.insert(e.p()).second) m_messages.AddTo(e);
  }
  const ConflictListItem& item = m_items[index];
  FillSide(row, L"R", item.right);
  FillSide(row, L"L", item.left);
  std::wstring folder = m_root;
  // Joins with exactly one slash: root "/home/u/Tavlen" and left path "docs\a.txt" show
  // "/home/u/Tavlen/docs". The folder shown is the left file's.
  if (!folder.empty() && folder.back() != L'/') folder += L'/';
  std::wstring sub = FolderPart(Utf8ToWS(item.left.path).Std());
  for (wchar_t& c : sub)
    if (c == L'\\') c = L'/';
  decide::SetTextAndTip(decide::Child<IVeldElement>(row, L"FilePathStatic"), folder + sub);
  return 0;
}

LRESULT ConflictListView::OnRowMessage(IVeldElement* sender, UINT message, WPARAM, LPARAM,
                                       BOOL& handled) {
  if (message != VeldMsg::kClick || !m_list) return 0;
  ULONG index = 0;
  // The row is looked up from the clicked element at the time of the click, and the index is
  // checked again because the pairs may have been replaced since the fill.
  if (m_list->GetItemIndex(sender, &index) != S_OK || index >= m_items.size()) return 0;
  const std::wstring name = decide::NameOf(sender);
  ConflictListItem& item = m_items[index];
  handled = TRUE;
  if (name == L"RCheckBox" || name == L"LCheckBox") {
    // The choice is frozen while confirming; the click still counts as handled.
    if (m_confirmMode != 0) return 0;
    ConflictListSide& side = name[0] == L'R' ? item.right : item.left;
    side.keep = !side.keep;
    // The arguments are right first, then left, matching the order of KeepChanged.
    if (m_keepChanged) m_keepChanged(AllKept(1), AllKept(0));
    m_list->RedrawItem(index);
  } else if (name == L"RFileNameStatic" || name == L"LFileNameStatic") {
    const std::string full = LocalPath(name[0] == L'R' ? item.right.path : item.left.path);
    if (!full.empty()) {
      // The path begins with the root's slash, so rfind finds one: "/home/u/Tavlen/docs/a.txt"
      // splits into "/home/u/Tavlen/docs" and "a.txt".
      const size_t slash = full.rfind('/');
      winplat::ShowItemsInFolder(full.substr(0, slash), {full.substr(slash + 1)});
    }
  } else if (name == L"FilePathStatic") {
    std::string folder;
    struct stat st;
    // ResolveUnderRoot also accepts a folder that doesn't exist, so stat confirms that there is a
    // directory to open before the shell is asked.
    if (decide::ResolveUnderRoot(m_root, FolderPart(Utf8ToWS(item.left.path).Std()), &folder) &&
        stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      ShellExecuteW(nullptr, L"open", Utf8ToWS(folder).GetString(), nullptr, nullptr, 1);
  } else {
    handled = FALSE;
  }
  return 0;
}

// Looks at both sides of each pair and counts the moves that succeeded. The pairs stay in m_items
// afterwards; the window closes right after the call.
int ConflictListView::DeleteUnkept() {
  int moved = 0;
  for (const ConflictListItem& item : m_items) {
    for (const ConflictListSide* side : {&item.left, &item.right}) {
      if (side->keep) continue;
      // Resolved again rather than remembered from SetItems, since folders on disk may have been
      // changed or replaced by links while the window was open.
      const std::string full = LocalPath(side->path);
      if (full.empty()) {
        Tavkit::FrontendLog(1, L"ConflictWnd", L"", L"refused conflict path: %ls",
                            Utf8ToWS(side->path).GetString());
        continue;
      }
      if (winplat::MoveToTrash(full) == ERROR_SUCCESS) ++moved;
    }
  }
  if (moved > 0) {
    CZentComPtr<IZentData> bag = decide::NewBag();
    CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
    if (bag && mgr) {
      const std::wstring tips = std::to_wstring(moved) + L"个文件已被删除。";
      bag->PutString(L"NotifyViewTips", tips.c_str());
      bag->PutString(L"NotifyViewOKText", L"确认");
      bag->PutString(L"NotifyViewCancelText", L"Hide");
      mgr->ShowView(L"VurUrarMain@notifyView", 1, nullptr, bag.p());
    }
  }
  return moved;
}

// ---- the window ------------------------------------------------------------------------------

CConflictWnd::CConflictWnd(const CZentStringW& id) : CVeldView(id) {}

CConflictWnd::~CConflictWnd() {
  // The callback holds bare pointers to the header boxes, so it is cleared while they still exist.
  // The list then goes before the root element whose rows it listens to.
  if (m_list) m_list->SetKeepChangedCallback(nullptr);
  m_events.RemoveAllListeners();
  m_list.reset();
  if (m_root) m_root->Destroy();
}

void CConflictWnd::GetRootElement(IVeldElement** root) {
  if (m_root) m_root.CopyTo(root);
}

// When the layout can't be created, m_root and m_list stay null, and the other methods test for
// that.
void CConflictWnd::CreateInternal(void*) {
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_root);
  if (!m_root) return;
  m_cancel = decide::Child<IVeldElement>(m_root, L"CancelButton");
  m_continue = decide::Child<IVeldElement>(m_root, L"ContinueButton");
  m_fromTavlen = decide::Child<IVeldCheckBox>(m_root, L"FromTavlenCheckBox");
  m_fromLocal = decide::Child<IVeldCheckBox>(m_root, L"FromLocalCheckBox");
  m_title = decide::Child<IVeldElement>(m_root, L"TitleStatic");
  m_tip = decide::Child<IVeldElement>(m_root, L"TipStatic");
  auto list = decide::Child<IVeldListView>(m_root, L"ConflictListview");
  m_events.AddListener(m_root, VeldEvent::kCloseRequest, &CConflictWnd::OnCloseRequest);
  if (m_cancel) m_events.AddListener(m_cancel, VeldEvent::kClick, &CConflictWnd::OnCancel);
  if (m_continue) m_events.AddListener(m_continue, VeldEvent::kClick, &CConflictWnd::OnContinue);
  if (m_fromTavlen)
    m_events.AddListener(m_fromTavlen, VeldEvent::kClick, &CConflictWnd::OnTavlenCheck);
  if (m_fromLocal) m_events.AddListener(m_fromLocal, VeldEvent::kClick, &CConflictWnd::OnLocalCheck);
  m_list = std::make_shared<ConflictListView>();
  // Bare pointers are enough here: the members hold the boxes, and the destructor clears the
  // callback before they are released.
  IVeldCheckBox* tavlen = m_fromTavlen;
  IVeldCheckBox* local = m_fromLocal;
  m_list->SetKeepChangedCallback([tavlen, local](bool allRight, bool allLeft) {
    if (tavlen) tavlen->SetCheck(allRight ? TRUE : FALSE);
    if (local) local->SetCheck(allLeft ? TRUE : FALSE);
  });
  m_list->BindList(list);
  if (m_fromTavlen) m_fromTavlen->SetCheck(m_list->AllKept(1) ? TRUE : FALSE);
  if (m_fromLocal) m_fromLocal->SetCheck(m_list->AllKept(0) ? TRUE : FALSE);
}

void CConflictWnd::SetConflicts(const std::vector<ConflictListItem>& items, IZentData* data) {
  if (m_list) m_list->SetItems(items);
  // The title counts the pairs listed (refused pairs are not).
  CFmtString fmt;
  // Counted after SetItems has filtered: five pairs with one refused give 4.
  fmt.PropertyDWord(L"NUMS", m_list ? m_list->Items().size() : items.size(), L"%lu");
  const CZentStringW title = fmt.DoFormat(ZentLoadString(L"ConflictTitle").GetString());
  CZentComPtr<IVeldStandardWin> window;
  if (m_root &&
      m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window)) == S_OK)
    window->SetTitle(title.GetString());
  if (!m_list) return;
  if (m_data.p() != data) m_data = data;
  m_stage = 0;
  if (m_fromTavlen) m_fromTavlen->SetCheck(m_list->AllKept(1) ? TRUE : FALSE);
  if (m_fromLocal) m_fromLocal->SetCheck(m_list->AllKept(0) ? TRUE : FALSE);
}

void CConflictWnd::RunModal() {
  CZentComPtr<IVeldStandardWin> window;
  if (!m_root ||
      m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window)) != S_OK)
    return;
  const HWND owner = decide::ViewWindow(L"MainWindow@VurUrarMain");
  {
    CDPIScaleIgnoreHelper noScaling;
    RECT r{0, 0, 0, 0};
    m_root->GetRect(&r);
    m_root->SetRect(&r);
  }
  int code = 0;
  window->ShowModal(owner, 0, &code);
}

// Switches the texts, the header boxes and the rows together. With the boxes disabled in the
// confirming stage, the files struck out are the ones DeleteUnkept will move.
void CConflictWnd::SetStage(int stage) {
  m_stage = stage;
  const bool confirming = stage != 0;
  if (m_title)
    m_title->SetText(ZentLoadString(confirming ? L"ConflictWarningTitle" : L"KeepConflict"));
  if (m_tip) {
    m_tip->SetText(ZentLoadString(confirming ? L"ConflictWarningTip" : L"KeepConflictTip"));
    m_tip->SetStyle(confirming ? L"RedStatic" : L"GrayStatic");
  }
  if (m_fromTavlen) m_fromTavlen->SetEnabled(confirming ? FALSE : TRUE);
  if (m_fromLocal) m_fromLocal->SetEnabled(confirming ? FALSE : TRUE);
  if (m_cancel) m_cancel->SetText(confirming ? L"返回" : L"取消");
  if (m_continue) m_continue->SetText(confirming ? L"确认" : L"继续");
  if (m_list) m_list->SetConfirmMode(stage);
}

// While confirming, this steps back to choosing and leaves the keep flags as they were; otherwise
// it closes the window.
void CConflictWnd::OnCancel(IZentData*) {
  if (m_stage == 1)
    SetStage(0);
  else
    Close(1);
}

// The first press only shows what will go; the second deletes and closes.
void CConflictWnd::OnContinue(IZentData*) {
  if (m_stage == 0) {
    SetStage(1);
    return;
  }
  if (m_list) m_list->DeleteUnkept();
  Close(1);
}

// Applies the header box's present state to the whole right side, overriding choices made row by
// row.
void CConflictWnd::OnTavlenCheck(IZentData*) {
  if (m_list && m_fromTavlen) m_list->SetAllKept(1, m_fromTavlen->GetCheck() != FALSE);
}

void CConflictWnd::OnLocalCheck(IZentData*) {
  if (m_list && m_fromLocal) m_list->SetAllKept(0, m_fromLocal->GetCheck() != FALSE);
}

// Closes from either stage without deleting, unlike the cancel button, which first steps back.
void CConflictWnd::OnCloseRequest(IZentData*) { Close(1); }

}  // namespace GUI
}  // namespace VurUrar
