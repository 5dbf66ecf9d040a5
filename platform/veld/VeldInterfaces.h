#pragma once
// The toolkit's interfaces: what views, custom controls and helpers call on elements.
//
// An element is one node of a tree built from a layout ("platformxtml:Main.xml|MainWnd") or
// created by class id.  Every element answers IVeldElement, IVeldEventSupporter,
// IVeldMessageSupporter and IVeldCalcSizeSupporter; the interface of its kind (text, button,
// list view, window...) is answered only by elements of that kind, so that "find child X as a
// button" gives none for a text named X.
//
//   CZentComPtr<IVeldButton> ok;
//   root->GetChildByName(L"OKBtn", __uuidof(IVeldButton), (void**)&ok);   // S_FALSE: none
//
// Geometry is in pixels relative to the parent element (a window's rectangle is on the screen).
// Texts are measured with a fixed metric (VeldMetrics.h), so sizes are exact in tests.
#include <cstdint>

#include "platform/com/oleauto.h"
#include "platform/com/unknown.h"
#include "platform/win/message_queue.h"
#include "platform/zentcommon/ZentData.h"

#ifndef VELD_RECT_DEFINED
#define VELD_RECT_DEFINED
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
struct SIZE {
  LONG cx;
  LONG cy;
};
#endif

struct IVeldElement;

// Event numbers fired through IVeldEventSupporter, with the keys of their data bags.
namespace VeldEvent {
constexpr UINT kLinkClick = 1;         // a text or link was clicked
constexpr UINT kMenuItemChosen = 102;  // "nID", "pItem" (the menu item)
constexpr UINT kCloseRequest = 256;    // "bCancelClose" = 1 from a listener vetoes the close
constexpr UINT kCheckChanged = 352;    // "bChecked"
constexpr UINT kComboChanged = 384;    // "nIndex"
constexpr UINT kAccountChosen = 416;   // "pItem"
constexpr UINT kAccountTextChanged = 417;
constexpr UINT kAccountDeleted = 419;  // "pItem"
constexpr UINT kEditChanged = 448;
constexpr UINT kRichLinkClick = 704;  // "nIndex", "strLabel"
constexpr UINT kMenuDestroyed = 4098;
constexpr UINT kClick = 4099;  // button or check box clicked
constexpr UINT kAnyEvent = 0;  // a listener for every event of a supporter
}  // namespace VeldEvent

// Messages seen by IVeldMessageHandler before the element's own handling.
namespace VeldMsg {
constexpr UINT kMouseMove = 101;
constexpr UINT kMouseEnter = 102;
constexpr UINT kMouseLeave = 103;
constexpr UINT kLButtonDown = 105;
constexpr UINT kLButtonUp = 106;
constexpr UINT kClick = 109;         // also inside a list row
constexpr UINT kContextClick = 110;  // wParam x, lParam y (element coordinates)
// The mouse wheel over the element or one inside it: wParam the turn in notches of 120, as a
// signed value (positive: away from the user, the content moves down); lParam 0.
constexpr UINT kMouseWheel = 111;
constexpr UINT kKeyDown = 203;       // wParam the key (13 Enter)
constexpr UINT kPaint = 901;
constexpr UINT kAutoHide = 908;
constexpr UINT kSizeChanged = 1101;
constexpr UINT kTreeCustomDraw = 1401;
}  // namespace VeldMsg

struct IVeldElementDestroyListener : IUnknown {
  virtual void OnElementDestroy(IVeldElement* element) = 0;
};
ZENT_DECLARE_IID(IVeldElementDestroyListener, IUnknown, "{0B47DE60-59F1-4E75-9170-BB935E522217}")

struct IVeldElement : IUnknown {
  // Identity: the layout name, the kind ("button", "window"...), the layout it came from.
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT SetName(const wchar_t* name) = 0;
  virtual HRESULT GetKind(BSTR* kind) = 0;

