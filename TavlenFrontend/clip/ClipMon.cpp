/*
 * Watches the clipboard from a thread of its own and passes changed text on as numbered messages.
 * StartClipMon makes the thread, whose hidden window joins the clipboard viewer chain; a change
 * notification leads to GetClipboardData, which compares the text with the last one before sending
 * it. Uploads read the clipboard the same way, then InternalUpload keeps a copy for GetUploadText.
 * The texts and the download flag are shared between threads, under one mutex for the texts and
 * another for the flag. StopClipMon must run before the object goes, as the thread works on it.
 */
#include "TavlenFrontend/clip/ClipMon.h"

#include <cstdarg>
#include <cstdio>

#include "TavlenFrontend/helpers/TkLog.h"
#include "platform/win/clipboard.h"
#include "platform/win/clock.h"
#include "platform/win/thread_name.h"

namespace VurUrar {

namespace {

constexpr uint32_t kBusText = 5;
constexpr uint32_t kBusTip = 4;
constexpr uint32_t kBusHotKeyWindow = 7;
constexpr uint32_t kBusLog = 9;
constexpr uint32_t kBusForward = 11;
constexpr uint32_t kBusMayUse = 14;
constexpr uint32_t kBusReadLog = 17;
constexpr UINT kDownloadTimer = 1000;
constexpr UINT kSetHotKeyMessage = WM_USER + 1000;
constexpr UINT WM_HOTKEY_ = 0x0312;
constexpr DWORD kQuietMs = 500;

CClipMon* g_instance = nullptr;

std::function<void(DWORD)>& Wait() {
  static std::function<void(DWORD)> wait;
  return wait;
}
void Pause(DWORD ms) {
  if (Wait())
    Wait()(ms);
  else
    Sleep(ms);
}

const wchar_t kMonitorClass[] = L"ClipMonWindow";
const wchar_t kHotKeyClass[] = L"ClipMonHotKey";

bool RegisterClasses() {
  static const bool registered = [] {
    for (const wchar_t* name : {kMonitorClass, kHotKeyClass}) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = name == kMonitorClass ? nullptr : DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = name;
      if (name == kMonitorClass) wc.lpfnWndProc = DefWindowProcW;
      RegisterClassExW(&wc);
    }
    return true;
  }();
  return registered;
}

}  // namespace

CClipMon* CClipMon::GetInstance() {
  if (!g_instance) g_instance = new CClipMon;
  return g_instance;
}

void CClipMon::Release() {
  if (!g_instance) return;
  // The thread uses the object, and destroying a std::thread that is still joinable would end the
  // program, so it is stopped and joined before the delete.
  g_instance->StopClipMon();
  delete g_instance;
  g_instance = nullptr;
}

void CClipMon::SetWaitForTesting(std::function<void(DWORD)> wait) { Wait() = std::move(wait); }

// AddListener sends message 0 at once, so OnMessage already runs during construction, with
// m_lastText still empty. Starting m_lastRead at the present leaves notifications of the first 500
// ms unread.
CClipMon::CClipMon() : m_lastRead(GetTickCount()) {
  CMessageMgr::GetInstance()->AddListener(this);
}

CClipMon::~CClipMon() { CMessageMgr::GetInstance()->DelListener(this); }

void CClipMon::Log(uint32_t id, const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  // The size passed is 4095 and one place goes to the terminator, so a message of 5000 characters
  // is cut to 4094 before the newline is added.
  vsnprintf(buffer, sizeof buffer - 1, format, args);
  va_end(args);
  LogRecord record{"ClipMon", std::string(buffer) + "\n"};
  Send(id, &record);
}

void CClipMon::StartClipMon() {
  if (m_thread.joinable()) return;
  CreateHotKeyWindow();
  m_windowReady = false;
  m_thread = std::thread([this] { ClipThread(); });
  // The window exists before the caller goes on, so a stop right after finds it.
  while (!m_windowReady) std::this_thread::yield();
}

// Call it on the thread that called StartClipMon, since Windows lets just the creating thread
// destroy the hot-key window. The monitor thread must not call it, as it would join itself.
void CClipMon::StopClipMon() {
  if (!m_thread.joinable()) return;
  DestroyHotKeyWindow();
  PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
  m_thread.join();
  m_threadId = 0;
}

