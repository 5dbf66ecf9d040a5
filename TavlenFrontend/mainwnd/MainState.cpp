// The main window's frames, sync button and sync-state machine, and the texts they write.
#include <algorithm>
#include <cstdio>

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkConvert.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/mainwnd/ListViewItem.h"
#include "TavlenFrontend/mainwnd/MainRequests.h"
#include "TavlenFrontend/mainwnd/MainUtil.h"
#include "TavlenFrontend/mainwnd/VurUrarMain.h"
#include "TavlenFrontend/mainwnd/YellowBar.h"
#include "TavlenFrontend/mainwnd/YellowBarData.h"
#include "TavlenFrontend/report/DataReportSupport.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/win/disk_space.h"
#include "platform/win/error_codes.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

using namespace mainwnd;

namespace {

// Key under which CDiskViewMgr finds the history view; a finished run looks it up to make an open
// history reload.
const wchar_t kHistoryView[] = L"HistoryPatch@SyncHistoryWnd";
const wchar_t kIconPause[] = L"ic_sync_pause.png";
const wchar_t kIconSyncing[] = L"ic_sync_syncing.png";
const wchar_t kIconDone[] = L"ic_sync_done.png";
const wchar_t kIconError[] = L"ic_error.png";
const wchar_t kFullDrive[] = L"存储空间已满，已暂停同步";
const wchar_t kGetMoreSpace[] = L"获取6TB超大存储空间";
const wchar_t kBecomeSuperMember[] = L"开通超级会员";
// While a mass change waits for the user's answer.
const wchar_t kAwaitingStatus[] = L"等待确认";
const wchar_t kAwaitingTitle[] = L"同步等待您的确认";
const wchar_t kAwaitingReason[] = L"检测到大量文件变动";
// 24 × 60 × 60 × 1000 milliseconds, the unit in which IsDiskSpaceWarningDue compares
// Tavkit::GetSystemTime() values.
constexpr int64_t kDayMs = 86400000;

// A function-local static, so it is built on first use. An empty poster means that PostWindowTask
// goes to the message loop instead.
CVurUrarMain::TaskPoster& Poster() {
  static CVurUrarMain::TaskPoster poster;
  return poster;
}

// Takes exactly one number, and the format must read it with %lld: the parameter widens int and
// int64_t arguments alike to long long, so a %d here would not match what is passed.
std::wstring Format(const wchar_t* format, long long value) {
  wchar_t text[128];
  swprintf(text, 128, format, value);
  return text;
}

// May return null, so callers test the result before use and fall back to a count of 0 or to no
// list work.
CSyncFilesUpdateMgr* Mgr() { return CSyncFilesUpdateMgr::GetSingletonPtr(); }

// The full local path of a failed path of a run's end. The daemon names a local failure by its
// full path but a cloud one by its path on the drive, whose root is the sync folder; a file
// event names the same file by its full local path, and only with that spelling do both land
// on one row.
std::string LocalFailedPath(const std::string& path, const std::string& syncFolder) {
  // An absolute path, an empty one, or any path while the sync folder is unknown goes back
  // unchanged. Otherwise "docs/a.txt" with the folder "/home/u/sync" becomes
  // "/home/u/sync/docs/a.txt".
  if (path.empty() || path[0] == '/' || syncFolder.empty()) return path;
  std::string full = syncFolder;
  // The folder is known to be non-empty here, so back() is valid. The test keeps a folder stored
  // with its trailing slash from giving a double one, which would spell the same file differently
  // and split its row.
  if (full.back() != '/') full += '/';
  return full + path;
}

}  // namespace

// Shows the scanning frame some time after it was asked for. It holds a weak reference to the
// window's liveness token instead of the window itself, so a task that outlives the window finds
// the token gone and does nothing.
class CVurUrarMain::CSyncShowScanningDelayTask : public CTask {
 public:
  explicit CSyncShowScanningDelayTask(std::weak_ptr<CVurUrarMain*> window)
      : m_window(std::move(window)) {}
  void Run() override {
    auto window = m_window.lock();
    if (!window) return;
    // State 8 sets m_syncFinished, so when a run ended within the delay the window keeps showing
    // its result instead of falling back to scanning.
    CVurUrarMain* w = *window;
    // The question of a mass change stays in view until it is answered.
    if (w->m_syncFinished || w->m_closing || w->m_frame == kFrameAwaiting) return;
    w->ActiveFrame(kFrameScanning);
  }

 private:
  std::weak_ptr<CVurUrarMain*> m_window;
};

// Opens the mass-change question from a task of its own. It keeps its own copy of the request,
// because the daemon answer it came from may be gone by the time the task runs.
class CVurUrarMain::CAskWaitingQuestionTask : public CTask {
 public:
  CAskWaitingQuestionTask(std::weak_ptr<CVurUrarMain*> window, ipc::CNotifySyncInterruptReq question)
      : m_window(std::move(window)), m_question(std::move(question)) {}
  void Run() override {
    auto window = m_window.lock();
    if (!window) return;
    CVurUrarMain* w = *window;
    // Cleared before the early returns below, so that whatever this task decides, a later
    // AskWaitingQuestion can post again.
    w->m_questionPosted = false;
    // A notice of the same wait may have opened it meanwhile.
    if (w->m_closing) return;
    if (w->m_questionOpen) {
      w->RaiseQuestion();
      return;
    }
    w->OnNotifySyncInterrupt(m_question);
  }

 private:
  std::weak_ptr<CVurUrarMain*> m_window;
  ipc::CNotifySyncInterruptReq m_question;
};

// Passing an empty poster gives tasks back to the message loop.
void CVurUrarMain::SetTaskPosterForTesting(TaskPoster poster) { Poster() = std::move(poster); }

// Takes over the task: it goes to the test poster, else to the current message loop, and is
// deleted when there is neither. The caller must not touch it afterwards, since it may already
// have run or been freed.
void CVurUrarMain::PostWindowTask(CTask* task, int delayMs) {
  if (Poster())
    Poster()(task, delayMs);
  else if (CMessageLoop* loop = CMessageLoop::Current())
    loop->PostTask(task, delayMs);
  else
    delete task;
}

