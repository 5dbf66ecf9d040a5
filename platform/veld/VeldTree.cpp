// Tree controls (and the update bracket that lists share): items as handles with text, image, state
// and a data bag; rows of the item height, children indented by the indent, shown only under
// expanded parents.
#include <algorithm>

#include "platform/veld/VeldNode.h"

namespace veld {

namespace {
// Implements the tree side of CVeldNode. Items live in m_treeItems by handle, each with its parent
// and an ordered list of children, while m_topItems lists the top level; inserting and deleting
// must keep map and lists in step. VisibleTreeItems derives the rows on demand, and HitTest and
// GetItemRect both build on it, so they agree on positions. Selection and expansion are state bits
// that pass through SetItemState, which also reports a changed selection. Edits call Changed at
// once unless an update bracket is open, in which case the outermost EndUpdate calls it.
bool IsRootHandle(HVELDITEM item) { return item == 0 || item == TVI_ROOT; }
}  // namespace

HRESULT CVeldNode::InsertItem(const wchar_t* text, HVELDITEM parent, HVELDITEM after,
                              HVELDITEM* item) {
  if (!IsRootHandle(parent) && !m_treeItems.count(parent)) return E_INVALIDARG;
  // For a child this reference points into m_treeItems and is used after a new entry is added
  // there, so the container must keep references valid on insertion, as the standard maps do.
  std::vector<HVELDITEM>& siblings =
      IsRootHandle(parent) ? m_topItems : m_treeItems[parent].children;
  HVELDITEM handle = m_nextItem++;
  TreeItem entry;
  entry.parent = IsRootHandle(parent) ? 0 : parent;
  entry.text = text ? text : L"";
  m_treeItems[handle] = entry;
  // Appending (the usual case) needs no search among the siblings.
  auto at = after == TVI_LAST ? siblings.end() : std::find(siblings.begin(), siblings.end(), after);
  // The item goes directly behind `after`: with siblings 5 and 6, inserting 7 after 5 gives 5, 7,
  // 6. An `after` that is not among the siblings appends.
  siblings.insert(at == siblings.end() ? siblings.end() : at + 1, handle);
  if (item) *item = handle;
  if (!m_updateDepth) Changed();
  return S_OK;
}

void CVeldNode::RemoveTreeItem(HVELDITEM item) {
  auto it = m_treeItems.find(item);
  if (it == m_treeItems.end()) return;
  // Copied because the recursion erases entries from the map while this loop runs. The item's
  // place in its parent's list is not touched here; DeleteItem removes it for the top of the
  // subtree, and the lists below vanish with their entries.
  std::vector<HVELDITEM> children = it->second.children;
  for (HVELDITEM c : children) RemoveTreeItem(c);
  if (m_selectedItem == item) m_selectedItem = 0;
  m_treeItems.erase(item);
}

HRESULT CVeldNode::DeleteItem(HVELDITEM item) {
  // A root handle, 0 or TVI_ROOT, empties the whole tree and succeeds even when there is nothing
  // in it.
  if (IsRootHandle(item)) {
    m_treeItems.clear();
    m_topItems.clear();
    m_selectedItem = 0;
  } else {
    auto it = m_treeItems.find(item);
    if (it == m_treeItems.end()) return E_INVALIDARG;
    std::vector<HVELDITEM>& siblings =
        it->second.parent ? m_treeItems[it->second.parent].children : m_topItems;
    // A handle left in the list would make VisibleTreeItems look up a missing item with
    // operator[], which would create an empty entry and show a blank row.
    siblings.erase(std::remove(siblings.begin(), siblings.end(), item), siblings.end());
    RemoveTreeItem(item);
  }
  if (!m_updateDepth) Changed();
  return S_OK;
}

HVELDITEM CVeldNode::GetRootItem() { return m_topItems.empty() ? 0 : m_topItems.front(); }

HVELDITEM CVeldNode::GetChildItem(HVELDITEM item) {
  if (IsRootHandle(item)) return GetRootItem();
  auto it = m_treeItems.find(item);
  return it == m_treeItems.end() || it->second.children.empty() ? 0 : it->second.children.front();
}

HVELDITEM CVeldNode::GetNextSiblingItem(HVELDITEM item) {
  auto it = m_treeItems.find(item);
  if (it == m_treeItems.end()) return 0;
  const std::vector<HVELDITEM>& siblings =
      it->second.parent ? m_treeItems[it->second.parent].children : m_topItems;
  // A walk over the siblings asks for the one after the last answer: that place is tried first,
  // so a walk costs one step an item instead of a search.
  size_t index = m_siblingHint;
  // The hint is only a guess, shared by all sibling lists, so it is checked before use; a stale
  // one costs a search, not a wrong answer. With siblings 5, 6, 7, asking after 5 returns 6 and
  // stores index 1, where the next call finds 6 at once.
  if (index >= siblings.size() || siblings[index] != item) {
    auto at = std::find(siblings.begin(), siblings.end(), item);
    if (at == siblings.end()) return 0;
    index = static_cast<size_t>(at - siblings.begin());
  }
  if (index + 1 >= siblings.size()) return 0;
  m_siblingHint = index + 1;
  return siblings[index + 1];
}

HVELDITEM CVeldNode::GetParentItem(HVELDITEM item) {
  auto it = m_treeItems.find(item);
  // 0 means either an unknown item or one at the top level.
  return it == m_treeItems.end() ? 0 : it->second.parent;
}

HRESULT CVeldNode::SetItemText(HVELDITEM item, const wchar_t* text) {
  auto it = m_treeItems.find(item);
  if (it == m_treeItems.end()) return E_INVALIDARG;
  it->second.text = text ? text : L"";
  if (!m_updateDepth) Changed();
  return S_OK;
}

HRESULT CVeldNode::GetItemText(HVELDITEM item, BSTR* text) {
  auto it = m_treeItems.find(item);
  if (it == m_treeItems.end()) return E_INVALIDARG;
  return PutText(it->second.text, text);
}

std::wstring CVeldNode::ItemImage(HVELDITEM item) const {
  auto it = m_treeItems.find(item);
  return it == m_treeItems.end() ? std::wstring() : it->second.image;
}

HRESULT CVeldNode::SetItemImage(HVELDITEM item, const wchar_t* reference) {
  auto it = m_treeItems.find(item);
  if (it == m_treeItems.end()) return E_INVALIDARG;
  it->second.image = reference ? reference : L"";
  if (!m_updateDepth) Changed();
  return S_OK;
}

HRESULT CVeldNode::SetItemState(HVELDITEM item, UINT state, UINT mask) {
  auto it = m_treeItems.find(item);
  if (it == m_treeItems.end()) return E_INVALIDARG;
  // Only bits in the mask change: old bits 0110 with mask 0011 and state 0001 become 0101.
  it->second.state = (it->second.state & ~mask) | (state & mask);
  HVELDITEM before = m_selectedItem;
  if (mask & TVIS_SELECTED) {
    if (state & TVIS_SELECTED) {
      // One item is selected at a time, so the previous one loses its bit. The count check keeps
      // operator[] from creating an entry for a handle no longer in the map.
      if (m_selectedItem && m_selectedItem != item && m_treeItems.count(m_selectedItem))
        m_treeItems[m_selectedItem].state &= ~TVIS_SELECTED;
      m_selectedItem = item;
    } else if (m_selectedItem == item) {
      m_selectedItem = 0;
    }
  }
  if (!m_updateDepth) Changed();
  // Selecting the selected item again fires nothing. The event comes last, so handlers see the
  // finished state, and an open update bracket does not hold it back.
  if (before != m_selectedItem) {
    CZentComPtr<IZentData> data;
    data.Attach(Util::Data::CreateZentData());
    data->PutInt64(L"dwItemNew", static_cast<int64_t>(m_selectedItem));
    data->PutInt64(L"dwItemOld", static_cast<int64_t>(before));
    FireEvent(VeldEvent::kTreeSelectionChanged, data);
  }
  return S_OK;
}

HRESULT CVeldNode::UserClickTree(POINT point) {
  if (m_kind != Kind::kTree || m_destroyed || !IsVisible() || !m_enabled) return S_FALSE;
  // Handlers of the two events may drop their references to this node; this one keeps it alive
  // until the method returns.
  CZentComPtr<IUnknown> keep(Identity());
  HVELDITEM item = HitTest(point);
  // The selection event therefore comes before the click event. A click that hits no item leaves
  // the selection as it is and still fires the click, with dwItem 0.
  if (item) SelectItem(item);
  CZentComPtr<IZentData> data;
  data.Attach(Util::Data::CreateZentData());
  data->PutInt64(L"dwItem", static_cast<int64_t>(item));
  return FireEvent(VeldEvent::kTreeClick, data);
}

UINT CVeldNode::GetItemState(HVELDITEM item, UINT mask) {
  auto it = m_treeItems.find(item);
  return it == m_treeItems.end() ? 0 : it->second.state & mask;
}

HRESULT CVeldNode::SetItemData(HVELDITEM item, IZentData* data) {
  auto it = m_treeItems.find(item);
  if (it == m_treeItems.end()) return E_INVALIDARG;
  it->second.data = data;
  return S_OK;
}

HRESULT CVeldNode::GetItemData(HVELDITEM item, IZentData** data) {
  if (!data) return E_POINTER;
  *data = nullptr;
  auto it = m_treeItems.find(item);
  if (it == m_treeItems.end()) return E_INVALIDARG;
  // S_FALSE tells a known item without data from an unknown one; *data is null in both cases.
  if (!it->second.data) return S_FALSE;
  return it->second.data.CopyTo(data);
}

HRESULT CVeldNode::SetIndent(LONG indent) {
  if (indent < 0 || indent > kMaxCoordinate) return E_INVALIDARG;
  m_indent = indent;
  if (!m_updateDepth) Changed();
  return S_OK;
}

HRESULT CVeldNode::Expand(HVELDITEM item, BOOL expand) {
  // The mask holds only the expanded bit, so selection and other state stay as they are and no
  // selection event can fire.
  return SetItemState(item, expand ? TVIS_EXPANDED : 0, TVIS_EXPANDED);
}

HRESULT CVeldNode::SelectItem(HVELDITEM item) {
  // Handle 0 means no selection: the current item is deselected, and if there is none the call
  // succeeds without an event or a redraw request.
  if (item == 0) {
    if (m_selectedItem) return SetItemState(m_selectedItem, 0, TVIS_SELECTED);
    return S_OK;
  }
  return SetItemState(item, TVIS_SELECTED, TVIS_SELECTED);
}

void CVeldNode::VisibleTreeItems(std::vector<std::pair<HVELDITEM, int>>* items) {
  items->clear();
  std::vector<std::pair<HVELDITEM, int>> stack;
  // Pushed in reverse so that the first item is popped first. If item 1 is expanded with children
  // 2 and 3, and 4 follows it, the rows with their depths are (1,0), (2,1), (3,1), (4,0).
  for (auto it = m_topItems.rbegin(); it != m_topItems.rend(); ++it) stack.emplace_back(*it, 0);
  while (!stack.empty()) {
    auto top = stack.back();
    stack.pop_back();
    items->push_back(top);
    const TreeItem& entry = m_treeItems[top.first];
    // Skipping the children hides the whole subtree, even where items deeper down have their own
    // expanded bit set.
    if (!(entry.state & TVIS_EXPANDED)) continue;
    for (auto it = entry.children.rbegin(); it != entry.children.rend(); ++it)
      stack.emplace_back(*it, top.second + 1);
  }
}

HVELDITEM CVeldNode::HitTest(POINT point) {
  if (point.y < 0 || point.x < 0 || point.x >= m_rect.right - m_rect.left) return 0;
  std::vector<std::pair<HVELDITEM, int>> rows;
  VisibleTreeItems(&rows);
  // With a row height of 20, y = 45 falls in row 2. The height must not be 0.
  size_t row = static_cast<size_t>(point.y / m_itemHeight);
  // The indent before an item is not part of it: at depth 2 with an indent of 16, x below 32 hits
  // nothing.
  if (row >= rows.size() || point.x < static_cast<int64_t>(rows[row].second) * m_indent) return 0;
  return rows[row].first;
}

HRESULT CVeldNode::GetItemRect(HVELDITEM item, RECT* rect) {
  if (!rect) return E_POINTER;
  std::vector<std::pair<HVELDITEM, int>> rows;
  VisibleTreeItems(&rows);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].first != item) continue;
    // The inverse of HitTest's division: row 3 at height 20 spans 60 to 80. The products are
    // formed in 64 bits and clamped, so a very long tree does not overflow.
    LONG top = ClampCoordinate(static_cast<int64_t>(i) * m_itemHeight);
    LONG left = ClampCoordinate(static_cast<int64_t>(rows[i].second) * m_indent);
    *rect = RECT{left, top, m_rect.right - m_rect.left,
                 ClampCoordinate(static_cast<int64_t>(top) + m_itemHeight)};
    return S_OK;
  }
  return S_FALSE;  // unknown or under a collapsed parent
}

HRESULT CVeldNode::BeginUpdate() {
  ++m_updateDepth;
  return S_OK;
}

HRESULT CVeldNode::EndUpdate() {
  // An EndUpdate without its BeginUpdate is ignored, which keeps the depth from dropping below 0.
  if (m_updateDepth == 0) return S_FALSE;
  if (--m_updateDepth > 0) return S_OK;
  // Only the outermost call gets here. A list view's pending refill runs before Changed, so the
  // change is reported with the rows already refreshed.
  if (m_kind == Kind::kListView && m_refillPending) {
    m_refillPending = false;
    ListRefresh(true);
  }
  Changed();
  return S_OK;
}

}  // namespace veld
