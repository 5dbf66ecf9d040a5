/*
 * Keeps the process-wide data behind the notice strip and sends its usage reports.
 * InitYellowBarTables loads priorities, tags and membership ids; ResetYellowBar then fills the
 * catalogue and rebuilds the active list from the stored notion and the account's membership.
 * ActivateYellowBarEntry adds error-code entries and sorts, and the front of the list is what the
 * strip draws. Active entries are copies of catalogue entries, so a hidden state that must outlast
 * a rebuild has to be written to the catalogue too.
 */
#include "TavlenFrontend/mainwnd/YellowBarData.h"

#include <algorithm>
#include <map>
#include <set>

#include <json/writer.h>

#include "TavlenFetch/MethodObject.h"
#include "TavlenFetch/TavlenFetch.h"
#include "TavlenFrontend/helpers/TkConvert.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/settings/SettingsSection.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/zentcommon/ZentAccount.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentSettings.h"
#include "platform/zentcommon/ZentString.h"
#include "platform/zentcommon/ZentText.h"

#ifndef TAVLEN_VERSION_TEXT
// Used when the build defines no version; it goes out as app_version in the report body.
#define TAVLEN_VERSION_TEXT "3.0.0.688"
#endif

namespace VurUrar {
namespace GUI {

namespace {

const wchar_t kModule[] = L"YellowBarData";
const wchar_t kIcon[] = L"theme:main\\YellowBar\\ic_svip.png";
const wchar_t kBackground[] = L"theme:main\\YellowBar\\bg_white.gft";
const wchar_t kDefaultTag[] = L"pc_xintbp_cdkt";
const char kMembershipAid[] = "30236_tv_tavlendesk_transferlist_space_yellowbar_fixed";
const char kDefaultEndpoint[] = "https://report.tavlen.zenvoro.com/kv";
const char kDefaultPlumaId[] = "0c815529170";
const char kDefaultToken[] = "2090718642";

// The key names the config entry whose strLast becomes the link target; the promotions use key
// 1053 and so get the same target as that error code. A lower priority number comes first: 1053 at
// 1000 stands ahead of 1127 at 1001.
struct FixedRow {
  int32_t id;
  const wchar_t* text;
  const wchar_t* link;
  const wchar_t* key;
  int32_t priority;
  const wchar_t* tag;  // null: the default tag
};
const FixedRow kFixedRows[] = {
    {1053, L"超级会员尊享6T存储空间", L"立即开通", L"1053", 1000, L"pc_xintbp_xkkjbz"},
    {22081, L"超级会员尊享6T存储空间", L"立即升级", L"22081", 1000, L"pc_xintbp_ptkjbz"},
    {22121, L"更多存储空间 容量不担忧", L"立即购买", L"22121", 1000, L"pc_xintbp_chkjbz"},
    {1127, L"超级会员尊享6T存储空间", L"立即开通", L"1127", 1001, L"pc_xintbp_xkllsx"},
    {22000, L"超级会员尊享6T存储空间", L"立即开通", L"22000", 1001, L"pc_xintbp_ptllsx"},
    {YellowBarId::kPromotion, L"超级会员尊享6T存储空间", L"立即开通", L"1053", 3004, nullptr},
    {YellowBarId::kPromotionNoVip, L"超级会员尊享6T存储空间", L"立即开通", L"1053", 3002, nullptr},
    {YellowBarId::kPromotionUpgrade, L"超级会员尊享6T存储空间", L"立即升级", L"1053", 3003, nullptr},
};
const int32_t kMembershipIds[] = {80000000, 80000001, 80000002, 80000010,
                                  80000011, 80000012, 80000013};

// The catalogue holds one entry per id and is kept across resets, while active is rebuilt by each
// reset and holds copies in display order.
struct Data {
  std::map<int32_t, YellowBarEntry> catalogue;
  std::vector<YellowBarEntry> active;
  std::map<int32_t, int32_t> priorities;
  std::map<int32_t, std::wstring> tags;
  std::set<int32_t> membership;
  std::wstring notionText, notionUrl, notionButton;
  int32_t notionActType = 0;
  int64_t lastShown = 0;
  ReportPoster poster;
};
Data& D() {
  static Data data;
  return data;
}

// Either membership level counts; without the config centre the user is taken for a non-member.
bool IsMember() {
  CConfigCenter* config = CConfigCenter::GetSingletonPtr();
  if (!config) return false;
  const auto vip = config->GetDiskUserInfo().tavlen_vip_info;
  return vip.tavlen_vip || vip.super_vip != 0;
}

// The "show" of the promotions: hidden for the rest of the UTC day on which they were closed.
int32_t PromotionShow() {
  // Without CConfigData this stays 0, a date long past, so the result is 1.
  int64_t closed = 0;
  if (CConfigData* data = CConfigData::GetSingletonPtr())
    data->GetUserOption(L"YellowBarCloseTime", closed);
  SYSTEMTIME then{}, now{};
  Tavkit::UtcToSystemTime(closed, then);
  ::GetSystemTime(&now);
  // Calendar days are compared, not 24 hours: for a close at 23:50 this gives 1 again ten minutes
  // later.
  const bool sameDay = then.wYear == now.wYear && then.wMonth == now.wMonth &&
                       then.wDayOfWeek == now.wDayOfWeek && then.wDay == now.wDay;
  return sameDay ? 0 : 1;
}

// The membership notices (expires soon, expired): shown like the promotions, with a renewal link.
// A closed notice stays hidden: a close earlier in this process (kept in the catalogue) or
// earlier this UTC day.
YellowBarEntry& MembershipNotice(int32_t id, const std::wstring& text) {
  // This must be read before operator[] below creates the entry; otherwise a new notice would look
  // like an old one and the stored close time would not be asked for.
  const bool made = D().catalogue.count(id) != 0;
  YellowBarEntry& e = D().catalogue[id];
  e.show = made ? e.show : PromotionShow();
  e.id = id;
  e.texts = {text};
  e.link_text = L"立即续费";
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr())
    if (const _ParamsErrTips* tips = config->GetParamsKeyValue(L"1053")) e.link_target = tips->strLast;
  e.icon = kIcon;
  e.background = kBackground;
  e.report_tag = kDefaultTag;
  e.priority = 3001;
  return e;
}

std::wstring DaysText(const wchar_t* today, const wchar_t* format, int64_t days) {
  // Zero days takes the fixed text; 3 days fills the format, as in 超级会员还有3天到期.
  if (days == 0) return today;
  wchar_t text[64];
  swprintf(text, 64, format, static_cast<int>(days));
  return text;
}

// The fallback is used when the key does not open, the value cannot be read or the value is empty,
// so a blank setting does not displace a default.
std::string Setting(const char* name, const char* fallback) {
  CZentComPtr<IZentRegistryKey> key;
  key.Attach(settings::OpenSettingsKey("platform", FALSE));
  if (!key) return fallback;
  BSTR value = nullptr;
  std::string result = fallback;
  if (key->GetString(name, &value) == S_OK && SysStringLen(value) > 0)
    result = Util::Convert::Utf8FromWS(CZentStringW(value, static_cast<int>(SysStringLen(value)))).Std();
  // One call covers both outcomes, since SysFreeString accepts null.
  SysFreeString(value);
  return result;
}

std::string FormEncode(const std::string& value) {
  return Util::Convert::Utf8FromWS(
             Util::Encode::EncodeUrl(Util::Convert::Utf8ToWS(value), TRUE, FALSE))
      .Std();
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// A failed report is only logged; it is not sent again from here.
void ReportPlumaCallback(int32_t, ZENTHTTPRESPONSE result) {
  if (ZentIsSuccess(result)) return;
  Tavkit::FrontendLog(1, kModule, L"ReportPlumaCallback", L"ReportPlumaCallback err(%d), sub(%d)",
                      ZentGetErrorCode(result), ZentGetSubErrorCode(result));
}

}  // namespace

std::wstring YellowBarEntry::Text() const {
  std::wstring text;
  for (const auto& t : texts) text += t;
  return text;
}

void InitYellowBarTables() {
  Data& d = D();
  for (const FixedRow& row : kFixedRows) {
    // emplace leaves ids that are already present alone, so a second strip can run this again
    // without effect.
    d.priorities.emplace(row.id, row.priority);
    if (row.tag) d.tags.emplace(row.id, row.tag);
  }
  d.membership.insert(std::begin(kMembershipIds), std::end(kMembershipIds));
}

// operator[] makes an empty entry for an unknown id. Asking for a fixed id before the first
// ResetYellowBar would leave that empty entry in place, because the reset fills in only the ids
// the catalogue lacks. The reference stays valid while other entries are added.
YellowBarEntry& CatalogueYellowBarEntry(int32_t id) { return D().catalogue[id]; }
int64_t& LastShownYellowBarId() { return D().lastShown; }
const std::vector<YellowBarEntry>& GetActiveYellowBarEntries() { return D().active; }

// Needs InitYellowBarTables to have run. The result is at most the notion and one membership
// entry, pushed in the order the sort in ActivateYellowBarEntry would give: the notion at 1999,
// then a notice at 3001 or the promotion at 3004.
void ResetYellowBar() {
  Data& d = D();
  d.active.clear();
  YellowBarEntry& notion = d.catalogue[YellowBarId::kNotion];
  notion.id = YellowBarId::kNotion;
  notion.link_style = L"SvipStatic";
  notion.texts = {d.notionText};
  notion.link_text = d.notionButton;
  notion.link_target = d.notionUrl;
  notion.icon = kIcon;
  notion.priority = 1999;
  notion.show = 1;
  notion.background = kBackground;
  notion.report_tag = L"pc_xintbp_chkjbz";
  if (!d.notionText.empty()) d.active.push_back(notion);

  const int32_t promotionShow = PromotionShow();
  CConfigCenter* config = CConfigCenter::GetSingletonPtr();
  for (const FixedRow& row : kFixedRows) {
    // Fixed entries are built once. Later resets pass over them, so a show that
    // CloseMembershipBars cleared is not set again.
    if (d.catalogue.count(row.id)) continue;
    YellowBarEntry e;
    e.id = row.id;
    e.texts = {row.text};
    e.link_text = row.link;
    if (config) {
      if (const _ParamsErrTips* tips = config->GetParamsKeyValue(row.key)) e.link_target = tips->strLast;
    }
    e.icon = kIcon;
    e.background = kBackground;
    e.report_tag = GetYellowBarTag(row.id);
    e.priority = d.priorities.count(row.id) ? d.priorities[row.id] : row.priority;
    // Error-code rows start visible; only membership rows depend on the close time.
    e.show = d.membership.count(row.id) ? promotionShow : 1;
    d.catalogue.emplace(row.id, e);
  }

  // Without the config centre the membership is unknown, so the notion is the only entry that can
  // be active.
  if (!config) {
    Tavkit::FrontendLog(1, kModule, L"ResetYellowBar", L"ConfigCenter初始化失败,找找原因吧");
    return;
  }
  const auto vip = config->GetDiskUserInfo().tavlen_vip_info;
  if (!vip.tavlen_vip && vip.super_vip == 0) {
    // The higher former level is tested first. Counts of -6 to -1 give the expired notice, and at
    // -7 nothing is added. The promotion goes only to users with neither former level, not to
    // those whose notice has run out.
    if (vip.old_super_vip) {
      const int64_t days = Util::Account::GetSVipDays();
      if (days >= -6 && days <= -1)
        d.active.push_back(MembershipNotice(YellowBarId::kSvipExpired, L"超级会员已过期"));
    } else if (vip.old_tavlen_vip) {
      const int64_t days = Util::Account::GetVipDays();
      if (days >= -6 && days <= -1)
        d.active.push_back(MembershipNotice(YellowBarId::kVipExpired, L"Tavlen会员已过期"));
    } else {
      d.active.push_back(d.catalogue[YellowBarId::kPromotion]);
    }
  } else if (vip.super_vip != 0) {
    const int64_t days = Util::Account::GetSVipDays();
    // Counts of 0 to 6 give the warning, 0 with the "today" text; either auto-pay flag suppresses
    // it.
    if (days >= 0 && days <= 6 && !vip.super_vip_iap_auto_pay && !vip.super_vip_non_iap_auto_pay) {
      d.active.push_back(MembershipNotice(YellowBarId::kSvipExpiresSoon,
                                          DaysText(L"超级会员今天到期", L"超级会员还有%d天到期", days)));
    }
  } else {
    const int64_t days = Util::Account::GetVipDays();
    // Here the super_vip auto-pay flags suppress the warning as well as the vip ones, so all four
    // must be clear.
    if (days >= 0 && days <= 6 && !vip.vip_iap_auto_pay && !vip.super_vip_iap_auto_pay &&
        !vip.vip_non_iap_auto_pay && !vip.super_vip_non_iap_auto_pay) {
      d.active.push_back(MembershipNotice(YellowBarId::kVipExpiresSoon,
                                          DaysText(L"Tavlen会员今天到期", L"Tavlen会员还有%d天到期", days)));
    }
  }
}

void ActivateYellowBarEntry(int32_t id) {
  Data& d = D();
  // Only the fixed rows have a priority, so an unlisted error code is ignored; an id that is
  // already active is not added twice.
  if (!d.priorities.count(id)) return;
  for (const auto& e : d.active)
    if (e.id == id) return;
  d.active.push_back(d.catalogue[id]);
  std::stable_sort(d.active.begin(), d.active.end(),
                   [](const YellowBarEntry& a, const YellowBarEntry& b) {
                     // Visible entries go ahead of hidden ones whatever their priority, then the
                     // lower number wins. With the notion (1999) active, adding 1053 (1000) puts
                     // 1053 in front. The stable sort keeps ties, such as 1053 and 22081, in order
                     // of arrival.
                     if (a.show != b.show) return a.show > b.show;
                     return a.priority < b.priority;
                   });
}

void RemoveYellowBarEntry(int32_t id) {
  auto& active = D().active;
  active.erase(std::remove_if(active.begin(), active.end(),
                              [id](const YellowBarEntry& e) { return e.id == id; }),
               active.end());
}

void CloseMembershipBars() {
  Data& d = D();
  // Only the front entry can have been closed by the user, so a close of an error code or the
  // notion leaves the membership entries as they are.
  if (d.active.empty() || !d.membership.count(d.active.front().id)) return;
  d.active.front().show = 0;
  // The whole group is hidden, not just the entry in front. operator[] also creates notices that
  // were not built yet, and MembershipNotice then finds them made and keeps their show of 0.
  for (int32_t id : kMembershipIds) d.catalogue[id].show = 0;
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr())
    config->SetUserOption(L"YellowBarCloseTime", Tavkit::GetSystemTime());
}

std::wstring GetYellowBarTag(int32_t id) {
  auto found = D().tags.find(id);
  return found == D().tags.end() ? kDefaultTag : found->second;
}

// The separator depends on an earlier query: "page" becomes "page?aid=t" and "page?a=1" becomes
// "page?a=1&aid=t". The tag is added as it is, without encoding.
std::string AppendAid(const std::string& url, const std::string& tag) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "aid=" + tag;
}

