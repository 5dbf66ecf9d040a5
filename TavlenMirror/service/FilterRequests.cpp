// What is synchronised and how: the excluded folders (22218), the selective-sync filters with
// the run settings (22233), the cloud-folder listing for the selective-sync tree (22232), the
// folders the engine must treat as locked, the download hold-back (22250) and quit (22221).
// Filters and settings are stored for the next start-up; a running client keeps its rules.
// Every relative path that arrives here is checked first: one that climbs with ".." (or is
// absolute, or holds a NUL) is refused and logged, never stored or listed.
#include "TavlenWire/OmbrixNetMgr.h"
#include "base/DiskUtilString.h"
#include "cloud/ServerRepo.h"
#include "common/DiskLog.h"
#include "kalderCore/public/common/CpuThrottle.h"
#include "service/Notifications.h"
#include "service/SafePaths.h"
#include "service/SyncPathHelper.h"
#include "service/SyncPathRule.h"
#include "service/SyncReport.h"
#include "service/TavlenMirror.h"

// The crash reporter belongs to the UI helper library that the daemon links; the sync service
// stops it on quit when it is there.
namespace ZentBugReport {
void UninitBugReport() __attribute__((weak));
}

namespace VurUrar {

namespace {

const wchar_t kModule[] = L"TavlenMirror";

// What the refusal of a request's path echoes of it: the notice goes to every connection, so no
// more than a path may be (whole UTF-8 characters); *cut tells when the rest was left out.
std::string EchoedPath(const std::string& path, bool* cut) {
  *cut = path.size() > safepath::kMaxRequestPath;
  if (!*cut) return path;
  size_t end = safepath::kMaxRequestPath;
  while (end > 0 && (static_cast<unsigned char>(path[end]) & 0xC0) == 0x80) --end;
  return path.substr(0, end);
}

// Said after the refusal's text when the path it echoes was cut.
const char kPathCutNote[] = "（路径过长，只回显其前 4096 字节）";
static_assert(safepath::kMaxRequestPath == 4096, "the note names the bound");

uint64_t AccountNumber() {
  OmbrixNet::COmbrixNetMgr* net = OmbrixNet::COmbrixNetMgr::GetSingletonPtr();
  return net ? net->GetUserUin() : 0;
}

// The entries that are safe relative paths; the others are logged and left out.
template <typename Container>
std::vector<std::string> SafeEntries(const Container& entries) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    if (safepath::IsSafeRelative(entry)) {
      kept.push_back(entry);
    } else {
      TAVLOG(1, kModule, L"Refused the unsafe path(%s)", entry.c_str());
    }
  }
  return kept;
}

CSyncPathHelper* InitedHelper(const std::string& mainKey) {
  CSyncPathHelper* helper = CSyncPathHelper::GetSingletonPtr();
  if (helper && !helper->GetIsInit()) helper->Init(mainKey, AccountNumber());
  return helper;
}

}  // namespace

// Defined here, beside the requests that store its inputs.
std::shared_ptr<ISyncPathRule> MakeSyncPathRule(const SyncRuleInputs& inputs) {
  std::vector<CFilterDirectoryX> partly;
  if (CSyncPathHelper* helper = CSyncPathHelper::GetSingletonPtr())
    helper->FilterFilesofDirx(inputs.filterDirs, partly);
  auto my = std::make_shared<CMyPathRule>(inputs.filterFiles, partly, inputs.wildcards);
  return std::make_shared<CSyncPathRule>(my, inputs.midCheckedFolders);
}

