#include "platform/deskhost/DeskHost.h"

#include <cstdio>

#include "TavlenFetch/TavlenFetch.h"
#include "TavlenFrontend/clip/ClipMon.h"
#include "TavlenFrontend/CommonCtrls/ControlClasses.h"
#include "TavlenFrontend/config/ServiceNotifyMgr.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/login/DiskLoginMgr.h"
#include "TavlenFrontend/runtime/TavlenMirrorUi.h"
#include "TavlenFrontend/netwatch/IPCheck.h"
#include "TavlenFrontend/netwatch/NetInfoEx.h"
#include "TavlenFrontend/report/DataReportSupport.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/tray/DiskTrayMgr.h"
#include "TavlenFrontend/tray/TrayLoginLink.h"
#include "TavlenFrontend/tray/TrayProgressLink.h"
#include "TavlenFrontend/update/VersionMgr.h"
#include "TavlenFrontend/SourcePaths.h"
#include "base/DiskUtilFile.h"
#include "common/DiskLog.h"
#include "ipc/IpcChannels.h"
#include "ipc/IpcEndpointNames.h"
#include "platform/deskhost/DeskOs.h"
#include "platform/deskhost/DeskProbe.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/error_codes.h"
#include "platform/win/event.h"
#include "platform/win/kernel_object.h"
#include "platform/win/message_queue.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentFS.h"
#include "platform/zentcommon/ZentString.h"
#ifdef TAVLEN_DESK_WITH_QT
#include "platform/gatewise/qt/GatewiseQt.h"
#include "platform/veld/qt/VeldQt.h"
#endif

namespace deskhost {

using namespace VurUrar;

namespace {

// The services the host registers with the platform core, each made from its class when the
// library has that class: the service notices and the warning tips.
const struct {
  const char* serviceId;
  const char* classId;
} kServices[] = {
    {"{1F390799-AFDC-40E8-8D25-88E70273D416}", "{1EB5D4A3-F844-46C5-BF30-0DA4F07ABB5E}"},
    {"{993483B5-419D-4FD5-BDE5-A2037048FD7C}", "{658697F2-ED16-4A78-AFE1-85E6FEE865B3}"},
};

std::wstring Wide(const std::string& text) { return Util::Convert::Utf8ToWS(text).Std(); }

const char kAlreadyRunning[] =
    "Tavlen Desk is already running for this user: its window opens from its icon in the tray.";

// A signal asked the program to end: the UI loop gets a quit message, which also ends a modal
// run or a wait that turns the loop, and the host tears down as after any other quit.
class EndOnSignalTask : public CTask {
 public:
  explicit EndOnSignalTask(int signo) : m_signo(signo) {}
  void Run() override {
    TAVLOG(1, L"tavlendesk", L"signal %d: ending", m_signo);
    PostQuitMessage(0);
  }

 private:
  int m_signo;
};

// The log thread writes what it holds at this pace, so that the file follows the program while
// it runs (and a killed program leaves its lines) instead of waiting for a full batch or the exit.
constexpr int kLogWriteEveryMs = 1000;

}  // namespace

CDeskHost::CDeskHost() = default;

CDeskHost::~CDeskHost() {
  TearDown();
  if (m_instanceLock) CloseHandle(m_instanceLock);
}

namespace {

// The lock file in the data folder; empty when the folder is unknown.
std::string DataLockPath() {
  const std::string data = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, false);
  return data.empty() ? data : data + "/" + UiEndpointNames().dataLockName;
}

// A daemon of this data folder started from another environment (a desktop session, while this
// start comes from a shell without XDG_RUNTIME_DIR, or the other way round) listens in the
// runtime folder it recorded, and nothing answers in this environment's: this program then takes
// that folder for its client, its own endpoints and the programs it starts, as a start from that
// environment would (the controller joins the same way).  Its folder in *joined; false, with why
// in *problem, when one runs whose folder cannot be used from here.
bool JoinRunningDaemon(std::string* joined, std::string* problem) {
  const std::string data = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, false);
  if (data.empty()) return true;
  std::string folder;
  winplat::LockHolder holder;
  switch (winplat::WhereHolderListens(data + "/" + DaemonEndpointNames().dataLockName, &folder,
                                      &holder)) {
    case winplat::HolderPlace::kHere: return true;
    case winplat::HolderPlace::kThere:
      TakeRuntimeFolder(folder);
      *joined = folder;
      return true;
    case winplat::HolderPlace::kUnusable: break;
  }
  const std::string pid = holder.pid > 0 ? " (pid " + std::to_string(holder.pid) + ")" : "";
  *problem = "a daemon already runs for the data folder " + data + pid + ", and its runtime folder " +
             holder.runtimeFolder + " cannot be used from here: start tavlendesk where that daemon " +
             "was started";
  return false;
}

}  // namespace

