/*
 * Shows one notification icon through a hidden message window whose procedure is replaced by its
 * own. Create has to come first, because without a window handle nothing is sent to the shell; the
 * icon is then added with NIM_ADD. Messages reach SubclassProc, which finds the object by window
 * handle and hands them to ProcessWindowMessage, and from there they become signals, icon changes
 * or calls to the login and the daemon. Icon, tip and balloon changes share the record m_nid under
 * the tray lock. Shell timeouts come back later as delayed tasks on the message loop.
 */
#include "TavlenFrontend/tray/DiskTrayRecverWnd.h"

#include <cstring>
#include <map>

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/netwatch/NetInfoEx.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/tray/TrayDaemonCalls.h"
#include "TavlenFrontend/tray/TrayLinks.h"
#include "base/MessageLoop.h"
#include "common/ConfigCenter.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/error_codes.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

namespace {

constexpr UINT kPowerSuspend = 4;           // PBT_APMSUSPEND
constexpr UINT kPowerResumeAutomatic = 18;  // PBT_APMRESUMEAUTOMATIC
// The size of the record the icon calls pass, without the balloon icon: what a copy saves.
constexpr size_t kSavedRecordBytes = offsetof(NOTIFYICONDATAW, hBalloonIcon);

// RegisterWindowMessageW gives the same number to every process that registers the same string,
// which is how broadcasts from other processes are recognised. The numbers are known only at run
// time, so they cannot be case labels.
struct RegisteredMessages {
  UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  UINT netConnStatus = RegisterWindowMessageW(L"WM_NETCONNSTATUS");
  UINT forceQuit = RegisterWindowMessageW(L"WM_FORCEQUIT");
  UINT proxyStatus = RegisterWindowMessageW(L"WM_PROXYSTATUSCHG");
};
const RegisteredMessages& Messages() {
  static const RegisteredMessages messages;
  return messages;
}

// The subclassed windows, by handle (the host object keeps the window's user data for itself).
std::map<HWND, CDiskTrayRecverWnd*>& Windows() {
  // The map is allocated once and not freed, so a window or message that outlives static
  // destruction still finds it.
  static auto* windows = new std::map<HWND, CDiskTrayRecverWnd*>;
  return *windows;
}

// Zeroing the field first supplies the terminator, because wcsncpy writes none when the text fills
// its whole count. For the 128-unit tip, a text of 200 units is cut to at most 127 and the last
// unit stays zero.
void CopyText(wchar_t* field, size_t fieldUnits, const CZentStringW& text) {
  std::memset(field, 0, fieldUnits * sizeof(wchar_t));
  // The field keeps at most fieldUnits - 1 units and its terminator; a cut never splits a pair.
  const CZentStringW cut = text.Left(static_cast<int>(fieldUnits) - 1);
  std::wcsncpy(field, cut.GetString(), fieldUnits - 1);
}

// Without a config centre the result is 0, which ShowBalloon treats as no restriction.
int BalloonOption() {
  int option = 0;
  if (CConfigCenter* centre = CConfigCenter::GetSingletonPtr())
    centre->GetUserOption(L"bShowBubbleTips", option);
  return option;
}

}  // namespace

// ---- retry tasks: at most one of each kind waits ---------------------------------------------

template <class T>
class CSingletonTask : public CTask {
 public:
  // A new task cancels the one still waiting and takes its place, so the delay counts from the
  // latest failure. The cancelled task stays in the loop and does nothing when its turn comes.
  explicit CSingletonTask(CDiskTrayRecverWnd* wnd) : m_wnd(wnd) {
    if (Pending()) Pending()->m_cancelled = true;
    Pending() = this;
  }
  // An older, cancelled task may be destroyed while a newer one waits; the comparison keeps it
  // from emptying the newer task's slot.
  ~CSingletonTask() override {
    if (Pending() == this) Pending() = nullptr;
  }
  void Run() override {
    if (m_cancelled) return;
    // The slot is emptied before the work, because the work may time out again and post a fresh
    // task of the same kind, which then finds no one waiting.
    Pending() = nullptr;
    Work(m_wnd);
  }
  // A window that goes cancels what waits for it.
  static void CancelFor(CDiskTrayRecverWnd* wnd) {
    // The task is only marked, not removed. Run checks the mark before it touches m_wnd, so the
    // pointer is not used after the window object has gone.
    if (Pending() && Pending()->m_wnd == wnd) Pending()->m_cancelled = true;
  }

