// Windows: their handles, show commands, placement, close requests and modal runs.
//
// Each window element owns a message-only window of the thread's queue (platform/win), so it
// has a live handle that other code can post to; WM_CLOSE to it is the close box.  A modal run
// is a nested message loop on the same thread: the UI loop's pump window keeps receiving its
// work and timer messages there, so posted tasks and timers go on while a dialog is open.
#include <algorithm>
#include <map>

#include "platform/veld/VeldBackend.h"
#include "platform/veld/VeldMetrics.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldScreen.h"
#include "platform/veld/VeldTesting.h"

namespace veld {

namespace {

const wchar_t kWindowClass[] = L"VeldWindow";
// Posted to a window when a modal script is waiting for it.
constexpr UINT kRunScriptMessage = WM_APP + 0x356;
constexpr int kCloseBoxCode = 2;  // IDCANCEL
constexpr int SW_HIDE_ = 0;
constexpr int SW_SHOWMINIMIZED_ = 2;
constexpr int SW_SHOWNOACTIVATE_ = 4;
constexpr int SW_MINIMIZE_ = 6;
constexpr int SW_SHOWMINNOACTIVE_ = 7;
constexpr int SW_SHOWNA_ = 8;

std::map<HWND, CVeldNode*>& Windows() {
  static std::map<HWND, CVeldNode*> windows;
  return windows;
}
CVeldNode* g_active = nullptr;

LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

void RegisterWindowClass() {
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &WindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  registered = RegisterClassExW(&wc) != 0;
}

}  // namespace

// Scripts waiting for a window's modal run (VeldTesting.cpp).
bool TakeModalScript(CVeldNode* window, std::function<void()>* run);

struct WindowRegistry {
  static void Attach(CVeldNode* node) {
    RegisterWindowClass();
    node->m_hwnd = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
    if (node->m_hwnd) Windows()[node->m_hwnd] = node;
  }
  static void Detach(HWND hwnd) {
    auto it = Windows().find(hwnd);
    if (it == Windows().end()) return;
    if (g_active == it->second) g_active = nullptr;
    Windows().erase(it);
  }
};

void AttachWindowHandle(CVeldNode* node) { WindowRegistry::Attach(node); }

CVeldNode* WindowOfHandle(HWND hwnd) {
  auto it = Windows().find(hwnd);
  return it == Windows().end() ? nullptr : it->second;
}

namespace {

std::map<HWND, std::function<void()>>& PendingScripts() {
  static std::map<HWND, std::function<void()>> scripts;
  return scripts;
}

LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CVeldNode* node = WindowOfHandle(hwnd);
  if (message == WM_DESTROY) {
    WindowRegistry::Detach(hwnd);
    PendingScripts().erase(hwnd);
    return 0;
  }
  if (!node) return DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == WM_CLOSE) {
    node->UserClose(kCloseBoxCode);
    return 0;
  }
  if (message >= WM_USER && message != kRunScriptMessage) {
    // Private messages posted to the window reach the root element's message handlers.
    return node->SendVeldMessage(message, wParam, lParam);
  }
  if (message == kRunScriptMessage) {
    auto it = PendingScripts().find(hwnd);
    if (it != PendingScripts().end()) {
      std::function<void()> run = std::move(it->second);
      PendingScripts().erase(it);
      run();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

HRESULT CVeldNode::SetTitle(const wchar_t* title) {
  m_title = title ? title : L"";
  Changed();
  return S_OK;
}

HRESULT CVeldNode::ShowWindow(int command) {
  if (m_kind != Kind::kWindow || m_destroyed) return E_FAIL;
  bool show = command != SW_HIDE_;
  m_showState = command;
  m_hidden = show ? FALSE : TRUE;
  if (show) {
    LayoutChildren();
    KeepOnScreen();
    bool activate = command != SW_SHOWNOACTIVATE_ && command != SW_SHOWMINIMIZED_ &&
                    command != SW_MINIMIZE_ && command != SW_SHOWMINNOACTIVE_ &&
                    command != SW_SHOWNA_;
    if (activate) g_active = this;
    if (Backend()) Backend()->OnWindowShown(this);
  } else {
    if (g_active == this) g_active = nullptr;
    if (Backend()) Backend()->OnWindowHidden(this);
  }
  return S_OK;
}

// Over the owner, or on the screen the window belongs to; either way inside that screen.  A
// window shown now keeps its place (the user may have moved it): centring it again at a later
// state only keeps it on its screen.
HRESULT CVeldNode::CenterWindow(HWND owner) {
  if (m_kind != Kind::kWindow) return E_FAIL;
  if (!m_hidden) {
    KeepOnScreen();
    Changed();
    return S_OK;
  }
  CVeldNode* over = WindowOfHandle(owner);
  if (over == this) over = nullptr;
  const ScreenArea screen = ScreenOf(over ? over->m_rect : m_rect);
  m_rect = KeptInside(CentredOn(m_rect, over ? over->m_rect : screen.available), screen.available);
  Changed();
  return S_OK;
}

void CVeldNode::KeepOnScreen() {
  if (m_kind == Kind::kWindow) m_rect = KeptInside(m_rect, ScreenOf(m_rect).available);
}

void CVeldNode::UserMoved(LONG x, LONG y) {
  if (m_kind != Kind::kWindow || m_destroyed) return;
  const LONG w = m_rect.right - m_rect.left, h = m_rect.bottom - m_rect.top;
  m_rect =
      RECT{ClampCoordinate(x), ClampCoordinate(y), ClampCoordinate(static_cast<int64_t>(x) + w),
           ClampCoordinate(static_cast<int64_t>(y) + h)};
}

HRESULT CVeldNode::ActivateWindow() {
  if (m_kind != Kind::kWindow || m_hidden) return S_FALSE;
  g_active = this;
  Changed();
  return S_OK;
}

BOOL CVeldNode::IsActive() { return g_active == this; }

HRESULT CVeldNode::UserClose(int code) {
  if (m_kind != Kind::kWindow || m_destroyed) return E_FAIL;
  CZentComPtr<IUnknown> keep(Identity());
  CZentComPtr<IZentData> request;
  request.Attach(Util::Data::CreateZentData());
  request->PutInt(L"bCancelClose", 0);
  FireEvent(VeldEvent::kCloseRequest, request);
  if (request->GetIntOr(L"bCancelClose") == 1) return S_FALSE;
  return Close(code);
}

HRESULT CVeldNode::Close(int code) {
  if (m_kind != Kind::kWindow || m_destroyed) return E_FAIL;
  CZentComPtr<IUnknown> keep(Identity());
  m_modalCode = code;
  m_modalEnded = true;
  if (!m_destroyed) ShowWindow(SW_HIDE_);
  return S_OK;
}

HRESULT CVeldNode::ShowModal(HWND owner, int flags, int* code) {
  VELD_CHECK_UI_THREAD();
  if (m_kind != Kind::kWindow || m_destroyed) return E_FAIL;
  CZentComPtr<IUnknown> keep(Identity());
  CVeldNode* ownerNode = WindowOfHandle(owner);
  CZentComPtr<IUnknown> keepOwner(ownerNode ? ownerNode->Identity() : nullptr);
  BOOL ownerWasEnabled = ownerNode ? ownerNode->m_enabled : FALSE;
  if (ownerNode && ownerNode != this) ownerNode->SetEnabled(FALSE);
  m_modalOwner = owner;
  m_modalEnded = false;
  m_modalCode = 0;
  ++m_modalDepth;
  ShowWindow(5);  // SW_SHOW
  std::function<void()> script;
  if (TakeModalScript(this, &script) && m_hwnd) {
    PendingScripts()[m_hwnd] = std::move(script);
    PostMessageW(m_hwnd, kRunScriptMessage, 0, 0);
  }
  RunModalLoop();
  --m_modalDepth;
  // Only the quit message leaves the loop with the window neither closed nor destroyed: the
  // application is ending, and the window goes with it, unanswered.
  const bool quit = !m_modalEnded && !m_destroyed;
  if (quit) {
    m_modalCode = 0;
    ShowWindow(SW_HIDE_);
  }
  if (ownerNode && ownerNode != this && !ownerNode->m_destroyed) {
    ownerNode->SetEnabled(ownerWasEnabled);
    if (!ownerNode->m_hidden) g_active = ownerNode;
  }
  m_modalOwner = nullptr;
  if (code) *code = m_modalCode;
  return quit ? S_FALSE : S_OK;
}

// The nested loop: the thread's messages (and so the UI loop's tasks and timers) until the
// window closes or is destroyed.  WM_QUIT ends it and is posted again for the outer loop.
void CVeldNode::RunModalLoop() {
  RunNestedLoop([this] { return m_modalEnded || m_destroyed; });
}

bool RunNestedLoop(const std::function<bool()>& ended) {
  while (!ended()) {
    MSG msg;
    if (Backend()) {
      Backend()->OnModalTurn();
      if (ended()) break;
      if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        continue;
      }
    } else if (!GetMessageW(&msg, nullptr, 0, 0)) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

}  // namespace veld
