/*
 * Implements the notice controls that a host window embeds: a coupon offer, a terms page, two
 * plain-text notices and a space warning. A class factory makes the control, CreateNotify builds
 * its content from a layout and adds listeners, SetNotifyData fills it, and ShowNotify and
 * HideNotify switch its visibility. Clicks and page calls are turned into NOTIFY_EVT events on the
 * control itself, so closing or resizing the surrounding window is up to whoever listens.
 * CreateNotify has to come first, since the later calls work on the elements it finds. The terms
 * control also keeps two flags at file level, which outlive a single control.
 */
#include "TavlenFrontend/config/NotifyControls.h"

#include <atomic>

#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "platform/com/object.h"
#include "platform/veld/VeldCustom.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentDiag.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

using configui::FindChild;

// Each use defines one function with its own static GUID and parsed flag, so the reference it
// returns stays valid for the life of the process.
#define NOTIFY_CLASS_ID(name, text)                      \
  const CLSID& name() {                                  \
    static GUID storage;                                 \
    static std::atomic<bool> parsed{false};              \
    return ::com::GuidConstant(text, &storage, &parsed); \
  }
NOTIFY_CLASS_ID(ClsidCouponTips, "{07C1A861-5B36-4A22-9775-7690F152537F}")
NOTIFY_CLASS_ID(ClsidDetailNotifyControl, "{0E5A5523-7382-42EB-A860-FE3601EC3E31}")
NOTIFY_CLASS_ID(ClsidNotifyActivityTips, "{85F21262-CF21-4CB3-B4EC-D77EBE679A9D}")
NOTIFY_CLASS_ID(ClsidSampleNotifyControl, "{24FAD4AE-E2C3-4DC5-9A8B-5D8AFE1A8DCA}")
NOTIFY_CLASS_ID(ClsidCapacityWarnTips, "{5FB4B3C0-4DCA-4830-9BE1-CB9CEB5F9353}")
#undef NOTIFY_CLASS_ID

namespace {

// The product's secure web site, whose space pages the capacity warning opens.
const wchar_t kSecureSite[] = L"https://tavlen.zenvoro.com";

// Tells ExpandOptions whether the control's height currently contains the options frame. It has to
// change together with the height, or the frame's height would be added or taken off twice.
bool g_detailOptExpanded = true;  // the layout's height includes the options frame
// False until the first ShowNotify of a terms control; from then on the options are opened at once
// on every show.
bool g_detailShownOnce = false;

// The string of a page call's only argument; false when there is not exactly one string.
bool OneStringArgument(DISPPARAMS* params, CZentStringW* value) {
  // The value is written only on success, so a caller must not use it after false.
  if (!params || params->cArgs != 1 || !params->rgvarg) return false;
  const VARIANT& v = params->rgvarg[0];
  if (v.vt != VT_BSTR) return false;  // a page's number or object is never read as text
  *value = CZentStringW(veld::TextOf(v.bstrVal));
  return true;
}

// What every notice control shares: its content from a layout, its listeners, its events.
template <class Derived>
class CNotifyControl : public TVeldCustomFrame<Derived, INotifyWndBase> {
  typedef TVeldCustomFrame<Derived, INotifyWndBase> Base;

 public:
  explicit CNotifyControl(IUnknown* outer) : Base(outer) {}
  ~CNotifyControl() override {
    // A page call that still arrives fails in the sink without reaching this control.
    if (m_sink) m_sink->ClearTarget();
    // Taken off the page as well, so that the web control no longer holds the sink once this
    // control is gone.
    if (m_web) m_web->SetScriptHost(nullptr);
    m_events.RemoveAllListeners();
  }

  HRESULT ShowNotify() override { return this->SetHidden(FALSE); }
  HRESULT HideNotify() override { return this->SetHidden(TRUE); }

