/*
 * Turns user actions into report items and sends them to the daemon. The public Report functions
 * pass an action number to Send, which fills an item through BuildProxyTable40ItemT and hands the
 * request over with OnProxyClientBackComplete as its reply handler. The auto-start report first
 * passes IsNeedReportAutoStartInfo, which limits it by the stored date. That date moves forward
 * only in the reply handler, after a zero return code, so a lost or refused report stays due.
 */
#include "TavlenFrontend/report/DataReportSupport.h"

#include <boost/date_time/gregorian/gregorian.hpp>

#include "TavlenFrontend/helpers/TkLog.h"
#include "base/DiskUtilFile.h"
#include "common/ConfigCenter.h"
#include "ipc/IpcChannels.h"
#include "platform/win/clock.h"
#include "platform/win/ini_file.h"
#include "platform/win/session.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {

namespace {

constexpr int32_t kClickStartSync = 100001;
constexpr int32_t kClickPauseSync = 100002;
constexpr int32_t kClickRetrySync = 100003;
constexpr int32_t kClickChangeLocalPath = 100004;
constexpr int32_t kClickQuit = 200001;
constexpr int32_t kAutoStartInfo = 300001;
constexpr int64_t kAppId = 30236;
constexpr int64_t kPlatformDesktop = 1001;

// A local static is built on first use, so the query can be set even during static initialisation.
// It is returned by reference because SetAutoRunQuery assigns through it; no lock guards it.
std::function<bool()>& AutoRunQuery() {
  static std::function<bool()> query;
  return query;
}

void Log(const wchar_t* format, int a, int b = 0) {
  Tavkit::FrontendLog(1, L"Report", L"VurUrar::CDataReportSupport", format, a, b);
}

// The local calendar day, used both for writing LastTime and for comparing it, so a new day begins
// at local midnight.
boost::gregorian::date Today() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return boost::gregorian::date(now.wYear, now.wMonth, now.wDay);
}

// Gives 3 for wireless and 4 otherwise. A missing service also gives 4, and so does a state call
// that leaves the zero in place.
int64_t NetType() {
  CZentComPtr<IZentNetworkType> service;
  if (FAILED(Util::Core::GetService(__uuidof(IZentNetworkType), &service)) || !service) return 4;
  DWORD wireless = 0;
  service->GetWirelessState(&wireless, 0, 0, 0, 0);
  return wireless ? 3 : 4;
}

}  // namespace

void CDataReportSupport::SetAutoRunQuery(std::function<bool()> query) {
  AutoRunQuery() = std::move(query);
}

std::wstring CDataReportSupport::ReportFilePath() {
  const std::string folder = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, true);
  // Both users of the path take an empty result as a reason to stop: no report is due and no date
  // is written.
  if (folder.empty()) return std::wstring();
  return Util::Convert::Utf8ToWS((folder + "/Report.ini").c_str()).Std();
}

void CDataReportSupport::ReportClickStartSync() { Send(kClickStartSync); }
void CDataReportSupport::ReportClickPauseSync() { Send(kClickPauseSync); }
void CDataReportSupport::ReportClickRetrySync() { Send(kClickRetrySync); }
void CDataReportSupport::ReportClickChangeLocalPath() { Send(kClickChangeLocalPath); }
void CDataReportSupport::ReportClickQuit() { Send(kClickQuit); }

void CDataReportSupport::ReportAutoStartInfo() {
  if (IsNeedReportAutoStartInfo()) Send(kAutoStartInfo);
}