void CClipMon::ClipThread() {
  winplat::SetThreadNameForDebugger(GetCurrentThreadId(), "ClipMon");
  m_threadId = GetCurrentThreadId();
  RegisterClasses();
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists from here
  HWND window = CreateWindowExW(0, kMonitorClass, L"ClipMon", 0, 0, 0, 0, 0, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window) {
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MonitorProc));
    m_window = window;
    // CreateWindowExW has already sent its WM_CREATE to the class's DefWindowProcW, so the joining
    // work is started by hand once MonitorProc is in place.
    OnMonitorMessage(WM_CREATE, 0, 0);
  }
  // Set even if no window could be made, or StartClipMon would wait for ever.
  m_windowReady = true;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // A message posted to the thread has no window, and DispatchMessageW would drop it. Given the
    // monitor window, it reaches OnMonitorMessage.
    if (!msg.hwnd && msg.message == kSetHotKeyMessage) msg.hwnd = m_window;
    DispatchMessageW(&msg);
  }
  if (m_window && IsWindow(m_window)) {
    OnMonitorMessage(WM_DESTROY, 0, 0);
    DestroyWindow(m_window);
  }
  m_window = nullptr;
}

LRESULT CClipMon::MonitorProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CClipMon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, message, wParam, lParam);
  return self->OnMonitorMessage(message, wParam, lParam);
}

LRESULT CClipMon::OnMonitorMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      // SetClipboardViewer sends WM_DRAWCLIPBOARD to the new window before it returns. The flag
      // marks that one, so it is not taken for a change.
      m_joining = 1;
      m_next = SetClipboardViewer(m_window);
      m_joining = 0;
      SetTimer(m_window, kDownloadTimer, 10000, nullptr);
      return 0;
    case WM_DESTROY:
      ChangeClipboardChain(m_window, m_next);
      m_next = nullptr;
      return 0;
    case WM_CHANGECBCHAIN:
      // wParam is the window leaving the chain and lParam its successor. If the next window is the
      // one leaving, the link skips over it; otherwise the message travels on.
      if (m_next == reinterpret_cast<HWND>(wParam))
        m_next = reinterpret_cast<HWND>(lParam);
      else if (m_next && m_next != m_window && IsWindow(m_next))
        SendMessageW(m_next, message, wParam, lParam);
      return 0;
    case WM_DRAWCLIPBOARD:
      // The rest of the chain is told first, so it does not wait for the pause and the read below.
      if (m_next && m_next != m_window && IsWindow(m_next)) SendMessageW(m_next, message, wParam, lParam);
      if (m_joining == 0) {
        const DWORD now = GetTickCount();
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x100
        // is 512 ms, so the clipboard is read. A notification 400 ms after the last read is passed
        // over.
        if (static_cast<DWORD>(now - m_lastRead) > kQuietMs) {
          Pause(150);  // another program may still be writing
          GetClipboardData(false);
          m_lastRead = now;
        }
      } else {
        Log(kBusLog, "WM_DRAWCLIPBOARD that I sent");
        m_joining = 0;
      }
      return 0;
    case WM_HOTKEY_:
      HotKeyProc();
      return 0;
    case kSetHotKeyMessage: {
      // No global hot keys on this desktop.
      static bool logged = false;
      if (!logged) Log(kBusLog, "global hot keys are not available: refused");
      logged = true;
      return 0;
    }
    case WM_TIMER:
      if (wParam == kDownloadTimer) {
        // The timer works once, ten seconds after the window joined the chain. A listener objects
        // by writing a nonzero value through the pointer.
        KillTimer(m_window, kDownloadTimer);
        int objection = 0;
        Send(kBusMayUse, &objection);
        if (objection == 0) {
          std::lock_guard<std::mutex> g(m_flagLock);
          m_downloadRequested = 1;
        }
      }
      return 0;
    default:
      return DefWindowProcW(m_window, message, wParam, lParam);
  }
}

// Makes three attempts with 500 ms between them, so a busy clipboard costs about a second before
// the call gives up. With fix set, an empty clipboard leaves m_lastText alone, and changed text
// makes the window leave and rejoin the chain.
void CClipMon::GetClipboardData(bool fix) {
  Log(kBusReadLog, "GetClipboardData: [bFix = %d])", fix ? 1 : 0);
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    opened = OpenClipboard(m_window) != 0;
    if (!opened) {
      Log(kBusReadLog, "GetClipboardData Failed)");
      if (attempt < 2) Pause(500);
    }
  }
  if (!opened) return;
  std::wstring text;
  GetClipboardText(&text);
  CloseClipboard();
  if (text.empty()) {
    if (!fix) {
      std::lock_guard<std::mutex> g(m_textLock);
      m_lastText.clear();
    }
    std::wstring empty;
    Send(kBusText, &empty);
    return;
  }
  {
    std::lock_guard<std::mutex> g(m_textLock);
    if (text == m_lastText) {
      Log(kBusReadLog, "GetClipboardData: content is not changed");
      return;
    }
    if (fix) {
      ChangeClipboardChain(m_window, m_next);
      m_joining = 1;
      m_next = SetClipboardViewer(m_window);
      m_joining = 0;
    }
    m_lastText = text;
  }
  // Sent after the lock is released, so a listener that asks for the upload text does not block on
  // a mutex its own thread holds.
  Send(kBusText, &text);
}

