// Tri-state check bookkeeping of a folder tree.
#include "TavlenFrontend/CommonCtrls/DiskTreeCtrl/TreeViewSelectHelper.h"

namespace VurUrar {
namespace GUI {

TreeNodeState CTreeViewSelectHelperV2::GetNodeState(HVELDITEM item) const {
  auto it = m_states.find(item);
  return it == m_states.end() ? TreeNodeState() : it->second;
}

void CTreeViewSelectHelperV2::QueueInheritCheck(HVELDITEM item) { m_queue.push_back(item); }

std::vector<HVELDITEM> CTreeViewSelectHelperV2::Children(HVELDITEM item) const {
  std::vector<HVELDITEM> children;
  for (HVELDITEM c = m_tree->GetChildItem(item); c; c = m_tree->GetNextSiblingItem(c))
    children.push_back(c);
  return children;
}

void CTreeViewSelectHelperV2::CheckSubtree(HVELDITEM item) {
  std::vector<HVELDITEM> children = Children(item);
  for (HVELDITEM c : children) CheckSubtree(c);
  TreeNodeState& s = m_states[item];
  s.childCount = static_cast<int>(children.size());
  s.checkedCount = s.childCount;
  s.partCount = 0;
  s.state = 1;
}

void CTreeViewSelectHelperV2::ForgetSubtree(HVELDITEM item) {
  for (HVELDITEM c : Children(item)) ForgetSubtree(c);
  m_states.erase(item);
}

void CTreeViewSelectHelperV2::RecomputeAncestors(HVELDITEM item) {
  for (HVELDITEM parent = m_tree->GetParentItem(item); parent;
       parent = m_tree->GetParentItem(parent)) {
    TreeNodeState s;
    for (HVELDITEM c : Children(parent)) {
      ++s.childCount;
      int state = GetNodeState(c).state;
      if (state == 1) ++s.checkedCount;
      if (state == 2) ++s.partCount;
    }
    if (s.checkedCount == 0 && s.partCount == 0) {
      m_states.erase(parent);
      continue;
    }
    s.state = s.checkedCount == s.childCount && s.partCount == 0 ? 1 : 2;
    m_states[parent] = s;
  }
}

void CTreeViewSelectHelperV2::ApplyPendingChecks() {
  m_tree->BeginUpdate();
  m_states.clear();
  for (HVELDITEM item : m_queue) {
    CheckSubtree(item);
    RecomputeAncestors(item);
  }
  m_tree->EndUpdate();
}

void CTreeViewSelectHelperV2::OnCheckClick(HVELDITEM item) {
  m_tree->BeginUpdate();
  if (GetNodeState(item).state == 1) {
    ForgetSubtree(item);
  } else {
    CheckSubtree(item);
  }
  RecomputeAncestors(item);
  m_tree->EndUpdate();
}

}  // namespace GUI
}  // namespace VurUrar
