/*
 * Builds the two account notice windows and connects their buttons and page calls to the service.
 * The native window reads its texts once, in its constructor, from a JSON document held by the
 * config centre; Create then styles and fills it, and Show runs it over the owner. The web window
 * is a shell round a page: Create wires the script sink, Load stores the owner and navigates, and
 * the page's calls come back through OnJsInvoke. Create has to come before Load or Show, and both
 * destructors cut their callbacks before destroying the window.
 */
#include "TavlenFrontend/config/FreezeTips.h"

#include <json/json.h>

#include "TavlenFrontend/config/ConfigLink.h"
#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

using configui::FindChild;

namespace {

const wchar_t kFrozenLayout[] = L"platformxtml:Tips\\WarningTips.xml|FreezedWndV2";
const wchar_t kTipsLayout[] = L"platformxtml:Tips\\WarningTips.xml|FreezeTipWnd";
// The product's web site, whose clean-up page the clean button opens.
const wchar_t kCleanPage[] = L"https://tavlen.zenvoro.com/disk/cleardir";
// The largest freezing-tips document read; the service's is a few hundred bytes.
constexpr size_t kMaxTipsDocument = 64 * 1024;

// Succeeds only for a JSON object: an array or a bare value parses but is refused here, because
// Member looks its values up by name and that needs an object. Empty text and text above 65536
// bytes are refused before the parser runs.
bool ParseDocument(const std::string& text, Json::Value* root) {
  if (text.empty() || text.size() > kMaxTipsDocument) return false;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), root, &errors) &&
         root->isObject();
}

// A missing key reads as JSON null, which is not a string, so absent and wrongly typed members
// both come out as an empty text.
CZentStringW Member(const Json::Value& root, const char* name) {
  const Json::Value& v = root[name];
  return v.isString() ? Util::Convert::Utf8ToWS(v.asString()) : CZentStringW();
}

// Takes the pointer by reference so that the caller's own member is released, not a copy. The
// window is hidden before it is destroyed, and a null pointer returns at once, which lets a
// destructor call this again after Close.
void CloseWindow(CZentComPtr<IVeldElement>& window) {
  if (!window) return;
  CZentComPtr<IVeldStandardWin> win;
  window->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&win));
  if (win) win->ShowWindow(0);
  window->Destroy();
  window.Release();
}

}  // namespace

// ---- CFreezedTipWndV2

CFreezedTipWndV2::CFreezedTipWndV2() {
  m_sink.Attach(new CWebJSHostSink<CFreezedTipWndV2>(this, &CFreezedTipWndV2::OnJsInvoke));
}

// The order matters: the subscription's callback and the sink both hold this object's address, so
// both are cut before the window and its page go away.
CFreezedTipWndV2::~CFreezedTipWndV2() {
  m_subscription.disconnect();
  m_sink->ClearTarget();
  if (m_web) m_web->SetScriptHost(nullptr);
  CloseWindow(m_window);
}

void CFreezedTipWndV2::Create() {
  Util::Veld::RawCreateVeldElementByXtml(kFrozenLayout, &m_window);
  m_web = FindChild<IVeldWebCtrl>(m_window, L"content");
  // No global hot key: the window's own close box and the page's "WebClose" end it.
  if (!m_web) return;
  // The sink forwards page calls to OnJsInvoke. The names registered below have to match the names
  // tested there, or a page call ends in E_NOTIMPL.
  m_web->SetScriptHost(m_sink);
  for (const wchar_t* name : {L"FreezeBuy", L"FreezeRefresh", L"FreezeLogout", L"WebClose",
                              L"FreezeReady", L"FreezeReload"})
    m_web->RegisterExternalName(name);
}

// The two flags are independent: chatVariant picks where the address template is loaded from,
// withCookie whether the client version cookie is set. The first load passes true for both, a
// reload asked for by the page passes false for both.
void CFreezedTipWndV2::Navigate(bool chatVariant, bool withCookie) {
  if (!m_web) return;
  CFmtString fmt;
  // Both calls add their values to the same formatter, so they have to run before DoFormat fills
  // the template.
  Url::GetSignFmt(fmt);
  Url::GetVersionAndUinFmt(fmt);
  const CZentStringW templ = chatVariant ? Url::LoadURLString(L"TAVLENDESK_Frozen_URL")
                                         : ZentLoadString(L"TAVLENDESK_Frozen_URL", L"platform");
  const CZentStringW url = fmt.DoFormat(templ.GetString());
  // Set ahead of Navigate so that the page's first request can already carry the cookie.
  if (withCookie) configui::SetClientVersionCookie(m_web);
  m_web->Navigate(url.GetString());
}

// Shows nothing by itself: the owner is kept until the page calls FreezeReady. Without a web
// control from Create there is no navigation, so that call never comes.
void CFreezedTipWndV2::Load(HWND owner) {
  m_owner = owner;
  Navigate(true, true);
}

void CFreezedTipWndV2::Close() { CloseWindow(m_window); }