std::string AppendMemberAid(const std::string& url, const std::string& prefix) {
  return AppendAid(url, prefix + (IsMember() ? "vip" : "novip"));
}

void SetNotionYellowBar(int32_t type, const std::string& text, const std::string& buttonText,
                        const std::string& url) {
  Data& d = D();
  // The address is worked out before anything is stored, so a type other than 1 or 2 leaves the
  // earlier notion whole. The strip sees the new one only after the next ResetYellowBar.
  std::string address;
  if (type == 1)
    address = AppendMemberAid(url, "tv_desk_list_space_couponbar_");
  else if (type == 2)
    address = AppendAid(url, kMembershipAid);
  else
    return;
  d.notionUrl = Util::Convert::Utf8ToWS(address).Std();
  d.notionActType = type;
  d.notionText = Util::Convert::Utf8ToWS(text).Std();
  d.notionButton = Util::Convert::Utf8ToWS(buttonText).Std();
}

// The pointer leads into the active vector: resetting, activating or removing entries can
// invalidate it, so fetch it again after such a call.
YellowBarEntry* GetFrontYellowBarEntry() { return D().active.empty() ? nullptr : &D().active.front(); }
int32_t GetNotionActType() { return D().notionActType; }
bool IsYellowBarEmpty() { return D().active.empty(); }