 protected:
  // The content of the layout, placed inside this control, which takes its size.
  HRESULT BuildContent(const wchar_t* layout, IVeldElement* parent) {
    // A null parent is allowed: the control is then built without being placed anywhere.
    if (parent) parent->AddChild(this);
    CZentComPtr<IVeldElement> self;
    this->QueryInterface(__uuidof(IVeldElement), reinterpret_cast<void**>(&self));
    // Passing this control as the parent puts the layout's root inside it. The size is copied from
    // that root afterwards, so the host can lay the control out by its own size.
    Util::Veld::RawCreateVeldElementByXtml(layout, &m_content, self);
    if (!m_content) return E_FAIL;
    SIZE size{0, 0};
    m_content->GetSize(&size);
    this->SetSize(size.cx, size.cy);
    return S_OK;
  }
  template <class I>
  CZentComPtr<I> Child(const wchar_t* name) {
    // Looks only inside the built content, so it needs BuildContent to have run.
    return FindChild<I>(m_content, name);
  }
  template <class M>
  void Listen(IUnknown* element, UINT id, M method) {
    m_events.SetOwner(static_cast<Derived*>(this));
    // A failed listen is only reported through the assert; the control carries on without that one
    // event.
    if (FAILED(m_events.AddListener(element, id, method)))
      ZentAssert(L"监听事件失败", L"config\\NotifyControls", __LINE__);
  }
  // The web element of the content by that name, its page calls going to Derived::OnJsInvoke
  // for the names given.
  void ConnectPage(const wchar_t* name, std::initializer_list<const wchar_t*> calls) {
    // Stays null when the layout has no such web element. The sink is then not created either,
    // which is why the destructor and the methods that navigate test these pointers.
    m_web = Child<IVeldWebCtrl>(name);
    if (!m_web) return;
    m_sink.Attach(new CWebJSHostSink<Derived>(static_cast<Derived*>(this), &Derived::OnJsInvoke));
    m_web->SetScriptHost(m_sink);
    for (const wchar_t* call : calls) m_web->RegisterExternalName(call);
  }
  void Raise(UINT id, IZentData* data = nullptr) {
    CZentComPtr<IVeldEventSupporter> supporter;
    this->QueryInterface(__uuidof(IVeldEventSupporter), reinterpret_cast<void**>(&supporter));
    if (!supporter) return;
    CZentComPtr<IZentData> empty;
    // Listeners get a data object even when the event has nothing to say, so they can look up keys
    // without a null test. The local pointer keeps that object alive until FireEvent returns.
    if (!data) {
      empty.Attach(Util::Data::CreateZentData());
      data = empty;
    }
    supporter->FireEvent(id, data);
  }

  CZentComPtr<IVeldElement> m_content;
  CZentComPtr<IVeldWebCtrl> m_web;
  CZentComPtr<CWebJSHostSink<Derived>> m_sink;
  // Its owner is set at the first listen: during this base's construction the object is not
  // yet a Derived.
  veld::CVeldEventListenerHelper<Derived> m_events{nullptr};
};

// ---- the coupon offer

class CCouponTips : public CNotifyControl<CCouponTips> {
 public:
  explicit CCouponTips(IUnknown* outer) : CNotifyControl(outer) {}

  HRESULT CreateNotify(IVeldElement* parent) override {
    BuildContent(L"platformxtml:ServiceNotifyWnd.xml|CouponTips", parent);
    m_close = Child<IVeldButton>(L"closeBtn");
    ConnectPage(L"content", {L"WebReady", L"WebClose", L"WebOpen"});
    Listen(m_close, VeldEvent::kClick, &CCouponTips::OnCloseClick);
    return 0;
  }
  // Null data counts as an empty address. The address is first passed through the service-notify
  // template, and when no page results the control keeps what it shows.
  HRESULT SetNotifyData(IZentData* data) override {
    if (!m_web) return 0;
    const CZentStringW url = data ? data->GetStringOr(L"url") : CZentStringW();
    const CZentStringW page = configui::ServiceNotifyUrl(url, false);
    // Set before Navigate so that the request for the page can already carry it.
    configui::SetClientVersionCookie(m_web);
    if (!page.IsEmpty()) m_web->Navigate(page.GetString());
    return 0;
  }
  HRESULT OnJsInvoke(const wchar_t* name, DISPPARAMS* params, VARIANT*) {
    const std::wstring n = name ? name : L"";
    if (n == L"WebReady") {
      Raise(NOTIFY_EVT_COUPON_READY);
    } else if (n == L"WebClose") {
      Raise(NOTIFY_EVT_COUPON_CLOSE);
    } else if (n == L"WebOpen") {
      CZentStringW url;
      // The address is handed on in the event under "url" and not opened here. A call without
      // exactly one string raises nothing, yet still returns 0 to the page.
      if (OneStringArgument(params, &url)) {
        CZentComPtr<IZentData> data;
        data.Attach(Util::Data::CreateZentData());
        data->PutString(L"url", url.GetString());
        Raise(NOTIFY_EVT_COUPON_OPEN, data);
      }
    } else {
      return E_NOTIMPL;
    }
    return 0;
  }
  // Raises the same event as the page's own WebClose, so a listener handles both ways of closing
  // alike.
  void OnCloseClick(IZentData*) { Raise(NOTIFY_EVT_COUPON_CLOSE); }

