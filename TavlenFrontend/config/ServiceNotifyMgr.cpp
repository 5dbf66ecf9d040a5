/*
 * Runs the service notices: the terms, the renewal tip, the coupon page, the space warning and the
 * frozen-account windows. Init asks for the cloud configuration; its answer builds one notice
 * window with five reusable controls, requests the notion and shows the terms if they are not
 * agreed yet. The control events then swap controls in the window's container or close the window,
 * which OnNoticeWindowClosing allows only once m_closeRequested is set. Showing the notice window
 * is modal, so code after OpenNoticeWindow runs when it has closed. The account status separately
 * leads to the freeze tips, the frozen page or a resumed sync.
 */
#include "TavlenFrontend/config/ServiceNotifyMgr.h"

#include <json/json.h>

#include <atomic>
#include <map>
#include <memory>

#include <boost/signals2/connection.hpp>

#include "TavlenFrontend/config/ConfigLink.h"
#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/config/FreezeTips.h"
#include "TavlenFrontend/config/NotifyControls.h"
#include "TavlenFrontend/config/WarningTips.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "base/MessageLoop.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "platform/com/object.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldScreen.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentCallback.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

// The storage is static, so the returned reference stays valid for the whole process.
const CLSID& ClsidServiceNotifyMgr() {
  static GUID storage;
  static std::atomic<bool> parsed{false};
  return ::com::GuidConstant("{1EB5D4A3-F844-46C5-BF30-0DA4F07ABB5E}", &storage, &parsed);
}

namespace {

const char kTermsKey[] = "TAV_SERVICE_TERMS_AGREED";
const wchar_t kNoticeLayout[] = L"platformxtml:ServiceNotifyWnd.xml|NotifyWnd";
// The limit counts bytes: a document of 65536 bytes is still parsed, one of 65537 is refused.
constexpr size_t kMaxTipsDocument = 64 * 1024;

// Keys of m_tips. The first text comes from the service-adjust document, the other two from the
// members "normal" and "overCapacity" of the renewal document.
enum ServiceTipKind { TermsNotice = 0, RenewalNormal = 1, RenewalOverCapacity = 2 };
struct ServiceTipText {
  CZentStringW title, content, moreBtnText, url;
};

// Belongs to the process and not to one manager: after the first Init, an Init on another instance
// returns S_OK without subscribing or asking anything.
bool g_initDone = false;
// A function-local static is built on first use, so the sink can be set or read whatever the order
// of static initialisation.
ReportSink& Sink() {
  static ReportSink sink;
  return sink;
}
// These raw pointers hold no reference. Code that drops or destroys such a window has to clear its
// pointer as well.
IVeldElement* g_noticeWindow = nullptr;  // the live manager's window, for tests
IVeldElement* g_freezeWindow = nullptr;
class CServiceNotifyMgr;
CServiceNotifyMgr* g_liveMgr = nullptr;

// Returns false for empty, oversized or malformed text. True does not mean that the root is an
// object; an array parses as well, so callers that read members have to check.
bool ParseDocument(const std::string& text, Json::Value* root) {
  if (text.empty() || text.size() > kMaxTipsDocument) return false;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), root, &errors);
}

CZentStringW Text(const Json::Value& object, const char* name) {
  // The check comes first because jsoncpp does not allow a lookup by name on an array, string or
  // number. A missing member or one that is not a string gives an empty text.
  if (!object.isObject()) return CZentStringW();
  const Json::Value& v = object[name];
  return v.isString() ? Util::Convert::Utf8ToWS(v.asString()) : CZentStringW();
}

// The body text is stored under "tips" and the button label under "text". A null value gives a tip
// with four empty texts.
ServiceTipText TipOf(const Json::Value& object) {
  ServiceTipText tip;
  tip.title = Text(object, "title");
  tip.content = Text(object, "tips");
  tip.moreBtnText = Text(object, "text");
  tip.url = Text(object, "url");
  return tip;
}