// Brings the question into view once, however often the daemon reports the same wait: an open
// question is raised, a posted one is left to come, and otherwise one task is posted.
void CVurUrarMain::AskWaitingQuestion(const ipc::CNotifySyncInterruptReq& req) {
  if (m_questionOpen) {
    RaiseQuestion();
    return;
  }
  if (m_questionPosted) return;
  // Set before posting: a poster that runs the task at once has Run() clear the flag inside the
  // call, and setting it afterwards would leave it on and block later questions.
  m_questionPosted = true;
  PostWindowTask(new CAskWaitingQuestionTask(m_alive, req), 0);
}

void CVurUrarMain::PostScanningTask() {
  PostWindowTask(new CSyncShowScanningDelayTask(m_alive), kScanningDelayMs);
}

// Looks the element up and asks it for its image interface; if either is missing, nothing changes.
// "ic_error.png" is loaded as "platformtheme:main\MainFrame\ic_error.png".
void CVurUrarMain::SetIcon(const wchar_t* element, const wchar_t* name) {
  CZentComPtr<IVeldImage> image;
  if (IVeldElement* e = Element(element))
    e->QueryInterface(__uuidof(IVeldImage), reinterpret_cast<void**>(&image));
  if (image) image->SetImage((std::wstring(L"platformtheme:main\\MainFrame\\") + name).c_str());
}

// Writes the two status texts, with two words that are commands and not text: "NULL" leaves a side
// as it is, "HIDE" hides it. It also hides HistoryStatic on every call, so a caller that wants the
// history link must show it after this call, as the frames below do.
void CVurUrarMain::SetStatusTexts(const std::wstring& left, const std::wstring& right) {
  ShowElement(Element(L"HistoryStatic"), false);
  for (auto& side : {std::make_pair(L"StatusLeft", left), std::make_pair(L"StatusRight", right)}) {
    IVeldElement* e = Element(side.first);
    if (side.second == L"NULL") continue;
    if (side.second == L"HIDE") {
      ShowElement(e, false);
    } else {
      SetText(e, side.second);
      ShowElement(e, true);
    }
  }
}

void CVurUrarMain::SetSyncStatusWarning(const std::wstring& text) {
  IVeldElement* e = Element(L"SyncStatusWarningStatic");
  SetText(e, L"");
  SetText(e, text);
  if (e) e->Redraw();
}

// Switches the window between its frames. A frame names just the elements it shows or hides, and
// those it doesn't name keep their state from the frame before, which callers must allow for.
// Entering the current frame again makes m_prevFrame equal to m_frame, so callers that care test
// m_frame first.
void CVurUrarMain::ActiveFrame(int type) {
  if (m_closing) return;
  m_prevFrame = m_frame;
  // These are the three frames in which RefreshLastSyncText has a text to renew; in the others the
  // timer is removed.
  if (type == kFramePaused || type == kFrameFailed || type == kFrameDone)
    ZentTimer::SetInterval(kLastSyncTextPeriodMs, &m_timer, kLastSyncTextTimer);
  else
    ZentTimer::EraseTimerCallback(&m_timer, kLastSyncTextTimer);
  CSyncFilesUpdateMgr* mgr = Mgr();
  // The list updates run while files are transferred and stop once a run is done or failed. Paused
  // and awaiting frames leave them as they were.
  if (type == kFrameSyncing && mgr) mgr->StartListUpdate();
  if ((type == kFrameFailed || type == kFrameDone) && mgr) mgr->StopListUpdate();
  static const wchar_t* const kAlwaysHidden[] = {L"OpenVipFrame", L"BeginnerGuideFrame",
                                                 L"SyncModeSelectFrame", L"QuerySyncModeFrame"};
  for (const wchar_t* name : kAlwaysHidden) ShowElement(Element(name), false);
  // Shows first and hides second, so an element named in both lists would end up hidden.
  auto set = [this](std::initializer_list<const wchar_t*> shown,
                    std::initializer_list<const wchar_t*> hidden) {
    for (const wchar_t* name : shown) ShowElement(Element(name), true);
    for (const wchar_t* name : hidden) ShowElement(Element(name), false);
  };
  switch (type) {
    // Touches just these two elements. SyncAllImageStatic and SyncAllStatic may still be visible
    // from the done frame, which is why ShowRunUnderWay hides them itself.
    case kFrameScanning:
      set({L"ScanningFrame"}, {L"ScanningProgressFrame"});
      Tavkit::FrontendLog(2, L"VurUrarMain", L"ActiveFrame", L"开始扫描");
      break;
    case kFrameSyncing:
      set({L"ScanningProgressFrame", L"SyncDetailListviewFrame"},
          {L"ScanningFrame", L"SyncCompleteFrame", L"ErrorTipsTextStatic"});
      Tavkit::FrontendLog(2, L"VurUrarMain", L"ActiveFrame", L"开始同步");
      break;
    case kFramePaused:
      // Paused changes may wait: the folders show, but not the word that both sides agree.
      set({L"ScanningProgressFrame", L"SyncCompleteFrame"},
          {L"ScanningFrame", L"SyncDetailListviewFrame", L"SyncAllImageStatic", L"SyncAllStatic"});
      SetStatusTexts(L"已暂停", L"HIDE");
      ShowElement(Element(L"HistoryStatic"), true);
      Tavkit::FrontendLog(2, L"VurUrarMain", L"ActiveFrame", L"暂停");
      break;
    case kFrameAwaiting:
      // Nothing is applied yet: the folders show, but not the word that both sides agree.
      set({L"ScanningProgressFrame", L"SyncCompleteFrame"},
          {L"ScanningFrame", L"SyncDetailListviewFrame", L"SyncAllImageStatic", L"SyncAllStatic"});
      SetStatusTexts(kAwaitingStatus, L"HIDE");
      ShowElement(Element(L"HistoryStatic"), true);
      Tavkit::FrontendLog(2, L"VurUrarMain", L"ActiveFrame", L"等待确认大量变更");
      break;
    case kFrameFailed:
      set({L"ScanningProgressFrame", L"SyncDetailListviewFrame"}, {L"ScanningFrame", L"SyncCompleteFrame"});
      // The number is read from the error table at this moment, so failed files must be added
      // before the frame is entered. Three entries give "同步失败: 3"; without a manager the number is
      // 0.
      SetStatusTexts(Format(L"同步失败: %lld", mgr ? static_cast<long long>(mgr->ErrorTable().size()) : 0),
                     L"HIDE");
      ShowElement(Element(L"HistoryStatic"), true);
      Tavkit::FrontendLog(2, L"VurUrarMain", L"ActiveFrame", L"部分同步完成，有错误");
      break;
    case kFrameDone:
      set({L"ScanningProgressFrame", L"SyncCompleteFrame", L"SyncAllImageStatic", L"SyncAllStatic"},
          {L"ScanningFrame", L"SyncDetailListviewFrame", L"ErrorTipsTextStatic"});
      // The count needs both a non-zero m_updatedCount and m_hasPatchCount: 12 updated files give
      // "已同步: 12", while a run without changes reads "同步完成".
      SetStatusTexts(m_updatedCount != 0 && m_hasPatchCount ? Format(L"已同步: %lld", m_updatedCount)
                                                            : L"同步完成",
                     L"HIDE");
      ShowElement(Element(L"HistoryStatic"), true);
      Tavkit::FrontendLog(2, L"VurUrarMain", L"ActiveFrame", L"全部同步完成");
      break;
    case kFrameIdle:
      set({L"ScanningProgressFrame"}, {L"ScanningFrame", L"SyncDetailListviewFrame", L"SyncCompleteFrame"});
      SetIcon(L"SyncStatusImg", kIconPause);
      m_statusKind = 6;
      Tavkit::FrontendLog(2, L"VurUrarMain", L"ActiveFrame", L"没有进入同步状态，显示可以手动启动的同步");
      break;
    default: break;
  }
  // Assigned last, so code called during the switch still sees the old frame in m_frame.
  m_frame = type;
}

