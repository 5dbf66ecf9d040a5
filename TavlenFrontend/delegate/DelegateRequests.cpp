// The delegate's requests for the sync folder, the selection, run control, notices, cloud
// settings and devices, and their reply handlers.
//
// The start-up chain after sign-in runs one step per reply, each on the UI loop:
//   StartOmbrix / SyncPathChange()  -> 22233 (selection, wildcards, settings)
//   OnFilterPathComplete            -> 22219 (the configured sync folder and the account's keys)
//   OnSyncPathChangeComplete        -> 22212 (normal mode), the start-up command, the clipboard
//                                      monitor, message 13
// A reply with a non-zero result ends the chain.  A folder the daemon refused because another
// sync of the user keeps a folder near it is said in a notice naming both folders; the folder
// this process synced before is stored and handed to the daemon again, or, when there is none,
// the choice is offered again (SyncFolderRefused).  The bookmark moves only with a folder taken.
// A folder another start gave the daemon (`tavlenctl start OTHER`), which a state answer names
// after 23208 (10), is followed: stored, bookmarked, shown (SyncFolderFollowed) and said; also
// on the first-run view, before this process asked the daemon for any folder.  What the folder's
// kept files hold, which the state answered at each start and reconnect says, is said once as
// the tray's balloon, unless the daemon's own balloon of the start that set them aside said it.
#include <algorithm>
#include <mutex>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "TavlenFrontend/bus/MessageMgr.h"
#include "TavlenFrontend/clip/ClipMon.h"
#include "TavlenFrontend/decide/TakenFolder.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/runtime/TavlenMirrorUi.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/settings/ProxyConfig.h"
#include "TavlenFrontend/stores/IgnoreDB.h"
#include "TavlenFrontend/stores/ServerFilterPathDB.h"
#include "TavlenFrontend/update/VersionMgr.h"
#include "base/DiskUtilString.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "common/SyncFolderList.h"
#include "ipc/IpcChannels.h"

namespace VurUrar {
namespace GUI {

using boost::placeholders::_1;
using boost::placeholders::_2;
using Util::Convert::Utf8FromWS;
using Util::Convert::Utf8ToWS;

namespace {

CIpcTavlenDaemonClientMgr* DaemonMgr() { return CIpcTavlenDaemonClientMgr::GetSingletonPtr(); }

constexpr int kNoticeRetries = 3;
constexpr int kCloudConfigRetries = 3;
constexpr int kConfigAttempts = 3;
constexpr int kRetryDelayMs = 2000;
constexpr int kDirInfoRetryDelayMs = 1000;
constexpr int kShowNormal = 1;
// Message of the bus: the daemon took the sync folder.
constexpr uint32_t kMsgSyncFolderTaken = 13;
// 22231's kind: the answer to a mass-change interruption.
constexpr int32_t kInterruptAnswer = 4097;
const char kServiceTermsKey[] = "TAV_SERVICE_TERMS_AGREED";

// The delegate whose start-up chain asked the daemon for the stored folder (22233 sent) and has
// no answer to 22219 yet: a state that names another folder meanwhile is no folder of another
// start.  One delegate runs in a process.
const CDiskDelegate* folderAskedBy = nullptr;

struct RequestSeams {
  std::mutex lock;
  std::function<void()> configGetComplete;
  std::function<void()> quitOmbrix;
  CDiskDelegate::DelayedPoster poster;
};

RequestSeams& TheRequestSeams() {
  static RequestSeams seams;
  return seams;
}

std::string MainDirKey() {
  CConfigCenter* config = CConfigCenter::GetSingletonPtr();
  return config != nullptr ? config->user_info().main_dir_key : std::string();
}

NetAPI::CCloudConfigItem ServiceTermsItem(const char* value) {
  NetAPI::CCloudConfigItem item;
  item.key = kServiceTermsKey;
  item.value = value;
  return item;
}

}  // namespace

// Runs one function once (the retries of the notice, cloud-configuration and listing requests).
class CDiskDelegate::CRetryTask : public CTask {
 public:
  explicit CRetryTask(std::function<void()> run) : m_run(std::move(run)) {}
  void Run() override {
    if (m_run) m_run();
  }

