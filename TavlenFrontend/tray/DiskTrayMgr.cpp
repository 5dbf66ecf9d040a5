// The tray manager: construction, the delegate's notifications, the icon state machine, the
// conflict balloon and the notices.  The mouse and the menu are in TrayMenu.cpp.
#include "TavlenFrontend/tray/DiskTrayMgr.h"

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkFormat.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/runtime/TavlenMirrorUi.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/tray/TrayDaemonCalls.h"
#include "TavlenFrontend/tray/TrayLinks.h"
#include "common/ConfigCenter.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

namespace {

const wchar_t kTitle[] = L"Tavlen同步助手";
// The sync states of a run: it starts with 1 and ends with 8.
const int kSyncStarts = 1;
// Together the two values form a half-open range: a run is under way from kSyncStarts up to but
// not including kSyncEnds.
const int kSyncEnds = 8;

CZentStringW Text(const wchar_t* id) { return ZentLoadString(id, L"platform"); }

CZentStringW LoginErrorText(int code) {
  // The login's own table of texts lives with the login manager; the configuration centre's
  // text for the code comes first, as there.
  std::wstring text;
  // The centre may not exist yet, and it may know the code but have an empty text. Both cases fall
  // through to the general wording, which for code 52 reads 登录失败，请稍后重试(52).
  if (CConfigCenter* centre = CConfigCenter::GetSingletonPtr())
    if (centre->GetErrCodeInfo(code, text) && !text.empty()) return CZentStringW(text);
  CZentStringW fallback;
  fallback.Format(L"登录失败，请稍后重试(%d)", code);
  return fallback;
}

}  // namespace

// ---- CDiskTrayMgr ------------------------------------------------------------------------------

CDiskTrayMgr::CDiskTrayMgr() {
  // Each handler captures this, so the connections are collected in one member that the destructor
  // clears. The IPC failure handler is connected here, while the other delegate notifications wait
  // for Mount.
  m_connections.emplace_back(m_wnd.SubscribeOnTrayDoubleClick([this] { OnTrayDoubleClick(); }));
  m_connections.emplace_back(
      m_wnd.SubscribeOnTrayMenu([this](const POINT& p) { OnTrayMenu(p); }));
  m_connections.emplace_back(m_wnd.SubscribeOnTrayRecreate([this] { OnTrayRecreate(); }));
  m_connections.emplace_back(m_wnd.SubscribeOnDeviceArrival(
      [this](unsigned long a, unsigned long b) { OnDeviceArrival(a, b); }));
  m_connections.emplace_back(m_wnd.SubscribeOnBalloonClick([this] { OnConflictBubbleClick(); }));
  if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr())
    m_connections.emplace_back(
        d->SubscribeOnNotifyFailIPC([this](int code) { OnNotifyFailIPC(code); }, 0));
}

CDiskTrayMgr::~CDiskTrayMgr() {
  // The icon is removed while the window that owns it is still attached. After Detach there would
  // be nothing to remove it through.
  m_wnd.OnNotifyIcon(NIM_DELETE);
  m_wnd.Detach();
  m_spConflictItems.reset();
  m_menuListeners.RemoveAllListeners();
  // The handlers use the members of this object, so they are dropped here, before those members
  // are destroyed.
  m_connections.clear();
}

// Without a delegate nothing is connected and no later attempt is made here, so the delegate has
// to exist before the call. A second call would connect a second set of handlers, and each
// notification would then be handled twice.
void CDiskTrayMgr::Mount() {
  CDiskDelegate* d = CDiskDelegate::GetSingletonPtr();
  if (!d) return;
  m_connections.emplace_back(d->SubscribeOnNotifySyncState(
      [this](const ipc::CNotifySyncStateReq& r) { OnNotifySyncState(r); }, 0));
  m_connections.emplace_back(d->SubscribeOnNotifyMessage(
      [this](const ipc::CNotifyMessageReq& r) { OnNotifyMessage(r); }, 0));
  m_connections.emplace_back(d->SubscribeOnNotifyShowBubbleTip(
      [this](const ipc::CNotifyShowBubbleTipReq& r) { OnShowBubbleTip(r); }, 0));
  m_connections.emplace_back(d->SubscribeOnNotifySyncFileInfo(
      [this](const ipc::CNotifySyncFileInfoReq& r) { OnNotifySyncFileInfo(r); }, 0));
  m_connections.emplace_back(d->SubscribeOnNotifySyncConflict(
      [this](const ipc::CNotifySyncConflictReq& r) { OnNotifySyncConflict(r); }, 0));
}