 protected:
  virtual void Work(CDiskTrayRecverWnd* wnd) = 0;

 private:
  // The static lives in the template, so each task class has its own slot: a waiting re-add does
  // not cancel a waiting refresh. The slot is shared by all window objects in the process.
  static CSingletonTask*& Pending() {
    static CSingletonTask* pending = nullptr;
    return pending;
  }
  CDiskTrayRecverWnd* m_wnd;
  bool m_cancelled = false;
};

class CDiskTrayRecverWnd::CReAddTray : public CSingletonTask<CReAddTray> {
 public:
  using CSingletonTask::CSingletonTask;
  void Work(CDiskTrayRecverWnd* wnd) override { wnd->ReAddTray(); }
};

class CDiskTrayRecverWnd::CRefreshTray : public CSingletonTask<CRefreshTray> {
 public:
  using CSingletonTask::CSingletonTask;
  void Work(CDiskTrayRecverWnd* wnd) override { wnd->RefreshTray(); }
};

// ---- free helpers ------------------------------------------------------------------------------

CZentStringW GetFileNameFromPath(const CZentStringW& path) {
  // The later of the two separators wins, so "C:\a/b.txt" gives "b.txt". A path that ends in a
  // separator gives an empty name, which FormatBubbleTip treats as nothing to show.
  int cut = path.ReverseFind(L'\\');
  const int slash = path.ReverseFind(L'/');
  if (slash > cut) cut = slash;
  return cut < 0 ? path : path.Mid(cut + 1);
}

// Names the file of the first pair's right side only. Three pairs starting with "a.txt" give the
// text with "a.txt" and the number 3, so the count includes the named file.
CZentStringW FormatBubbleTip(const std::vector<ipc::ConflictItemPair>& pairs) {
  CZentStringW text;
  if (pairs.empty()) return text;
  const CZentStringW path(pairs.front().right.path.c_str());
  const CZentStringW name = GetFileNameFromPath(path);
  if (name.IsEmpty()) {
    Tavkit::FrontendLog(1, L"TavlenFrontend", L"VurUrar::GUI::FormatBubbleTip",
                        L"展示同步冲突信息获取文件名为空 %ls", path.GetString());
    return text;
  }
  if (pairs.size() == 1)
    text.Format(L"文件\"%ls\"同步发生冲突，已为您同时保留了本地和云端文件，点击处理冲突文件。",
                name.GetString());
  else
    text.Format(L"\"%ls\"等%d个文件同步发生冲突，已为您同时保留了本地和云端文件，点击处理冲突文件。",
                name.GetString(), static_cast<int>(pairs.size()));
  return text;
}

// ---- the window ------------------------------------------------------------------------------

CDiskTrayRecverWnd::CDiskTrayRecverWnd() {
  std::memset(&m_nid, 0, sizeof(m_nid));
  Messages();
}

CDiskTrayRecverWnd::~CDiskTrayRecverWnd() {
  // The icon has to be deleted before Detach, which clears m_hWnd; OnNotifyIcon does nothing
  // without it. A failed delete posts no retry, so no new task appears before the two
  // cancellations.
  OnNotifyIcon(NIM_DELETE);
  CReAddTray::CancelFor(this);
  CRefreshTray::CancelFor(this);
  Detach();
  m_fnSuspendNotify = nullptr;
}