 private:
  CZentComPtr<IVeldButton> m_close;
};

// ---- the terms detail

class CDetailNotifyControl : public CNotifyControl<CDetailNotifyControl> {
 public:
  explicit CDetailNotifyControl(IUnknown* outer) : CNotifyControl(outer) {}

  HRESULT CreateNotify(IVeldElement* parent) override {
    BuildContent(L"platformxtml:ServiceNotifyWnd.xml|ServiceNotifyWnd", parent);
    m_read = Child<IVeldCheckBox>(L"readCheckBox");
    m_enter = Child<IVeldButton>(L"enterBtn");
    m_close = Child<IVeldButton>(L"closeBtn");
    m_options = Child<IVeldElement>(L"optFrame");
    Listen(m_enter, VeldEvent::kClick, &CDetailNotifyControl::OnEnter);
    Listen(m_read, VeldEvent::kCheckChanged, &CDetailNotifyControl::OnReadCheckChanged);
    Listen(m_close, VeldEvent::kClick, &CDetailNotifyControl::OnClose);
    ConnectPage(L"webContent", {L"OnDomScrollEnd"});
    // Comes last because it needs the options element and the size set by BuildContent. The terms
    // start without the options; they appear when the page reports that it was scrolled to its
    // end.
    ExpandOptions(false);
    return 0;
  }
  HRESULT SetNotifyData(IZentData* data) override {
    // The address is kept even when it is not a web address, so both this method and ShowNotify
    // test it before navigating.
    m_page = data ? data->GetStringOr(L"strUrl") : CZentStringW();
    if (m_web && configui::IsWebAddress(m_page)) m_web->Navigate(m_page.GetString());
    return 0;
  }
  // Loads the page again on each show, so the reader starts from a fresh page. On the first show
  // the options stay as CreateNotify left them; on later ones they open without waiting for the
  // scroll.
  HRESULT ShowNotify() override {
    if (!m_page.IsEmpty() && m_web && configui::IsWebAddress(m_page))
      m_web->Navigate(m_page.GetString());
    if (g_detailShownOnce) ExpandOptions(true);
    g_detailShownOnce = true;
    return SetHidden(FALSE);
  }
  HRESULT OnJsInvoke(const wchar_t* name, DISPPARAMS* params, VARIANT*) {
    if (name && std::wstring(name) == L"OnDomScrollEnd") {
      // A call without an argument means the end was reached and opens the options. With one
      // argument its low 32 bits decide: 0 closes them, 1 opens them.
      bool expand = true;
      if (params && params->cArgs == 1 && params->rgvarg)
        expand = static_cast<uint32_t>(params->rgvarg[0].ullVal & 0xFFFFFFFFu) != 0;
      ExpandOptions(expand);
    }
    return 0;
  }
  // Changes the height only when the state really changes. With a control 500 high and a frame of
  // 80, closing gives 420, closing again leaves 420, and opening returns to 500. The width is left
  // alone.
  void ExpandOptions(bool expand) {
    if (!m_options) return;
    SIZE frame{0, 0}, own{0, 0};
    m_options->GetSize(&frame);
    GetSize(&own);
    if (expand && !g_detailOptExpanded) {
      own.cy += frame.cy;
      g_detailOptExpanded = true;
    } else if (!expand && g_detailOptExpanded) {
      own.cy -= frame.cy;
      g_detailOptExpanded = false;
    }
    m_options->SetHidden(g_detailOptExpanded ? FALSE : TRUE);
    SetSize(own.cx, own.cy);
    // Raised on every call that gets this far, even when the height stayed the same, so a listener
    // must cope with a resize event that brings no new size.
    Raise(NOTIFY_EVT_DETAIL_RESIZED);
  }
  void OnReadCheckChanged(IZentData*) {
    // The enter button follows the check box in both directions: removing the tick disables it
    // again. Until the first change it keeps the state given by the layout.
    if (m_read && m_enter) m_enter->SetEnabled(m_read->GetCheck());
  }
  void OnEnter(IZentData*) { Raise(NOTIFY_EVT_DETAIL_ENTER); }
  void OnClose(IZentData*) { Raise(NOTIFY_EVT_DETAIL_CLOSE); }

