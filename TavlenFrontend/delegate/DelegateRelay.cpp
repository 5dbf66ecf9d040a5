// The controller's commands, the notifications that pass through the delegate, the relays to
// the controller in the test work mode, and the requests to the daemon they use.
#include <boost/bind/bind.hpp>

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/mainwnd/YellowBarData.h"
#include "base/DiskUtilString.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "ipc/IpcChannels.h"

namespace VurUrar {
namespace GUI {

// DelegateLiveness.cpp: the login manager's handlers, when installed.
void RelayControllerLogin(const ipc::CLoginReq& req);
void RelayControllerQuit(const ipc::CControlQuitReq& req);

using boost::placeholders::_1;
using boost::placeholders::_2;

namespace {

// Null while no client manager exists. Each request below tests for that and then sends nothing,
// without telling its caller.
CIpcTavlenDaemonClientMgr* DaemonMgr() { return CIpcTavlenDaemonClientMgr::GetSingletonPtr(); }

// Null when the server proxy is missing or holds no command manager, so the relays need one test
// for both cases. The raw pointer is not the caller's to delete.
CIpcServerMgr* ControllerMgr() {
  CIpcServerProxy* proxy = CIpcServerProxy::GetSingletonPtr();
  return proxy != nullptr ? proxy->GetCmdMgr().get() : nullptr;
}

// After this many failed user-information replies in a row the failure goes to the views.
constexpr int kUserInfoAttempts = 3;
// Shared by the whole process. Starting from 0, failures 1 and 2 ask again and the third reaches
// the views; the count then stays at 3 or more, so each later failure goes straight to them until
// ForgetUserInfoFailures.
int g_userInfoFailures = 0;

}  // namespace

// ---- the controller's commands --------------------------------------------------------------

boost::signals2::connection CDiskDelegate::CallLogin(const ipc::CLoginReq& req,
                                                     const Event<int>::slot_type& slot) {
  // The login command is what opens the test work mode: without it the relays below drop their
  // notifications and OnUserInfoGetComplete sends the controller no answer.
  m_workMode = WORK_MODE_TEST;
  // Subscribed before the relay, so that an answer raised during it already finds the slot.
  // Destroying a boost connection does not disconnect it: the caller ends the subscription itself.
  boost::signals2::connection c = SubscribeOnIPCLoginComplete(slot, 0);
  RelayControllerLogin(req);
  return c;
}

// The 0 says that the command was passed on, not that a run began. The daemon's own reply comes
// through OnSyncStartComplete and goes out on m_SyncStart.
boost::signals2::connection CDiskDelegate::CallControlSyncStart(
    const ipc::CControlSyncStartReq& req, const Event<int>::slot_type& slot) {
  boost::signals2::connection c = SubscribeOnIPCControlSyncStartComplete(slot, 0);
  SyncStart(req.sync_count);
  m_IPCControlSyncStartComplete(0);
  return c;
}

boost::signals2::connection CDiskDelegate::CallControlSyncStop(const ipc::CControlSyncStopReq&,
                                                               const Event<int>::slot_type& slot) {
  boost::signals2::connection c = SubscribeOnIPCControlSyncStopComplete(slot, 0);
  // Option 0 is the controller's stop; a lost network stops with option 1
  // (NotifyNetworkConnectStatus).
  SyncStop(0);
  m_IPCControlSyncStopComplete(0);
  return c;
}

// Answered at once from the configuration, without asking the daemon. The signal hands out a
// non-const reference, so the reply has to be a named local.
boost::signals2::connection CDiskDelegate::CallControlHasSynced(
    const ipc::CControlHasSyncedReq&, const Event<ipc::CControlHasSyncedRsp&>::slot_type& slot) {
  boost::signals2::connection c = SubscribeOnIPCControlHasSyncedComplete(slot, 0);
  ipc::CControlHasSyncedRsp rsp;
  rsp.retcode = 0;
  CConfigCenter* config = CConfigCenter::GetSingletonPtr();
  // && binds tighter than ?:, so a missing configuration gives 0, the same as a sync that is not
  // complete; retcode stays 0 in both cases.
  rsp.sync_status = config != nullptr && config->IsSyncComplete() ? 1 : 0;
  m_IPCControlHasSyncedComplete(rsp);
  return c;
}

boost::signals2::connection CDiskDelegate::CallControlQuit(const ipc::CControlQuitReq& req,
                                                           const Event<int>::slot_type& slot) {
  boost::signals2::connection c = SubscribeOnIPCControlQuitComplete(slot, 0);
  // The controller hears that the quit is under way before the UI ends: the quit only posts the
  // end of the UI loop, so the answer leaves first.
  m_IPCControlQuitComplete(0);
  RelayControllerQuit(req);
  return c;
}

// The slot hears only that the request was passed on. The listing itself reaches the controller
// separately, through OnControlNotifySubDirInfo, and only in the test work mode.
boost::signals2::connection CDiskDelegate::CallControlFetchSubDirPaths(
    const ipc::CControlFetchSubDirPathsReq& req, const Event<int>::slot_type& slot) {
  boost::signals2::connection c = SubscribeOnIPCControlFetchSubDirPathsComplete(slot, 0);
  ipc::CFetchSubDirPathsReq fetch;
  fetch.mainkey = req.mainkey;
  fetch.path_name = req.path_name;
  fetch.req_type = req.req_type;
  FetchSubDirInfo(fetch);
  TAVLOG(1, L"ZentTest", L"请求目录信息");
  m_IPCControlFetchSubDirPathsComplete(0);
  return c;
}

boost::signals2::connection CDiskDelegate::CallControlUserInfoGet(
    const ipc::CControlUserInfoGetReq&,
    const Event<tavlen::mobox::__tag_user_info_get_rsp&>::slot_type& slot) {
  // No answer is raised here: the slot waits for OnUserInfoGetComplete, which answers only in the
  // test work mode. It answers for each reply, retries included, so two failures and then a
  // success call the slot three times.
  boost::signals2::connection c = SubscribeOnIPCControlUserInfoGetComplete(slot, 0);
  UserInfoGet();
  return c;
}

// The request's content is not read. The change is carried by the flag set below: the next
// SyncPathChange() sends it to the daemon as new_set_flag and then clears it.
boost::signals2::connection CDiskDelegate::CallControlUserSyncPathChange(
    const ipc::CControlUserSyncPathChangeReq&, const Event<int>::slot_type& slot) {
  boost::signals2::connection c = SubscribeOnIPCControlUserSyncPathChangeComplete(slot, 0);
  QuitDaemon();
  TAVLOG(1, L"TavlenFrontend", L"UserSyncPathChange called daemon quit");
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr())
    config->SetServerSyncPathChanged(1);
  m_IPCControlUserSyncPathChangeComplete(0);
  return c;
}

// ---- notifications that pass through ------------------------------------------------------

void CDiskDelegate::CallNotifySyncInterrupt(const ipc::CNotifySyncInterruptReq& req) {
  TAVLOG(1, L"TAVLEN_FRONTEND_LOG", L"收到文件异动通知");
  m_NotifySyncInterrupt(req);
}

void CDiskDelegate::CallNotifySyncConflict(const ipc::CNotifySyncConflictReq& req) {
  TAVLOG(1, L"TAVLEN_FRONTEND_LOG", L"收到文件冲突通知");
  m_NotifySyncConflict(req);
}

void CDiskDelegate::CallNotifyPlumaReport(const ipc::CNotifyPlumaReportReq& req) {
  TAVLOG(1, L"TAVLEN_FRONTEND_LOG", L"收到 Pluma上报通知 %d",
         static_cast<int>(req.report_content.size()));
  // The reports are posted before the signal, so a listener runs after the last of them. An empty
  // list posts nothing but is still signalled.
  for (const std::string& report : req.report_content) PostPlumaReport(report);
  m_NotifyPlumaReport(req);
}

// ---- relays to the controller (test work mode) ----------------------------------------------

void CDiskDelegate::OnNotifySyncTaskBegin(const ipc::CNotifySyncTaskBeginReq& req) {
  CIpcServerMgr* mgr = ControllerMgr();
  // Outside the test work mode, or with no controller manager, the notification is dropped;
  // nothing is kept for a controller that comes later. The other relays follow the same rule.
  if (m_workMode != WORK_MODE_TEST || mgr == nullptr) return;
  ipc::CControlNotifySyncTaskBeginReq notice;
  notice.sync_sequence = req.sync_sequence;
  notice.total_sync_sequence = req.total_sync_sequence;
  mgr->m_cmdControlNotifySyncTaskBegin(notice);
}

void CDiskDelegate::OnNotifySyncTaskEnd(const ipc::CNotifySyncTaskEndReq& req) {
  CIpcServerMgr* mgr = ControllerMgr();
  if (m_workMode != WORK_MODE_TEST || mgr == nullptr) return;
  ipc::CControlNotifySyncTaskEndReq notice;
  notice.sync_sequence = req.sync_sequence;
  notice.total_sync_sequence = req.total_sync_sequence;
  // The status is only cast, not translated: the controller gets the daemon's own value.
  notice.sync_result = static_cast<int64_t>(req.status);
  mgr->m_cmdControlNotifySyncTaskEnd(notice);
}

void CDiskDelegate::OnNotifySyncStart(const ipc::CNotifySyncStartReq&) {
  CIpcServerMgr* mgr = ControllerMgr();
  if (m_workMode != WORK_MODE_TEST || mgr == nullptr) return;
  mgr->m_cmdControlNotifySyncStart(ipc::CControlNotifySyncStartReq());
}

void CDiskDelegate::OnNotifySyncStop(const ipc::CNotifySyncStopReq& req) {
  CIpcServerMgr* mgr = ControllerMgr();
  if (m_workMode != WORK_MODE_TEST || mgr == nullptr) return;
  ipc::CControlNotifySyncStopReq notice;
  notice.has_sync_times = req.has_sync_times;
  notice.total_has_sync_times = req.total_has_sync_times;
  mgr->m_cmdControlNotifySyncStop(notice);
}

// Each notification is relayed by itself, with its finish_flag; parts of a listing are not
// gathered here. The log line comes before the mode test, so it is written in normal mode too.
void CDiskDelegate::OnControlNotifySubDirInfo(const ipc::CNotifySubDirInfoReq& req) {
  TAVLOG(1, L"ZentTest", L"收到NotifySubInfo");
  CIpcServerMgr* mgr = ControllerMgr();
  if (m_workMode != WORK_MODE_TEST || mgr == nullptr) return;
  ipc::CControlNotifySubDirInfoReq notice;
  notice.path_name = req.path_name;
  notice.sub_dirs = req.sub_dirs;
  notice.sub_file_count = req.sub_file_count;
  notice.finish_flag = req.finish_flag;
  notice.errcode = req.errcode;
  notice.req_type = req.req_type;
  notice.extra_dirs = req.extra_dirs;
  notice.errMsg = req.errMsg;
  mgr->m_cmdControlNotifySubDirInfo(notice);
}

// ---- requests to the daemon -----------------------------------------------------------------

void CDiskDelegate::UserInfoGet() {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr()) {
    ipc::CUserInfoGetReq req;
    req.auto_create_user = true;
    req.is_get_tavlen_flag = true;
    // Bound to the bare this pointer: the delegate must still exist when the reply comes. The
    // other bound handlers here need the same.
    mgr->m_cmdUserInfoGet(req, boost::bind(&CDiskDelegate::OnUserInfoGetComplete, this, _1, _2));
  }
}