  virtual HRESULT SetHidden(BOOL hidden) = 0;
  virtual BOOL IsHidden() = 0;
  // Hidden itself or under a hidden parent.
  virtual BOOL IsVisible() = 0;
  virtual HRESULT SetEnabled(BOOL enabled) = 0;
  virtual BOOL IsEnabled() = 0;
  virtual HRESULT SetText(const wchar_t* text) = 0;
  virtual HRESULT GetText(BSTR* text) = 0;
  virtual HRESULT SetTooltip(const wchar_t* text) = 0;
  virtual HRESULT GetTooltip(BSTR* text) = 0;
  // The named style ("tk_blue_button"); styles only label elements here.
  virtual HRESULT SetStyle(const wchar_t* style) = 0;
  virtual HRESULT GetStyle(BSTR* style) = 0;
  // Any other property by name: "color", "bkcolor" ("#RRGGBB"), "image" (a theme reference),
  // "cursor", "align", "font"...; S_FALSE when unset.
  virtual HRESULT SetAttribute(const wchar_t* name, const wchar_t* value) = 0;
  virtual HRESULT GetAttribute(const wchar_t* name, BSTR* value) = 0;
  // Colours as 0xAARRGGBB (kept as "color" and "bkcolor", "#RRGGBB" when opaque).
  virtual HRESULT SetTextColor(DWORD argb) = 0;
  virtual HRESULT SetBkColor(DWORD argb) = 0;
  // "hand", "arrow", "ibeam"... (kept as "cursor").
  virtual HRESULT SetCursor(const wchar_t* cursor) = 0;

  virtual HRESULT GetRect(RECT* rect) = 0;  // in the parent
  virtual HRESULT SetRect(const RECT* rect) = 0;
  virtual HRESULT GetWindowRect(RECT* rect) = 0;  // on the screen
  virtual HRESULT SetSize(LONG width, LONG height) = 0;
  virtual HRESULT GetSize(SIZE* size) = 0;
  virtual HRESULT SetPos(LONG x, LONG y) = 0;
  virtual HRESULT SetPadding(const RECT* padding) = 0;
  virtual HRESULT GetPadding(RECT* padding) = 0;
  virtual HRESULT SetMargin(const RECT* margin) = 0;
  virtual HRESULT GetMargin(RECT* margin) = 0;
  // A picture (IVeldPicture) drawn behind the element, null for none; kept as "bkimage".
  virtual HRESULT SetBackground(IUnknown* picture) = 0;
  virtual HRESULT SetOpacity(BYTE alpha) = 0;
  virtual BYTE GetOpacity() = 0;
  virtual HRESULT SetFocus() = 0;
  virtual BOOL HasFocus() = 0;
  // The handle of the window the element lives in (null outside a window).  Messages from
  // WM_USER up that reach the handle go to the window element's message handlers.
  virtual HWND GetHWND() = 0;
  // Lays the children out again (stack panels, auto sizes).
  virtual HRESULT UpdateLayout() = 0;
  virtual HRESULT Redraw() = 0;

  virtual HRESULT GetParent(IVeldElement** parent) = 0;
  // Searches the subtree (depth first, in child order) for a name; S_FALSE and null when there
  // is none or it lacks the interface.
  virtual HRESULT GetChildByName(const wchar_t* name, REFIID iid, void** child) = 0;
  virtual HRESULT AddChild(IVeldElement* child) = 0;
  virtual HRESULT InsertChild(IVeldElement* child, ULONG index) = 0;
  virtual HRESULT RemoveChild(IVeldElement* child) = 0;
  virtual HRESULT DeleteChildren() = 0;
  virtual ULONG GetChildCount() = 0;
  virtual HRESULT GetChild(ULONG index, IVeldElement** child) = 0;

  // A bag the creator attaches ("returnValue" of a message-box button).
  virtual HRESULT SetCreateData(IZentData* data) = 0;
  virtual HRESULT GetCreateData(IZentData** data) = 0;