 private:
  std::function<void()> m_run;
};

void CDiskDelegate::SetLoginSteps(const std::function<void()>& configGetComplete,
                                  const std::function<void()>& quitOmbrix) {
  std::lock_guard<std::mutex> g(TheRequestSeams().lock);
  TheRequestSeams().configGetComplete = configGetComplete;
  TheRequestSeams().quitOmbrix = quitOmbrix;
}

void CDiskDelegate::SetDelayedPoster(const DelayedPoster& poster) {
  std::lock_guard<std::mutex> g(TheRequestSeams().lock);
  TheRequestSeams().poster = poster;
}

void CDiskDelegate::PostDelayed(CTask* task, int delayMs) {
  DelayedPoster poster;
  {
    std::lock_guard<std::mutex> g(TheRequestSeams().lock);
    poster = TheRequestSeams().poster;
  }
  if (poster) {
    poster(task, delayMs);
    return;
  }
  if (CMessageLoop* loop = CMessageLoop::Current())
    loop->PostTask(task, delayMs);
  else
    delete task;
}

// ---- the start-up chain ---------------------------------------------------------------------

void CDiskDelegate::StartOmbrix() {
  CConfigCenter* config = CConfigCenter::GetSingletonPtr();
  const int complete = config != nullptr && config->IsInitComplete() ? 1 : 0;
  TAVLOG(1, L"TavlenFrontend", L"execute start Ombrix,the bInitComplete(%d)", complete);
  if (!complete) SyncPathChange();
}

void CDiskDelegate::SyncPathChange() {
  folderAskedBy = this;
  if (CServerFilterPathDB::GetSingletonPtr() == nullptr) new CServerFilterPathDB;
  if (CIgnoreDB::GetSingletonPtr() == nullptr) new CIgnoreDB;

  ipc::CFilterPathInfoReq req;
  std::vector<std::wstring> paths;
  CServerFilterPathDB::GetSingletonPtr()->GetUnchecked(paths);
  for (const std::wstring& p : paths) req.filter_files.push_back(CServerFilterPathDB::DaemonPath(p));
  paths.clear();
  CServerFilterPathDB::GetSingletonPtr()->GetPartlyChecked(paths);
  for (const std::wstring& p : paths)
    req.mid_checked_folders.push_back(CServerFilterPathDB::DaemonPath(p));

  CConfigCenter* config = CConfigCenter::GetSingletonPtr();
  if (config != nullptr) {
    req.main_key = config->user_info().main_dir_key;
    req.new_set_flag = config->GetServerSyncPathChanged() != 0;
    req.synchronize_interval = static_cast<int32_t>(config->GetSyncInterval());
    req.fluctuate_rate = static_cast<int32_t>(config->GetFuctuateRate());
    req.fluctuate_count = static_cast<int32_t>(config->GetFuctuateCount());
    req.sync_report_strategy = config->GetReportStrategy();
    req.retryConfig = config->GetRetryConfig();
    req.upload_limit_size = static_cast<int32_t>(config->GetUploadLimitSize());
    req.download_limit_size = static_cast<int32_t>(config->GetDownloadLimitSize());
    req.vip_uins = config->GetVipUins();
  }
  if (CConfigData* data = CConfigData::GetSingletonPtr()) {
    for (const CZentStringW& pattern : data->GetWildcardsConfig())
      req.wildcards.push_back(Utf8FromWS(pattern.Std()).Std());
  }
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdFilterPathInfo(req, boost::bind(&CDiskDelegate::OnFilterPathComplete, this, _1, _2));
  // A change of the sync folder is reported once.
  if (config != nullptr) config->SetServerSyncPathChanged(0);
}

void CDiskDelegate::OnFilterPathComplete(const ipc::CFilterPathInfoReq&,
                                         const ipc::CFilterPathInfoRsp& rsp) {
  if (rsp.retcode != 0) {
    folderAskedBy = nullptr;
    return;
  }
  ContinueWithSyncFolder();
}

void CDiskDelegate::OnCreateSyncDirComplete(const tavlen::mobox::__tag_sync_dir_create_req&,
                                            const tavlen::mobox::__tag_sync_dir_create_rsp& rsp) {
  if (rsp.retcode != 0) return;
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr()) config->SetDirCreateInfo(rsp);
  m_syncInitialed = 1;
  ContinueWithSyncFolder();
}

void CDiskDelegate::ContinueWithSyncFolder() {
  CZentStringW syncPath;
  if (CConfigData* data = CConfigData::GetSingletonPtr()) data->GetSyncPath(syncPath);
  SyncPathChange(CZentStringW(), syncPath);
}

void CDiskDelegate::SyncPathChange(const CZentStringW& oldPath, const CZentStringW& newPath) {
  ipc::CSyncPathChangeReq req;
  req.old_sync_path = Utf8FromWS(oldPath.Std()).Std();
  req.new_sync_path = Utf8FromWS(newPath.Std()).Std();
  unsigned long mode = 0xFFFFFFFFul;
  if (CConfigData* data = CConfigData::GetSingletonPtr()) data->GetSyncMode(mode);
  if (mode != 0 && mode != 1) {
    TAVLOG(1, L"TavlenFrontend", L"execute SyncMode Error(%u)", static_cast<unsigned>(mode));
    return;
  }
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr()) {
    req.main_dir_key = config->user_info().main_dir_key;
    req.root_dir_key = config->user_info().root_dir_key;
  }
  // The folder key is 16 bytes of any value: the log names it in hexadecimal digits.
  TAVLOG(1, L"TavlenFrontend",
         L"execute syncpathChange oldsyncpath(%ls),newsyncpath(%ls),maindir(%s)",
         oldPath.GetString(), newPath.GetString(), DiskUtil::bin2hex(req.main_dir_key).c_str());
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdSyncPathChange(req,
                             boost::bind(&CDiskDelegate::OnSyncPathChangeComplete, this, _1, _2));
}

