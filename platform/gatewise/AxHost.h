#pragma once
// Control host windows: hidden windows of the classes "AtlAxWin140" and "AtlAxWinLic140" that
// each hold one control and carry what the control raises to the thread that owns the window.
//
//   gatewise::AxWinInit();                              // once: the two window classes
//   HWND host = CreateWindowExW(0, gatewise::kAxHostClass, L"", 0, 0, 0, 0, 0, owner, nullptr,
//                               GetModuleHandleW(nullptr), nullptr);
//   gatewise::AxAttachControl(control, host);           // the window holds and sites it
//   ...
//   DestroyWindow(host);                                // the control leaves its host
//
// A window made with a ProgID as its title creates that control itself (AxGetControl hands it
// out).  A control that implements IGatewiseHostedControl is told its host window, and gets the
// messages from WM_USER up that reach the window, on the window's thread: a control posts its
// events there, so that they arrive on a later turn of that thread's loop.
#include "platform/com/unknown.h"
#include "platform/win/message_queue.h"

struct IGatewiseHostedControl : IUnknown {
  // The window the control now lives in; null when it leaves it.
  virtual HRESULT SetHostWindow(HWND host) = 0;
  // A message of WM_USER or above that reached the host window.
  virtual HRESULT OnHostMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
};
ZENT_DECLARE_IID(IGatewiseHostedControl, IUnknown, "{5C0D7E1B-8A42-4F63-9B1E-27D4A9C3F081}")

namespace gatewise {

constexpr const wchar_t* kAxHostClass = L"AtlAxWin140";
constexpr const wchar_t* kAxHostLicClass = L"AtlAxWinLic140";

// Registers both window classes; true once they are there (safe to call again).
bool AxWinInit();
// Places the control in the host window (a control already there leaves it).  E_INVALIDARG
// for a window that is not a host window of this thread.
HRESULT AxAttachControl(IUnknown* control, HWND host);
// The control the host window holds: S_OK, or S_FALSE and null when it holds none.
HRESULT AxGetControl(HWND host, IUnknown** control);

}  // namespace gatewise