// Listeners belong to one showing of the menu. Removing them here lets the next menu start with an
// empty set.
void CDiskTrayMgr::OnMenuDestroy(IZentData*) { m_menuListeners.RemoveAllListeners(); }

// The code goes to the window unchanged, as an icon type, so the sender's numbers must be the ones
// ModifyTaskBarIcon understands.
void CDiskTrayMgr::OnNotifyFailIPC(int code) { m_wnd.ModifyTaskBarIcon(code); }

void CDiskTrayMgr::ShowLoginErrorNotice(const CZentStringW& text) {
  CZentComPtr<IZentData> data;
  data.Attach(Util::Data::CreateZentData());
  if (!data) return;
  data->PutString(L"NotifyViewTips", text.GetString());
  data->PutString(L"NotifyViewOKText", Text(L"ConfirmText").GetString());
  // The capitalised word is a command to the notice dialog to drop the cancel button, not a label.
  // Any other spelling would appear as the button's text.
  data->PutString(L"NotifyViewCancelText", L"Hide");
  // The fixed id means that one notice view serves all login errors. Mode 1 runs the dialog, and
  // without a registry the notice is skipped.
  if (CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr())
    views->ShowView(L"LoginError@notifyView", 1, nullptr, data.p());
}

void CDiskTrayMgr::OnNotifyMessage(const ipc::CNotifyMessageReq& req) {
  ITrayLogin* login = GetTrayLogin();
  // Code 52 gives a notice and quits, 100201 gives a notice and starts a new login, and 100202
  // renews the ticket without telling the user. Other codes are ignored. The notices still appear
  // when there is no login manager, since only the follow-up needs it.
  switch (req.err_code) {
    case 52:
      ShowLoginErrorNotice(LoginErrorText(52));
      if (login) login->QuitOmbrix();
      break;
    case 100201: {
      CZentStringW text;
      text.Format(L"登录状态失效，请重新登录(%d)", 100201);
      ShowLoginErrorNotice(text);
      if (login) login->ReLoginWhenUpdateTGTError();
      break;
    }
    case 100202:
      Tavkit::FrontendLog(2, L"DiskTrayMgr", L"OnNotifyMessage",
                          L"Err_LYRN_NEED_REFRESH_TICKET lyrn 换票");
      if (login) login->FreshYomoTicket();
      break;
    default:
      break;
  }
}

void CDiskTrayMgr::OnShowBubbleTip(const ipc::CNotifyShowBubbleTipReq& req) {
  // The last argument says whether the balloon can be clicked. A plain tip has nothing to open, so
  // it passes false.
  m_wnd.ShowBalloon(CZentStringW(req.title.c_str()), CZentStringW(req.info.c_str()), req.time_out,
                    false);
}

void CDiskTrayMgr::OnNotifySyncConflict(const ipc::CNotifySyncConflictReq& req) {
  // An empty report leaves the list from an earlier one in place.
  if (req.conflict.empty()) return;
  // The click may come long after this call, so the pairs are copied out of the request.
  // OnConflictBubbleClick reads them from this member.
  m_spConflictItems = std::make_shared<std::vector<ipc::ConflictItemPair>>(req.conflict);
  m_wnd.ShowSyncConflictBubble(req);
}