void CClipMon::InternalUpload() {
  Log(kBusLog, "Uploading");
  bool any;
  {
    std::lock_guard<std::mutex> g(m_textLock);
    // Takes the remembered text whatever the read before it found: if the clipboard was empty or
    // stayed busy, the previous text is uploaded. The tip carries 1 when there is text and 3 when
    // there is none.
    m_uploadText = m_lastText;
    any = !m_uploadText.empty();
  }
  TipRecord tip{any ? 1 : 3, L"", L""};
  Send(kBusTip, &tip);
}

void CClipMon::HotKeyProc() {
  Log(kBusLog, "OnHotKey");
  int answer = 0;
  Send(kBusMayUse, &answer);
  if (answer == 0) {
    GetClipboardData(true);
    InternalUpload();
  } else {
    TipRecord tip{3, L"", L""};
    Send(kBusTip, &tip);
  }
}

void CClipMon::Upload() {
  Log(kBusLog, "Upload");
  int answer = 0;
  Send(kBusMayUse, &answer);
  if (answer == 1) {
    TipRecord tip{3, L"", L""};
    Send(kBusTip, &tip);
    return;
  }
  GetClipboardData(true);
  InternalUpload();
}

void CClipMon::Dnload() {
  std::lock_guard<std::mutex> g(m_flagLock);
  m_downloadRequested = 1;
}

bool CClipMon::IsDownloadRequested() {
  std::lock_guard<std::mutex> g(m_flagLock);
  return m_downloadRequested != 0;
}

std::wstring CClipMon::GetUploadText() {
  std::lock_guard<std::mutex> g(m_textLock);
  return m_uploadText;
}

void CClipMon::OnMessage(IListener*, uint32_t id, void* data) {
  if (id == CMessageMgr::HM_AddListener) {
    std::wstring text;
    {
      std::lock_guard<std::mutex> g(m_textLock);
      text = m_lastText;
    }
    // The text itself never goes to a log: its length does.
    Log(kBusLog, "CClipMon::OnMessage : HM_AddListener[%zu characters]", text.size());
    // Message 0 follows each AddListener, so a listener that joins late gets the current text, and
    // the earlier ones get it again.
    Send(kBusText, &text);
  } else if (id == 2 && data) {
    RequestRecord* request = static_cast<RequestRecord*>(data);
    Log(kBusLog, "OnMessage(%d)", request->subCode);
    if (request->subCode == 104) {
      std::lock_guard<std::mutex> g(m_flagLock);
      m_downloadRequested = 1;
    } else if (request->subCode == 102) {
      // Listeners get the address of a copy, so an answer written through it leaves the request
      // unchanged.
      int32_t value = request->value;
      Send(kBusForward, &value);
    }
  }
}

void CClipMon::SetClipboardData(const std::wstring& text) {
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    opened = OpenClipboard(m_window) != 0;
    if (!opened && attempt < 2) Pause(500);
  }
  if (!opened) return;
  EmptyClipboard();
  const bool handed = SetClipboardText(text) != 0;
  CloseClipboard();
  // A failed hand-over sends no tip, although EmptyClipboard has already removed the old contents.
  if (!handed) return;
  TipRecord tip{2, L"剪贴板更新", text};
  Send(kBusTip, &tip);
  Log(kBusLog, "DnloadThread SendMessage(HM_PutTip, [%zu characters])", text.size());
}

bool CClipMon::CreateHotKeyWindow() {
  RegisterClasses();
  if (!m_hotKeyWindow)
    m_hotKeyWindow = CreateWindowExW(0, kHotKeyClass, L"HOTKEY_WND", 0, 0, 0, 0, 0, nullptr,
                                     nullptr, GetModuleHandleW(nullptr), nullptr);
  int32_t zero = 0;
  // Sent even when the window could not be made; the return value alone tells the two cases apart.
  Send(kBusHotKeyWindow, &zero);
  return m_hotKeyWindow != nullptr;
}

bool CClipMon::DestroyHotKeyWindow() {
  if (!m_hotKeyWindow || !IsWindow(m_hotKeyWindow)) return false;
  const bool done = DestroyWindow(m_hotKeyWindow) != 0;
  m_hotKeyWindow = nullptr;
  return done;
}

}  // namespace VurUrar
