#pragma once
// The network watcher: one thread, "Thread_IPChangeDetect", that drives the network information
// (NetInfoEx.h) every 800 ms and announces what changed: to every window of the process through
// three registered messages (the start-up notice, "WM_NETCONNSTATUS", "WM_PROXYSTATUSCHG") and to
// listener windows through message 1500 with an event id (11000 connection or address changed,
// 11001 back after two hours or more without a connection, 1 proxy changed).
//
//   watcher.SetStartupNotice(1);  // the host: announce the state every poll until connected
//   watcher.Start();
//   ...
//   watcher.Stop();               // returns once the thread has ended
//
// The owner calls Start, Stop and the setters on its own thread.  Stop sets the stop flag, wakes
// the wait and joins: every network call the thread makes is bounded, so the join is too.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "common/Singleton.h"
#include "platform/win/kernel_object.h"
#include "platform/win/message_queue.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {

constexpr UINT kNetStatusEventMessage = 1500;
constexpr unsigned kEventNetChanged = 11000;
constexpr unsigned kEventBackAfterLongOutage = 11001;
constexpr unsigned kEventProxyChanged = 1;

class TAVLEN_FRONTEND_EXPORT CIPCheck : public Singleton<CIPCheck> {
 public:
  typedef int (*WifiCallBack)(const CZentStringW& address);
  // Waits up to ms for the stop event; true when it was signalled.
  typedef std::function<bool(HANDLE stop, DWORD ms)> WaitFunction;

  CIPCheck();
  ~CIPCheck();

  void Start();
  void Stop();
  void SetWakeUp(int wakeUp) { m_wakeUp = wakeUp; }
  void SetStartupNotice(int notice) { m_startupNotice = notice; }
  void SetWifiCallBack(WifiCallBack callback) { m_wifiCallBack = callback; }
  void UnRegisterWifiCallBack() { m_wifiCallBack = nullptr; }
  void AddEventListenerWnd(HWND hwnd);
  void RemoveEventListenerWnd(HWND hwnd);
  bool IsRunning() const { return m_running != 0; }

  // Tests: the wait between polls (null: the stop event with its time-out).
  static void SetWaitForTesting(WaitFunction wait);

 protected:
  void NotifyNetStatusEvent(unsigned eventId, intptr_t parameter);
  int RestartWifiServer(const CZentStringW& address);
  void Run();

 private:
  std::thread m_thread;
  HANDLE m_stopEvent = nullptr;
  std::atomic<bool> m_stopping{false};
  int m_running = 0;
  std::atomic<int> m_startupNotice{0};
  std::atomic<int> m_wakeUp{0};
  std::vector<HWND> m_listeners;
  std::mutex m_listenerLock;
  std::atomic<WifiCallBack> m_wifiCallBack{nullptr};
};

}  // namespace VurUrar