bool CDeskHost::TakeInstanceLock() {
  if (m_instanceLock) return true;
  m_lockProblem.clear();
  if (DiskUtil::MakeProductFolder(DiskUtil::kProductDataFolder, &m_lockProblem).empty())
    return false;
  winplat::LockHolder holder;
  if (m_dataLock.Take(DataLockPath(), &holder, &m_lockProblem) != winplat::LockState::kTaken)
    return false;
  if (!JoinRunningDaemon(&m_joinedFolder, &m_lockProblem)) {
    m_dataLock.Release();
    return false;
  }
  HANDLE lock = CreateEventW(nullptr, FALSE, FALSE, UiEndpointNames().instanceEventName.c_str());
  if (!lock || GetLastError() == ERROR_ALREADY_EXISTS) {
    if (lock) CloseHandle(lock);
    m_dataLock.Release();
    return false;
  }
  m_instanceLock = lock;
  return true;
}

void CDeskHost::StartUp() {
  m_uiLoop = std::make_shared<CMessageLoopUI>();
  m_uiLoop->SetThreadName("TavlenDesk");
  std::weak_ptr<CMessageLoopUI> loop = m_uiLoop;
  m_endSignals.Start([loop](int signo) {
    if (std::shared_ptr<CMessageLoopUI> ui = loop.lock()) ui->PostTask(new EndOnSignalTask(signo), 0);
  });
  m_logThread.reset(new CThreadDefault(std::string()));
  m_logThread->StartThread();
  CDiskLog::InitDeskLog(m_logThread->GetMsgLoop().get(), m_uiLoop.get());
  CDiskLog::WriteEvery(m_logThread->GetMsgLoop().get(), kLogWriteEveryMs);
  TAVLOG(1, L"tavlendesk", L"start %ls", Wide(TAVLEN_VERSION_TEXT).c_str());
  if (!m_joinedFolder.empty())
    TAVLOG(1, L"tavlendesk", L"the running daemon's runtime folder: %ls",
           Wide(m_joinedFolder).c_str());
  StartToolkit();
  StartProbe();  // before the UI socket: whoever sees that socket finds the probe there too
  MakeProxies();
  MakeUiObjects();
  RegisterServices();
}

void CDeskHost::StartToolkit() {
  Util::Veld::Initialize();
  const std::string layouts =
      ResourceFolder("layouts", "DialogWnd.xml", TAVLEN_FRONTEND_LAYOUTS);
  const std::string theme = ResourceFolder("theme", "Dialog/s_ic_info.png", TAVLEN_FRONTEND_THEME);
  FS::AddFileSystem(FS::kFolderFileSystem, Wide(layouts).c_str(), L"platformxtml:");
  FS::AddFileSystem(FS::kFolderFileSystem, Wide(theme).c_str(), L"platformtheme:");
#ifdef TAVLEN_DESK_WITH_QT
  if (HaveDisplay()) m_qt = veld::qt::Install();
  // Drawn windows: a password box's keys go to the protected input's own masked field.
  if (m_qt) gatewise::qt::Install();
#endif
  TAVLOG(1, L"tavlendesk", L"windows %ls", m_qt ? L"drawn" : L"headless");
  TavlenFetchStartup();  // on the UI thread: its callbacks come back here
  m_fetch = true;
  Tavkit::RegisterControlClasses();
}

void CDeskHost::MakeProxies() {
  // The UI channel's server end: the controller's requests arrive on the UI loop.
  m_serverProxy.reset(new CIpcServerProxy);
  m_serverProxy->Init(m_uiLoop, [this](int code) {
    m_uiChannelState = code;
    TAVLOG(1, L"tavlendesk", L"UI channel ready, result(%d)", code);
  });
  // The daemon channel's client end: replies and notifications on the UI loop.
  m_clientProxy.reset(new CIpcTavlenDaemonClientProxy);
  m_clientProxy->GetClientMgr()->SetReplyLoop(m_uiLoop);
}