class CServiceNotifyMgr : public com::TComObject<CServiceNotifyMgr, IServiceNotifyMgr> {
 public:
  explicit CServiceNotifyMgr(IUnknown* outer = nullptr)
      : TComObject(outer), m_alive(std::make_shared<bool>(true)) {
    // The callback keeps a plain pointer to this manager and is handed to the warning bar, which
    // may hold it longer than the manager lives; hence the Unbind in Uninit and in the destructor.
    m_callback.Attach(new CZentCallback<CServiceNotifyMgr>(this, &CServiceNotifyMgr::OnCallback));
    g_liveMgr = this;
  }
  // The subscriptions, the listeners and the callback all point at this object without holding it,
  // so they are cut before the window is destroyed. A posted coupon call is stopped by m_alive
  // going away with the members.
  ~CServiceNotifyMgr() override {
    g_freezeWindow = nullptr;
    if (g_liveMgr == this) g_liveMgr = nullptr;
    m_freezeTips.reset();
    m_frozenWeb.reset();
    m_events.RemoveAllListeners();
    m_cloudConfig.disconnect();
    m_notion.disconnect();
    m_userInfo.disconnect();
    m_callback->Unbind();
    if (g_noticeWindow == m_window.p()) g_noticeWindow = nullptr;
    if (m_window) m_window->Destroy();
  }

  // ---- IServiceNotifyMgr

  HRESULT Init(HWND host) override {
    if (g_initDone) return S_OK;
    m_host = host;
    g_initDone = true;
    // Subscribes before sending, so that the answer cannot arrive while nobody listens.
    if (CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr())
      m_cloudConfig = delegate->SubscribeOnCloudConfigGetComplete(
          [this](const NetAPI::CCloudConfigGetReq& q, const NetAPI::CCloudConfigGetRsp& r) {
            OnCloudConfigGetComplete(q, r);
          },
          0);
    configlink::Send(configlink::kCloudConfigGet);
    return S_OK;
  }

  HRESULT RefreshUserStatus() override {
    // Drops a subscription still waiting from an earlier call; otherwise one answer would run the
    // handler twice.
    m_userInfo.disconnect();
    if (CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr())
      m_userInfo = delegate->SubscribeOnUserInfoGet(
          [this](const tavlen::mobox::__tag_user_info_get_rsp& r) { OnUserConfigGetComplete(r); },
          0);
    configlink::Send(configlink::kUserInfoGet);
    return S_OK;
  }

  // Closes both frozen-account windows and may be called when neither is open. A ShowFreezeTipsNow
  // still in its modal run keeps its window object alive through its own pointer.
  HRESULT CloseFreezeTips() override {
    g_freezeWindow = nullptr;
    if (m_freezeTips) {
      m_freezeTips->Close();
      m_freezeTips.reset();
    }
    if (m_frozenWeb) {
      m_frozenWeb->Close();
      m_frozenWeb.reset();
    }
    return S_OK;
  }

  HRESULT Uninit() override {
    // Must be set before the close, because OnNoticeWindowClosing cancels a close request while it
    // is 0.
    m_closeRequested = 1;
    CloseNoticeWindow();
    m_callback->Unbind();
    return S_OK;
  }

  HRESULT ShowFreezeTips() override {
    ShowFreezeTipsNow();
    return S_OK;
  }

  HRESULT ResumeAfterUnfreeze() override {
    Resume();
    return S_OK;
  }

 public:
  // The names are those given in BuildNoticeWindow. The result is a borrowed pointer, null for an
  // unknown name or a control that could not be created.
  IVeldElement* ControlNamed(const std::wstring& name) {
    const std::pair<const wchar_t*, INotifyWndBase*> controls[] = {
        {L"sample", m_sample}, {L"detail", m_detail}, {L"activity", m_activity},
        {L"spacelimit", m_spaceFull}, {L"coupon", m_coupon}};
    for (const auto& c : controls)
      if (name == c.first) return c.second;
    return nullptr;
  }

 private:
  // ---- the cloud configuration and the notice window