  virtual HRESULT AddDestroyListener(IVeldElementDestroyListener* listener) = 0;
  virtual HRESULT RemoveDestroyListener(IVeldElementDestroyListener* listener) = 0;
  // Takes the element out of its parent, destroys its children and tells the destroy
  // listeners; the object lives on until its last reference goes.
  virtual HRESULT Destroy() = 0;
  virtual BOOL IsDestroyed() = 0;
};
ZENT_DECLARE_IID(IVeldElement, IUnknown, "{BE4C4624-524B-4082-86DD-46DE05A1C109}")

// Controls: elements that can take input; the creation hook of a custom control.
struct IVeldControl : IVeldElement {
  // Called once the element is placed (a layout calls it after building the subtree).
  virtual HRESULT OnCreate() = 0;
  // Called when the element is destroyed, before its children go.
  virtual HRESULT OnDestroy() = 0;
};
ZENT_DECLARE_IID(IVeldControl, IVeldElement, "{D2A02A1E-247E-4B6C-BBB4-2607007B2939}")

// Containers (panels, windows) that lay their children out.
struct IVeldFrame : IVeldElement {
  // 0 free placement, 1 vertical stack, 2 horizontal stack.
  virtual HRESULT SetOrientation(int orientation) = 0;
  virtual int GetOrientation() = 0;
};
ZENT_DECLARE_IID(IVeldFrame, IVeldElement, "{9E4ABDA7-4774-41B0-8C05-DA2811BE8C74}")

struct IVeldPanel : IVeldFrame {};
ZENT_DECLARE_IID(IVeldPanel, IVeldFrame, "{B76D1232-7147-40D7-B544-8E0ED2C001A5}")
// Created by this id as class and interface.
struct IVeldStackPanel : IVeldPanel {};
ZENT_DECLARE_IID(IVeldStackPanel, IVeldPanel, "{FCAA4CE1-0CCE-4D72-BC81-E95F3CCB86D9}")

struct IVeldText : IVeldControl {};
ZENT_DECLARE_IID(IVeldText, IVeldControl, "{CEE5ADED-CDE8-4977-AB89-F83DD988F4B2}")

struct IVeldImage : IVeldControl {
  // A theme reference ("platformtheme:MainFrame\\logo.png").
  virtual HRESULT SetImage(const wchar_t* reference) = 0;
  virtual HRESULT GetImage(BSTR* reference) = 0;
};
ZENT_DECLARE_IID(IVeldImage, IVeldControl, "{A280366E-B916-4930-9027-24D7F60134F3}")

struct IVeldButton : IVeldControl {
  virtual HRESULT SetDefault(BOOL isDefault) = 0;
  virtual BOOL IsDefault() = 0;
};
ZENT_DECLARE_IID(IVeldButton, IVeldControl, "{620DB8C2-9564-4526-8657-29F16821B55B}")

struct IVeldCheckBox : IVeldControl {
  virtual HRESULT SetCheck(BOOL checked) = 0;  // no event: only a click fires 352
  virtual BOOL GetCheck() = 0;
};
ZENT_DECLARE_IID(IVeldCheckBox, IVeldControl, "{CDC442F9-7349-4743-8CBC-04BCA0948181}")

struct IVeldEdit : IVeldControl {
  virtual HRESULT SetLimitText(ULONG limit) = 0;  // UTF-16 units; 0 no limit
  virtual HRESULT SetReadOnly(BOOL readOnly) = 0;
  virtual HRESULT SetPassword(BOOL password) = 0;
  // What a user typing does: sets the text (cut to the limit) and fires 448.
  virtual HRESULT TypeText(const wchar_t* text) = 0;
};
ZENT_DECLARE_IID(IVeldEdit, IVeldControl, "{A04C4092-8336-4AF8-A211-49B9D497286C}")