 private:
  CZentComPtr<IVeldCheckBox> m_read;
  CZentComPtr<IVeldButton> m_enter, m_close;
  CZentComPtr<IVeldElement> m_options;
  CZentStringW m_page;
};

// ---- the plain-text notices

template <class Derived>
class CTextNotice : public CNotifyControl<Derived> {
 public:
  explicit CTextNotice(IUnknown* outer) : CNotifyControl<Derived>(outer) {}

 protected:
  // Has to follow BuildContent and come before any listen on m_more. The template keyword is
  // needed because Child is a member template of a base that depends on Derived.
  void BindTexts() {
    m_title = this->template Child<IVeldText>(L"titleText");
    m_text = this->template Child<IVeldText>(L"contentText");
    m_more = this->template Child<IVeldButton>(L"moreBtn");
  }
  void SetTexts(IZentData* data) {
    if (!data) return;
    const CZentStringW title = data->GetStringOr(L"strTitle");
    const CZentStringW content = data->GetStringOr(L"strContent");
    const CZentStringW more = data->GetStringOr(L"strMoreBtnText");
    // An empty or missing text leaves what is already shown, so the layout's own wording serves as
    // the default. It also means that a later call cannot blank a text.
    if (!title.IsEmpty() && m_title) m_title->SetText(title.GetString());
    if (!content.IsEmpty() && m_text) m_text->SetText(content.GetString());
    if (!more.IsEmpty() && m_more) m_more->SetText(more.GetString());
  }
  CZentComPtr<IVeldText> m_title, m_text;
  CZentComPtr<IVeldButton> m_more;
};

class CNotifyActivityTips : public CTextNotice<CNotifyActivityTips> {
 public:
  explicit CNotifyActivityTips(IUnknown* outer) : CTextNotice(outer) {}
  HRESULT CreateNotify(IVeldElement* parent) override {
    BuildContent(L"platformxtml:ServiceNotifyWnd.xml|ActivityTips", parent);
    BindTexts();
    m_close = Child<IVeldButton>(L"closeBtn");
    Listen(m_more, VeldEvent::kClick, &CNotifyActivityTips::OnMoreClick);
    Listen(m_close, VeldEvent::kClick, &CNotifyActivityTips::OnCloseClick);
    return 0;
  }
  HRESULT SetNotifyData(IZentData* data) override {
    SetTexts(data);
    // Unlike the texts, the address is replaced every time, even by an empty one, so the button
    // never opens the address of an earlier notice.
    m_url = data ? data->GetStringOr(L"strUrl") : CZentStringW();
    return 0;
  }
  void OnMoreClick(IZentData*) {
    // The event follows whether or not there was an address to open, so a listener can react to
    // the click in either case.
    if (!m_url.IsEmpty()) configui::OpenThroughServiceNotify(m_url, false);
    Raise(NOTIFY_EVT_ACTIVITY_MORE);
  }
  void OnCloseClick(IZentData*) { Raise(NOTIFY_EVT_ACTIVITY_CLOSE); }

