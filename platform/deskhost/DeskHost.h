#pragma once
// tavlendesk, the program a person starts: the host of the UI library.
//
//   start-up   the UI endpoint's instance lock (a second tavlendesk says that the application
//              already runs and ends with 0); the UI loop on the main thread; the log thread;
//              the toolkit with the library's layouts ("platformxtml:") and images
//              ("platformtheme:"); Qt windows when there is a display;
//              the HTTP library on the UI thread; the control classes; the IPC proxies (the UI
//              channel's server, the daemon channel's client with replies on the UI loop); the
//              delegate, the view registry, the login manager; the worker facade; the services;
//              the probe when asked for
//   running    the UI loop until something ends it: the UI's own quit, or SIGTERM or SIGINT,
//              which the loop takes as a quit message, so the teardown below runs as usual;
//              either ends an open modal window's run too, unanswered
//   teardown   the same objects in reverse order, on the UI thread; then the restart record
//
// Steps whose objects later work brings (login manager, tray, network watcher) are marked where
// they join.
#include <memory>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "base/MessageLoop.h"
#include "base/Thread.h"
#include "platform/deskhost/DeskOs.h"
#include "platform/win/instance_lock.h"
#include "platform/win/win_types.h"

namespace VurUrar {
class CIpcServerProxy;
class CIpcTavlenDaemonClientProxy;
class CIPCheck;
class CNetInfoEx;
class CVersionMgr;
namespace GUI {
class CDiskDelegate;
class CDiskLoginMgr;
class CDiskViewMgr;
class CTrayLoginLink;
class CTrayProgressLink;
class CYomoSyncTrayMgr;
}  // namespace GUI
}  // namespace VurUrar

namespace deskhost {

class CDeskProbe;

// What the login manager leaves for the host when the loop has ended.
struct RestartRecord {
  bool requested = false;
  bool loggedOut = false;  // the account was left (log-out, switch of account)
  std::string argument;    // "switchaccount" or empty
};

class CDeskHost {
 public:
  CDeskHost();
  ~CDeskHost();
  CDeskHost(const CDeskHost&) = delete;
  CDeskHost& operator=(const CDeskHost&) = delete;

  // The whole run; the process's exit code.  Returns only when no restart was asked for (or the
  // restart failed).  A second start while another tavlendesk serves this user says so on its
  // standard output and ends with 0.
  int Run(const std::vector<std::string>& args);
  // Whether a tavlendesk runs for this user now: one holds the lock in the data folder (whatever
  // runtime folder it was given) or the UI endpoint's; makes nothing.
  static bool InstanceRuns();

  // The steps of Run, for tests that drive the host in their own process.
  // False when another tavlendesk holds the lock in the data folder or the UI endpoint, or when
  // the lock cannot be taken (why in LockProblem()).  A daemon of the data folder that runs with
  // another runtime folder (started from another environment) is joined there: this program's
  // endpoints, its client and the programs it starts use that folder.
  bool TakeInstanceLock();
  const std::string& LockProblem() const { return m_lockProblem; }
  void StartUp();
  void TearDown();
  RestartRecord ReadRestartRecord() const;
  // After TakeInstanceLock and StartUp: the loop until it ends, the teardown, and the restart
  // the login manager asked for (execv of this program; returns only when there was none or it
  // failed).
  int RunStarted();

  std::shared_ptr<VurUrar::CMessageLoopUI> UiLoop() const { return m_uiLoop; }
  // 0 once the UI channel listens, else its Win32 error (-1 until it answered).
  int UiChannelState() const { return m_uiChannelState; }

 private:
  void StartToolkit();
  void MakeProxies();
  void MakeUiObjects();
  void MakeTrayAndWatcher();
  void RegisterServices();
  // Ends the notices and takes both services out of the platform core (teardown).
  void RevokeServices();
  void StartProbe();

  HANDLE m_instanceLock = nullptr;
  // One application for the data folder: the runtime folder, where the endpoint's lock lives,
  // moves with XDG_RUNTIME_DIR; the data folder is where every start of the user's looks.
  winplat::InstanceLock m_dataLock;
  std::string m_lockProblem;
  // The runtime folder of a daemon started from another environment, which this program took
  // for its own; empty when its environment's is used.
  std::string m_joinedFolder;
  std::shared_ptr<VurUrar::CMessageLoopUI> m_uiLoop;
  CEndSignalWatch m_endSignals;
  std::unique_ptr<VurUrar::CThreadDefault> m_logThread;
  bool m_qt = false;
  bool m_fetch = false;
  int m_uiChannelState = -1;
  std::unique_ptr<VurUrar::CIpcServerProxy> m_serverProxy;
  std::unique_ptr<VurUrar::CIpcTavlenDaemonClientProxy> m_clientProxy;
  std::unique_ptr<VurUrar::GUI::CDiskDelegate> m_delegate;
  std::unique_ptr<VurUrar::GUI::CDiskViewMgr> m_viewMgr;
  std::unique_ptr<VurUrar::GUI::CDiskLoginMgr> m_loginMgr;
  std::vector<boost::signals2::scoped_connection> m_hostConnections;  // login manager, delegate
  std::unique_ptr<VurUrar::GUI::CTrayLoginLink> m_trayLogin;
  std::unique_ptr<VurUrar::GUI::CTrayProgressLink> m_trayProgress;
  std::unique_ptr<VurUrar::GUI::CYomoSyncTrayMgr> m_tray;
  std::unique_ptr<VurUrar::CNetInfoEx> m_netInfo;
  std::unique_ptr<VurUrar::CIPCheck> m_ipCheck;
  std::shared_ptr<VurUrar::CVersionMgr> m_versionMgr;
  RestartRecord m_restart;  // the login manager's, kept past teardown
  std::unique_ptr<CDeskProbe> m_probe;
};

}  // namespace deskhost
