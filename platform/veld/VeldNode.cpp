// Elements: identity, properties, geometry and layout, children, events and messages.
#include "platform/veld/VeldNode.h"

#include <algorithm>
#include <cwctype>

#include "platform/veld/VeldBackend.h"
#include "platform/veld/VeldMetrics.h"

namespace veld {

namespace {

// One backend for the whole process, held as a plain pointer that this code does not own. Null is
// allowed and means that nobody is told of changes.
IVeldBackend* g_backend = nullptr;

// One row of the table that translates between kinds and layout tags in both directions.
struct KindName {
  Kind kind;
  const char* tag;
};
// Tags must be written in lower case here, because KindFromTag lowers only the text it is given.
const KindName kKinds[] = {
    {Kind::kElement, "element"},
    {Kind::kPanel, "panel"},
    {Kind::kStackPanel, "stackpanel"},
    {Kind::kWindow, "window"},
    {Kind::kText, "text"},
    {Kind::kLink, "link"},
    {Kind::kImage, "image"},
    {Kind::kButton, "button"},
    {Kind::kCheckBox, "checkbox"},
    {Kind::kEdit, "edit"},
    {Kind::kAccountEdit, "accountedit"},
    {Kind::kDropDownItem, "dropdownitem"},
    {Kind::kProgressBar, "progressbar"},
    {Kind::kListView, "listview"},
    {Kind::kTree, "tree"},
    {Kind::kMenu, "menu"},
    {Kind::kMenuItem, "menuitem"},
    {Kind::kWebCtrl, "webctrl"},
    {Kind::kBubbleTip, "bubbletip"},
    {Kind::kCombo, "combobox"},
};

// 1 stacks children from top to bottom and 2 from left to right; with any other value children
// stay where they were placed or anchored.
bool IsStacked(int orientation) { return orientation == 1 || orientation == 2; }

// Kinds whose natural size comes from their text. SetText lays these out again, and CalcOwnSize
// measures them.
bool IsTextSized(Kind kind) {
  switch (kind) {
    case Kind::kText:
    case Kind::kLink:
    case Kind::kButton:
    case Kind::kCheckBox:
    case Kind::kEdit:
    case Kind::kAccountEdit:
    case Kind::kCombo:
    case Kind::kMenuItem:
    case Kind::kDropDownItem: return true;
    default: return false;
  }
}

// A bag for an event; never fails.
CZentComPtr<IZentData> NewBag() {
  CZentComPtr<IZentData> bag;
  bag.Attach(Util::Data::CreateZentData());
  return bag;
}

}  // namespace

void SetBackend(IVeldBackend* backend) { g_backend = backend; }
IVeldBackend* Backend() { return g_backend; }

// Tags match exactly, in lower case. The position must lie within the text, since compare throws
// beyond its end.
size_t MarkupTagAt(const std::wstring& text, size_t i) {
  static const wchar_t* const kTags[] = {L"<a>", L"</a>", L"<b>", L"</b>", L"</font>"};
  for (const wchar_t* tag : kTags) {
    if (text.compare(i, wcslen(tag), tag) == 0) return wcslen(tag);
  }
  if (text.compare(i, 6, L"<font ") == 0) {
    size_t end = text.find(L'>', i);
    // For "<font x>" at 0 the ">" is at 7 and the length is 8. Without a ">" the characters count
    // as ordinary text.
    if (end != std::wstring::npos) return end - i + 1;
  }
  return 0;
}

// Copies everything but the markup: "a<b>x</b> < c" becomes "ax < c", as a "<" that starts no
// known tag is kept.
std::wstring PlainText(const std::wstring& text) {
  if (text.find(L'<') == std::wstring::npos) return text;
  std::wstring plain;
  for (size_t i = 0; i < text.size();) {
    size_t tag = text[i] == L'<' ? MarkupTagAt(text, i) : 0;
    if (tag) {
      i += tag;
    } else {
      plain += text[i++];
    }
  }
  return plain;
}

// Labels come in text order, and their positions are the indexes that UserClickLink takes. In "See
// <a>here</a>" the opening tag is at 4 and the end tag at 11, so the label is the 4 characters
// from 7.
std::vector<std::wstring> LinkLabels(const std::wstring& text) {
  std::vector<std::wstring> labels;
  for (size_t start = text.find(L"<a>"); start != std::wstring::npos;
       start = text.find(L"<a>", start)) {
    size_t end = text.find(L"</a>", start);
    // A link that is not closed ends the search and gives no label.
    if (end == std::wstring::npos) break;
    labels.push_back(PlainText(text.substr(start + 3, end - start - 3)));
    start = end + 4;
  }
  return labels;
}

// "ab\nabcd" has a longest line of 4 and two lines, so it measures 28 by 32. Empty text is 0 wide
// but still one line high.
void MeasureText(const std::wstring& rich, LONG* width, LONG* height) {
  LONG lines = 1, longest = 0, current = 0;
  const std::wstring text = PlainText(rich);
  for (wchar_t c : text) {
    if (c == L'\n') {
      ++lines;
      current = 0;
      continue;
    }
    // Where wchar_t has 32 bits, one element can stand for a surrogate pair; counting it as two
    // gives the same width on each platform.
    current += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;  // UTF-16 code units
    longest = std::max(longest, current);
  }
  *width = longest * kCharWidth;
  *height = lines * kLineHeight;
}

// Ignores the case of the tag. An unknown tag returns false and leaves the output as it was.
bool KindFromTag(const std::string& tag, Kind* kind) {
  std::string lower;
  // Without the unsigned char cast a byte above 127 could reach tolower as a negative value, which
  // is undefined.
  for (char c : tag) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const KindName& k : kKinds) {
    if (lower == k.tag) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

const char* TagOfKind(Kind kind) {
  for (const KindName& k : kKinds) {
    if (k.kind == kind) return k.tag;
  }
  return "element";
}

// Hands out a new string that the caller frees with SysFreeString. The length is passed along, so
// embedded null characters survive.
HRESULT PutText(const std::wstring& text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return S_OK;
}

// Copies by the stored length and leaves the BSTR with its owner; a null BSTR is an empty text.
std::wstring TextOf(BSTR text) {
  return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// Asks through QueryInterface instead of casting, so an object that has no node behind it gives
// null. The result carries no reference of its own.
CVeldNode* NodeOf(IUnknown* element) {
  if (!element) return nullptr;
  IVeldNodeAccess* access = nullptr;
  if (FAILED(
          element->QueryInterface(__uuidof(IVeldNodeAccess), reinterpret_cast<void**>(&access))) ||
      !access)
    return nullptr;
  CVeldNode* node = access->GetNode();
  access->Release();  // the caller holds the element, and so the node
  return node;
}

// ---- life

void AttachWindowHandle(CVeldNode* node);  // VeldWindow.cpp

// The window handle is attached after construction, when the node is complete.
CVeldNode* CVeldNode::Create(Kind kind, const IID* aliasId) {
  CVeldNode* node = new CVeldNode(kind, aliasId);
  if (kind == Kind::kWindow) AttachWindowHandle(node);
  return node;
}

// The alias is an additional interface id under which the node answers with the interface of its
// kind.
CVeldNode::CVeldNode(Kind kind, const IID* aliasId) : m_kind(kind) {
  if (aliasId) {
    m_alias = *aliasId;
    m_hasAlias = true;
  }
  if (kind == Kind::kWindow) m_hidden = TRUE;  // a window shows when told to
  if (kind == Kind::kStackPanel) m_orientation = 1;
  if (kind == Kind::kMenu) m_hidden = TRUE;
}

// Runs when the last reference goes, whether or not Destroy was called, so it repeats only what
// Destroy may have left undone.
CVeldNode::~CVeldNode() {
  ForgetOpenMenu(this);
  // Others may still hold a child; its plain parent pointer must not outlive this node.
  for (CVeldNode* child : m_childNodes) child->m_parent = nullptr;
  m_treeItems.clear();
  if (m_hwnd) DestroyWindow(m_hwnd);
  // Destroy has already told the backend when the flag is set, so the backend is not told twice.
  if (!m_destroyed && g_backend) g_backend->OnNodeDestroyed(this);
}

// A wrapped node counts on its wrapper, as an aggregated object does: every interface pointer
// of it keeps the custom control alive; the wrapper holds the node by the node's own count.
ULONG CVeldNode::AddRef() { return m_identity ? m_identity->AddRef() : ++m_refs; }

ULONG CVeldNode::Release() {
  if (m_identity) return m_identity->Release();
  // The count is copied to a local because the member is gone after the delete.
  ULONG left = --m_refs;
  if (left == 0) delete this;
  return left;
}

// The class implements the interfaces of all kinds at once, so this test is what makes a button
// refuse to be an edit. CastTo relies on it having been asked first.
bool CVeldNode::Answers(REFIID iid) const {
  const Kind k = m_kind;
  if (iid == IID_IUnknown || iid == __uuidof(IVeldElement) ||
      iid == __uuidof(IVeldEventSupporter) || iid == __uuidof(IVeldMessageSupporter) ||
      iid == __uuidof(IVeldCalcSizeSupporter) || iid == __uuidof(IVeldNodeAccess))
    return true;
  // The alias is accepted for any kind; CastTo then picks the matching interface.
  if (m_hasAlias && iid == m_alias) return true;
  // Everything that is a control on its own; containers, menus, their items, drop-down items and
  // tips are left out.
  if (iid == __uuidof(IVeldControl))
    return k != Kind::kWindow && k != Kind::kPanel && k != Kind::kStackPanel && k != Kind::kMenu &&
           k != Kind::kMenuItem && k != Kind::kDropDownItem && k != Kind::kBubbleTip;
  if (iid == __uuidof(IVeldFrame))
    return k == Kind::kWindow || k == Kind::kPanel || k == Kind::kStackPanel || k == Kind::kElement;
  if (iid == __uuidof(IVeldPanel)) return k == Kind::kPanel || k == Kind::kStackPanel;
  if (iid == __uuidof(IVeldStackPanel)) return k == Kind::kStackPanel;
  if (iid == __uuidof(IVeldStandardWin)) return k == Kind::kWindow;
  if (iid == __uuidof(IVeldText)) return k == Kind::kText || k == Kind::kLink;
  if (iid == __uuidof(IVeldImage)) return k == Kind::kImage;
  if (iid == __uuidof(IVeldButton)) return k == Kind::kButton;
  if (iid == __uuidof(IVeldCheckBox)) return k == Kind::kCheckBox;
  // An account edit answers as a plain edit too, but a plain edit does not answer as an account
  // edit.
  if (iid == __uuidof(IVeldEdit)) return k == Kind::kEdit || k == Kind::kAccountEdit;
  if (iid == __uuidof(IVeldAccountEdit)) return k == Kind::kAccountEdit;
  if (iid == __uuidof(IVeldDropDownItem)) return k == Kind::kDropDownItem;
  if (iid == __uuidof(IVeldProgressBar)) return k == Kind::kProgressBar;
  if (iid == __uuidof(IVeldComboBox)) return k == Kind::kCombo;
  if (iid == __uuidof(IVeldListView)) return k == Kind::kListView;
  if (iid == __uuidof(IVeldTreeCtrl)) return k == Kind::kTree;
  if (iid == __uuidof(IVeldMenu)) return k == Kind::kMenu;
  if (iid == __uuidof(IVeldMenuItem)) return k == Kind::kMenuItem;
  if (iid == __uuidof(IVeldWebCtrl)) return k == Kind::kWebCtrl;
  if (iid == __uuidof(IVeldBubbleTip)) return k == Kind::kBubbleTip;
  return false;
}

// The interface of the node's kind, for an alias id.
void* CVeldNode::CastTo(REFIID iid) {
  // Tested first, as the alias id is none of the ids below. A kind without a case of its own, such
  // as a plain element, gives its element interface.
  if (m_hasAlias && iid == m_alias) {
    switch (m_kind) {
      case Kind::kWindow: return static_cast<IVeldStandardWin*>(this);
      case Kind::kStackPanel:
      case Kind::kPanel: return static_cast<IVeldStackPanel*>(this);
      case Kind::kText:
      case Kind::kLink: return static_cast<IVeldText*>(this);
      case Kind::kImage: return static_cast<IVeldImage*>(this);
      case Kind::kButton: return static_cast<IVeldButton*>(this);
      case Kind::kCheckBox: return static_cast<IVeldCheckBox*>(this);
      case Kind::kEdit:
      case Kind::kAccountEdit: return static_cast<IVeldAccountEdit*>(this);
      case Kind::kDropDownItem: return static_cast<IVeldDropDownItem*>(this);
      case Kind::kProgressBar: return static_cast<IVeldProgressBar*>(this);
      case Kind::kCombo: return static_cast<IVeldComboBox*>(this);
      case Kind::kListView: return static_cast<IVeldListView*>(this);
      case Kind::kTree: return static_cast<IVeldTreeCtrl*>(this);
      case Kind::kMenu: return static_cast<IVeldMenu*>(this);
      case Kind::kMenuItem: return static_cast<IVeldMenuItem*>(this);
      case Kind::kWebCtrl: return static_cast<IVeldWebCtrl*>(this);
      case Kind::kBubbleTip: return static_cast<IVeldBubbleTip*>(this);
      default: return Element();
    }
  }
  // COM compares objects by their IUnknown pointer, so both ids must lead to the same address each
  // time.
  if (iid == IID_IUnknown || iid == __uuidof(IVeldElement)) return Element();
  // Several bases of this class derive from IVeldControl, so a direct cast would be ambiguous; the
  // path through IVeldText picks one of them.
  if (iid == __uuidof(IVeldControl))
    return static_cast<IVeldControl*>(static_cast<IVeldText*>(this));
  // The same goes for the frame and panel interfaces, which are reached through one fixed derived
  // interface.
  if (iid == __uuidof(IVeldFrame))
    return static_cast<IVeldFrame*>(static_cast<IVeldStandardWin*>(this));
  if (iid == __uuidof(IVeldPanel))
    return static_cast<IVeldPanel*>(static_cast<IVeldStackPanel*>(this));
  if (iid == __uuidof(IVeldStackPanel)) return static_cast<IVeldStackPanel*>(this);
  if (iid == __uuidof(IVeldStandardWin)) return static_cast<IVeldStandardWin*>(this);
  if (iid == __uuidof(IVeldText)) return static_cast<IVeldText*>(this);
  if (iid == __uuidof(IVeldImage)) return static_cast<IVeldImage*>(this);
  if (iid == __uuidof(IVeldButton)) return static_cast<IVeldButton*>(this);
  if (iid == __uuidof(IVeldCheckBox)) return static_cast<IVeldCheckBox*>(this);
  if (iid == __uuidof(IVeldEdit))
    return static_cast<IVeldEdit*>(static_cast<IVeldAccountEdit*>(this));
  if (iid == __uuidof(IVeldAccountEdit)) return static_cast<IVeldAccountEdit*>(this);
  if (iid == __uuidof(IVeldDropDownItem)) return static_cast<IVeldDropDownItem*>(this);
  if (iid == __uuidof(IVeldProgressBar)) return static_cast<IVeldProgressBar*>(this);
  if (iid == __uuidof(IVeldComboBox)) return static_cast<IVeldComboBox*>(this);
  if (iid == __uuidof(IVeldListView)) return static_cast<IVeldListView*>(this);
  if (iid == __uuidof(IVeldTreeCtrl)) return static_cast<IVeldTreeCtrl*>(this);
  if (iid == __uuidof(IVeldMenu)) return static_cast<IVeldMenu*>(this);
  if (iid == __uuidof(IVeldMenuItem)) return static_cast<IVeldMenuItem*>(this);
  if (iid == __uuidof(IVeldWebCtrl)) return static_cast<IVeldWebCtrl*>(this);
  if (iid == __uuidof(IVeldBubbleTip)) return static_cast<IVeldBubbleTip*>(this);
  if (iid == __uuidof(IVeldEventSupporter)) return static_cast<IVeldEventSupporter*>(this);
  if (iid == __uuidof(IVeldMessageSupporter)) return static_cast<IVeldMessageSupporter*>(this);
  if (iid == __uuidof(IVeldCalcSizeSupporter)) return static_cast<IVeldCalcSizeSupporter*>(this);
  if (iid == __uuidof(IVeldNodeAccess)) return static_cast<IVeldNodeAccess*>(this);
  return nullptr;
}

HRESULT CVeldNode::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // This must come before CastTo, which would return a pointer for any interface of the class,
  // whatever the kind.
  if (!Answers(iid)) return E_NOINTERFACE;
  *object = CastTo(iid);
  // The caller's reference; on a wrapped node it is counted on the wrapper.
  AddRef();
  return S_OK;
}

// Tells the backend that the node needs drawing again; after destruction it stays quiet.
void CVeldNode::Changed() {
  if (g_backend && !m_destroyed) g_backend->OnNodeChanged(this);
}

// The nearest window at or above this node, which may be the node itself. Null while the tree is
// not inside a window.
CVeldNode* CVeldNode::Window() {
  for (CVeldNode* n = this; n; n = n->m_parent) {
    if (n->m_kind == Kind::kWindow) return n;
  }
  return nullptr;
}

// ---- properties

HRESULT CVeldNode::GetName(BSTR* name) { return PutText(m_name, name); }
HRESULT CVeldNode::SetName(const wchar_t* name) {
  m_name = name ? name : L"";
  return S_OK;
}
HRESULT CVeldNode::GetKind(BSTR* kind) {
  std::string tag = TagOfKind(m_kind);
  return PutText(std::wstring(tag.begin(), tag.end()), kind);
}

HRESULT CVeldNode::SetHidden(BOOL hidden) {
  // A window's visibility involves more than the flag, so it takes the path of ShowWindow.
  if (m_kind == Kind::kWindow) return ShowWindow(hidden ? 0 : 5);
  // Any nonzero BOOL means true, so the two are compared by truth and not by value.
  if (!m_hidden == !hidden) return S_OK;
  m_hidden = hidden ? TRUE : FALSE;
  // A hidden child takes no room in a stack, so its siblings may move.
  if (m_parent) m_parent->Reflow();
  Changed();
  return S_OK;
}

// One hidden ancestor is enough to make the node invisible, so everything in a window that was not
// shown yet counts as invisible.
BOOL CVeldNode::IsVisible() {
  for (CVeldNode* n = this; n; n = n->m_parent) {
    if (n->m_hidden) return FALSE;
  }
  return TRUE;
}

HRESULT CVeldNode::SetEnabled(BOOL enabled) {
  m_enabled = enabled ? TRUE : FALSE;
  Changed();
  return S_OK;
}

HRESULT CVeldNode::SetText(const wchar_t* text) {
  m_text = text ? text : L"";
  // New text changes the geometry only where the size follows the content; elements with a fixed
  // size are spared the layout pass.
  if ((IsTextSized(m_kind) || m_measure) && !HasExplicitSize()) UpdateLayout();
  Changed();
  return S_OK;
}
HRESULT CVeldNode::GetText(BSTR* text) { return PutText(m_text, text); }
HRESULT CVeldNode::SetTooltip(const wchar_t* text) {
  m_tooltip = text ? text : L"";
  Changed();
  return S_OK;
}
HRESULT CVeldNode::GetTooltip(BSTR* text) { return PutText(m_tooltip, text); }
HRESULT CVeldNode::SetStyle(const wchar_t* style) {
  m_style = style ? style : L"";
  Changed();
  return S_OK;
}
HRESULT CVeldNode::GetStyle(BSTR* style) { return PutText(m_style, style); }

// A null value removes the attribute, while an empty string is stored and still counts as set.
HRESULT CVeldNode::SetAttribute(const wchar_t* name, const wchar_t* value) {
  if (!name) return E_INVALIDARG;
  if (value) {
    m_attributes[name] = value;
  } else {
    m_attributes.erase(name);
  }
  Changed();
  return S_OK;
}

HRESULT CVeldNode::GetAttribute(const wchar_t* name, BSTR* value) {
  if (!name || !value) return E_INVALIDARG;
  *value = nullptr;
  auto it = m_attributes.find(name);
  // S_FALSE with a null value tells a missing attribute from an empty one.
  if (it == m_attributes.end()) return S_FALSE;
  return PutText(it->second, value);
}

namespace {
// Opaque colors take the short form: 0xFFF5F5F5 gives "#F5F5F5", while 0x80FF0000 keeps its alpha
// as "#80FF0000".
std::wstring ColorText(DWORD argb) {
  wchar_t text[16];
  if ((argb >> 24) == 0xFF) {
    swprintf(text, 16, L"#%06X", static_cast<unsigned>(argb & 0xFFFFFF));
  } else {
    swprintf(text, 16, L"#%08X", static_cast<unsigned>(argb));
  }
  return text;
}
}  // namespace

HRESULT CVeldNode::SetTextColor(DWORD argb) {
  return SetAttribute(L"color", ColorText(argb).c_str());
}
HRESULT CVeldNode::SetBkColor(DWORD argb) {
  return SetAttribute(L"bkcolor", ColorText(argb).c_str());
}
HRESULT CVeldNode::SetCursor(const wchar_t* cursor) {
  return SetAttribute(L"cursor", cursor ? cursor : L"arrow");
}

// For use inside the tree, where a missing attribute and an empty one mean the same.
std::wstring CVeldNode::Attribute(const std::wstring& name) const {
  auto it = m_attributes.find(name);
  return it == m_attributes.end() ? std::wstring() : it->second;
}

// Keeps the object itself and also publishes its reference as the "bkimage" attribute. Null, or an
// object that gives no reference, removes the attribute.
HRESULT CVeldNode::SetBackground(IUnknown* picture) {
  m_background = picture;
  std::wstring reference;
  CZentComPtr<IVeldPicture> loaded;
  if (picture &&
      SUCCEEDED(
          picture->QueryInterface(__uuidof(IVeldPicture), reinterpret_cast<void**>(&loaded))) &&
      loaded) {
    BSTR text = nullptr;
    loaded->GetReference(&text);
    reference = TextOf(text);
    SysFreeString(text);
  }
  return SetAttribute(L"bkimage", reference.empty() ? nullptr : reference.c_str());
}

HRESULT CVeldNode::SetOpacity(BYTE alpha) {
  m_opacity = alpha;
  Changed();
  return S_OK;
}

// The focus is one plain pointer on the window, so giving it to a node takes it from the former
// one. DetachFromParent clears it when the node leaves.
HRESULT CVeldNode::SetFocus() {
  CVeldNode* window = Window();
  if (!window) return S_FALSE;
  window->m_focus = this;
  Changed();
  return S_OK;
}

BOOL CVeldNode::HasFocus() {
  CVeldNode* window = Window();
  return window && window->m_focus == this;
}

HWND CVeldNode::GetHWND() {
  CVeldNode* window = Window();
  if (window) return window->m_hwnd;
  // A menu is not a child of a window, so it borrows the handle of the element it was initialized
  // with.
  return m_menuParent ? m_menuParent->GetHWND() : nullptr;
}

HRESULT CVeldNode::SetCreateData(IZentData* data) {
  m_createData = data;
  return S_OK;
}

HRESULT CVeldNode::GetCreateData(IZentData** data) {
  if (!data) return E_POINTER;
  *data = nullptr;
  if (!m_createData) return S_FALSE;
  return m_createData.CopyTo(data);
}

// ---- geometry and layout

HRESULT CVeldNode::GetRect(RECT* rect) {
  if (!rect) return E_POINTER;
  *rect = m_rect;
  return S_OK;
}

// The rectangle is relative to the parent. Setting it fixes the size, lays out the inside for the
// new area and then lets the parent place its children again.
HRESULT CVeldNode::SetRect(const RECT* rect) {
  if (!rect) return E_POINTER;
  m_rect = RECT{ClampCoordinate(rect->left), ClampCoordinate(rect->top),
                ClampCoordinate(rect->right), ClampCoordinate(rect->bottom)};
  // From now on AutoSize leaves this element alone, even if its text changes.
  m_explicitWidth = m_explicitHeight = true;
  if (!m_hidden) KeepOnScreen();  // a shown window grows or moves only within its screen
  LayoutChildren();
  // A new height shows more or fewer rows, but rows that stay keep their content, so no refill is
  // asked for.
  if (m_kind == Kind::kListView) ListRefresh(false);
  if (m_parent) m_parent->Reflow();
  Changed();
  return S_OK;
}

// Adds the origin of each ancestor up to and including the window. A child at 20,20 in a window at
// 100,50 has its corner at 120,70.
HRESULT CVeldNode::GetWindowRect(RECT* rect) {
  if (!rect) return E_POINTER;
  *rect = m_rect;
  for (CVeldNode* n = m_parent; n; n = n->m_parent) {
    rect->left += n->m_rect.left;
    rect->top += n->m_rect.top;
    rect->right += n->m_rect.left;
    rect->bottom += n->m_rect.top;
    if (n->m_kind == Kind::kWindow) break;
  }
  return S_OK;
}

HRESULT CVeldNode::SetSize(LONG width, LONG height) {
  RECT r = m_rect;
  // Added in 64 bits first, so that a huge width is clamped instead of overflowing.
  r.right = ClampCoordinate(static_cast<int64_t>(r.left) + width);
  r.bottom = ClampCoordinate(static_cast<int64_t>(r.top) + height);
  return SetRect(&r);
}

HRESULT CVeldNode::GetSize(SIZE* size) {
  if (!size) return E_POINTER;
  size->cx = m_rect.right - m_rect.left;
  size->cy = m_rect.bottom - m_rect.top;
  return S_OK;
}

// Moves without resizing: children are placed relative to this element and need no new layout, and
// an element sized by its content stays so.
HRESULT CVeldNode::SetPos(LONG x, LONG y) {
  LONG w = m_rect.right - m_rect.left, h = m_rect.bottom - m_rect.top;
  x = ClampCoordinate(x);
  y = ClampCoordinate(y);
  m_rect = RECT{x, y, ClampCoordinate(static_cast<int64_t>(x) + w),
                ClampCoordinate(static_cast<int64_t>(y) + h)};
  if (!m_hidden) KeepOnScreen();
  Changed();
  return S_OK;
}

HRESULT CVeldNode::SetPadding(const RECT* padding) {
  if (!padding) return E_POINTER;
  m_padding = RECT{ClampCoordinate(padding->left), ClampCoordinate(padding->top),
                   ClampCoordinate(padding->right), ClampCoordinate(padding->bottom)};
  // Padding counts in the element's own size as well as in the place of its children, so both are
  // worked out again.
  UpdateLayout();
  return S_OK;
}
HRESULT CVeldNode::GetPadding(RECT* padding) {
  if (!padding) return E_POINTER;
  *padding = m_padding;
  return S_OK;
}
HRESULT CVeldNode::SetMargin(const RECT* margin) {
  if (!margin) return E_POINTER;
  m_margin = RECT{ClampCoordinate(margin->left), ClampCoordinate(margin->top),
                  ClampCoordinate(margin->right), ClampCoordinate(margin->bottom)};
  // A margin lies outside the element, so it is the parent that must place its children again.
  if (m_parent) m_parent->Reflow();
  Changed();
  return S_OK;
}
HRESULT CVeldNode::GetMargin(RECT* margin) {
  if (!margin) return E_POINTER;
  *margin = m_margin;
  return S_OK;
}

HRESULT CVeldNode::SetOrientation(int orientation) {
  m_orientation = orientation;
  UpdateLayout();
  return S_OK;
}

HRESULT CVeldNode::CalcSize(SIZE* size) {
  if (!size) return E_POINTER;
  // The callback replaces the built-in measuring; its answer is clamped so that later sums stay in
  // range.
  if (m_measure) {  // a custom control measures itself
    HRESULT hr = m_measure(size);
    size->cx = ClampCoordinate(size->cx);
    size->cy = ClampCoordinate(size->cy);
    return hr;
  }
  return CalcOwnSize(size);
}

// Text kinds measure their text and stacks add up their children; anything else reports the size
// it has.
HRESULT CVeldNode::CalcOwnSize(SIZE* size) {
  if (!size) return E_POINTER;
  LONG w = m_rect.right - m_rect.left, h = m_rect.bottom - m_rect.top;
  if (IsTextSized(m_kind)) {
    MeasureText(m_text, &w, &h);
    // A check box with the text "OK" and no padding is 14 + 16 + 8 = 38 wide.
    if (m_kind == Kind::kCheckBox) w += kCheckBoxSize + kCheckBoxGap;
    w = ClampCoordinate(static_cast<int64_t>(w) + m_padding.left + m_padding.right);
    h = ClampCoordinate(static_cast<int64_t>(h) + m_padding.top + m_padding.bottom);
  } else if (IsStacked(m_orientation)) {
    // Sizes add up along the stack, and the largest one counts across it. Children of 80 by 28 and
    // 100 by 16 without margins make a vertical stack 100 wide and 44 high.
    int64_t along = 0, across = 0;
    for (CVeldNode* c : m_childNodes) {
      // PlaceChildren skips hidden children of a stack too; the two must agree or the stack would
      // not fit its content.
      if (c->m_hidden) continue;
      int64_t cw = static_cast<int64_t>(c->m_rect.right) - c->m_rect.left + c->m_margin.left +
                   c->m_margin.right;
      int64_t ch = static_cast<int64_t>(c->m_rect.bottom) - c->m_rect.top + c->m_margin.top +
                   c->m_margin.bottom;
      along += m_orientation == 1 ? ch : cw;
      across = std::max(across, m_orientation == 1 ? cw : ch);
    }
    w = ClampCoordinate((m_orientation == 1 ? across : along) + m_padding.left + m_padding.right);
    h = ClampCoordinate((m_orientation == 1 ? along : across) + m_padding.top + m_padding.bottom);
  }
  size->cx = ClampCoordinate(w);
  size->cy = ClampCoordinate(h);
  return S_OK;
}

namespace {

// An anchor ("LEFTCENTER", "RIGHTCENTER", "TOPLEFT,RIGHT", "CENTER"): where a child sits across
// its parent, and whether it stretches to the parent's right edge.
struct Anchor {
  char h = 0;  // 'L', 'R', 'C' or 0 (as placed)
  char v = 0;  // 'T', 'B', 'C' or 0
  bool stretchRight = false;
};

// Only the part before the comma places the child; the part after it is searched for RIGHT.
// "TOPLEFT,RIGHT" gives top, left and stretched.
Anchor AnchorOf(const std::wstring& text) {
  Anchor a;
  std::wstring first = text.substr(0, text.find(L','));
  auto has = [&](const wchar_t* word) { return first.find(word) != std::wstring::npos; };
  // CENTER is tested last on each axis: "LEFTCENTER" is left and centered vertically, and a lone
  // "CENTER" centers both ways.
  a.h = has(L"LEFT") ? 'L' : has(L"RIGHT") ? 'R' : has(L"CENTER") ? 'C' : 0;
  a.v = has(L"TOP") ? 'T' : has(L"BOTTOM") ? 'B' : has(L"CENTER") ? 'C' : 0;
  a.stretchRight = text.find(L',') != std::wstring::npos &&
                   text.find(L"RIGHT", text.find(L',')) != std::wstring::npos;
  return a;
}

// The start of a span of size `size` placed by `where` in [lo, hi) with its margins.
LONG Place(char where, LONG current, int64_t lo, int64_t hi, LONG size, LONG marginLo,
           LONG marginHi) {
  // With a span from 0 to 360 and a size of 80, 'C' without margins starts at 140, and 'R' with a
  // right margin of 8 starts at 272.
  switch (where) {
    case 'L':
    case 'T': return ClampCoordinate(lo + marginLo);
    case 'R':
    case 'B': return ClampCoordinate(hi - marginHi - size);
    case 'C': return ClampCoordinate(lo + (hi - lo - size) / 2 + marginLo - marginHi);
    default: return current;
  }
}

}  // namespace

namespace {
// Compares width and height only, as a mere move does not disturb what is inside an element.
bool SameSize(const RECT& a, const RECT& b) {
  return a.right - a.left == b.right - b.left && a.bottom - a.top == b.bottom - b.top;
}
}  // namespace

// Gives an element without a fixed size the size of its content; true when the size changed.
// Its children are placed again then, as anchors inside follow the new size.
bool CVeldNode::AutoSize() {
  // Windows keep their size whatever they contain, which also ends the upward walk of
  // PlaceInParents there.
  if (HasExplicitSize() || m_kind == Kind::kWindow) return false;
  RECT before = m_rect;
  SIZE s{};
  CalcSize(&s);
  // Each axis stands alone: a fixed width can go with a height that follows the content. The left
  // and top edges stay in place.
  if (!m_explicitWidth) m_rect.right = m_rect.left + s.cx;
  if (!m_explicitHeight) m_rect.bottom = m_rect.top + s.cy;
  if (SameSize(before, m_rect)) return false;
  if (!m_childNodes.empty()) PlaceChildren();
  return true;
}

// The whole subtree: children first (their sizes feed a stack), then their placement.
void CVeldNode::LayoutChildren() {
  // Each child finishes its own subtree before it is sized, because its size may depend on what
  // lies below it.
  for (CVeldNode* c : m_childNodes) {
    c->LayoutChildren();
    c->AutoSize();
  }
  PlaceChildren();
}

// This element's children only: a stack lines them up along its axis, anchors place them across
// it (and in a free container in both directions).
void CVeldNode::PlaceChildren() {
  // Child rectangles are relative to this element, so the area starts at 0 and is narrowed by the
  // padding.
  const int64_t width = m_rect.right - m_rect.left, height = m_rect.bottom - m_rect.top;
  const int64_t left = m_padding.left, right = width - m_padding.right;
  const int64_t top = m_padding.top, bottom = height - m_padding.bottom;
  int64_t cursor = m_orientation == 1 ? top : left;
  for (CVeldNode* c : m_childNodes) {
    // In a free container a hidden child is still placed, as it takes nothing from its siblings
    // there.
    if (c->m_hidden && IsStacked(m_orientation)) continue;
    Anchor anchor = AnchorOf(c->Attribute(L"anchor"));
    RECT before = c->m_rect;
    LONG w = c->m_rect.right - c->m_rect.left, h = c->m_rect.bottom - c->m_rect.top;
    LONG x = c->m_rect.left, y = c->m_rect.top;
    // The width runs from the child's present left edge: at x 10, with a right limit of 360 and a
    // margin of 5, it becomes 345. The floor of 0 keeps the rectangle from turning inside out.
    if (anchor.stretchRight)
      w = ClampCoordinate(std::max<int64_t>(0, right - c->m_margin.right - x));
    if (m_orientation == 1) {
      // In a vertical stack only the horizontal part of the anchor counts, with left as the
      // default; the cursor decides the vertical place.
      x = Place(anchor.h ? anchor.h : 'L', x, left, right, w, c->m_margin.left, c->m_margin.right);
      y = ClampCoordinate(cursor + c->m_margin.top);
    } else if (m_orientation == 2) {
      // The same with the axes exchanged: the cursor gives x, and the anchor's vertical part, top
      // by default, gives y.
      x = ClampCoordinate(cursor + c->m_margin.left);
      y = Place(anchor.v ? anchor.v : 'T', y, top, bottom, h, c->m_margin.top, c->m_margin.bottom);
    } else {
      x = Place(anchor.h, x, left, right, w, c->m_margin.left, c->m_margin.right);
      y = Place(anchor.v, y, top, bottom, h, c->m_margin.top, c->m_margin.bottom);
    }
    c->m_rect = RECT{x, y, ClampCoordinate(static_cast<int64_t>(x) + w),
                     ClampCoordinate(static_cast<int64_t>(y) + h)};
    // Stretching may have widened the child after its own layout, so anchors inside it need
    // another pass.
    if (!SameSize(before, c->m_rect) && !c->m_childNodes.empty()) c->PlaceChildren();
    // Margins of neighbors add up and do not merge. From a top padding of 10, children 28 high
    // with margins of 4 start at 14 and 50.
    cursor = m_orientation == 1 ? static_cast<int64_t>(c->m_rect.bottom) + c->m_margin.bottom
                                : static_cast<int64_t>(c->m_rect.right) + c->m_margin.right;
  }
}

// The ancestors of an element whose size changed: each places its children again, and the walk
// goes on only while a parent's own size follows (an unchanged size leaves the rest as it was).
void CVeldNode::PlaceInParents() {
  for (CVeldNode* n = this; n->m_parent; n = n->m_parent) {
    n->m_parent->PlaceChildren();
    if (!n->m_parent->AutoSize()) break;
  }
}

// This element's children moved, came, went or changed visibility.
void CVeldNode::Reflow() {
  // Lighter than UpdateLayout: the children's own subtrees are taken as already laid out, and only
  // their places are found anew.
  PlaceChildren();
  if (AutoSize()) PlaceInParents();
  Changed();
}

// Lays out this subtree, then the ancestors as far as sizes change.
HRESULT CVeldNode::UpdateLayout() {
  LayoutChildren();
  if (AutoSize()) PlaceInParents();
  Changed();
  return S_OK;
}

HRESULT CVeldNode::Redraw() {
  Changed();
  return S_OK;
}

// ---- children

HRESULT CVeldNode::GetParent(IVeldElement** parent) {
  if (!parent) return E_POINTER;
  *parent = nullptr;
  if (!m_parent) return S_FALSE;
  return m_parent->Identity()->QueryInterface(__uuidof(IVeldElement),
                                              reinterpret_cast<void**>(parent));
}

// Searches depth first in child order and does not test this element itself. The first match wins,
// and S_FALSE means that none was found.
HRESULT CVeldNode::GetChildByName(const wchar_t* name, REFIID iid, void** child) {
  if (!child) return E_POINTER;
  *child = nullptr;
  if (!name) return E_INVALIDARG;
  for (CVeldNode* c : m_childNodes) {
    // A child with the right name but without the interface does not end the search; its
    // descendants and later siblings are tried next.
    if (c->m_name == name && SUCCEEDED(c->Identity()->QueryInterface(iid, child)) && *child)
      return S_OK;
    if (c->GetChildByName(name, iid, child) == S_OK) return S_OK;
  }
  return S_FALSE;
}

HRESULT CVeldNode::AddChild(IVeldElement* child) {
  return InsertChild(child, static_cast<ULONG>(m_childNodes.size()));
}

// Adds a child or moves it here from its former parent. An index beyond the end appends.
HRESULT CVeldNode::InsertChild(IVeldElement* child, ULONG index) {
  VELD_CHECK_UI_THREAD();
  CVeldNode* node = NodeOf(child);
  if (!node || node == this || node->m_destroyed || m_destroyed) return E_INVALIDARG;
  for (CVeldNode* a = this; a; a = a->m_parent) {
    if (a == node) return E_INVALIDARG;  // a node cannot hold its own ancestor
  }
  // The former parent may hold the only reference, so the node must be kept alive while it changes
  // hands.
  CZentComPtr<IUnknown> keep(node->Identity());
  if (node->m_parent) node->DetachFromParent();
  // Clamped after the detach: for a move within the same parent the index counts the list without
  // the child.
  index = std::min<ULONG>(index, static_cast<ULONG>(m_childNodes.size()));
  // The two lists run in parallel, plain pointers for walking and references for ownership. Each
  // insertion or removal must touch both at the same index.
  m_childNodes.insert(m_childNodes.begin() + index, node);
  m_children.insert(m_children.begin() + index, keep);
  node->m_parent = this;
  // The child's own size must be known before Reflow places it among its siblings.
  node->LayoutChildren();
  node->AutoSize();
  Reflow();
  return S_OK;
}

void CVeldNode::DetachFromParent() {
  CVeldNode* parent = m_parent;
  if (!parent) return;
  // Has to happen while the parent link still stands, since Window finds the window by walking up.
  CVeldNode* window = Window();
  if (window && window->m_focus) {
    // The focus may sit deep inside the subtree that leaves, so the walk goes up from the focused
    // node to see whether it passes here.
    for (CVeldNode* f = window->m_focus; f; f = f->m_parent) {
      if (f == this) {
        window->m_focus = nullptr;
        break;
      }
    }
  }
  // The row tables of a list hold plain pointers, which would dangle once the row is gone.
  for (auto& row : parent->m_rows) {
    if (row.second == this) {
      parent->m_rows.erase(row.first);
      break;
    }
  }
  auto spare = std::find(parent->m_spareRows.begin(), parent->m_spareRows.end(), this);
  if (spare != parent->m_spareRows.end()) parent->m_spareRows.erase(spare);
  auto it = std::find(parent->m_childNodes.begin(), parent->m_childNodes.end(), this);
  size_t at = static_cast<size_t>(it - parent->m_childNodes.begin());
  parent->m_childNodes.erase(it);
  CZentComPtr<IUnknown> reference = parent->m_children[at];  // the node may go with it below
  parent->m_children.erase(parent->m_children.begin() + at);
  m_parent = nullptr;
  // A parent under destruction is losing all its children, so placing the rest would be wasted
  // work.
  if (!parent->m_destroyed) parent->Reflow();
}

HRESULT CVeldNode::RemoveChild(IVeldElement* child) {
  CVeldNode* node = NodeOf(child);
  // Only a direct child can be removed. It is detached and not destroyed, so a caller with a
  // reference can insert it elsewhere.
  if (!node || node->m_parent != this) return E_INVALIDARG;
  node->DetachFromParent();
  return S_OK;
}

HRESULT CVeldNode::DeleteChildren() {
  // Each Destroy takes the child out of the member lists, so the loop runs over copies, and the
  // copied references keep the nodes alive meanwhile.
  std::vector<CZentComPtr<IUnknown>> keep = m_children;
  std::vector<CVeldNode*> nodes = m_childNodes;
  for (CVeldNode* c : nodes) c->Destroy();
  m_rows.clear();
  m_spareRows.clear();
  return S_OK;
}

HRESULT CVeldNode::GetChild(ULONG index, IVeldElement** child) {
  if (!child) return E_POINTER;
  *child = nullptr;
  if (index >= m_childNodes.size()) return E_INVALIDARG;
  return m_childNodes[index]->Identity()->QueryInterface(__uuidof(IVeldElement),
                                                         reinterpret_cast<void**>(child));
}

// ---- destruction

HRESULT CVeldNode::AddDestroyListener(IVeldElementDestroyListener* listener) {
  if (!listener) return E_POINTER;
  m_destroyListeners.emplace_back(listener);
  return S_OK;
}

HRESULT CVeldNode::RemoveDestroyListener(IVeldElementDestroyListener* listener) {
  // Removes one registration; a listener that was added twice must be removed twice.
  for (auto it = m_destroyListeners.begin(); it != m_destroyListeners.end(); ++it) {
    if (it->p() == listener) {
      m_destroyListeners.erase(it);
      return S_OK;
    }
  }
  return S_FALSE;
}

// Ends the element's life in the tree while references to it may remain. The order is custom
// control, listeners, children, parent, backend and window handle, and a second call returns
// S_FALSE.
HRESULT CVeldNode::Destroy() {
  VELD_CHECK_UI_THREAD();
  if (m_destroyed) return S_FALSE;
  // Leaving the parent may drop the last outside reference; this one holds the object until the
  // end of the method.
  CZentComPtr<IUnknown> keep(Identity());
  // Set before any callback, so that a listener that calls Destroy again returns at once.
  m_destroyed = true;
  m_modalEnded = true;
  if (m_identity) {  // a custom control hears of it first
    CZentComPtr<IVeldControl> control;
    if (SUCCEEDED(m_identity->QueryInterface(__uuidof(IVeldControl),
                                             reinterpret_cast<void**>(&control))) &&
        control)
      control->OnDestroy();
  }
  // Taken out of the member first, so that a listener that removes itself does not disturb this
  // loop.
  auto listeners = std::move(m_destroyListeners);
  for (auto& l : listeners) l->OnElementDestroy(Element());
  if (m_kind == Kind::kMenu) {
    m_menuOpen = false;
    m_destroyed = false;  // the menu's own destruction event still reaches its listeners
    FireEvent(VeldEvent::kMenuDestroyed, NewBag());
    m_destroyed = true;
  }
  // Children detach themselves as they go, so copies are walked; the copied references keep each
  // node valid until the loop is over.
  std::vector<CVeldNode*> nodes = m_childNodes;
  std::vector<CZentComPtr<IUnknown>> children = m_children;
  for (CVeldNode* c : nodes) c->Destroy();
  DetachFromParent();
  if (g_backend) g_backend->OnNodeDestroyed(this);
  if (m_hwnd) {
    // The member is cleared before the call, so the destructor does not destroy the same handle
    // again.
    HWND hwnd = m_hwnd;
    m_hwnd = nullptr;
    DestroyWindow(hwnd);
  }
  // What is released here may refer back to this element; dropping it breaks such cycles so that
  // the count can reach zero.
  m_listeners.clear();
  m_handlers.clear();
  m_fill.Release();
  m_scriptHost.Release();
  m_items.clear();
  m_comboItems.clear();
  m_subMenu.Release();
  m_menuParent.Release();
  m_tipTarget.Release();
  m_createData.Release();
  m_background.Release();
  return S_OK;
}

// ---- events and messages

HRESULT CVeldNode::AddEventListener(UINT eventId, IVeldEventListener* listener) {
  if (!listener) return E_POINTER;
  // Entries are shared with the snapshots that FireEvent takes, so a mark set on one is seen by an
  // event still being delivered.
  auto entry = std::make_shared<ListenerEntry>();
  entry->id = eventId;
  entry->listener = listener;
  m_listeners.push_back(entry);
  return S_OK;
}

// Both the id and the listener must match, and only the first such entry is removed.
HRESULT CVeldNode::RemoveEventListener(UINT eventId, IVeldEventListener* listener) {
  for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
    if ((*it)->id == eventId && (*it)->listener.p() == listener) {
      (*it)->removed = true;
      m_listeners.erase(it);
      return S_OK;
    }
  }
  return S_FALSE;
}

HRESULT CVeldNode::FireEvent(UINT eventId, IZentData* data) {
  VELD_CHECK_UI_THREAD();
  if (m_destroyed) return S_FALSE;
  // A listener may destroy the element or drop its last reference in the middle of the loop.
  CZentComPtr<IUnknown> keep(Identity());
  CZentComPtr<IZentData> bag(data);
  // Listeners get a bag even when the caller passed none, and all of them share the same one.
  if (!bag) bag = NewBag();
  // A listener added meanwhile waits for the next event; one removed meanwhile hears nothing.
  auto snapshot = m_listeners;
  for (auto& entry : snapshot) {
    if (entry->removed) continue;
    // A listener registered for any event hears this one too and tells events apart by the id it
    // is passed.
    if (entry->id != eventId && entry->id != VeldEvent::kAnyEvent) continue;
    entry->listener->OnEvent(Identity(), eventId, bag);
  }
  return S_OK;
}

HRESULT CVeldNode::AddMessageHandler(IVeldMessageHandler* handler) {
  if (!handler) return E_POINTER;
  // Unlike event listeners, a message handler is registered once; adding it again gives S_FALSE.
  for (auto& h : m_handlers) {
    if (h.p() == handler) return S_FALSE;
  }
  m_handlers.emplace_back(handler);
  return S_OK;
}

HRESULT CVeldNode::RemoveMessageHandler(IVeldMessageHandler* handler) {
  for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it) {
    if (it->p() == handler) {
      m_handlers.erase(it);
      return S_OK;
    }
  }
  return S_FALSE;
}