  void OnCloudConfigGetComplete(const NetAPI::CCloudConfigGetReq&,
                                const NetAPI::CCloudConfigGetRsp& rsp) {
    bool showTerms = false;
    bool answered = false;
    for (const NetAPI::CCloudConfigItem& item : rsp.items) {
      if (item.key != kTermsKey) continue;
      // An item the service did not answer (ret not 0) says nothing about the terms.
      if (item.ret != 0) continue;
      answered = true;
      // Only a value that reads as 1 counts as agreed. An empty or non-numeric value gives 0 from
      // atoi, so the terms are shown.
      if (std::atoi(item.value.c_str()) != 1) showTerms = true;
    }
    // Without an answer on the terms the subscription stays, and a later response can still bring
    // them up.
    if (answered) m_cloudConfig.disconnect();
    // Comes before the notion request, whose handler needs the container and the controls built
    // here. A second response finds the window and builds nothing.
    BuildNoticeWindow();
    m_notion.disconnect();
    if (CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr())
      m_notion = delegate->SubscribeOnActGetNotionComplete(
          [this](const tavlen::act::__tag_act_get_notion_rsp& r) { OnActGetNotionComplete(r); },
          0);
    configlink::Send(configlink::kActGetNotion);
    if (showTerms && m_sample) {
      m_container->AddChild(m_sample);
      m_sample->ShowNotify();
      // Returns only after the notice window has closed, so the account status below is read, and
      // its windows shown, after the terms are done.
      OpenNoticeWindow();
    }
    const uint32_t status = UserStatus();
    if (status == 1) ShowFreezeTipsNow();
    if (status == 2) ShowFrozenWebTips();
  }

  // As used here, 1 leads to the freeze tips, 2 to the frozen web page and 0 to normal work.
  // Without a configuration centre the status counts as 0.
  static uint32_t UserStatus() {
    CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
    return centre ? centre->GetUserStatus() : 0;
  }

  // The map lookup adds an empty tip for a kind that was not loaded, so callers get empty texts
  // and need no check.
  ServiceTipText& Tip(ServiceTipKind kind) { return m_tips[kind]; }

  // Fills m_tips from two documents. If the first one does not parse, the renewal document is not
  // read either. Emplace leaves a kind that is already present unchanged.
  void LoadTipTexts() {
    CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
    if (!centre) return;
    Json::Value terms;
    if (!ParseDocument(centre->GetServiceAdjustTips(), &terms)) return;
    m_tips.emplace(TermsNotice, TipOf(terms));
    Json::Value renewal;
    if (!ParseDocument(centre->GetServiceAdjustTipsVipRenewal(), &renewal)) return;
    m_tips.emplace(RenewalNormal,
                   TipOf(renewal.isObject() ? renewal["normal"] : Json::Value()));
    m_tips.emplace(RenewalOverCapacity,
                   TipOf(renewal.isObject() ? renewal["overCapacity"] : Json::Value()));
  }

  CZentComPtr<INotifyWndBase> MakeControl(const CLSID& clsid, const wchar_t* name) {
    CZentComPtr<INotifyWndBase> control;
    Util::Core::CreateObject(clsid, __uuidof(INotifyWndBase), reinterpret_cast<void**>(&control));
    if (!control) return control;
    // Built without a parent: the control stays a free element until one of the show steps adds it
    // to the container.
    control->CreateNotify(nullptr);
    // RemoveNamed finds the control in the container by this name.
    control->SetName(name);
    return control;
  }