void CDiskDelegate::OnSyncPathChangeComplete(ipc::CSyncPathChangeReq req,
                                             const ipc::CSyncPathChangeRsp& rsp) {
  folderAskedBy = nullptr;
  if (rsp.retcode == CSyncFolderList::kRefusedCode) {
    OnSyncFolderRefused(Utf8ToWS(req.new_sync_path).Std(), rsp.retmsg);
    return;
  }
  if (rsp.retcode != 0) return;
  if (CConfigData* data = CConfigData::GetSingletonPtr()) {
    // The file manager's bookmark follows the folder once the daemon has taken it.
    CZentStringW moved;
    if (data->GetSyncPathHasMoved(moved) && moved.CompareNoCase(L"1") == 0) {
      data->UnlinkSyncFolder();
      data->LinkSyncFolder(Utf8ToWS(req.new_sync_path));
      data->SetSyncPathHasMoved(L"0");
    }
  }
  // The link is new (a start, or a reconnect after a cut): what it missed is asked for before
  // the run this start begins, whose notifications then come after the answer (a run that ended
  // unheard is taken, and this run's end is shown last).
  SyncStateGet();
  // In the test work mode the controller's start command gives the count.
  if (m_workMode == WORK_MODE_NORMAL) SyncStart(-1);
  OnUICommand(boost::shared_ptr<CCommonCommand>(new CCommandStarted));
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr()) {
    config->SetInitComplete(1);
    config->SetCurrentSyncPath(Utf8ToWS(req.new_sync_path).Std());
  }
  CClipMon::GetInstance()->StartClipMon();
  CMessageMgr::GetInstance()->SendMessageW(kMsgSyncFolderTaken, nullptr);
}

void CDiskDelegate::ShowFolderNotice(const std::wstring& tips) {
  IZentData* bag = Util::Data::CreateZentData();
  if (bag == nullptr) return;
  bag->PutString(L"NotifyViewTips", tips.c_str());
  bag->PutString(L"NotifyViewOKText", L"确认");
  bag->PutString(L"NotifyViewCancelText", L"Hide");
  ShowView(L"VurUrarMain@notifyView", kShowNormal, bag);
  bag->Release();
}

