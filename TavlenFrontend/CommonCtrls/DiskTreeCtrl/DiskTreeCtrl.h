#pragma once
// The folder tree control: the toolkit's tree with its own item drawing (selection and hover
// backgrounds, expand buttons with hover images, tri-state check boxes, icons with an overlay,
// the text), hover tracking of the expand button and the check box, signals for clicks on them,
// check bookkeeping (CTreeViewSelectHelperV2), and in-place label editing.
//
//   CZentComPtr<IDiskTreeCtrl> tree;   // from a layout: <custom clsid="{542E548D-...}"/>
//   tree->SetStyleFlags(0x9035); tree->SetCheckBoxes(1);
//   tree->SetImage(kTreeCheckUnchecked, L"platformtheme:Tree\\unchecked.png");
//   tree->SubscribeOnCheckChanged([](unsigned long item) { ... });
//
// Geometry is in logical pixels scaled by Util::Veld::DPI::ScaleX, written s(n).  Mouse
// messages carry the point in the tree's coordinates as wParam x, lParam y.  An item draw
// (message 1401, wParam 1) passes a TreeItemPaint, which receives the drawing steps.
//
// Label editing: EditLabel shows an edit box over the item; Enter or the box's end-of-input
// event (458) confirms, Esc, a click elsewhere, a selection change or emptying the tree cancels;
// every end fires event 1233 ("bCancel", "dwEditItem", "bsText") on the tree.
#include <boost/signals2/signal.hpp>

#include <functional>
#include <string>
#include <vector>

#include "TavlenFrontend/CommonCtrls/DiskTreeCtrl/TreeViewSelectHelper.h"
#include "TavlenFrontend/frontend_export.h"
#include "platform/veld/VeldInterfaces.h"

constexpr DWORD TVS_HASBUTTONS = 0x0001;
constexpr DWORD TVS_LINESATROOT = 0x0004;
constexpr DWORD TVS_EDITLABELS = 0x0008;
constexpr DWORD TVS_DISABLEDRAGDROP = 0x0010;
constexpr DWORD TVS_SHOWSELALWAYS = 0x0020;
constexpr DWORD TVS_FULLROWSELECT = 0x1000;
constexpr DWORD TVS_NOHSCROLL = 0x8000;

// Images of the tree, each a theme reference ("" for none).
enum TreeImage {
  kTreeSelectedBackground,
  kTreeHoverBackground,
  kTreeSelectedBackgroundScroll,
  kTreeHoverBackgroundScroll,
  kTreeExpanded,
  kTreeCollapsed,
  kTreeExpandedHot,
  kTreeCollapsedHot,
  kTreeCheckUnchecked,
  kTreeCheckUncheckedHot,
  kTreeCheckPartial,
  kTreeCheckPartialHot,
  kTreeCheckChecked,
  kTreeCheckCheckedHot,
  kTreeImageCount,
};

// The drawing of one item: what is drawn where, in order.
struct TreeItemPaint {
  struct Step {
    std::wstring what;   // "background", "expand", "check", "icon", "overlay", "text"
    std::wstring image;  // the image, or the text for "text"
    RECT rect;
  };
  std::vector<Step> steps;
};

// The argument of an item draw (lParam of message 1401 with wParam 1); handled is set to 1.
struct TreeCustomDraw {
  TreeItemPaint* target;
  RECT rect;
  HVELDITEM item;
  BOOL selected;
  LRESULT handled;
};

// The end of a label edit and the label-edit events of the edit box.
namespace TreeEvent {
constexpr UINT kLabelEditEnd = 1233;
constexpr UINT kEditKey = 451;  // "key"
constexpr UINT kEditEndInput = 458;
}  // namespace TreeEvent

struct IDiskTreeCtrl : IVeldTreeCtrl {
  virtual HRESULT SetItemOffset(int offset) = 0;
  virtual HRESULT SetCheckBoxes(int flags) = 0;
  virtual HRESULT SetImage(TreeImage which, const wchar_t* reference) = 0;
  virtual boost::signals2::connection SubscribeOnCheckChanged(
      const std::function<void(unsigned long)>& slot) = 0;
  virtual boost::signals2::connection SubscribeOnExpandClick(
      const std::function<void(unsigned long)>& slot) = 0;
  virtual void QueueInheritCheck(HVELDITEM item) = 0;
  virtual void ApplyQueuedChecks() = 0;
  virtual void ResetSelectionHelper() = 0;
  virtual VurUrar::GUI::CTreeViewSelectHelperV2* GetSelectionHelper() = 0;
  virtual void SetHasChildrenProvider(std::function<int(HVELDITEM)> provider) = 0;
  virtual void SetOverlayProvider(std::function<std::wstring(HVELDITEM)> provider) = 0;
  // The edit box of the label editor (null before the first edit) and the invalid-input tip.
  virtual IVeldEdit* GetLabelEditor() = 0;
  virtual IVeldBubbleTip* GetInvalidInputTip() = 0;
  virtual HVELDITEM GetEditedItem() = 0;
};
ZENT_DECLARE_IID(IDiskTreeCtrl, IVeldTreeCtrl, "{3C1F7A52-9E4B-4D6A-8B2C-5F0E7D9A1B64}")

namespace VurUrar {
namespace GUI {
const CLSID& ClsidDiskTreeCtrl();  // {542E548D-7E30-428f-B2C8-2E96289D18F1}
// The class factory of the control (aggregatable), for the library's class table.
IClassFactory* CreateDiskTreeCtrlFactory();
// Milliseconds within which a second release counts as a double click.
constexpr DWORD kDoubleClickTimeMs = 500;
}  // namespace GUI
}  // namespace VurUrar