void CDiskDelegate::OnUserInfoGetComplete(const ipc::CUserInfoGetReq&,
                                          const tavlen::mobox::__tag_user_info_get_rsp& rsp) {
  // Comes before the retry decision, so the controller hears of a failed try even when another one
  // follows.
  if (m_workMode == WORK_MODE_TEST) {
    tavlen::mobox::__tag_user_info_get_rsp answer;
    // On failure the controller gets the code alone; the other fields keep their defaults.
    if (rsp.retcode == 0) answer = rsp;
    answer.retcode = rsp.retcode;
    m_IPCControlUserInfoGetComplete(answer);
  }
  if (rsp.retcode != 0) {
    // The count is the process's: a success in between does not start it again.
    if (++g_userInfoFailures >= kUserInfoAttempts)
      m_UserInfoGet(rsp);
    else
      UserInfoGet();
    return;
  }
  // Failures have returned above, so m_userInfo keeps the last good answer.
  m_userInfo = rsp;
  if (Util::Contact::GetLoginType() == LoginType::TavLoginChat) {
    const int64_t uin = Util::Contact::GetSelfUin();
    Util::Contact::SetPublicName(uin, Util::Convert::Utf8ToWS(rsp.user_info.nick_name).Std());
    Util::Contact::SetShownAccount(uin, std::to_wstring(uin));
    ArmTicketRefresh();
  }
  TAVLOG(1, L"DiskDelgete", L"获取UserConfig信息成功");
  if (CConfigCenter* config = CConfigCenter::GetSingletonPtr()) {
    // The configuration is filled before m_UserInfoGet is raised, so listeners that read it find
    // the new values.
    config->SetDiskUserInfo(m_userInfo);
    config->SetUsedSpace(static_cast<int64_t>(m_userInfo.user_info.used_space));
    config->SetTotalSpace(static_cast<int64_t>(m_userInfo.user_info.total_space));
    config->SetVip(m_userInfo.tavlen_vip_info.tavlen_vip ? 1 : 0);
    // Only the value 1 counts as super VIP, while for tavlen_vip above any non-zero value does.
    config->SetSuperVip(m_userInfo.tavlen_vip_info.super_vip == 1 ? 1 : 0);
    config->SetUserStatus(m_userInfo.clean_info.user_status);
    config->SetUserLeftDays(m_userInfo.clean_info.left_cleaning_days);
  }
  m_UserInfoGet(m_userInfo);
  // The sign-in goes on with the cloud configuration.
  ConfigGet();
}

