/*
 * Wraps a standard element in a COM object so that a class can change part of its behaviour and
 * inherit the rest. The base constructor creates the inner node and ties it to the new object by
 * identity, message hook and measure function; the destructor undoes these ties before it lets the
 * node go. Calls from outside reach the wrapper's virtual methods, which pass them to the node,
 * while messages and size questions come back from the node to Derived. Further layers add the
 * forwarding for the kind interfaces, chosen at compile time from the bases of IOwn. The public
 * templates at the end combine these parts for elements, controls, frames and windows.
 */
#pragma once
// Custom controls: COM classes that extend a standard element.
//
//   struct IMyBadge : IVeldControl { virtual HRESULT SetCount(int n) = 0; };
//   class CMyBadge : public TVeldCustomControl<CMyBadge, IMyBadge> {
//    public:
//     explicit CMyBadge(IUnknown* outer) : TVeldCustomControl(outer) {}
//     HRESULT OnCreate() override;                  // the layout placed it
//     HRESULT SetCount(int n) override;
//     LRESULT OnVeldMessage(IVeldElement*, UINT msg, WPARAM, LPARAM, BOOL& handled);  // optional
//   };
//   com::RegisterClassFactory(CLSID_MyBadge, new com::TClassFactory<CMyBadge>);   // or a module
//
// The template creates the inner standard element by class id (InnerId) and forwards to it
// every element operation the class does not override; interfaces the class does not list
// (the supporters, the inner kind's interface) are answered by the inner element.  The inner
// element's identity is the custom object, so lookups by name, events' senders and a parent's
// reference all see the custom object.  Messages reach OnVeldMessage before any other handler.
#include <type_traits>

#include "platform/com/object.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldUtil.h"

namespace veld {

// Derived is the class being defined, passed to its own base so that OnCalcSize and OnVeldMessage
// can be reached by static_cast without being virtual. InnerId is a function and not a value, so
// the class id is asked for when an object is constructed.
template <class Derived, class IOwn, const CLSID& (*InnerId)()>
class TVeldCustomBase : public com::TComObject<Derived, IOwn> {
  typedef com::TComObject<Derived, IOwn> Base;

 public:
  // The two pointers have default initializers and are declared before m_hook, so they are null
  // before the body runs. Derived's members are constructed only after this constructor returns,
  // yet the hook and the measure function both cast to Derived, so nothing may send the node a
  // message or measure it before construction is over.
  explicit TVeldCustomBase(IUnknown* outer) : Base(outer), m_hook(this) {
    // The reference received here is a raw pointer that the destructor must release. It is
    // requested as IUnknown because QueryExtra later uses it to answer for interfaces that this
    // class does not list.
    Util::Veld::CreateObject(InnerId(), IID_IUnknown, reinterpret_cast<void**>(&m_innerUnknown));
    // No reference is taken for m_node; it stays valid because m_innerUnknown is held for the
    // whole life of this object.
    m_node = NodeOf(m_innerUnknown);
    if (m_node) {  // from here on the node's count is this object's
      // The controlling unknown is used instead of this, so that when the custom object is itself
      // aggregated, the node is identified with the outermost object.
      m_node->SetIdentity(this->ControllingUnknown());
      m_node->AddMessageHandler(&m_hook);
      // The lambda holds a plain pointer to this object, which is why the destructor resets the
      // measure. The cast makes the call find Derived's OnCalcSize if it declares one, and
      // otherwise the version below, which asks the node for its own size.
      m_node->SetMeasure(
          [this](SIZE* size) { return static_cast<Derived*>(this)->OnCalcSize(size); });
    }
  }
  // Derived's part is already destroyed when this body runs, so the steps go from cutting the ways
  // back into Derived, through destroying the node, to giving up the reference.
  ~TVeldCustomBase() override {
    if (m_node) {
      // The hook goes first because Destroy may still send messages, and OnMessage would cast to a
      // Derived that no longer exists. The measure function is dropped next for the same reason.
      m_node->RemoveMessageHandler(&m_hook);
      m_node->SetMeasure(nullptr);
      // The identity is cleared before Destroy so that the teardown does not name an object that
      // is already inside its destructor.
      m_node->SetIdentity(nullptr);
      m_node->Destroy();
    }
    // This must stay last, since it can free the node that the block above still uses. It stands
    // outside that block so that the reference is given back even when NodeOf found no node.
    if (m_innerUnknown) m_innerUnknown->Release();  // the node's own creation count
  }