// Draws the button, the status icon and the rolling image from m_btnState. It doesn't follow
// changes by itself: code that sets m_btnState calls it afterwards to make the new state visible.
void CVurUrarMain::UpdateSyncBtnStatus() {
  IVeldElement* btn = Element(L"SyncBtn");
  // Back to the plain style first, because the failed and paused states set the membership style
  // when a blocking error exists and no other state would undo it.
  if (btn) btn->SetStyle(L"whiteButton");
  Tavkit::FrontendLog(2, L"VurUrarMain", L"UpdateSyncBtnStatus", L"UpdateSyncBtnStatus btn的状态 %d",
                      m_btnState);
  // A blocking error turns the failed and paused button into the membership offer. The text
  // written here also decides what a click does, since OnSyncBtnClick compares it with
  // kBecomeSuperMember.
  const bool blocking = Mgr() && Mgr()->HasBlockingError();
  auto shown = [&](bool visible, bool enabled) {
    ShowElement(btn, visible);
    if (btn) btn->SetEnabled(enabled ? TRUE : FALSE);
  };
  switch (m_btnState) {
    case kBtnNotStarted:
    case kBtnDone:
      SetIcon(L"SyncStatusImg", m_btnState == kBtnDone ? kIconDone : kIconPause);
      SetText(btn, L"开始同步");
      shown(true, true);
      ShowElement(Element(L"RollingImg"), false);
      break;
    case kBtnSyncing:
      SetIcon(L"SyncStatusImg", kIconSyncing);
      SetText(btn, L"暂停同步");
      shown(true, true);
      ShowElement(Element(L"RollingImg"), true);
      break;
    case kBtnFailed:
      SetIcon(L"SyncStatusImg", kIconError);
      SetText(btn, blocking ? kBecomeSuperMember : L"重试");
      if (blocking && btn) btn->SetStyle(L"supervipButton");
      shown(false, true);
      ShowElement(Element(L"RollingImg"), false);
      break;
    case kBtnPaused:
      SetIcon(L"SyncStatusImg", blocking ? kIconError : kIconPause);
      SetText(btn, blocking ? kBecomeSuperMember : L"开始同步");
      if (blocking && btn) btn->SetStyle(L"supervipButton");
      shown(true, true);
      ShowElement(Element(L"RollingImg"), false);
      break;
    // The button stays visible but disabled, and keeps the text of the state before; a state that
    // writes a text must follow once the network is back.
    case kBtnOffline:
      SetIcon(L"SyncStatusImg", kIconPause);
      shown(true, false);
      ShowElement(Element(L"RollingImg"), false);
      break;
    default: break;
  }
}

// The address comes from the TAVLENDESK_URL template, whose placeholders DoFormat fills from the
// properties set on fmt.
void CVurUrarMain::OpenMembershipPage() {
  CFmtString fmt;
  Url::GetSignFmt(fmt);
  fmt.PropertyDWord(L"WHERE", 7010, L"%lu");
  fmt.PropertyStr(L"AID", L"pc_xintbp_sxkt");
  const CZentStringW templ = Url::LoadURLString(L"TAVLENDESK_URL");
  Url::OpenUrl(fmt.DoFormat(templ.GetString()).GetString(), 15);
}