// Handlers get the message first. A click that none of them handled falls through to the element's
// own behavior in UserClick.
LRESULT CVeldNode::SendVeldMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  VELD_CHECK_UI_THREAD();
  if (m_destroyed) return 0;
  BOOL handled = FALSE;
  LRESULT result = CallMessageHandlers(message, wParam, lParam, &handled);
  if (handled) return result;
  if (message == VeldMsg::kClick) UserClick();
  return 0;
}

LRESULT CVeldNode::CallMessageHandlers(UINT message, WPARAM wParam, LPARAM lParam, BOOL* handled) {
  *handled = FALSE;
  CZentComPtr<IUnknown> keep(Identity());
  CZentComPtr<IVeldElement> sender;
  Identity()->QueryInterface(__uuidof(IVeldElement), reinterpret_cast<void**>(&sender));
  // A copy, as a handler may add or remove handlers while it runs.
  auto handlers = m_handlers;
  for (auto& h : handlers) {
    LRESULT result = h->OnMessage(sender, message, wParam, lParam, handled);
    // The first handler that sets the flag ends the round, and its result is the answer.
    if (*handled) return result;
  }
  return 0;
}

HRESULT CVeldNode::UserWheel(LONG delta) {
  VELD_CHECK_UI_THREAD();
  if (m_destroyed || !IsVisible() || delta == 0) return S_FALSE;
  CZentComPtr<IUnknown> keep(Identity());
  // The wheel climbs from the element under it: the first list on the way scrolls, and other nodes
  // may take the message through their handlers.
  for (CVeldNode* node = this; node; node = node->m_parent) {
    // A handler called in the previous round may have destroyed part of the tree.
    if (node->m_destroyed) return S_FALSE;
    if (node->m_kind == Kind::kListView) {
      // A full notch is 120. Smaller movements count as one notch in their direction, so a delta
      // of 60 gives 1 and one of -60 gives -1.
      const LONG notches = delta / 120 != 0 ? delta / 120 : (delta > 0 ? 1 : -1);
      // One notch moves three rows, and a positive delta moves towards the start. SetScrollPos
      // limits the other end.
      return node->SetScrollPos(std::max<LONG>(0, node->GetScrollPos() -
                                                      notches * 3 * node->GetItemHeight()));
    }
    BOOL handled = FALSE;
    node->CallMessageHandlers(VeldMsg::kMouseWheel, static_cast<WPARAM>(static_cast<intptr_t>(delta)),
                              0, &handled);
    if (handled) return S_OK;
  }
  return S_FALSE;
}