void CDiskTrayMgr::OnConflictBubbleClick() {
  ITrayLogin* login = GetTrayLogin();
  // A click counts only for a logged-in user and after some conflict has been stored, because this
  // handler is connected to the window for its whole life.
  if (!login || !login->HasLogin() || !m_spConflictItems) return;
  CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr();
  if (!views) return;
  CZentComPtr<IZentData> data;
  data.Attach(Util::Data::CreateZentData());
  const CZentStringW id = L"VurUrarMain@ConflictWnd";
  // A copy is taken so that a notification which replaces m_spConflictItems while the window is
  // being made cannot change the list in use.
  const std::vector<ipc::ConflictItemPair> pairs = *m_spConflictItems;
  // An open conflict window is used again. Its creation bag is out of date by then, so the new
  // pairs reach it through SetConflictItems below.
  DiskViewPtr view = views->FindView(id);
  if (!view) {
    // A view made here also finds the pairs in its creation bag.
    if (data) PutConflictItems(data, pairs);
    view = views->CreateView(id, nullptr, data.p());
  }
  if (!view) return;
  if (auto* target = dynamic_cast<ITrayConflictTarget*>(view.get())) {
    target->SetConflictItems(pairs, data.p());
    target->ShowOverMainWnd();
  } else {
    // A view that does not implement the conflict interface can still be shown, but it gets the
    // pairs only if it was created just now and reads its bag.
    view->Show(1);
  }
}

void CDiskTrayMgr::OnDeviceArrival(unsigned long a, unsigned long b) { TrayDeviceArrival(a, b); }

void CDiskTrayMgr::QuitTavlen() {
  if (ITrayLogin* login = GetTrayLogin()) login->QuitOmbrix();
}

void CDiskTrayMgr::OpenLocal() {
  if (ITrayLogin* login = GetTrayLogin()) login->OpenLocal();
}

void CDiskTrayMgr::SyncStartImmediately() { TraySyncStartImmediately(); }
void CDiskTrayMgr::PutInTestMode(IZentData*) { TraySetWorkMode(1); }
void CDiskTrayMgr::PutInNormalMode(IZentData*) { TraySetWorkMode(0); }

// ---- CYomoSyncTrayMgr ----------------------------------------------------------------------------

CYomoSyncTrayMgr::CYomoSyncTrayMgr() {
  // The window must exist before the icon is added to it. Both come before the subscriptions, so a
  // handler always has an icon to change.
  m_wnd.Create(L"IDS_YOMOSYNCTITLE");
  m_wnd.OnNotifyIcon(NIM_ADD);
  // The login, the delegate and the progress manager are each optional. One that is absent at this
  // moment is skipped for good, so they should be up before the tray is made.
  if (ITrayLogin* login = GetTrayLogin())
    m_connections.emplace_back(
        login->SubscribeOnLoginAllComplete([this](unsigned long code) { OnLoginComplete(code); }));
  if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr()) {
    m_connections.emplace_back(d->SubscribeOnNotifySyncTaskEnd(
        [this](const ipc::CNotifySyncTaskEndReq& r) { OnNotifySyncTaskEnd(r); }, 0));
    m_connections.emplace_back(d->SubscribeOnSyncIsPausedGet(
        [this](const ipc::CIsSyncPausedRsp& r) { OnSyncIsPausedGet(r); }, 0));
    m_connections.emplace_back(d->SubscribeOnUserInfoGet(
        [this](const tavlen::mobox::__tag_user_info_get_rsp& r) { OnUserInfoGet(r); }, 0));
  }
  if (ITrayProgress* progress = GetTrayProgress())
    m_connections.emplace_back(progress->SubscribeOnTotalProgress(
        [this](int64_t transfers) { OnSyncTotalProgressGetComplete(transfers); }));
}

CYomoSyncTrayMgr::~CYomoSyncTrayMgr() {
  // The items are let go before the menu that holds them. The base destructor runs after this and
  // takes the icon away.
  m_spItemSyncAction.Release();
  m_spItemSyncStatus.Release();
  m_spItemVipDate.Release();
  m_spItemShowMainWnd.Release();
  m_spItemCloudFile.Release();
  m_spMenu.Release();
}

void CYomoSyncTrayMgr::GetQuitConfirmWording(CZentStringW& wording) {
  wording = Text(L"YomoSyncQuitWhenSyncing");
}

