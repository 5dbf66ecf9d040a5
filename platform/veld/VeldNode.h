#pragma once
// The one element class behind every interface of VeldInterfaces.h.  A node has a kind (the
// tag of its layout line: "window", "button", "listview"...), and answers the interface of its
// kind besides the common ones.  Inside the toolkit and its backends nodes are reached through
// CVeldNode; outside they are only interfaces.
//
// Ownership: a parent holds one reference on each child's identity (the node itself, or the
// custom control that wraps it, see VeldCustom.h); a child points back to its parent without
// one.  Destroy() unhooks the node from the tree at once; the object goes with its last
// reference.  Everything runs on the UI thread.
#include <atomic>
#include <functional>
#include <cassert>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/veld/VeldInterfaces.h"
#include "platform/veld/VeldMetrics.h"
#include "platform/zentcommon/ZentComPtr.h"

// Elements belong to the thread that created them (the UI thread); the sanitizer build checks it.
#define VELD_CHECK_UI_THREAD() \
  assert(m_thread == std::this_thread::get_id() && "toolkit call off the UI thread")

namespace veld {

class CVeldNode;

// Reaches the node behind any element (a custom control forwards it to its inner element).
struct IVeldNodeAccess : IUnknown {
  virtual CVeldNode* GetNode() = 0;
};
ZENT_DECLARE_IID(IVeldNodeAccess, IUnknown, "{54ABABC0-915B-4D5F-92BB-4D7319FABC80}")

// The node of any element; null for objects that are not toolkit elements.
CVeldNode* NodeOf(IUnknown* element);
// The window element of a window handle; null for a handle of no window.
CVeldNode* WindowOfHandle(HWND hwnd);

enum class Kind {
  kElement,
  kPanel,
  kStackPanel,
  kWindow,
  kText,
  kLink,
  kImage,
  kButton,
  kCheckBox,
  kEdit,
  kAccountEdit,
  kDropDownItem,
  kProgressBar,
  kListView,
  kTree,
  kMenu,
  kMenuItem,
  kWebCtrl,
  kBubbleTip,
  kCombo,
};
// The kind of a layout tag, false when the tag names none.
bool KindFromTag(const std::string& tag, Kind* kind);
const char* TagOfKind(Kind kind);

class CVeldNode final : public IVeldStandardWin,
                        public IVeldStackPanel,
                        public IVeldText,
                        public IVeldImage,
                        public IVeldButton,
                        public IVeldCheckBox,
                        public IVeldAccountEdit,
                        public IVeldDropDownItem,
                        public IVeldProgressBar,
                        public IVeldComboBox,
                        public IVeldListView,
                        public IVeldTreeCtrl,
                        public IVeldMenu,
                        public IVeldMenuItem,
                        public IVeldWebCtrl,
                        public IVeldBubbleTip,
                        public IVeldEventSupporter,
                        public IVeldMessageSupporter,
                        public IVeldCalcSizeSupporter,
                        public IVeldNodeAccess {
 public:
  // A new node with one reference, the caller's.  aliasId: a class id that the node also
  // answers as its kind's interface (objects created with the same id as class and interface).
  static CVeldNode* Create(Kind kind, const IID* aliasId = nullptr);

  // ---- IUnknown (the identity of a plain node)
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // ---- IVeldElement
  HRESULT GetName(BSTR* name) override;
  HRESULT SetName(const wchar_t* name) override;
  HRESULT GetKind(BSTR* kind) override;
  HRESULT SetHidden(BOOL hidden) override;
  BOOL IsHidden() override { return m_hidden; }
  BOOL IsVisible() override;
  HRESULT SetEnabled(BOOL enabled) override;
  BOOL IsEnabled() override { return m_enabled; }
  HRESULT SetText(const wchar_t* text) override;
  HRESULT GetText(BSTR* text) override;
  HRESULT SetTooltip(const wchar_t* text) override;
  HRESULT GetTooltip(BSTR* text) override;
  HRESULT SetStyle(const wchar_t* style) override;
  HRESULT GetStyle(BSTR* style) override;
  HRESULT SetAttribute(const wchar_t* name, const wchar_t* value) override;
  HRESULT GetAttribute(const wchar_t* name, BSTR* value) override;
  HRESULT SetTextColor(DWORD argb) override;
  HRESULT SetBkColor(DWORD argb) override;
  HRESULT SetCursor(const wchar_t* cursor) override;
  HRESULT GetRect(RECT* rect) override;
  HRESULT SetRect(const RECT* rect) override;
  HRESULT GetWindowRect(RECT* rect) override;
  HRESULT SetSize(LONG width, LONG height) override;
  HRESULT GetSize(SIZE* size) override;
  HRESULT SetPos(LONG x, LONG y) override;
  HRESULT SetPadding(const RECT* padding) override;
  HRESULT GetPadding(RECT* padding) override;
  HRESULT SetMargin(const RECT* margin) override;
  HRESULT GetMargin(RECT* margin) override;
  HRESULT SetBackground(IUnknown* picture) override;
  HRESULT SetOpacity(BYTE alpha) override;
  BYTE GetOpacity() override { return m_opacity; }
  HRESULT SetFocus() override;
  BOOL HasFocus() override;
  HWND GetHWND() override;
  HRESULT UpdateLayout() override;
  HRESULT Redraw() override;
  HRESULT GetParent(IVeldElement** parent) override;
  HRESULT GetChildByName(const wchar_t* name, REFIID iid, void** child) override;
  HRESULT AddChild(IVeldElement* child) override;
  HRESULT InsertChild(IVeldElement* child, ULONG index) override;
  HRESULT RemoveChild(IVeldElement* child) override;
  HRESULT DeleteChildren() override;
  ULONG GetChildCount() override { return static_cast<ULONG>(m_children.size()); }
  HRESULT GetChild(ULONG index, IVeldElement** child) override;
  HRESULT SetCreateData(IZentData* data) override;
  HRESULT GetCreateData(IZentData** data) override;
  HRESULT AddDestroyListener(IVeldElementDestroyListener* listener) override;
  HRESULT RemoveDestroyListener(IVeldElementDestroyListener* listener) override;
  HRESULT Destroy() override;
  BOOL IsDestroyed() override { return m_destroyed; }

  // ---- IVeldControl, IVeldFrame
  HRESULT OnCreate() override { return S_OK; }
  HRESULT OnDestroy() override { return S_OK; }
  HRESULT SetOrientation(int orientation) override;
  int GetOrientation() override { return m_orientation; }

  // ---- IVeldImage, IVeldMenuItem (one image per node)
  HRESULT SetImage(const wchar_t* reference) override;
  HRESULT GetImage(BSTR* reference) override;
  // ---- IVeldButton
  HRESULT SetDefault(BOOL isDefault) override;
  BOOL IsDefault() override { return m_default; }
  // ---- IVeldCheckBox
  HRESULT SetCheck(BOOL checked) override;
  BOOL GetCheck() override { return m_checked; }
  // ---- IVeldEdit, IVeldAccountEdit, IVeldDropDownItem
  HRESULT SetLimitText(ULONG limit) override;
  HRESULT SetReadOnly(BOOL readOnly) override;
  HRESULT SetPassword(BOOL password) override;
  HRESULT TypeText(const wchar_t* text) override;
  HRESULT AddDropDownItem(IVeldDropDownItem* item) override;
  HRESULT RemoveDropDownItem(IVeldDropDownItem* item) override;
  ULONG GetDropDownCount() override { return static_cast<ULONG>(m_items.size()); }
  HRESULT GetDropDownItem(ULONG index, IVeldDropDownItem** item) override;
  HRESULT ChooseDropDownItem(ULONG index) override;
  HRESULT DeleteDropDownItem(ULONG index) override;
  HRESULT Initialize(IVeldElement* owner) override;
  // ---- IVeldComboBox
  HRESULT AppendComboItem(IVeldElement* item) override;
  HRESULT DeleteAllComboItems() override;
  ULONG GetComboCount() override { return static_cast<ULONG>(m_comboItems.size()); }
  HRESULT GetComboItem(ULONG index, IVeldElement** item) override;
  HRESULT SetCurSel(LONG index) override;
  LONG GetCurSel() override { return m_curSel; }
  // ---- IVeldProgressBar (SetPos(LONG) shares IVeldElement::SetPos's name, not its arity)
  HRESULT SetRange(LONG low, LONG high) override;
  HRESULT SetPos(LONG pos) override;
  LONG GetPos() override { return m_progress; }
  // ---- IVeldListView (VeldList.cpp)
  HRESULT SetStyleFlags(DWORD flags) override;
  DWORD GetStyleFlags() override { return m_listStyle; }
  HRESULT SetItemTemplate(const wchar_t* layout) override;
  HRESULT InsertColumn(ULONG index, const wchar_t* header, LONG width,
                       const wchar_t* rowTemplate) override;
  HRESULT SetHeaderVisible(BOOL visible) override;
  HRESULT SetRowSizes(LONG smallest, LONG usual, LONG largest) override;
  HRESULT SetScrollBarStyle(const wchar_t* style) override;
  HRESULT SetItemHeight(LONG height) override;
  LONG GetItemHeight() override { return m_itemHeight; }
  HRESULT SetFillHandler(IVeldListFillHandler* handler) override;
  HRESULT SetItemCount(ULONG count) override;
  ULONG GetItemCount() override { return m_itemCount; }
  HRESULT RedrawItem(ULONG index) override;
  HRESULT GetItemIndex(IVeldElement* element, ULONG* index) override;
  HRESULT HitTestItem(POINT point, ULONG* index) override;
  HRESULT GetItemElement(ULONG index, IVeldElement** row) override;
  HRESULT SetScrollPos(LONG pixels) override;
  LONG GetScrollPos() override { return m_scroll; }
  HRESULT EnsureVisible(ULONG index) override;
  HRESULT GetVisibleRange(ULONG* first, ULONG* count) override;
  // ---- IVeldTreeCtrl (VeldTree.cpp)
  HRESULT EditLabel(HVELDITEM) override { return E_NOTIMPL; }
  HRESULT InsertItem(const wchar_t* text, HVELDITEM parent, HVELDITEM after,
                     HVELDITEM* item) override;
  HRESULT DeleteItem(HVELDITEM item) override;
  HVELDITEM GetRootItem() override;
  HVELDITEM GetChildItem(HVELDITEM item) override;
  HVELDITEM GetNextSiblingItem(HVELDITEM item) override;
  HVELDITEM GetParentItem(HVELDITEM item) override;
  HRESULT SetItemText(HVELDITEM item, const wchar_t* text) override;
  HRESULT GetItemText(HVELDITEM item, BSTR* text) override;
  HRESULT SetItemImage(HVELDITEM item, const wchar_t* reference) override;
  HRESULT SetItemState(HVELDITEM item, UINT state, UINT mask) override;
  UINT GetItemState(HVELDITEM item, UINT mask) override;
  HRESULT SetItemData(HVELDITEM item, IZentData* data) override;
  HRESULT GetItemData(HVELDITEM item, IZentData** data) override;
  HRESULT SetIndent(LONG indent) override;
  LONG GetIndent() override { return m_indent; }
  HRESULT Expand(HVELDITEM item, BOOL expand) override;
  HRESULT SelectItem(HVELDITEM item) override;
  HVELDITEM GetSelectedItem() override { return m_selectedItem; }
  HVELDITEM HitTest(POINT point) override;
  HRESULT GetItemRect(HVELDITEM item, RECT* rect) override;
  HRESULT BeginUpdate() override;
  HRESULT EndUpdate() override;
  BOOL IsUpdating() override { return m_updateDepth > 0; }
  ULONG GetCount() override { return static_cast<ULONG>(m_treeItems.size()); }
  // ---- IVeldMenu, IVeldMenuItem (VeldMenu.cpp)
  HRESULT Initialize(IVeldElement* parent, IUnknown* reserved) override;
  HRESULT CreateItem(IVeldMenuItem** item) override;
  HRESULT AppendMenuItem(IVeldMenuItem* item) override;
  HRESULT AppendItem(const wchar_t* itemTemplate, const wchar_t* text, UINT id,
                     IVeldMenuItem** item) override;
  HRESULT Popup(LONG x, LONG y) override;
  BOOL IsOpen() override { return m_menuOpen; }
  HRESULT ChooseMenuItem(UINT id) override;
  HRESULT CloseMenu() override;
  HRESULT SetID(UINT id) override;
  UINT GetID() override { return m_menuId; }
  HRESULT SetSeparator(BOOL separator) override;
  BOOL IsSeparator() override { return m_separator; }
  HRESULT SetSubMenu(IVeldMenu* menu) override;
  HRESULT GetSubMenu(IVeldMenu** menu) override;
  // ---- IVeldWebCtrl (VeldWeb.cpp)
  HRESULT Navigate(const wchar_t* url) override;
  HRESULT GetLocation(BSTR* url) override;
  HRESULT SetCookie(const wchar_t* url, const wchar_t* name, const wchar_t* value) override;
  HRESULT GetCookie(const wchar_t* url, const wchar_t* name, BSTR* value) override;
  HRESULT SetScriptHost(IVeldWebHost* host) override;
  HRESULT RegisterExternalName(const wchar_t* name) override;
  BOOL IsExternalName(const wchar_t* name) override;
  HRESULT InvokeFromPage(const wchar_t* name, DISPPARAMS* params, VARIANT* result) override;
  HRESULT CallScript(const wchar_t* function, DISPPARAMS* params) override;
  // ---- IVeldStandardWin (VeldWindow.cpp)
  HRESULT SetTitle(const wchar_t* title) override;
  HRESULT ShowWindow(int command) override;
  int GetShowState() override { return m_showState; }
  HRESULT CenterWindow(HWND owner) override;
  HRESULT ActivateWindow() override;
  BOOL IsActive() override;
  HRESULT Close(int code) override;
  HRESULT ShowModal(HWND owner, int flags, int* code) override;
  BOOL IsModal() override { return m_modalDepth > 0; }
  // ---- IVeldBubbleTip
  HRESULT Bind(IVeldElement* target) override;
  HRESULT SetAnchor(const wchar_t* anchor) override;
  HRESULT ShowTip() override;
  HRESULT HideTip() override;
  BOOL IsTipShown() override { return m_tipShown; }
  // ---- supporters
  HRESULT AddEventListener(UINT eventId, IVeldEventListener* listener) override;
  HRESULT RemoveEventListener(UINT eventId, IVeldEventListener* listener) override;
  HRESULT FireEvent(UINT eventId, IZentData* data) override;
  HRESULT AddMessageHandler(IVeldMessageHandler* handler) override;
  HRESULT RemoveMessageHandler(IVeldMessageHandler* handler) override;
  LRESULT SendVeldMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  // The message to the handlers in turn until one says it handled it.
  LRESULT CallMessageHandlers(UINT message, WPARAM wParam, LPARAM lParam, BOOL* handled);
  HRESULT CalcSize(SIZE* size) override;
  CVeldNode* GetNode() override { return this; }

  // ---- toolkit side (backends, layouts, custom controls)
  Kind kind() const { return m_kind; }
  const std::wstring& name() const { return m_name; }
  const std::wstring& text() const { return m_text; }
  const std::wstring& tooltip() const { return m_tooltip; }
  const std::wstring& style() const { return m_style; }
  const std::wstring& image() const { return m_image; }
  // A tree item's image reference ("" for none or no such item).
  std::wstring ItemImage(HVELDITEM item) const;
  const std::wstring& title() const { return m_title; }
  std::wstring Attribute(const std::wstring& name) const;
  RECT rect() const { return m_rect; }
  CVeldNode* parent() const { return m_parent; }
  const std::vector<CVeldNode*>& children() const { return m_childNodes; }
  CVeldNode* Window();  // the window node above (or this one); null outside a window
  // What the element's identity is: the custom control wrapping it, else the node.
  IUnknown* Identity() {
    return m_identity ? m_identity
                      : static_cast<IVeldElement*>(static_cast<IVeldStandardWin*>(this));
  }
  IVeldElement* Element() { return static_cast<IVeldStandardWin*>(this); }
  void SetIdentity(IUnknown* outer) { m_identity = outer; }
  // Replaces the measure of CalcSize (a custom control's own); null restores it.
  void SetMeasure(std::function<HRESULT(SIZE*)> measure) { m_measure = std::move(measure); }
  // What typing into this edit does instead of keeping the text (a protected input takes it
  // into its own module, so the element never holds the text); null: the edit keeps it.
  void SetTextInput(std::function<HRESULT(const wchar_t*)> input) { m_textInput = std::move(input); }
  // Whether typing into this edit goes elsewhere: a drawing backend gives such an edit nothing
  // that takes keys or shows text (the input that takes them lies over it).
  bool HasTextInput() const { return static_cast<bool>(m_textInput); }
  // The element's own measure: text metric, stack content or current size.
  HRESULT CalcOwnSize(SIZE* size);
  // The layout this tree came from ("platformxtml:Sample.xml|Dialog"), on its root.
  void SetLayoutReference(const std::wstring& reference) { m_layoutRef = reference; }
  const std::wstring& LayoutReference() const { return m_layoutRef; }
  // The file a row template is read from when it names only a tree.
  void SetLayoutFile(const std::wstring& file) { m_layoutFile = file; }
  const std::wstring& LayoutFile() const { return m_layoutFile; }
  bool HasExplicitSize() const { return m_explicitWidth && m_explicitHeight; }
  void SetExplicitSize(bool width, bool height) {
    m_explicitWidth = width;
    m_explicitHeight = height;
  }
  // What a user does (the script hook and the Qt backend): a click on a button, check box,
  // text or link (check boxes toggle first), a close box.
  HRESULT UserClick();
  // The close box of a window: 256 first, closed with the code unless a listener vetoes.
  HRESULT UserClose(int code);
  HRESULT UserSetChecked(BOOL checked);
  // The user moved a shown window to (x, y): it keeps that place through later changes (no
  // backend notice: the backend's window is there already).
  void UserMoved(LONG x, LONG y);
  // Where a menu was asked to pop up (its rectangle is kept on the screen from there).
  POINT PopupPoint() const { return m_popupAt; }
  // A click on the index-th link of a rich text (704).
  HRESULT UserClickLink(ULONG index);
  // A user's choice in a combo box (384 when it changes the selection).
  HRESULT UserSelect(LONG index);
  // A click on a tree at a point: selects the item there (1222 when it changes), then 1218.
  HRESULT UserClickTree(POINT point);
  // The mouse wheel turned over this element by delta (notches of 120, positive away from the
  // user): the nearest list view from here up scrolls three rows a notch, or the nearest element
  // whose handler takes message 111; S_FALSE when none does.
  HRESULT UserWheel(LONG delta);
  // The web control's record of pages opened in the user's browser.
  const std::vector<std::wstring>& ScriptCalls() const { return m_scriptCalls; }
  // Rows of a list that have elements now, by index.
  const std::map<ULONG, CVeldNode*>& ListRows() const { return m_rows; }
  ULONG FillCountForTesting() const { return m_fillCount; }
  CVeldNode* TipTarget() const;
  BOOL IsChecked() const { return m_checked; }
  LONG ProgressLow() const { return m_low; }
  LONG ProgressHigh() const { return m_high; }
  BOOL IsPassword() const { return m_password; }
  // Tree items in display order with their depth (expanded parents only).
  void VisibleTreeItems(std::vector<std::pair<HVELDITEM, int>>* items);

 private:
  struct ListenerEntry {
    UINT id;
    CZentComPtr<IVeldEventListener> listener;
    bool removed = false;
  };
  struct TreeItem {
    HVELDITEM parent = 0;
    std::vector<HVELDITEM> children;
    std::wstring text, image;
    UINT state = 0;
    CZentComPtr<IZentData> data;
  };

  CVeldNode(Kind kind, const IID* aliasId);
  ~CVeldNode();
  bool Answers(REFIID iid) const;
  void* CastTo(REFIID iid);
  void Changed();  // tells the backend
  void DetachFromParent();
  void LayoutChildren();
  void PlaceChildren();
  bool AutoSize();
  void PlaceInParents();
  void Reflow();
  void RemoveTreeItem(HVELDITEM item);
  void ListRefresh(bool refill);
  CVeldNode* ListRowOf(CVeldNode* node);
  void RunModalLoop();
  // A window is moved inside the available area of the screen it belongs to (VeldScreen.h).
  void KeepOnScreen();
  friend struct WindowRegistry;
  friend class CVeldMenuRunner;

  std::atomic<ULONG> m_refs{1};
  const std::thread::id m_thread = std::this_thread::get_id();  // the UI thread that made it
  Kind m_kind;
  IID m_alias{};
  bool m_hasAlias = false;
  IUnknown* m_identity = nullptr;  // not counted: the wrapper owns this node
  std::function<HRESULT(SIZE*)> m_measure;
  std::function<HRESULT(const wchar_t*)> m_textInput;
  CVeldNode* m_parent = nullptr;
  std::vector<CVeldNode*> m_childNodes;           // structure
  std::vector<CZentComPtr<IUnknown>> m_children;  // the references, same order
  std::wstring m_name, m_text, m_tooltip, m_style, m_image, m_title, m_layoutRef, m_layoutFile;
  size_t m_siblingHint = 0;  // the index of the last sibling GetNextSiblingItem answered
  std::map<std::wstring, std::wstring> m_attributes;
  RECT m_rect{0, 0, 0, 0};
  RECT m_padding{0, 0, 0, 0};
  RECT m_margin{0, 0, 0, 0};
  bool m_explicitWidth = false, m_explicitHeight = false;
  BOOL m_hidden = FALSE, m_enabled = TRUE, m_checked = FALSE, m_default = FALSE;
  BYTE m_opacity = 255;
  int m_orientation = 0;
  bool m_destroyed = false;
  CZentComPtr<IZentData> m_createData;
  CZentComPtr<IUnknown> m_background;
  std::vector<CZentComPtr<IVeldElementDestroyListener>> m_destroyListeners;
  std::vector<std::shared_ptr<ListenerEntry>> m_listeners;
  std::vector<CZentComPtr<IVeldMessageHandler>> m_handlers;
  // edits
  ULONG m_limit = 0;
  BOOL m_readOnly = FALSE, m_password = FALSE;
  std::vector<CZentComPtr<IVeldDropDownItem>> m_items;
  CVeldNode* m_owner = nullptr;  // of a drop-down item
  // combo box
  std::vector<CZentComPtr<IVeldElement>> m_comboItems;
  LONG m_curSel = -1;
  // progress
  LONG m_low = 0, m_high = 100, m_progress = 0;
  // list
  DWORD m_listStyle = 0;
  std::wstring m_template;
  LONG m_itemHeight = 24;
  CZentComPtr<IVeldListFillHandler> m_fill;
  ULONG m_itemCount = 0;
  LONG m_scroll = 0;
  std::map<ULONG, CVeldNode*> m_rows;  // children of the list
  std::vector<CVeldNode*> m_spareRows;
  ULONG m_fillCount = 0;
  bool m_refillPending = false;
  // tree
  std::map<HVELDITEM, TreeItem> m_treeItems;
  std::vector<HVELDITEM> m_topItems;
  HVELDITEM m_nextItem = 1;
  HVELDITEM m_selectedItem = 0;
  LONG m_indent = 16;
  int m_updateDepth = 0;
  // menu
  bool m_menuOpen = false;
  UINT m_menuId = 0;
  BOOL m_separator = FALSE;
  CZentComPtr<IVeldMenu> m_subMenu;
  CZentComPtr<IVeldElement> m_menuParent;
  // web
  std::wstring m_location;
  std::map<std::wstring, std::wstring> m_cookies;  // "url\nname" -> value
  CZentComPtr<IVeldWebHost> m_scriptHost;
  std::vector<std::wstring> m_externalNames;
  std::vector<std::wstring> m_scriptCalls;
  // window
  HWND m_hwnd = nullptr;
  int m_showState = 0;
  POINT m_popupAt{0, 0};
  int m_modalDepth = 0;
  bool m_modalEnded = false;
  int m_modalCode = 0;
  HWND m_modalOwner = nullptr;
  CVeldNode* m_focus = nullptr;  // on a window: the focused element
  // bubble tip
  CZentComPtr<IVeldElement> m_tipTarget;
  std::wstring m_anchor;
  bool m_tipShown = false;
};

// A menu that goes stops being the open menu (VeldTesting.h's OpenMenu).
void ForgetOpenMenu(CVeldNode* menu);

// The text of a BSTR out parameter.
HRESULT PutText(const std::wstring& text, BSTR* out);
std::wstring TextOf(BSTR text);

}  // namespace veld