HRESULT CVeldNode::UserClick() {
  // A user cannot click what is hidden or disabled, whereas FireEvent makes no such test.
  if (m_destroyed || !IsVisible() || !m_enabled) return S_FALSE;
  CZentComPtr<IUnknown> keep(Identity());
  switch (m_kind) {
    case Kind::kCheckBox: return UserSetChecked(!m_checked);
    case Kind::kButton: return FireEvent(VeldEvent::kClick, NewBag());
    case Kind::kText:
    case Kind::kLink: return FireEvent(VeldEvent::kLinkClick, NewBag());
    case Kind::kMenuItem:
      // The menu runs the choice, because it closes itself afterwards; a separator cannot be
      // chosen.
      return m_parent && !m_separator ? m_parent->ChooseMenuItem(m_menuId) : S_FALSE;
    case Kind::kDropDownItem:
      if (m_owner) {
        // The owner chooses by index, so the item first finds its own place in the owner's list.
        for (ULONG i = 0; i < m_owner->m_items.size(); ++i) {
          if (NodeOf(m_owner->m_items[i]) == this) return m_owner->ChooseDropDownItem(i);
        }
      }
      return S_FALSE;
    default: return S_FALSE;
  }
}

// The index counts the links of the text from 0; beyond the last one the call fails without an
// event.
HRESULT CVeldNode::UserClickLink(ULONG index) {
  if (m_destroyed || !IsVisible() || !m_enabled) return S_FALSE;
  std::vector<std::wstring> labels = LinkLabels(m_text);
  if (index >= labels.size()) return E_INVALIDARG;
  CZentComPtr<IZentData> data = NewBag();
  data->PutInt(L"nIndex", static_cast<int32_t>(index));
  data->PutString(L"strLabel", labels[index].c_str());
  data->PutString(L"strText", PlainText(m_text).c_str());
  return FireEvent(VeldEvent::kRichLinkClick, data);
}

