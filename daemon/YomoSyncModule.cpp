#include "daemon/YomoSyncModule.h"

#include <openssl/crypto.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/signals2/signal.hpp>

#include "TavlenKernel/TavlenKernel.h"
#include "TavlenWire/OmbrixNetMgr.h"
#include "base/DiskUtilPath.h"
#include "base/DiskUtilString.h"
#include "base/Version.h"
#include "common/DiskLog.h"
#include "daemon/MainCommandFactory.h"
#include "daemon/MainDlg.h"
#include "ipc/IpcChannels.h"
#include "ipc/IpcEndpointNames.h"
#include "platform/drivesdk/OrbiTavlenPathSDK.h"
#include "platform/drivesdk/OrbiTavlenSDK.h"
#include "platform/orbicore/OrbiSingleton.h"
#include "platform/win/error_codes.h"
#include "platform/win/event.h"
#include "platform/win/kernel_object.h"
#include "service/SyncPathHelper.h"
#include "service/TavlenMirror.h"

using namespace VurUrar;

namespace {

const wchar_t kWatcherEventName[] = L"019DFFE0-8558-46E7-B504-4957CFB2AE16";

#define YOMOLOG(function, module, ...) \
  CDiskLog::LogThreadSafe(L"YomoSync", __LINE__, function, 1, module, __VA_ARGS__)

}  // namespace

// ---- tasks on the main loop --------------------------------------------------------------------

// A daemon-channel request that arrived off the main loop, carried there to be looked up again.
class CYomoSyncModule::CallPBReqCallBackTask : public CTask {
 public:
  typedef boost::signals2::signal<boost::shared_ptr<CCommand>(PBReplySlot, const ipc::MsgHead&,
                                                              const ipc::MsgBody&)>
      CallbackSignal;

  CallPBReqCallBackTask(PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body)
      : m_reply(std::move(reply)), m_head(head), m_body(body) {}
  CallbackSignal& Signal() { return m_signal; }

  void Run() override {
    boost::optional<boost::shared_ptr<CCommand>> command = m_signal(m_reply, m_head, m_body);
    // Run it, so that the requester gets its answer rather than none.
    CIpcTavlenDaemonServerProxy* proxy = CIpcTavlenDaemonServerProxy::GetSingletonPtr();
    if (command && *command && proxy && proxy->GetCmdMgr()->GetCommandMgr())
      proxy->GetCmdMgr()->GetCommandMgr()->Execute(*command);
  }

 private:
  CallbackSignal m_signal;
  PBReplySlot m_reply;
  ipc::MsgHead m_head;
  ipc::MsgBody m_body;
};

// Sets the shell channel up again after a failure.
class CYomoSyncModule::StartupTavlenDaemonShellServerTask : public CTask {
 public:
  StartupTavlenDaemonShellServerTask(CYomoSyncModule* module, std::shared_ptr<CMessageLoop> loop)
      : m_module(module), m_loop(std::move(loop)) {}
  void Run() override {
    m_module->m_shellConnection.disconnect();
    CIpcTavlenDaemonShellServerProxy* proxy = CIpcTavlenDaemonShellServerProxy::GetSingletonPtr();
    if (!proxy) return;
    m_module->m_shellConnection = proxy->Init(
        m_loop, boost::bind(&CYomoSyncModule::OnTavlenDaemonShellServerConnectedComplete, m_module,
                            boost::placeholders::_1));
  }

 private:
  CYomoSyncModule* m_module;
  std::shared_ptr<CMessageLoop> m_loop;
};

// Keeps the daemon's own output file within its bound, on the log thread, once a minute.
class CYomoSyncModule::CapOutputTask : public CTask {
 public:
  void Run() override {
    daemonos::CapOwnOutput();
    if (CMessageLoop* loop = CMessageLoop::Current())
      loop->PostTask(new CapOutputTask, daemonos::kOutputCheckMs);
  }
};

// SIGINT or SIGTERM: close the dialog on the main loop, as its Cancel would.
class CYomoSyncModule::CloseDialogTask : public CTask {
 public:
  void Run() override {
    if (CMainDlg* dlg = CMainDlg::Current()) dlg->CloseDialog(0);
  }
};