void CDeskHost::MakeUiObjects() {
  // The delegate subscribes to both proxies, so they exist already.
  m_delegate.reset(new GUI::CDiskDelegate(m_uiLoop.get()));
  m_viewMgr.reset(new GUI::CDiskViewMgr);
  // The notices the delegate raises (the quit notice among them) are shown by the registry.
  GUI::CDiskDelegate::SetShowViewHandler(
      [](const CZentStringW& viewId, int showCmd, IZentData* param) {
        if (GUI::CDiskViewMgr* mgr = GUI::CDiskViewMgr::GetSingletonPtr())
          mgr->ShowView(viewId, showCmd, nullptr, param);
      });
  // The login manager (after the registry) loads its data and shows the login panel or the main
  // window.  The tray manager and the network watcher follow it.
  m_loginMgr.reset(new GUI::CDiskLoginMgr);
  m_loginMgr->InitData();
  // Nothing in the library shows the main window at the sign-in's end or keeps the pause flag
  // that the tray and the delegate read: the host does.
  GUI::CDiskLoginMgr* login = m_loginMgr.get();
  m_hostConnections.emplace_back(login->SubscribeOnRunYomoSyncStart([login] {
    login->ShowMainWnd(1);
    login->CallLoginAllComplete();
  }, 0));
  m_hostConnections.emplace_back(m_delegate->SubscribeOnSyncIsPausedGet(
      [](const ipc::CIsSyncPausedRsp& rsp) {
        if (CTavlenMirror* worker = CTavlenMirror::GetSingletonPtr())
          worker->SetSyncPause(rsp.is_sync_paused ? 1 : 0);
      }, 0));
  // The remembered account signs in by itself when its automatic sign-in is ticked; while that
  // runs the login panel stays away, and its end shows the main window.  A log-out forgot the
  // remembered account, so the start after it shows the panel.
  m_loginMgr->AutoLogin();
  m_loginMgr->ShowMainWnd(1);
  CTavlenMirror::GetSingleton().Startup(m_uiLoop.get());  // the UI worker
  MakeTrayAndWatcher();
}

void CDeskHost::MakeTrayAndWatcher() {
  // The tray reads the sign-in through the login manager; the reports ask it for auto-start.
  m_trayLogin.reset(new GUI::CTrayLoginLink);
  GUI::SetTrayLogin(m_trayLogin.get());
  CDataReportSupport::SetAutoRunQuery(&GUI::CTrayLoginLink::AutoRunEnabled);
  m_trayProgress.reset(new GUI::CTrayProgressLink);
  GUI::SetTrayProgress(m_trayProgress.get());
  m_tray.reset(new GUI::CYomoSyncTrayMgr);
  m_tray->Mount();
  // The network information, and its watcher announcing the state until the first connection.
  m_netInfo.reset(new CNetInfoEx);
  m_ipCheck.reset(new CIPCheck);
  m_ipCheck->SetStartupNotice(1);
  m_ipCheck->Start();
  m_versionMgr = CVersionMgr::Create();
}

void CDeskHost::RegisterServices() {
  IZentPlatformCore* core = Util::Core::GetPlatformCore();
  if (!core) return;
  for (const auto& s : kServices) {
    GUID serviceId{}, classId{};
    if (!com::IdFromText(s.serviceId, &serviceId) || !com::IdFromText(s.classId, &classId)) continue;
    CZentComPtr<IUnknown> service;
    if (FAILED(Util::Core::CreateObject(classId, serviceId, reinterpret_cast<void**>(&service))) ||
        !service)
      continue;  // the library has no such class yet
    core->RegisterService(serviceId, service);
  }
}

void CDeskHost::RevokeServices() {
  IZentPlatformCore* core = Util::Core::GetPlatformCore();
  if (!core) return;
  // The notices hold windows and the delegate's signals: they end before the registry and the
  // delegate do, on the UI thread.
  CZentComPtr<IServiceNotifyMgr> notices;
  Util::Core::GetService(__uuidof(IServiceNotifyMgr), &notices);
  if (notices) {
    notices->CloseFreezeTips();
    notices->Uninit();
  }
  for (const auto& s : kServices) {
    GUID serviceId{};
    if (com::IdFromText(s.serviceId, &serviceId)) core->RegisterService(serviceId, nullptr);
  }
}

void CDeskHost::StartProbe() {
  if (!ProbeWanted()) return;
  m_probe.reset(new CDeskProbe(m_uiLoop));
  if (!m_probe->Start(ProbeSocketPath())) m_probe.reset();
}

