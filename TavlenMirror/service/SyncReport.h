#pragma once
// Sync-result reports.  CSyncInfoReportMgr tells the service how sync runs end, in two ways:
// statistics report texts, which go to the UI in notification 23219 and which the UI posts
// unchanged to the statistics service, and the sync-box status report (server command
// 244320) through the server command service.  Three kinds leave it:
//   - a finished run's result with its five largest failure groups, when the report filter
//     allows the run and its failures differ from those of the last run examined;
//   - one text per failed file (at most 10) for watched accounts;
//   - once after a start-up, the time to the first cloud scan record with the cloud counts.
//
// A report text is a query form whose values are percent-encoded:
//   plumaid=<channel>&token=<token>&os=WIN&app_version=3.0.0.688&uin=<account>
//     &event_id=tavlen_sync_result&event_ext=<JSON object, sorted keys, ", " and ": ">
// The channel's token is the registry value "ReportToken" under the product key when set,
// else the built-in one.
//
// The filter and the watched accounts are set on the main loop (22233); the run reports come
// on the engine's threads: every operation takes the manager's lock.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "ipc/ServerStructs.h"
#include "mirror_export.h"
#include "service/ServiceSeams.h"

namespace VurUrar {

class TAVLEN_MIRROR_EXPORT IReportFilter {
 public:
  virtual ~IReportFilter() = default;
  virtual void SetReportFilterCondition(const std::string& condition) = 0;
  virtual bool IsThisSyncResultNeedReport(const kalder::SyncInfoPtr& run) = 0;
};

// Report rates by error code (0 holds the default rate); a condition object's member names
// are the codes reported.  Rates only grow for the life of the process.
class TAVLEN_MIRROR_EXPORT CReportFilter : public IReportFilter {
 public:
  void SetReportFilterCondition(const std::string& condition) override;
  bool IsThisSyncResultNeedReport(const kalder::SyncInfoPtr& run) override;

 private:
  std::mutex lock;
  std::map<int32_t, float> rates;
};

class TAVLEN_MIRROR_EXPORT CSyncInfoReportMgr : public ISyncReportSink {
 public:
  // Where the texts and the status reports go; by default notification 23219 and the server
  // command service (false when it does not exist: nothing was sent).
  typedef std::function<void(const std::vector<std::string>&)> TextSender;
  typedef std::function<bool(const NetAPI::CSyncBoxStatusReportReq&)> StatusSender;

  static const char kChannelId[];
  static const char kDefaultToken[];
  static constexpr size_t kMaxFailureTexts = 5;
  static constexpr size_t kMaxVipTexts = 10;

  CSyncInfoReportMgr();
  ~CSyncInfoReportMgr() override;

  void SetReportFilterCondition(const std::string& condition);
  void SetVipUins(const std::string& text);
  void CheckFirstScan(const std::wstring& userWorkDir) override;
  void SetStartClock(int64_t clockMs) override;
  void ReportFirstScan(int kind, kalder::Repository* cloud) override;
  void ReportSyncResult(const kalder::SyncInfoPtr& run) override;
  void ReportVipSyncResult(const kalder::SyncInfoPtr& run) override;
  bool IsVipUin(uint64_t uin) override;

  // For tests and the daemon: the senders, the clock (monotonic ms) and the cloud counts.
  void SetSenders(TextSender texts, StatusSender status);
  void SetClock(std::function<int64_t()> clock);
  void SetCloudCounter(std::function<void(uint64_t& dirs, uint64_t& files)> counter);
  bool FirstScanPending();

  // The JSON text of a value as json11 writes it.
  static std::string JsonText(const Json::Value& value);
  // The statistics service's form encoding of a value (RFC 3986 unreserved bytes kept).
  static std::string PercentEncode(const std::string& text);
  // The whole report text of one event.
  std::string ReportText(const std::string& event, const Json::Value& ext);

 private:
  std::string BaseText();
  // Whether the run's failures differ from the last ones; fills the failure groups.
  bool ChangeTest(const kalder::SyncInfoPtr& run, NetAPI::CSyncBoxStatusReportReq& report);

  std::recursive_mutex lock;
  bool firstScanPending = false;
  int32_t lastScanKind = 0;
  int64_t startClock = 0;
  int64_t endClock = 0;
  std::shared_ptr<IReportFilter> filter;
  std::vector<NetAPI::CPatchResult> lastPatchResults;
  std::set<int64_t> vipUins;

  TextSender sendTexts;
  StatusSender sendStatus;
  std::function<int64_t()> clock;
  std::function<void(uint64_t&, uint64_t&)> cloudCounter;
};

}  // namespace VurUrar
