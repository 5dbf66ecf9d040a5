// Tri-state check bookkeeping of a folder tree.
#include "TavlenFrontend/CommonCtrls/DiskTreeCtrl/TreeViewSelectHelper.h"

#include "TavlenFrontend/helpers/TkLog.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace VurUrar {
namespace GUI {

// Keeps a check state with child counts for each marked tree item and works out from it which
// items are checked, unchecked or partly checked. An item without an entry counts as unchecked.
// Checking fills in the entries below an item and then recounts its ancestors; unchecking erases
// entries and recounts upwards. The query methods rebuild m_roots or m_unchecked and return a
// reference to it, so a result changes with the next query and must be copied to be kept.
void CTreeViewSelectHelperV2::Clear() {
  m_states.clear();
  m_roots.clear();
  m_unchecked.clear();
}

TreeNodeState CTreeViewSelectHelperV2::GetNodeState(HVELDITEM item) const {
  auto it = m_states.find(item);
  return it == m_states.end() ? TreeNodeState() : it->second;
}

std::vector<HVELDITEM> CTreeViewSelectHelperV2::Children(HVELDITEM item) const {
  std::vector<HVELDITEM> children;
  for (HVELDITEM c = m_tree->GetChildItem(item); c; c = m_tree->GetNextSiblingItem(c))
    children.push_back(c);
  return children;
}

// Children without an entry match no state, not even 0, so this is meaningful only for checked and
// partial children.
int CTreeViewSelectHelperV2::CountChildrenIn(HVELDITEM item, int state) const {
  int n = 0;
  for (HVELDITEM c = m_tree->GetChildItem(item); c; c = m_tree->GetNextSiblingItem(c)) {
    auto it = m_states.find(c);
    if (it != m_states.end() && it->second.state == state) ++n;
  }
  return n;
}

int CTreeViewSelectHelperV2::CountChildren(HVELDITEM item) const {
  return static_cast<int>(Children(item).size());
}
int CTreeViewSelectHelperV2::CountCheckedChildren(HVELDITEM item) const {
  return CountChildrenIn(item, 1);
}
int CTreeViewSelectHelperV2::CountPartialChildren(HVELDITEM item) const {
  return CountChildrenIn(item, 2);
}

void CTreeViewSelectHelperV2::RecomputeState(TreeNodeState& s) {
  // An item without children has nothing to derive from and keeps the state it was given.
  // Otherwise, with 5 children, 5 checked gives 1, 4 checked gives 2, a single partial one gives 2
  // and none gives 0.
  if (s.childCount == 0) return;
  if (s.checkedCount == 0 && s.partCount == 0)
    s.state = 0;
  else if (s.checkedCount == s.childCount && s.partCount == 0)
    s.state = 1;
  else
    s.state = 2;
}

// Marks everything below the item but not the item itself; callers add MarkChecked for that.
void CTreeViewSelectHelperV2::CheckSubtree(HVELDITEM item) {
  for (HVELDITEM c : Children(item)) {
    TreeNodeState& s = m_states[c];
    s.childCount = s.checkedCount = CountChildren(c);
    s.partCount = 0;
    s.state = 1;
    CheckSubtree(c);
  }
}

void CTreeViewSelectHelperV2::MarkChecked(HVELDITEM item) {
  TreeNodeState& s = m_states[item];
  s.childCount = s.checkedCount = CountChildren(item);
  s.partCount = 0;
  s.state = 1;
}

// Goes from the nearest parent upwards, since each level's counts are taken from the states just
// settled one level below. Ancestors without an entry get one.
void CTreeViewSelectHelperV2::UpdateAncestorsAfterCheck(HVELDITEM item) {
  for (HVELDITEM parent = m_tree->GetParentItem(item); parent;
       parent = m_tree->GetParentItem(parent)) {
    TreeNodeState& s = m_states[parent];
    s.childCount = CountChildren(parent);
    s.checkedCount = CountCheckedChildren(parent);
    s.partCount = CountPartialChildren(parent);
    RecomputeState(s);
  }
}

void CTreeViewSelectHelperV2::RemoveSubtree(HVELDITEM item) {
  for (HVELDITEM c : Children(item)) {
    m_states.erase(c);
    RemoveSubtree(c);
  }
}

void CTreeViewSelectHelperV2::UpdateAncestorsAfterUncheck(HVELDITEM item) {
  for (HVELDITEM parent = m_tree->GetParentItem(item); parent;
       parent = m_tree->GetParentItem(parent)) {
    auto it = m_states.find(parent);
    if (it == m_states.end()) return;
    TreeNodeState& s = it->second;
    s.checkedCount = CountCheckedChildren(parent);
    s.partCount = CountPartialChildren(parent);
    RecomputeState(s);
    // An ancestor with nothing checked below it loses its entry before the next level is counted.
    // If C is the only checked item in A > B > C, unchecking C removes B and then A.
    if (s.checkedCount == 0 && s.partCount == 0) m_states.erase(it);
  }
}

void CTreeViewSelectHelperV2::Uncheck(HVELDITEM item) {
  RemoveSubtree(item);
  // The item has to be gone before the ancestors are recounted, or it would still be counted as
  // checked.
  m_states.erase(item);
  UpdateAncestorsAfterUncheck(item);
}

// A partly checked item becomes fully checked, and only the next toggle clears it. The subtree is
// marked before the ancestors are updated.
const std::set<HVELDITEM>& CTreeViewSelectHelperV2::ToggleCheck(HVELDITEM item) {
  m_tree->BeginUpdate();
  auto it = m_states.find(item);
  const int state = it == m_states.end() ? 0 : it->second.state;
  if (state == 1) {
    Uncheck(item);
  } else if (state == 0 || state == 2) {
    CheckSubtree(item);
    if (item) MarkChecked(item);
    UpdateAncestorsAfterCheck(item);
  }
  m_tree->EndUpdate();
  return GetCheckedItems();
}

void CTreeViewSelectHelperV2::ApplyQueuedChecks() {
  m_tree->BeginUpdate();
  // Earlier states are discarded, so only the items in m_roots, with their subtrees and ancestors,
  // are marked afterwards.
  m_states.clear();
  const std::set<HVELDITEM> queued = m_roots;
  for (HVELDITEM item : queued) {
    CheckSubtree(item);
    MarkChecked(item);
    UpdateAncestorsAfterCheck(item);
  }
  m_tree->EndUpdate();
}

// If the set holds only the parent of the first tree item, its children are reported in its place.
// In other cases the set stays as it was and the result is false.
bool CTreeViewSelectHelperV2::ReplaceLoneParentOfFirst(std::set<HVELDITEM>& set) {
  if (set.size() != 1) return false;
  const HVELDITEM only = *set.begin();
  const HVELDITEM first = m_tree->GetRootItem();
  if (!first || m_tree->GetParentItem(first) != only) return false;
  set.clear();
  for (HVELDITEM c : Children(only)) set.insert(c);
  return true;
}

const std::set<HVELDITEM>& CTreeViewSelectHelperV2::GetCheckedItems() {
  std::set<HVELDITEM> checked;
  for (const auto& entry : m_states)
    if (entry.second.state == 1) checked.insert(entry.first);
  m_roots.clear();
  // Keeps only the topmost checked items: if A and its children B and C are checked the result is
  // A, but if A is partial with only B checked it is B.
  for (HVELDITEM item : checked)
    if (!checked.count(m_tree->GetParentItem(item))) m_roots.insert(item);
  ReplaceLoneParentOfFirst(m_roots);
  return m_roots;
}

const std::set<HVELDITEM>& CTreeViewSelectHelperV2::GetAllItems() {
  m_roots.clear();
  for (const auto& entry : m_states) {
    auto parent = m_states.find(m_tree->GetParentItem(entry.first));
    // Unlike GetCheckedItems this also keeps partial items: a partial A with a checked B gives
    // both A and B.
    if (parent == m_states.end() || parent->second.state != 1) m_roots.insert(entry.first);
  }
  if (m_roots.size() == 1 && !ReplaceLoneParentOfFirst(m_roots))
    Tavkit::FrontendLog(1, L"TreeViewSelectHelperV2", L"", L"走到这个逻辑一定是错误的。要小心了");
  return m_roots;
}

// Adds to m_unchecked without clearing it. An unchecked child stands for its whole subtree, so the
// search goes down only into checked or partial children.
void CTreeViewSelectHelperV2::CollectUncheckedChildren(HVELDITEM item) {
  for (HVELDITEM c : Children(item)) {
    auto it = m_states.find(c);
    if (it != m_states.end() && it->second.state != 0)
      CollectUncheckedChildren(c);
    else
      m_unchecked.insert(c);
  }
}

const std::set<HVELDITEM>& CTreeViewSelectHelperV2::GetUncheckedItems() {
  m_unchecked.clear();
  for (HVELDITEM f = m_tree->GetRootItem(); f; f = m_tree->GetNextSiblingItem(f)) {
    auto it = m_states.find(f);
    if (it == m_states.end() || it->second.state == 0) {
      m_unchecked.insert(f);
      // An unchecked first item ends the search at once, and its siblings are not looked at.
      if (f == m_tree->GetRootItem()) return m_unchecked;
    } else {
      CollectUncheckedChildren(f);
    }
  }
  return m_unchecked;
}

void CTreeViewSelectHelperV2::ReadNodeInfo(IZentData* data, tag_TreeNodeInfo& info) {
  if (!data) return;
  info.Name = data->GetStringOr(L"TreeNodeName").Std();
  info.Path = data->GetStringOr(L"TreeNodePath").Std();
  info.ParentPath = data->GetStringOr(L"TreeNodeParentPath").Std();
  int64_t id = 0;
  if (data->GetInt64(L"TreeNodeID", &id) == S_OK) info.ID = static_cast<uintptr_t>(id);
  // Passing the current value as the default leaves a field unchanged when the data lacks that
  // key.
  info.Type = data->GetIntOr(L"TreeNodeType", info.Type);
  info.ExpandType = data->GetIntOr(L"TreeNodeExpandType", info.ExpandType);
  info.CheckType = data->GetIntOr(L"TreeNodeCheckType", info.CheckType);
  info.HasChild = data->GetIntOr(L"TreeNodeHasChild", info.HasChild);
}

void CTreeViewSelectHelperV2::ReadItem(HVELDITEM item, tag_TreeNodeInfo& info) const {
  CZentComPtr<IZentData> data;
  m_tree->GetItemData(item, &data);
  ReadNodeInfo(data, info);
}

void CTreeViewSelectHelperV2::AddCheckedChildren(HVELDITEM item, const TreeNodePtr& node) {
  for (HVELDITEM c : Children(item)) {
    auto it = m_states.find(c);
    if (it == m_states.end() || it->second.state == 0) continue;
    auto child = std::make_shared<TREENODEINFO_NODE>();
    child->info = std::make_shared<tag_TreeNodeInfo>();
    ReadItem(c, *child->info);
    // Must follow ReadItem, which fills CheckType from the stored item data; the live state
    // replaces it here.
    child->info->CheckType = it->second.state;
    // A raw pointer back to the parent avoids a reference cycle, but it is valid only while the
    // parent node lives.
    child->parent = node.get();
    node->children.push_back(child);
    AddCheckedChildren(c, child);
  }
}

// Copies the first top-level item and its checked or partial descendants. Without a tree the
// result is null; an empty tree gives a root with default info. The root's CheckType comes from
// its item data, not from m_states.
TreeNodePtr CTreeViewSelectHelperV2::BuildCheckedTree() {
  if (!m_tree) return nullptr;
  const HVELDITEM first = m_tree->GetRootItem();
  auto root = std::make_shared<TREENODEINFO_NODE>();
  root->info = std::make_shared<tag_TreeNodeInfo>();
  if (first) {
    ReadItem(first, *root->info);
    AddCheckedChildren(first, root);
  }
  return root;
}

}  // namespace GUI
}  // namespace VurUrar
