#pragma once
// The main sync window ("MainWindow@VurUrarMain"): the state of the sync folder, the progress
// the daemon reports, the transfer list, error tips, the sync button, the notice strip and the
// folder panels.  The view registry makes it; one instance at a time.
//
//   CDiskViewMgr::GetSingletonPtr()->ShowView(L"MainWindow@VurUrarMain", 5, nullptr, nullptr);
//
// Files: VurUrarMain.cpp (building, closing, panels and the folder menu), MainState.cpp (frames,
// the sync button and the sync-state machine), MainProgress.cpp (progress and file events),
// MainNotices.cpp (error tips, interrupts, pushes, space and conflict notices).
//
// Every subscription to the delegate and the list manager is a scoped connection that OnClose
// drops, so nothing reaches a window that closed or went.  Without a stored sync folder the
// window shows the first-run view and asks the daemon for nothing; until the daemon reports a
// run, the sync button starts the sync as the view's own start button does and keeps its look.
// While a mass change waits for its answer the window says so (never that both sides agree); a
// refused one leaves the window paused, and the sync button asks again.  UI thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "TavlenFrontend/mainwnd/MainViewHooks.h"
#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"
#include "TavlenFrontend/src/ViewVeld.h"
#include "ipc/IpcStructs.h"
#include "ipc/KernelIpcStructs.h"
#include "ipc/ServerStructs.h"
#include "platform/veld/VeldEvents.h"
#include "platform/zentcommon/UiProcess.h"
#include "platform/zentcommon/ZentTimer.h"

namespace VurUrar {
struct _ParamsErrTips;
namespace GUI {

class CYellowBar;
class CBarCoorDinator;

class TAVLEN_FRONTEND_EXPORT CVurUrarMain : public CVeldView {
 public:
  static constexpr UINT kAnimationTimer = 1002;
  static constexpr UINT kAnimationPeriodMs = 100;
  static constexpr UINT kUserInfoTimer = 1004;
  static constexpr UINT kUserInfoPeriodMs = 5400000;
  // While a frame shows the time since the last sync (paused, failed, done), its text is
  // brought up to date every second: it counts seconds in its first minute.
  static constexpr UINT kLastSyncTextTimer = 1005;
  static constexpr UINT kLastSyncTextPeriodMs = 1000;
  static constexpr int kScanningDelayMs = 200;
  static constexpr int kAnimationFrames = 12;

  // Frame types and sync button states.  kFrameAwaiting: a mass change waits for its answer.
  enum Frame { kFrameScanning = 2, kFrameSyncing = 3, kFramePaused = 4, kFrameFailed = 5,
               kFrameDone = 6, kFrameAwaiting = 7, kFrameIdle = 9 };
  enum Button { kBtnNotStarted = 0, kBtnSyncing = 1, kBtnDone = 2, kBtnFailed = 3,
                kBtnPaused = 4, kBtnOffline = 5 };

  typedef std::function<void(CTask* task, int delayMs)> TaskPoster;

  explicit CVurUrarMain(const CZentStringW& id);
  ~CVurUrarMain() override;

  void Show(int command) override;
  void CreateInternal(void* parameter) override;
  void OnClose() override;
  void GetRootElement(IVeldElement** root) override;
  bool IsVisible() const;
  HWND GetWindowHandle() const { return m_hwnd; }

  // ---- frames, button, state (MainState.cpp)
  void ActiveFrame(int type);
  void UpdateSyncBtnStatus();
  void OnSyncBtnClick();
  void OnNotifySyncState(const ipc::CNotifySyncStateReq& req);
  void OnSyncIsPausedGet(const ipc::CIsSyncPausedRsp& rsp);
  void OnSyncPaused();
  void OnSyncTaskEnd();
  void OnNetStatusChanged(int connected);
  void ResetSyncRunState();
  std::wstring FormatLastSyncText() const;
  void RefreshLastSyncText();
  void CheckDiskSpace(int64_t required);
  bool IsDiskSpaceWarningDue() const;
  void ShowSyncErrorSummary();
  void OnFinishedListChanged(bool empty);
  void SetStatusTexts(const std::wstring& left, const std::wstring& right);
  static std::wstring FormatLastSyncText(int64_t elapsedSeconds);