// Can be called again: while the host still has the window recorded in m_hWnd it returns true and
// leaves the record and icon type alone. It does not add the icon itself. The title argument is
// not used.
bool CDiskTrayRecverWnd::Create(const wchar_t*) {
  if (!m_host) {
    if (FAILED(Util::Core::CreateObject(veld::ClsidMessageWindow(),
                                        reinterpret_cast<void**>(&m_host))) ||
        !m_host)
      return false;
    m_host->SetName(L"CDiskTrayRecverWnd");
  }
  HWND hwnd = nullptr;
  if (m_host->GetHWND(&hwnd) == S_OK && IsWindow(hwnd) && hwnd == m_hWnd) return true;
  if (FAILED(m_host->Create(nullptr, L"", 0, 0, 0, 0, 0, 0))) return false;
  hwnd = nullptr;
  m_host->GetHWND(&hwnd);
  if (!hwnd || !IsWindow(hwnd)) return false;
  m_previousProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc)));
  Windows()[hwnd] = this;
  // Must be set before InitNotifyIconData, which copies the handle into the record the shell uses
  // to send its callbacks.
  m_hWnd = hwnd;
  InitNotifyIconData();
  return true;
}

void CDiskTrayRecverWnd::BringToForeground() {
  if (m_hWnd) SetForegroundWindow(m_hWnd);
}

// Puts the old procedure back before the host is released, so the host's own handling sees the
// window's last messages. Returns 0 when there is nothing to detach, which makes a second call
// harmless.
BOOL CDiskTrayRecverWnd::Detach() {
  if (!m_hWnd || !m_host) return 0;
  if (IsWindow(m_hWnd) && m_previousProc)
    SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_previousProc));
  KillTimer(m_hWnd, kTrayCompleteTimer);
  KillTimer(m_hWnd, kTraySyncingTimer);
  Windows().erase(m_hWnd);
  m_hWnd = nullptr;
  m_previousProc = nullptr;
  m_host.Release();
  return 1;
}

LRESULT CDiskTrayRecverWnd::SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // A handle that is not in the map, as between the procedure swap and the entry in Create, gets
  // the default handling.
  auto it = Windows().find(hwnd);
  if (it == Windows().end()) return DefWindowProcW(hwnd, message, wParam, lParam);
  CDiskTrayRecverWnd* self = it->second;
  LRESULT result = 0;
  if (self->ProcessWindowMessage(message, wParam, lParam, &result)) return result;
  return self->m_previousProc ? self->m_previousProc(hwnd, message, wParam, lParam)
                              : DefWindowProcW(hwnd, message, wParam, lParam);
}

void CDiskTrayRecverWnd::InitNotifyIconData() {
  std::lock_guard<std::recursive_mutex> lock(m_trayLock);
  std::memset(&m_nid, 0, sizeof(m_nid));
  // The size stops short of hBalloonIcon, so the shell does not read that field. It is free to
  // hold the picture that IconOf returns for ETBIT_INITIAL, and the save and restore around each
  // call leave it untouched.
  m_nid.cbSize = static_cast<DWORD>(kSavedRecordBytes);
  m_nid.hWnd = m_hWnd;
  m_nid.uID = 1;
  m_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  m_nid.uCallbackMessage = kTrayCallbackMessage;
  m_nid.hIcon = LoadTrayIcon(220);
  CopyText(m_nid.szTip, 128, ZentLoadString(L"TavlenLogout", L"platform"));
  m_nid.hBalloonIcon = LoadTrayIcon(220);
  const int frames[4] = {223, 232, 233, 222};
  for (int i = 0; i < 4; ++i) m_syncingFrames[i] = LoadTrayIcon(frames[i]);
  m_frameIndex = 0;
  m_currentSyncing = m_syncingFrames[0];
  m_nIconType = ETBIT_INITIAL;
  m_nFlashType = -1;
  m_strTip.Empty();
}

// For ETBIT_SYNCING the answer depends on the animation: it is the frame OnTimer chose last, so
// m_currentSyncing must be updated before the icon is sent.
HICON CDiskTrayRecverWnd::IconOf(int type) const {
  switch (type) {
    case ETBIT_SYNCCOMPLETE: return LoadTrayIcon(211);
    case ETBIT_SYNCING: return m_currentSyncing;
    case ETBIT_SYNCERR: return LoadTrayIcon(213);
    case 4: return LoadTrayIcon(215);
    case 5: return LoadTrayIcon(216);
    case 6: return LoadTrayIcon(217);
    case 7: return LoadTrayIcon(218);
    case ETBIT_INITIAL: return m_nid.hBalloonIcon;
    case ETBIT_DISCONNECT: return LoadTrayIcon(220);
    case ETBIT_SYNC_PAUSED: return LoadTrayIcon(235);
    default: return LoadTrayIcon(214);  // the normal icon of every desktop this runs on
  }
}