  void BuildNoticeWindow() {
    // The window marks the build as done, so repeated cloud answers do not create the controls
    // again.
    if (m_window) return;
    LoadTipTexts();
    m_detail = MakeControl(ClsidDetailNotifyControl(), L"detail");
    m_sample = MakeControl(ClsidSampleNotifyControl(), L"sample");
    m_activity = MakeControl(ClsidNotifyActivityTips(), L"activity");
    m_spaceFull = MakeControl(ClsidCapacityWarnTips(), L"spacelimit");
    m_coupon = MakeControl(ClsidCouponTips(), L"coupon");
    CZentComPtr<IZentData> data;
    if (m_detail) {
      data.Attach(Util::Data::CreateZentData());
      data->PutString(L"strUrl", Tip(TermsNotice).url.GetString());
      m_detail->SetNotifyData(data);
    }
    if (m_sample) {
      // Each control gets a data object of its own, so values set for one do not show up in the
      // next.
      data.Attach(Util::Data::CreateZentData());
      const ServiceTipText& t = Tip(TermsNotice);
      data->PutString(L"strTitle", t.title.GetString());
      data->PutString(L"strContent", t.content.GetString());
      data->PutString(L"strMoreBtnText", t.moreBtnText.GetString());
      m_sample->SetNotifyData(data);
    }
    if (m_activity) {
      data.Attach(Util::Data::CreateZentData());
      CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
      // The renewal text is chosen once, at build time. A non-member with 12 used of 10 gets the
      // over-capacity text; with 10 of 10, or as a member, the normal one.
      const bool over = centre && centre->GetUsedSpace() > centre->GetTotalSpace() &&
                        centre->IsVip() == 0;
      const ServiceTipText& t = Tip(over ? RenewalOverCapacity : RenewalNormal);
      data->PutString(L"strTitle", t.title.GetString());
      data->PutString(L"strContent", t.content.GetString());
      data->PutString(L"strMoreBtnText", t.moreBtnText.GetString());
      data->PutString(L"strUrl", t.url.GetString());
      m_activity->SetNotifyData(data);
    }
    if (m_spaceFull) {
      data.Attach(Util::Data::CreateZentData());
      m_spaceFull->SetNotifyData(data);
    }
    typedef CServiceNotifyMgr M;
    // The controls are listened to for the life of the manager, whether or not they are in the
    // container at the moment.
    Listen(m_detail, NOTIFY_EVT_DETAIL_RESIZED, &M::OnResized);
    Listen(m_detail, NOTIFY_EVT_DETAIL_ENTER, &M::OnTermsAgreed);
    Listen(m_detail, NOTIFY_EVT_DETAIL_CLOSE, &M::OnBackToTermsSample);
    Listen(m_sample, NOTIFY_EVT_SAMPLE_MORE, &M::OnShowTermsDetail);
    Listen(m_activity, NOTIFY_EVT_ACTIVITY_MORE, &M::OnTipsClose);
    Listen(m_activity, NOTIFY_EVT_ACTIVITY_CLOSE, &M::OnTipsClose);
    Listen(m_spaceFull, NOTIFY_EVT_SPACE_UPGRADE, &M::OnSpaceFullUpgrade);
    Listen(m_spaceFull, NOTIFY_EVT_SPACE_EXPAND, &M::OnSpaceFullExpand);
    Listen(m_spaceFull, NOTIFY_EVT_SPACE_CLOSE, &M::OnSpaceFullClose);
    // The coupon control has no data yet; OnActGetNotionComplete hands it the address, and this
    // event then leads to showing it.
    Listen(m_coupon, NOTIFY_EVT_COUPON_READY, &M::OnCouponTipsReady);
    Listen(m_coupon, NOTIFY_EVT_COUPON_CLOSE, &M::OnTipsClose);
    Listen(m_coupon, NOTIFY_EVT_COUPON_OPEN, &M::OnCouponSendClick);
    Util::Veld::RawCreateVeldElementByXtml(kNoticeLayout, &m_window);
    if (!m_window) return;
    g_noticeWindow = m_window;
    m_window->SetAttribute(L"viewid", L"ServiceNotify@NotifyWnd");
    m_window->GetChildByName(L"container", __uuidof(IVeldElement),
                             reinterpret_cast<void**>(&m_container));
    m_events.AddListener(m_window, VeldEvent::kCloseRequest, &M::OnNoticeWindowClosing);
  }

  // Skips a control that could not be created, so the other notices keep working.
  template <class Method>
  void Listen(IUnknown* control, UINT id, Method method) {
    if (control) m_events.AddListener(control, id, method);
  }

  // ---- the window