void CDiskDelegate::ForgetUserInfoFailures() { g_userInfoFailures = 0; }

// ---- the chat-app account's login ticket ------------------------------------------------------

void CDiskDelegate::ArmTicketRefresh() {
  // Armed again by a later reply: one handler, one running timer.
  m_ticketTick.disconnect();
  // The connection is kept so that the next arming can drop this handler; otherwise one tick would
  // send several requests.
  m_ticketTick = m_userInfoTimer.SubscribeOnTimer(
      boost::bind(&CDiskDelegate::OnTimerKyxLoginTicketGet, this), 0);
  m_userInfoTimer.m_interval = kTicketIntervalMs;
  m_userInfoTimer.Start();
  // Asks for the first ticket now instead of after a whole interval.
  OnTimerKyxLoginTicketGet();
}

void CDiskDelegate::OnTimerKyxLoginTicketGet() {
  // Tested at each tick, since the timer is not stopped here when the login type changes.
  if (Util::Contact::GetLoginType() != LoginType::TavLoginChat) return;
  CIpcTavlenDaemonClientMgr* mgr = DaemonMgr();
  if (mgr == nullptr) return;
  ipc::CKyxLoginTicketGetReq req;
  // Without authorization info the request still goes out, with openid left at its default and the
  // uin set.
  if (const Util::Authorize::AuthorizeInfo* info = Util::Authorize::GetAuthorizeInfo())
    req.openid = info->credential2;
  req.uin = static_cast<uint64_t>(Util::Contact::GetSelfUin());
  mgr->m_cmdKyxLoginTicketGet(
      req, boost::bind(&CDiskDelegate::OnKyxLoginTicketGetComplete, this, _1, _2));
}

