#pragma once
// What the sync service needs of its neighbours that are built beside it, as small interfaces:
// the cloud repository (its start-up and settings), the server command service (the automatic
// sync interval and the account refresh), the path rules of the selective sync and the
// sync-result reporter.  The facade holds each through its interface, so that the concrete
// class plugs in without touching the start-up, the run callbacks or the request handlers.
//
//   facade->SetCloudSideFactory([] { return std::make_shared<MyCloudSide>(); });
//   facade->SetKernelLink(std::make_shared<MyKernelLink>());
//   facade->SetPathRuleFactory([](const SyncRuleInputs& in) { return MakeRule(in); });
//
// By default the cloud side is a ServerRepo and the kernel link the server command service's
// singleton (CloudSides.h), the path rule CSyncPathRule (SyncPathRule.h) and the reporter
// CSyncInfoReportMgr (SyncReport.h); a cloud factory that returns null leaves the folder without
// a client.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/Repository.h"
#include "kalderCore/public/sync/PathRules.h"
#include "kalderCore/public/sync/SyncInfo.h"

class OrbiTavlenSDKContext;

namespace VurUrar {

// The path rule of the selective sync: a client rule and the cloud repository's folder filter
// (0 left out, 1 locked folder, 2 synchronised).  Its wildcard hits are forgotten whenever the
// engine starts initialising.
class ISyncPathRule : public kalder::AbsPathRule {
 public:
  virtual int32_t AcceptCloud(const kalder::FilePath& path, int kind) = 0;
  virtual void ClearWildcardHits() = 0;
};

// What a path rule is made of: the filtered folders (entries ending in "*") and files, the
// file-name wildcards and the partly selected folders, all UTF-8.
struct SyncRuleInputs {
  std::vector<std::string> filterDirs;
  std::vector<std::string> filterFiles;
  std::vector<std::string> wildcards;
  std::unordered_set<std::string> midCheckedFolders;
};
// Makes one rule from the inputs; null installs no rule.
typedef std::function<std::shared_ptr<ISyncPathRule>(const SyncRuleInputs&)> PathRuleFactory;

// The client description handed to the cloud repository at start-up.
struct CloudStartInfo {
  std::string tempDir;
  std::string syncRoot;  // the folder the temporary folder lies in; no link is followed below it
  std::string osName;
  std::string osVersion;
  std::string appVersion;
  std::string clientCode;  // "TVD_TAVSYNC"
  std::string deviceWord;  // "PC"
  uint32_t clientNumber = 30236;
  std::string mainDirKey;
};

// The cloud repository as the start-up and the handlers drive it.
class ICloudSide {
 public:
  virtual ~ICloudSide() = default;
  // The engine's view of it; lives as long as this object.
  virtual kalder::Repository* Repository() = 0;
  virtual void Init(const CloudStartInfo& info,
                    const std::shared_ptr<OrbiTavlenSDKContext>& context) = 0;
  // Files larger than these always take the normal transfer lane.
  virtual void SetSizeLimits(int64_t download, int64_t upload) = 0;
  virtual void SetRetryErrorCodes(const std::string& codes) = 0;
  virtual void SetPathRule(const std::shared_ptr<ISyncPathRule>& rule) = 0;
  virtual void SetProxy(const std::wstring& url, int port, const std::wstring& user,
                        const std::wstring& password) = 0;
  virtual void ClearRetryRecord() = 0;
  // Ends the upload machinery (quit).
  virtual void Fini() = 0;
};
typedef std::function<std::shared_ptr<ICloudSide>()> CloudSideFactory;

// The server command service, as far as the sync service uses it.
class IKernelLink {
 public:
  virtual ~IKernelLink() = default;
  // The slot runs on the service's own thread with the interval in seconds.
  virtual boost::signals2::connection SubscribeOnSynchronizeIntervalFetched(
      const std::function<void(long)>& slot) = 0;
  // Refreshes the account's figures (after a run that changed something).
  virtual void GetUserTimeStamp() = 0;
};

// The sync-result reporter; every operation may be called from the engine's threads.
class ISyncReportSink {
 public:
  virtual ~ISyncReportSink() = default;
  virtual void CheckFirstScan(const std::wstring& userWorkDir) {}
  virtual void SetStartClock(int64_t clockMs) {}
  virtual void ReportFirstScan(int kind, kalder::Repository* cloud) {}
  virtual void ReportSyncResult(const kalder::SyncInfoPtr& run) {}
  virtual void ReportVipSyncResult(const kalder::SyncInfoPtr& run) {}
  virtual bool IsVipUin(uint64_t uin) { return false; }
};

}  // namespace VurUrar
