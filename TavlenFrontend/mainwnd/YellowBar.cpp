/*
 * Draws the notice strip from the shared active list that the YellowBarData functions keep. Create
 * builds the elements, fills the tables and hooks up an hourly timer and two delegate replies;
 * each of these rebuilds the list with ResetYellowBar and then has RefreshContent draw its front
 * entry. Clicks act on whichever entry is in front at that moment, so the list, not the element,
 * decides what a click means.
 */
#include "TavlenFrontend/mainwnd/YellowBar.h"

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/mainwnd/MainUtil.h"
#include "TavlenFrontend/mainwnd/MainRequests.h"
#include "TavlenFrontend/mainwnd/YellowBarData.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

using namespace mainwnd;

namespace {
const wchar_t kLayout[] = L"platformxtml:MainFrame.xml|YellowBar";
const char kMembershipPage[] =
    "https://tavlen.zenvoro.com/vip?aid=30236_tv_tavlendesk_transferlist_space_yellowbar_fixed";

}  // namespace

CYellowBar::CYellowBar() {
  if (CConfigData* data = CConfigData::GetSingletonPtr())
    data->SetUserOption(L"YellowBarNormalTips", 1);
}

// The listeners, the timer and the subscriptions all call back into this object, so they are cut
// before its members go.
CYellowBar::~CYellowBar() {
  m_events.RemoveAllListeners();
  ZentTimer::EraseTimerCallback(&m_timer, kRefreshTimer);
  m_notion.disconnect();
  m_userConfig.disconnect();
  m_shown = nullptr;
}

int CYellowBar::Create(IVeldElement* parent, int) {
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_root);
  // Create returns 0 here and on success alike; Root() is what tells whether the strip was built.
  if (!m_root) return 0;
  m_icon = Child(m_root, L"tipsVipImg");
  m_text = Child(m_root, L"TipsDesStatic");
  m_link = Child(m_root, L"TipsJumpStatic");
  m_close = Child(m_root, L"TipsCloseBtn");
  m_events.AddFunction(m_link, VeldEvent::kLinkClick, [this](IUnknown*, UINT, IZentData*) {
    OnJumpClick();
    return S_OK;
  });
  m_events.AddFunction(m_close, VeldEvent::kClick, [this](IUnknown*, UINT, IZentData*) {
    OnCloseClick();
    return S_OK;
  });
  // The tables come first: ResetYellowBar reads the priorities, tags and membership ids from them.
  InitYellowBarTables();
  ResetYellowBar();
  // A callback set after Create does not hear of this first refresh; IsShowing() gives the state
  // then.
  RefreshContent(-1);
  ZentTimer::SetInterval(kRefreshPeriodMs, &m_timer, kRefreshTimer);
  if (parent) parent->AddChild(m_root);
  if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr()) {
    m_userConfig = d->SubscribeOnUserConfigPushGetComplete(
        [this]() {
          ResetYellowBar();
          RefreshContent(-1);
        },
        0);
    m_notion = d->SubscribeOnActGetNotionComplete(
        [this](const tavlen::act::__tag_act_get_notion_rsp& rsp) {
          // One reply is enough: the subscription ends even when the bar_act_id is then turned
          // down.
          m_notion.disconnect();
          if (rsp.bar_act_id != 1 && rsp.bar_act_id != 2) return;
          SetNotionYellowBar(rsp.bar_act_id, rsp.text, rsp.button_text, rsp.url);
          ResetYellowBar();
          RefreshContent(-1);
        },
        0);
  }
  return 0;
}

void CYellowBar::SetShownCallback(std::function<void(int)> callback) { m_shown.swap(callback); }

bool CYellowBar::IsShowing() const { return m_root && !m_root->IsHidden(); }

void CYellowBar::OnTimer(UINT id) {
  if (id != kRefreshTimer) return;
  // The rebuild drops entries that RefreshContent(id) added, so a 1053 notice lasts at most until
  // the next tick.
  ResetYellowBar();
  RefreshContent(-1);
}

