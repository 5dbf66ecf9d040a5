// The delegate's requests as the main window uses them, sent on the daemon channel.
#include "TavlenFrontend/mainwnd/MainRequests.h"

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "ipc/IpcChannels.h"

namespace VurUrar {
namespace GUI {

namespace {

CIpcTavlenDaemonClientMgr* DaemonMgr() { return CIpcTavlenDaemonClientMgr::GetSingletonPtr(); }

class CDelegateRequests : public IMainRequests {
 public:
  void StartOmbrix() override {}
  void SyncStartImmediately() override {
    if (auto* mgr = DaemonMgr()) mgr->m_cmdSyncStartImmediately(ipc::CSyncStartImmediatelyReq());
  }
  void SyncPause() override {
    if (auto* mgr = DaemonMgr()) mgr->m_cmdSyncPause(ipc::CSyncPauseReq());
  }
  void SyncResume() override {
    if (auto* mgr = DaemonMgr()) mgr->m_cmdSyncResume(ipc::CSyncResumeReq());
  }
  void SyncIsPausedGet() override {
    auto* mgr = DaemonMgr();
    if (!mgr) return;
    mgr->m_cmdIsSyncPaused(ipc::CIsSyncPausedReq(),
                           [](const ipc::CIsSyncPausedReq&, const ipc::CIsSyncPausedRsp& rsp) {
                             CDiskDelegate* d = CDiskDelegate::GetSingletonPtr();
                             if (d && rsp.retcode == 0) d->m_SyncIsPausedGet(rsp);
                           });
  }
  void UserSyncPathChange() override {}
  void SyncInterruptCallBack(bool continueSync) override {
    ipc::CSyncInterruptResultReq req;
    req.msgType = kFluctuateMsgType;
    req.continue_ = continueSync;
    if (auto* mgr = DaemonMgr()) mgr->m_cmdSyncInterruptResult(req);
  }
  void UserInfoGet() override {
    if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr()) d->UserInfoGet();
  }
  void UserInfoGetInterval() override { UserInfoGet(); }
  void GetStashInfo(const StashSlot& slot) override {
    auto* mgr = DaemonMgr();
    if (!mgr) return;
    mgr->m_cmdGetStashInfo(tavlen::mobox::__tag_get_stash_info_req(),
                           [slot](const tavlen::mobox::__tag_get_stash_info_req&,
                                  const tavlen::mobox::__tag_get_stash_info_rsp& rsp) {
                             if (slot) slot(rsp);
                           });
  }
  void LagDownloadTaskRequest(const std::string& id) override {
    ipc::CAdjustTransportTaskReq req;
    req.id = id;
    if (auto* mgr = DaemonMgr()) mgr->m_cmdAdjustTransportTask(req);
  }
  void ActCloseYellowBarRequest(int32_t actId) override {
    tavlen::act::__tag_act_close_yellow_bar_req req;
    req.act_id = actId;
    if (auto* mgr = DaemonMgr()) mgr->m_cmdActCloseYellowBar(req);
  }
  void OpenLocal() override {}
  int QuitOmbrix() override { return 1; }
};

IMainRequests* g_installed = nullptr;

}  // namespace

IMainRequests* MainRequests() {
  static CDelegateRequests delegateRequests;
  return g_installed ? g_installed : &delegateRequests;
}

void SetMainRequestsForTesting(IMainRequests* requests) { g_installed = requests; }

}  // namespace GUI
}  // namespace VurUrar