// ---- the run -----------------------------------------------------------------------------------

CYomoSyncModule::CYomoSyncModule() = default;

CYomoSyncModule::~CYomoSyncModule() { ReleaseAll(); }

int CYomoSyncModule::WinMain(const std::vector<std::string>& args) {
  (void)args;  // "vivizodu" and a number, or anything else: the run is the same
  // Before any thread exists, so that every thread inherits the mask and only the watcher
  // takes the stop signals.
  daemonos::BlockStopSignals();
  // Whoever started the daemon, an output file left big by an earlier run is set aside first.
  daemonos::CapOwnOutput();
  daemonos::LimitHeapArenas();
  PrependModuleDirToPath();
  int otherInstance = 0;
  if (!InitDaemonVersion()) {
    YOMOLOG(L"CYomoSyncModule::WinMain", L"tavlen", L"Init Version Failed!");
  } else if (!InitNetwork()) {
    YOMOLOG(L"CYomoSyncModule::WinMain", L"tavlen", L"Init network failed!");
  } else {
    InitCrashReport();
    CheckSingleInstance(otherInstance);
    if (!otherInstance) InitYomoSync();
  }
  ReleaseAll();
  return 0;
}

void CYomoSyncModule::PrependModuleDirToPath() {
  const std::string self = daemonos::OwnExecutablePath();
  if (self.empty()) return;
  daemonos::PrependToSearchPath(
      DiskUtil::Utf8FromWS(DiskUtil::GetParentDir(DiskUtil::Utf8ToWS(self))));
}

int CYomoSyncModule::InitDaemonVersion() {
  // The file version is the build's constant, the same text main.cpp embeds in the executable
  // for others to read: taken from here, not searched for in the 10 MB file at every start.
  const std::shared_ptr<Version::ClientVersion> version =
      Version::Parse(DiskUtil::Utf8ToWS(TAVLEN_VERSION_TEXT));
  if (!version) return 0;
  const unsigned long a = version->parts[0], b = version->parts[1], c = version->parts[2],
                      d = version->parts[3];
  wchar_t product[64];
  swprintf(product, 64, L"Tavlen同步助手 %d.%d ", static_cast<int>(a), static_cast<int>(b));
  Version::InitVersion(product, static_cast<uint32_t>(d), static_cast<uint8_t>(a),
                       static_cast<uint8_t>(b), static_cast<uint32_t>(d), static_cast<uint32_t>(c),
                       0);
  wchar_t text[64];
  swprintf(text, 64, L"%d.%d.%d.%d", static_cast<int>(a), static_cast<int>(b), static_cast<int>(c),
           static_cast<int>(d));
  m_versionText = text;
  return 1;
}

// Sockets need no start-up here.  The crypto library is set up on this thread, before any
// worker uses it: its start-up state then belongs to the first thread and is freed at exit,
// rather than to whichever engine thread digests a file first.
int CYomoSyncModule::InitNetwork() {
  return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1 ? 1 : 0;
}

// There is no crash reporter on this platform.
int CYomoSyncModule::InitCrashReport() { return 1; }

void CYomoSyncModule::CheckSingleInstance(int& otherInstance) {
  otherInstance = 0;
  m_instanceEvent =
      CreateEventW(nullptr, FALSE, FALSE, DaemonEndpointNames().instanceEventName.c_str());
  if (!m_instanceEvent || GetLastError() == ERROR_ALREADY_EXISTS) otherInstance = 1;
}

