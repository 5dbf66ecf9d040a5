// The path bar and the path label.
#include "TavlenFrontend/CommonCtrls/DiskPathCtrl.h"

#include "platform/veld/VeldCustom.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldUtil.h"

namespace VurUrar {
namespace GUI {

// Provides two controls that show a path in limited width and report clicks as events carrying a
// path. In both, the size message runs Layout, which measures the texts and decides what is
// folded, and Paint later turns that stored result into drawing steps. The bar's hit test walks
// the same widths as its Paint, and mouse messages record the hot and pressed items that Paint
// highlights and OnButtonUp acts on. Adding items or segments does not lay them out, so they have
// to be in place before the size message that should measure them.
const CLSID& ClsidDiskPathCtrl() {
  static GUID storage;
  static std::atomic<bool> parsed{false};
  return com::GuidConstant("{166562AF-023E-4ace-9137-49EE05290C22}", &storage, &parsed);
}

const CLSID& ClsidDiskPathStatic() {
  static GUID storage;
  static std::atomic<bool> parsed{false};
  return com::GuidConstant("{4B7D2E91-5C3A-4F68-9E1B-2A6C8D0F7E45}", &storage, &parsed);
}

namespace {

// Both values are negative so that they cannot collide with an item index.
constexpr int kBack = -2, kNone = -1;
// The back button takes x 26 to 50, the gap between the two possible starting points of the items.
constexpr LONG kItemsLeft = 26, kItemsLeftAfterBack = 50, kCellTop = 2, kCellBottom = 26,
               kSeparatorWidth = 16;
constexpr LONG kReservedWidth = 28;
constexpr DWORD kNameColor = 0xFF242021;
constexpr DWORD kLabelColor = 0xFF000000, kLabelHotColor = 0xFF1E8DFF;
const wchar_t kFolderOpen[] = L"platformres:Ombrix\\folderIconOpen.png";
const wchar_t kBackImage[] = L"platformres:Ombrix\\pathBack.png";
const wchar_t kBackHot[] = L"platformres:Ombrix\\pathArrowHighlight.vdx";
const wchar_t kBackPressed[] = L"platformres:Ombrix\\pathArrowClick.vdx";
const wchar_t kSplitter[] = L"platformres:Ombrix\\pathSplitter.png";
const wchar_t kHighlight[] = L"platformres:Ombrix\\pathHighlight.vdx";
const wchar_t kPressed[] = L"platformres:Ombrix\\pathClick.vdx";
const wchar_t kMenuFolder[] = L"platformres:Ombrix\\folderIcon.png";
const wchar_t kFolded[] = L"...\\";

// Right and bottom edges are excluded, so of two cells that share an edge one alone takes the
// point. With a 60 wide name starting at 26, x 85 hits the name and x 86 the arrow after it.
bool Inside(const RECT& r, POINT p) {
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}
RECT Offset(RECT r, LONG d) { return RECT{r.left + d, r.top + d, r.right + d, r.bottom + d}; }

// Measures one line of text with the toolkit's text primitive.
LONG Measure(IVeldElement* primitive, const std::wstring& text) {
  if (!primitive) return 0;
  // The text has to be set before CalcSize. The primitive keeps it afterwards, so each caller
  // measures one string at a time.
  primitive->SetText(text.c_str());
  CZentComPtr<IVeldCalcSizeSupporter> measure;
  SIZE size{0, 0};
  if (SUCCEEDED(primitive->QueryInterface(__uuidof(IVeldCalcSizeSupporter),
                                          reinterpret_cast<void**>(&measure))) &&
      measure) {
    measure->CalcSize(&size);
  }
  return size.cx;
}

CZentComPtr<IZentData> PathData(const std::wstring& path) {
  CZentComPtr<IZentData> data;
  data.Attach(Util::Data::CreateZentData());
  data->PutString(L"path", path.c_str());
  return data;
}

class CDiskPathCtrl : public TVeldCustomControl<CDiskPathCtrl, IDiskPathCtrl> {
 public:
  explicit CDiskPathCtrl(IUnknown* outer) : TVeldCustomControl(outer) {}

