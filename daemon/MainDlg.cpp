/*
 * Runs a message-only window that turns window commands into a shutdown or into sample
 * notifications. Create hands the object's address to the window, WindowProc stores it at
 * WM_NCCREATE and reads it back for later messages, and OnCommand picks the action. A file-level
 * pointer, kept without a lock for use on the main thread, lets other code find the dialog and
 * close it.
 */
#include "daemon/MainDlg.h"

#include "base/MessageLoop.h"
#include "ipc/IpcConverters.h"
#include "ipc/IpcChannels.h"
#include "platform/win/thread_name.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

namespace {

const wchar_t kWindowClass[] = L"TavlenDaemonMainDlg";
const wchar_t kCaption[] = L"Tavlen同步守护进程";

CMainDlg* g_dialog = nullptr;

}  // namespace

CMainDlg::CMainDlg() { g_dialog = this; }

CMainDlg::~CMainDlg() {
  // The window has to go while the object is alive, because DestroyWindow sends WM_NCDESTROY at
  // once and WindowProc then writes to m_hwnd. After CloseDialog the handle is already null and
  // this is skipped.
  if (m_hwnd && IsWindow(m_hwnd)) DestroyWindow(m_hwnd);
  // A newer dialog that has published itself meanwhile keeps its place.
  if (g_dialog == this) g_dialog = nullptr;
}

CMainDlg* CMainDlg::Current() { return g_dialog; }

void CMainDlg::ClearCurrent() { g_dialog = nullptr; }

bool CMainDlg::Create() {
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &CMainDlg::WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc);  // a second registration fails harmlessly
  m_hwnd = CreateWindowExW(0, kWindowClass, kCaption, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           wc.hInstance, this);
  return m_hwnd != nullptr;
}

LRESULT CMainDlg::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // After storing the pointer, WM_NCCREATE still reaches the default handler below; a zero result
  // here would make window creation fail.
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<CMainDlg*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_CREATE:  // the dialog's initialisation: there is nothing to centre
      self->m_initThreadId = GetCurrentThreadId();
      return 0;
    case WM_DESTROY: return 0;
    case WM_NCDESTROY: self->m_hwnd = nullptr; return 0;
    // The low word is the command id and the high word the notification code: wParam 0x000000C9
    // gives id 201 and code 0, a click on the progress button.
    case WM_COMMAND: return self->OnCommand(LOWORD(wParam), HIWORD(wParam));
    default: return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
}

LRESULT CMainDlg::OnCommand(uint16_t id, uint16_t code) {
  switch (id) {
    case kIdOk:
    // The command id becomes the exit code, so OK posts 1 and Cancel posts 2.
    case kIdCancel: CloseDialog(id); return 0;
    case kIdAppAbout: return 0;
    case kIdSendProgress:
    case kIdShowNews:
    case kIdShowBubble:
      if (code == 0) SendTestNotification(id);  // BN_CLICKED only
      return 0;
    default: return 0;
  }
}

void CMainDlg::CloseDialog(int exitCode) {
  // The sync service releases the engine and posts a quit task to this thread's loop; the loop
  // ends on that task or on WM_QUIT, whichever comes first.
  if (CTavlenMirror* mirror = CTavlenMirror::GetSingletonPtr()) {
    // The answer is dropped: closing goes on whatever the service returns.
    ipc::CQuitReq req;
    ipc::CQuitRsp rsp;
    mirror->DoServerAction(req, rsp);
  }
  if (m_hwnd && IsWindow(m_hwnd)) DestroyWindow(m_hwnd);
  // Posts to the calling thread's queue, so only a call on the main loop's thread ends that loop.
  PostQuitMessage(exitCode);
}

void CMainDlg::SendTestNotification(uint16_t id) {
  CIpcTavlenDaemonServerProxy* proxy = CIpcTavlenDaemonServerProxy::GetSingletonPtr();
  if (!proxy) return;
  boost::shared_ptr<CIpcTavlenDaemonServerMgr> mgr = proxy->GetCmdMgr();
  if (!mgr) return;
  // OnCommand passes only the three test ids, so the last branch stands for kIdShowBubble.
  if (id == kIdSendProgress) {
    ipc::CNotifySyncTotalProgressReq req;
    req.upload_count = 10;
    req.uploaded_count = 1;
    req.download_count = 20;
    req.downloaded_count = 2;
    req.curr_upload_file_list = {"upload"};
    req.curr_download_file_list = {"download"};
    req.progress_type = 1;  // the daemon's sample reports transfer progress
    mgr->m_cmdNotifySyncTotalProgress(req);
  } else if (id == kIdShowNews) {
    ipc::CNotifyNewsToMainFrameReq req;
    req.source = 0;
    req.news = "abcd";
    req.full_path = "aaaaf";
    req.display_time = 3000;
    mgr->Member<
        IPCServerCMD<23206, ipc::CNotifyNewsToMainFrameReq, ipc::CNotifyNewsToMainFrameRsp>>()(req);
  } else {
    ipc::CNotifyShowBubbleTipReq req;
    req.type = 0;
    req.title = "title";
    req.info = "info";
    req.time_out = 3;
    mgr->Member<IPCServerCMD<23210, ipc::CNotifyShowBubbleTipReq, ipc::CNotifyShowBubbleTipRsp>>()(
        req);
  }
}

}  // namespace VurUrar