void CYomoSyncModule::InitYomoSync() {
  std::shared_ptr<CMessageLoop> mainLoop = std::make_shared<CMessageLoopUI>();
  mainLoop->SetThreadName("TavlenMain");

  m_logThread.reset(new CThreadDefault(std::string()));
  m_logThread->StartThread();
  CDiskLog::InitDiskLog(m_logThread->GetMsgLoop().get(), mainLoop.get(), false);
  m_logThread->GetMsgLoop()->PostTask(new CapOutputTask, daemonos::kOutputCheckMs);
  // A daemon waiting for an answer logs little: its last lines reach the file within a second.
  CDiskLog::WriteEvery(m_logThread->GetMsgLoop().get(), daemonos::kLogWriteEveryMs);

  m_listerThread.reset(new CThreadDefault(std::string()));
  m_listerThread->StartThread();
  m_lister.reset(new CSyncPathHelper(m_listerThread->GetMsgLoop()));

  m_mainLoop = mainLoop;
  InitIpcServers(mainLoop);
  InitNetMgrAndWatcher();
  if (!m_kernel) {
    m_kernel = boost::make_shared<CTavlenKernel>(mainLoop);
    m_kernel->Init();
  }
  if (!m_mirror) {
    m_mirror = boost::make_shared<CTavlenMirror>(mainLoop);
    m_mirror->Init();
  }
  YOMOLOG(L"CYomoSyncModule::InitYomoSync", L"tavlen", L"Tavlen Version(%ls)",
          m_versionText.c_str());

  {
    CMainDlg dlg;
    if (dlg.Create()) {
      if (!CDiskMainCommandFactory::GetSingletonPtr())
        m_factory = boost::make_shared<CDiskMainCommandFactory>();
      SubscribePBReqCallBack();
      m_signals.Start([this](int) {
        if (std::shared_ptr<CMessageLoop> loop = m_mainLoop) loop->PostTask(new CloseDialogTask, 0);
      });
      mainLoop->Run();

      if (m_kernel) {
        m_kernel->Shutdown();
        m_kernel.reset();
      }
      if (m_mirror) {
        m_mirror->Shutdown();
        m_mirror.reset();
      }
      if (CSyncPathHelper* helper = CSyncPathHelper::GetSingletonPtr()) helper->ShutDown();
    }
    CMainDlg::ClearCurrent();
  }
}

void CYomoSyncModule::InitIpcServers(const std::shared_ptr<CMessageLoop>& mainLoop) {
  m_mainLoop = mainLoop;  // where the set-up is tried again
  CIpcTavlenDaemonServerProxy* daemonProxy = new CIpcTavlenDaemonServerProxy;
  CIpcTavlenDaemonServerProxy::GetSingletonPtr()->Init(
      mainLoop, boost::bind(&CYomoSyncModule::OnTavlenDaemonServerConnectedComplete, this,
                            boost::placeholders::_1));
  (void)daemonProxy;
  CIpcTavlenDaemonShellServerProxy* shellProxy = new CIpcTavlenDaemonShellServerProxy;
  CIpcTavlenDaemonShellServerProxy::GetSingletonPtr()->Init(
      mainLoop, boost::bind(&CYomoSyncModule::OnTavlenDaemonShellServerConnectedComplete, this,
                            boost::placeholders::_1));
  (void)shellProxy;
}

void CYomoSyncModule::InitNetMgrAndWatcher() {
  if (!OmbrixNet::COmbrixNetMgr::GetSingletonPtr())
    m_netMgr = boost::make_shared<OmbrixNet::COmbrixNetMgr>();
  m_watcherEvent = CreateEventW(nullptr, FALSE, FALSE, kWatcherEventName);
  m_watcherThread.reset(new std::thread([this] { WatchNamedEvent(); }));
}

// A signal of the named event is consumed; nothing else happens.
void CYomoSyncModule::WatchNamedEvent() {
  if (!m_watcherEvent) return;
  while (!m_stopWatcher.load()) {
    if (WaitForSingleObject(m_watcherEvent, INFINITE) == WAIT_OBJECT_0 && m_mainLoop)
      ResetEvent(m_watcherEvent);
  }
}

void CYomoSyncModule::SubscribePBReqCallBack() {
  CIpcTavlenDaemonServerProxy* proxy = CIpcTavlenDaemonServerProxy::GetSingletonPtr();
  if (!proxy) return;
  m_reqSubscription.disconnect();
  m_reqSubscription = proxy->SubscribeOnPBReqCallBack(
      boost::bind(&CYomoSyncModule::OnPBReqCallBack, this, boost::placeholders::_1,
                  boost::placeholders::_2, boost::placeholders::_3));
}