void CDiskTrayRecverWnd::LogNotifyFailure(DWORD message, DWORD error) {
  Tavkit::FrontendLog(1, L"DiskTray", L"VurUrar::GUI::CDiskTrayRecverWnd::OnNotifyIcon",
                      L"Tray notify(%d) failed: (%d)", message == NIM_ADD ? 0 : 1,
                      static_cast<int>(error));
}

namespace {
UINT g_retryDelayForTesting = 0;
}  // namespace

UINT CDiskTrayRecverWnd::RetryDelayMs() {
  return g_retryDelayForTesting ? g_retryDelayForTesting : kTrayRetryDelayMs;
}

void CDiskTrayRecverWnd::SetRetryDelayForTesting(UINT ms) { g_retryDelayForTesting = ms; }

// On a thread without a message loop the retry is dropped.
void CDiskTrayRecverWnd::PostRetry(bool add) {
  CMessageLoop* loop = CMessageLoop::Current();
  if (!loop) return;
  if (add)
    loop->PostTask(new CReAddTray(this), RetryDelayMs());
  else
    loop->PostTask(new CRefreshTray(this), RetryDelayMs());
}

// The lock is recursive because callers already hold it when they get here. Only failed adds and
// modifications are logged, and only ERROR_TIMEOUT leads to a retry.
void CDiskTrayRecverWnd::OnNotifyIcon(DWORD message) {
  std::lock_guard<std::recursive_mutex> lock(m_trayLock);
  if (!m_hWnd) return;
  if (Shell_NotifyIconW(message, &m_nid)) return;
  // Read at once, before logging or any other call can overwrite the thread's last error.
  const DWORD error = GetLastError();
  if (message != NIM_MODIFY && message != NIM_ADD) return;
  LogNotifyFailure(message, error);
  if (error == ERROR_TIMEOUT) PostRetry(message == NIM_ADD);
}

void CDiskTrayRecverWnd::ModifyTaskBarIcon(int type) {
  std::lock_guard<std::recursive_mutex> lock(m_trayLock);
  // Logs only a change of type; otherwise the syncing animation would write a line every 150 ms.
  if (type != m_nIconType)
    Tavkit::FrontendLog(1, L"TavlenFrontend", L"VurUrar::GUI::CDiskTrayRecverWnd::ModifyTaskBarIcon",
                        L"ModifyTrayIcon to(%d), m_nFlashType(%d), m_hWnd(%p)", type, m_nFlashType,
                        static_cast<void*>(m_hWnd));
  // Stored even when there is no window or the shell call fails, so a later RefreshTray sends the
  // type that is current by then.
  m_nIconType = type;
  NOTIFYICONDATAW saved;
  std::memcpy(&saved, &m_nid, kSavedRecordBytes);
  m_nid.uFlags = NIF_ICON;
  m_nid.hIcon = IconOf(type);
  // Setting a timer whose id is already running restarts it, so a repeated "complete" begins its
  // five seconds anew. Moving to another type does not stop either timer; OnTimer does that at the
  // next tick.
  if (m_hWnd && type == ETBIT_SYNCCOMPLETE) SetTimer(m_hWnd, kTrayCompleteTimer, 5000, nullptr);
  if (m_hWnd && type == ETBIT_SYNCING) SetTimer(m_hWnd, kTraySyncingTimer, 150, nullptr);
  OnNotifyIcon(NIM_MODIFY);
  // Restoring the flags matters as much as the picture: a later NIM_ADD needs the message, icon
  // and tip flags together, or the new icon would send no mouse messages.
  std::memcpy(&m_nid, &saved, kSavedRecordBytes);
}