// What a user's click does, unlike SetCheck, which changes the state without any event.
HRESULT CVeldNode::UserSetChecked(BOOL checked) {
  if (m_kind != Kind::kCheckBox || m_destroyed || !m_enabled) return S_FALSE;
  CZentComPtr<IUnknown> keep(Identity());
  // The state is set before the events, so listeners that query the box read the new value. The
  // specific event comes first and the general click after it.
  m_checked = checked ? TRUE : FALSE;
  Changed();
  CZentComPtr<IZentData> changed = NewBag();
  changed->PutBool(L"bChecked", m_checked);
  FireEvent(VeldEvent::kCheckChanged, changed);
  return FireEvent(VeldEvent::kClick, NewBag());
}

// ---- simple controls

HRESULT CVeldNode::SetImage(const wchar_t* reference) {
  m_image = reference ? reference : L"";
  Changed();
  return S_OK;
}
HRESULT CVeldNode::GetImage(BSTR* reference) { return PutText(m_image, reference); }

HRESULT CVeldNode::SetDefault(BOOL isDefault) {
  m_default = isDefault ? TRUE : FALSE;
  Changed();
  return S_OK;
}

HRESULT CVeldNode::SetCheck(BOOL checked) {
  m_checked = checked ? TRUE : FALSE;
  Changed();
  return S_OK;
}