// Page calls arrive here by name. A null name is treated as empty and, like an unknown one, gives
// E_NOTIMPL; a known name returns 0 even when its argument was unusable and nothing was done.
HRESULT CFreezedTipWndV2::OnJsInvoke(const wchar_t* name, DISPPARAMS* params, VARIANT*) {
  const std::wstring n = name ? name : L"";
  if (n == L"FreezeBuy") {
    TAVLOG(1, L"FreezedTip", L"receive FreezeBuy");
    // Takes exactly one argument, and it must be a string; a number, an object or a second
    // argument leaves the click without effect.
    if (params && params->cArgs == 1 && params->rgvarg && params->rgvarg[0].vt == VT_BSTR) {
      const CZentStringW target(veld::TextOf(params->rgvarg[0].bstrVal));
      if (!target.IsEmpty()) configui::OpenThroughServiceNotify(target, true);
    }
  } else if (n == L"FreezeRefresh") {
    TAVLOG(1, L"FreezedTip", L"receive FreezeRefresh");
    // Dropping the earlier subscription first keeps one callback at most, however often the page
    // asks for a refresh. Subscribing before the request is sent means the answer cannot arrive
    // unheard.
    m_subscription.disconnect();
    if (CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr())
      m_subscription = delegate->SubscribeOnUserInfoGet(
          [this](const tavlen::mobox::__tag_user_info_get_rsp& rsp) { OnUserInfoGet(rsp); }, 0);
    configlink::Send(configlink::kUserInfoGet);
  } else if (n == L"FreezeLogout") {
    configui::QuitUi();
  } else if (n == L"WebClose") {
    Close();
  } else if (n == L"FreezeReady") {
    // Modal over the owner, from the loop rather than inside the page's call.
    CZentComPtr<IVeldElement> window = m_window;
    // The lambda holds copies of the window pointer and the owner and not this object, so it does
    // not depend on the object still existing when the loop gets to it.
    const HWND owner = m_owner;
    configui::PostLater([window, owner] { configui::ShowModalOver(window, owner); });
  } else if (n == L"FreezeReload") {
    Navigate(false, false);
  } else {
    return E_NOTIMPL;
  }
  return 0;
}

// Runs on the answer to a refresh. Status 2 keeps the window open and the subscription alive for a
// later answer; any other value, such as 0 or 1, closes the window and ends the subscription.
void CFreezedTipWndV2::OnUserInfoGet(const tavlen::mobox::__tag_user_info_get_rsp& rsp) {
  if (rsp.clean_info.user_status == 2) return;
  Close();
  m_subscription.disconnect();
}

// ---- CFreezeTipsWnd

CFreezeTipsWnd::CFreezeTipsWnd() { LoadTipsConfig(); }

CFreezeTipsWnd::~CFreezeTipsWnd() {
  m_events.RemoveAllListeners();
  CloseWindow(m_window);
}

void CFreezeTipsWnd::LoadTipsConfig() {
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  Json::Value root;
  // Without a config centre or a usable document every text stays empty. The window can still be
  // created, but its buy button and rule link then do nothing, since both check their address
  // first.
  if (!centre || !ParseDocument(centre->GetServerFreezingTips(), &root)) return;
  m_titleText = Member(root, "title");
  m_warningText = Member(root, "warningText");
  m_buttonText = Member(root, "buttonText");
  m_buttonUrl = Member(root, "buttonUrl");
  m_explain1 = Member(root, "explainText1");
  m_explain2 = Member(root, "explainText2");
  m_ruleLink = Member(root, "ruleLink");
  m_ruleUrl = Member(root, "ruleUrl");
}

void CFreezeTipsWnd::Create(IZentData* data) {
  // The type is read before anything is styled, because ApplyStyle, the text colour and both link
  // templates depend on it. Without the key it stays 0, which gives the normal look.
  if (data && data->HasKey(L"TipsType")) m_tipsType = data->GetIntOr(L"TipsType");
  Util::Veld::RawCreateVeldElementByXtml(kTipsLayout, &m_window);
  if (!m_window) return;
  m_container = FindChild<IVeldElement>(m_window, L"container");
  m_describeContainer = FindChild<IVeldElement>(m_window, L"describeContainer");
  m_title = FindChild<IVeldElement>(m_window, L"title");
  m_buy = FindChild<IVeldElement>(m_window, L"buySpaceBtn");
  m_clean = FindChild<IVeldElement>(m_window, L"CleanSpaceBtn");
  m_describe = FindChild<IVeldElement>(m_window, L"describe");
  m_describe1 = FindChild<IVeldElement>(m_window, L"describe1");
  m_describe2 = FindChild<IVeldElement>(m_window, L"describe2");
  // The methods called below use these elements without testing them, so one missing element stops
  // the whole set-up: the window then exists with the layout's own look and no listeners.
  if (!m_container || !m_describeContainer || !m_title || !m_buy || !m_clean || !m_describe ||
      !m_describe1 || !m_describe2)
    return;
  ApplyStyle();
  // Opaque white for type 2, opaque black for every other type.
  const DWORD color = m_tipsType == 2 ? 0xFFFFFFFFu : 0xFF000000u;
  m_describe1->SetTextColor(color);
  m_title->SetTextColor(color);
  m_describe1->SetText(m_explain1.GetString());
  m_title->SetText(m_titleText.GetString());
  m_buy->SetText(m_buttonText.GetString());
  SetDescribeText(color);
  SetRuleText(color);
  m_events.AddListener(m_buy, VeldEvent::kClick, &CFreezeTipsWnd::OnBuySpaceClick);
  m_events.AddListener(m_describe2, VeldEvent::kRichLinkClick, &CFreezeTipsWnd::OnRuleLinkClick);
  m_events.AddListener(m_clean, VeldEvent::kClick, &CFreezeTipsWnd::OnCleanSpaceClick);
}

