#pragma once
// The check states of a folder tree: tri-state check boxes (0 unchecked, 1 checked, 2 partly
// checked) kept per item with the counts of its children, checked children and partly checked
// children, and the answers the selective-sync window asks of them: the selection without
// redundancy (GetAllItems), the top-most checked items (GetCheckedItems), the top-most
// unchecked items (GetUncheckedItems) and the tree of checked and partial nodes with their
// records (BuildCheckedTree).
//
//   helper->ToggleCheck(item);                 // a click on the item's check box
//   helper->QueueCheck(child);                 // a freshly listed child of a checked folder
//   helper->ApplyQueuedChecks();               // once the last listing is in
//
// Only items with a record are checked or partly checked; an item without one is unchecked.
// Items are never validated: the tree resets the helper before it deletes the items it holds.
// Updates are bracketed by the tree's BeginUpdate/EndUpdate, so the tree redraws once.
// UI thread only.
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/stores/TreeNodeInfo.h"
#include "platform/veld/VeldInterfaces.h"

namespace VurUrar {
namespace GUI {

struct TreeNodeState {
  int childCount = 0;
  int checkedCount = 0;
  int partCount = 0;
  int state = 0;  // 0 unchecked, 1 checked, 2 partly checked
};
typedef TreeNodeState NodeCheckState;

// One node of BuildCheckedTree's answer: the node's record, its children in tree order and a
// plain pointer to its parent (the parent owns its children, never the other way round).
struct TREENODEINFO_NODE {
  std::shared_ptr<tag_TreeNodeInfo> info;
  std::vector<std::shared_ptr<TREENODEINFO_NODE>> children;
  TREENODEINFO_NODE* parent = nullptr;
};
typedef std::shared_ptr<TREENODEINFO_NODE> TreeNodePtr;

class TAVLEN_FRONTEND_EXPORT CTreeViewSelectHelperV2 {
 public:
  // The tree is not counted: the tree owns the helper.
  explicit CTreeViewSelectHelperV2(IVeldTreeCtrl* tree) : m_tree(tree) {}

  void Clear();
  // A click on the item's check box: a checked item is unchecked, any other is checked with
  // everything below it.  Returns the checked items afterwards.
  const std::set<HVELDITEM>& ToggleCheck(HVELDITEM item);
  void CheckSubtree(HVELDITEM item);
  void MarkChecked(HVELDITEM item);
  void UpdateAncestorsAfterCheck(HVELDITEM item);
  void Uncheck(HVELDITEM item);
  void RemoveSubtree(HVELDITEM item);
  void UpdateAncestorsAfterUncheck(HVELDITEM item);
  static void RecomputeState(TreeNodeState& state);
  int CountChildren(HVELDITEM item) const;
  int CountCheckedChildren(HVELDITEM item) const;
  int CountPartialChildren(HVELDITEM item) const;

  int GetCheckState(HVELDITEM item) const { return GetNodeState(item).state; }
  TreeNodeState GetNodeState(HVELDITEM item) const;

  void QueueCheck(HVELDITEM item) { m_roots.insert(item); }
  bool IsInItemSet(HVELDITEM item) const { return m_roots.count(item) != 0; }
  // Checks every queued item again from an empty map (the tree re-applies its queue).
  void ApplyQueuedChecks();

  const std::set<HVELDITEM>& GetAllItems();
  const std::set<HVELDITEM>& GetCheckedItems();
  const std::set<HVELDITEM>& GetUncheckedItems();
  TreeNodePtr BuildCheckedTree();
  // Fills a record from an item's data bag ("TreeNodeName", "TreeNodePath"...).
  static void ReadNodeInfo(IZentData* data, tag_TreeNodeInfo& info);

  // The names the tree control used before.
  void QueueInheritCheck(HVELDITEM item) { QueueCheck(item); }
  void ApplyPendingChecks() { ApplyQueuedChecks(); }
  void OnCheckClick(HVELDITEM item) { ToggleCheck(item); }

 private:
  std::vector<HVELDITEM> Children(HVELDITEM item) const;
  int CountChildrenIn(HVELDITEM item, int state) const;
  // A single item left that is the parent of the tree's first item stands for its children.
  bool ReplaceLoneParentOfFirst(std::set<HVELDITEM>& set);
  void CollectUncheckedChildren(HVELDITEM item);
  void AddCheckedChildren(HVELDITEM item, const TreeNodePtr& node);
  void ReadItem(HVELDITEM item, tag_TreeNodeInfo& info) const;

  IVeldTreeCtrl* m_tree;
  std::map<HVELDITEM, TreeNodeState> m_states;
  std::set<HVELDITEM> m_roots;
  std::set<HVELDITEM> m_unchecked;
};

}  // namespace GUI
}  // namespace VurUrar