void CDiskTrayRecverWnd::SetTipText(const CZentStringW& text) {
  std::lock_guard<std::recursive_mutex> lock(m_trayLock);
  // Keeps the full text, so GetTipText can return more than the 127 units the shell is given.
  m_strTip = text;
  NOTIFYICONDATAW saved;
  std::memcpy(&saved, &m_nid, kSavedRecordBytes);
  m_nid.uFlags = NIF_TIP;
  m_nid.uTimeout = 3;
  CopyText(m_nid.szTip, 128, text);
  OnNotifyIcon(NIM_MODIFY);
  std::memcpy(&m_nid, &saved, kSavedRecordBytes);
}

void CDiskTrayRecverWnd::ShowBalloon(const CZentStringW& title, const CZentStringW& text,
                                     UINT timeout, bool force) {
  // Option 3 blocks unforced balloons, and option 2 lets them through only while the icon type is
  // ETBIT_SYNCERR. A blocked balloon leaves the clickable flag as it was.
  if (!force) {
    const int option = BalloonOption();
    if (option == 3) return;
    if (option == 2 && GetIconType() != ETBIT_SYNCERR) return;
  }
  std::lock_guard<std::recursive_mutex> lock(m_trayLock);
  NOTIFYICONDATAW saved;
  std::memcpy(&saved, &m_nid, kSavedRecordBytes);
  m_nid.uTimeout = timeout;
  m_nid.hWnd = m_hWnd;
  m_nid.uFlags = NIF_INFO;
  m_nid.dwInfoFlags = 0;
  CopyText(m_nid.szInfoTitle, 64, title);
  CopyText(m_nid.szInfo, 256, text);
  // Only forced balloons react to a click; OnTrayNotify checks this flag before it fires the
  // signal.
  m_bBalloonClickable.exchange(force);
  OnNotifyIcon(NIM_MODIFY);
  std::memcpy(&m_nid, &saved, kSavedRecordBytes);
}

void CDiskTrayRecverWnd::ShowSyncConflictBubble(const ipc::CNotifySyncConflictReq& req) {
  const CZentStringW text = FormatBubbleTip(req.conflict);
  // Forced, so the conflict balloon appears whatever the user's option and can be clicked.
  if (!text.IsEmpty()) ShowBalloon(L"Tavlen同步助手", text, 20000, true);
}

int CDiskTrayRecverWnd::GetIconType() const {
  std::lock_guard<std::recursive_mutex> lock(m_trayLock);
  return m_nIconType;
}

CZentStringW CDiskTrayRecverWnd::GetTipText() const {
  std::lock_guard<std::recursive_mutex> lock(m_trayLock);
  return m_strTip;
}

void CDiskTrayRecverWnd::SubscribeSuspendNotify(std::function<void(bool)> callback) {
  // There is one callback, not a signal: a new subscriber replaces the earlier one.
  m_fnSuspendNotify = std::move(callback);
}

void CDiskTrayRecverWnd::ReAddTray() {
  std::lock_guard<std::recursive_mutex> lock(m_trayLock);
  Tavkit::FrontendLog(1, L"TavlenFrontend", L"VurUrar::GUI::CDiskTrayRecverWnd::ReAddTray",
                      L"ReAddTray to(%d), m_nFlashType(%d), m_hWnd(%p)", m_nIconType, m_nFlashType,
                      static_cast<void*>(m_hWnd));
  // If the shell times out again, OnNotifyIcon posts another re-add, so the attempts go on at the
  // retry delay.
  OnNotifyIcon(NIM_ADD);
}

void CDiskTrayRecverWnd::RefreshTray() {
  std::lock_guard<std::recursive_mutex> lock(m_trayLock);
  Tavkit::FrontendLog(1, L"TavlenFrontend", L"VurUrar::GUI::CDiskTrayRecverWnd::RefreshTray",
                      L"ModifyTrayIcon to(%d), m_nFlashType(%d), m_hWnd(%p)", m_nIconType,
                      m_nFlashType, static_cast<void*>(m_hWnd));
  // Resends the picture of the current type only, and restarts that type's timer if it has one.
  ModifyTaskBarIcon(m_nIconType);
}

// ---- messages ----------------------------------------------------------------------------------