void CDiskDelegate::OnSyncFolderRefused(const std::wstring& refused, const std::string& line) {
  // Another sync of this user took a folder near the chosen one after the windows checked it.
  TAVLOG(1, L"TavlenFrontend", L"the daemon refused the sync folder(%ls): %s", refused.c_str(),
         line.c_str());
  CConfigCenter* center = CConfigCenter::GetSingletonPtr();
  const std::wstring previous = center != nullptr ? center->GetCurrentSyncPath() : std::wstring();
  CConfigData* data = CConfigData::GetSingletonPtr();
  std::wstring tips = decide::RefusedFolderReason(refused);
  if (!previous.empty() && previous != refused && data != nullptr) {
    // The folder this process synced until now is stored again and handed to the daemon,
    // which takes it back (its own folder); the bookmark never left it.
    data->SetSyncPath(CZentStringW(previous));
    data->SetSyncPath();
    data->SetSyncPathHasMoved(L"0");
    tips += L"，继续同步原目录 " + previous + L"。";
    SyncPathChange(CZentStringW(), CZentStringW(previous));
  } else {
    // Nothing synced before in this process: the choice is offered again.
    tips += decide::kChooseAgain;
    m_SyncFolderRefused(refused);
  }
  ShowFolderNotice(tips);
}

// ---- the older folder filter and the daemon's quit -------------------------------------------

void CDiskDelegate::SyncFilterSet() {
  CZentStringW paths;
  if (CConfigData* data = CConfigData::GetSingletonPtr()) data->GetUnSyncPaths(paths);
  SyncFilterSet(paths);
}

void CDiskDelegate::SyncFilterSet(CZentStringW paths) {
  std::vector<std::wstring> parts;
  DiskUtil::Split(paths.Std(), L"|", parts);
  std::wstring prefix = L"\\";
  if (CConfigData* data = CConfigData::GetSingletonPtr()) prefix += data->GetRootName().Std();
  prefix += L"\\";
  ipc::CSyncFilterSetReq req;
  for (const std::wstring& part : parts) {
    if (part.find(prefix) != 0) continue;
    req.no_sync_dir_path.push_back(Utf8FromWS(part.substr(prefix.size())).Std());
  }
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdSyncFilterSet(req, boost::bind(&CDiskDelegate::OnSyncFilterSetComplete, this, _1, _2));
}

void CDiskDelegate::UserSyncPathChange() {
  QuitDaemon();
  TAVLOG(1, L"TavlenFrontend", L"UserSyncPathChange called daemon quit");
}

void CDiskDelegate::WildcardsOptionChange() {
  QuitDaemon();
  TAVLOG(1, L"TavlenFrontend", L"WildcardsOptionChange called daemon quit");
}

// ---- run control and status ---------------------------------------------------------------

void CDiskDelegate::SyncStartImmediately() {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdSyncStartImmediately(
        ipc::CSyncStartImmediatelyReq(),
        [](const ipc::CSyncStartImmediatelyReq&, const ipc::CSyncStartImmediatelyRsp&) {});
}

void CDiskDelegate::SyncPause() {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdSyncPause(ipc::CSyncPauseReq(),
                        [](const ipc::CSyncPauseReq&, const ipc::CSyncPauseRsp&) {});
}

void CDiskDelegate::SyncResume() {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdSyncResume(ipc::CSyncResumeReq(),
                         [](const ipc::CSyncResumeReq&, const ipc::CSyncResumeRsp&) {});
}

void CDiskDelegate::SyncInterruptCallBack(bool goOn) {
  ipc::CSyncInterruptResultReq req;
  req.msgType = kInterruptAnswer;
  req.continue_ = goOn;
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr()) mgr->m_cmdSyncInterruptResult(req);
  if (!goOn) {
    ipc::CIsSyncPausedRsp paused;
    paused.retcode = 0;
    paused.is_sync_paused = 1;
    m_SyncIsPausedGet(paused);
  }
}