void CYomoSyncTrayMgr::ModifyTrayIf(int flag, const wchar_t* log, int type, const wchar_t* tipId,
                                    bool clearBalloon) {
  // The flag lets a caller pass its condition straight in. With 0 neither the icon, the tip nor
  // the balloon changes.
  if (!flag) return;
  Tavkit::FrontendLog(2, L"DiskTrayMgr", L"ModifyTrayIf", L"ModifyTaskBarIcon: %ls", log);
  m_wnd.ModifyTaskBarIcon(type);
  m_wnd.SetTipText(Text(tipId));
  // An empty title and text with no duration takes down a balloon that is still showing.
  if (clearBalloon) m_wnd.ShowBalloon(L"", L"", 0, false);
}

CZentStringW CYomoSyncTrayMgr::GetSyncConflictTip(const ipc::CNotifySyncStateReq& req) {
  CZentStringW tip;
  // The empty result also tells the caller that there are no conflicts, which it uses to decide
  // whether the balloon is clickable.
  if (req.conflicts.empty()) return tip;
  // Besides building the text this stores the pairs, which a click on the balloon needs later.
  m_spConflictItems = std::make_shared<std::vector<ipc::ConflictItemPair>>(req.conflicts);
  // The text starts with a comma because it is appended to the result of the run: three conflicts
  // give ，有3个文件冲突，点击处理.
  tip.Format(L"，有%d个文件冲突，点击处理", static_cast<int>(req.conflicts.size()));
  return tip;
}

void CYomoSyncTrayMgr::OnNotifySyncState(const ipc::CNotifySyncStateReq& req) {
  // The state is stored before the early return, because OnSyncTotalProgressGetComplete relies on
  // it even when no progress display is present.
  m_nSyncState = static_cast<int>(req.sync_state);
  ITrayProgress* progress = GetTrayProgress();
  if (!progress || !progress->IsPresent()) return;
  // A run goes through 1 to 7 with the display at status 1. State 5 brings the number of files,
  // and state 8 picks the final status: 4 for failure, 3 for cancelled, 2 for done.
  switch (m_nSyncState) {
    case 0:
      progress->SetSyncStatus(0);
      break;
    case 1:
      m_wnd.ModifyTaskBarIcon(ETBIT_SYNCING);
      m_wnd.SetTipText(Text(L"IDS_YOMOSYNC_SCANNING"));
      // The count is cleared at the start. A run that never reaches state 5 would otherwise report
      // the number of the run before.
      m_nPatchCount = 0;
      progress->SetSyncStatus(1);
      break;
    case 2:
      m_wnd.SetTipText(Text(L"IDS_YOMOSYNC_SCANNING"));
      progress->SetSyncStatus(1);
      break;
    case 3:
      m_wnd.SetTipText(L"扫描结束");
      progress->SetSyncStatus(1);
      break;
    case 4:
      progress->SetSyncStatus(1);
      break;
    case 5:
      // The number is only known here, but it is needed at state 8 for the wording and for telling
      // a run with changes from one without.
      m_nPatchCount = static_cast<int64_t>(req.patch_count);
      progress->SetSyncStatus(1);
      break;
    case 6:
    case 7:
      m_wnd.SetTipText(Text(L"IDS_YOMOSYNC_SYNCING"));
      progress->SetSyncStatus(1);
      break;
    case 8: {
      // This comes before the outcome is chosen, so the conflict pairs are stored whichever branch
      // follows.
      const CZentStringW tip = GetSyncConflictTip(req);
      const bool clickable = !tip.IsEmpty();
      // A run that ended in error failed, whether or not it named a file.
      if (progress->GetFailedCount() > 0 || (req.error != 0 && !req.isCanceled)) {
        // Failed files outrank a cancel: with one failed file a cancelled run is still shown as an
        // error. An error code alone does not, so error 5 with isCanceled set and no failed files
        // goes to the next branch.
        m_wnd.ModifyTaskBarIcon(ETBIT_SYNCERR);
        m_wnd.SetTipText(Text(L"IDS_YOMOSYNC_SYNCERROR"));
        progress->SetSyncStatus(4);
        m_wnd.ShowBalloon(kTitle, CZentStringW(L"同步错误") + tip, 500, clickable);
      } else if (req.isCanceled) {
        // A cancelled run only changes the display's status. Icon and tip are left as they are,
        // with no balloon.
        progress->SetSyncStatus(3);
      } else if (m_nPatchCount > 0) {
        m_wnd.ModifyTaskBarIcon(ETBIT_SYNCCOMPLETE);
        m_wnd.SetTipText(Text(L"IDS_YOMOSYNC_SYNCCOMPLETE"));
        CZentStringW text;
        // The cast matches the %d in the format. A count of 12 gives 同步完成，本次同步12个文件(目录).
        text.Format(L"同步完成，本次同步%d个文件(目录)", static_cast<int32_t>(m_nPatchCount));
        m_wnd.ShowBalloon(kTitle, text + tip, 500, clickable);
        progress->SetSyncStatus(2);
      } else {
        // Nothing was transferred, so the icon and tip return to rest without a balloon announcing
        // it.
        m_wnd.ModifyTaskBarIcon(ETBIT_NORMAL);
        m_wnd.SetTipText(kTitle);
        progress->SetSyncStatus(2);
      }
      // This runs after all four outcomes, failures and cancels included.
      OnSyncComplete();
      break;
    }
    default:
      break;
  }
}