// An id other than -1 is first offered to the active list; -1 only redraws what is in front.
void CYellowBar::RefreshContent(int id) {
  if (id != -1) ActivateYellowBarEntry(id);
  YellowBarEntry* front = GetFrontYellowBarEntry();
  if (!front) {
    LastShownYellowBarId() = 0;
    if (m_shown) m_shown(0);
    ShowElement(m_root, false);
    return;
  }
  if (front->id == YellowBarId::kNotion) {
    ReportEvent("tavlen_spacefull_bar_show", Json::Value());
    LastShownYellowBarId() = front->show ? YellowBarId::kNotion : 0;
  } else if (front->show) {
    // The last shown id is compared before it is overwritten below, so hourly redraws of the same
    // promotion report it once.
    if (front->id == YellowBarId::kPromotion && LastShownYellowBarId() != YellowBarId::kPromotion)
      ReportMembershipBar("tavlen-vip_yellowbar-show");
    LastShownYellowBarId() = front->id;
  } else {
    LastShownYellowBarId() = 0;
  }
  SetText(m_text, front->Text());
  CZentComPtr<IVeldImage> icon;
  if (m_icon) m_icon->QueryInterface(__uuidof(IVeldImage), reinterpret_cast<void**>(&icon));
  // The prefix joins the stored name: "theme:main\..." becomes "platformtheme:main\...".
  if (icon) icon->SetImage((L"platform" + front->icon).c_str());
  SetText(m_link, front->link_text);
  if (m_link) m_link->SetStyle(front->link_style.c_str());
  if (m_root && !front->background.empty())
    m_root->SetAttribute(L"bkimage", (L"platform" + front->background).c_str());
  const bool visible = front->show == 1;
  // The callback runs before the element changes, so it must go by its argument and not by
  // IsShowing().
  if (m_shown) m_shown(visible ? 1 : 0);
  ShowElement(m_root, visible);
}

void CYellowBar::OnCloseClick() {
  YellowBarEntry* front = GetFrontYellowBarEntry();
  if (!front) return;
  if (front->id == YellowBarId::kNotion) {
    MainRequests()->ActCloseYellowBarRequest(GetNotionActType());
    Json::Value extras(Json::objectValue);
    extras["btnname"] = "close";
    ReportEvent("tavlen_spacefull_bar_click", extras);
  }
  // This changes the list only when a membership entry is in front; for others just the element is
  // hidden.
  CloseMembershipBars();
  if (m_shown) m_shown(0);
  ShowElement(m_root, false);
}

void CYellowBar::OnJumpClick() {
  YellowBarEntry* front = GetFrontYellowBarEntry();
  if (!front) return;
  if (front->id == YellowBarId::kNotion) {
    ReportMembershipBar("tavlen-vip_yellowbar-click");
    ReportEvent("tavlen_spacefull_bar_show", Json::Value());
    OpenServiceNotifyPage(front->link_target, true);
    return;
  }
  if (front->id == YellowBarId::kPromotion) {
    ReportMembershipBar("tavlen-vip_yellowbar-click");
    OpenServiceNotifyPage(Util::Convert::Utf8ToWS(kMembershipPage).Std(), true);
    return;
  }
  CFmtString fmt;
  Url::GetSignFmt(fmt);
  // The template gets only the number at the end of the link target, not the target itself.
  fmt.PropertyDWord(L"WHERE", static_cast<unsigned long>(LinkParameterNumber(front->link_target)),
                    L"%lu");
  fmt.PropertyStr(L"AID", front->report_tag.c_str());
  const CZentStringW templ = Url::LoadURLString(L"TAVLENDESK_URL");
  Url::OpenUrl(fmt.DoFormat(templ.GetString()).GetString(), 15);
}

}  // namespace GUI
}  // namespace VurUrar
