#pragma once
// Usage reports: the user started, paused or retried a sync, chose another folder, quit, and the
// daily note that auto-start is on.  Each is one item of report table 40 carried to the daemon in
// the request 22211, which relays it to the service; the UI talks to no service itself.
//
//   CDataReportSupport::ReportClickStartSync();   // on the UI thread
//
// The only state is the date of the last confirmed auto-start report: "Report.ini" [Report]
// LastTime in the product's data folder.  A date that does not read counts as none.
#include <cstdint>
#include <functional>

#include "TavlenFrontend/frontend_export.h"
#include "ipc/ServerStructs.h"

namespace VurUrar {

class TAVLEN_FRONTEND_EXPORT CDataReportSupport {
 public:
  struct ReportContentStruct {
    int32_t actionId = 0;
    uint32_t subActionId = 0;
    uint32_t thirdActionId = 0;
  };

  static void ReportClickStartSync();
  static void ReportClickPauseSync();
  static void ReportClickRetrySync();
  static void ReportClickChangeLocalPath();
  static void ReportClickQuit();
  static void ReportAutoStartInfo();

  // Whether auto-start is on (the login manager answers it); unset: no login manager.
  static void SetAutoRunQuery(std::function<bool()> query);
  // "<product data folder>/Report.ini".
  static std::wstring ReportFilePath();

  static tavlen::mozz::__TagMozzProxyTable40Item BuildProxyTable40ItemT(
      const ReportContentStruct& content);
  static bool IsNeedReportAutoStartInfo();
  static void OnProxyClientBackComplete(const tavlen::mozz::__TagMozzProxyClientReq& req,
                                        const tavlen::mozz::__TagMozzProxyClientRsp& rsp);
  static int UpdateReportTime();

 private:
  static void Send(int32_t actionId);
};

}  // namespace VurUrar
