// The folder tree control: item drawing, hover parts, check boxes and the label editor.
#include "TavlenFrontend/CommonCtrls/DiskTreeCtrl/DiskTreeCtrl.h"

#include <algorithm>
#include <cwchar>
#include <map>
#include <memory>

#include "platform/veld/VeldCustom.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/clock.h"
#include "platform/zentcommon/ZentDiag.h"

namespace VurUrar {
namespace GUI {

// Wraps the toolkit's own tree as an inner object and adds custom painting, hover tracking, check
// boxes and in-place renaming around it. Toolkit messages enter through OnVeldMessage, which
// routes mouse input, item draws and whatever must close the editor; selection and click events
// come in through hooks on the inner tree. Painting and hit testing share the hover state and the
// image table, while check states live in the helper and are copied to the inner tree after a
// change. An open rename is marked by m_edited, which the end-of-edit event needs and which is
// cleared once that event is sent.
const CLSID& ClsidDiskTreeCtrl() {
  static GUID storage;
  static std::atomic<bool> parsed{false};
  return com::GuidConstant("{542E548D-7E30-428f-B2C8-2E96289D18F1}", &storage, &parsed);
}

namespace {

using Util::Veld::DPI::ScaleX;

// Stored in m_selAtPress when the selection has just moved, so that the comparison in OnLButtonUp
// fails and the release ends any edit.
constexpr HVELDITEM kSelectionMoved = 0xFFFFFFFF;
constexpr DWORD kTextColor = 0xFF4D4D55;
constexpr int kPartNone = 0, kPartExpand = 1, kPartCheck = 2;
constexpr UINT kMsgEndEdit[] = {104, 501, 903, VeldMsg::kSizeChanged};
constexpr UINT kMsgFocus[] = {110, 114};
constexpr UINT kMsgSwallowed = 113;
constexpr int kKeyEscape = 27, kKeyEnter = 13;
const wchar_t kAssertSource[] = L"CommonCtrls\\DiskTreeCtrl\\DiskTreeCtrl";

// Right and bottom edges are exclusive: a 16 pixel part starting at x 10 is hit from 10 to 25.
bool Inside(const RECT& r, POINT p) {
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// Takes ownership of the BSTR and frees it, so a caller must not use the string afterwards. A null
// BSTR gives an empty string.
std::wstring FromBstr(BSTR text) {
  std::wstring result = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
  SysFreeString(text);
  return result;
}

class CDiskTreeCtrl : public TVeldCustomControl<CDiskTreeCtrl, IDiskTreeCtrl, veld::ClsidTree> {
 public:
  explicit CDiskTreeCtrl(IUnknown* outer) : TVeldCustomControl(outer) {
    if (Inner()) m_style = Inner()->GetStyleFlags();
  }
  ~CDiskTreeCtrl() override {
    // The hooks are bound to this object, so they are disarmed and taken off the inner tree before
    // the members they would reach are destroyed.
    m_events.RemoveAllListeners();
    for (auto& own : m_ownHooks) {
      own.second->Disarm();
      if (Inner()) Inner()->RemoveEventListener(own.first, own.second);
    }
    m_helper.reset();
  }

  // ---- IVeldControl
  HRESULT OnCreate() override;
  // Dropping the providers also releases whatever their closures captured. Without them
  // ItemHasChildren relies on item data alone and no overlay is drawn.
  HRESULT OnDestroy() override {
    m_hasChildren = nullptr;
    m_overlay = nullptr;
    return S_OK;
  }

  // ---- IVeldTreeCtrl, overridden
  HRESULT SetStyleFlags(DWORD flags) override {
    // The full flags are kept here because the inner tree gets a reduced set: for 0x903D it
    // receives 0x9035, while GetStyleFlags still answers 0x903D and OnLButtonUp still sees
    // TVS_EDITLABELS.
    m_style = flags;
    // Label editing is this control's: the inner tree never edits by itself.
    return Inner()->SetStyleFlags(flags & ~TVS_EDITLABELS);
  }
  DWORD GetStyleFlags() override { return m_style; }
  HRESULT EditLabel(HVELDITEM item) override;
  HRESULT DeleteItem(HVELDITEM item) override {
    // Ends the edit while the edited item still exists, so listeners get the cancel event before
    // the items are gone.
    if (item == TVI_ROOT) EndLabelEdit();
    return Inner()->DeleteItem(item);
  }
  HRESULT SetItemImage(HVELDITEM item, const wchar_t* reference) override {
    // The copy is what DrawItem paints and what LabelArea uses to leave room for the icon. A null
    // reference is stored as an empty string, which counts as no icon.
    m_itemImages[item] = reference ? reference : L"";
    return Inner()->SetItemImage(item, reference);
  }

  // ---- IDiskTreeCtrl
  HRESULT SetItemOffset(int offset) override {
    m_offset = offset;
    return S_OK;
  }
  HRESULT SetCheckBoxes(int flags) override {
    m_checkBoxes = flags;
    return S_OK;
  }
  HRESULT SetImage(TreeImage which, const wchar_t* reference) override {
    if (which < 0 || which >= kTreeImageCount) return E_INVALIDARG;
    m_images[which] = reference ? reference : L"";
    return S_OK;
  }
  boost::signals2::connection SubscribeOnCheckChanged(
      const std::function<void(unsigned long)>& slot) override {
    return m_checkSignal.connect(slot);
  }
  boost::signals2::connection SubscribeOnExpandClick(
      const std::function<void(unsigned long)>& slot) override {
    return m_expandSignal.connect(slot);
  }
  void QueueInheritCheck(HVELDITEM item) override {
    if (m_helper) m_helper->QueueInheritCheck(item);
  }
  void ApplyQueuedChecks() override {
    if (m_helper) m_helper->ApplyPendingChecks();
    ShowCheckStates();
  }
  HRESULT InsertItem(const wchar_t* text, HVELDITEM parent, HVELDITEM after,
                     HVELDITEM* item) override {
    HRESULT hr = Inner()->InsertItem(text, parent, after, item);
    // A new item needs its state image at once, since the full pass in ShowCheckStates runs only
    // after a check click or after queued checks are applied.
    if (SUCCEEDED(hr) && item && *item && (m_checkBoxes & 1)) ShowCheckState(*item);
    return hr;
  }
  // Deletes the previous helper, so a pointer obtained earlier from GetSelectionHelper must not be
  // used after this call.
  void ResetSelectionHelper() override { m_helper.reset(new CTreeViewSelectHelperV2(this)); }
  CTreeViewSelectHelperV2* GetSelectionHelper() override { return m_helper.get(); }
  void SetHasChildrenProvider(std::function<int(HVELDITEM)> provider) override {
    m_hasChildren = std::move(provider);
  }
  void SetOverlayProvider(std::function<std::wstring(HVELDITEM)> provider) override {
    m_overlay = std::move(provider);
  }
  IVeldEdit* GetLabelEditor() override { return m_edit; }
  IVeldBubbleTip* GetInvalidInputTip() override { return m_tip; }
  HVELDITEM GetEditedItem() override { return m_edited; }

  LRESULT OnVeldMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                        BOOL& handled);

 private:
  bool HasImage(TreeImage which) const { return !m_images[which].empty(); }
  LONG TextWidth(const std::wstring& text);
  bool ItemHasChildren(HVELDITEM item);
  std::wstring ItemText(HVELDITEM item) {
    return FromBstr([&] {
      BSTR t = nullptr;
      Inner()->GetItemText(item, &t);
      return t;
    }());
  }
  int PartHitTest(HVELDITEM item, POINT point);
  void DrawItem(HVELDITEM item, RECT rect, BOOL selected, TreeItemPaint* paint);
  void OnMouseMove(POINT point);
  void OnMouseLeave();
  LRESULT OnLButtonUp(POINT point);
  HRESULT OnClick(IZentData* data);
  void ShowCheckState(HVELDITEM item);
  void ShowCheckStates();
  HRESULT OnSelectionChanged(IZentData* data);
  HRESULT OnEditKey(IZentData* data);
  HRESULT OnEditEndInput(IZentData* data);
  RECT LabelArea(HVELDITEM item, LONG textWidth, bool withCheckBox);
  void PlaceLabelEditor(HVELDITEM item);
  void EndLabelEdit();
  void FireLabelEditEnd(bool cancel);
  void ConfirmLabelEdit();
  void Fire(UINT id, IZentData* data) {
    CZentComPtr<IVeldEventSupporter> own;
    if (SUCCEEDED(QueryInterface(__uuidof(IVeldEventSupporter), reinterpret_cast<void**>(&own))) &&
        own)
      own->FireEvent(id, data);
  }

  // The control's own events are heard on its inner tree directly: a hook through the control
  // itself would hold the control and keep it alive.
  void ListenToSelf(UINT id, HRESULT (CDiskTreeCtrl::*method)(IZentData*)) {
    // Attach takes over the reference that new created. Only hooks that were really added are
    // remembered, because the destructor removes each entry of m_ownHooks again.
    CZentComPtr<veld::CEventHook> hook;
    hook.Attach(new veld::CEventHook(veld::BindEventMember(this, method)));
    if (SUCCEEDED(Inner()->AddEventListener(id, hook))) m_ownHooks.emplace_back(id, hook);
  }

  std::vector<std::pair<UINT, CZentComPtr<veld::CEventHook>>> m_ownHooks;
  boost::signals2::signal<void(unsigned long)> m_checkSignal;
  boost::signals2::signal<void(unsigned long)> m_expandSignal;
  int m_offset = 0;
  DWORD m_style = 0;
  HVELDITEM m_selected = 0;
  // The selection as it was at the last button press, or kSelectionMoved once a change has been
  // reported. Equal to m_selected on release means that the click did not move the selection.
  HVELDITEM m_selAtPress = 0;
  // Zero while no label is being edited; FireLabelEditEnd sends nothing in that state.
  HVELDITEM m_edited = 0;
  DWORD m_lastRelease = 0;
  HVELDITEM m_hot = 0;
  int m_hotPart = kPartNone;
  POINT m_pointer{0, 0};  // the last point the mouse was seen at, for clicks
  // Only bit 0 is tested, and it turns the check boxes on; a value of 2 would show none.
  int m_checkBoxes = 0;
  CVeldEventListenerHelper<CDiskTreeCtrl> m_events{this};
  std::wstring m_images[kTreeImageCount];
  std::map<HVELDITEM, std::wstring> m_itemImages;
  CZentComPtr<IVeldElement> m_text;
  CZentComPtr<IVeldEdit> m_edit;
  CZentComPtr<IVeldBubbleTip> m_tip;
  std::unique_ptr<CTreeViewSelectHelperV2> m_helper;
  std::function<int(HVELDITEM)> m_hasChildren;
  std::function<std::wstring(HVELDITEM)> m_overlay;
};

// Creation fails without the text primitive, because DrawItem and EditLabel both give up when
// m_text is null.
HRESULT CDiskTreeCtrl::OnCreate() {
  ResetSelectionHelper();
  if (FAILED(Util::Veld::CreateObject(veld::ClsidTextPrimitive(), __uuidof(IVeldElement),
                                      reinterpret_cast<void**>(&m_text))) ||
      !m_text) {
    return E_FAIL;
  }
  m_text->SetTextColor(kTextColor);
  ListenToSelf(VeldEvent::kTreeSelectionChanged, &CDiskTreeCtrl::OnSelectionChanged);
  ListenToSelf(VeldEvent::kTreeClick, &CDiskTreeCtrl::OnClick);
  Inner()->SetIndent(ScaleX(8));
  m_style = Inner()->GetStyleFlags();
  return S_OK;
}

// Measures by putting the text into the shared m_text and asking for its size, so the previous
// content of m_text is lost. If measuring is not possible the answer is a fixed scaled 30, which
// keeps the layout usable.
LONG CDiskTreeCtrl::TextWidth(const std::wstring& text) {
  SIZE size{0, 0};
  CZentComPtr<IVeldCalcSizeSupporter> measure;
  if (!m_text ||
      FAILED(m_text->QueryInterface(__uuidof(IVeldCalcSizeSupporter),
                                    reinterpret_cast<void**>(&measure))) ||
      !measure) {
    return ScaleX(30);
  }
  m_text->SetText(text.c_str());
  if (FAILED(measure->CalcSize(&size))) return ScaleX(30);
  return size.cx;
}

// The item's own data is asked first and the provider second. Neither looks at inserted child
// items, so a folder whose children are not loaded yet can still show its expand button.
bool CDiskTreeCtrl::ItemHasChildren(HVELDITEM item) {
  CZentComPtr<IZentData> data;
  if (SUCCEEDED(Inner()->GetItemData(item, &data)) && data &&
      data->GetIntOr(L"TreeNodeHasChild") != 0)
    return true;
  return m_hasChildren && m_hasChildren(item) != 0;
}

// Answers which part of a row lies under the point, from the same column layout that DrawItem
// paints. Both hot expand images must be set, otherwise no part is reported, the check box
// included.
int CDiskTreeCtrl::PartHitTest(HVELDITEM item, POINT point) {
  if (!item || !HasImage(kTreeExpandedHot) || !HasImage(kTreeCollapsedHot)) return kPartNone;
  RECT row{};
  if (Inner()->GetItemRect(item, &row) != S_OK) return kPartNone;
  const LONG itemHeight = Inner()->GetItemHeight();
  const LONG left = row.left + ScaleX(m_offset);
  if (ItemHasChildren(item)) {
    // Centres the button in the row: at scale 1 a row at top 100 with height 24 gives 104, so the
    // button covers y 104 to 119.
    const LONG top = row.top + (itemHeight - ScaleX(16)) / 2;
    if (Inside(RECT{left, top, left + ScaleX(16), top + ScaleX(16)}, point)) return kPartExpand;
  }
  // The box reacts only when all six check images, plain and hot, are set.
  bool allChecks = true;
  for (int i = kTreeCheckUnchecked; i <= kTreeCheckCheckedHot; ++i)
    allChecks = allChecks && HasImage(static_cast<TreeImage>(i));
  if (allChecks && (m_checkBoxes & 1)) {
    // At scale 1 and with left at 0, the box starts at x 18 and is 15 wide, so it is hit from 18
    // to 32.
    const LONG boxLeft = left + ScaleX(16) + ScaleX(3) - ScaleX(1);
    const LONG side = ScaleX(16) - ScaleX(1);
    const LONG top = row.top + (itemHeight + ScaleX(1) - ScaleX(16)) / 2;
    if (Inside(RECT{boxLeft, top, boxLeft + side, top + side}, point)) return kPartCheck;
  }
  return kPartNone;
}

// Nothing is painted here: the method appends steps to paint, back to front, and r.left serves as
// a cursor that each column moves to the right. A step added out of order would cover, or be
// covered by, the wrong neighbour.
void CDiskTreeCtrl::DrawItem(HVELDITEM item, RECT r, BOOL selected, TreeItemPaint* paint) {
  if (!m_text || !paint) return;
  CDPIScaleIgnoreHelper noToolkitScaling;
  const LONG itemHeight = Inner()->GetItemHeight();
  const bool expanded = (Inner()->GetItemState(item, TVIS_EXPANDED) & TVIS_EXPANDED) != 0;
  const std::wstring text = ItemText(item);
  const LONG textWidth = TextWidth(text);
  const LONG rowRight = r.right;
  r.left += ScaleX(m_offset);
  std::wstring check;
  if ((m_checkBoxes & 1) && m_helper) {
    const bool hot = m_hotPart == kPartCheck && m_hot == item;
    const int state = m_helper->GetNodeState(item).state;
    if (state >= 0 && state <= 2) {
      // The table is needed because states run unchecked, checked, partial while the enum puts
      // partial before checked. Adding 1 for hover relies on each hot image directly following its
      // plain one in TreeImage, so keep those pairs together.
      const TreeImage plain[] = {kTreeCheckUnchecked, kTreeCheckChecked, kTreeCheckPartial};
      check = m_images[plain[state] + (hot ? 1 : 0)];
    }
  }
  // The count test comes first because operator[] alone would add an empty entry for every item
  // drawn.
  const std::wstring icon = m_itemImages.count(item) ? m_itemImages[item] : std::wstring();
  std::wstring expand;
  if (m_style & TVS_HASBUTTONS) {
    const bool hot = m_hot == item && m_hotPart == kPartExpand;
    expand = m_images[expanded ? (hot ? kTreeExpandedHot : kTreeExpanded)
                               : (hot ? kTreeCollapsedHot : kTreeCollapsed)];
  }
  // The background: the selected one, else the hover one for the hot item.
  const bool useSelected = selected && HasImage(kTreeSelectedBackground);
  const bool useHover = !useSelected && HasImage(kTreeHoverBackground) && m_hot == item;
  if (useSelected || useHover) {
    const TreeImage plain = useSelected ? kTreeSelectedBackground : kTreeHoverBackground;
    const TreeImage scroll =
        useSelected ? kTreeSelectedBackgroundScroll : kTreeHoverBackgroundScroll;
    // No scroll bar is drawn by this toolkit: it counts as shown, so the pair applies when set.
    const bool pair =
        HasImage(kTreeSelectedBackgroundScroll) && HasImage(kTreeHoverBackgroundScroll);
    RECT back{0, r.top, rowRight, r.bottom};
    if (!(m_style & TVS_FULLROWSELECT)) {
      // Works out in advance where the text will start. At scale 1 with button, check box and icon
      // that is 16 + 18 + 19 + 6 = 59 pixels from r.left, the same sum the cursor reaches below.
      // Change a column width there and this must follow.
      LONG textLeft = r.left + (HasImage(kTreeExpanded) ? ScaleX(16) : 0) +
                      (check.empty() ? 0 : ScaleX(16) - 1 + ScaleX(3)) +
                      (icon.empty() ? 0 : ScaleX(3) + ScaleX(16)) + 2 * ScaleX(3);
      back = RECT{textLeft - ScaleX(3), r.top, textLeft + textWidth + ScaleX(3), r.bottom};
    }
    paint->steps.push_back({L"background", m_images[pair ? scroll : plain], back});
  }
  const LONG centreTop = r.top + (itemHeight - ScaleX(16)) / 2;
  if (!expand.empty()) {
    // An item without children gets no button but still uses up the column, so its label lines up
    // with those of its siblings.
    if (ItemHasChildren(item))
      paint->steps.push_back(
          {L"expand", expand,
           RECT{r.left, centreTop, r.left + ScaleX(16), centreTop + ScaleX(16)}});
    r.left += ScaleX(16);
  }
  if (!check.empty() && m_helper) {
    const LONG side = ScaleX(16) - 1;
    const LONG left = r.left + ScaleX(3);
    const LONG top = r.top + (itemHeight - side) / 2;
    paint->steps.push_back({L"check", check, RECT{left, top, left + side, top + side}});
    r.left += ScaleX(16) - 1 + ScaleX(3);
  }
  if (!icon.empty()) {
    r.left += ScaleX(3);
    RECT cell{r.left, centreTop, r.left + ScaleX(16), centreTop + ScaleX(16)};
    paint->steps.push_back({L"icon", icon, cell});
    const std::wstring overlay = m_overlay ? m_overlay(item) : std::wstring();
    if (!overlay.empty()) {
      // The overlay sits in the lower right corner of the icon: in a cell from x 40 to 56 it
      // covers 46 to 56. Cells narrower than 10 pixels get a 5 pixel overlay.
      const LONG side = cell.right - cell.left < 10 ? 5 : 10;
      paint->steps.push_back(
          {L"overlay", overlay,
           RECT{cell.right - side, cell.bottom - side, cell.right, cell.bottom}});
    }
    r.left += ScaleX(16);
  }
  r.left += 2 * ScaleX(3);
  SIZE client{};
  Inner()->GetSize(&client);
  // Cuts the text at the client edge: starting at 60 with width 100 in a client 120 wide, the
  // rectangle ends at 120.
  const LONG right = std::min<LONG>(r.left + textWidth, client.cx);
  paint->steps.push_back({L"text", text, RECT{r.left, r.top, right, r.bottom}});
}

void CDiskTreeCtrl::OnMouseMove(POINT point) {
  // Kept up to date on every move because OnClick ignores its event data and hit-tests this point
  // instead.
  m_pointer = point;
  const HVELDITEM item = Inner()->HitTest(point);
  const int part = PartHitTest(item, point);
  // Redraws only when the hot item or its hot part changes, so moving within one part costs no
  // repaint.
  if (item != m_hot) {
    m_hot = item;
    m_hotPart = part;
    Redraw();
  } else if (part != m_hotPart) {
    m_hotPart = part;
    Redraw();
  }
}

void CDiskTreeCtrl::OnMouseLeave() {
  if (!m_hot) return;
  m_hot = 0;
  m_hotPart = kPartNone;
  Redraw();
}

// Every item's check state also goes into its state image index (1 unchecked, 2 checked,
// 3 partly checked), which a drawing backend shows as the item's check box.
void CDiskTreeCtrl::ShowCheckState(HVELDITEM item) {
  const int state = m_helper ? m_helper->GetNodeState(item).state : 0;
  const UINT index = state == 1 ? 2 : state == 2 ? 3 : 1;
  // The state image index occupies bits 12 to 15 of the item state, so a checked item gets 0x2000
  // and a partly checked one 0x3000. The mask leaves the other state bits alone.
  Inner()->SetItemState(item, index << 12, TVIS_STATEIMAGEMASK);
}

void CDiskTreeCtrl::ShowCheckStates() {
  if (!(m_checkBoxes & 1)) return;
  // Visits the whole tree, since one click can change both descendants and ancestors. An explicit
  // stack replaces recursion, so deep folder trees do not use up the call stack.
  std::vector<HVELDITEM> stack;
  for (HVELDITEM i = Inner()->GetRootItem(); i; i = Inner()->GetNextSiblingItem(i))
    stack.push_back(i);
  Inner()->BeginUpdate();
  while (!stack.empty()) {
    const HVELDITEM item = stack.back();
    stack.pop_back();
    ShowCheckState(item);
    for (HVELDITEM c = Inner()->GetChildItem(item); c; c = Inner()->GetNextSiblingItem(c))
      stack.push_back(c);
  }
  Inner()->EndUpdate();
}

HRESULT CDiskTreeCtrl::OnClick(IZentData*) {
  if (!m_helper) return S_OK;
  const HVELDITEM item = Inner()->HitTest(m_pointer);
  const int part = PartHitTest(item, m_pointer);
  if (part == kPartExpand) {
    // Only reports the click; expanding or loading the folder is left to the subscribers.
    m_expandSignal(static_cast<unsigned long>(item));
  } else if (part == kPartCheck && (m_checkBoxes & 1)) {
    m_helper->OnCheckClick(item);
    // Runs after the helper has changed its states and before the signal, so subscribers find the
    // helper and the state images already in agreement.
    ShowCheckStates();
    m_checkSignal(static_cast<unsigned long>(item));
    Redraw();
  }
  return S_OK;
}

HRESULT CDiskTreeCtrl::OnSelectionChanged(IZentData* data) {
  // Both values stay 0 when the event carries no data, which then reads as an empty selection that
  // did not move.
  int64_t now = 0, old = 0;
  if (data) {
    data->GetInt64(L"dwItemNew", &now);
    data->GetInt64(L"dwItemOld", &old);
  }
  m_selected = static_cast<HVELDITEM>(now);
  m_selAtPress = static_cast<HVELDITEM>(old);
  if (m_selAtPress != m_selected) m_selAtPress = kSelectionMoved;
  // An edit belongs to the item that was selected when it began, so a selection event cancels it
  // even if it names the same item again.
  EndLabelEdit();
  return S_OK;
}

LRESULT CDiskTreeCtrl::OnVeldMessage(IVeldElement*, UINT message, WPARAM wParam, LPARAM lParam,
                                     BOOL& handled) {
  const POINT point{static_cast<LONG>(wParam), static_cast<LONG>(lParam)};
  handled = FALSE;
  // These messages close the editor first and then still pass through the switch below.
  for (UINT m : kMsgEndEdit) {
    if (message == m) EndLabelEdit();
  }
  for (UINT m : kMsgFocus) {
    if (message == m) SetFocus();
  }
  switch (message) {
    case VeldMsg::kMouseMove: OnMouseMove(point); break;
    case VeldMsg::kMouseLeave: OnMouseLeave(); break;
    case VeldMsg::kLButtonDown:
      m_pointer = point;
      // Remembers the selection before this press can change it. If a selection event follows,
      // OnSelectionChanged overwrites the value with kSelectionMoved.
      m_selAtPress = m_selected;
      SetFocus();
      break;
    case VeldMsg::kLButtonUp: handled = TRUE; return OnLButtonUp(point);
    case kMsgSwallowed: handled = TRUE; return 0;
    case VeldMsg::kTreeCustomDraw:
      // Here lParam is a pointer to the sender's TreeCustomDraw, valid only for an item draw; for
      // mouse messages the same parameter is the y coordinate.
      if (wParam == 1 && lParam) {
        TreeCustomDraw* draw = reinterpret_cast<TreeCustomDraw*>(lParam);
        DrawItem(draw->item, draw->rect, draw->selected, draw->target);
        draw->handled = 1;
      }
      break;
    default: break;
  }
  return 0;
}

// Gives the label's rectangle in tree coordinates, both for placing the editor and for deciding
// whether a click fell on the label.
RECT CDiskTreeCtrl::LabelArea(HVELDITEM item, LONG textWidth, bool withCheckBox) {
  RECT r{};
  Inner()->GetItemRect(item, &r);
  SIZE client{};
  Inner()->GetSize(&client);
  r.left += ScaleX(m_offset);
  // The extra pixel beyond the client width is taken off again by the one pixel inset in
  // PlaceLabelEditor.
  r.right = std::min<LONG>(r.right, client.cx + 1);
  if (m_itemImages.count(item) && !m_itemImages[item].empty()) r.left += ScaleX(16) + ScaleX(3);
  if (withCheckBox && (m_checkBoxes & 1) && HasImage(kTreeCheckUnchecked))
    r.left += ScaleX(16) + ScaleX(3) - 1;
  // Shrinks the area to the text plus four scaled gaps: with left 20 and text width 50 at scale 1
  // it ends at 82. A row that ends earlier keeps its own right edge.
  if (r.right >= r.left + textWidth + 4 * ScaleX(3)) r.right = r.left + textWidth + 4 * ScaleX(3);
  return r;
}

LRESULT CDiskTreeCtrl::OnLButtonUp(POINT point) {
  const DWORD now = GetTickCount();
  if (m_selAtPress == m_selected) {
    // Unsigned subtraction stays right when the tick count wraps: a release at 100 after one at
    // 0xFFFFFF00 gives 356 ms, which counts as a double click. Only a slow release on the label of
    // an unchanged selection leaves the edit open.
    if (static_cast<DWORD>(now - m_lastRelease) > kDoubleClickTimeMs &&
        (m_style & TVS_EDITLABELS)) {
      const RECT area = LabelArea(m_selected, TextWidth(ItemText(m_selected)), false);
      if (!Inside(area, point)) EndLabelEdit();
    } else {
      EndLabelEdit();
    }
  } else {
    EndLabelEdit();
  }
  m_lastRelease = now;
  return 0;
}

HRESULT CDiskTreeCtrl::EditLabel(HVELDITEM item) {
  // The editor is built on first use and then reused, hidden between edits. If creation fails
  // m_edit stays unset and the next call tries again; a missing tip is tolerated.
  if (!m_edit) {
    if (FAILED(Util::Veld::CreateObject(veld::ClsidTreeLabelEdit(), __uuidof(IVeldEdit),
                                        reinterpret_cast<void**>(&m_edit))) ||
        !m_edit) {
      return E_FAIL;
    }
    Inner()->AddChild(m_edit);
    m_edit->SetName(L"LabelEditor");
    m_edit->SetStyle(L"edit");
    m_edit->SetHidden(TRUE);
    RECT padding{ScaleX(2), 4, ScaleX(2), 2};
    m_edit->SetPadding(&padding);
    m_edit->SetAttribute(L"font", L"tree");
    m_events.AddListener(m_edit, TreeEvent::kEditKey, &CDiskTreeCtrl::OnEditKey);
    m_events.AddListener(m_edit, TreeEvent::kEditEndInput, &CDiskTreeCtrl::OnEditEndInput);
    if (SUCCEEDED(Util::Veld::CreateObject(veld::ClsidBubbleTip(), __uuidof(IVeldBubbleTip),
                                           reinterpret_cast<void**>(&m_tip))) &&
        m_tip) {
      m_tip->Bind(m_edit);
      m_tip->SetText(L"文件名不能包含下列任何字符：\\ / : * ? \" < > |");
    }
  }
  // Must come before m_edited is overwritten, so that the cancel event names the old item.
  if (m_edited && m_edited != item) EndLabelEdit();
  if (!m_text) {
    ZentAssert(L"FALSE", kAssertSource, 484);
    return E_FAIL;
  }
  m_edited = item;
  const std::wstring text = ItemText(item);
  // PlaceLabelEditor measures the text in the box, so the new text has to be set first.
  m_edit->SetText(text.c_str());
  PlaceLabelEditor(item);
  m_edit->SetHidden(FALSE);
  m_edit->SetFocus();
  // Selects the whole name, so typing replaces it: a name of six characters gives "0,6".
  m_edit->SetAttribute(L"selection",
                       (L"0," + std::to_wstring(CZentStringW(text).GetLength())).c_str());
  return S_OK;
}

void CDiskTreeCtrl::PlaceLabelEditor(HVELDITEM item) {
  BSTR typed = nullptr;
  m_edit->GetText(&typed);
  // Uses the wider of the typed and the original text, so the box grows while typing but never
  // becomes narrower than the item's name needs. The two extra letters leave room for the next
  // characters.
  const LONG width =
      std::max(TextWidth(FromBstr(typed) + L"MM"), TextWidth(ItemText(item) + L"MM"));
  RECT r = LabelArea(item, width, true);
  r.left += 1;
  r.top += 1;
  r.right -= 1;
  r.bottom -= 1;
  m_edit->SetRect(&r);
}

HRESULT CDiskTreeCtrl::OnEditKey(IZentData* data) {
  if (!data) {
    ZentAssert(L"data", kAssertSource, 554);
    return S_OK;
  }
  const int key = data->GetIntOr(L"key");
  static const wchar_t kInvalid[] = L"\\/:*?\"<>|";
  // The test for key > 0 matters because wcschr also finds the terminating zero, which would
  // report key 0 as an invalid character. An invalid key only brings up the tip; it is not blocked
  // here.
  const bool invalid = key > 0 && wcschr(kInvalid, static_cast<wchar_t>(key)) != nullptr;
  if (m_tip) invalid ? m_tip->ShowTip() : m_tip->HideTip();
  if (key == kKeyEscape) {
    EndLabelEdit();
    SetFocus();
  } else if (key == kKeyEnter) {
    ConfirmLabelEdit();
    SetFocus();
  } else if (m_edited) {
    PlaceLabelEditor(m_edited);
  }
  return S_OK;
}

HRESULT CDiskTreeCtrl::OnEditEndInput(IZentData*) {
  ConfirmLabelEdit();
  return S_OK;
}

void CDiskTreeCtrl::ConfirmLabelEdit() {
  if (!m_edit) return;
  // The event goes out before m_edited is cleared, because FireLabelEditEnd takes the item from
  // it.
  FireLabelEditEnd(false);
  m_edited = 0;
  m_edit->SetHidden(TRUE);
}

// Cancels an open edit. Many paths call it without knowing whether one is open, so a missing or
// hidden editor causes no event.
void CDiskTreeCtrl::EndLabelEdit() {
  if (!m_edit) return;
  if (!m_edit->IsHidden()) FireLabelEditEnd(true);
  m_edited = 0;
  m_edit->SetHidden(TRUE);
  if (m_tip) m_tip->HideTip();
}

void CDiskTreeCtrl::FireLabelEditEnd(bool cancel) {
  if (!m_edit || !m_edited) return;
  BSTR typed = nullptr;
  m_edit->GetText(&typed);
  CZentComPtr<IZentData> data;
  data.Attach(Util::Data::CreateZentData());
  data->PutInt(L"bCancel", cancel ? 1 : 0);
  data->PutInt64(L"dwEditItem", static_cast<int64_t>(m_edited));
  // The typed text is sent on cancel as well, so listeners must check bCancel before using it.
  data->PutString(L"bsText", FromBstr(typed).c_str());
  Fire(TreeEvent::kLabelEditEnd, data);
}

}  // namespace

IClassFactory* CreateDiskTreeCtrlFactory() { return new com::TClassFactory<CDiskTreeCtrl, true>(); }

}  // namespace GUI
}  // namespace VurUrar