// Turns a click into a daemon request. The new look and m_btnState are set at once, without
// waiting for the daemon; its state notices, and the state asked for at the end, correct the
// window if the request had no effect.
void CVurUrarMain::OnSyncBtnClick() {
  IVeldElement* btn = Element(L"SyncBtn");
  // The text on the button is tested before any state, so an offered membership opens its page and
  // starts no sync. Whoever writes another text to the button changes what the click does.
  if (TextOf(btn) == kBecomeSuperMember) {
    OpenMembershipPage();
    return;
  }
  if (m_firstRun) {
    StartFromFirstRunView();
    return;
  }
  IMainRequests* requests = MainRequests();
  CConfigCenter* center = CConfigCenter::GetSingletonPtr();
  // Picks the request that gets a sync going. A changed folder comes first, because the daemon
  // must restart with it, and its flag is cleared so that the next click doesn't restart again.
  // After a declined mass change the sync is still paused, so it needs a resume; otherwise a plain
  // start will do.
  auto start = [&] {
    if (center && center->GetServerSyncPathChanged()) {
      requests->UserSyncPathChange();
      center->SetServerSyncPathChanged(0);
    } else if (Mgr() && Mgr()->DeclinedChangeWaits()) {
      requests->SyncResume();
    } else {
      requests->SyncStartImmediately();
    }
  };
  auto syncingLook = [&] {
    SetIcon(L"SyncStatusImg", kIconSyncing);
    ShowElement(Element(L"RollingImg"), true);
    SetText(btn, L"暂停同步");
  };
  // A sync that waits for the answer to a large change ignores a start and a resume: the state
  // the daemon answers brings the question back.
  const bool starts = m_btnState == kBtnFailed || m_btnState == kBtnPaused ||
                      m_btnState == kBtnNotStarted || m_btnState == kBtnDone;
  switch (m_btnState) {
    case kBtnSyncing:
      ShowElement(Element(L"RollingImg"), false);
      SetIcon(L"SyncStatusImg", kIconPause);
      SetText(btn, L"开始同步");
      CDataReportSupport::ReportClickPauseSync();
      requests->SyncPause();
      // The button changes here, but the frame doesn't: a positive answer reaches
      // OnSyncIsPausedGet, which runs OnSyncPaused for the rest of the window.
      requests->SyncIsPausedGet();
      Tavkit::FrontendLog(2, L"VurUrarMain", L"OnSyncBtnClick", L"SYNC_SYNCING 正在同步，点击暂停同步");
      m_btnState = kBtnPaused;
      break;
    case kBtnFailed:
      syncingLook();
      CDataReportSupport::ReportClickRetrySync();
      // Empties the tables of the last run before the new request, so that its failures aren't
      // counted again.
      if (Mgr()) Mgr()->ClearAll();
      start();
      Tavkit::FrontendLog(2, L"VurUrarMain", L"OnSyncBtnClick", L"SYNC_FAILED 同步失败，点击重新同步");
      m_btnState = kBtnSyncing;
      break;
    // Unlike the other starting states this one keeps the tables, as a resumed sync carries on
    // where it stopped. It sends SyncResume whether or not a declined change waits, so it doesn't
    // go through start().
    case kBtnPaused:
      syncingLook();
      if (center && center->GetServerSyncPathChanged()) {
        requests->UserSyncPathChange();
        center->SetServerSyncPathChanged(0);
      } else {
        requests->SyncResume();
      }
      Tavkit::FrontendLog(2, L"VurUrarMain", L"OnSyncBtnClick", L"SYNC_PAUSED 同步暂停，点击继续同步");
      m_btnState = kBtnSyncing;
      break;
    case kBtnNotStarted:
    case kBtnDone:
      syncingLook();
      CDataReportSupport::ReportClickStartSync();
      if (Mgr()) Mgr()->ClearAll();
      start();
      Tavkit::FrontendLog(2, L"VurUrarMain", L"OnSyncBtnClick",
                          L"SYNC_UNSTART|SYNC_COMPLETED 同步完成或未开始同步，点击开始同步");
      m_btnState = kBtnSyncing;
      break;
    default: break;
  }
  // starts was worked out before the switch, which has meanwhile set m_btnState to kBtnSyncing. A
  // click that paused the sync, or one while offline, doesn't ask. The answer comes in through
  // OnSyncStateGet.
  if (starts) requests->SyncStateGet();
}

// Refreshes the one membership notice that fits the account: none for a super member, the upgrade
// for a member, and for others one text at the start of a run and another at its end. For those
// others the counterpart is removed first, so the two don't stand side by side.
void CVurUrarMain::MembershipTips(bool atStart) {
  CConfigCenter* center = CConfigCenter::GetSingletonPtr();
  if (!center || !m_yellowBar || center->IsSuperVip()) return;
  if (center->IsVip()) {
    RemoveYellowBarEntry(YellowBarId::kPromotionUpgrade);
    m_yellowBar->RefreshContent(YellowBarId::kPromotionUpgrade);
  } else if (atStart) {
    RemoveYellowBarEntry(YellowBarId::kPromotion);
    m_yellowBar->RefreshContent(YellowBarId::kPromotionNoVip);
  } else {
    RemoveYellowBarEntry(YellowBarId::kPromotionNoVip);
    m_yellowBar->RefreshContent(YellowBarId::kPromotion);
  }
}