void ClearYellowBarDataForTesting() {
  // The poster is saved across the wipe so that a test's poster stays in use; the tables are gone
  // and need InitYellowBarTables again.
  ReportPoster poster = D().poster;
  D() = Data();
  D().poster = poster;
}

// Reads the number after the last equals sign: "a=5&b=1053" gives 1053. Without a sign the whole
// text is read, and text that does not start with a number gives 0.
long LinkParameterNumber(const std::wstring& text) {
  const size_t eq = text.rfind(L'=');
  const std::wstring tail = eq == std::wstring::npos ? text : text.substr(eq + 1);
  return std::wcstol(tail.c_str(), nullptr, 10);
}

void OpenServiceNotifyPage(const std::wstring& address, bool spaceAsPlus) {
  CFmtString fmt;
  Url::GetSignFmt(fmt);
  Url::GetVersionAndUinFmt(fmt);
  // The address is encoded because it becomes a value inside another address, where its own ? and
  // & would otherwise be read as part of the outer one.
  fmt.PropertyStr(L"S_URL",
                  Util::Encode::EncodeUrl(CZentStringW(address), TRUE, spaceAsPlus ? TRUE : FALSE)
                      .GetString());
  const CZentStringW templ = ZentLoadString(L"TAVLENDESK_ServiceNotify_URL", L"platform");
  Url::OpenUrl(fmt.DoFormat(templ.GetString()).GetString(), 15);
}

