#pragma once
// The data of the main window's notice strip (the yellow bar): the catalogue of entries, the
// active list whose first entry shows, the priority and tag tables, the service's own bar (the
// activity notion), and the statistics reports.  Process-wide, UI thread only, no lock.
//
//   InitYellowBarTables();  ResetYellowBar();        // rebuild the active list
//   ActivateYellowBarEntry(1053);                    // an error-code notice joins, sorted
//   const YellowBarEntry* front = GetFrontYellowBarEntry();
//   ReportEvent("tavlen_spacefull_bar_show", Json::Value());
//
// Reports are one POST each to the statistics endpoint, form-encoded:
//   plumaid=<id>&token=<token>&os=PC&app_version=<version>&uin=<uin>&event_id=<e>&event_ext=<json>
// The endpoint (https only), the id and the token are settings of section "platform"
// ("PlumaReportUrl", "PlumaId", "PlumaToken") whose defaults are the product's.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "TavlenFrontend/frontend_export.h"

namespace VurUrar {
namespace GUI {

struct TAVLEN_FRONTEND_EXPORT YellowBarEntry {
  std::vector<std::wstring> texts;
  std::wstring link_text;
  std::wstring link_target;
  std::wstring icon;
  std::wstring link_style = L"SvipStatic";
  std::wstring background;
  std::wstring report_tag;
  int32_t id = 0;
  int32_t priority = 0;
  int32_t show = 0;

  std::wstring Text() const;
};

namespace YellowBarId {
constexpr int32_t kNotion = 87654321;
constexpr int32_t kPromotion = 80000000;
constexpr int32_t kPromotionNoVip = 80000001;
constexpr int32_t kPromotionUpgrade = 80000002;
constexpr int32_t kVipExpiresSoon = 80000010;
constexpr int32_t kVipExpired = 80000011;
constexpr int32_t kSvipExpiresSoon = 80000012;
constexpr int32_t kSvipExpired = 80000013;
}  // namespace YellowBarId

TAVLEN_FRONTEND_EXPORT void InitYellowBarTables();
TAVLEN_FRONTEND_EXPORT void ResetYellowBar();
TAVLEN_FRONTEND_EXPORT void ActivateYellowBarEntry(int32_t id);
TAVLEN_FRONTEND_EXPORT void RemoveYellowBarEntry(int32_t id);
TAVLEN_FRONTEND_EXPORT void CloseMembershipBars();
TAVLEN_FRONTEND_EXPORT std::wstring GetYellowBarTag(int32_t id);
TAVLEN_FRONTEND_EXPORT void SetNotionYellowBar(int32_t type, const std::string& text,
                                               const std::string& buttonText,
                                               const std::string& url);
TAVLEN_FRONTEND_EXPORT std::string AppendMemberAid(const std::string& url, const std::string& prefix);
TAVLEN_FRONTEND_EXPORT std::string AppendAid(const std::string& url, const std::string& tag);
// The first active entry; null when the list is empty.
TAVLEN_FRONTEND_EXPORT YellowBarEntry* GetFrontYellowBarEntry();
TAVLEN_FRONTEND_EXPORT int32_t GetNotionActType();
TAVLEN_FRONTEND_EXPORT bool IsYellowBarEmpty();
TAVLEN_FRONTEND_EXPORT const std::vector<YellowBarEntry>& GetActiveYellowBarEntries();
TAVLEN_FRONTEND_EXPORT YellowBarEntry& CatalogueYellowBarEntry(int32_t id);
TAVLEN_FRONTEND_EXPORT int64_t& LastShownYellowBarId();
// Empties every table (tests).
TAVLEN_FRONTEND_EXPORT void ClearYellowBarDataForTesting();

// The number after the last "=" of a link parameter (the whole text without one): leading
// blanks and a sign allowed, reading stops at the first non-digit, 0 without digits.
TAVLEN_FRONTEND_EXPORT long LinkParameterNumber(const std::wstring& text);

// Opens the service's notice page for an address (the template "TAVLENDESK_ServiceNotify_URL"
// with the account's and the version's properties and "S_URL" = the encoded address; a space
// as "+" when spaceAsPlus).
TAVLEN_FRONTEND_EXPORT void OpenServiceNotifyPage(const std::wstring& address, bool spaceAsPlus);

// ---- reports -----------------------------------------------------------------------------------
TAVLEN_FRONTEND_EXPORT void ReportEvent(const std::string& eventId, const Json::Value& extras);
TAVLEN_FRONTEND_EXPORT void ReportMembershipBar(const std::string& eventId);
// Posts a ready body to the endpoint.
TAVLEN_FRONTEND_EXPORT void PostPlumaReport(const std::string& body);
// The body of a report of this event with these extras (as sent, encoded).
TAVLEN_FRONTEND_EXPORT std::string BuildPlumaReportBody(const std::string& eventId,
                                                        const Json::Value& extras);
// The endpoint of the reports; empty when the setting is not an https address.
TAVLEN_FRONTEND_EXPORT std::string PlumaReportEndpoint();

typedef std::function<void(const std::string& url, const std::string& body)> ReportPoster;
// Replaces the POST (tests); null restores it.
TAVLEN_FRONTEND_EXPORT void SetReportPosterForTesting(ReportPoster poster);

// Days until the membership (or the super membership) ends, negative after it ended.
TAVLEN_FRONTEND_EXPORT int64_t GetVipDays();
TAVLEN_FRONTEND_EXPORT int64_t GetSVipDays();

}  // namespace GUI
}  // namespace VurUrar
