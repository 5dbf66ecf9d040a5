/*
 * Small helpers that spare the deciding windows the toolkit's repeated steps: reading and setting
 * element texts, preparing a virtual list, finding a window to own a dialog and running the notice
 * dialog. They keep no state of their own and look singletons up on each call. A missing element,
 * view or setting gives an empty string, a null handle, 0 or no action, so callers can pass on the
 * result of a failed Child lookup unchecked.
 */
#include "TavlenFrontend/decide/DecideSupport.h"

#include "TavlenFrontend/helpers/TkConvert.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "platform/veld/VeldNode.h"


namespace VurUrar {
namespace GUI {
namespace decide {

std::wstring TextOf(IVeldElement* element) {
  if (!element) return std::wstring();
  BSTR text = nullptr;
  element->GetText(&text);
  std::wstring result = veld::TextOf(text);
  // The string is this function's to free, so it is copied first; SysFreeString accepts null,
  // which covers an element that set no text.
  SysFreeString(text);
  return result;
}

std::wstring NameOf(IVeldElement* element) {
  if (!element) return std::wstring();
  BSTR text = nullptr;
  element->GetName(&text);
  std::wstring result = veld::TextOf(text);
  SysFreeString(text);
  return result;
}

void SetTextAndTip(IVeldElement* element, const std::wstring& text) {
  if (!element) return;
  element->SetText(text.c_str());
  element->SetTooltip(text.c_str());
}

void SetImage(IVeldElement* element, const std::wstring& reference) {
  CZentComPtr<IVeldImage> image;
  // An element without the image interface is left as it is.
  if (element && element->QueryInterface(__uuidof(IVeldImage),
                                         reinterpret_cast<void**>(&image)) == S_OK)
    image->SetImage(reference.c_str());
}

CZentComPtr<IZentData> NewBag() {
  CZentComPtr<IZentData> bag;
  Util::Data::CreateZentData(&bag);
  return bag;
}

std::wstring TimeText(const wchar_t* prefix, int64_t ms) {
  SYSTEMTIME st{};
  Tavkit::UtcToSystemTime(ms, st);
  wchar_t text[96];
  // Month and day are not padded but the time is: the prefix "T " with 5 March 2024, 9:07:02 gives
  // "T 2024/3/5 09:07:02".
  swprintf(text, 96, L"%ls%d/%d/%d %02d:%02d:%02d", prefix, st.wYear, st.wMonth, st.wDay,
           st.wHour, st.wMinute, st.wSecond);
  return text;
}

void BindVirtualList(IVeldListView* list, const wchar_t* rowTemplate, LONG rowHeight,
                     IVeldListFillHandler* fill) {
  if (!list) return;
  list->SetStyleFlags(0x67000);
  list->SetScrollBarStyle(L"TaskManagerScrollbar");
  SIZE size{0, 0};
  // The single column takes the list's width at this moment, so the list should have its size
  // before it is bound.
  list->GetSize(&size);
  list->BeginUpdate();
  list->InsertColumn(0, L" ", size.cx, rowTemplate);
  list->EndUpdate();
  list->SetHeaderVisible(FALSE);
  list->SetRowSizes(rowHeight, rowHeight, rowHeight);
  list->SetFillHandler(fill);
}

HWND ViewWindow(const wchar_t* viewId) {
  CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
  if (!mgr) return nullptr;
  DiskViewPtr view = mgr->FindView(viewId);
  // The cast gives null both for an unknown id and for a view that is not a Veld view, so one
  // check covers the two.
  auto* veldView = dynamic_cast<CVeldView*>(view.get());
  if (!veldView) return nullptr;
  CZentComPtr<IVeldElement> root;
  veldView->GetRootElement(&root);
  return root ? root->GetHWND() : nullptr;
}

int ShowNotice(const std::wstring& tips, const std::wstring& cancelText, const std::wstring& type,
               CDiskView* parent) {
  CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
  CZentComPtr<IZentData> bag = NewBag();
  if (!mgr || !bag) return 0;
  bag->PutString(L"NotifyViewTips", tips.c_str());
  bag->PutString(L"NotifyViewOKText", L"确认");
  bag->PutString(L"NotifyViewCancelText", cancelText.c_str());
  if (!type.empty()) bag->PutString(L"NotifyViewTipsType", type.c_str());
  // The same bag carries the texts in and the answer out, so the answer can only be read after
  // ShowView has returned.
  mgr->ShowView(L"VurUrarMain@notifyView", 1, parent, bag.p());
  return bag->GetIntOr(L"NotifyViewOKRst");
}

std::wstring StoredSyncPath() {
  CConfigData* config = CConfigData::GetSingletonPtr();
  CZentStringW path;
  if (config) config->GetSyncPath(path);
  return path.Std();
}

}  // namespace decide
}  // namespace GUI
}  // namespace VurUrar