// Moves the window along with the run the daemon reports: 1 begins one, 10 and 2 lead to the
// scanning frame, 5 carries the transfer and its totals, 8 ends it. Ends that were not received
// are replayed through here too, so a change to case 8 also changes what TakeUnheardRunEnd and
// ShowRunEndedUnheard show.
void CVurUrarMain::OnNotifySyncState(const ipc::CNotifySyncStateReq& req) {
  if (m_closing) return;
  Tavkit::FrontendLog(2, L"VurUrarMain", L"OnNotifySyncState", L"同步状态改变:%d",
                      static_cast<int>(req.sync_state));
  // Any state means that a run exists, so both flags fall before the switch; case 8 sets
  // m_syncFinished again.
  m_syncFinished = 0;
  m_firstRun = 0;
  CSyncFilesUpdateMgr* mgr = Mgr();
  switch (req.sync_state) {
    case 10:
      if (m_frame != kFrameScanning) PostScanningTask();
      SetText(Element(L"ScanningStatic"), L"正在初始化...");
      break;
    // A new run drops the refusal, the tables, the count and the error tips of the run before.
    // m_lastSyncTime is kept, because a run without changes still reports the earlier time.
    case 1:
      m_changesRefused = 0;
      if (mgr) {
        mgr->SetDeclinedChangeWaits(false);  // this run meets the changes and asks again
        mgr->ClearAll();
      }
      ResetSyncRunState();
      MembershipTips(true);
      break;
    case 2: PostScanningTask(); break;
    // Nothing to draw for these, but they still clear the two flags above and report an unfinished
    // sync to CConfigCenter below.
    case 3:
    case 4:
    case 6:
    case 7: break;
    case 5:
      SetIcon(L"SyncStatusImg", kIconSyncing);
      m_btnState = kBtnSyncing;
      UpdateSyncBtnStatus();
      // This state can come again while the transfer goes on; entering the frame once keeps
      // m_prevFrame on the frame that came before it.
      if (m_frame != kFrameSyncing) ActiveFrame(kFrameSyncing);
      m_statusKind = 1;
      if (req.total_disk_size > 0 && IsDiskSpaceWarningDue()) CheckDiskSpace(req.total_disk_size);
      // A zero leaves the count and its flag alone, so a later notice without a count doesn't wipe
      // an earlier one. With 12, m_updatedCount becomes 12 and the flag is set.
      if (req.patch_count != 0) {
        m_updatedCount = static_cast<int>(req.patch_count & 0xFFFFFFFFu);
        m_hasPatchCount = 1;
      }
      ZentTimer::SetInterval(kAnimationPeriodMs, &m_timer, kAnimationTimer);
      if (mgr) {
        mgr->SetProgressTotals(req.total_file_size, req.patch_count);
        // Needed although ActiveFrame starts the updates too: that call is skipped when the
        // syncing frame is already up.
        mgr->StartListUpdate();
      }
      ShowElement(Element(L"SyncFilesStatusStatic"), true);
      break;
    case 8: {
      Tavkit::FrontendLog(2, L"VurUrarMain", L"OnNotifySyncState", L"同步过程结束");
      // The history view may not exist or may not offer the hooks; in both cases there is nothing
      // to reload.
      if (CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr())
        if (auto* hooks = dynamic_cast<IHistoryViewHooks*>(views->FindView(kHistoryView).get()))
          hooks->ReloadHistory();
      m_syncFinished = 1;
      const int64_t now = Tavkit::GetSystemTime();
      // The time moves to now when the run changed something or no time is known yet. A run
      // without changes keeps the earlier time, so the window goes on telling when files last
      // changed. m_endTimeKnown means that TakeUnheardRunEnd has already worked out the time; it
      // holds for one end and is used up here.
      if (m_endTimeKnown)
        m_endTimeKnown = false;
      else if ((m_updatedCount > 0 && m_hasPatchCount) || m_lastSyncTime == 0)
        m_lastSyncTime = now;
      // A run that has just changed files gives 0, which RunSummary words as "this run"; a run
      // without changes an hour after the last one gives 3600.
      if (m_lastSyncTime > 0) m_elapsedSeconds = (now - m_lastSyncTime) / 1000;
      if (mgr) mgr->StopListUpdate();
      ZentTimer::EraseTimerCallback(&m_timer, kAnimationTimer);
      // Tested before req.error, so a refused change shows as a pause whatever error the run ends
      // with.
      if (m_changesRefused) {
        // The run that waited for the answer ends without applying the changes it found, and
        // the sync stays paused until the user starts it again (and is asked again).
        m_changesRefused = 0;
        OnSyncPaused();
      } else if (req.error == 0) {
        OnSyncTaskEnd();
      } else if (!m_netConnected) {
        ShowSyncErrorSummary();
        if (m_frame != kFrameSyncing) ActiveFrame(kFrameSyncing);
        SetStatusTexts(L"同步错误", L"HIDE");
        ShowElement(Element(L"HistoryStatic"), true);
        m_btnState = kBtnOffline;
        UpdateSyncBtnStatus();
      } else if (req.isCanceled) {
        OnSyncPaused();
      } else {
        m_btnState = kBtnFailed;
        UpdateSyncBtnStatus();
        ShowSyncErrorSummary();
        // Read once for the whole batch; if it is empty, LocalFailedPath leaves the paths as the
        // daemon sent them.
        const std::string syncFolder = Util::Convert::Utf8FromWS(SyncPath()).Std();
        auto addErrors = [&](const std::vector<std::string>& paths, int source) {
          for (const std::string& failed : paths) {
            const std::string path = LocalFailedPath(failed, syncFolder);
            SyncListItemInfo r;
            // Local paths part at '/' only: a backslash is a character of a name here.
            const size_t cut = path.rfind('/');
            // "/home/u/sync/a/b.txt" splits into the name "b.txt" and the folder
            // "/home/u/sync/a/", which keeps its trailing slash. A path without a slash becomes a
            // name in "/".
            r.file_name = cut == std::string::npos ? path : path.substr(cut + 1);
            r.file_path = cut == std::string::npos ? "/" : path.substr(0, cut) + "/";
            r.source = source;
            r.state = ItemState::kFailed;
            // The daemon sends one error for the whole run, so each path in both lists gets the
            // same code and message.
            r.error_code = req.error;
            r.error_message = req.err_msg;
            // Called once name, folder and source are in place and before the item is handed over,
            // so the key matches what is added.
            r.UpdateKey();
            if (mgr) mgr->AddErrorItem(r);
          }
        };
        addErrors(req.errleftDiffPaths, ItemSource::kLocal);
        addErrors(req.errRightDiffPaths, ItemSource::kCloud);
        // Tells an error without files from an error list the user has emptied:
        // OnFinishedListChanged reads it so that an empty list doesn't turn such a run into a
        // finished one.
        m_failedWithoutFiles = !mgr || mgr->ErrorTable().empty() ? 1 : 0;
        // Has to follow addErrors, because the frame writes the size of the error table into its
        // status text.
        ActiveFrame(kFrameFailed);
        if (mgr) mgr->PostSyncEndShowError();
        SetIcon(L"SyncStatusImg", kIconError);
        m_statusKind = 7;
        // With a blocking error a retry can't help, so the daemon is paused as well. A positive
        // answer to the second request leads to OnSyncPaused, which shows the button again, now
        // with the membership offer.
        if (mgr && mgr->HasBlockingError()) {
          SetText(Element(L"SyncFilesStatusStatic"), kFullDrive);
          SetSyncStatusWarning(kGetMoreSpace);
          ShowElement(Element(L"ErrorTipsTextStatic"), false);
          ShowElement(Element(L"ErrTipsJumpStatic"), false);
          MainRequests()->SyncPause();
          MainRequests()->SyncIsPausedGet();
        } else {
          SetText(Element(L"SyncFilesStatusStatic"), L"同步错误");
          SetSyncStatusWarning(FailedRunText());
        }
        // No file to list: the tip carries the run's own error.
        if (m_failedWithoutFiles)
          SetText(Element(L"ErrorTipsTextStatic"),
                  CListViewItem::GetErrorText(req.error, req.err_msg) + L"，进入历史记录查看详情");
        Tavkit::FrontendLog(2, L"VurUrarMain", L"OnNotifySyncState", L"SyncTaskEndErr:%d文件同步失败",
                            mgr ? static_cast<int>(mgr->ErrorTable().size()) : 0);
        // Leaves before the membership notice and before SetSyncComplete, so a failed run isn't
        // reported as complete.
        return;
      }
      MembershipTips(false);
      break;
    }
    default: break;
  }
  if (CConfigCenter* center = CConfigCenter::GetSingletonPtr()) center->SetSyncComplete(m_syncFinished);
}