// 0 means no limit. The limit is applied in TypeText only; text from SetText is not cut.
HRESULT CVeldNode::SetLimitText(ULONG limit) {
  m_limit = limit;
  return S_OK;
}
HRESULT CVeldNode::SetReadOnly(BOOL readOnly) {
  m_readOnly = readOnly ? TRUE : FALSE;
  Changed();
  return S_OK;
}
HRESULT CVeldNode::SetPassword(BOOL password) {
  m_password = password ? TRUE : FALSE;
  // The attribute mirrors the flag so that GetAttribute reports the same state.
  m_attributes[L"password"] = m_password ? L"1" : L"0";
  Changed();
  return S_OK;
}

// Stands for user input and replaces the whole text, not a part of it. A changed text fires the
// edit event, which SetText alone does not.
HRESULT CVeldNode::TypeText(const wchar_t* text) {
  // When a callback takes the input, the read-only flag and the limit below are not consulted,
  // only the enabled state.
  if (m_textInput) return m_enabled ? m_textInput(text) : E_ACCESSDENIED;
  if (m_readOnly || !m_enabled) return E_ACCESSDENIED;
  std::wstring typed = text ? text : L"";
  if (m_limit) {
    ULONG units = 0;
    size_t keep = 0;
    for (; keep < typed.size(); ++keep) {
      // The limit counts UTF-16 units: with a limit of 3, two ordinary characters leave room for 1
      // unit, so a character that needs 2 is dropped with all that follows.
      ULONG need = static_cast<uint32_t>(typed[keep]) > 0xFFFF ? 2 : 1;
      if (units + need > m_limit) break;  // never half a character
      units += need;
    }
    typed.resize(keep);
  }
  if (typed == m_text) return S_FALSE;
  SetText(typed.c_str());
  return FireEvent(
      m_kind == Kind::kAccountEdit ? VeldEvent::kAccountTextChanged : VeldEvent::kEditChanged,
      NewBag());
}