bool CDiskTrayRecverWnd::ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam,
                                              LRESULT* result) {
  // The result is 1 unless a branch sets 0; for WM_POWERBROADCAST that grants the request. Every
  // WM_TIMER is consumed here, whatever its id, and does not reach the host's procedure.
  const RegisteredMessages& m = Messages();
  *result = 1;
  if (message == kTrayCallbackMessage) {
    OnTrayNotify(lParam);
    *result = 0;
  } else if (message == m.taskbarCreated) {
    OnTaskBarCreated();
  } else if (message == WM_TIMER) {
    OnTimer(wParam);
  } else if (message == WM_POWERBROADCAST) {
    OnPower(wParam);
  } else if (message == m.netConnStatus) {
    OnNetCardChanged(wParam);
  } else if (message == m.forceQuit) {
    OnForceQuit();
  } else if (message == m.proxyStatus) {
    OnProxyStatusChanged(wParam);
  } else if (message == WM_APP + 1) {
    *result = 0;
  } else {
    return false;
  }
  return true;
}

void CDiskTrayRecverWnd::OnTrayNotify(LPARAM lParam) {
  switch (static_cast<UINT>(lParam)) {
    case WM_LBUTTONDOWN:
      m_leftButton();
      break;
    case WM_RBUTTONUP: {
      // The callback carries only the mouse message, not a position, so the menu point is read
      // from the cursor.
      POINT point{0, 0};
      GetCursorPos(&point);
      m_rightButton(point);
      break;
    }
    case NIN_BALLOONUSERCLICK:
      if (m_bBalloonClickable.load()) m_balloonClick();
      break;
    default:
      break;
  }
}

void CDiskTrayRecverWnd::OnTaskBarCreated() {
  // When the taskbar is created anew the icon is gone and must be added again. The type held
  // before, such as syncing, is not kept: signed in and connected gives normal, anything else
  // gives disconnected.
  std::lock_guard<std::recursive_mutex> lock(m_trayLock);
  if (m_hWnd && !Shell_NotifyIconW(NIM_ADD, &m_nid)) {
    const DWORD error = GetLastError();
    LogNotifyFailure(NIM_ADD, error);
    if (error == ERROR_TIMEOUT) PostRetry(true);
  }
  CZentStringW text;
  int type;
  ITrayLogin* login = GetTrayLogin();
  if (login && login->HasLogin()) {
    // Without the network information nothing says the network is gone.
    CNetInfoEx* net = CNetInfoEx::GetSingletonPtr();
    if (!net || net->IsConnected()) {
      text = ZentLoadString(L"IDS_SYNC_TITLE", L"platform");
      type = ETBIT_NORMAL;
      Tavkit::FrontendLog(2, L"ModifyTaskBarIcon", L"OnTaskBarCreated", L"ETBIT_NORMAL");
    } else {
      text = ZentLoadString(L"SyncDisConnect", L"platform");
      type = ETBIT_DISCONNECT;
      Tavkit::FrontendLog(2, L"ModifyTaskBarIcon", L"OnTaskBarCreated", L"ETBIT_DISCONNECT");
    }
  } else {
    text = ZentLoadString(L"SyncDisConnect", L"platform");
    type = ETBIT_DISCONNECT;
    Tavkit::FrontendLog(2, L"ModifyTaskBarIcon", L"OnTaskBarCreated", L"重新创建TrayIcon");
  }
  ModifyTaskBarIcon(type);
  SetTipText(text);
  // Fired last, so what a subscriber sets is not overwritten by the default icon and tip. The
  // slots run with the tray lock held.
  m_recreate();
}