  // The inner standard element (no reference added).
  CVeldNode* Inner() const { return m_node; }
  // The size of the content, asked when the element has no fixed size (IVeldCalcSizeSupporter
  // and the layout both come here); the inner element's measure unless Derived has its own.
  HRESULT OnCalcSize(SIZE* size) { return m_node->CalcOwnSize(size); }
  // Messages of the inner element before anyone else; handled = TRUE stops them.
  LRESULT OnVeldMessage(IVeldElement*, UINT, WPARAM, LPARAM, BOOL& handled) {
    // The default lets the message go on to the other handlers. A class that declares its own
    // OnVeldMessage hides this one instead of overriding it, so its parameters must fit the call
    // in Hook::OnMessage.
    handled = FALSE;
    return 0;
  }

  // ---- IVeldElement, forwarded
  HRESULT GetName(BSTR* a) override { return m_node->GetName(a); }
  // An override in Derived catches the calls made through the custom object. A call made on
  // Inner() goes straight to the node and passes the override by, which is also how an override
  // can reach the standard behaviour without calling itself.
  HRESULT SetName(const wchar_t* a) override { return m_node->SetName(a); }
  HRESULT GetKind(BSTR* a) override { return m_node->GetKind(a); }
  HRESULT SetHidden(BOOL a) override { return m_node->SetHidden(a); }
  BOOL IsHidden() override { return m_node->IsHidden(); }
  BOOL IsVisible() override { return m_node->IsVisible(); }
  HRESULT SetEnabled(BOOL a) override { return m_node->SetEnabled(a); }
  BOOL IsEnabled() override { return m_node->IsEnabled(); }
  HRESULT SetText(const wchar_t* a) override { return m_node->SetText(a); }
  HRESULT GetText(BSTR* a) override { return m_node->GetText(a); }
  HRESULT SetTooltip(const wchar_t* a) override { return m_node->SetTooltip(a); }
  HRESULT GetTooltip(BSTR* a) override { return m_node->GetTooltip(a); }
  HRESULT SetStyle(const wchar_t* a) override { return m_node->SetStyle(a); }
  HRESULT GetStyle(BSTR* a) override { return m_node->GetStyle(a); }
  HRESULT SetAttribute(const wchar_t* a, const wchar_t* b) override {
    return m_node->SetAttribute(a, b);
  }
  HRESULT GetAttribute(const wchar_t* a, BSTR* b) override { return m_node->GetAttribute(a, b); }
  HRESULT SetTextColor(DWORD a) override { return m_node->SetTextColor(a); }
  HRESULT SetBkColor(DWORD a) override { return m_node->SetBkColor(a); }
  // Several members here share their names with Win32 functions, among them SetCursor,
  // GetWindowRect, SetFocus and GetParent. Inside a derived class the plain name finds the member,
  // so the system function has to be called with a leading ::.
  HRESULT SetCursor(const wchar_t* a) override { return m_node->SetCursor(a); }
  HRESULT GetRect(RECT* a) override { return m_node->GetRect(a); }
  HRESULT SetRect(const RECT* a) override { return m_node->SetRect(a); }
  HRESULT GetWindowRect(RECT* a) override { return m_node->GetWindowRect(a); }
  HRESULT SetSize(LONG a, LONG b) override { return m_node->SetSize(a, b); }
  HRESULT GetSize(SIZE* a) override { return m_node->GetSize(a); }
  HRESULT SetPos(LONG a, LONG b) override { return m_node->SetPos(a, b); }
  HRESULT SetPadding(const RECT* a) override { return m_node->SetPadding(a); }
  HRESULT GetPadding(RECT* a) override { return m_node->GetPadding(a); }
  HRESULT SetMargin(const RECT* a) override { return m_node->SetMargin(a); }
  HRESULT GetMargin(RECT* a) override { return m_node->GetMargin(a); }
  HRESULT SetBackground(IUnknown* a) override { return m_node->SetBackground(a); }
  HRESULT SetOpacity(BYTE a) override { return m_node->SetOpacity(a); }
  BYTE GetOpacity() override { return m_node->GetOpacity(); }
  HRESULT SetFocus() override { return m_node->SetFocus(); }
  BOOL HasFocus() override { return m_node->HasFocus(); }
  HWND GetHWND() override { return m_node->GetHWND(); }
  HRESULT UpdateLayout() override { return m_node->UpdateLayout(); }
  HRESULT Redraw() override { return m_node->Redraw(); }
  HRESULT GetParent(IVeldElement** a) override { return m_node->GetParent(a); }
  HRESULT GetChildByName(const wchar_t* a, REFIID b, void** c) override {
    return m_node->GetChildByName(a, b, c);
  }
  // Children are kept by the node and this template has no list of its own. A class that overrides
  // one of the child operations should therefore keep it in step with the others, for example
  // AddChild with GetChildCount and GetChild.
  HRESULT AddChild(IVeldElement* a) override { return m_node->AddChild(a); }
  HRESULT InsertChild(IVeldElement* a, ULONG b) override { return m_node->InsertChild(a, b); }
  HRESULT RemoveChild(IVeldElement* a) override { return m_node->RemoveChild(a); }
  HRESULT DeleteChildren() override { return m_node->DeleteChildren(); }
  ULONG GetChildCount() override { return m_node->GetChildCount(); }
  HRESULT GetChild(ULONG a, IVeldElement** b) override { return m_node->GetChild(a, b); }
  HRESULT SetCreateData(IZentData* a) override { return m_node->SetCreateData(a); }
  HRESULT GetCreateData(IZentData** a) override { return m_node->GetCreateData(a); }
  HRESULT AddDestroyListener(IVeldElementDestroyListener* a) override {
    return m_node->AddDestroyListener(a);
  }
  HRESULT RemoveDestroyListener(IVeldElementDestroyListener* a) override {
    return m_node->RemoveDestroyListener(a);
  }
  // This destroys the node but not the custom object, which lives on until its references are
  // gone. The destructor then calls Destroy on the same node a second time.
  HRESULT Destroy() override { return m_node->Destroy(); }
  BOOL IsDestroyed() override { return m_node->IsDestroyed(); }