void CDiskDelegate::SyncIsPausedGet() {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdIsSyncPaused(ipc::CIsSyncPausedReq(),
                           boost::bind(&CDiskDelegate::OnSyncIsPausedGet, this, _1, _2));
}

void CDiskDelegate::OnSyncIsPausedGet(const ipc::CIsSyncPausedReq&,
                                      const ipc::CIsSyncPausedRsp& rsp) {
  if (rsp.retcode == 0) m_SyncIsPausedGet(rsp);
}

void CDiskDelegate::SyncStateGet() {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->Member<IPCClientCMD<22217, ipc::CSyncStateGetReq, ipc::CSyncStateGetRsp>>()(
        ipc::CSyncStateGetReq(), boost::bind(&CDiskDelegate::OnSyncStateGet, this, _1, _2));
}

void CDiskDelegate::OnSyncStateGet(const ipc::CSyncStateGetReq&, const ipc::CSyncStateGetRsp& rsp) {
  if (rsp.retcode != 0) return;
  TAVLOG(2, L"TavlenFrontend", L"sync state: paused(%u) running(%llu) waiting(%d)",
         rsp.is_sync_paused, static_cast<unsigned long long>(rsp.sync_sequence), rsp.waiting ? 1 : 0);
  const std::wstring tips = FollowDaemonFolder(rsp.sync_folder);
  m_SyncStateGet(rsp);
  SayKeptFiles(rsp.kept_tip);
  // Said once the windows show the folder; the notice waits for its 确认 in a loop of its own.
  if (!tips.empty()) ShowFolderNotice(tips);
}

void CDiskDelegate::SayKeptFiles(const std::string& tip) {
  // A state asked before the daemon's start counted them names none: the daemon's balloon says
  // them once it has.
  if (tip.empty() || tip == m_keptSaid) return;
  m_keptSaid = tip;
  // The balloon the daemon sends when its start finds files kept (23210), for a process that
  // started or joined after it: one that heard that balloon has said it, whatever came since.
  if (std::find(m_balloonsSaid.begin(), m_balloonsSaid.end(), tip) != m_balloonsSaid.end())
    return;
  ipc::CNotifyShowBubbleTipReq balloon;
  balloon.title = "Tavlen同步助手";
  balloon.info = tip;
  balloon.time_out = 20000;
  TAVLOG(1, L"TavlenFrontend", L"kept files: %s", tip.c_str());
  m_NotifyShowBubbleTip(balloon);
}

// The daemon's state names `folder`, other than the one it took for this process, or a folder
// while it took none and none is asked of it (the first-run view): another start (`tavlenctl
// start OTHER`) gave it that folder.
std::wstring CDiskDelegate::FollowDaemonFolder(const std::string& folder) {
  CConfigCenter* center = CConfigCenter::GetSingletonPtr();
  if (folder.empty() || center == nullptr) return std::wstring();
  // Compared with the folder the daemon took for this process, not with the stored one: a
  // folder the user has just chosen is stored before the daemon takes it.  While the daemon
  // has taken none for this process, the stored folder is only the one the first-run view
  // offers; once the chain asks for it, the answer to that (22219) decides.
  const std::wstring taken = center->GetCurrentSyncPath();
  if (taken.empty() && folderAskedBy == this) return std::wstring();
  CZentStringW stored;
  if (CConfigData* data = CConfigData::GetSingletonPtr()) data->GetSyncPath(stored);
  // Before the chain, a daemon joined on the stored folder (or given the offered one) has
  // nothing to follow.
  const std::string takenUtf8 = Utf8FromWS(taken.empty() ? stored.Std() : taken).Std();
  if (takenUtf8 == folder || PlaceOfFolder(folder, takenUtf8) == FolderPlace::kSame)
    return std::wstring();
  const std::wstring followed = Utf8ToWS(folder).Std();
  TAVLOG(1, L"TavlenFrontend", L"the daemon syncs %s, given by another start: the UI follows it",
         folder.c_str());
  center->SetCurrentSyncPath(followed);
  // The sync runs: the window leaves its first run, and the next start hands the daemon this
  // folder rather than the one the first-run view offered.
  center->SetInitComplete(1);
  if (CConfigData* data = CConfigData::GetSingletonPtr()) {
    // Stored as the folder synced, so that the next start hands the daemon this one; the
    // bookmark goes with it.
    data->SetSyncPath(CZentStringW(followed));
    data->SetSyncPath();
    data->SetSyncPathHasMoved(L"0");
    data->UnlinkSyncFolder();
    data->LinkSyncFolder(CZentStringW(followed));
  }
  m_SyncFolderFollowed(followed);
  if (taken.empty()) return L"同步目录已由其他程序设为 " + followed + L"，该目录正在同步。";
  return L"同步目录已由其他程序更改为 " + followed + L"，原目录 " + taken +
         L" 不再同步，其中的改动不会再上传。";
}

