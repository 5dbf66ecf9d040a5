// The list's parts as toolkit elements made by class id.
#include "TavlenFrontend/mainwnd/ListViewClasses.h"

#include <memory>

#include "TavlenFrontend/mainwnd/ListView.h"
#include "TavlenFrontend/mainwnd/ListViewItem.h"
#include "platform/com/object.h"
#include "platform/veld/VeldCustom.h"

namespace VurUrar {
namespace GUI {

namespace {

// An element that holds one part; the part is built inside the element when the layout
// placed it, and goes with the element.
template <class Part>
class CListPartElement : public veld::TVeldCustomControl<CListPartElement<Part>, IVeldControl> {
  typedef veld::TVeldCustomControl<CListPartElement<Part>, IVeldControl> Base;

 public:
  explicit CListPartElement(IUnknown* outer) : Base(outer) {}

  HRESULT OnCreate() override {
    if (m_part) return S_OK;
    std::shared_ptr<Part> part = std::make_shared<Part>();
    const HRESULT hr = part->OnCreate(static_cast<IVeldControl*>(this));
    if (FAILED(hr)) return hr;
    m_part = std::move(part);
    return S_OK;
  }
  HRESULT OnDestroy() override {
    m_part.reset();
    return S_OK;
  }

 private:
  std::shared_ptr<Part> m_part;
};

template <class Part>
IClassFactory* FactoryOf() {
  return new com::TClassFactory<CListPartElement<Part>, true>();
}

}  // namespace

IClassFactory* CreateListViewItemFactory() { return FactoryOf<CListViewItem>(); }
IClassFactory* CreateListViewCompleteHeaderFactory() {
  return FactoryOf<CListViewCompleteHeader>();
}
IClassFactory* CreateListViewFactory() { return FactoryOf<CListView>(); }
IClassFactory* CreateListViewErrorHeaderFactory() { return FactoryOf<CListViewErrorHeader>(); }

}  // namespace GUI
}  // namespace VurUrar