  // ---- progress and file events (MainProgress.cpp)
  void OnNotifyScanningTotalProgress(const ipc::CNotifySyncTotalProgressReq& req);
  void OnTotalProgress(_TotalProgress& progress);
  void OnNotifySyncFileInfo(const ipc::CNotifySyncFileInfoReq& req);
  void OnTimer(UINT id);
  void SetScanPercent(int value);
  static std::wstring ShortenScanPath(const std::wstring& path);

  // ---- notices (MainNotices.cpp)
  std::wstring FormatSyncErrorCode(int code);
  void ShowErrorTips(const std::wstring& code);
  // Shows the error tip line, with or without its jump link; the tip alone takes the whole line.
  void ShowErrorTipLine(bool withJump);
  void OnErrorTipsJumpClick();
  void OnNotifySyncInterrupt(const ipc::CNotifySyncInterruptReq& req);
  int ShowFluctuateConfirm(const ipc::CNotifySyncInterruptReq& req);
  void OnNotifyPush(const ipc::CNotifyPushReq& req);
  void OnGetStashInfoComplete(const tavlen::mobox::__tag_get_stash_info_rsp& rsp);
  void OnNotifyUserSpaceInfo(const ipc::CNotifyUserSpaceInfoReq& req);
  void OnNotifySyncConflict(const ipc::CNotifySyncConflictReq& req);

  // ---- the daemon's state (MainState.cpp)
  // What the daemon answers when asked (every start and reconnect of its link, missed notices,
  // a control that starts or continues the sync), shown whatever the window heard or missed: a
  // question that waits is asked, a run that ended unheard is shown ended with its count, a
  // pause or a run under way is shown; the window never keeps saying that the folder agrees.
  void OnSyncStateGet(const ipc::CSyncStateGetRsp& state);
  // Whether the mass-change question is open now.
  bool IsQuestionOpen() const { return m_questionOpen; }

  // ---- panels, folder menu, history (VurUrarMain.cpp)
  void OnConfigButtonClick();
  RECT GetConfigButtonRect();
  void ShowBeginnerView(bool visible);
  LRESULT OnFramePreMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                            BOOL& handled);
  LRESULT OnRootPreMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                           BOOL& handled);
  // The folder panel's menu at a point of the screen.
  void ShowSyncFolderMenu(int x, int y);
  bool ChangeSyncPath();
  void OnHistoryClick();
  void ShowHistoryIfOpen();
  void OnCloseRequest(IZentData* data);
  void OnConnectComplete(int value);

  // ---- state, for the tray, the panels and tests
  int CurrentFrame() const { return m_frame; }
  int ButtonState() const { return m_btnState; }
  int StatusKind() const { return m_statusKind; }
  int AnimationFrame() const { return m_animationFrame; }
  bool IsClosing() const { return m_closing != 0; }
  int UpdatedCount() const { return m_updatedCount; }
  std::shared_ptr<CYellowBar> YellowBar() const { return m_yellowBar; }
  std::shared_ptr<CBarCoorDinator> BarCoordinator() const { return m_barCoordinator; }
  IVeldElement* Element(const wchar_t* name) const;
  int64_t& LastSyncTime() { return m_lastSyncTime; }
  int64_t& ElapsedSeconds() { return m_elapsedSeconds; }
  size_t ConnectionCount() const { return m_connections.size(); }

  // Where the delayed scanning task goes (tests run it by hand); null restores the loop.
  static void SetTaskPosterForTesting(TaskPoster poster);
  // The sync-folder panel of the first run and of a folder change (built by its own part).
  static void SetBeginnerPanelCreator(BeginnerPanelCreator creator);
  // The folder picker: true and the folder when the user chose one (tests answer it).
  typedef std::function<bool(const std::wstring& title, std::wstring* folder)> FolderPicker;
  static void SetFolderPicker(FolderPicker picker);

  class CSyncShowScanningDelayTask;
  class CAskWaitingQuestionTask;
  class CMenuChoiceTask;