void CDiskDelegate::OnNoticesMissed(uint64_t missed) {
  TAVLOG(1, L"TavlenFrontend", L"the daemon link missed %llu notices: its state is asked",
         static_cast<unsigned long long>(missed));
  SyncStateGet();
}

void CDiskDelegate::UserInfoGetInterval() {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr()) {
    ipc::CUserInfoGetReq req;
    req.auto_create_user = true;
    req.is_get_tavlen_flag = true;
    mgr->m_cmdUserInfoGet(req,
                          boost::bind(&CDiskDelegate::OnUserInfoIntervalComplete, this, _1, _2));
  }
}

void CDiskDelegate::OnUserInfoIntervalComplete(const ipc::CUserInfoGetReq&,
                                               const tavlen::mobox::__tag_user_info_get_rsp& rsp) {
  if (rsp.retcode != 0) return;
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr()) {
    config->SetDiskUserInfo(rsp);
    config->SetVip(rsp.tavlen_vip_info.tavlen_vip ? 1 : 0);
    config->SetSuperVip(rsp.tavlen_vip_info.super_vip == 1 ? 1 : 0);
  }
}

void CDiskDelegate::SyncUserFeedBack(ipc::CUserFeedBackReq req) {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdUserFeedBack(req, boost::bind(&CDiskDelegate::OnUserFeedBackComplete, this, _1, _2));
}

void CDiskDelegate::OnUserFeedBackComplete(const ipc::CUserFeedBackReq& req,
                                           const ipc::CUserFeedBackRsp& rsp) {
  m_UserFeedBack(req, rsp);
}

void CDiskDelegate::ServerSyncModeChanged(int mode) { m_ServerSyncModeChanged(mode); }

// ---- notices, cloud settings, configuration ----------------------------------------------------

void CDiskDelegate::ActCloseYellowBarRequest(int id) {
  tavlen::act::__tag_act_close_yellow_bar_req req;
  req.act_id = id;
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdActCloseYellowBar(req, [](const tavlen::act::__tag_act_close_yellow_bar_req&,
                                        const tavlen::act::__tag_act_close_yellow_bar_rsp&) {});
}

void CDiskDelegate::ActGetNotionRequest() {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdActGetNotion(tavlen::act::__tag_act_get_notion_req(),
                           boost::bind(&CDiskDelegate::OnActGetNotionComplete, this, _1, _2));
}

void CDiskDelegate::OnActGetNotionComplete(const tavlen::act::__tag_act_get_notion_req&,
                                           const tavlen::act::__tag_act_get_notion_rsp& rsp) {
  if (rsp.retcode == TavLenIPC::kSendFailed) {
    if (m_noticeRetries < kNoticeRetries)
      PostDelayed(new CRetryTask([this] { ActGetNotionRequest(); }), kRetryDelayMs);
    ++m_noticeRetries;
    return;
  }
  m_ActGetNotionComplete(rsp);
}

void CDiskDelegate::CloudConfigGetRequest() {
  NetAPI::CCloudConfigGetReq req;
  req.items.push_back(ServiceTermsItem(""));
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdCloudConfigGet(req,
                             boost::bind(&CDiskDelegate::OnCloudConfigGetComplete, this, _1, _2));
}

