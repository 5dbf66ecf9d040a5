#pragma once
// The notification-area icon: a model of the desktop's tray that the UI's tray window talks to
// with the familiar notify-icon calls, and that a backend mirrors into a real tray icon.
//
//   NOTIFYICONDATAW nid{}; nid.hWnd = window; nid.uID = 1; nid.uFlags = NIF_ICON | NIF_TIP;
//   nid.hIcon = LoadTrayIcon(220); ...
//   Shell_NotifyIconW(NIM_ADD, &nid);             // the icon appears
//   Shell_NotifyIconW(NIM_MODIFY, &nid);          // only the fields named by uFlags change
//
// The model keeps one record per (window, id): icon, tooltip (127 UTF-16 units), the last
// balloon (title 63, text 255, time-out) and the callback message.  What a user does on the icon
// (veld::tray::UserLeftPress and the others) is sent to the icon's window as its callback
// message with the mouse message in lParam, on the calling (UI) thread, as the shell would.
// Tests and the probe read the records; an injected failure makes the next calls fail with a
// chosen error (ERROR_TIMEOUT 1460, as a busy shell answers).  UI thread only.
#include <functional>
#include <string>
#include <vector>

#include "platform/win/guid.h"
#include "platform/win/message_queue.h"
#include "platform/win/win_types.h"

struct HICON__;
typedef HICON__* HICON;

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_MODIFY = 1;
constexpr DWORD NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 0x01;
constexpr UINT NIF_ICON = 0x02;
constexpr UINT NIF_TIP = 0x04;
constexpr UINT NIF_STATE = 0x08;
constexpr UINT NIF_INFO = 0x10;
constexpr UINT NIN_BALLOONUSERCLICK = 0x405;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;

struct NOTIFYICONDATAW {
  DWORD cbSize;
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  wchar_t szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  wchar_t szInfo[256];
  union {
    UINT uTimeout;
    UINT uVersion;
  };
  wchar_t szInfoTitle[64];
  DWORD dwInfoFlags;
  GUID guidItem;
  HICON hBalloonIcon;
};

// FALSE with the last error set when the call fails (no such icon, an injected failure).
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);
// The icon of a resource number: the picture "platformtheme:tray/<number>.png".  Handles live
// as long as the process; the same number gives the same handle.
HICON LoadTrayIcon(int resourceId);
// The cursor position of the last user action on the tray (the screen's origin before any).
BOOL GetCursorPos(POINT* point);

namespace veld {
namespace tray {

// What the desktop shows for one icon.
struct IconRecord {
  HWND hwnd = nullptr;
  UINT id = 0;
  UINT callbackMessage = 0;
  int iconId = 0;          // the resource number of the picture; 0 none
  std::wstring iconPath;   // "platformtheme:tray/<number>.png"
  std::wstring tip;
  std::wstring balloonTitle;  // the last balloon asked for
  std::wstring balloonText;
  UINT balloonTimeout = 0;
  int balloonCount = 0;  // balloons asked for so far (an empty one removes the shown one)
};

// The icons shown now, in order of adding.
std::vector<IconRecord> Icons();
// The first icon's record; false when no icon is shown.
bool FirstIcon(IconRecord* record);
// The resource number behind a handle of LoadTrayIcon (0 for any other).
int IconIdOf(HICON icon);

// The next `count` calls fail with `error` (0 count: none).
void FailNextCalls(DWORD error, int count);
// Forgets every icon and failure (tests).
void ResetForTesting();

// User actions on the first icon; false when no icon is shown.
bool UserLeftPress();
bool UserRightClick(POINT at);
bool UserBalloonClick();
// The desktop's tray came (back): every icon is gone and "TaskbarCreated" is broadcast to the
// process's windows, which add theirs again.
void TrayHostRestarted();

// A backend that mirrors the icons (the Qt backend's system tray icon); told of every change.
class ITrayBackend {
 public:
  virtual ~ITrayBackend() = default;
  virtual void OnIconChanged(const IconRecord& icon, bool balloonAsked) = 0;
  virtual void OnIconRemoved(HWND hwnd, UINT id) = 0;
};
void SetTrayBackend(ITrayBackend* backend);  // not owned; null removes it

}  // namespace tray
}  // namespace veld