void CYomoSyncModule::OnTavlenDaemonServerConnectedComplete(int code) {
  YOMOLOG(L"CYomoSyncModule::OnTavlenDaemonServerConnectedComplete", L"YomoSync",
          L"OnTavlenDaemonServerConnectedComplete code(%d)", code);
  if (code == 0) return;
  if (CMainDlg* dlg = CMainDlg::Current()) {
    dlg->CloseDialog(0);
  } else if (m_mainLoop) {
    // Set-up failed before the dialog exists: the loop must not start serving.
    m_mainLoop->PostTask(new CloseDialogTask, 0);
    m_mainLoop->PostTask(new CMessageLoop::QuitTask, 0);
  }
}

void CYomoSyncModule::OnTavlenDaemonShellServerConnectedComplete(int code) {
  if (code == 0 || !m_mainLoop) return;
  CTask* retry = new StartupTavlenDaemonShellServerTask(this, m_mainLoop);
  if (m_delayedPost)
    m_delayedPost(retry, kShellRetryMs);
  else
    m_mainLoop->PostTask(retry, kShellRetryMs);
}

boost::shared_ptr<CCommand> CYomoSyncModule::OnPBReqCallBack(PBReplySlot reply,
                                                             const ipc::MsgHead& head,
                                                             const ipc::MsgBody& body) {
  if (m_mainLoop && CMessageLoop::Current() == m_mainLoop.get()) {
    if (!m_factory) return boost::shared_ptr<CCommand>();
    return m_factory->GetFlowCmdByCmdid(reply, head, body);
  }
  if (!m_mainLoop) return boost::shared_ptr<CCommand>();
  CallPBReqCallBackTask* task = new CallPBReqCallBackTask(reply, head, body);
  task->Signal().connect(boost::bind(&CYomoSyncModule::OnPBReqCallBack, this,
                                     boost::placeholders::_1, boost::placeholders::_2,
                                     boost::placeholders::_3));
  m_mainLoop->PostTask(task, 0);
  return boost::shared_ptr<CCommand>();
}

// The program's own threads and objects end here, before static destruction: the channel
// servers first (no request arrives any more), then the network layer, the lister, the
// watchers, and the log thread last.
void CYomoSyncModule::ReleaseAll() {
  // Once, from WinMain: by the time the module itself is destroyed, so are the SDK statics.
  if (m_released) return;
  m_released = true;
  m_signals.Stop();
  m_reqSubscription.disconnect();
  m_shellConnection.disconnect();
  delete CIpcTavlenDaemonShellServerProxy::GetSingletonPtr();
  delete CIpcTavlenDaemonServerProxy::GetSingletonPtr();
  m_factory.reset();
  m_mirror.reset();
  m_kernel.reset();
  // The drive SDKs are process-wide and keep the contexts the services registered, and the
  // contexts keep their loops: let them go while this thread's message queue still exists.
  OrbiSingleton<OrbiTavlenSDK>::sharedInstance()->registerContext(nullptr);
  OrbiSingleton<OrbiTavlenPathSDK>::sharedInstance()->registerContext(nullptr);
  m_netMgr.reset();
  m_lister.reset();
  if (m_listerThread) m_listerThread->StopThread();
  m_listerThread.reset();
  if (m_watcherThread) {
    m_stopWatcher.store(true);
    SetEvent(m_watcherEvent);
    m_watcherThread->join();
    m_watcherThread.reset();
  }
  if (m_watcherEvent) CloseHandle(m_watcherEvent);
  m_watcherEvent = nullptr;
  if (m_logThread) {
    CDiskLog::FlushDiskLog();
    m_logThread->StopThread();
  }
  m_logThread.reset();
  m_mainLoop.reset();
  // The instance event stays held until the process ends, so that a new daemon can start only
  // once this one is gone.
}

CYomoSyncModule& TheModule() {
  static CYomoSyncModule module;
  return module;
}