  void CenterNoticeWindow() {
    if (!m_window) return;
    // The children are measured below, so their layout has to be current first.
    if (m_container) m_container->UpdateLayout();
    // The window takes the height of what the container holds.
    if (m_container) {
      SIZE content{0, 0};
      LONG height = 0, width = 0;
      for (ULONG i = 0; i < m_container->GetChildCount(); ++i) {
        CZentComPtr<IVeldElement> child;
        m_container->GetChild(i, &child);
        // A hidden child takes no room. Heights add up and the widest child sets the width:
        // 300x200 and 320x100 give a window of 320x300.
        if (!child || child->IsHidden()) continue;
        child->GetSize(&content);
        height += content.cy;
        width = std::max(width, content.cx);
      }
      // With an empty container the window keeps the size it has.
      if (height > 0) m_window->SetSize(width, height);
    }
    // Applies the new size before the window rectangle is read for centring.
    m_window->UpdateLayout();
    RECT own{0, 0, 0, 0};
    m_window->GetWindowRect(&own);
    // The free area of the window's own screen serves as the host when the main window is not
    // there.
    RECT host = veld::ScreenOf(own).available;
    if (CVeldView* main = MainView()) {
      CZentComPtr<IVeldElement> root;
      main->GetRootElement(&root);
      if (root) root->GetWindowRect(&host);
    }
    const LONG w = own.right - own.left, h = own.bottom - own.top;
    // Half of the spare room goes on each side: a host from 100 to 1100 and a window 400 wide give
    // x = 100 + (1000 - 400) / 2 = 400. A window larger than the host gets a negative offset, and
    // KeptInside then moves the result back onto the screen.
    const LONG x = host.left + ((host.right - host.left) - w) / 2;
    const LONG y = host.top + ((host.bottom - host.top) - h) / 2;
    const RECT moved = veld::KeptInside(RECT{x, y, x + w, y + h}, veld::ScreenOf(host).available);
    m_window->SetRect(&moved);
  }

  // Null when there is no view manager, no such view, or a view of another kind.
  static CVeldView* MainView() {
    CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
    return mgr ? dynamic_cast<CVeldView*>(mgr->FindView(L"MainWindow@VurUrarMain").get())
               : nullptr;
  }

  // Modal over the main window; returns once the window closed (at once when it was up).
  void OpenNoticeWindow() {
    // Done before the modal run, so the window appears with its final size and place.
    CenterNoticeWindow();
    CZentComPtr<IServiceNotifyMgr> keep(this);  // the run outlasts a release meanwhile
    CZentComPtr<IVeldElement> window = m_window;
    configui::ShowModalOver(window, m_host);
  }