HRESULT CVeldNode::AddDropDownItem(IVeldDropDownItem* item) {
  CVeldNode* node = NodeOf(item);
  if (!node) return E_INVALIDARG;
  // A plain pointer back to the edit, which lets a click on the item reach ChooseDropDownItem.
  node->m_owner = this;
  m_items.emplace_back(item);
  Changed();
  return S_OK;
}

HRESULT CVeldNode::RemoveDropDownItem(IVeldDropDownItem* item) {
  for (auto it = m_items.begin(); it != m_items.end(); ++it) {
    // Compared by node, as two interface pointers of one element can have different addresses.
    if (NodeOf(*it) == NodeOf(item)) {
      NodeOf(*it)->m_owner = nullptr;
      m_items.erase(it);
      Changed();
      return S_OK;
    }
  }
  return S_FALSE;
}

HRESULT CVeldNode::GetDropDownItem(ULONG index, IVeldDropDownItem** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (index >= m_items.size()) return E_INVALIDARG;
  return m_items[index].CopyTo(item);
}

HRESULT CVeldNode::ChooseDropDownItem(ULONG index) {
  if (index >= m_items.size()) return E_INVALIDARG;
  // Held by its own reference, as a listener may remove the item from the list during the event.
  CZentComPtr<IVeldDropDownItem> item = m_items[index];
  SetText(NodeOf(item)->m_text.c_str());
  CZentComPtr<IZentData> data = NewBag();
  data->PutInterface(L"pItem", item);
  return FireEvent(VeldEvent::kAccountChosen, data);
}

