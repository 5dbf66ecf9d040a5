#pragma once
// The daemon's one window: a hidden message-only window standing for its modeless dialog.
// Closing it is the daemon's only way to stop: it tells the sync service to quit, destroys the
// window and posts the quit message that ends the main loop.  The quit request, a daemon
// channel that could not be set up, the window's OK and Cancel commands and SIGINT/SIGTERM
// close it.  Three test commands send the daemon's sample notifications.
//
//   CMainDlg dlg;                     // publishes itself as CMainDlg::Current()
//   if (dlg.Create()) { ... run the main loop ... }
//
// Everything here runs on the main loop's thread, which owns the window.
#include <cstdint>

#include "platform/win/message_queue.h"

namespace VurUrar {

class CMainDlg {
 public:
  // Command ids of the window (the dialog's buttons).
  enum : uint16_t {
    kIdOk = 1,
    kIdCancel = 2,
    kIdSendProgress = 201,
    kIdShowNews = 202,
    kIdShowBubble = 203,
    kIdAppAbout = 0xE140,
  };

  CMainDlg();
  ~CMainDlg();
  CMainDlg(const CMainDlg&) = delete;
  CMainDlg& operator=(const CMainDlg&) = delete;

  // The process's dialog, null before construction and after ClearCurrent or destruction.
  static CMainDlg* Current();
  static void ClearCurrent();

  // Creates the hidden window on the calling thread; false when it cannot be made.
  bool Create();
  HWND Handle() const { return m_hwnd; }
  // Asks the sync service to quit, destroys the window, posts WM_QUIT with exitCode.
  void CloseDialog(int exitCode);

 private:
  static LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT OnCommand(uint16_t id, uint16_t code);
  void SendTestNotification(uint16_t id);

  HWND m_hwnd = nullptr;
  uint32_t m_initThreadId = 0;
};

}  // namespace VurUrar
