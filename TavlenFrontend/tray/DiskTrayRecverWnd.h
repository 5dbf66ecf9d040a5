#pragma once
// The hidden window that owns the tray icon: the notify-icon record, the picture of each icon
// type (the syncing frames, the five-second fall-back of "complete"), the tooltip, balloons
// filtered by the user's balloon option, and the icon's mouse messages turned into signals.
// It also hears the process's broadcasts: "TaskbarCreated" (the tray came back),
// "WM_NETCONNSTATUS", "WM_PROXYSTATUSCHG", "WM_FORCEQUIT" and WM_POWERBROADCAST.
//
//   CDiskTrayRecverWnd wnd;                 // embedded in the tray manager
//   wnd.Create(L"");                        // the toolkit's message window, subclassed
//   wnd.OnNotifyIcon(NIM_ADD);              // type 8, "TavlenLogout" tip
//   wnd.ModifyTaskBarIcon(ETBIT_SYNCING);   // frames every 150 ms (timer 4)
//
// Every icon call copies the template record, sets only what it changes and restores it, so the
// template keeps the first icon and tip; the lasting state is the icon type and the tip text.
// A call that the shell answers with ERROR_TIMEOUT is tried again 5000 ms later (at most one
// retry of each kind waits).  UI thread only; the tray lock guards the record all the same.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "ipc/IpcStructs.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/veld/VeldTray.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

enum ETrayBarIconType {
  ETBIT_NORMAL = 0,
  ETBIT_SYNCCOMPLETE = 1,
  ETBIT_SYNCING = 2,
  ETBIT_SYNCERR = 3,
  ETBIT_INITIAL = 8,
  ETBIT_DISCONNECT = 9,
  ETBIT_SYNC_PAUSED = 10,
};

// The icon's callback message (WM_USER + 125) and the two timers.
constexpr UINT kTrayCallbackMessage = 0x47D;
constexpr UINT_PTR kTrayCompleteTimer = 3;
constexpr UINT_PTR kTraySyncingTimer = 4;
constexpr UINT kTrayRetryDelayMs = 5000;

// The conflict balloon's text for a list of pairs; empty for none or a pair without a name.
TAVLEN_FRONTEND_EXPORT CZentStringW FormatBubbleTip(const std::vector<ipc::ConflictItemPair>& pairs);
// The part after the last backslash (or slash), or the whole path.
TAVLEN_FRONTEND_EXPORT CZentStringW GetFileNameFromPath(const CZentStringW& path);

class TAVLEN_FRONTEND_EXPORT CDiskTrayRecverWnd {
 public:
  typedef boost::signals2::signal<void()> VoidSignal;
  typedef boost::signals2::signal<void(const POINT&)> PointSignal;
  typedef boost::signals2::signal<void(unsigned long, unsigned long)> DeviceSignal;

  CDiskTrayRecverWnd();
  ~CDiskTrayRecverWnd();
  CDiskTrayRecverWnd(const CDiskTrayRecverWnd&) = delete;
  CDiskTrayRecverWnd& operator=(const CDiskTrayRecverWnd&) = delete;

  bool Create(const wchar_t* unusedTitle);
  void InitNotifyIconData();
  void OnNotifyIcon(DWORD message);
  void ModifyTaskBarIcon(int type);
  void SetTipText(const CZentStringW& text);
  void ShowBalloon(const CZentStringW& title, const CZentStringW& text, UINT timeout, bool force);
  void ShowSyncConflictBubble(const ipc::CNotifySyncConflictReq& req);
  void ReAddTray();
  void RefreshTray();
  // The hidden window takes the user's input before the menu opens over it.
  void BringToForeground();
  BOOL Detach();

  boost::signals2::connection SubscribeOnTrayDoubleClick(const VoidSignal::slot_type& slot) {
    return m_leftButton.connect(slot);
  }
  boost::signals2::connection SubscribeOnTrayMenu(const PointSignal::slot_type& slot) {
    return m_rightButton.connect(slot);
  }
  boost::signals2::connection SubscribeOnTrayRecreate(const VoidSignal::slot_type& slot) {
    return m_recreate.connect(slot);
  }
  boost::signals2::connection SubscribeOnDeviceArrival(const DeviceSignal::slot_type& slot) {
    return m_deviceArrival.connect(slot);
  }
  boost::signals2::connection SubscribeOnBalloonClick(const VoidSignal::slot_type& slot) {
    return m_balloonClick.connect(slot);
  }
  void SubscribeSuspendNotify(std::function<void(bool)> callback);

  HWND GetHWND() const { return m_hWnd; }
  int GetIconType() const;
  CZentStringW GetTipText() const;
  bool IsBalloonClickable() const { return m_bBalloonClickable.load(); }

  // The delay of a retry after a busy shell (5000 ms); tests shorten it (0 restores it).
  static UINT RetryDelayMs();
  static void SetRetryDelayForTesting(UINT ms);

  // The window's message handling (the subclassed procedure calls it).
  bool ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

 private:
  class CReAddTray;
  class CRefreshTray;

  void OnTrayNotify(LPARAM lParam);
  void OnTaskBarCreated();
  void OnTimer(UINT_PTR id);
  void OnPower(WPARAM event);
  void OnNetCardChanged(WPARAM connected);
  void OnForceQuit();
  void OnProxyStatusChanged(WPARAM state);
  void LogNotifyFailure(DWORD message, DWORD error);
  void PostRetry(bool add);
  HICON IconOf(int type) const;
  static LRESULT SubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND m_hWnd = nullptr;
  WNDPROC m_previousProc = nullptr;
  VoidSignal m_leftButton;
  PointSignal m_rightButton;
  VoidSignal m_recreate;
  DeviceSignal m_deviceArrival;
  VoidSignal m_balloonClick;
  CZentComPtr<IVeldMessageWindow> m_host;
  NOTIFYICONDATAW m_nid;
  HICON m_syncingFrames[4] = {};
  int m_frameIndex = 0;
  HICON m_currentSyncing = nullptr;
  mutable std::recursive_mutex m_trayLock;
  int m_nIconType = ETBIT_INITIAL;
  CZentStringW m_strTip;
  int m_nFlashType = -1;
  std::function<void(bool)> m_fnSuspendNotify;
  std::atomic<bool> m_bBalloonClickable{false};
};

}  // namespace GUI
}  // namespace VurUrar
