#pragma once
// The daemon program: one static module whose WinMain does the whole run.
//
//   checks      own folder first in PATH, version record, single-instance event
//   building    main loop, log thread, lister thread, daemon and shell channel servers, network
//               manager, named-event watcher, server command service, sync service, hidden
//               dialog, own command factory (quit), request routing
//   running     the main loop on the first thread ("TavlenMain") until the dialog closes
//   shutdown    server command service, sync service, lister; then the program's own threads
//
// Requests of the daemon channel that arrive off the main loop's thread are copied into a task
// and looked up again on the main loop, so the program's factory only ever runs there.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "base/MessageLoop.h"
#include "base/Thread.h"
#include "common/Command.h"
#include "daemon/DaemonOs.h"
#include "ipc_message.pb.h"
#include "platform/ipc/IpcCommand.h"
#include "platform/win/win_types.h"

namespace OmbrixNet {
class COmbrixNetMgr;
}

namespace VurUrar {
class CTavlenKernel;
class CTavlenMirror;
class CDiskMainCommandFactory;
class CSyncPathHelper;
}  // namespace VurUrar

class CYomoSyncModule {
 public:
  // The delay before a failed shell-channel set-up is tried again.
  static constexpr int kShellRetryMs = 5000;

  CYomoSyncModule();
  ~CYomoSyncModule();

  // The run from start to end; the process exit code (0 in every ordinary case).
  int WinMain(const std::vector<std::string>& args);

  void PrependModuleDirToPath();
  int InitDaemonVersion();
  int InitNetwork();
  int InitCrashReport();
  void CheckSingleInstance(int& otherInstance);
  void InitYomoSync();
  void InitIpcServers(const std::shared_ptr<VurUrar::CMessageLoop>& mainLoop);
  void InitNetMgrAndWatcher();
  void SubscribePBReqCallBack();

  void OnTavlenDaemonServerConnectedComplete(int code);
  void OnTavlenDaemonShellServerConnectedComplete(int code);
  boost::shared_ptr<VurUrar::CCommand> OnPBReqCallBack(VurUrar::PBReplySlot reply,
                                                       const ipc::MsgHead& head,
                                                       const ipc::MsgBody& body);

  // Where the module's delayed tasks go (the shell channel's retry): by default the main loop,
  // with their delay; a test takes them and runs them when it chooses.
  typedef std::function<void(VurUrar::CTask* task, int delayMs)> DelayedPost;
  void SetDelayedPost(DelayedPost post) { m_delayedPost = std::move(post); }

  const std::wstring& VersionText() const { return m_versionText; }
  std::shared_ptr<VurUrar::CMessageLoop> MainLoop() const { return m_mainLoop; }

  class CallPBReqCallBackTask;
  class CapOutputTask;
  class StartupTavlenDaemonShellServerTask;

 private:
  class CloseDialogTask;
  void WatchNamedEvent();
  void ReleaseAll();

  std::shared_ptr<VurUrar::CMessageLoop> m_mainLoop;
  HANDLE m_instanceEvent = nullptr;
  HANDLE m_watcherEvent = nullptr;
  boost::shared_ptr<OmbrixNet::COmbrixNetMgr> m_netMgr;
  boost::shared_ptr<VurUrar::CTavlenKernel> m_kernel;
  boost::shared_ptr<VurUrar::CTavlenMirror> m_mirror;
  boost::shared_ptr<VurUrar::CDiskMainCommandFactory> m_factory;
  boost::signals2::connection m_reqSubscription;
  boost::signals2::connection m_shellConnection;
  std::wstring m_versionText;

  // What the program keeps so that it can end its own threads before the process exits.
  std::unique_ptr<VurUrar::CThreadDefault> m_logThread;
  std::unique_ptr<VurUrar::CThreadDefault> m_listerThread;
  std::unique_ptr<VurUrar::CSyncPathHelper> m_lister;
  std::unique_ptr<std::thread> m_watcherThread;
  std::atomic<bool> m_stopWatcher{false};
  daemonos::StopSignalWatcher m_signals;
  DelayedPost m_delayedPost;
  bool m_released = false;
};

// The one module of the process.
CYomoSyncModule& TheModule();