void CDiskDelegate::OnKyxLoginTicketGetComplete(const ipc::CKyxLoginTicketGetReq&,
                                                const ipc::CKyxLoginTicketGetRsp& rsp) {
  // A failed request keeps the ticket; the next tick asks again.
  if (rsp.retcode != 0) return;
  // Looked up again instead of being carried over from the request, as it may be gone by the time
  // of the reply.
  Util::Authorize::AuthorizeInfo* info = Util::Authorize::GetAuthorizeInfo();
  if (info == nullptr) return;
  // The ticket arrives as raw bytes and is stored as text, two hexadecimal digits for each byte:
  // 16 bytes become 32 characters.
  info->ticket = DiskUtil::bin2hex(rsp.ticket);
  info->reserved = static_cast<uint32_t>(rsp.key_type);
}

// The count comes from the controller's command, or is -1 when the start-up chain begins a run in
// normal mode.
void CDiskDelegate::SyncStart(int64_t syncTimes) {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr()) {
    ipc::CSyncStartReq req;
    req.sync_times = syncTimes;
    mgr->m_cmdSyncStart(req, boost::bind(&CDiskDelegate::OnSyncStartComplete, this, _1, _2));
  }
}

void CDiskDelegate::OnSyncStartComplete(const ipc::CSyncStartReq&, const ipc::CSyncStartRsp& rsp) {
  // Passed on whatever its result: listeners must look at retcode themselves.
  m_SyncStart(rsp);
}

void CDiskDelegate::SyncStop(uint32_t option) {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr()) {
    ipc::CSyncStopReq req;
    req.option = static_cast<int32_t>(option);
    // The reply is ignored; the controller learns of a stop from the daemon's notification,
    // through OnNotifySyncStop.
    mgr->m_cmdSyncStop(req, [](const ipc::CSyncStopReq&, const ipc::CSyncStopRsp&) {});
  }
}

// Sent without a reply handler, so a failed send is not tried again here, unlike in QueryDirInfo.
void CDiskDelegate::FetchSubDirInfo(const ipc::CFetchSubDirPathsReq& req) {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr()) mgr->m_cmdFetchSubDirPaths(req);
}

void CDiskDelegate::QuitDaemon() {
  if (CIpcTavlenDaemonClientMgr* mgr = DaemonMgr()) mgr->m_cmdQuit(ipc::CQuitReq());
}

}  // namespace GUI
}  // namespace VurUrar
