#pragma once
// What the deciding windows share: finding elements by name and interface, texts out of the
// toolkit, a fill handler around a function, the row-click hooks of a virtual list, the notice
// dialog's call and the owner window of the main window.
//
//   decide::CListFill fill([this](ULONG i, IVeldElement* row) { ... });
//   list->SetFillHandler(fill.Handler());
//   m_rowClicks.Hook(row, {L"RCheckBox", L"LCheckBox"});   // 109 on them reaches OnRowMessage
//
// UI thread only.
#include <functional>
#include <initializer_list>
#include <set>
#include <string>

#include "TavlenFrontend/frontend_export.h"
#include "platform/com/object.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentData.h"

namespace VurUrar {
namespace GUI {
class CDiskView;
namespace decide {

template <class I>
CZentComPtr<I> Child(IVeldElement* root, const wchar_t* name) {
  CZentComPtr<I> child;
  if (root) root->GetChildByName(name, __uuidof(I), reinterpret_cast<void**>(&child));
  return child;
}

TAVLEN_FRONTEND_EXPORT std::wstring TextOf(IVeldElement* element);
TAVLEN_FRONTEND_EXPORT std::wstring NameOf(IVeldElement* element);
TAVLEN_FRONTEND_EXPORT void SetTextAndTip(IVeldElement* element, const std::wstring& text);
TAVLEN_FRONTEND_EXPORT void SetImage(IVeldElement* element, const std::wstring& reference);
TAVLEN_FRONTEND_EXPORT CZentComPtr<IZentData> NewBag();

// A list's fill handler calling a function.
class TAVLEN_FRONTEND_EXPORT CListFill
    : public com::TComObject<CListFill, IVeldListFillHandler> {
 public:
  typedef std::function<void(ULONG index, IVeldElement* row)> Function;
  explicit CListFill(Function f) : m_function(std::move(f)) {}
  HRESULT OnFillItem(ULONG index, IVeldElement* row) override {
    if (m_function) m_function(index, row);
    return S_OK;
  }
  void Disarm() { m_function = nullptr; }

 private:
  Function m_function;
};

// "<prefix>%d/%d/%d %02d:%02d:%02d" of a time in milliseconds since 1970 (UTC), in calendar
// fields as Tavkit::UtcToSystemTime gives them.
TAVLEN_FRONTEND_EXPORT std::wstring TimeText(const wchar_t* prefix, int64_t ms);

// Sets a virtual list up for one column of rows of a template (style 0x67000, the task
// manager's scroll bar, no header, rows of one height) and gives it its fill handler.
TAVLEN_FRONTEND_EXPORT void BindVirtualList(IVeldListView* list, const wchar_t* rowTemplate,
                                            LONG rowHeight, IVeldListFillHandler* fill);

// The window of a registered view (its root element's handle); null when there is none.
TAVLEN_FRONTEND_EXPORT HWND ViewWindow(const wchar_t* viewId);
// Shows the notice view "VurUrarMain@notifyView" with command 1; answers "NotifyViewOKRst".
TAVLEN_FRONTEND_EXPORT int ShowNotice(const std::wstring& tips, const std::wstring& cancelText,
                                      const std::wstring& type = std::wstring(),
                                      CDiskView* parent = nullptr);
// The settings' sync folder ("" when there is none).
TAVLEN_FRONTEND_EXPORT std::wstring StoredSyncPath();

}  // namespace decide
}  // namespace GUI
}  // namespace VurUrar