HRESULT CVeldNode::DeleteDropDownItem(ULONG index) {
  if (index >= m_items.size()) return E_INVALIDARG;
  CZentComPtr<IVeldDropDownItem> item = m_items[index];
  CZentComPtr<IZentData> data = NewBag();
  data->PutInterface(L"pItem", item);
  // Fired before the removal, so listeners still find the item in the list.
  FireEvent(VeldEvent::kAccountDeleted, data);
  return RemoveDropDownItem(item);
}

HRESULT CVeldNode::Initialize(IVeldElement* owner) {
  m_owner = NodeOf(owner);
  return S_OK;
}

HRESULT CVeldNode::AppendComboItem(IVeldElement* item) {
  if (!NodeOf(item)) return E_INVALIDARG;
  m_comboItems.emplace_back(item);
  Changed();
  return S_OK;
}

HRESULT CVeldNode::DeleteAllComboItems() {
  m_comboItems.clear();
  // No entry is left to be selected, so the index and the shown text are reset with the list.
  m_curSel = -1;
  SetText(L"");
  return S_OK;
}

HRESULT CVeldNode::GetComboItem(ULONG index, IVeldElement** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (index >= m_comboItems.size()) return E_INVALIDARG;
  return m_comboItems[index].CopyTo(item);
}