 private:
  CZentComPtr<IVeldButton> m_close;
  CZentStringW m_url;
};

class CSampleNotifyControl : public CTextNotice<CSampleNotifyControl> {
 public:
  explicit CSampleNotifyControl(IUnknown* outer) : CTextNotice(outer) {}
  HRESULT CreateNotify(IVeldElement* parent) override {
    BuildContent(L"platformxtml:ServiceNotifyWnd.xml|ServiceNotifySample", parent);
    BindTexts();
    Listen(m_more, VeldEvent::kClick, &CSampleNotifyControl::OnMoreClick);
    return 0;
  }
  HRESULT SetNotifyData(IZentData* data) override {
    SetTexts(data);
    return 0;
  }
  // This notice keeps no address; what the button leads to is decided by the listener.
  void OnMoreClick(IZentData*) { Raise(NOTIFY_EVT_SAMPLE_MORE); }
};

// ---- the space-full warning

class CCapacityWarnTips : public CNotifyControl<CCapacityWarnTips> {
 public:
  explicit CCapacityWarnTips(IUnknown* outer) : CNotifyControl(outer) {}
  HRESULT CreateNotify(IVeldElement* parent) override {
    BuildContent(L"platformxtml:ServiceNotifyWnd.xml|CapacityWarnTips", parent);
    m_text0 = Child<IVeldElement>(L"contentText0");
    m_text1 = Child<IVeldElement>(L"contentText1");
    m_more0 = Child<IVeldButton>(L"moreBtn0");
    m_more1 = Child<IVeldButton>(L"moreBtn1");
    m_close = Child<IVeldButton>(L"closeBtn");
    Listen(m_more0, VeldEvent::kClick, &CCapacityWarnTips::OnUpgradeClick);
    Listen(m_more1, VeldEvent::kClick, &CCapacityWarnTips::OnExpandClick);
    Listen(m_close, VeldEvent::kClick, &CCapacityWarnTips::OnCloseClick);
    return 0;
  }
  // The data is not used; the membership at this moment decides. Each text and button ending in 0
  // is for non-members and its partner ending in 1 for members, so one of each pair is shown and
  // the other hidden.
  HRESULT SetNotifyData(IZentData*) override {
    const bool member = IsMember();
    if (m_text0) m_text0->SetHidden(member);
    if (m_text1) m_text1->SetHidden(!member);
    if (m_more0) m_more0->SetHidden(member);
    if (m_more1) m_more1->SetHidden(!member);
    return 0;
  }
  // Asks for the membership again at the click, so the page fits the account's present state even
  // if it changed after the texts were chosen.
  void OpenSpacePage() { configui::OpenThroughServiceNotify(SpacePageTarget(IsMember()), false); }
  void OnUpgradeClick(IZentData*) {
    // The page is opened before the event is raised, so a listener that closes the notice does so
    // after the page was requested.
    OpenSpacePage();
    Raise(NOTIFY_EVT_SPACE_UPGRADE);
  }
  void OnExpandClick(IZentData*) {
    OpenSpacePage();
    Raise(NOTIFY_EVT_SPACE_EXPAND);
  }
  void OnCloseClick(IZentData*) { Raise(NOTIFY_EVT_SPACE_CLOSE); }

 private:
  CZentComPtr<IVeldElement> m_text0, m_text1;
  CZentComPtr<IVeldButton> m_more0, m_more1, m_close;
};

}  // namespace

// Members are sent to the page for more capacity, others to the membership page. The aid value
// differs as well, so the two cases stay distinguishable in the address.
CZentStringW SpacePageTarget(bool member) {
  return CZentStringW(std::wstring(kSecureSite) +
                      (member ? L"/vip/capacity?aid=tv_desk_list_space_notenoughpop_vip"
                              : L"/vip?aid=tv_desk_list_space_notenoughpop_novip"));
}

bool IsMember() {
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  if (!centre) return false;
  const auto vip = centre->GetDiskUserInfo().tavlen_vip_info;
  // Either kind of membership is enough. Without a config centre the account counts as a
  // non-member, which selects the upgrade text and page.
  return vip.tavlen_vip || vip.super_vip != 0;
}

// Restores the initial values of both flags, so that a test sees the terms control as in a newly
// started process.
void ResetDetailFlagsForTesting() {
  g_detailOptExpanded = true;
  g_detailShownOnce = false;
}

// The control classes sit in the unnamed namespace and cannot be named from another source file,
// so other code gets at them through these functions. Each call makes a new factory.
IClassFactory* CreateCouponTipsFactory() { return new com::TClassFactory<CCouponTips, true>(); }
IClassFactory* CreateDetailNotifyFactory() {
  return new com::TClassFactory<CDetailNotifyControl, true>();
}
IClassFactory* CreateActivityTipsFactory() {
  return new com::TClassFactory<CNotifyActivityTips, true>();
}
IClassFactory* CreateSampleNotifyFactory() {
  return new com::TClassFactory<CSampleNotifyControl, true>();
}
IClassFactory* CreateCapacityWarnFactory() {
  return new com::TClassFactory<CCapacityWarnTips, true>();
}

}  // namespace GUI
}  // namespace VurUrar