// ---- reports ---------------------------------------------------------------------------------

std::string PlumaReportEndpoint() {
  const std::string url = Setting("PlumaReportUrl", kDefaultEndpoint);
  // The first eight characters must match exactly, in lower case; anything else gives an empty
  // string, which PostPlumaReport takes as "do not send".
  return url.compare(0, 8, "https://") == 0 ? url : std::string();
}

// Text values are encoded one by one, so an & or = inside a setting or the JSON cannot split the
// form; the uin is a plain number and needs none.
std::string BuildPlumaReportBody(const std::string& eventId, const Json::Value& extras) {
  return "plumaid=" + FormEncode(Setting("PlumaId", kDefaultPlumaId)) +
         "&token=" + FormEncode(Setting("PlumaToken", kDefaultToken)) +
         "&os=PC&app_version=" + FormEncode(TAVLEN_VERSION_TEXT) +
         "&uin=" + std::to_string(Util::Contact::GetSelfUin()) + "&event_id=" + FormEncode(eventId) +
         "&event_ext=" + FormEncode(CompactJson(extras));
}

void PostPlumaReport(const std::string& body) {
  const std::string url = PlumaReportEndpoint();
  if (url.empty()) {
    Tavkit::FrontendLog(1, kModule, L"PostPlumaReport", L"report endpoint is not https: not sent");
    return;
  }
  // The endpoint check above applies to a test poster too, so tests see no body when the setting
  // is not https.
  if (D().poster) {
    D().poster(url, body);
    return;
  }
  ZentAsyncPost(url.c_str(), nullptr, body.data(), static_cast<int32_t>(body.size()),
                new MethodDetail::MethodObjectFn<int32_t, ZENTHTTPRESPONSE>(&ReportPlumaCallback),
                nullptr, nullptr, nullptr, false);
}