void CDiskTrayRecverWnd::OnTimer(UINT_PTR id) {
  if (id == kTrayCompleteTimer) {
    // If another state has replaced "complete" within the five seconds, it is left alone and only
    // the timer ends.
    if (GetIconType() == ETBIT_SYNCCOMPLETE) {
      // The network information may not be there (yet): then nothing says it is disconnected.
      CNetInfoEx* net = CNetInfoEx::GetSingletonPtr();
      const bool connected = !net || net->IsConnected();
      const CZentStringW text =
          ZentLoadString(connected ? L"YomoSyncNew" : L"TavlenDisConnect", L"platform");
      // An empty text takes down a balloon that is still showing.
      ShowBalloon(L"", L"", 0, false);
      ModifyTaskBarIcon(connected ? ETBIT_NORMAL : ETBIT_DISCONNECT);
      SetTipText(text);
    }
    if (m_hWnd) KillTimer(m_hWnd, kTrayCompleteTimer);
  } else if (id == kTraySyncingTimer) {
    if (GetIconType() == ETBIT_SYNCING) {
      std::lock_guard<std::recursive_mutex> lock(m_trayLock);
      // The index runs 0, 1, 2, 3, 0, so one round of frames takes about 600 ms.
      m_frameIndex = (m_frameIndex + 1) % 4;
      m_currentSyncing = m_syncingFrames[m_frameIndex];
      ModifyTaskBarIcon(ETBIT_SYNCING);
    } else {
      // The first tick after syncing has ended stops the timer and rewinds to frame 0, where the
      // next sync starts.
      if (m_hWnd) KillTimer(m_hWnd, kTraySyncingTimer);
      std::lock_guard<std::recursive_mutex> lock(m_trayLock);
      m_currentSyncing = m_syncingFrames[0];
      m_frameIndex = 0;
    }
  }
}

void CDiskTrayRecverWnd::OnPower(WPARAM event) {
  if (event == kPowerSuspend) {
    Tavkit::FrontendLog(1, L"TavlenFrontend", L"VurUrar::GUI::CDiskTrayRecverWnd::OnPower",
                        L"PBT_APMSUSPEND  电脑即将进入休眠状态");
    if (m_fnSuspendNotify) m_fnSuspendNotify(true);
  } else if (event == kPowerResumeAutomatic) {
    Tavkit::FrontendLog(1, L"TavlenFrontend", L"VurUrar::GUI::CDiskTrayRecverWnd::OnPower",
                        L"PBT_APMRESUMEAUTOMATIC  电脑从休眠中恢复");
    if (m_fnSuspendNotify) m_fnSuspendNotify(false);
  }
}

// A lost connection is shown and passed on whether or not anyone is signed in. A restored one is
// ignored without a login, and then TrayNotifyNetworkConnectStatus is not called either. Values
// other than 0 and 1 do nothing.
void CDiskTrayRecverWnd::OnNetCardChanged(WPARAM connected) {
  if (connected == 0) {
    ModifyTaskBarIcon(ETBIT_DISCONNECT);
    SetTipText(L"网络未连接");
    Tavkit::FrontendLog(1, L"TavlenFrontend",
                        L"VurUrar::GUI::CDiskTrayRecverWnd::OnNetCardChanged", L"收到断网通知");
    TrayNotifyNetworkConnectStatus(0);
  } else if (connected == 1) {
    ITrayLogin* login = GetTrayLogin();
    if (!login || !login->HasLogin()) return;
    ModifyTaskBarIcon(ETBIT_NORMAL);
    SetTipText(L"Tavlen同步助手");
    Tavkit::FrontendLog(1, L"TavlenFrontend",
                        L"VurUrar::GUI::CDiskTrayRecverWnd::OnNetCardChanged", L"收到联网通知");
    login->AutoReLogin(0);
    TrayNotifyNetworkConnectStatus(1);
  }
}

void CDiskTrayRecverWnd::OnForceQuit() {
  if (CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr())
    if (DiskViewPtr main = views->FindView(L"MainWindow@VurUrarMain")) main->Close(0);
  // The quit is posted rather than run here, so this message handler returns before the loop ends.
  if (CMessageLoop* loop = CMessageLoop::Current())
    loop->PostTask(new CMessageLoop::QuitTask, 0);
}

void CDiskTrayRecverWnd::OnProxyStatusChanged(WPARAM state) {
  const int type = GetIconType();
  // With state 0, types 1 to 5 fall back to normal, while initial (8), disconnected (9) and paused
  // (10) keep their picture. The state is passed on below in every case.
  if (state == 0 && type >= ETBIT_SYNCCOMPLETE && type <= 5) ModifyTaskBarIcon(ETBIT_NORMAL);
  TrayNotifyNetworkConnectStatus(static_cast<int>(state));
}

}  // namespace GUI
}  // namespace VurUrar