// A drop-down row of an account edit ({52597663-...} by class id): its text and data.
struct IVeldDropDownItem : IVeldElement {
  virtual HRESULT Initialize(IVeldElement* owner) = 0;
};
ZENT_DECLARE_IID(IVeldDropDownItem, IVeldElement, "{233360E5-F3B1-44C1-BA99-53A60F96E9FD}")

// An edit with a drop-down list of accounts: 416 chosen, 417 text changed, 419 deleted.
struct IVeldAccountEdit : IVeldEdit {
  virtual HRESULT AddDropDownItem(IVeldDropDownItem* item) = 0;
  virtual HRESULT RemoveDropDownItem(IVeldDropDownItem* item) = 0;
  virtual ULONG GetDropDownCount() = 0;
  virtual HRESULT GetDropDownItem(ULONG index, IVeldDropDownItem** item) = 0;
  // The user picks (416) or deletes (419) a row.
  virtual HRESULT ChooseDropDownItem(ULONG index) = 0;
  virtual HRESULT DeleteDropDownItem(ULONG index) = 0;
};
ZENT_DECLARE_IID(IVeldAccountEdit, IVeldEdit, "{5BFC2E4D-D8C5-4A88-B213-850F501FF0D7}")

// A combo box: items are elements (combo items {5A1B3A40-...}); a user's choice fires 384
// ("nIndex").
struct IVeldComboBox : IVeldControl {
  virtual HRESULT AppendComboItem(IVeldElement* item) = 0;
  virtual HRESULT DeleteAllComboItems() = 0;
  virtual ULONG GetComboCount() = 0;
  virtual HRESULT GetComboItem(ULONG index, IVeldElement** item) = 0;
  virtual HRESULT SetCurSel(LONG index) = 0;  // -1 none; no event
  virtual LONG GetCurSel() = 0;
};
ZENT_DECLARE_IID(IVeldComboBox, IVeldControl, "{6C0E4F2A-8B1D-4E3C-9A5F-7D2B0C4E6A18}")

struct IVeldProgressBar : IVeldControl {
  virtual HRESULT SetRange(LONG low, LONG high) = 0;
  virtual HRESULT SetPos(LONG pos) = 0;
  virtual LONG GetPos() = 0;
};
ZENT_DECLARE_IID(IVeldProgressBar, IVeldControl, "{3CF862D8-6ABC-4FFB-A0F4-F3A1AB448B74}")

// Asked by a virtual list to fill the row element of an index.
struct IVeldListFillHandler : IUnknown {
  virtual HRESULT OnFillItem(ULONG index, IVeldElement* row) = 0;
};
ZENT_DECLARE_IID(IVeldListFillHandler, IUnknown, "{BC97C5B1-D8A1-4297-80C9-1789279C42A1}")