tavlen::mozz::__TagMozzProxyTable40Item CDataReportSupport::BuildProxyTable40ItemT(
    const ReportContentStruct& content) {
  tavlen::mozz::__TagMozzProxyTable40Item item;
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  // Without a configuration centre the item is still built; the account, channel and device fields
  // then keep their defaults.
  if (centre) item.uin = centre->GetUin();
  item.app_id = kAppId;
  if (centre) item.channel_id = static_cast<int64_t>(centre->GetProviderId());
  item.net_type = NetType();
  item.platform = kPlatformDesktop;
  OSVERSIONINFOW version{};
  // GetVersionExW requires the structure size to be filled in beforehand. If the call fails, the
  // zeroed structure gives "Microsoft_Windows_0.0".
  version.dwOSVersionInfoSize = sizeof(version);
  GetVersionExW(&version);
  // Large enough for any pair of ints: 18 characters of prefix, two numbers of at most 11
  // characters, a dot and the terminator make 42.
  char platformVersion[64];
  snprintf(platformVersion, sizeof(platformVersion), "Microsoft_Windows_%d.%d",
           static_cast<int>(version.dwMajorVersion), static_cast<int>(version.dwMinorVersion));
  item.platform_version = platformVersion;
  if (centre) item.dev_id = Util::Convert::Utf8FromWS(centre->GetDeviceID()).GetString();
  item.tavlen_version = "3.0.688";
  item.actiontype_id = content.actionId;
  item.subactiontype_id = content.subActionId;
  item.thractiontype_id = content.thirdActionId;
  return item;
}

void CDataReportSupport::Send(int32_t actionId) {
  ReportContentStruct content;
  content.actionId = actionId;
  tavlen::mozz::__TagMozzProxyClientReq req;
  req.table40.mozz_proxy_id = 0;
  req.table40.items.push_back(BuildProxyTable40ItemT(content));
  CIpcTavlenDaemonClientMgr* mgr = CIpcTavlenDaemonClientMgr::GetSingletonPtr();
  // With no IPC manager the report is dropped without a retry. For auto-start the stored date is
  // untouched, so it is due again at the next check.
  if (!mgr) return;
  mgr->m_cmdMozzProxyClient(req, &CDataReportSupport::OnProxyClientBackComplete);
}

bool CDataReportSupport::IsNeedReportAutoStartInfo() {
  const std::function<bool()>& autoRun = AutoRunQuery();
  if (!autoRun) return false;
  if (!autoRun()) {
    Tavkit::FrontendLog(1, L"Report", L"VurUrar::CDataReportSupport::IsNeedReportAutoStartInfo",
                        L"report auto start info ,bAutoRun false");
    return false;
  }
  const std::wstring file = ReportFilePath();
  // Without a file the confirmed date could not be kept, and the report would go out on each call.
  if (file.empty()) return false;
  wchar_t value[260] = {};
  GetPrivateProfileStringW(L"Report", L"LastTime", L"", value, 260, file.c_str());
  if (!value[0]) return true;
  bool due = true;
  try {
    const boost::gregorian::date last = boost::gregorian::from_simple_string(
        Util::Convert::Utf8FromWS(value).GetString());
    // Only an earlier day is due: yesterday's date gives true, today's or a later one gives false.
    due = last < Today();
  } catch (const std::exception&) {
    // A value that does not read as a date (hand-edited, cut short) counts as none: the report
    // is due, and its confirmation writes a good date over it.
    due = true;
  }
  Log(L"report auto start info,compare now and lastTime,result(%d)", due ? 1 : 0);
  return due;
}

void CDataReportSupport::OnProxyClientBackComplete(
    const tavlen::mozz::__TagMozzProxyClientReq& req,
    const tavlen::mozz::__TagMozzProxyClientRsp& rsp) {
  // The action is read back from the echoed request, so an empty list must be ruled out before
  // front().
  if (req.table40.items.empty()) return;
  const int action = static_cast<int>(req.table40.items.front().actiontype_id);
  if (rsp.retcode != 0) {
    Log(L"report failed ,report type(%d),ret(%d)", action, rsp.retcode);
    return;
  }
  Log(L"report success ,report type(%d),ret(%d)", action, 0);
  if (action == kAutoStartInfo) UpdateReportTime();
}

int CDataReportSupport::UpdateReportTime() {
  const std::wstring file = ReportFilePath();
  if (file.empty()) return 0;
  // Takes the day of the confirmation, not of the sending. The yyyy-mm-dd form is one that
  // from_simple_string reads back.
  const std::string today = boost::gregorian::to_iso_extended_string(Today());
  return WritePrivateProfileStringW(L"Report", L"LastTime",
                                    Util::Convert::Utf8ToWS(today.c_str()).GetString(),
                                    file.c_str())
             ? 1
             : 0;
}

}  // namespace VurUrar
