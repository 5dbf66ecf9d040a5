#pragma once
// The path bar (a breadcrumb: folder icon, names between arrows, a back button with a menu of
// the folders that do not fit) and the path label (a path as one line of link-like text that
// folds middle folders into "...\").  Choosing a folder in the bar or its menu fires event 258
// with "path" up to that folder ("\A\B"); a click on the label fires 257 with its path.
//
//   bar->AddItem(L"A", FALSE); bar->AddItem(L"", TRUE); bar->AddItem(L"B", FALSE);
//
// Mouse messages carry the point as wParam x, lParam y; a paint (901) passes a PathPaint as
// lParam, which receives what is drawn; size changes (1101) lay the items out again.
#include <string>
#include <vector>

#include "platform/veld/VeldInterfaces.h"

struct PathPaint {
  struct Step {
    std::wstring what;   // "image" or "text"
    std::wstring value;  // the image reference or the text
    RECT rect;
  };
  std::vector<Step> steps;
};

namespace PathEvent {
constexpr UINT kLabelClick = 257;    // "path"
constexpr UINT kFolderChosen = 258;  // "path"
}  // namespace PathEvent

struct IDiskPathCtrl : IVeldControl {
  // Items alternate name, separator, name...; a separator's text is not shown.
  virtual HRESULT AddItem(const wchar_t* text, BOOL separator) = 0;
  virtual HRESULT ClearItems() = 0;
  virtual ULONG GetItemCount() = 0;
  virtual BOOL IsItemVisible(ULONG index) = 0;
  // -2 the back button, -1 nothing, else the item's index.
  virtual int HitTestPoint(POINT point) = 0;
  // The hidden-folders menu while it is open (null otherwise).
  virtual IVeldMenu* GetHiddenFoldersMenu() = 0;
};
ZENT_DECLARE_IID(IDiskPathCtrl, IVeldControl, "{0E6B9C24-7A1D-4F35-B8E2-4C9D1A6F3B58}")

struct IDiskPathStatic : IVeldControl {
  virtual HRESULT SetPath(const wchar_t* path) = 0;
  // The path's components in order; each is drawn as it is given ("C:\", "Users\", "me").
  virtual HRESULT AddSegment(const wchar_t* text) = 0;
  virtual BOOL IsSegmentCollapsed(ULONG index) = 0;
};
ZENT_DECLARE_IID(IDiskPathStatic, IVeldControl, "{9B3A1E75-2C6D-4F08-A4E1-7D5C8B2F6E93}")

namespace VurUrar {
namespace GUI {
const CLSID& ClsidDiskPathCtrl();    // {166562AF-023E-4ace-9137-49EE05290C22}
const CLSID& ClsidDiskPathStatic();  // {4B7D2E91-5C3A-4F68-9E1B-2A6C8D0F7E45}
IClassFactory* CreateDiskPathCtrlFactory();
IClassFactory* CreateDiskPathStaticFactory();
}  // namespace GUI
}  // namespace VurUrar