// A virtual list: one column of rows built from a template; only rows that show exist.
struct IVeldListView : IVeldControl {
  virtual HRESULT SetStyleFlags(DWORD flags) = 0;  // kept for the caller; 1 hides the scroll bar
  virtual DWORD GetStyleFlags() = 0;
  // The row template: a tree of the list's layout file, or "platformxtml:<file>|<tree>".
  virtual HRESULT SetItemTemplate(const wchar_t* layout) = 0;
  // The one column: its header text and width, and the row template (as SetItemTemplate).
  virtual HRESULT InsertColumn(ULONG index, const wchar_t* header, LONG width,
                               const wchar_t* rowTemplate) = 0;
  virtual HRESULT SetHeaderVisible(BOOL visible) = 0;
  // Smallest, usual and largest row height; rows are the usual height.
  virtual HRESULT SetRowSizes(LONG smallest, LONG usual, LONG largest) = 0;
  virtual HRESULT SetScrollBarStyle(const wchar_t* style) = 0;
  // Between them rows are neither built nor filled; they nest.
  virtual HRESULT BeginUpdate() = 0;
  virtual HRESULT EndUpdate() = 0;
  virtual HRESULT SetItemHeight(LONG height) = 0;
  virtual LONG GetItemHeight() = 0;
  virtual HRESULT SetFillHandler(IVeldListFillHandler* handler) = 0;
  virtual HRESULT SetItemCount(ULONG count) = 0;
  virtual ULONG GetItemCount() = 0;
  // Fills row i again when it shows.
  virtual HRESULT RedrawItem(ULONG index) = 0;
  // The row index of an element inside a row; E_INVALIDARG when it is in none.
  virtual HRESULT GetItemIndex(IVeldElement* element, ULONG* index) = 0;
  // The row under a point of the list; S_FALSE when none is.
  virtual HRESULT HitTestItem(POINT point, ULONG* index) = 0;
  // The row element showing index i; S_FALSE when it is not on screen.
  virtual HRESULT GetItemElement(ULONG index, IVeldElement** row) = 0;
  virtual HRESULT SetScrollPos(LONG pixels) = 0;
  virtual LONG GetScrollPos() = 0;
  virtual HRESULT EnsureVisible(ULONG index) = 0;
  // Rows with an element now; [first, first + count).
  virtual HRESULT GetVisibleRange(ULONG* first, ULONG* count) = 0;
};
ZENT_DECLARE_IID(IVeldListView, IVeldControl, "{EF807982-2965-457C-806E-4E732CFDE5F7}")

// Tree items are handles; 0 is none and TVI_ROOT the invisible root.
typedef uintptr_t HVELDITEM;
constexpr HVELDITEM TVI_ROOT = static_cast<HVELDITEM>(-0x10000);
constexpr HVELDITEM TVI_LAST = static_cast<HVELDITEM>(-0xFFFE);
constexpr UINT TVIS_SELECTED = 0x0002;
constexpr UINT TVIS_EXPANDED = 0x0020;
constexpr UINT TVIS_STATEIMAGEMASK = 0xF000;

// Tree events: 1218 a click on the tree ("dwItem", 0 on no item), 1222 the selection changed
// ("dwItemNew", "dwItemOld").
namespace VeldEvent {
constexpr UINT kTreeClick = 1218;
constexpr UINT kTreeSelectionChanged = 1222;
}  // namespace VeldEvent

struct IVeldTreeCtrl : IVeldControl {
  virtual HRESULT SetStyleFlags(DWORD flags) = 0;  // TVS_* bits, kept for the caller
  virtual DWORD GetStyleFlags() = 0;
  // Starts editing an item's label in place; a custom tree provides it (E_NOTIMPL here).
  virtual HRESULT EditLabel(HVELDITEM item) = 0;
  virtual HRESULT InsertItem(const wchar_t* text, HVELDITEM parent, HVELDITEM after,
                             HVELDITEM* item) = 0;
  virtual HRESULT DeleteItem(HVELDITEM item) = 0;  // TVI_ROOT: everything
  virtual HVELDITEM GetRootItem() = 0;             // the first top-level item
  virtual HVELDITEM GetChildItem(HVELDITEM item) = 0;
  virtual HVELDITEM GetNextSiblingItem(HVELDITEM item) = 0;
  virtual HVELDITEM GetParentItem(HVELDITEM item) = 0;
  virtual HRESULT SetItemText(HVELDITEM item, const wchar_t* text) = 0;
  virtual HRESULT GetItemText(HVELDITEM item, BSTR* text) = 0;
  virtual HRESULT SetItemImage(HVELDITEM item, const wchar_t* reference) = 0;
  virtual HRESULT SetItemState(HVELDITEM item, UINT state, UINT mask) = 0;
  virtual UINT GetItemState(HVELDITEM item, UINT mask) = 0;
  // The tree keeps a reference on the bag until the item goes.
  virtual HRESULT SetItemData(HVELDITEM item, IZentData* data) = 0;
  virtual HRESULT GetItemData(HVELDITEM item, IZentData** data) = 0;
  virtual HRESULT SetItemHeight(LONG height) = 0;
  virtual LONG GetItemHeight() = 0;
  virtual HRESULT SetIndent(LONG indent) = 0;
  virtual LONG GetIndent() = 0;
  virtual HRESULT Expand(HVELDITEM item, BOOL expand) = 0;
  virtual HRESULT SelectItem(HVELDITEM item) = 0;
  virtual HVELDITEM GetSelectedItem() = 0;
  // The item under a point of the tree (rows of the item height, children indented); 0 none.
  virtual HVELDITEM HitTest(POINT point) = 0;
  virtual HRESULT GetItemRect(HVELDITEM item, RECT* rect) = 0;
  // Between them no redraw happens; they nest.
  virtual HRESULT BeginUpdate() = 0;
  virtual HRESULT EndUpdate() = 0;
  virtual BOOL IsUpdating() = 0;
  virtual ULONG GetCount() = 0;
};
ZENT_DECLARE_IID(IVeldTreeCtrl, IVeldControl, "{A27A3C79-3262-49B1-8885-75F44BD1E930}")