  HRESULT OnCreate() override {
    // Creation fails without the text primitive, because Layout needs it to measure the names.
    if (FAILED(Util::Veld::CreateObject(veld::ClsidTextPrimitive(), __uuidof(IVeldElement),
                                        reinterpret_cast<void**>(&m_text))) ||
        !m_text) {
      return E_FAIL;
    }
    m_text->SetTextColor(kNameColor);
    return S_OK;
  }
  HRESULT OnDestroy() override {
    // The listeners call back into this object, so they are dropped when the control is destroyed.
    m_events.RemoveAllListeners();
    return S_OK;
  }
  HRESULT AddItem(const wchar_t* text, BOOL separator) override {
    // The width stays 0 until Layout runs; until then the item is marked visible but has an empty
    // cell that no point can hit.
    m_items.push_back(Item{true, separator != FALSE, text ? text : L"", 0});
    return S_OK;
  }
  HRESULT ClearItems() override {
    m_items.clear();
    return S_OK;
  }
  ULONG GetItemCount() override { return static_cast<ULONG>(m_items.size()); }
  BOOL IsItemVisible(ULONG index) override {
    return index < m_items.size() && m_items[index].visible;
  }
  int HitTestPoint(POINT point) override;
  IVeldMenu* GetHiddenFoldersMenu() override {
    // m_menu still holds the menu after it has closed, hence the IsOpen test.
    return m_menu && m_menu->IsOpen() ? m_menu.p() : nullptr;
  }

  LRESULT OnVeldMessage(IVeldElement*, UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);

 private:
  struct Item {
    bool visible;
    bool separator;
    std::wstring text;
    LONG width;
  };
  void Layout();
  void Paint(PathPaint* paint);
  void OnButtonUp();
  void ShowHiddenFolders();
  HRESULT OnMenuItem(IUnknown* sender, IZentData* data);
  // Joins the names up to and including index, hidden ones too, and skips separators. For A,
  // separator, B, separator, C, index 2 gives "\A\B" and index 4 gives "\A\B\C".
  std::wstring PathUpTo(size_t index) const {
    std::wstring path;
    for (size_t i = 0; i <= index && i < m_items.size(); ++i) {
      if (!m_items[i].separator) path += L"\\" + m_items[i].text;
    }
    return path;
  }
  void Fire(UINT id, IZentData* data) {
    CZentComPtr<IVeldEventSupporter> own;
    if (SUCCEEDED(QueryInterface(__uuidof(IVeldEventSupporter), reinterpret_cast<void**>(&own))) &&
        own)
      own->FireEvent(id, data);
  }
  // Layout hides items from the front, so item 0 alone tells whether anything is hidden and the
  // back button is there.
  LONG Start() const {
    return !m_items.empty() && !m_items[0].visible ? kItemsLeftAfterBack : kItemsLeft;
  }

