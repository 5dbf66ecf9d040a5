/*
 * Draws one transfer row and the two group headers, each built from its own layout by OnCreate.
 * SetData copies a record into the row and sets every visible part from it, because rows are
 * reused for other records. Hover and clicks arrive in OnMessage, while the ignore button and
 * postpone link have their own handlers; these put the record's path or hashes in a bag and pass
 * it to the slot. OnCreate must succeed before SetData can draw anything. The headers show a
 * count, and the error header also raises retry and ignore-all.
 */
#include "TavlenFrontend/mainwnd/ListViewItem.h"

#include <memory>

#include "TavlenFrontend/helpers/TkData.h"
#include "TavlenFrontend/helpers/TkFormat.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/mainwnd/MainUtil.h"
#include "base/DiskUtilPath.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/clock.h"
#include "platform/win/shell.h"

namespace VurUrar {
namespace GUI {

using namespace mainwnd;

namespace {

const wchar_t kRowLayout[] = L"platformxtml:MainFrame.xml|FileSyncStatusItem";
const wchar_t kErrorHeaderLayout[] = L"platformxtml:MainFrame.xml|SyncGroupErrorHeader";
const wchar_t kCompleteHeaderLayout[] = L"platformxtml:MainFrame.xml|SyncGroupCompleteHeader";
const wchar_t kThumbPrefix[] = L"platformtheme:main\\ListControl\\thumb_40\\";
const wchar_t kButtonResource[] = L"platformtheme:main\\MainFrame\\btn_blue_normal.gft";
constexpr uint32_t kDoubleClickMs = 500;
constexpr LONG kIgnoreFrameWidth = 70;

// One source shared by all rows; an empty function means the system tick count is used. The static
// is made on first use.
std::function<uint32_t()>& TickSource() {
  static std::function<uint32_t()> source;
  return source;
}
CListViewItem::FolderShower& Shower() {
  static CListViewItem::FolderShower shower;
  return shower;
}

uint32_t Ticks() { return TickSource() ? TickSource()() : GetTickCount(); }

// Changes the width only; the height is read back and kept.
void SetWidth(IVeldElement* e, LONG width) {
  if (!e) return;
  SIZE size{0, 0};
  e->GetSize(&size);
  e->SetSize(width, size.cy);
}

LONG WidthOf(IVeldElement* e) {
  SIZE size{0, 0};
  if (e) e->GetSize(&size);
  return size.cx;
}

// A null parent leaves the element detached, as the pool needs for its idle rows. Callers use
// std::addressof to pass the smart pointer object itself, whatever its operator& yields.
HRESULT Build(const wchar_t* layout, IVeldElement* parent, CZentComPtr<IVeldElement>* root) {
  Util::Veld::RawCreateVeldElementByXtml(layout, &*root);
  if (!*root) return E_FAIL;
  if (parent) parent->AddChild(*root);
  return S_OK;
}

}  // namespace

// ---- texts ------------------------------------------------------------------------------------

std::wstring CListViewItem::GetStatusText(int source, int operation, int state, int kind) {
  // The wording is also used as a key: CanLagDownload and SetData compare it with fixed strings,
  // so changing a text here means changing it there. A '+' from the cloud in progress gives
  // "正在下载", or "等待下载" when the kind is waiting.
  std::wstring op;
  switch (operation) {
    case '#':
    case '+': op = source == ItemSource::kLocal ? L"上传" : source == ItemSource::kCloud ? L"下载" : L""; break;
    case '-':
    case '=': op = L"删除"; break;
    case '^':
    case '~': op = L"同步"; break;
    default: return L"状态未知";
  }
  switch (state) {
    case ItemState::kInProgress: return (kind == ItemKind::kWaiting ? L"等待" : L"正在") + op;
    case ItemState::kCompleted: return op + L"完成";
    case ItemState::kPaused: return op + L"暂停";
    case ItemState::kFailed: return op + L"错误";
    default: return L"状态未知";
  }
}

std::wstring CListViewItem::GetErrorText(int code, const std::string& message) {
  // Cuts everything up to the first ')' from the message: code 5 with "(13)denied" gives
  // "[5]denied". A message without ')' or starting with one is kept whole, and an empty message
  // leaves just the code.
  if (code == 0) return std::wstring();
  wchar_t prefix[24];
  swprintf(prefix, 24, L"[%d]", code);
  if (message.empty()) return prefix;
  std::string shown = message;
  const size_t close = message.find(')');
  if (close != std::string::npos && close != 0) shown = message.substr(close + 1);
  return prefix + Utf8(shown);
}

// Only a file without an error that is downloading or waiting to download can be postponed;
// uploads, deletions and folders cannot.
bool CListViewItem::CanLagDownload() const {
  if (m_record.type != ItemType::kFile || m_record.error_code != 0) return false;
  const std::wstring status =
      GetStatusText(m_record.source, m_record.operation, m_record.state, m_record.kind);
  return status == L"正在下载" || status == L"等待下载";
}

// ---- the row ----------------------------------------------------------------------------------

CListViewItem::CListViewItem() {
  // The row keeps the button picture for its lifetime, as the toolkit's rows do.
  CZentComPtr<IVeldPicture> picture;
  if (SUCCEEDED(Util::Veld::CreateObject(veld::ClsidPicture(), &picture)) && picture) {
    picture->Load(kButtonResource);
    m_resource = picture;
  }
}

CListViewItem::~CListViewItem() {
  // Both listeners call back into this object, so they are removed before the element is
  // destroyed.
  m_events.RemoveAllListeners();
  m_messages.RemoveAll();
  if (m_root) m_root->Destroy();
}

HRESULT CListViewItem::OnCreate(IVeldElement* parent) {
  HRESULT hr = Build(kRowLayout, parent, std::addressof(m_root));
  if (FAILED(hr)) return hr;
  m_icon = Child(m_root, L"SyncFileIcon");
  m_name = Child(m_root, L"SyncFileNameStatic");
  m_status = Child(m_root, L"SyncFileStatusStatic");
  m_error = Child(m_root, L"FileErrorStatic");
  m_progress = Child<IVeldProgressBar>(m_root, L"SyncFileProgress");
  m_size = Child(m_root, L"SyncFileSizeCompleteStatic");
  m_speed = Child(m_root, L"SyncFileSpeedStatic");
  m_ignore = Child(m_root, L"ignoreError");
  m_left = Child(m_root, L"leftFrame");
  m_ignoreFrame = Child(m_root, L"ignoreFrame");
  m_lag = Child(m_root, L"LaggingTransportStatic");
  m_messages.AddTo(m_root);
  // The lambdas capture this without owning it; the destructor removes them before the row goes.
  m_events.AddFunction(m_ignore, VeldEvent::kClick, [this](IUnknown*, UINT, IZentData*) {
    OnIgnoreClick();
    return S_OK;
  });
  m_events.AddFunction(m_lag, VeldEvent::kLinkClick, [this](IUnknown*, UINT, IZentData*) {
    OnLagClick();
    return S_OK;
  });
  return S_OK;
}

void CListViewItem::SetData(const SyncListItemInfo& record, bool showIgnore) {
  // Allows the row to be redrawn from its own record without copying it onto itself.
  if (&record != &m_record) m_record = record;
  if (!m_root) return;
  const std::wstring full = m_record.FullPath();
  // The hand cursor appears only where a double click would find a file to show.
  m_root->SetCursor(DiskUtil::IsFileExist2(full) ? L"hand" : L"arrow");
  CZentStringW iconName;
  Tavkit::GetFileIconName(CZentStringW(Utf8(m_record.file_name)), iconName,
                          m_record.type == ItemType::kFolder);
  CZentComPtr<IVeldImage> icon;
  if (m_icon) m_icon->QueryInterface(__uuidof(IVeldImage), reinterpret_cast<void**>(&icon));
  if (icon) icon->SetImage((std::wstring(kThumbPrefix) + iconName.Std()).c_str());
  const std::wstring name = Utf8(m_record.file_name);
  SetText(m_name, name);
  if (m_name) m_name->SetTooltip(name.c_str());

  // Start with all three hidden, since a reused row may still show parts of its previous record.
  // Either the error appears below, or the status with an optional speed.
  ShowElement(m_error, false);
  ShowElement(m_status, false);
  ShowElement(m_speed, false);
  if (m_record.error_code != 0) {
    const std::wstring error = GetErrorText(m_record.error_code, m_record.error_message);
    SetText(m_error, error);
    if (m_error) m_error->SetTooltip(error.c_str());
    ShowElement(m_error, true);
  } else {
    std::wstring status =
        GetStatusText(m_record.source, m_record.operation, m_record.state, m_record.kind);
    // A postponed download with no speed reads as waiting, though its state is still in progress.
    if (status == L"正在下载" && m_record.postpone_time > 0 && m_record.speed == 0)
      status = L"等待下载";
    SetText(m_status, status);
    ShowElement(m_status, true);
    if (m_record.speed > 0) {
      CZentStringW speed;
      Tavkit::FormatFileSize1(static_cast<uint64_t>(m_record.speed), speed);
      SetText(m_speed, L"   " + speed.Std() + L"/s");
      ShowElement(m_speed, true);
    }
  }
  if (m_progress) {
    m_progress->SetRange(0, 100);
    LONG pos = 0;
    // The total is checked first because it is the divisor. Multiplying before dividing keeps the
    // fraction: 512 of 2048 gives 51200 / 2048 = 25. Failed records stay at 0.
    if (m_record.total > 0 && m_record.state != ItemState::kFailed)
      pos = static_cast<LONG>(m_record.curr * 100 / m_record.total);
    m_progress->SetPos(pos);
  }
  if (m_record.type == ItemType::kFolder || m_record.error_code != 0) {
    ShowElement(m_size, false);
  } else {
    std::wstring done, of;
    CZentStringW text;
    // A negative amount leaves out the first part, and a total of zero or less leaves out the part
    // after the slash.
    if (m_record.curr >= 0) {
      Tavkit::FormatFileSize1(static_cast<uint64_t>(m_record.curr), text);
      done = text.Std();
    }
    if (m_record.total > 0) {
      Tavkit::FormatFileSize1(static_cast<uint64_t>(m_record.total), text);
      of = L"/" + text.Std();
    }
    SetText(m_size, done + of);
    ShowElement(m_size, true);
  }
  ShowElement(m_ignore, showIgnore);
  // Comes after the size block, which may just have shown the size; the ignore button takes
  // precedence over it.
  if (showIgnore) ShowElement(m_size, false);
  bool lagHidSize = false;
  // A row rebound under the mouse gets no new enter message, so the highlight and hidden size are
  // applied again here.
  if (m_hovered) {
    m_root->SetStyle(L"HightLightFrame");
    if (CanLagDownload()) {
      ShowElement(m_size, false);
      lagHidSize = true;
    }
  }
  // The frame is open at 70 for the ignore button or the postpone link and closed to 0 otherwise.
  SetWidth(m_ignoreFrame, showIgnore || lagHidSize ? kIgnoreFrameWidth : 0);
  // Name and error stop 5 pixels short of the left frame's width, so 300 gives 295.
  const LONG limit = WidthOf(m_left) - 5;
  SetWidth(m_name, limit);
  SetWidth(m_error, limit);
}

LRESULT CListViewItem::OnMessage(IVeldElement* sender, UINT message, WPARAM, LPARAM,
                                 BOOL& handled) {
  // Messages from any element other than the row's root are left alone.
  if (sender != m_root.p()) return 0;
  switch (message) {
    case VeldMsg::kMouseEnter:
      if (m_hovered) break;
      m_root->SetStyle(L"HightLightFrame");
      // The postpone link takes the place of the size while the mouse is over the row.
      if (CanLagDownload()) {
        ShowElement(m_size, false);
        ShowElement(m_lag, true);
        SetWidth(m_ignoreFrame, kIgnoreFrameWidth);
      }
      m_hovered = true;
      break;
    case VeldMsg::kMouseLeave:
      if (!m_hovered) break;
      m_root->SetStyle(L"NormalFrame");
      if (CanLagDownload()) ShowElement(m_size, true);
      // Tests whether the link is visible rather than whether the record can be postponed: a
      // download may have finished or failed during the hover, and its link must still go.
      if (m_lag && !m_lag->IsHidden()) {
        ShowElement(m_lag, false);
        SetWidth(m_ignoreFrame, 0);
      }
      m_hovered = false;
      break;
    // Only a click is marked as handled; enter and leave are not.
    case VeldMsg::kClick: OnBodyClick(); handled = TRUE; break;
    default: break;
  }
  return 0;
}

void CListViewItem::Raise(UINT id, IZentData* bag) {
  if (m_slot) m_slot(id, bag);
}

void CListViewItem::OnIgnoreClick() {
  CZentComPtr<IZentData> bag = NewBag();
  bag->PutString(L"IgnorePath", m_record.FullPath().c_str());
  // Must equal ListEvent::kIgnoreOne, which the list's row slot compares against.
  Raise(10000, bag);
}

void CListViewItem::OnLagClick() {
  CZentComPtr<IZentData> bag = NewBag();
  const std::wstring full = m_record.FullPath();
  bag->PutString(L"LagDownloadTaskPath", full.c_str());
  // The list reads these hashes back as numbers in OnRowLagClick to form the key of its postpone
  // map.
  bag->PutInt64(L"LagDownloadTaskName", m_record.name_hash);
  bag->PutInt64(L"LagDownloadTaskPath", m_record.path_hash);
  Tavkit::FrontendLog(2, L"CListViewItem", L"OnLButtonClick", L"Click LagDownloadTask  %ls",
                      full.c_str());
  // Must equal ListEvent::kPostpone.
  Raise(10001, bag);
}

void CListViewItem::OnBodyClick() {
  const uint32_t now = Ticks();
  // Two clicks less than 500 ms apart count as double: 1000 and 1400 do, 1000 and 1500 do not.
  // Zero means no click yet. The unsigned difference stays right when the tick counter wraps. Each
  // click is remembered, so a quick third one counts as double again.
  const bool doubleClick = m_lastClick != 0 && now - m_lastClick < kDoubleClickMs;
  m_lastClick = now;
  if (!doubleClick) return;
  const std::wstring full = m_record.FullPath();
  // The file may have been removed since the row was drawn, so this is checked at click time.
  if (!DiskUtil::IsFileExist2(full)) return;
  // The file manager is given the folder and the file as separate arguments: a name is never
  // read by a shell.
  const std::string path = Util::Convert::Utf8FromWS(full).Std();
  const size_t slash = path.rfind('/');
  // For "/home/a/b.txt" the folder is "/home/a"; a path without a slash serves as its own folder.
  const std::string folder = slash == std::string::npos ? path : path.substr(0, slash);
  if (Shower())
    Shower()(folder, {path});
  else
    winplat::ShowItemsInFolder(folder, {path});
}

void CListViewItem::SetTickSourceForTesting(std::function<uint32_t()> ticks) {
  TickSource() = std::move(ticks);
}
void CListViewItem::SetFolderShowerForTesting(FolderShower shower) { Shower() = std::move(shower); }

// ---- headers ----------------------------------------------------------------------------------

CListViewErrorHeader::CListViewErrorHeader() = default;

CListViewErrorHeader::~CListViewErrorHeader() {
  m_events.RemoveAllListeners();
  m_messages.RemoveAll();
  if (m_root) m_root->Destroy();
}

HRESULT CListViewErrorHeader::OnCreate(IVeldElement* parent) {
  HRESULT hr = Build(kErrorHeaderLayout, parent, std::addressof(m_root));
  if (FAILED(hr)) return hr;
  // A starting size; CListView::OnCreate then stretches its header to the list's width.
  m_root->SetSize(320, 48);
  m_count_text = Child(m_root, L"FailedCountText");
  m_retry = Child(m_root, L"RetryButton");
  m_ignore = Child(m_root, L"IgnoreButton");
  // One listener serves both buttons, so OnMessage sets the cursor on whichever element sent the
  // message.
  m_messages.AddTo(m_retry);
  m_messages.AddTo(m_ignore);
  m_events.AddFunction(m_retry, VeldEvent::kClick, [this](IUnknown*, UINT, IZentData*) {
    OnRetry();
    return S_OK;
  });
  m_events.AddFunction(m_ignore, VeldEvent::kClick, [this](IUnknown*, UINT, IZentData*) {
    OnIgnoreAll();
    return S_OK;
  });
  return S_OK;
}

LRESULT CListViewErrorHeader::OnMessage(IVeldElement* sender, UINT message, WPARAM, LPARAM,
                                        BOOL&) {
  if (message == VeldMsg::kMouseEnter) sender->SetCursor(L"hand");
  if (message == VeldMsg::kMouseLeave) sender->SetCursor(L"arrow");
  return 0;
}

void CListViewErrorHeader::OnRetry() {
  // The numbers here and in OnIgnoreAll must match ListEvent::kRetry and ListEvent::kIgnoreAll.
  // The bag is null because the list's header slot does not read it.
  if (m_slot) m_slot(11001, nullptr);
}
void CListViewErrorHeader::OnIgnoreAll() {
  if (m_slot) m_slot(11000, nullptr);
}

void CListViewErrorHeader::SetData(IZentData* bag) {
  int32_t count = 0;
  // A bag without the count leaves the previous number on display.
  if (!bag || bag->GetInt(L"ErrorCount", &count) != S_OK) return;
  m_count = count;
  SetText(m_count_text, std::to_wstring(count));
}

CListViewCompleteHeader::~CListViewCompleteHeader() {
  if (m_root) m_root->Destroy();
}

HRESULT CListViewCompleteHeader::OnCreate(IVeldElement* parent) {
  HRESULT hr = Build(kCompleteHeaderLayout, parent, std::addressof(m_root));
  if (FAILED(hr)) return hr;
  m_count = Child(m_root, L"CompleteCount");
  return S_OK;
}

void CListViewCompleteHeader::SetData(IZentData* bag) {
  int32_t count = 0;
  // As in the error header, a missing bag or count changes nothing.
  if (!bag || bag->GetInt(L"CompleteCount", &count) != S_OK) return;
  SetText(m_count, std::to_wstring(count));
}

}  // namespace GUI
}  // namespace VurUrar