  // Callers set m_closeRequested first; without it the close request is cancelled by
  // OnNoticeWindowClosing. Does nothing when the window was never built.
  void CloseNoticeWindow() {
    CZentComPtr<IVeldStandardWin> win;
    if (m_window) m_window->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&win));
    if (win) win->Close(0);
  }

  // Takes the control out of the container only. The member pointer keeps it alive, so it can be
  // added again later. A name that is not in the container is ignored.
  void RemoveNamed(const wchar_t* name) {
    if (!m_container) return;
    CZentComPtr<IVeldElement> child;
    m_container->GetChildByName(name, __uuidof(IVeldElement), reinterpret_cast<void**>(&child));
    if (child) m_container->RemoveChild(child);
  }

  // ---- the notion

  void OnActGetNotionComplete(const tavlen::act::__tag_act_get_notion_rsp& rsp) {
    // One answer is enough; each cloud configuration answer subscribes afresh.
    m_notion.disconnect();
    // A child in the container means that another notice holds the window, for example the terms
    // while their modal run is still going. The notion is then dropped, not queued.
    if (m_container && m_container->GetChildCount() != 0) return;
    // A frozen account gets its own windows, so no offer or space warning is added to them.
    const uint32_t status = UserStatus();
    if (status == 1 || status == 2) return;
    if (rsp.popup_act_id == 1) {
      if (!m_coupon) return;
      CZentComPtr<IZentData> data;
      data.Attach(Util::Data::CreateZentData());
      data->PutString(L"url", Util::Convert::Utf8ToWS(rsp.popup_url).GetString());
      // Nothing is shown yet: the coupon appears when its page reports ready, see
      // OnCouponTipsReady. The space warning below needs no page and opens at once.
      m_coupon->SetNotifyData(data);
    } else if (rsp.popup_act_id == 2) {
      ShowSpaceFullTips();
    }
  }

  // ---- the terms

  void OnResized(IZentData*) { CenterNoticeWindow(); }

  // Swaps the short notice for the full terms inside the same open window. The window takes its
  // size from its content, so it is measured and centred again after the swap.
  void OnShowTermsDetail(IZentData*) {
    RemoveNamed(L"sample");
    if (!m_detail || !m_container) return;
    m_container->AddChild(m_detail);
    m_detail->ShowNotify();
    CenterNoticeWindow();
  }

  void OnBackToTermsSample(IZentData*) {
    RemoveNamed(L"detail");
    if (!m_sample || !m_container) return;
    m_container->AddChild(m_sample);
    m_sample->ShowNotify();
    CenterNoticeWindow();
  }

  // Sends the agreement, then ends the notice for a member or moves a non-member on to the renewal
  // tip. In the second case m_closeRequested is left alone, so the window stays until the activity
  // control raises one of its events.
  void OnTermsAgreed(IZentData*) {
    configlink::Send(configlink::kCloudConfigSet);
    // Either control may be in the container; removing the absent one has no effect.
    RemoveNamed(L"detail");
    RemoveNamed(L"sample");
    CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
    if (centre && centre->IsVip() != 0) {
      m_closeRequested = 1;
      CloseNoticeWindow();
      return;
    }
    if (!m_activity || !m_container) return;
    m_container->AddChild(m_activity);
    m_activity->ShowNotify();
    CenterNoticeWindow();
  }

  // ---- closing

  void OnTipsClose(IZentData*) {
    m_closeRequested = 1;
    CloseNoticeWindow();
  }
  // Reports which button was pressed and closes the notice; the three space handlers differ only
  // in the name they pass.
  void SpaceFullClick(const char* button) {
    Json::Value ext;
    ext["btnname"] = button;
    Json::StreamWriterBuilder writer;
    // An empty indentation keeps the report on one line, such as {"btnname":"upgrade"}.
    writer["indentation"] = "";
    ReportServiceEvent("tavlen_spacefull_popup_click", Json::writeString(writer, ext));
    OnTipsClose(nullptr);
  }
  void OnSpaceFullUpgrade(IZentData*) { SpaceFullClick("upgrade"); }
  void OnSpaceFullExpand(IZentData*) { SpaceFullClick("expand"); }
  void OnSpaceFullClose(IZentData*) { SpaceFullClick("close"); }

  // Keeps the notice open against close requests that do not come from its own buttons or from
  // Uninit.
  void OnNoticeWindowClosing(IZentData* data) {
    if (data) data->PutInt(L"bCancelClose", m_closeRequested == 0 ? 1 : 0);
  }

  // ---- the coupon and the space-full warning

  void OnCouponTipsReady(IZentData*) {
    // The posted call may run after the manager is gone. It holds only a weak pointer, so it
    // neither extends the manager's life nor touches a destroyed one.
    std::weak_ptr<bool> alive = m_alive;
    // Posted rather than called directly, because showing the coupon starts a modal run, which
    // would otherwise be nested inside the control's own event.
    configui::PostLater([this, alive] {
      if (alive.lock()) ShowCouponTips();
    });
  }

  void ShowCouponTips() {
    // The page may become ready late; once a notice has been closed by request, the coupon no
    // longer opens.
    if (m_closeRequested || !m_coupon || !m_container) return;
    // Reported before the window opens, since OpenNoticeWindow returns only after the user has
    // closed it.
    ReportServiceEvent("tavlen_coupon_send_show", std::string());
    m_container->AddChild(m_coupon);
    m_coupon->ShowNotify();
    OpenNoticeWindow();
  }

  void OnCouponSendClick(IZentData* data) {
    if (!data) return;
    const std::string url =
        Util::Convert::Utf8FromWS(data->GetStringOr(L"url").Std()).Std();
    const std::string tagged = AppendMemberAid(url, "tv_desk_list_space_couponpop_", IsMember());
    // A page may hand over any text: only a web address is opened, and only then counted.
    if (configui::OpenThroughServiceNotify(Util::Convert::Utf8ToWS(tagged), true, true))
      ReportServiceEvent("tavlen_coupon_send_click", std::string());
  }

  void ShowSpaceFullTips() {
    if (!m_spaceFull || !m_container) return;
    ReportServiceEvent("tavlen_spacefull_popup_show", std::string());
    m_container->AddChild(m_spaceFull);
    m_spaceFull->ShowNotify();
    OpenNoticeWindow();
  }

  // ---- the account status

  HRESULT OnCallback(int, IZentData*) {
    // Reached through m_callback, which sits on the link in the warning bar: a click there brings
    // the freeze tips up again.
    ShowFreezeTipsNow();
    return 0;
  }

  void OnUserConfigGetComplete(const tavlen::mobox::__tag_user_info_get_rsp& rsp) {
    const uint32_t status = rsp.clean_info.user_status;
    TAVLOG(1, L"OnUserConfigGetComplete", L"the user status(%d)", static_cast<int>(status));
    // Each RefreshUserStatus waits for a single answer.
    m_userInfo.disconnect();
    if (status == 1) ShowFreezeTipsNow();
    // Status 2 has no action here; the frozen page is opened from the cloud configuration answer.
    if (status == 0) Resume();
  }

  // Undoes what the freeze put up, both the warning bar and the windows, and then asks for sync to
  // start again.
  void Resume() {
    CZentComPtr<IWarningTipsLogic> tips;
    Util::Core::GetService(__uuidof(IWarningTipsLogic), &tips);
    if (tips) tips->HideTips();
    CloseFreezeTips();
    configlink::Send(configlink::kSyncStart, -1);
  }

  // Shows the warning bar and then a modal tips window, both in the same type. Without a readable
  // tips document it returns before touching either, so what is already on screen stays.
  void ShowFreezeTipsNow() {
    CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
    const uint32_t days = centre ? centre->GetUserLeftDays() : 0;
    // 60 days left or fewer give type 2, 61 or more type 0.
    const int type = days <= 60 ? 2 : 0;
    CZentComPtr<IWarningTipsLogic> tips;
    Util::Core::GetService(__uuidof(IWarningTipsLogic), &tips);
    CZentComPtr<IZentArray> items;
    items.Attach(Util::Data::CreateZentArray());
    CZentStringW daysText;
    daysText.Format(L"%d天", static_cast<int>(days));
    Json::Value doc;
    if (!centre || !ParseDocument(centre->GetServerFreezingTips(), &doc) || !doc.isObject())
      return;
    CZentStringW text = Text(doc, "warningBarText");
    const bool fallback = text.IsEmpty();
    // The bar text has a field of its own; the longer warning text stands in when that field is
    // missing or empty.
    if (fallback) text = Text(doc, "warningText");
    CFmtString fmt;
    // Fills the LINK property of the text with the days, for example 12天.
    fmt.PropertyStr(L"LINK", daysText.GetString());
    text = fmt.DoFormat(text.GetString());
    if (fallback) {
      // The fallback keeps only what precedes the last full-width comma, so "A，B，C" becomes "A，B".
      // A text without such a comma becomes empty.
      const size_t comma = text.Std().rfind(L'\uFF0C');
      text = comma == std::wstring::npos ? CZentStringW() : CZentStringW(text.Std().substr(0, comma));
    }
    if (tips) {
      CZentComPtr<IZentData> first, second;
      first.Attach(Util::Data::CreateZentData());
      first->PutString(L"strText", text.GetString());
      first->PutBool(L"bIsLink", FALSE);
      if (type == 2) first->PutInt(L"dwTextColor", 0xFFFFFF);
      second.Attach(Util::Data::CreateZentData());
      second->PutString(L"strText", L"了解详情");
      second->PutBool(L"bIsLink", TRUE);
      second->PutInt(L"linkType", 1);
      second->PutInterface(L"callback", m_callback);
      if (type == 2) second->PutInt(L"dwTextColor", 0xFFFFFF);
      items->AddInterface(first);
      items->AddInterface(second);
      tips->ShowTips(items, type, L"");
    }
    // Only one tips window is kept: a repeated call closes the earlier one before it makes the
    // next.
    if (m_freezeTips) m_freezeTips->Close();
    g_freezeWindow = nullptr;
    m_freezeTips = std::make_shared<CFreezeTipsWnd>();
    CZentComPtr<IZentData> data;
    data.Attach(Util::Data::CreateZentData());
    data->PutInt(L"TipsType", type);
    data->PutInt(L"TipsBKGColor", 0xFF0000);
    data->PutInt(L"TipsFontColor", 0xFFFFFF);
    m_freezeTips->Create(data);
    g_freezeWindow = m_freezeTips->Window();
    // Modal: the run outlasts a replacement or a release of either meanwhile.
    CZentComPtr<IServiceNotifyMgr> keep(this);
    std::shared_ptr<CFreezeTipsWnd> shown = m_freezeTips;
    shown->Show(m_host);
  }

  void ShowFrozenWebTips() {
    if (m_frozenWeb) m_frozenWeb->Close();
    m_frozenWeb = std::make_shared<CFreezedTipWndV2>();
    m_frozenWeb->Create();
    m_frozenWeb->Load(m_host);
  }

  // These references keep the controls alive while they are outside the container, which lets the
  // terms steps switch back and forth between them.
  CZentComPtr<INotifyWndBase> m_sample, m_detail, m_activity, m_spaceFull, m_coupon;
  CZentComPtr<IVeldElement> m_window;
  CZentComPtr<CZentCallback<CServiceNotifyMgr>> m_callback;
  CZentComPtr<IVeldElement> m_container;
  // A signals2 connection does not disconnect when it is overwritten or destroyed, so each one is
  // disconnected explicitly.
  boost::signals2::connection m_cloudConfig, m_notion, m_userInfo;
  veld::CVeldEventListenerHelper<CServiceNotifyMgr> m_events{this};
  std::map<ServiceTipKind, ServiceTipText> m_tips;
  std::shared_ptr<CFreezeTipsWnd> m_freezeTips;
  std::shared_ptr<CFreezedTipWndV2> m_frozenWeb;
  HWND m_host = nullptr;
  // Goes from 0 to 1 and is not set back, so it holds for the rest of the manager's life.
  int m_closeRequested = 0;
  // Held by nobody else for longer than a check; weak pointers to it tell posted calls whether the
  // manager still exists.
  std::shared_ptr<bool> m_alive;
};

}  // namespace

