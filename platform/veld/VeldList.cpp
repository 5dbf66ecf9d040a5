// Virtual lists: a window of row elements over a count of items.
//
// Only the rows that the list's height shows exist as children: scrolling moves rows that left
// the view to the spare pile and asks the fill handler to fill each row that came into view,
// so a list of a hundred thousand items costs a screenful of elements and fill calls.
#include <algorithm>

#include "platform/veld/VeldBackend.h"
#include "platform/veld/VeldLayout.h"
#include "platform/veld/VeldNode.h"

namespace veld {

HRESULT CVeldNode::SetStyleFlags(DWORD flags) {
  // Only stores the flags: the rows stay as built, and the backend hears of the change through
  // Changed.
  m_listStyle = flags;
  Changed();
  return S_OK;
}

// Rows built from the old template cannot be reused, so both the shown and the spare ones are
// destroyed before ListRefresh builds new ones. A null or empty template leaves the list without
// rows.
HRESULT CVeldNode::SetItemTemplate(const wchar_t* layout) {
  m_template = layout ? layout : L"";
  // Destroying a row takes it out of the tables: work on copies.
  std::vector<CVeldNode*> spares;
  spares.swap(m_spareRows);
  std::map<ULONG, CVeldNode*> rows;
  rows.swap(m_rows);
  for (CVeldNode* row : spares) row->Destroy();
  for (auto& r : rows) r.second->Destroy();
  if (m_kind == Kind::kListView) ListRefresh(true);
  return S_OK;
}

HRESULT CVeldNode::InsertColumn(ULONG index, const wchar_t* header, LONG width,
                                const wchar_t* rowTemplate) {
  if (index != 0 || width < 0) return E_INVALIDARG;  // lists here have one column
  m_attributes[L"header"] = header ? header : L"";
  m_attributes[L"columnwidth"] = std::to_wstring(width);
  return SetItemTemplate(rowTemplate);
}

HRESULT CVeldNode::SetHeaderVisible(BOOL visible) {
  m_attributes[L"headervisible"] = visible ? L"1" : L"0";
  return S_OK;
}

// Rows here share one height, so the smallest and largest sizes are only checked for order and the
// usual one is kept.
HRESULT CVeldNode::SetRowSizes(LONG smallest, LONG usual, LONG largest) {
  if (smallest <= 0 || usual < smallest || largest < usual) return E_INVALIDARG;
  return SetItemHeight(usual);
}

HRESULT CVeldNode::SetScrollBarStyle(const wchar_t* style) {
  m_attributes[L"scrollbarstyle"] = style ? style : L"";
  return S_OK;
}

HRESULT CVeldNode::SetItemHeight(LONG height) {
  if (height <= 0 || height > kMaxCoordinate) return E_INVALIDARG;
  m_itemHeight = height;
  if (m_kind == Kind::kListView) ListRefresh(true);
  Changed();
  return S_OK;
}

// Every row in view is filled again at once, as its content came from the handler before.
HRESULT CVeldNode::SetFillHandler(IVeldListFillHandler* handler) {
  m_fill = handler;
  ListRefresh(true);
  return S_OK;
}

// A shorter list may end above the current scroll position, so that is pulled back first. With 10
// items of 24 pixels and a height of 100, the largest scroll position is 240 - 100 = 140.
HRESULT CVeldNode::SetItemCount(ULONG count) {
  m_itemCount = count;
  LONG viewport = m_rect.bottom - m_rect.top;
  LONG most = std::max<LONG>(0, static_cast<LONG>(std::min<uint64_t>(
                                    static_cast<uint64_t>(count) * m_itemHeight, 0x7FFFFFFF)) -
                                    viewport);
  m_scroll = std::min(m_scroll, most);
  ListRefresh(true);
  return S_OK;
}

// An item out of view gives S_FALSE and needs no work: ListRefresh fills its row when it scrolls
// in.
HRESULT CVeldNode::RedrawItem(ULONG index) {
  auto it = m_rows.find(index);
  if (it == m_rows.end()) return S_FALSE;
  ++m_fillCount;
  if (m_fill) m_fill->OnFillItem(index, it->second->Element());
  it->second->Changed();
  return S_OK;
}

// Walks up from a node deep inside a row to the direct child of this list. Null when the node is
// null or lies outside the list.
CVeldNode* CVeldNode::ListRowOf(CVeldNode* node) {
  for (CVeldNode* n = node; n; n = n->m_parent) {
    if (n->m_parent == this) return n;
  }
  return nullptr;
}

HRESULT CVeldNode::GetItemIndex(IVeldElement* element, ULONG* index) {
  if (!index) return E_POINTER;
  CVeldNode* row = ListRowOf(NodeOf(element));
  // Only rows in view have an index; a spare row or an element from elsewhere matches nothing.
  for (auto& r : m_rows) {
    if (r.second == row) {
      *index = r.first;
      return S_OK;
    }
  }
  return E_INVALIDARG;
}

HRESULT CVeldNode::HitTestItem(POINT point, ULONG* index) {
  if (!index) return E_POINTER;
  if (point.x < 0 || point.y < 0 || point.x >= m_rect.right - m_rect.left ||
      point.y >= m_rect.bottom - m_rect.top)
    return S_FALSE;
  // The point is relative to the list, so the scroll offset is added in 64 bits. At scroll 50 with
  // 24 pixel rows, y 30 gives 80 / 24, which is item 3.
  int64_t at = (static_cast<int64_t>(m_scroll) + point.y) / m_itemHeight;
  if (at >= m_itemCount) return S_FALSE;
  *index = static_cast<ULONG>(at);
  return S_OK;
}

HRESULT CVeldNode::GetItemElement(ULONG index, IVeldElement** row) {
  if (!row) return E_POINTER;
  *row = nullptr;
  auto it = m_rows.find(index);
  if (it == m_rows.end()) return S_FALSE;
  return it->second->Identity()->QueryInterface(__uuidof(IVeldElement),
                                                reinterpret_cast<void**>(row));
}

// Clamps to the range from 0 to the last full view; S_FALSE means that the clamped position is the
// present one and nothing was refreshed.
HRESULT CVeldNode::SetScrollPos(LONG pixels) {
  LONG viewport = m_rect.bottom - m_rect.top;
  int64_t total = static_cast<int64_t>(m_itemCount) * m_itemHeight;
  LONG most =
      static_cast<LONG>(std::max<int64_t>(0, std::min<int64_t>(total - viewport, 0x7FFFFFFF)));
  LONG next = std::min(std::max<LONG>(pixels, 0), most);
  if (next == m_scroll) return S_FALSE;
  m_scroll = next;
  ListRefresh(false);
  return S_OK;
}

// Scrolls as little as needed: an item above the view goes to its top edge, one below to its
// bottom edge. Item 10 of 24 pixel rows in a view of 100 ends at 264, so the list scrolls to 164.
HRESULT CVeldNode::EnsureVisible(ULONG index) {
  if (index >= m_itemCount) return E_INVALIDARG;
  LONG viewport = m_rect.bottom - m_rect.top;
  int64_t top = static_cast<int64_t>(index) * m_itemHeight;
  if (top < m_scroll) return SetScrollPos(static_cast<LONG>(top));
  if (top + m_itemHeight > static_cast<int64_t>(m_scroll) + viewport)
    return SetScrollPos(static_cast<LONG>(top + m_itemHeight - viewport));
  return S_FALSE;
}

HRESULT CVeldNode::GetVisibleRange(ULONG* first, ULONG* count) {
  if (!first || !count) return E_POINTER;
  *first = m_rows.empty() ? 0 : m_rows.begin()->first;
  *count = static_cast<ULONG>(m_rows.size());
  return S_OK;
}

// Rows for the items in view: kept ones move, new ones are taken from the spares or built
// from the template and filled.  refill: every row in view is filled again.
void CVeldNode::ListRefresh(bool refill) {
  if (m_kind != Kind::kListView || m_destroyed) return;
  // While an update is open even a plain scroll is recorded as a full refill.
  if (m_updateDepth > 0) {  // EndUpdate builds and fills what is in view then
    m_refillPending = true;
    return;
  }
  LONG viewport = m_rect.bottom - m_rect.top;
  // The range is first up to but not including last, with partly visible rows counted. Scroll 50,
  // height 100 and rows of 24 give first 2 and end (50 + 100 + 23) / 24 = 7, so items 2 to 6 are
  // shown.
  ULONG first = static_cast<ULONG>(m_scroll / m_itemHeight);
  uint64_t end = viewport <= 0 ? first
                               : (static_cast<uint64_t>(m_scroll) + viewport + m_itemHeight - 1) /
                                     m_itemHeight;
  ULONG last = static_cast<ULONG>(std::min<uint64_t>(end, m_itemCount));
  if (m_template.empty()) last = first;
  // Rows that left the view go to the spares before any new row is needed, so that the loop below
  // can reuse them.
  for (auto it = m_rows.begin(); it != m_rows.end();) {
    if (it->first < first || it->first >= last) {
      it->second->m_hidden = TRUE;
      m_spareRows.push_back(it->second);
      it = m_rows.erase(it);
    } else {
      ++it;
    }
  }
  LONG width = m_rect.right - m_rect.left;
  for (ULONG i = first; i < last; ++i) {
    auto found = m_rows.find(i);
    CVeldNode* row = found == m_rows.end() ? nullptr : found->second;
    // A spare row still shows its former item, so it is filled even when no refill was asked for.
    bool fill = refill || !row;
    if (!row && !m_spareRows.empty()) {
      row = m_spareRows.back();
      m_spareRows.pop_back();
    }
    if (!row) {
      CZentComPtr<IVeldElement> built;
      // A full reference names its own file; any other template is a tree of the file that this
      // list's layout came from.
      HRESULT hr = m_template.compare(0, 13, L"platformxtml:") == 0
                       ? BuildLayout(m_template, &built)
                       : BuildLayoutTree(m_layoutFile, m_template, &built);
      // The next rows would use the same template, so the loop gives up instead of trying it for
      // each one.
      if (FAILED(hr) || !built) break;
      row = NodeOf(built);
      AddChild(built);
    }
    LONG top = ClampCoordinate(static_cast<int64_t>(i) * m_itemHeight - m_scroll);
    row->m_rect = RECT{0, top, width, top + m_itemHeight};
    // Marked as fixed so that AutoSize does not shrink the row to its content.
    row->m_explicitWidth = row->m_explicitHeight = true;
    row->m_hidden = FALSE;
    m_rows[i] = row;
    if (fill) {
      ++m_fillCount;
      if (m_fill) m_fill->OnFillItem(i, row->Element());
    }
    // The handler may have changed texts, and the row may have a new width, so its inside is laid
    // out last.
    row->LayoutChildren();
  }
  Changed();
}

}  // namespace veld