// Brings the window back in line with the daemon when notices were missed. The order counts: a
// waiting question comes before everything, an open one blocks the rest, then an end that was not
// received is taken in, and after that the window is matched to a paused, a running or an idle
// daemon.
void CVurUrarMain::OnSyncStateGet(const ipc::CSyncStateGetRsp& state) {
  if (m_closing || m_firstRun || state.retcode != 0) return;
  if (state.waiting && state.waiting_interrupt.msg_type == kFluctuateMsgType) {
    AskWaitingQuestion(state.waiting_interrupt);
    return;
  }
  if (m_questionOpen) return;  // its answer decides what the window shows next
  // Runs are numbered upwards: with 7 heard and 8 reported as the last one, run 8 ended without
  // the window knowing. Storing 8 keeps the next answer from taking the same end again.
  const bool unheardEnd = state.last_run_sequence > m_heardRunSequence;
  if (unheardEnd) {
    m_heardRunSequence = state.last_run_sequence;
    // The end is shown only if the daemon is neither paused nor in another run; otherwise it just
    // updates the time of the last sync.
    TakeUnheardRunEnd(state, state.is_sync_paused == 0 && state.sync_sequence == 0);
  }
  if (state.is_sync_paused != 0) {
    // The failed frame counts as paused here, because OnSyncPaused itself ends on it when a
    // blocking error exists; without that test each answer would redraw the pause.
    if (m_frame != kFramePaused && m_frame != kFrameFailed) OnSyncPaused();
  } else if (state.sync_sequence != 0) {
    // Done, idle and awaiting frames give way to the run; the scanning and syncing frames already
    // show it.
    if (m_frame == kFrameDone || m_frame == kFrameIdle || m_frame == kFrameAwaiting)
      ShowRunUnderWay();
  } else if (!unheardEnd && !m_syncFinished &&
             (m_statusKind == 1 || m_frame == kFrameScanning || m_frame == kFrameSyncing ||
              m_frame == kFrameAwaiting)) {
    // The window still looks busy, the daemon has no run, and no newer end was reported, so the
    // run is closed with what the window knows.
    ShowRunEndedUnheard();
  }
}

void CVurUrarMain::TakeUnheardRunEnd(const ipc::CSyncStateGetRsp& state, bool show) {
  Tavkit::FrontendLog(1, L"VurUrarMain", L"TakeUnheardRunEnd", L"未收到第%llu次同步结束,更新%llu",
                      static_cast<unsigned long long>(state.last_run_sequence),
                      static_cast<unsigned long long>(state.last_run_end.patch_count));
  // The time of the last sync is that of the last run that changed something, as the daemon
  // tells it.
  const int64_t now = Tavkit::GetSystemTime();
  // The daemon gives an age, not a time of day: 150000 ms ago gives 150 seconds and reads "2分钟前".
  // A negative age counts as 0, so the last sync can't lie in the future.
  m_lastSyncTime = now - std::max<int64_t>(0, state.last_run_ended_ms_ago);
  m_elapsedSeconds = (now - m_lastSyncTime) / 1000;
  // A run under way or a pause shows no count: the count is shown with the run's end alone.
  if (!show) return;
  // Set here because case 8 doesn't read patch_count from the request; it works from these two
  // members.
  m_updatedCount = static_cast<int>(state.last_run_end.patch_count & 0xFFFFFFFFu);
  m_hasPatchCount = state.last_run_end.patch_count != 0 ? 1 : 0;
  // Without this, case 8 would see a count above zero and replace the time worked out above with
  // the present moment.
  m_endTimeKnown = true;
  ipc::CNotifySyncStateReq end = state.last_run_end;
  // The stored end is passed on as state 8 whatever state it carries, so it takes the same path as
  // one received in time.
  end.sync_state = 8;
  OnNotifySyncState(end);
}

void CVurUrarMain::ShowRunEndedUnheard() {
  // The run the window shows under way ended while the link did not carry its end: it shows as
  // ended with the count its resolution gave.
  Tavkit::FrontendLog(1, L"VurUrarMain", L"ShowRunEndedUnheard", L"未收到同步结束,更新%d",
                      m_updatedCount);
  ipc::CNotifySyncStateReq end;
  // m_endTimeKnown isn't set here, so case 8 takes the present moment as the time of the last sync
  // if the run had changes.
  end.sync_state = 8;
  OnNotifySyncState(end);
}

// Catches up with a run whose start the window missed: it clears what the last run left and sets
// the busy look that states 1 and 5 would have given. The scanning frame stands in until the next
// state 5 brings the syncing one.
void CVurUrarMain::ShowRunUnderWay() {
  ResetSyncRunState();
  m_btnState = kBtnSyncing;
  UpdateSyncBtnStatus();
  m_statusKind = 1;
  ZentTimer::SetInterval(kAnimationPeriodMs, &m_timer, kAnimationTimer);
  ActiveFrame(kFrameScanning);
  // The word that both sides agree belonged to the run before.
  ShowElement(Element(L"SyncAllImageStatic"), false);
  ShowElement(Element(L"SyncAllStatic"), false);
}

// Acts on a clear yes only; a failed request or a sync that isn't paused leaves the window as it
// is.
void CVurUrarMain::OnSyncIsPausedGet(const ipc::CIsSyncPausedRsp& rsp) {
  if (rsp.retcode == 0 && rsp.is_sync_paused != 0) OnSyncPaused();
}

// Empty when the settings don't exist yet, so callers must cope with an empty folder.
std::wstring CVurUrarMain::SyncPath() const {
  CZentStringW path;
  if (CConfigData* data = CConfigData::GetSingletonPtr()) data->GetSyncPath(path);
  return path.Std();
}

// Gives the whole window its paused look. It is reached from a refused change, a canceled run, a
// paused state answer and the reply to SyncIsPausedGet, so it may run more than once for the same
// pause.
void CVurUrarMain::OnSyncPaused() {
  if (m_closing) return;
  Tavkit::FrontendLog(2, L"VurUrarMain", L"OnSyncPaused", L"暂停");
  ZentTimer::EraseTimerCallback(&m_timer, kAnimationTimer);
  ActiveFrame(kFramePaused);
  m_btnState = kBtnPaused;
  UpdateSyncBtnStatus();
  SetText(Element(L"SyncFilesStatusStatic"), L"同步已暂停");
  ShowFolderNames();
  SetSyncStatusWarning(FormatLastSyncText());
  m_statusKind = 4;
  // Set on every pause, whatever its cause. Until ResetSyncRunState clears it,
  // ShowSyncErrorSummary leaves the icon and the status texts alone and writes just the tip line.
  m_pausedForFull = 1;
  if (Mgr() && Mgr()->HasBlockingError()) {
    SetText(Element(L"SyncFilesStatusStatic"), kFullDrive);
    SetSyncStatusWarning(kGetMoreSpace);
    ShowElement(Element(L"ErrorTipsTextStatic"), false);
    ShowElement(Element(L"ErrTipsJumpStatic"), false);
    // A second switch, after the paused frame: the user sees the failed files and their number,
    // while m_btnState stays kBtnPaused. OnSyncStateGet relies on this pairing.
    ActiveFrame(kFrameFailed);
  }
}

