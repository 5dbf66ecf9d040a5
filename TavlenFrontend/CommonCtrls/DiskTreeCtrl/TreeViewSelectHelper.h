#pragma once
// The check states of a folder tree: tri-state check boxes (0 unchecked, 1 checked, 2 partly
// checked) kept per item with the counts of checked and partly checked children, and a queue of
// items that take the checked state when children are loaded below a checked folder.
//
// Only items with a record are checked or partly checked; an item without one is unchecked.
// Updates are bracketed by the tree's BeginUpdate/EndUpdate, so the tree redraws once.
#include <map>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "platform/veld/VeldInterfaces.h"

namespace VurUrar {
namespace GUI {

struct TreeNodeState {
  int childCount = 0;
  int checkedCount = 0;
  int partCount = 0;
  int state = 0;  // 0 unchecked, 1 checked, 2 partly checked
};

class TAVLEN_FRONTEND_EXPORT CTreeViewSelectHelperV2 {
 public:
  // The tree is not counted: the tree owns the helper.
  explicit CTreeViewSelectHelperV2(IVeldTreeCtrl* tree) : m_tree(tree) {}
  TreeNodeState GetNodeState(HVELDITEM item) const;
  void QueueInheritCheck(HVELDITEM item);
  void ApplyPendingChecks();
  void OnCheckClick(HVELDITEM item);

 private:
  std::vector<HVELDITEM> Children(HVELDITEM item) const;
  void CheckSubtree(HVELDITEM item);
  void ForgetSubtree(HVELDITEM item);
  void RecomputeAncestors(HVELDITEM item);

  IVeldTreeCtrl* m_tree;
  std::map<HVELDITEM, TreeNodeState> m_states;
  std::vector<HVELDITEM> m_queue;
};

}  // namespace GUI
}  // namespace VurUrar