 protected:
  // The fallback for an interface id that is not among this object's own, such as
  // IVeldMessageSupporter. The query goes to the unknown obtained at creation, before SetIdentity
  // made the custom object the node's identity.
  void* QueryExtra(REFIID iid) override { return this->QueryAggregated(m_innerUnknown, iid); }

 private:
  // Hands the inner element's messages to Derived::OnVeldMessage.
  class Hook : public IVeldMessageHandler {
   public:
    // It may only store the pointer, because the owner is still under construction when m_hook is
    // initialized.
    explicit Hook(TVeldCustomBase* owner) : m_owner(owner) {}
    // Turns the interface's optional pointer into the reference that OnVeldMessage takes, so
    // Derived can write to it without a null test.
    LRESULT OnMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                      BOOL* handled) override {
      // Starting from FALSE means that a Derived which never touches the flag lets the message
      // pass.
      BOOL h = FALSE;
      LRESULT result =
          static_cast<Derived*>(m_owner)->OnVeldMessage(sender, message, wParam, lParam, h);
      if (handled) *handled = h;
      return result;
    }
    // No reference is counted on success, because the hook is a member of its owner and has no
    // count. An unknown id leaves null in the result, as COM requires.
    HRESULT QueryInterface(REFIID iid, void** object) override {
      if (!object) return E_POINTER;
      *object = (iid == IID_IUnknown || iid == __uuidof(IVeldMessageHandler)) ? this : nullptr;
      return *object ? S_OK : E_NOINTERFACE;
    }
    // The constant counts mean that a holder's Release can never delete the hook. They also mean
    // that holding it does not keep it alive, so it must be removed from the node before the owner
    // goes, as the destructor does.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

   private:
    // Not counted: the hook is a member of the object it points to and cannot outlive it.
    TVeldCustomBase* m_owner;
  };

  // The one counted reference to the inner element, released at the end of the destructor.
  IUnknown* m_innerUnknown = nullptr;
  // The same element as a node, without a reference of its own; null when the constructor found
  // none.
  CVeldNode* m_node = nullptr;
  Hook m_hook;
};