 private:
  void InitViews();
  void SubscribeEvents();
  void StartHangMonitor();
  void SetIcon(const wchar_t* element, const wchar_t* name);
  // The daemon refused the stored folder before any was synced: the first-run view again.
  void OfferFolderAgain();
  void ShowFirstRunView();
  void MembershipTips(bool atStart);
  std::wstring RunSummary(bool withIgnored, bool directoryForm) const;
  // The status line of a run that failed: when the last sync was, and that this one failed.
  std::wstring FailedRunText() const;
  void SetSyncStatusWarning(const std::wstring& text);
  std::wstring SyncPath() const;
  // The local folder and the account's cloud folder in the folder rows.
  void ShowFolderNames();
  // The look while a mass change waits for the user's answer.
  void ShowAwaitingAnswer();
  void OpenMembershipPage();
  void ChangeSyncPathFromMenu();
  void PostScanningTask();
  // Posts to the window's loop (the test poster when one is set).
  static void PostWindowTask(CTask* task, int delayMs);
  // The daemon waits for the answer: the question opens (from its own turn of the loop, not from
  // inside the answer that told of it), or comes to the front when it is open already.
  void AskWaitingQuestion(const ipc::CNotifySyncInterruptReq& req);
  void RaiseQuestion();
  // The run the window shows under way ended while the link did not carry its end: shown as
  // ended, with the count its resolution gave.
  void ShowRunEndedUnheard();
  // A run ended that the window heard nothing of: it takes the time it ended from the daemon's
  // state answer and, when `show`, shows the end with the run's count.
  void TakeUnheardRunEnd(const ipc::CSyncStateGetRsp& state, bool show);
  // A run is under way: the window leaves a look that says the folder agrees (or waits).
  void ShowRunUnderWay();
  void StartFromFirstRunView();

  CZentComPtr<IVeldElement> m_root;
  HWND m_hwnd = nullptr;
  int m_frame = kFrameIdle;
  int m_prevFrame = kFrameIdle;
  int m_menuOpen = 0;
  int m_syncFinished = 0;
  int m_netConnected = 1;
  int m_pausedForFull = 0;
  int m_hasPatchCount = 0;
  // The run ended in error without naming a file that failed: the empty error list the end of
  // the run leaves is no sign that the files are up to date.
  int m_failedWithoutFiles = 0;
  // No folder was handed to the daemon yet (the first-run view shows): nothing runs until the
  // daemon reports a run.
  int m_firstRun = 0;
  // The user refused the mass change: the sync is paused and the run that waited for the
  // answer ends without applying it.
  int m_changesRefused = 0;
  // The mass-change question runs its modal loop now.
  bool m_questionOpen = false;
  // The question is posted to open on the loop's next turn.
  bool m_questionPosted = false;
  // The window was given its first place (the middle of the screen).
  bool m_placed = false;
  int m_closing = 0;
  int m_animationFrame = 0;
  std::map<int, void (CVurUrarMain::*)()> m_menuHandlers;
  std::map<int, std::wstring> m_menuCaptions;
  const _ParamsErrTips* m_shownTips = nullptr;
  int m_statusKind = 9;
  std::wstring m_chosenSyncPath;
  int m_btnState = kBtnNotStarted;
  std::shared_ptr<CYellowBar> m_yellowBar;
  DiskViewPtr m_configPanel;
  std::shared_ptr<IBeginnerPanel> m_beginnerPanel;
  std::shared_ptr<CHungCollect> m_hangCollector;
  std::shared_ptr<CBarCoorDinator> m_barCoordinator;
  std::shared_ptr<LogTransporter> m_logTransporter;
  int64_t m_lastSyncTime = 0;
  int64_t m_elapsedSeconds = -1;
  int m_updatedCount = 0;
  // The number of the last run whose end the window knows (23202's total_sync_sequence).
  uint64_t m_heardRunSequence = 0;
  // The run whose beginning the window heard: an end without it (a run joined midway) is taken
  // from the daemon's state, which tells its count.
  uint64_t m_begunRunSequence = 0;
  // The end shown now is an earlier run's, and m_lastSyncTime holds when it ended.
  bool m_endTimeKnown = false;
  std::map<std::wstring, CZentComPtr<IVeldElement>> m_elements;
  std::vector<boost::signals2::scoped_connection> m_connections;
  veld::CVeldEventListenerHelper<CVurUrarMain> m_events{this};
  veld::CVeldMessageListener<CVurUrarMain> m_frameMessages{this, &CVurUrarMain::OnFramePreMessage};
  veld::CVeldMessageListener<CVurUrarMain> m_rootMessages{this, &CVurUrarMain::OnRootPreMessage};
  CZentTimerCallback<CVurUrarMain> m_timer{this};
  // Tasks and menus hold this weakly: set while the window lives.
  std::shared_ptr<CVurUrarMain*> m_alive;
};

}  // namespace GUI
}  // namespace VurUrar