void CDiskDelegate::OnCloudConfigGetComplete(const NetAPI::CCloudConfigGetReq& req,
                                             const NetAPI::CCloudConfigGetRsp& rsp) {
  if (rsp.retcode == TavLenIPC::kSendFailed) {
    if (m_cloudConfigRetries < kCloudConfigRetries)
      PostDelayed(new CRetryTask([this] { CloudConfigGetRequest(); }), kRetryDelayMs);
    ++m_cloudConfigRetries;
    return;
  }
  m_CloudConfigGetComplete(req, rsp);
}

void CDiskDelegate::CloudConfigSetRequest() {
  NetAPI::CCloudConfigSetReq req;
  req.items.push_back(ServiceTermsItem("1"));
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdCloudConfigSet(
        req, [](const NetAPI::CCloudConfigSetReq&, const NetAPI::CCloudConfigSetRsp&) {});
}

void CDiskDelegate::ConfigGet() {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdConfigGet(NetAPI::CConfigGetReq(),
                        boost::bind(&CDiskDelegate::OnConfigGetComplete, this, _1, _2));
}

void CDiskDelegate::OnConfigGetComplete(const NetAPI::CConfigGetReq&,
                                        const NetAPI::CConfigGetRsp& rsp) {
  if (rsp.retcode != 0) {
    if (m_configFailures < kConfigAttempts) {
      ++m_configFailures;
      ConfigGet();
      return;
    }
    IZentData* bag = Util::Data::CreateZentData();
    if (bag == nullptr) return;
    CZentStringW tips;
    tips.Format(L"[%d]拉取配置失败，请检查网络后重试。", rsp.retcode);
    bag->PutString(L"NotifyViewTips", tips.GetString());
    bag->PutString(L"NotifyViewOKText", L"确认");
    bag->PutString(L"NotifyViewCancelText", L"Hide");
    ShowView(L"VurUrarMain@notifyView", kShowNormal, bag);
    if (bag->GetIntOr(L"NotifyViewOKRst", 0) != 0) {
      if (CIpcTavlenDaemonClientProxy* client = CIpcTavlenDaemonClientProxy::GetSingletonPtr())
        client->CloseOmbrix(3000);
      std::function<void()> quit;
      {
        std::lock_guard<std::mutex> g(TheRequestSeams().lock);
        quit = TheRequestSeams().quitOmbrix;
      }
      if (quit) quit();
    }
    bag->Release();
    return;
  }
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr())
    config->SetCloudConfigKeyValue(rsp.items);
  if (m_userConfigPush == 0 && m_userConfigCleanInfo == 0) {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> g(TheRequestSeams().lock);
      next = TheRequestSeams().configGetComplete;
    }
    if (next) next();
  } else if (m_userConfigPush != 0) {
    m_UserConfigPushGetComplete();
    UserSyncPathChange();
  }
  m_userConfigPush = 0;
  m_userConfigCleanInfo = 0;
}

// ---- folders, devices, proxy, reset -----------------------------------------------------------

void CDiskDelegate::DeviceArrival(unsigned long action, unsigned long mask) {
  ipc::CDeviceArrivalReq req;
  req.action = static_cast<decltype(req.action)>(action);
  req.mask = static_cast<decltype(req.mask)>(mask);
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdDeviceArrival(req, [](const ipc::CDeviceArrivalReq&, const ipc::CDeviceArrivalRsp&) {});
}

void CDiskDelegate::QueryDirInfo(CZentStringW path, int type) {
  ipc::CFetchSubDirPathsReq req;
  req.mainkey = MainDirKey();
  req.path_name = Utf8FromWS(path.Std()).Std();
  req.req_type = type;
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdFetchSubDirPaths(req,
                               boost::bind(&CDiskDelegate::OnFetchDirInfoComplete, this, _1, _2));
}