struct IVeldMenu;
// A menu item: its text, image, enabled state and id; the style names its template
// ("Tk_TrayMenuItem").  A click fires 102 ("nID", "pItem") on the item, then on its menu.
struct IVeldMenuItem : IVeldElement {
  virtual HRESULT SetID(UINT id) = 0;
  virtual UINT GetID() = 0;
  virtual HRESULT SetImage(const wchar_t* reference) = 0;
  virtual HRESULT SetSeparator(BOOL separator) = 0;
  virtual BOOL IsSeparator() = 0;
  virtual HRESULT SetSubMenu(IVeldMenu* menu) = 0;
  virtual HRESULT GetSubMenu(IVeldMenu** menu) = 0;
};
ZENT_DECLARE_IID(IVeldMenuItem, IVeldElement, "{A3B2FBF9-DB23-4EE4-8A82-A567C4F76B20}")

// A popup menu ({99191728-...} as class and interface): items are its children, its style names
// its template ("Tk_TrayMenu").  A menu lives for one popup: choosing an item closes it, and a
// closed menu is destroyed, which fires 4098 on it.
struct IVeldMenu : IVeldElement {
  virtual HRESULT Initialize(IVeldElement* parent, IUnknown* reserved) = 0;
  // A new item of this menu, not yet appended.
  virtual HRESULT CreateItem(IVeldMenuItem** item) = 0;
  virtual HRESULT AppendMenuItem(IVeldMenuItem* item) = 0;
  // CreateItem, template, text and id, AppendMenuItem in one call.
  virtual HRESULT AppendItem(const wchar_t* itemTemplate, const wchar_t* text, UINT id,
                             IVeldMenuItem** item) = 0;
  // Shows the menu at a screen point and returns; the choice arrives as events.
  virtual HRESULT Popup(LONG x, LONG y) = 0;
  virtual BOOL IsOpen() = 0;
  virtual HRESULT ChooseMenuItem(UINT id) = 0;  // what a click on the item does
  virtual HRESULT CloseMenu() = 0;
};
ZENT_DECLARE_IID(IVeldMenu, IVeldElement, "{99191728-BEDC-4D94-ADB2-B530E6CA691B}")

// The page's script host: page calls of window.external.<name>(...) arrive here.
struct IVeldWebHost : IUnknown {
  virtual HRESULT Invoke(const wchar_t* name, DISPPARAMS* params, VARIANT* result) = 0;
};
ZENT_DECLARE_IID(IVeldWebHost, IUnknown, "{859CCB15-A911-43C3-AC07-7BFBE2ECB066}")