// The operations of the kind interfaces that IOwn extends, forwarded to the inner element; a
// layer adds nothing when IOwn does not derive from its interface.
template <class Base, class I, bool = std::is_base_of<IVeldTreeCtrl, I>::value>
struct TVeldForwardTree : Base {
  using Base::Base;
};
template <class Base, class I>
struct TVeldForwardTree<Base, I, true> : Base {
  using Base::Base;
  // The this-> is required here and in the other layers: Base depends on a template parameter, so
  // the compiler does not look into it for a plain Inner().
  HRESULT SetStyleFlags(DWORD flags) override { return this->Inner()->SetStyleFlags(flags); }
  DWORD GetStyleFlags() override { return this->Inner()->GetStyleFlags(); }
  HRESULT EditLabel(HVELDITEM item) override { return this->Inner()->EditLabel(item); }
  HRESULT InsertItem(const wchar_t* text, HVELDITEM parent, HVELDITEM after,
                     HVELDITEM* item) override {
    return this->Inner()->InsertItem(text, parent, after, item);
  }
  HRESULT DeleteItem(HVELDITEM item) override { return this->Inner()->DeleteItem(item); }
  HVELDITEM GetRootItem() override { return this->Inner()->GetRootItem(); }
  HVELDITEM GetChildItem(HVELDITEM item) override { return this->Inner()->GetChildItem(item); }
  HVELDITEM GetNextSiblingItem(HVELDITEM item) override {
    return this->Inner()->GetNextSiblingItem(item);
  }
  HVELDITEM GetParentItem(HVELDITEM item) override { return this->Inner()->GetParentItem(item); }
  HRESULT SetItemText(HVELDITEM item, const wchar_t* text) override {
    return this->Inner()->SetItemText(item, text);
  }
  HRESULT GetItemText(HVELDITEM item, BSTR* text) override {
    return this->Inner()->GetItemText(item, text);
  }
  HRESULT SetItemImage(HVELDITEM item, const wchar_t* reference) override {
    return this->Inner()->SetItemImage(item, reference);
  }
  HRESULT SetItemState(HVELDITEM item, UINT state, UINT mask) override {
    return this->Inner()->SetItemState(item, state, mask);
  }
  UINT GetItemState(HVELDITEM item, UINT mask) override {
    return this->Inner()->GetItemState(item, mask);
  }
  HRESULT SetItemData(HVELDITEM item, IZentData* data) override {
    return this->Inner()->SetItemData(item, data);
  }
  HRESULT GetItemData(HVELDITEM item, IZentData** data) override {
    return this->Inner()->GetItemData(item, data);
  }
  HRESULT SetItemHeight(LONG height) override { return this->Inner()->SetItemHeight(height); }
  LONG GetItemHeight() override { return this->Inner()->GetItemHeight(); }
  HRESULT SetIndent(LONG indent) override { return this->Inner()->SetIndent(indent); }
  LONG GetIndent() override { return this->Inner()->GetIndent(); }
  HRESULT Expand(HVELDITEM item, BOOL expand) override {
    return this->Inner()->Expand(item, expand);
  }
  HRESULT SelectItem(HVELDITEM item) override { return this->Inner()->SelectItem(item); }
  HVELDITEM GetSelectedItem() override { return this->Inner()->GetSelectedItem(); }
  HVELDITEM HitTest(POINT point) override { return this->Inner()->HitTest(point); }
  HRESULT GetItemRect(HVELDITEM item, RECT* rect) override {
    return this->Inner()->GetItemRect(item, rect);
  }
  HRESULT BeginUpdate() override { return this->Inner()->BeginUpdate(); }
  HRESULT EndUpdate() override { return this->Inner()->EndUpdate(); }
  BOOL IsUpdating() override { return this->Inner()->IsUpdating(); }
  ULONG GetCount() override { return this->Inner()->GetCount(); }
};