  bool m_pressed = false;
  int m_hot = kNone;
  int m_pressedIndex = kNone;
  std::vector<Item> m_items;
  CZentComPtr<IVeldElement> m_text;
  CZentComPtr<IVeldMenu> m_menu;
  CVeldEventListenerHelper<CDiskPathCtrl> m_events{this};
};

void CDiskPathCtrl::Layout() {
  SIZE size{};
  GetSize(&size);
  const LONG room = size.cx - kReservedWidth;
  LONG total = 0;
  // Every item is made visible again first, so folders come back when the control grows.
  for (Item& item : m_items) {
    item.width = item.separator ? kSeparatorWidth : Measure(m_text, item.text);
    item.visible = true;
    total += item.width;
  }
  // Leading folders go in pairs with their arrows; the last item always stays.
  for (size_t i = 0; m_items.size() >= 2 && i + 1 < m_items.size() && total > room; i += 2) {
    // With names 60, 50 and 40 wide and two arrows of 16, the total is 182. A control 150 wide has
    // room for 122, so the first name and its arrow go, leaving 106, and the loop stops. The
    // hidden items thus form one run at the front, which Start and ShowHiddenFolders rely on.
    m_items[i].visible = m_items[i + 1].visible = false;
    total -= m_items[i].width + m_items[i + 1].width;
  }
}

int CDiskPathCtrl::HitTestPoint(POINT point) {
  if (m_items.empty()) return kNone;
  if (!m_items[0].visible &&
      Inside(RECT{kItemsLeft, kCellTop, kItemsLeftAfterBack, kCellBottom}, point))
    return kBack;
  // This walk has to match the one in Paint: same start, hidden items skipped, same widths.
  // Otherwise clicks would land on a different item than the one drawn.
  LONG x = Start();
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (!m_items[i].visible) continue;
    if (Inside(RECT{x, kCellTop, x + m_items[i].width, kCellBottom}, point))
      return static_cast<int>(i);
    x += m_items[i].width;
  }
  return kNone;
}

void CDiskPathCtrl::Paint(PathPaint* paint) {
  if (!paint) return;
  SIZE size{};
  GetSize(&size);
  paint->steps.push_back({L"image", kFolderOpen, RECT{6, 6, 22, 22}});
  if (m_items.empty()) return;
  if (!m_items[0].visible) {
    RECT icon{30, 6, 46, 22};
    if (m_hot == kBack) {
      paint->steps.push_back({L"image", m_pressed ? kBackPressed : kBackHot, icon});
      // The highlight is already recorded at its normal place; just the arrow image moves by one
      // pixel while pressed.
      if (m_pressed) icon = Offset(icon, 1);
    }
    paint->steps.push_back({L"image", kBackImage, icon});
  }
  LONG x = Start();
  for (size_t i = 0; i < m_items.size(); ++i) {
    const Item& item = m_items[i];
    if (!item.visible) continue;
    const int index = static_cast<int>(i);
    const RECT cell{x, kCellTop, x + item.width, kCellBottom};
    // index is never negative here, so kBack and kNone match no item. The background is added
    // before the item's own image or text.
    if (index == m_pressedIndex || index == m_hot) {
      const bool pressed = m_pressed && index == m_pressedIndex;
      // An arrow's background covers its cell exactly, while a name's reaches 2 pixels past the
      // cell on both sides.
      const RECT back = item.separator
                            ? RECT{cell.left, 0, cell.left + kSeparatorWidth, size.cy - 1}
                            : RECT{cell.left - 2, 0, cell.right + 2, size.cy - 1};
      paint->steps.push_back({L"image", pressed ? kPressed : kHighlight, back});
    }
    const LONG shift = index == m_hot && m_pressed ? 1 : 0;
    if (item.separator) {
      paint->steps.push_back({L"image", kSplitter,
                              Offset(RECT{cell.left, 6, cell.left + kSeparatorWidth, 22}, shift)});
    } else {
      paint->steps.push_back({L"text", item.text, Offset(cell, shift)});
    }
    x += item.width;
  }
}

void CDiskPathCtrl::OnButtonUp() {
  // Cleared before the event or menu, so a paint that happens meanwhile no longer shows the
  // pressed look.
  m_pressed = false;
  if (m_pressedIndex == kBack) {
    ShowHiddenFolders();
  } else if (m_pressedIndex >= 0 && !m_items[m_pressedIndex].separator) {
    // The folder is the one under the point where the button went down. The temporary data pointer
    // lives until Fire returns.
    Fire(PathEvent::kFolderChosen, PathData(PathUpTo(m_pressedIndex)));
    m_pressedIndex = kNone;
  }
  Redraw();
}

void CDiskPathCtrl::ShowHiddenFolders() {
  // The listeners belong to the entries of the previous menu, so they are removed before that menu
  // is released.
  m_events.RemoveAllListeners();
  m_menu.Release();
  if (FAILED(Util::Veld::CreateObject(veld::ClsidMenu(), &m_menu)) || !m_menu) return;
  m_menu->Initialize(nullptr, nullptr);
  // Stops at the first visible item, since the hidden ones are all in front. If A, arrow, B, arrow
  // are hidden, the entries are items 0 and 2, with menu ids 1 and 3.
  for (size_t i = 0; i < m_items.size() && !m_items[i].visible; ++i) {
    if (m_items[i].separator) continue;
    CZentComPtr<IVeldMenuItem> entry;
    if (FAILED(m_menu->CreateItem(&entry)) || !entry) break;
    entry->SetID(static_cast<UINT>(i) + 1);
    entry->SetImage(kMenuFolder);
    entry->SetText(m_items[i].text.c_str());
    entry->SetAttribute(L"secondtext", m_items[i].text.c_str());
    CZentComPtr<IZentData> data;
    data.Attach(Util::Data::CreateZentData());
    // The item's index travels with the entry as its create data; OnMenuItem reads it back to
    // build the path.
    data->PutInt(L"PathID", static_cast<int32_t>(i));
    entry->SetCreateData(data);
    m_events.AddListener(entry, VeldEvent::kMenuItemChosen, &CDiskPathCtrl::OnMenuItem);
    m_menu->AppendMenuItem(entry);
  }
  RECT r{};
  GetWindowRect(&r);
  m_menu->Popup(r.left + 18, r.top + 22);
}

HRESULT CDiskPathCtrl::OnMenuItem(IUnknown* sender, IZentData*) {
  CZentComPtr<IVeldElement> entry;
  CZentComPtr<IZentData> data;
  if (!sender ||
      FAILED(sender->QueryInterface(__uuidof(IVeldElement), reinterpret_cast<void**>(&entry))) ||
      !entry || FAILED(entry->GetCreateData(&data)) || !data) {
    return S_OK;
  }
  // An entry without the value yields -1 and is ignored. The upper bound matters because the items
  // can be cleared or replaced while the menu exists.
  const int index = data->GetIntOr(L"PathID", -1);
  if (index >= 0 && static_cast<size_t>(index) < m_items.size())
    Fire(PathEvent::kFolderChosen, PathData(PathUpTo(index)));
  return S_OK;
}

LRESULT CDiskPathCtrl::OnVeldMessage(IVeldElement*, UINT message, WPARAM wParam, LPARAM lParam,
                                     BOOL& handled) {
  // Built for each message, but read just for mouse move and button down; for a paint, lParam is a
  // pointer instead.
  const POINT point{static_cast<LONG>(wParam), static_cast<LONG>(lParam)};
  handled = TRUE;
  switch (message) {
    case VeldMsg::kMouseMove:
      if (!m_items.empty()) {
        const int hit = HitTestPoint(point);
        // Redraws when the hit item changes, not on each mouse move.
        if (hit != m_hot) {
          m_hot = hit;
          Redraw();
        }
      }
      return 0;
    case VeldMsg::kMouseLeave:
      m_hot = kNone;
      Redraw();
      return 0;
    case VeldMsg::kLButtonDown:
      m_pressed = true;
      // The hot item is set as well, so a press shows correctly even if no mouse move came before
      // it.
      m_hot = m_pressedIndex = HitTestPoint(point);
      if (m_pressedIndex != kNone) Redraw();
      return 0;
    case VeldMsg::kLButtonUp: OnButtonUp(); return 0;
    case VeldMsg::kPaint: Paint(reinterpret_cast<PathPaint*>(lParam)); return 0;
    case VeldMsg::kSizeChanged: Layout(); return 0;
    default: handled = FALSE; return 0;
  }
}

// The path reported on a click and the segments drawn are set separately, and nothing here keeps
// them in step; the caller has to supply both.
class CDiskPathStatic : public TVeldCustomControl<CDiskPathStatic, IDiskPathStatic> {
 public:
  explicit CDiskPathStatic(IUnknown* outer) : TVeldCustomControl(outer) {}