// Sets each element's named style and its explicit colours together; a new variant needs both
// halves, and the text colour chosen in Create has to stay readable on these backgrounds.
void CFreezeTipsWnd::ApplyStyle() {
  const bool red = m_tipsType == 2;
  m_container->SetStyle(red ? L"RedBackGround" : L"NormalBackGround");
  m_describeContainer->SetStyle(red ? L"RedDescribeContainer" : L"NormalDescribeContainer");
  m_buy->SetStyle(red ? L"RedBuyBtn" : L"supervipButton");
  m_clean->SetStyle(red ? L"RedCleanBtn" : L"NormalCleanBtn");
  // The toolkit draws styles by colour: the red variant is red throughout, with white texts.
  m_container->SetAttribute(L"bkcolor", red ? L"#E53935" : L"#FFF8E1");
  m_describeContainer->SetAttribute(L"bkcolor", red ? L"#D84340" : L"#FFFFFF");
  m_buy->SetAttribute(L"bkcolor", red ? L"#FFD54F" : L"#F5A623");
  m_buy->SetAttribute(L"color", red ? L"#5D4037" : L"#FFFFFF");
  m_clean->SetAttribute(L"bkcolor", red ? L"#FFFFFF" : L"#F0F2F5");
  m_clean->SetAttribute(L"color", red ? L"#E53935" : L"#333333");
}

// Formats in two layers: the days fill TEXT in the link template, and the finished link fills LINK
// in the service's warning text. With 7 days left, "7天" goes into the link and the link into the
// sentence. Without a config centre the count is 0.
void CFreezeTipsWnd::SetDescribeText(DWORD color) {
  m_describe->SetTextColor(color);
  const CZentStringW link = ZentLoadString(
      m_tipsType == 2 ? L"FreezeContentDescribeLink_Red" : L"FreezeContentDescribeLink",
      L"platform");
  CZentStringW days;
  days.Format(L"%d天", static_cast<int>(CConfigCenter::GetSingletonPtr()
                                            ? CConfigCenter::GetSingletonPtr()->GetUserLeftDays()
                                            : 0));
  CFmtString inner;
  inner.PropertyStr(L"TEXT", days.GetString());
  CFmtString outer;
  outer.PropertyStr(L"LINK", inner.DoFormat(link.GetString()).GetString());
  m_describe->SetText(outer.DoFormat(m_warningText.GetString()).GetString());
}

// Same two layers as SetDescribeText, with the service's link caption as TEXT and its second
// explanation as the sentence round the link.
void CFreezeTipsWnd::SetRuleText(DWORD color) {
  m_describe2->SetTextColor(color);
  const CZentStringW link = ZentLoadString(
      m_tipsType == 2 ? L"FreezedInfoDescribe2_Red" : L"FreezedInfoDescribe2", L"platform");
  CFmtString inner;
  inner.PropertyStr(L"TEXT", m_ruleLink.GetString());
  CFmtString outer;
  outer.PropertyStr(L"LINK", inner.DoFormat(link.GetString()).GetString());
  m_describe2->SetText(outer.DoFormat(m_explain2.GetString()).GetString());
}

void CFreezeTipsWnd::Show(HWND owner) {
  CZentComPtr<IVeldElement> window = m_window;  // kept: Close may drop it during the run
  configui::ShowModalOver(window, owner);
}

void CFreezeTipsWnd::Close() {
  // Listeners go first, so that no event from the closing window reaches this object.
  m_events.RemoveAllListeners();
  CloseWindow(m_window);
}

void CFreezeTipsWnd::OnBuySpaceClick(IZentData*) {
  if (!m_buttonUrl.IsEmpty()) configui::OpenThroughServiceNotify(m_buttonUrl, false);
}

void CFreezeTipsWnd::OnCleanSpaceClick(IZentData*) {
  configui::OpenThroughServiceNotify(kCleanPage, false);
}

void CFreezeTipsWnd::OnRuleLinkClick(IZentData* data) {
  // The two keys only show that the event is a real link click; their values are not used. The
  // address opened is the one from the service's document, not one carried by the event.
  if (!data || !data->HasKey(L"nIndex") || !data->HasKey(L"strLabel")) return;
  if (configui::IsWebAddress(m_ruleUrl)) Url::OpenUrl(m_ruleUrl.GetString(), Url::URL_MODIFY_NONE);
}

}  // namespace GUI
}  // namespace VurUrar