template <class Base, class I, bool = std::is_base_of<IVeldListView, I>::value>
struct TVeldForwardList : Base {
  using Base::Base;
};
// The style flag, update and item height operations have the same signatures as in the tree layer.
// Both layers end in the same node methods, so their order makes no difference to these calls.
template <class Base, class I>
struct TVeldForwardList<Base, I, true> : Base {
  using Base::Base;
  HRESULT SetStyleFlags(DWORD flags) override { return this->Inner()->SetStyleFlags(flags); }
  DWORD GetStyleFlags() override { return this->Inner()->GetStyleFlags(); }
  HRESULT SetItemTemplate(const wchar_t* layout) override {
    return this->Inner()->SetItemTemplate(layout);
  }
  HRESULT InsertColumn(ULONG index, const wchar_t* header, LONG width,
                       const wchar_t* rowTemplate) override {
    return this->Inner()->InsertColumn(index, header, width, rowTemplate);
  }
  HRESULT SetHeaderVisible(BOOL visible) override {
    return this->Inner()->SetHeaderVisible(visible);
  }
  HRESULT SetRowSizes(LONG smallest, LONG usual, LONG largest) override {
    return this->Inner()->SetRowSizes(smallest, usual, largest);
  }
  HRESULT SetScrollBarStyle(const wchar_t* style) override {
    return this->Inner()->SetScrollBarStyle(style);
  }
  HRESULT BeginUpdate() override { return this->Inner()->BeginUpdate(); }
  HRESULT EndUpdate() override { return this->Inner()->EndUpdate(); }
  HRESULT SetItemHeight(LONG height) override { return this->Inner()->SetItemHeight(height); }
  LONG GetItemHeight() override { return this->Inner()->GetItemHeight(); }
  HRESULT SetFillHandler(IVeldListFillHandler* handler) override {
    return this->Inner()->SetFillHandler(handler);
  }
  HRESULT SetItemCount(ULONG count) override { return this->Inner()->SetItemCount(count); }
  ULONG GetItemCount() override { return this->Inner()->GetItemCount(); }
  HRESULT RedrawItem(ULONG index) override { return this->Inner()->RedrawItem(index); }
  HRESULT GetItemIndex(IVeldElement* element, ULONG* index) override {
    return this->Inner()->GetItemIndex(element, index);
  }
  HRESULT HitTestItem(POINT point, ULONG* index) override {
    return this->Inner()->HitTestItem(point, index);
  }
  HRESULT GetItemElement(ULONG index, IVeldElement** row) override {
    return this->Inner()->GetItemElement(index, row);
  }
  HRESULT SetScrollPos(LONG pixels) override { return this->Inner()->SetScrollPos(pixels); }
  LONG GetScrollPos() override { return this->Inner()->GetScrollPos(); }
  HRESULT EnsureVisible(ULONG index) override { return this->Inner()->EnsureVisible(index); }
  HRESULT GetVisibleRange(ULONG* first, ULONG* count) override {
    return this->Inner()->GetVisibleRange(first, count);
  }
};

template <class Base, class I, bool = std::is_base_of<IVeldEdit, I>::value>
struct TVeldForwardEdit : Base {
  using Base::Base;
};
template <class Base, class I>
struct TVeldForwardEdit<Base, I, true> : Base {
  using Base::Base;
  HRESULT SetLimitText(ULONG limit) override { return this->Inner()->SetLimitText(limit); }
  HRESULT SetReadOnly(BOOL readOnly) override { return this->Inner()->SetReadOnly(readOnly); }
  HRESULT SetPassword(BOOL password) override { return this->Inner()->SetPassword(password); }
  HRESULT TypeText(const wchar_t* text) override { return this->Inner()->TypeText(text); }
};

template <class Base, class I, bool = std::is_base_of<IVeldAccountEdit, I>::value>
struct TVeldForwardAccountEdit : Base {
  using Base::Base;
};
template <class Base, class I>
struct TVeldForwardAccountEdit<Base, I, true> : Base {
  using Base::Base;
  HRESULT AddDropDownItem(IVeldDropDownItem* item) override {
    return this->Inner()->AddDropDownItem(item);
  }
  HRESULT RemoveDropDownItem(IVeldDropDownItem* item) override {
    return this->Inner()->RemoveDropDownItem(item);
  }
  ULONG GetDropDownCount() override { return this->Inner()->GetDropDownCount(); }
  HRESULT GetDropDownItem(ULONG index, IVeldDropDownItem** item) override {
    return this->Inner()->GetDropDownItem(index, item);
  }
  HRESULT ChooseDropDownItem(ULONG index) override {
    return this->Inner()->ChooseDropDownItem(index);
  }
  HRESULT DeleteDropDownItem(ULONG index) override {
    return this->Inner()->DeleteDropDownItem(index);
  }
};

template <class Base, class I, bool = std::is_base_of<IVeldCheckBox, I>::value>
struct TVeldForwardCheckBox : Base {
  using Base::Base;
};
template <class Base, class I>
struct TVeldForwardCheckBox<Base, I, true> : Base {
  using Base::Base;
  HRESULT SetCheck(BOOL checked) override { return this->Inner()->SetCheck(checked); }
  BOOL GetCheck() override { return this->Inner()->GetCheck(); }
};