struct IVeldWebCtrl : IVeldControl {
  // http and https only (E_INVALIDARG otherwise).
  virtual HRESULT Navigate(const wchar_t* url) = 0;
  virtual HRESULT GetLocation(BSTR* url) = 0;
  virtual HRESULT SetCookie(const wchar_t* url, const wchar_t* name, const wchar_t* value) = 0;
  virtual HRESULT GetCookie(const wchar_t* url, const wchar_t* name, BSTR* value) = 0;
  virtual HRESULT SetScriptHost(IVeldWebHost* host) = 0;
  virtual HRESULT RegisterExternalName(const wchar_t* name) = 0;
  virtual BOOL IsExternalName(const wchar_t* name) = 0;
  // A page calling window.external.<name>: refused (DISP_E_UNKNOWNNAME) for unregistered names.
  virtual HRESULT InvokeFromPage(const wchar_t* name, DISPPARAMS* params, VARIANT* result) = 0;
  // Calls a script function of the page; the control keeps the calls (a real page is the
  // user's browser here) so that a host can read them.
  virtual HRESULT CallScript(const wchar_t* function, DISPPARAMS* params) = 0;
};
ZENT_DECLARE_IID(IVeldWebCtrl, IVeldControl, "{239AC2CC-9ED4-4712-9657-03A2CBD8A66B}")

// A top-level window: the root element of a window layout.
struct IVeldStandardWin : IVeldFrame {
  virtual HRESULT SetTitle(const wchar_t* title) = 0;
  // SW_HIDE 0, SW_SHOWNORMAL 1, SW_SHOWMINIMIZED 2, SW_SHOWMAXIMIZED 3, SW_SHOWNOACTIVATE 4,
  // SW_SHOW 5, SW_MINIMIZE 6, SW_RESTORE 9.
  virtual HRESULT ShowWindow(int command) = 0;
  virtual int GetShowState() = 0;  // the last show command's state (0 hidden)
  // Over the owner's window (the screen without one).
  virtual HRESULT CenterWindow(HWND owner) = 0;
  virtual HRESULT ActivateWindow() = 0;
  virtual BOOL IsActive() = 0;
  // Closes now: the window hides and leaves its modal run with the code.  The close box (and
  // WM_CLOSE to the window's handle) asks first: it fires 256, and "bCancelClose" = 1 set by a
  // listener keeps the window open; a view's own Close never asks again.
  virtual HRESULT Close(int code) = 0;
  // Runs a nested loop on the UI loop until the window closes; the owner is disabled meanwhile.
  // S_OK with the close's code; S_FALSE when the thread's quit message (the UI loop quitting)
  // ended the run first: the window hides unanswered, *code is 0, and the message goes on to
  // the loop outside.
  virtual HRESULT ShowModal(HWND owner, int flags, int* code) = 0;
  virtual BOOL IsModal() = 0;
};
ZENT_DECLARE_IID(IVeldStandardWin, IVeldFrame, "{5EF9D731-6286-480C-9084-7EED19371A70}")

// A bubble tip ({22558A5E-...}): a tool tip bound to an element.
struct IVeldBubbleTip : IVeldElement {
  virtual HRESULT Bind(IVeldElement* target) = 0;
  virtual HRESULT SetAnchor(const wchar_t* anchor) = 0;  // "TOPLEFT"...
  virtual HRESULT ShowTip() = 0;
  virtual HRESULT HideTip() = 0;
  virtual BOOL IsTipShown() = 0;
};
ZENT_DECLARE_IID(IVeldBubbleTip, IVeldElement, "{AA79EC71-0E3F-4CDF-9DA5-C29CE19DD606}")

// A picture loaded from a theme reference ({40C0A0B4-...}).
struct IVeldPicture : IUnknown {
  virtual HRESULT Load(const wchar_t* reference) = 0;  // E_FAIL when the file is missing
  virtual HRESULT GetReference(BSTR* reference) = 0;
  virtual HRESULT GetPath(BSTR* path) = 0;
  virtual BOOL IsLoaded() = 0;
  // A PNG picture from bytes (at most veld::kMaxPictureBytes, the PNG signature and a sane
  // header checked; E_INVALIDARG otherwise).  The picture then has a reference of its own
  // ("memory:picture/<n>") that image elements show while the picture object lives.
  virtual HRESULT LoadFromBytes(const BYTE* data, DWORD length) = 0;
};
ZENT_DECLARE_IID(IVeldPicture, IUnknown, "{A75AA927-727A-4F97-85EF-71565B3D6840}")