  HRESULT OnCreate() override {
    if (FAILED(Util::Veld::CreateObject(veld::ClsidTextPrimitive(), __uuidof(IVeldElement),
                                        reinterpret_cast<void**>(&m_text))) ||
        !m_text) {
      return E_FAIL;
    }
    m_text->SetTextColor(kLabelColor);
    SetCursor(L"hand");
    return S_OK;
  }
  HRESULT SetPath(const wchar_t* path) override {
    m_path = path ? path : L"";
    return S_OK;
  }
  HRESULT AddSegment(const wchar_t* text) override {
    m_segments.push_back(Segment{false, text ? text : L"", RECT{0, 0, 0, 0}});
    return S_OK;
  }
  BOOL IsSegmentCollapsed(ULONG index) override {
    return index < m_segments.size() && m_segments[index].collapsed;
  }

  LRESULT OnVeldMessage(IVeldElement*, UINT message, WPARAM, LPARAM lParam, BOOL& handled) {
    handled = TRUE;
    switch (message) {
      case VeldMsg::kMouseEnter:
        if (m_text) m_text->SetTextColor(kLabelHotColor);
        Redraw();
        return 0;
      case VeldMsg::kMouseLeave:
        if (m_text) m_text->SetTextColor(kLabelColor);
        Redraw();
        return 0;
      // The release alone counts as a click; no press is recorded for the label.
      case VeldMsg::kLButtonUp: {
        CZentComPtr<IVeldEventSupporter> own;
        if (SUCCEEDED(
                QueryInterface(__uuidof(IVeldEventSupporter), reinterpret_cast<void**>(&own))) &&
            own) {
          own->FireEvent(PathEvent::kLabelClick, PathData(m_path));
        }
        return 0;
      }
      case VeldMsg::kPaint: Paint(reinterpret_cast<PathPaint*>(lParam)); return 0;
      case VeldMsg::kSizeChanged: Layout(); return 0;
      default: handled = FALSE; return 0;
    }
  }