// The account is written as its public name with the number in brackets, such as "name(12345)",
// and the local side as the sync folder's path.
void CVurUrarMain::ShowFolderNames() {
  wchar_t account[512];
  swprintf(account, 512, L"%ls(%llu)", Util::Contact::GetPublicName(Util::Contact::GetSelfUin()).c_str(),
           static_cast<unsigned long long>(Util::Contact::GetSelfUin()));
  SetText(Element(L"ServerSyncFolderNameStatic"), account);
  SetText(Element(L"LocalSyncFolderStatic"), SyncPath());
}

// Shows that the sync stands still until the question is answered. The awaiting frame also makes a
// scanning task that is still pending do nothing. m_btnState isn't changed, so the next
// UpdateSyncBtnStatus draws the button from the state it had before.
void CVurUrarMain::ShowAwaitingAnswer() {
  if (m_closing) return;
  ZentTimer::EraseTimerCallback(&m_timer, kAnimationTimer);
  ActiveFrame(kFrameAwaiting);
  SetIcon(L"SyncStatusImg", kIconPause);
  ShowElement(Element(L"RollingImg"), false);
  // The answer is the question's own: the button has nothing to start or pause meanwhile.
  ShowElement(Element(L"SyncBtn"), false);
  SetText(Element(L"SyncFilesStatusStatic"), kAwaitingTitle);
  SetSyncStatusWarning(kAwaitingReason);
  ShowFolderNames();
}

// Words the result by the age of the last change. At 0 seconds or less it speaks of this run: 5
// updates give "本次同步更新5个目录(文件)". Later it starts with the time: 7200 seconds and no update give
// "上次同步于2小时前无目录(文件)更新". directoryForm changes just the wording of the count.
std::wstring CVurUrarMain::RunSummary(bool withIgnored, bool directoryForm) const {
  std::wstring text;
  if (m_elapsedSeconds <= 0) {
    text = m_updatedCount ? Format(L"本次同步更新%lld个目录(文件)", m_updatedCount)
                          : L"本次同步无目录(文件)更新";
  } else {
    text = FormatLastSyncText() +
           (m_updatedCount ? Format(directoryForm ? L"更新%lld个目录(文件)" : L"更新%lld个目录和文件",
                                    m_updatedCount)
                           : L"无目录(文件)更新");
  }
  CSyncFilesUpdateMgr* mgr = CSyncFilesUpdateMgr::GetSingletonPtr();
  if (withIgnored && mgr && !mgr->IgnoredTable().empty())
    text += L",已忽略" + std::to_wstring(mgr->IgnoredTable().size()) + L"个,进入历史记录查看";
  return text;
}

// Shows a run as done, both for an end without error and when the last failed file has left the
// list through OnFinishedListChanged.
void CVurUrarMain::OnSyncTaskEnd() {
  if (m_closing) return;
  m_btnState = kBtnDone;
  UpdateSyncBtnStatus();
  if (Mgr()) Mgr()->PostSyncComplete();
  SetIcon(L"SyncStatusImg", kIconDone);
  // No longer 1, the value of a transfer under way, so OnSyncStateGet doesn't take this window for
  // one that missed an end.
  m_statusKind = 6;
  ShowFolderNames();
  // Built before ClearAll at the end, because it counts the ignored files from the table that call
  // empties; the done frame must likewise come before it.
  const std::wstring summary = RunSummary(true, false);
  SetText(Element(L"SyncFilesStatusStatic"), L"您的文件已是最新");
  SetSyncStatusWarning(summary);
  ActiveFrame(kFrameDone);
  if (Mgr()) Mgr()->ClearAll();
}

void CVurUrarMain::OnNetStatusChanged(int connected) {
  if (m_closing) return;
  // Kept for the end of a run, where it decides between the offline and the failed look.
  m_netConnected = connected;
  Tavkit::FrontendLog(2, L"VurUrarMain", L"OnNetStatusChanged",
                      L"NetStatysChanged,the framtype is scanning,the connect(%d)", connected);
  IVeldElement* btn = Element(L"SyncBtn");
  if (connected) {
    SetText(Element(L"ScanningStatic"), L"文件扫描中,请稍后");
    // The button returns to "not started" whatever it showed before the break; the daemon's next
    // state notice sets it to syncing if a run goes on.
    m_btnState = kBtnNotStarted;
    if (btn) btn->SetEnabled(TRUE);
  } else {
    SetText(Element(L"ScanningStatic"), L"网络连接中断");
    SetText(Element(L"ErrorTipsTextStatic"), Format(L"[%lld]网络连接中断", 89001000));
    ShowErrorTipLine(false);
    m_btnState = kBtnOffline;
  }
  UpdateSyncBtnStatus();
}

void CVurUrarMain::ResetSyncRunState() {
  ShowElement(Element(L"ErrorTipsTextStatic"), false);
  ShowElement(Element(L"ErrTipsJumpStatic"), false);
  // Below zero stands for "no age known": RunSummary then speaks of this run. m_lastSyncTime isn't
  // reset, as it outlives the run.
  m_elapsedSeconds = -1;
  m_pausedForFull = 0;
  m_syncFinished = 0;
  m_hasPatchCount = 0;
  m_failedWithoutFiles = 0;
  // The count is the run's own: a run without changes must not repeat the last one's.
  m_updatedCount = 0;
}

// Rounds down to the largest unit that fits: 59 gives 59 seconds, 150 gives 2 minutes, 7200 gives
// 2 hours, 200000 gives 2 days. "Yesterday" means 24 to 48 hours ago and doesn't look at the
// calendar. Zero and negative ages read as one second.
std::wstring CVurUrarMain::FormatLastSyncText(int64_t s) {
  if (s <= 0) return L"上次同步于1秒前";
  if (s < 60) return Format(L"上次同步于%lld秒前", s);
  if (s < 3600) return Format(L"上次同步于%lld分钟前", s / 60);
  if (s < 86400) return Format(L"上次同步于%lld小时前", s / 3600);
  if (s < 172800) return L"上次同步于昨天";
  if (s < 31536000) return Format(L"上次同步于%lld天前", s / 86400);
  return Format(L"上次同步于%lld年前", s / 31536000);
}

std::wstring CVurUrarMain::FormatLastSyncText() const { return FormatLastSyncText(m_elapsedSeconds); }

std::wstring CVurUrarMain::FailedRunText() const { return FormatLastSyncText() + L"，本次同步失败"; }

