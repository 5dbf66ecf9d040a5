/*
 * Keeps one COM control per host window in a process-wide map. AxWinInit registers the window
 * classes and has to run before a host is created. A window whose title is a ProgID gets its
 * control during WM_CREATE; AxAttachControl puts one in later or replaces it, on the window's own
 * thread. Controls with IGatewiseHostedControl are told their window and get first look at
 * messages from WM_USER up; WM_DESTROY takes the control out again.
 */
#include "platform/gatewise/AxHost.h"

#include <map>
#include <mutex>

#include "platform/com/registry.h"
#include "platform/win/thread_name.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace gatewise {
namespace {

// The control of each host window.  Changed on the window's thread; read from any.
struct Hosts {
  std::mutex mutex;
  std::map<HWND, CZentComPtr<IUnknown>> controls;
};

Hosts& State() {
  static Hosts* hosts = new Hosts;  // outlives every window, also at exit
  return *hosts;
}

CZentComPtr<IUnknown> ControlOf(HWND host) {
  std::lock_guard<std::mutex> lock(State().mutex);
  auto it = State().controls.find(host);
  return it == State().controls.end() ? CZentComPtr<IUnknown>() : it->second;
}

CZentComPtr<IGatewiseHostedControl> Hosted(IUnknown* control) {
  CZentComPtr<IGatewiseHostedControl> hosted;
  if (control)
    control->QueryInterface(__uuidof(IGatewiseHostedControl), reinterpret_cast<void**>(&hosted));
  return hosted;
}

// Takes the window's control out of it (the window keeps being a host).
void Detach(HWND host) {
  // Holds the control past the erase, so that SetHostWindow runs after the lock is released: a
  // control calling back into AxGetControl would otherwise lock the same non-recursive mutex
  // twice.
  CZentComPtr<IUnknown> control;
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    auto it = State().controls.find(host);
    if (it == State().controls.end()) return;
    control = it->second;
    State().controls.erase(it);
  }
  if (auto hosted = Hosted(control)) hosted->SetHostWindow(nullptr);
}

// A control named by a ProgID (the window's title), made in the window.
void CreateNamed(HWND host, const wchar_t* progId) {
  if (!progId || !*progId) return;
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(progId, &clsid))) return;
  CZentComPtr<IUnknown> control;
  if (FAILED(CoCreateInstance(clsid, nullptr, 1, IID_IUnknown,
                              reinterpret_cast<void**>(&control))) ||
      !control)
    return;
  AxAttachControl(control, host);
}

LRESULT HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      // A failure here still lets the window be created, just without a control.
      if (create) CreateNamed(hwnd, create->lpszName);
      return 0;
    }
    case WM_DESTROY: Detach(hwnd); return 0;
    default: break;
  }
  if (message >= WM_USER) {
    if (auto hosted = Hosted(ControlOf(hwnd))) {
      LRESULT result = 0;
      // Any result but S_OK, S_FALSE included, leaves the message to DefWindowProcW.
      if (hosted->OnHostMessage(message, wParam, lParam, &result) == S_OK) return result;
    }
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool IsHost(HWND host) {
  // A host whose window procedure has been replaced no longer matches, so AxAttachControl refuses
  // it with E_INVALIDARG.
  return host && IsWindow(host) && GetWindowLongPtrW(host, GWLP_WNDPROC) ==
                                       reinterpret_cast<LONG_PTR>(&HostProc);
}

}  // namespace

bool AxWinInit() {
  static const bool registered = [] {
    bool all = true;
    for (const wchar_t* name : {kAxHostClass, kAxHostLicClass}) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = &HostProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = name;
      // Registration comes before the && so that a failure of the first class doesn't skip the
      // second.
      all = RegisterClassExW(&wc) != 0 && all;
    }
    return all;
  }();
  return registered;
}

HRESULT AxAttachControl(IUnknown* control, HWND host) {
  if (!control) return E_POINTER;
  if (!IsHost(host) || GetWindowThreadProcessId(host, nullptr) != GetCurrentThreadId())
    return E_INVALIDARG;
  // Attaching the same control again therefore sends it nullptr first, then the window.
  Detach(host);
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().controls[host] = control;
  }
  if (auto hosted = Hosted(control)) hosted->SetHostWindow(host);
  return S_OK;
}

HRESULT AxGetControl(HWND host, IUnknown** control) {
  if (!control) return E_POINTER;
  *control = nullptr;
  CZentComPtr<IUnknown> held = ControlOf(host);
  // S_FALSE passes SUCCEEDED, so callers must check the pointer too.
  if (!held) return S_FALSE;
  *control = held.Detach();
  return S_OK;
}

}  // namespace gatewise
