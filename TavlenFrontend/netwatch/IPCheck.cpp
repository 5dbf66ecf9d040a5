/*
 * A background thread polls CNetInfoEx, compares the answer with what it last announced, and posts
 * the differences as broadcasts and as events to the registered listener windows. Start creates
 * the stop event and the thread, Run loops until Stop sets the flag and the event, and Stop joins
 * before it closes the handle the thread waits on. The last connection state, address and outage
 * time are locals of Run, so they need no lock; the listener list is shared with the owner under
 * m_listenerLock.
 */
#include "TavlenFrontend/netwatch/IPCheck.h"

#include <algorithm>

#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/netwatch/NetInfoEx.h"
#include "platform/win/clock.h"
#include "platform/win/event.h"
#include "platform/win/thread_name.h"

namespace VurUrar {

namespace {

constexpr DWORD kPollMs = 800;
// The comparison is strictly greater, so 7200000 ms, two hours, is the shortest outage that
// counts.
constexpr DWORD kLongOutageMs = 7199999;

CIPCheck::WaitFunction& TestWait() {
  static CIPCheck::WaitFunction wait;
  return wait;
}

struct WatchMessages {
  UINT startup = RegisterWindowMessageW(L"TAVLEN_RUN_{AFCD430A-4894-4cee-9815-DB29841355A0}");
  UINT netConnStatus = RegisterWindowMessageW(L"WM_NETCONNSTATUS");
  UINT proxyStatus = RegisterWindowMessageW(L"WM_PROXYSTATUSCHG");
};
const WatchMessages& Messages() {
  static const WatchMessages messages;
  return messages;
}

}  // namespace

CIPCheck::CIPCheck() { Messages(); }

CIPCheck::~CIPCheck() {
  Stop();  // never leaves a thread behind, whatever the owner did
  std::lock_guard<std::mutex> lock(m_listenerLock);
  m_listeners.clear();
}

void CIPCheck::SetWaitForTesting(WaitFunction wait) { TestWait() = std::move(wait); }

void CIPCheck::Start() {
  if (m_running) return;
  // Auto-reset and unsignalled at first; after a failed thread start the handle is kept and the
  // next Start reuses it.
  if (!m_stopEvent) m_stopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_stopEvent) return;
  m_stopping = false;
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return;  // a later Start tries again
  }
  m_running = 1;
}

void CIPCheck::Stop() {
  if (!m_running) return;
  m_stopping = true;
  SetEvent(m_stopEvent);
  // The thread's calls are bounded (proxy probe, no ARP requests), so it ends soon.
  if (m_thread.joinable()) m_thread.join();
  CloseHandle(m_stopEvent);
  m_stopEvent = nullptr;
  m_running = 0;
}

void CIPCheck::AddEventListenerWnd(HWND hwnd) {
  std::lock_guard<std::mutex> lock(m_listenerLock);
  if (std::find(m_listeners.begin(), m_listeners.end(), hwnd) == m_listeners.end())
    m_listeners.push_back(hwnd);
}

void CIPCheck::RemoveEventListenerWnd(HWND hwnd) {
  std::lock_guard<std::mutex> lock(m_listenerLock);
  auto it = std::find(m_listeners.begin(), m_listeners.end(), hwnd);
  if (it != m_listeners.end()) m_listeners.erase(it);
}

// Posting does not wait for the receiving window, so a slow listener cannot hold the watcher here
// with the lock taken.
void CIPCheck::NotifyNetStatusEvent(unsigned eventId, intptr_t parameter) {
  std::lock_guard<std::mutex> lock(m_listenerLock);
  for (HWND hwnd : m_listeners)
    PostMessageW(hwnd, kNetStatusEventMessage, eventId, static_cast<LPARAM>(parameter));
}

int CIPCheck::RestartWifiServer(const CZentStringW& address) {
  // One load into a local, so that UnRegisterWifiCallBack on another thread cannot null the
  // pointer between the test and the call.
  WifiCallBack callback = m_wifiCallBack.load();
  return callback ? callback(address) : 0;
}

void CIPCheck::Run() {
  CNetInfoEx* net = CNetInfoEx::GetSingletonPtr();
  if (!net) return;
  winplat::SetThreadNameForDebugger(GetCurrentThreadId(), "Thread_IPChangeDetect");
  const WatchMessages& m = Messages();
  // Refreshes the state first, because GetActiveIP_DWORD gives the address this call stores.
  int lastConnected = net->GetLocalNetConnectionStatus(nullptr);
  uint32_t lastAddress = net->GetActiveIP_DWORD();
  DWORD disconnectedAt = 0;
  int proxyChanged = 0;
  for (;;) {
    const WaitFunction& testWait = TestWait();
    const bool stop = testWait ? testWait(m_stopEvent, kPollMs)
                               : WaitForSingleObject(m_stopEvent, kPollMs) == WAIT_OBJECT_0;
    if (stop || m_stopping) return;
    const int changed = net->CheckNetStatusChanged(&proxyChanged);
    if (m_startupNotice == 1) {
      const int connected = net->IsConnected();
      // Only the flag is cleared; this pass still broadcasts, so the final notice is the one that
      // carries 1.
      if (connected == 1) m_startupNotice = 0;
      Tavkit::FrontendLog(2, L"IPCCheck", L"VurUrar::CIPCheck::_ThreadProc_IPChange",
                          L"NetConnect:%d", connected);
      PostMessageW(HWND_BROADCAST, m.startup, connected == 1 ? 1 : 0, m_wakeUp ? 1 : 0);
    }
    // Has to run before the block below updates lastConnected: while that is still 1 the loss is
    // stamped, and afterwards the stamp stands until the connection is back. The DWORD subtraction
    // survives the tick count's wrap: from 0xFFFFFF00 to 0x100 it gives 512 ms.
    if (lastConnected == 1) {
      disconnectedAt = net->IsConnected() ? 0 : GetTickCount();
    } else if (net->IsConnected() == 1 &&
               static_cast<DWORD>(GetTickCount() - disconnectedAt) > kLongOutageMs) {
      NotifyNetStatusEvent(kEventBackAfterLongOutage, 0);
      disconnectedAt = 0;
    }
    if (changed == 1) {
      const int connected = net->IsConnected();
      const uint32_t address = net->GetActiveIP_DWORD();
      if (address != lastAddress) net->FindActiveNetAdapter();
      bool sent = false;
      if (connected != lastConnected) {
        Tavkit::FrontendLog(2, L"IPChangeDetect", L"VurUrar::CIPCheck::_ThreadProc_IPChange",
                            connected ? L"联网通知已经发出" : L"断网通知已经发出");
        PostMessageW(HWND_BROADCAST, m.netConnStatus, connected ? 1 : 0, 0);
        NotifyNetStatusEvent(kEventNetChanged, connected);
        sent = true;
        lastConnected = connected;
      }
      if (address != lastAddress) {
        // A connection change has already sent this event, so listeners get it once when
        // connection and address change together.
        if (!sent) NotifyNetStatusEvent(kEventNetChanged, connected);
        if (address != 0 && address != 0xFFFFFFFFu) RestartWifiServer(net->GetActiveIP_STRING());
        lastAddress = address;
      }
    }
    if (proxyChanged == 1) {
      // Announced once per change: the flag is the poll's, and the next full check rewrites it.
      proxyChanged = 0;
      PostMessageW(HWND_BROADCAST, m.proxyStatus, net->IsProxyConnected(), 0);
      NotifyNetStatusEvent(kEventProxyChanged, 0);
    }
  }
}

}  // namespace VurUrar