void CDeskHost::TearDown() {
  if (!m_uiLoop) return;
  if (m_probe) m_probe->Stop();
  m_probe.reset();
  // The UI is quitting: a daemon that ends from here on is not started again.
  if (m_clientProxy) m_clientProxy->GetClientMgr()->StopReconnect();
  // Reverse order of making: (tray,) login manager, registry, delegate (with the UI worker),
  // proxies.
  GUI::CDiskDelegate::SetShowViewHandler(nullptr);
  RevokeServices();  // made last, they end first
  m_versionMgr.reset();
  CClipMon::Release();  // the delegate started it with the sync folder
  if (m_ipCheck) m_ipCheck->Stop();
  m_ipCheck.reset();
  m_netInfo.reset();
  m_tray.reset();
  GUI::SetTrayProgress(nullptr);
  m_trayProgress.reset();
  GUI::SetTrayLogin(nullptr);
  CDataReportSupport::SetAutoRunQuery(nullptr);
  m_trayLogin.reset();
  if (m_loginMgr) {
    const GUI::CDiskLoginMgr::RestartRecord& r = m_loginMgr->GetRestartRecord();
    m_restart.requested = r.requested != 0;
    m_restart.loggedOut = r.loggedOut != 0;
    m_restart.argument = Util::Convert::Utf8FromWS(r.programArgument.Std()).Std();
  }
  m_hostConnections.clear();
  m_loginMgr.reset();
  m_viewMgr.reset();
  m_delegate.reset();
  // Quitting ends the daemon this UI runs with, and so does leaving the account: its folder
  // stops syncing until someone signs in again.  After any other restart the next sign-in
  // takes the daemon over.
  const bool endDaemon = !m_restart.requested || m_restart.loggedOut;
  if (m_clientProxy && endDaemon && m_clientProxy->GetClientMgr()->GetConnectionCount() > 0)
    m_clientProxy->CloseOmbrix(3000);
  m_clientProxy.reset();
  m_serverProxy.reset();
  if (m_fetch) TavlenFetchCleanup();
  m_fetch = false;
#ifdef TAVLEN_DESK_WITH_QT
  if (m_qt) {
    gatewise::qt::Uninstall();
    veld::qt::Uninstall();
  }
#endif
  m_qt = false;
  TAVLOG(1, L"tavlendesk", L"end");
  if (m_logThread) m_logThread->StopThread();
  m_logThread.reset();
  // What the writer still holds: a restart replaces this process before its exit would.
  CDiskLog::FlushDiskLog();
  // A signal during the teardown found the loop no longer turning; it ends nothing more.
  m_endSignals.Stop();
  m_uiLoop.reset();
}

bool CDeskHost::InstanceRuns() {
  winplat::LockHolder holder;
  const std::string path = DataLockPath();
  if (!path.empty() && winplat::LockIsHeld(path, &holder)) return true;
  HANDLE lock = OpenEventW(0, FALSE, UiEndpointNames().instanceEventName.c_str());
  if (!lock) return false;
  CloseHandle(lock);
  return true;
}

RestartRecord CDeskHost::ReadRestartRecord() const {
  // The login manager's record, taken at teardown.
  return m_restart;
}

int CDeskHost::Run(const std::vector<std::string>& args) {
  // Without the user's data, log and runtime folders nothing could be kept, and no lock or
  // socket made: which folder is missing, and why, is said before anything starts.
  std::string why;
  if (!DiskUtil::MakeUserFolders(&why)) {
    std::fprintf(stderr, "tavlendesk: cannot start: %s\n", why.c_str());
    return 1;
  }
  if (!TakeInstanceLock()) {
    if (!m_lockProblem.empty()) {
      std::fprintf(stderr, "tavlendesk: cannot start: %s\n", m_lockProblem.c_str());
      return 1;
    }
    // Another tavlendesk serves this user: a second start opens nothing, and says why.
    std::printf("%s\n", kAlreadyRunning);
    std::fflush(stdout);
    return 0;
  }
  StartUp();
  return RunStarted();
}

int CDeskHost::RunStarted() {
  m_uiLoop->Run();
  TearDown();
  const RestartRecord restart = ReadRestartRecord();
  CloseHandle(m_instanceLock);  // the new program takes the locks itself
  m_instanceLock = nullptr;
  m_dataLock.Release();
  if (restart.requested && (restart.argument.empty() || restart.argument == "switchaccount"))
    RestartProgram(restart.argument);
  return 0;
}

}  // namespace deskhost