 private:
  struct Segment {
    bool collapsed;
    std::wstring text;
    RECT rect;
  };
  void Layout() {
    SIZE size{};
    GetSize(&size);
    LONG x = 0;
    for (Segment& s : m_segments) {
      const LONG w = Measure(m_text, s.text);
      s.rect = RECT{x, 0, x + w, size.cy};
      s.collapsed = false;
      x += w;
    }
    // A single segment has nothing before it to fold, and back() below needs a list that is not
    // empty.
    if (m_segments.size() < 2) return;
    Segment& last = m_segments.back();
    const LONG lastWidth = last.rect.right - last.rect.left;
    const LONG folded = Measure(m_text, kFolded);
    // Folds from the segment before the last towards the front, moving the last one up behind the
    // fold each time. With widths 30, 60, 50, 40, a fold mark of 20 and 130 to fill, the last ends
    // at 180; folding the third brings it to 150, folding the second to 90, and the loop stops.
    // The test comes before the decrement, so the unsigned k is not used after it wraps.
    for (size_t k = m_segments.size() - 1; k-- > 0 && last.rect.right > size.cx;) {
      m_segments[k].collapsed = true;
      m_segments[k].rect.right = m_segments[k].rect.left + folded;
      last.rect.left = m_segments[k].rect.right;
      last.rect.right = last.rect.left + lastWidth;
    }
  }
  void Paint(PathPaint* paint) {
    if (!paint) return;
    SIZE size{};
    GetSize(&size);
    RECT inset{};
    GetPadding(&inset);
    bool foldedDrawn = false;
    for (Segment& s : m_segments) {
      if (!s.collapsed) {
        // Lets the text run as far as the right padding. This changes the stored rectangle, which
        // the next Layout rebuilds from the measured widths.
        s.rect.right = size.cx - inset.right;
        paint->steps.push_back({L"text", s.text, s.rect});
      } else if (!foldedDrawn) {
        // The folded segments are adjacent, so one mark stands for all of them. The first in order
        // was folded last, and its rectangle is the one the last segment was placed against.
        foldedDrawn = true;
        paint->steps.push_back({L"text", kFolded, s.rect});
      }
    }
  }

  std::wstring m_path;
  std::vector<Segment> m_segments;
  CZentComPtr<IVeldElement> m_text;
};

}  // namespace

IClassFactory* CreateDiskPathCtrlFactory() { return new com::TClassFactory<CDiskPathCtrl, true>(); }
IClassFactory* CreateDiskPathStaticFactory() {
  return new com::TClassFactory<CDiskPathStatic, true>();
}

}  // namespace GUI
}  // namespace VurUrar