void ReportEvent(const std::string& eventId, const Json::Value& extras) {
  // A null or other non-object value becomes an empty object, so the keys below can be set. They
  // replace keys of the same name from the caller.
  Json::Value ext = extras.isObject() ? extras : Json::Value(Json::objectValue);
  ext["usertype"] = IsMember() ? "member" : "nomember";
  ext["plat"] = 6;
  PostPlumaReport(BuildPlumaReportBody(eventId, ext));
}

void ReportMembershipBar(const std::string& eventId) {
  Json::Value ext(Json::objectValue);
  ext["position"] = "transferlist";
  ext["function"] = "space";
  int isVip = 0;
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr()) {
    const auto vip = config->GetDiskUserInfo().tavlen_vip_info;
    // super_vip is tested first: a user with both levels reports 1, tavlen_vip alone 2, neither 0.
    isVip = vip.super_vip != 0 ? 1 : vip.tavlen_vip ? 2 : 0;
  }
  ext["is_vip"] = isVip;
  ext["aid"] = kMembershipAid;
  PostPlumaReport(BuildPlumaReportBody(eventId, ext));
}

// An empty poster sends reports over the network again.
void SetReportPosterForTesting(ReportPoster poster) { D().poster = std::move(poster); }

int64_t GetVipDays() { return Util::Account::GetVipDays(); }
int64_t GetSVipDays() { return Util::Account::GetSVipDays(); }

}  // namespace GUI
}  // namespace VurUrar