void CYomoSyncTrayMgr::OnNotifySyncStateChange(const ipc::CNotifySyncStateChangeReq& req) {
  CZentStringW title, info = Text(L"IDS_SYNC_TITLE");
  CZentStringW name = GetFileNameFromPath(CZentStringW(req.path.c_str()));
  // Names of up to 30 characters stay whole. A longer one keeps 27 and gains three dots, so the
  // result is again 30 long.
  if (name.GetLength() > 30) name = name.Left(27) + L"...";
  if (req.state == 1) {
    title = Text(L"IDS_SYNC_SYNCING");
    CFmtString fmt;
    // A transfer_type other than zero means a download, zero an upload.
    fmt.PropertyStr(L"UpOrDown", Text(req.transfer_type ? L"Button_Download" : L"Button_Upload"));
    CZentStringW percent;
    // With 50 of 200 bytes done this gives 50 * 100 / 200 = 25. A file of size zero counts as 100,
    // which also avoids a division by zero.
    percent.Format(L"%lld", static_cast<long long>(
                                req.total_size ? req.complete_size * 100 / req.total_size : 100));
    fmt.PropertyStr(L"UDProgress", percent);
    CZentStringW speed;
    Tavkit::FormatSpeed(static_cast<uint32_t>(req.speed), speed);
    fmt.PropertyStr(L"SpeedStr", speed);
    // The tip has three lines: the heading, the file name, and the direction with percentage and
    // speed filled into the format.
    info = title + L":\n" + name + L"\n" + fmt.DoFormat(Text(L"IDS_SYNC_INFO_FMT"));
    title.Empty();
    name.Empty();
  } else if (req.state == 2) {
    title = info = Text(L"IDS_SYNC_COMPLETE");
  } else if (req.state == 4) {
    title = Text(L"IDS_SYNC_ERROR");
    name = Text(L"IDS_SYNC_ERROR_TRAY_TIP_CONTENT");
    info = Text(L"IDS_SYNC_ERROR_TRAY_TIP");
  }
  // State 0 changes nothing on the tray. The other states all set the tip.
  if (req.state == 0) return;
  m_wnd.SetTipText(info);
  std::wstring syncPath;
  if (CConfigCenter* centre = CConfigCenter::GetSingletonPtr()) centre->GetSyncPath(syncPath);
  // A path equal to the sync folder itself, ignoring case, also counts as complete, whatever its
  // state.
  const bool complete =
      req.state == 2 || CZentStringW(req.path.c_str()).CompareNoCase(syncPath.c_str()) == 0;
  CTavlenMirror* runner = CTavlenMirror::GetSingletonPtr();
  // The balloon needs a complete item, an existing configuration centre and a runner that is not
  // paused.
  if (complete && CConfigCenter::GetSingletonPtr() && runner && !runner->IsSyncPaused())
    m_wnd.ShowBalloon(title, name, 5000, false);
  // The last failed change is kept whole, but only if it carries an error code.
  if (req.state == 4 && req.error) m_lastStateChange = req;
}