int CTavlenMirror::DoServerAction(const ipc::CSyncFilterSetReq& req, ipc::CSyncFilterSetRsp&) {
  noSyncDirs = SafeEntries(req.no_sync_dir_path);
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CFilterPathInfoReq& req, ipc::CFilterPathInfoRsp&) {
  if (!InitedHelper(req.main_key)) return 0;
  filterDirs.clear();
  filterFiles.clear();
  midCheckedFolders = std::unordered_set<std::string>(8);
  for (const std::string& folder : SafeEntries(req.mid_checked_folders))
    midCheckedFolders.insert(folder);
  newSetFlag = req.new_set_flag;
  fluctuateCount = req.fluctuate_count;
  downloadLimitSize = req.download_limit_size;
  uploadLimitSize = req.upload_limit_size;
  fluctuateRate = req.fluctuate_rate;
  synchronizeInterval = req.synchronize_interval;
  wildcards = req.wildcards;
  retryConfig = req.retryConfig;
  if (auto reports = std::dynamic_pointer_cast<CSyncInfoReportMgr>(reportMgr)) {
    reports->SetReportFilterCondition(req.sync_report_strategy);
    reports->SetVipUins(req.vip_uins);
  }
  TAVLOG(1, kModule,
         L"Recive the NewSetFlag "
         L"file(%d),fluctuate_count(%d),fluctuate_rate(%d),synchronize_interval(%d)",
         newSetFlag ? 1 : 0, fluctuateCount, fluctuateRate, synchronizeInterval);
  for (const std::string& entry : req.filter_files) {
    TAVLOG(1, kModule, L"Recive the FilterPathInf file(%s)", entry.c_str());
    if (!safepath::IsSafeRelative(entry)) {
      TAVLOG(1, kModule, L"Refused the unsafe path(%s)", entry.c_str());
    } else if (entry.empty() || entry.back() != '*') {
      filterFiles.push_back(entry);
    } else if (entry == "*") {
      filterDirs.push_back(std::string());
    } else if (entry.size() > 2) {
      filterDirs.push_back(entry.substr(0, entry.size() - 2));
    }
  }
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CFetchSubDirPathsReq& req,
                                  ipc::CFetchSubDirPathsRsp&) {
  CSyncPathHelper* helper = InitedHelper(req.mainkey);
  if (!helper) return 0;
  const int32_t reqType = req.req_type;
  CSyncPathHelper::BatchCallback onBatch =
      [reqType](const std::string& path, const std::vector<std::string>& names, bool finished,
                int fileCount, int code, const std::string& message) {
        ipc::CNotifySubDirInfoReq info;
        info.path_name = path;
        info.sub_dirs = names;
        info.sub_file_count = fileCount;
        info.finish_flag = finished;
        info.errcode = code;
        info.req_type = reqType;
        info.errMsg = message;
        if (code != 0)
          TAVLOG(1, kModule, L"CFetchSubDirPathsReq err,path(%s),code(%d)", path.c_str(), code);
        CSyncPathHelper* current = CSyncPathHelper::GetSingletonPtr();
        if (current) current->GetExtraPath(path, names, info.extra_dirs);
        notify::SubDirInfo(info);
        if (code == 0 && current) current->UpdateBackupDir(path, names);
      };
  if (!safepath::IsSafeRelative(req.path_name)) {
    // Answered as a path that leads nowhere, so the tree stops waiting for it.
    bool cut = false;
    ipc::CNotifySubDirInfoReq info;
    info.path_name = EchoedPath(req.path_name, &cut);
    TAVLOG(1, kModule, L"Refused the unsafe path(%s)", info.path_name.c_str());
    info.finish_flag = true;
    info.errcode = CSyncPathHelper::kInvalidPathCode;
    info.req_type = reqType;
    info.errMsg = std::string(CSyncPathHelper::kInvalidPathText) + (cut ? kPathCutNote : "");
    notify::SubDirInfo(info);
    return 0;
  }
  kalder::Error error;
  if (req.path_name.empty()) {
    helper->ListDirOfMainKeyInBatchs(error, onBatch);
  } else {
    helper->ListDirInBatchs(kalder::FilePath(DiskUtil::Utf8ToWS(req.path_name)), error, onBatch);
  }
  return 0;
}

kalder::PathSet CTavlenMirror::getLockedPaths(bool left) {
  // Start-up replaces the rule on the main loop while the engine asks from its thread.
  kalder::PathRulePtr rule = std::atomic_load(&clientPathRule);
  auto syncRule = std::dynamic_pointer_cast<CSyncPathRule>(rule);
  return syncRule ? syncRule->GetFilteredDirs(left ? 0 : 1) : kalder::PathSet();
}

int CTavlenMirror::DoServerAction(const ipc::CAdjustTransportTaskReq& req,
                                  ipc::CAdjustTransportTaskRsp&) {
  if (!safepath::IsSafeRelative(req.id)) {
    TAVLOG(1, kModule, L"Refused the unsafe path(%s)", req.id.c_str());
    return 0;
  }
  ServerRepo* repo = serverRepo ? dynamic_cast<ServerRepo*>(serverRepo->Repository()) : nullptr;
  if (!repo) return 0;
  // Download tasks are known by their path in lower case (ASCII letters only).
  std::string key = req.id;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool running = !repo->DelayPullTask(key).empty();
  TAVLOG(1, kModule,
         running ? L"CAdjustTransportTaskReq delay running req success (%s)"
                 : L"CAdjustTransportTaskReq delay pending req success (%s)",
         req.id.c_str());
  for (int lane = 0; lane <= 1; ++lane) {
    kalder::Executor* executor =
        repo->groupExecutor().getExecutor(kalder::FileActionItem(1, lane), true);
    if (!executor) continue;
    if (running) {
      executor->lagRunning(key);
    } else {
      executor->lagPending(key);
    }
  }
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CQuitReq&, ipc::CQuitRsp& rsp) {
  rsp.retcode = 0;
  if (ZentBugReport::UninitBugReport) ZentBugReport::UninitBugReport();
  CCpuloader::stop();
  if (client) client->pause(true);
  if (serverRepo) serverRepo->Fini();
  if (CSyncPathHelper* helper = CSyncPathHelper::GetSingletonPtr()) helper->UnInit();
  TAVLOG(1, kModule, L"Receive CQuit Req");
  if (CMessageLoop* loop = CMessageLoop::Current()) loop->PostTask(new CMessageLoop::QuitTask, 0);
  return 0;
}

}  // namespace VurUrar