void CDiskDelegate::OnFetchDirInfoComplete(const ipc::CFetchSubDirPathsReq& req,
                                           const ipc::CFetchSubDirPathsRsp& rsp) {
  if (rsp.retcode != TavLenIPC::kSendFailed) return;
  ipc::CFetchSubDirPathsReq again = req;
  PostDelayed(new CRetryTask([this, again] {
                if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
                  mgr->m_cmdFetchSubDirPaths(
                      again, boost::bind(&CDiskDelegate::OnFetchDirInfoComplete, this, _1, _2));
              }),
              kDirInfoRetryDelayMs);
}

void CDiskDelegate::FilterPathInfo(const std::vector<std::string>& paths) {
  ipc::CFilterPathInfoReq req;
  req.filter_files = paths;
  req.main_key = MainDirKey();
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr()) mgr->m_cmdFilterPathInfo(req);
}

void CDiskDelegate::GetStashInfo(const StashInfoSlot& slot) {
  tavlen::mobox::__tag_get_stash_info_req req;
  req.upload_type = 0;
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr()) mgr->m_cmdGetStashInfo(req, slot);
}

void CDiskDelegate::OnCreateSyncDir(const CreateSyncDirSlot& slot) {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdSyncDirCreate(tavlen::mobox::__tag_sync_dir_create_req(), slot);
}

void CDiskDelegate::LagDownloadTaskRequest(const std::string& id) {
  ipc::CAdjustTransportTaskReq req;
  req.id = id;
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdAdjustTransportTask(
        req, [](const ipc::CAdjustTransportTaskReq&, const ipc::CAdjustTransportTaskRsp&) {});
}

void CDiskDelegate::NotifyProxyChange() {
  using namespace ProxyConfig;
  CProxyConfig* proxy = CProxyConfig::GetSingletonPtr();
  _STPROXYOPTION option;
  if (proxy != nullptr)
    proxy->GetProxyOption(static_cast<ProxyType>(proxy->m_nCurrentProxyType), option);
  ipc::CProxyChangeReq req;
  req.type = static_cast<uint32_t>(option.nType);
  req.url = Utf8FromWS(option.strAddress.Std()).Std();
  req.port = Utf8FromWS(option.strPort.Std()).Std();
  req.user = Utf8FromWS(option.strUser.Std()).Std();
  req.psw = Utf8FromWS(option.strPassword.Std()).Std();
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr()) mgr->m_cmdProxyChange(req);
}

void CDiskDelegate::CheckForUpdate(int requestType) {
  if (std::shared_ptr<CVersionMgr> mgr = CVersionMgr::Current()) mgr->CheckForUpdate(requestType);
}

void CDiskDelegate::ResetSyncInfo() {
  if (CIpcTavlenDaemonClientProxy::GetSingletonPtr() == nullptr) return;
  ipc::CResetSyncReq req;
  req.req_type = 0;
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr())
    mgr->m_cmdResetSync(req, boost::bind(&CDiskDelegate::OnResetSyncInfoComplete, this, _1, _2));
}

void CDiskDelegate::OnResetSyncInfoComplete(const ipc::CResetSyncReq&,
                                            const ipc::CResetSyncRsp& rsp) {
  if (rsp.retcode != 0 || CIpcTavlenDaemonClientProxy::GetSingletonPtr() == nullptr) return;
  TAVLOG(1, L"TavlenFrontend", L"OnResetSyncInfoComplete Quit Daemon");
  QuitDaemon();
}

void CDiskDelegate::NotifyNetworkConnectStatus(int connected) {
  if (connected) {
    TAVLOG(1, L"TavlenFrontend, SyncMileStone", L"StartSync because net status connected!");
    CConfigCenter* config = CConfigCenter::GetSingletonPtr();
    CTavlenMirror* mirror = CTavlenMirror::GetSingletonPtr();
    if (config != nullptr && mirror != nullptr && mirror->IsSyncPaused() == 0 &&
        config->IsInitComplete())
      SyncStartImmediately();
    m_NetStatusChanged(1);
    return;
  }
  SyncStop(1);
  m_NetStatusChanged(0);
}

void CDiskDelegate::QuerySyncFolderLocal() { TAVLOG_SCOPE(2, L"Login"); }

}  // namespace GUI
}  // namespace VurUrar