void CYomoSyncTrayMgr::OnLoginComplete(unsigned long) {
  // The code is not looked at: any completed login puts the icon back to rest.
  m_wnd.ModifyTaskBarIcon(ETBIT_NORMAL);
  m_wnd.SetTipText(Text(L"TavlenSetupClient"));
}

void CYomoSyncTrayMgr::OnSyncIsPausedGet(const ipc::CIsSyncPausedRsp& rsp) {
  // Only a successful answer that says "paused" has an effect. An answer of "not paused" leaves
  // the icon to the sync states.
  if (rsp.retcode != 0 || !rsp.is_sync_paused) return;
  m_wnd.ModifyTaskBarIcon(ETBIT_SYNC_PAUSED);
  m_wnd.SetTipText(Text(L"IDS_YOMOSYNC_SYNC_PAUSED"));
  if (ITrayProgress* progress = GetTrayProgress()) progress->SetSyncStatus(3);
}

void CYomoSyncTrayMgr::OnUserInfoGet(const tavlen::mobox::__tag_user_info_get_rsp& rsp) {
  // A return code of 0 means the user data arrived, and the tray has nothing to report.
  if (rsp.retcode == 0) return;
  // The timers are stopped before the notice, so they do not go on polling while it is shown and
  // the new login starts.
  if (ITrayProgress* progress = GetTrayProgress()) progress->StopTimers();
  CZentStringW text;
  // The code leads in both forms. With code 7 and no message the text is [7]拉取用户配置失败; otherwise
  // the server's message follows the brackets.
  if (rsp.retmsg.empty())
    text.Format(L"[%d]拉取用户配置失败", rsp.retcode);
  else
    text.Format(L"[%d]%ls", rsp.retcode, CZentStringW(rsp.retmsg.c_str()).GetString());
  ShowLoginErrorNotice(text);
  if (ITrayLogin* login = GetTrayLogin()) login->ReLoginWhenUpdateTGTError();
}

void CYomoSyncTrayMgr::OnSyncTotalProgressGetComplete(int64_t transfers) {
  // The progress manager's timer ticks until its stop, which the main window posts when it hears
  // of the run's end: a tick after the end reached the tray would leave "syncing" beside the
  // end's icon.  Only a run under way (states 1 to 7) shows its progress.
  if (m_nSyncState < kSyncStarts || m_nSyncState >= kSyncEnds) return;
  CZentStringW tip;
  // Three transfers give 当前有3个任务在进行. Zero does not mean the run has ended, so a general "syncing"
  // text is used for it.
  if (transfers)
    tip.Format(L"当前有%d个任务在进行", static_cast<int>(transfers));
  else
    tip = L"正在同步中...";
  m_wnd.SetTipText(tip);
}

// ---- COmbrixTrayMgr --------------------------------------------------------------------------------

COmbrixTrayMgr::COmbrixTrayMgr() { AddNIM(); }

void COmbrixTrayMgr::AddNIM() {
  // The window comes first, since the icon is attached to it.
  m_wnd.Create(L"tavlendesk");
  m_wnd.OnNotifyIcon(NIM_ADD);
}

int COmbrixTrayMgr::HasTaskToDo() {
  ITrayProgress* progress = GetTrayProgress();
  // The result is 1 or 0 and not the number of transfers. Without a progress manager it is 0, as
  // if nothing were running.
  return progress && progress->GetTransferCount() > 0 ? 1 : 0;
}

void COmbrixTrayMgr::GetQuitConfirmWording(CZentStringW& wording) {
  wording = Text(L"CloseMainWndTips");
}

}  // namespace GUI
}  // namespace VurUrar