// -1 selects nothing and empties the text; otherwise the text of the item is copied at this
// moment. No selection event is fired, which is left to UserSelect.
HRESULT CVeldNode::SetCurSel(LONG index) {
  if (index < -1 || index >= static_cast<LONG>(m_comboItems.size())) return E_INVALIDARG;
  m_curSel = index;
  SetText(index < 0 ? L"" : NodeOf(m_comboItems[index])->m_text.c_str());
  return S_OK;
}

HRESULT CVeldNode::UserSelect(LONG index) {
  if (m_kind != Kind::kCombo || m_destroyed || !m_enabled) return S_FALSE;
  // Choosing the present entry again is no change and fires nothing.
  if (index == m_curSel) return S_FALSE;
  HRESULT hr = SetCurSel(index);
  if (FAILED(hr)) return hr;
  CZentComPtr<IZentData> data = NewBag();
  data->PutInt(L"nIndex", index);
  return FireEvent(VeldEvent::kComboChanged, data);
}

HRESULT CVeldNode::SetRange(LONG low, LONG high) {
  if (high < low) return E_INVALIDARG;
  m_low = low;
  m_high = high;
  // The present value may lie outside the new range: 80 in a range that now ends at 50 becomes 50.
  m_progress = std::min(std::max(m_progress, low), high);
  Changed();
  return S_OK;
}

HRESULT CVeldNode::SetPos(LONG pos) {
  // Out of range values are clamped and not refused.
  m_progress = std::min(std::max(pos, m_low), m_high);
  Changed();
  return S_OK;
}

// ---- bubble tip

HRESULT CVeldNode::Bind(IVeldElement* target) {
  m_tipTarget = target;
  return S_OK;
}
HRESULT CVeldNode::SetAnchor(const wchar_t* anchor) {
  m_anchor = anchor ? anchor : L"";
  // PlaceChildren reads the attribute and not the member, so both are kept the same.
  m_attributes[L"anchor"] = m_anchor;
  return S_OK;
}
HRESULT CVeldNode::ShowTip() {
  // A tip needs a target, so Bind has to come first.
  if (!m_tipTarget) return E_FAIL;
  m_tipShown = true;
  m_hidden = FALSE;
  Changed();
  return S_OK;
}
CVeldNode* CVeldNode::TipTarget() const { return NodeOf(m_tipTarget); }

// Keeps the target, so the tip can be shown again without another Bind.
HRESULT CVeldNode::HideTip() {
  m_tipShown = false;
  m_hidden = TRUE;
  Changed();
  return S_OK;
}

}  // namespace veld