template <class Base, class I, bool = std::is_base_of<IVeldButton, I>::value>
struct TVeldForwardButton : Base {
  using Base::Base;
};
template <class Base, class I>
struct TVeldForwardButton<Base, I, true> : Base {
  using Base::Base;
  HRESULT SetDefault(BOOL isDefault) override { return this->Inner()->SetDefault(isDefault); }
  BOOL IsDefault() override { return this->Inner()->IsDefault(); }
};

template <class Base, class I, bool = std::is_base_of<IVeldImage, I>::value>
struct TVeldForwardImage : Base {
  using Base::Base;
};
template <class Base, class I>
struct TVeldForwardImage<Base, I, true> : Base {
  using Base::Base;
  HRESULT SetImage(const wchar_t* reference) override { return this->Inner()->SetImage(reference); }
  HRESULT GetImage(BSTR* reference) override { return this->Inner()->GetImage(reference); }
};

template <class Base, class I, bool = std::is_base_of<IVeldWebCtrl, I>::value>
struct TVeldForwardWeb : Base {
  using Base::Base;
};
template <class Base, class I>
struct TVeldForwardWeb<Base, I, true> : Base {
  using Base::Base;
  HRESULT Navigate(const wchar_t* url) override { return this->Inner()->Navigate(url); }
  HRESULT GetLocation(BSTR* url) override { return this->Inner()->GetLocation(url); }
  HRESULT SetCookie(const wchar_t* url, const wchar_t* name, const wchar_t* value) override {
    return this->Inner()->SetCookie(url, name, value);
  }
  HRESULT GetCookie(const wchar_t* url, const wchar_t* name, BSTR* value) override {
    return this->Inner()->GetCookie(url, name, value);
  }
  HRESULT SetScriptHost(IVeldWebHost* host) override { return this->Inner()->SetScriptHost(host); }
  HRESULT RegisterExternalName(const wchar_t* name) override {
    return this->Inner()->RegisterExternalName(name);
  }
  BOOL IsExternalName(const wchar_t* name) override { return this->Inner()->IsExternalName(name); }
  HRESULT InvokeFromPage(const wchar_t* name, DISPPARAMS* params, VARIANT* result) override {
    return this->Inner()->InvokeFromPage(name, params, result);
  }
  HRESULT CallScript(const wchar_t* function, DISPPARAMS* params) override {
    return this->Inner()->CallScript(function, params);
  }
};

template <class Base, class I, bool = std::is_base_of<IVeldComboBox, I>::value>
struct TVeldForwardCombo : Base {
  using Base::Base;
};
template <class Base, class I>
struct TVeldForwardCombo<Base, I, true> : Base {
  using Base::Base;
  HRESULT AppendComboItem(IVeldElement* item) override {
    return this->Inner()->AppendComboItem(item);
  }
  HRESULT DeleteAllComboItems() override { return this->Inner()->DeleteAllComboItems(); }
  ULONG GetComboCount() override { return this->Inner()->GetComboCount(); }
  HRESULT GetComboItem(ULONG index, IVeldElement** item) override {
    return this->Inner()->GetComboItem(index, item);
  }
  // The index is signed, unlike the one of GetComboItem, and a negative value goes to the node
  // without a check here.
  HRESULT SetCurSel(LONG index) override { return this->Inner()->SetCurSel(index); }
  LONG GetCurSel() override { return this->Inner()->GetCurSel(); }
};

template <class Base, class I, bool = std::is_base_of<IVeldProgressBar, I>::value>
struct TVeldForwardProgress : Base {
  using Base::Base;
};
template <class Base, class I>
struct TVeldForwardProgress<Base, I, true> : Base {
  using Base::Base;
  using Base::SetPos;
  HRESULT SetRange(LONG low, LONG high) override { return this->Inner()->SetRange(low, high); }
  // This one-argument SetPos would hide the element's two-argument SetPos, because a name declared
  // in a derived class hides the same name in its bases. The using declaration above keeps both
  // callable: SetPos(40) comes here, while SetPos(10, 20) goes to the element's version in the
  // base.
  HRESULT SetPos(LONG pos) override { return this->Inner()->SetPos(pos); }
  LONG GetPos() override { return this->Inner()->GetPos(); }
};
template <class Base, class I>
using TVeldForwardKinds = TVeldForwardProgress<
    TVeldForwardCombo<
        TVeldForwardWeb<
            TVeldForwardImage<
                TVeldForwardButton<
                    TVeldForwardCheckBox<
                        TVeldForwardAccountEdit<
                            TVeldForwardEdit<TVeldForwardList<TVeldForwardTree<Base, I>, I>, I>, I>,
                        I>,
                    I>,
                I>,
            I>,
        I>,
    I>;

