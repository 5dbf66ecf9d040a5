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
#include "platform/com/object.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldUtil.h"

namespace veld {

template <class Derived, class IOwn, const CLSID& (*InnerId)()>
class TVeldCustomBase : public com::TComObject<Derived, IOwn> {
  typedef com::TComObject<Derived, IOwn> Base;

 public:
  explicit TVeldCustomBase(IUnknown* outer) : Base(outer), m_hook(this) {
    Util::Veld::CreateObject(InnerId(), IID_IUnknown, reinterpret_cast<void**>(&m_innerUnknown));
    m_node = NodeOf(m_innerUnknown);
    if (m_node) {  // from here on the node's count is this object's
      m_node->SetIdentity(this->ControllingUnknown());
      m_node->AddMessageHandler(&m_hook);
    }
  }
  ~TVeldCustomBase() override {
    if (m_node) {
      m_node->RemoveMessageHandler(&m_hook);
      m_node->SetIdentity(nullptr);
      m_node->Destroy();
    }
    if (m_innerUnknown) m_innerUnknown->Release();  // the node's own creation count
  }

  // The inner standard element (no reference added).
  CVeldNode* Inner() const { return m_node; }
  // Messages of the inner element before anyone else; handled = TRUE stops them.
  LRESULT OnVeldMessage(IVeldElement*, UINT, WPARAM, LPARAM, BOOL& handled) {
    handled = FALSE;
    return 0;
  }

  // ---- IVeldElement, forwarded
  HRESULT GetName(BSTR* a) override { return m_node->GetName(a); }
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
  HRESULT SetAttribute(const wchar_t* a, const wchar_t* b) override { return m_node->SetAttribute(a, b); }
  HRESULT GetAttribute(const wchar_t* a, BSTR* b) override { return m_node->GetAttribute(a, b); }
  HRESULT SetTextColor(DWORD a) override { return m_node->SetTextColor(a); }
  HRESULT SetBkColor(DWORD a) override { return m_node->SetBkColor(a); }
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
  HRESULT GetChildByName(const wchar_t* a, REFIID b, void** c) override { return m_node->GetChildByName(a, b, c); }
  HRESULT AddChild(IVeldElement* a) override { return m_node->AddChild(a); }
  HRESULT InsertChild(IVeldElement* a, ULONG b) override { return m_node->InsertChild(a, b); }
  HRESULT RemoveChild(IVeldElement* a) override { return m_node->RemoveChild(a); }
  HRESULT DeleteChildren() override { return m_node->DeleteChildren(); }
  ULONG GetChildCount() override { return m_node->GetChildCount(); }
  HRESULT GetChild(ULONG a, IVeldElement** b) override { return m_node->GetChild(a, b); }
  HRESULT SetCreateData(IZentData* a) override { return m_node->SetCreateData(a); }
  HRESULT GetCreateData(IZentData** a) override { return m_node->GetCreateData(a); }
  HRESULT AddDestroyListener(IVeldElementDestroyListener* a) override { return m_node->AddDestroyListener(a); }
  HRESULT RemoveDestroyListener(IVeldElementDestroyListener* a) override { return m_node->RemoveDestroyListener(a); }
  HRESULT Destroy() override { return m_node->Destroy(); }
  BOOL IsDestroyed() override { return m_node->IsDestroyed(); }

 protected:
  void* QueryExtra(REFIID iid) override { return this->QueryAggregated(m_innerUnknown, iid); }

 private:
  // Hands the inner element's messages to Derived::OnVeldMessage.
  class Hook : public IVeldMessageHandler {
   public:
    explicit Hook(TVeldCustomBase* owner) : m_owner(owner) {}
    LRESULT OnMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam, BOOL* handled) override {
      BOOL h = FALSE;
      LRESULT result = static_cast<Derived*>(m_owner)->OnVeldMessage(sender, message, wParam, lParam, h);
      if (handled) *handled = h;
      return result;
    }
    HRESULT QueryInterface(REFIID iid, void** object) override {
      if (!object) return E_POINTER;
      *object = (iid == IID_IUnknown || iid == __uuidof(IVeldMessageHandler)) ? this : nullptr;
      return *object ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

   private:
    TVeldCustomBase* m_owner;
  };

  IUnknown* m_innerUnknown = nullptr;
  CVeldNode* m_node = nullptr;
  Hook m_hook;
};

// Over an element or a control (IOwn derives from IVeldElement or IVeldControl).
template <class Derived, class IOwn = IVeldElement, const CLSID& (*InnerId)() = ClsidElement>
class TVeldCustomElement : public TVeldCustomBase<Derived, IOwn, InnerId> {
 public:
  explicit TVeldCustomElement(IUnknown* outer) : TVeldCustomBase<Derived, IOwn, InnerId>(outer) {}
};

template <class Derived, class IOwn = IVeldControl, const CLSID& (*InnerId)() = ClsidElement>
class TVeldCustomControl : public TVeldCustomBase<Derived, IOwn, InnerId> {
 public:
  explicit TVeldCustomControl(IUnknown* outer) : TVeldCustomBase<Derived, IOwn, InnerId>(outer) {}
  HRESULT OnCreate() override { return S_OK; }
  HRESULT OnDestroy() override { return S_OK; }
};

template <class Derived, class IOwn = IVeldFrame, const CLSID& (*InnerId)() = ClsidPanel>
class TVeldCustomFrame : public TVeldCustomBase<Derived, IOwn, InnerId> {
 public:
  explicit TVeldCustomFrame(IUnknown* outer) : TVeldCustomBase<Derived, IOwn, InnerId>(outer) {}
  HRESULT SetOrientation(int a) override { return this->Inner()->SetOrientation(a); }
  int GetOrientation() override { return this->Inner()->GetOrientation(); }
};

// Windows: IOwn derives from IVeldStandardWin; the inner element is a standard window.
template <class Derived, class IOwn = IVeldStandardWin, const CLSID& (*InnerId)() = ClsidStandardWindow>
class TVeldCustomStandardWin : public TVeldCustomFrame<Derived, IOwn, InnerId> {
 public:
  explicit TVeldCustomStandardWin(IUnknown* outer) : TVeldCustomFrame<Derived, IOwn, InnerId>(outer) {}
  HRESULT SetTitle(const wchar_t* a) override { return this->Inner()->SetTitle(a); }
  HRESULT ShowWindow(int a) override { return this->Inner()->ShowWindow(a); }
  int GetShowState() override { return this->Inner()->GetShowState(); }
  HRESULT CenterWindow(HWND a) override { return this->Inner()->CenterWindow(a); }
  HRESULT ActivateWindow() override { return this->Inner()->ActivateWindow(); }
  BOOL IsActive() override { return this->Inner()->IsActive(); }
  HRESULT Close(int a) override { return this->Inner()->Close(a); }
  HRESULT ShowModal(HWND a, int b, int* c) override { return this->Inner()->ShowModal(a, b, c); }
  BOOL IsModal() override { return this->Inner()->IsModal(); }
};

}  // namespace veld

using veld::TVeldCustomControl;
using veld::TVeldCustomElement;
using veld::TVeldCustomFrame;
using veld::TVeldCustomStandardWin;