// Renews the age and rewrites the text of the paused, failed and done frames; other frames keep
// theirs. In the done frame a run with 5 updates changes from "本次同步更新5个目录(文件)" to
// "上次同步于1分钟前更新5个目录(文件)" after a minute.
void CVurUrarMain::RefreshLastSyncText() {
  if (m_lastSyncTime > 0) m_elapsedSeconds = (Tavkit::GetSystemTime() - m_lastSyncTime) / 1000;
  if (m_frame == kFramePaused || m_frame == kFrameFailed) {
    SetSyncStatusWarning(Mgr() && Mgr()->HasBlockingError() ? kGetMoreSpace
                         : m_frame == kFrameFailed       ? FailedRunText()
                                                         : FormatLastSyncText());
  } else if (m_frame == kFrameDone) {
    SetSyncStatusWarning(RunSummary(false, true));
  }
}

// Due when no time is stored, or when the stored one lies more than a day back: after 25 hours,
// 90000000 ms exceed kDayMs, while at exactly 24 hours the warning is still held back.
bool CVurUrarMain::IsDiskSpaceWarningDue() const {
  CConfigData* data = CConfigData::GetSingletonPtr();
  int64_t stored = 0;
  if (!data || !data->GetUserOption(L"nDiskSpaceWarningEndTime", stored)) return true;
  return Tavkit::GetSystemTime() - stored > kDayMs;
}

// Pauses the sync and asks the user when the drive has less free space than the transfer needs. If
// the space can't be read, the sync goes on without a question.
void CVurUrarMain::CheckDiskSpace(int64_t required) {
  ULARGE_INTEGER available{}, total{}, free{};
  if (!GetDiskFreeSpaceExW(SyncPath().c_str(), &available, &total, &free)) {
    Tavkit::FrontendLog(1, L"VurUrarMain", L"CheckDiskSpace", L"CheckDiskSpace failed, err %lu",
                        static_cast<unsigned long>(GetLastError()));
    return;
  }
  // The caller passes only sizes above 0, so the cast to unsigned can't turn a negative number
  // into a huge one.
  if (free.QuadPart >= static_cast<ULONGLONG>(required)) return;
  // Paused before the question appears, so the drive doesn't fill up while it is open. The sync
  // starts again only on the retry button; after a cancel it stays paused.
  MainRequests()->SyncPause();
  // The bag carries the texts into the view and the answers back out: the two result values are
  // read from it once ShowView has returned.
  CZentComPtr<IZentData> bag = NewBag();
  if (!bag) return;
  bag->PutString(L"NotifyViewTips", L"本地磁盘空间可能不足，建议清理后再试");
  bag->PutString(L"NotifyViewOKText", L"重试");
  bag->PutString(L"NotifyViewCancelText", L"取消");
  bag->PutString(L"NotifyViewCheck", L"FALSE");
  bag->PutString(L"NotifyViewCheckTips", L"不再提示");
  std::weak_ptr<CVurUrarMain*> alive = m_alive;
  if (CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr())
    views->ShowView(L"VurUrarMain@notifyView", 1, nullptr, bag.p());
  // The tick counts whichever button was pressed: it stores the present time, from which
  // IsDiskSpaceWarningDue holds the check back for a day.
  if (bag->GetIntOr(L"NotifyViewCheckRst") != 0) {
    if (CConfigData* data = CConfigData::GetSingletonPtr())
      data->SetUserOption(L"nDiskSpaceWarningEndTime", Tavkit::GetSystemTime());
  }
  if (bag->GetIntOr(L"NotifyViewOKRst") != 0) MainRequests()->SyncStartImmediately();
}

// Builds the tip from the tables, leaving out empty ones. With 3 completed, 2 failed and none
// ignored it reads "已同步成功3个文件(夹),失败2个文件(夹),进入历史记录查看详情"; without completed files the failed part is
// shortened to "失败2个,".
void CVurUrarMain::ShowSyncErrorSummary() {
  CSyncFilesUpdateMgr* mgr = Mgr();
  std::wstring text = L"已同步";
  bool success = false;
  if (mgr && !mgr->CompletedTable().empty()) {
    text += L"成功" + std::to_wstring(mgr->CompletedTable().size()) + L"个文件(夹),";
    success = true;
  }
  if (mgr && !mgr->ErrorTable().empty())
    text += L"失败" + std::to_wstring(mgr->ErrorTable().size()) + L"个" + (success ? L"文件(夹)," : L",");
  if (mgr && !mgr->IgnoredTable().empty())
    text += L"忽略" + std::to_wstring(mgr->IgnoredTable().size()) + L"个,";
  text += L"进入历史记录查看详情";
  SetText(Element(L"ErrorTipsTextStatic"), text);
  ShowErrorTipLine(false);
  // After a pause the icon and the two status texts belong to OnSyncPaused, which may have put the
  // full-storage notice there.
  if (!m_pausedForFull) {
    SetIcon(L"SyncStatusImg", kIconError);
    m_statusKind = 7;
    SetText(Element(L"SyncFilesStatusStatic"), L"同步错误");
    SetText(Element(L"SyncStatusWarningStatic"), FailedRunText());
  }
}

// Follows the list of failed files as it shrinks or grows after a run, and closes the run as done
// when nothing is left in it.
void CVurUrarMain::OnFinishedListChanged(bool empty) {
  if (m_closing) return;
  if (empty) {
    // A run that failed without naming a file keeps its error state; one whose failed files
    // were all ignored is done.
    if (!m_failedWithoutFiles) OnSyncTaskEnd();
    return;
  }
  CSyncFilesUpdateMgr* mgr = Mgr();
  if (!mgr) return;
  std::wstring text = L"已同步";
  if (!mgr->FinishedList().empty())
    text += L"失败" + std::to_wstring(mgr->FinishedList().size()) + L"个文件(夹),";
  if (!mgr->IgnoredTable().empty())
    text += L"忽略" + std::to_wstring(mgr->IgnoredTable().size()) + L"个,";
  text += L"进入历史记录查看详情";
  SetText(Element(L"ErrorTipsTextStatic"), text);
  // The same wording as the failed frame writes, now counted from the finished list, so the status
  // and the tip above agree on one number.
  SetText(Element(L"StatusLeft"), Format(L"同步失败: %lld", static_cast<long long>(mgr->FinishedList().size())));
}

}  // namespace GUI
}  // namespace VurUrar