void SetServiceReportSink(ReportSink sink) { Sink() = std::move(sink); }

// The log line is written in any case; the sink gets the event only if one is set. ext is either
// empty or a JSON text.
void ReportServiceEvent(const std::string& id, const std::string& ext) {
  TAVLOG(1, L"ServiceNotify", L"report %s %s", id.c_str(), ext.c_str());
  if (Sink()) Sink()(id, ext);
}

// Joins with ? or & depending on whether the address already has a query: "page" becomes
// "page?aid=<prefix>novip" for a non-member, "page?x=1" becomes "page?x=1&aid=<prefix>vip" for a
// member.
std::string AppendMemberAid(const std::string& url, const std::string& prefix, bool member) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "aid=" + prefix +
         (member ? "vip" : "novip");
}

// Borrowed pointers, null while no such window exists; callers must not keep them past the
// manager.
IVeldElement* ServiceNoticeWindowForTesting() { return g_noticeWindow; }
IVeldElement* FreezeTipsWindowForTesting() { return g_freezeWindow; }
IVeldElement* ServiceNoticeControlForTesting(const wchar_t* name) {
  return g_liveMgr && name ? g_liveMgr->ControlNamed(name) : nullptr;
}
// Only lets the next Init run again. A live manager keeps its window, controls and subscriptions.
void ResetServiceNotifyForTesting() { g_initDone = false; }

IClassFactory* CreateServiceNotifyMgrFactory() {
  return new com::TClassFactory<CServiceNotifyMgr, false>();
}

}  // namespace GUI
}  // namespace VurUrar
