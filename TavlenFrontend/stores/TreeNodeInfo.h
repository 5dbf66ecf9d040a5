#pragma once
// tag_TreeNodeInfo: one node of the selective-sync trees, as the trees pass it and as a row of
// the selection table (ServerFilterPathDB) stores it.
//
// Paths of nodes are cloud paths joined by backslashes: Path is Name when ParentPath is empty,
// else ParentPath + "\" + Name.  The cloud root is named "Tavlen" (its path is empty); the
// pseudo-node that stands for the files of a folder has type 1 and the name "*".
#include <cstdint>
#include <string>
#include <vector>

namespace VurUrar {
namespace GUI {

enum TreeNodeType { kTreeNodeFolder = 0, kTreeNodeFiles = 1 };
enum TreeNodeCheckType { kTreeNodeUnchecked = 0, kTreeNodeChecked = 1, kTreeNodePartly = 2 };

struct tag_TreeNodeInfo {
  std::wstring Name = L"*";
  std::wstring ParentPath;
  std::wstring Path;
  std::vector<std::wstring> ChildNames;
  uintptr_t ID = 0;  // the tree item that shows the node (HVELDITEM)
  int ExpandType = 1;
  int CheckType = kTreeNodeUnchecked;
  int Type = kTreeNodeFolder;
  int HasChild = 1;
};

}  // namespace GUI
}  // namespace VurUrar