// Over an element or a control (IOwn derives from IVeldElement or IVeldControl).
template <class Derived, class IOwn = IVeldElement, const CLSID& (*InnerId)() = ClsidElement>
class TVeldCustomElement : public TVeldForwardKinds<TVeldCustomBase<Derived, IOwn, InnerId>, IOwn> {
 public:
  // The outer pointer comes from Derived's constructor and passes through the layers to
  // TVeldCustomBase; by COM's rules it is null when the object is not aggregated.
  explicit TVeldCustomElement(IUnknown* outer)
      : TVeldForwardKinds<TVeldCustomBase<Derived, IOwn, InnerId>, IOwn>(outer) {}
};

// Over a control; IOwn may extend a kind's interface (a tree: IVeldTreeCtrl with InnerId
// ClsidTree), whose operations then go to the inner element too.
template <class Derived, class IOwn = IVeldControl, const CLSID& (*InnerId)() = ClsidElement>
class TVeldCustomControl : public TVeldForwardKinds<TVeldCustomBase<Derived, IOwn, InnerId>, IOwn> {
 public:
  explicit TVeldCustomControl(IUnknown* outer)
      : TVeldForwardKinds<TVeldCustomBase<Derived, IOwn, InnerId>, IOwn>(outer) {}
  // Unlike the element operations, these two notifications are not forwarded to the node. They are
  // addressed to the custom object, and the defaults let a class override only the one it needs.
  HRESULT OnCreate() override { return S_OK; }
  // An override does not replace the teardown of the node, which the destructor of TVeldCustomBase
  // does in any case.
  HRESULT OnDestroy() override { return S_OK; }
};

// Built directly on TVeldCustomBase, without the kind layers. If IOwn extends a kind interface
// such as IVeldListView, Derived has to implement those operations itself, for instance by calling
// Inner().
template <class Derived, class IOwn = IVeldFrame, const CLSID& (*InnerId)() = ClsidPanel>
class TVeldCustomFrame : public TVeldCustomBase<Derived, IOwn, InnerId> {
 public:
  explicit TVeldCustomFrame(IUnknown* outer) : TVeldCustomBase<Derived, IOwn, InnerId>(outer) {}
  HRESULT SetOrientation(int a) override { return this->Inner()->SetOrientation(a); }
  int GetOrientation() override { return this->Inner()->GetOrientation(); }
};

// Windows: IOwn derives from IVeldStandardWin; the inner element is a standard window.
template <class Derived, class IOwn = IVeldStandardWin,
          const CLSID& (*InnerId)() = ClsidStandardWindow>
class TVeldCustomStandardWin : public TVeldCustomFrame<Derived, IOwn, InnerId> {
 public:
  // The frame's orientation operations come from TVeldCustomFrame, so an IOwn used here must offer
  // them as well as the window operations below.
  explicit TVeldCustomStandardWin(IUnknown* outer)
      : TVeldCustomFrame<Derived, IOwn, InnerId>(outer) {}
  HRESULT SetTitle(const wchar_t* a) override { return this->Inner()->SetTitle(a); }
  HRESULT ShowWindow(int a) override { return this->Inner()->ShowWindow(a); }
  int GetShowState() override { return this->Inner()->GetShowState(); }
  HRESULT CenterWindow(HWND a) override { return this->Inner()->CenterWindow(a); }
  HRESULT ActivateWindow() override { return this->Inner()->ActivateWindow(); }
  BOOL IsActive() override { return this->Inner()->IsActive(); }
  HRESULT Close(int a) override { return this->Inner()->Close(a); }
  // A modal window runs a nested loop on the UI thread, so other messages can arrive, and through
  // the hook reach OnVeldMessage, before this call returns. Derived should have its state in order
  // before calling it.
  HRESULT ShowModal(HWND a, int b, int* c) override { return this->Inner()->ShowModal(a, b, c); }
  BOOL IsModal() override { return this->Inner()->IsModal(); }
};

}  // namespace veld

using veld::TVeldCustomControl;
using veld::TVeldCustomElement;
using veld::TVeldCustomFrame;
using veld::TVeldCustomStandardWin;
