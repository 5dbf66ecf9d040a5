#pragma once
// The transfer list's parts as classes of the library's object map, so that a layout may place
// them by class id: the list, a row and the two group headers.  Each is a toolkit element that,
// once the layout placed it, builds its part inside itself (the part's own layout and handlers).
//
//   IClassFactory* factory = CreateListViewFactory();   // the object map's row for CListView
//
// UI thread only, as the parts are.
#include "platform/com/unknown.h"

namespace VurUrar {
namespace GUI {

IClassFactory* CreateListViewItemFactory();
IClassFactory* CreateListViewCompleteHeaderFactory();
IClassFactory* CreateListViewFactory();
IClassFactory* CreateListViewErrorHeaderFactory();

}  // namespace GUI
}  // namespace VurUrar