struct IVeldEventListener : IUnknown {
  virtual HRESULT OnEvent(IUnknown* sender, UINT eventId, IZentData* data) = 0;
};
ZENT_DECLARE_IID(IVeldEventListener, IUnknown, "{7AF9CBF7-F71F-477F-8EC0-0B6A1C5D58F7}")

// Listeners are called in the order they were added; one added during a fire hears the next.
struct IVeldEventSupporter : IUnknown {
  virtual HRESULT AddEventListener(UINT eventId, IVeldEventListener* listener) = 0;
  virtual HRESULT RemoveEventListener(UINT eventId, IVeldEventListener* listener) = 0;
  virtual HRESULT FireEvent(UINT eventId, IZentData* data) = 0;
};
ZENT_DECLARE_IID(IVeldEventSupporter, IUnknown, "{2C2776E6-16AA-4720-9932-03CD681E7F7B}")

// The process-wide event service: a supporter that anyone can fire on.
struct IVeldEventService : IVeldEventSupporter {};
ZENT_DECLARE_IID(IVeldEventService, IVeldEventSupporter, "{77742D36-D946-4D85-BE01-B37C2DBF1630}")

struct IVeldMessageHandler : IUnknown {
  // *handled = TRUE stops the message: later handlers and the element's handling skip it.
  virtual LRESULT OnMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                            BOOL* handled) = 0;
};
ZENT_DECLARE_IID(IVeldMessageHandler, IUnknown, "{06ADEF2B-A21C-4660-A442-675CA56A4043}")

struct IVeldMessageSupporter : IUnknown {
  virtual HRESULT AddMessageHandler(IVeldMessageHandler* handler) = 0;
  virtual HRESULT RemoveMessageHandler(IVeldMessageHandler* handler) = 0;
  // Delivers a message: handlers in order, then the element (109 on a button clicks it).
  virtual LRESULT SendVeldMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
};
ZENT_DECLARE_IID(IVeldMessageSupporter, IUnknown, "{CDBA603B-1F9D-4134-9757-950880818847}")

struct IVeldCalcSizeSupporter : IUnknown {
  // The size the element wants for its content (text metric, image, children).
  virtual HRESULT CalcSize(SIZE* size) = 0;
};
ZENT_DECLARE_IID(IVeldCalcSizeSupporter, IUnknown, "{2DAF0BBE-B6FA-4116-ADAC-7520D8EF9F13}")

// The window host object ({4FF1A1C0-...}): a named hidden window that receives posted,
// broadcast and registered messages.
struct IVeldMessageWindow : IUnknown {
  virtual HRESULT SetName(const wchar_t* name) = 0;
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT GetHWND(HWND* hwnd) = 0;  // null until created
  virtual HRESULT Create(HWND parent, const wchar_t* title, DWORD style, DWORD exStyle, int x,
                         int y, int width, int height) = 0;
  // Messages that reach the window go to the handler (sender null); none: the default answer.
  virtual HRESULT SetMessageHandler(IVeldMessageHandler* handler) = 0;
};
ZENT_DECLARE_IID(IVeldMessageWindow, IUnknown, "{4FF1A1C0-C91E-4322-A068-77DA38B1C3D4}")

// The host frame service: the frame that parentless dialogs go over.
struct IVeldHostFrameService : IUnknown {
  virtual HRESULT GetHostFrame(IVeldElement** frame) = 0;  // S_FALSE: none
  virtual HRESULT SetHostFrame(IVeldElement* frame) = 0;
};
ZENT_DECLARE_IID(IVeldHostFrameService, IUnknown, "{D7E7F331-76FD-420B-B207-F8AC7E73663D}")
