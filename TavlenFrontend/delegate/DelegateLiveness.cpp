// Whether the daemon is alive, and the end of the UI when it cannot be brought up.
//
// The reply to the alive check (22230) is delivered on the UI loop, the thread that asks; so the
// check turns a nested UI loop (tasks, timers and window messages go on) until the reply has set
// the alive event or the time is up, instead of blocking the thread.
#include <chrono>
#include <mutex>

#include <boost/bind/bind.hpp>

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "common/DiskLog.h"
#include "ipc/IpcChannels.h"
#include "platform/veld/VeldBackend.h"
#include "platform/win/event.h"
#include "platform/win/message_queue.h"

namespace VurUrar {
namespace GUI {

namespace {

// Quick checks in a row (each less than kQuickCheckMs after the one before) after which the
// daemon counts as failing to start.
constexpr long kQuickCheckMs = 5000;
constexpr int kQuickChecksToFail = 5;
constexpr int kShowNormal = 1;
const wchar_t kQuitNoticeView[] = L"VurUrarMain@notifyView";
const wchar_t kQuitNoticeText[] =
    L"在当前电脑上无法启动同步功能,请尝试重新打开软件或安装最新的Tavlen同步助手。";

long ProcessMs() {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
}

struct Seams {
  std::mutex lock;
  std::function<long()> clock = &ProcessMs;
  CDiskDelegate::ShowViewHandler showView;
  std::function<void(const ipc::CLoginReq&)> login;
  std::function<void(const ipc::CControlQuitReq&)> quit;
};

Seams& TheSeams() {
  static Seams seams;
  return seams;
}

// The quick-check state outlives any delegate.
long g_previousCheck = 0;
int g_quickChecks = 0;

// Turns the calling thread's messages until the event is set or deadline passes.  A WM_QUIT is
// put back for the outer loop and ends the wait.
bool WaitTurningLoop(HANDLE event, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    long remaining = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    veld::IVeldBackend* backend = veld::Backend();
    // With a drawing backend the wait stays short so that its own events are handled.
    DWORD slice = static_cast<DWORD>(backend != nullptr && remaining > 10 ? 10 : remaining);
    MsgWaitForMultipleObjectsEx(1, &event, slice, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (backend != nullptr) backend->OnModalTurn();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return true;
    }
  }
}

}  // namespace

// Tells the user that syncing cannot start here, then ends the UI loop.
class CDiskDelegate::CQuitMainThreadTask : public CTask {
 public:
  void Run() override {
    IZentData* bag = Util::Data::CreateZentData();
    if (bag == nullptr) return;
    bag->PutString(L"NotifyViewTips", kQuitNoticeText);
    bag->PutString(L"NotifyViewOKText", L"确认");
    bag->PutString(L"NotifyViewCancelText", L"Hide");
    CDiskDelegate::ShowView(kQuitNoticeView, kShowNormal, bag);
    if (CMessageLoop* loop = CMessageLoop::Current()) loop->PostTask(new CMessageLoop::QuitTask, 0);
    bag->Release();
  }
};

bool CDiskDelegate::IsDeamonStillAlive(unsigned long timeoutMs) {
  long now = TheSeams().clock();
  if (now - g_previousCheck < kQuickCheckMs)
    ++g_quickChecks;
  else
    g_quickChecks = 0;
  g_previousCheck = now;
  if (g_quickChecks >= kQuickChecksToFail) {
    m_daemonFailed = 1;
    if (m_uiLoop != nullptr) m_uiLoop->PostTask(new CQuitMainThreadTask, 0);
  }

  // No daemon holds its instance lock: nothing would answer.
  if (CIpcTavlenDaemonClientMgr* mgr = CIpcTavlenDaemonClientMgr::GetSingletonPtr()) {
    if (CExeHelperBase* helper = mgr->GetExeDaemonHelperPtr()) {
      if (helper->FindTavlenWnd() == nullptr) return false;
    }
  }

  if (m_aliveEvent == nullptr) {
    m_aliveEvent = CreateEventW(nullptr, TRUE, FALSE, L"WaitDeamonAliveEvent");
    if (m_aliveEvent == nullptr) {
      TAVLOG(1, L"TavlenFrontend", L"CreateCheckEvent failed,error(%d)",
             static_cast<int>(GetLastError()));
      return false;
    }
  }
  ResetEvent(m_aliveEvent);
  SyncCheckAlive();
  bool alive = WaitTurningLoop(
      m_aliveEvent, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
  TAVLOG(1, L"TavlenFrontend", L"Check is deamon still alive,result(%d)", alive ? 1 : 0);
  return alive;
}

void CDiskDelegate::OnCheckAliveComplete(const ipc::CCheckAliveReq&,
                                         const ipc::CCheckAliveRsp& rsp) {
  if (rsp.retcode == 0 && rsp.status == 1 && m_aliveEvent != nullptr) SetEvent(m_aliveEvent);
}

void CDiskDelegate::SyncCheckAlive() {
  CIpcTavlenDaemonClientMgr* mgr = CIpcTavlenDaemonClientMgr::GetSingletonPtr();
  if (mgr == nullptr) return;
  mgr->m_cmdCheckAlive(ipc::CCheckAliveReq(),
                       boost::bind(&CDiskDelegate::OnCheckAliveComplete, this,
                                   boost::placeholders::_1, boost::placeholders::_2));
}

// ---- seams ----------------------------------------------------------------------------------

void CDiskDelegate::SetShowViewHandler(const ShowViewHandler& handler) {
  std::lock_guard<std::mutex> g(TheSeams().lock);
  TheSeams().showView = handler;
}

void CDiskDelegate::SetLivenessClock(const std::function<long()>& clockMs) {
  std::lock_guard<std::mutex> g(TheSeams().lock);
  TheSeams().clock = clockMs ? clockMs : std::function<long()>(&ProcessMs);
}

void CDiskDelegate::SetLoginRelay(const std::function<void(const ipc::CLoginReq&)>& login,
                                  const std::function<void(const ipc::CControlQuitReq&)>& quit) {
  std::lock_guard<std::mutex> g(TheSeams().lock);
  TheSeams().login = login;
  TheSeams().quit = quit;
}

void CDiskDelegate::ShowView(const CZentStringW& viewId, int showCmd, IZentData* param) {
  ShowViewHandler handler;
  {
    std::lock_guard<std::mutex> g(TheSeams().lock);
    handler = TheSeams().showView;
  }
  if (handler) handler(viewId, showCmd, param);
}

// The login manager's handlers of the controller's login and quit (none before it installs them).
void RelayControllerLogin(const ipc::CLoginReq& req) {
  std::function<void(const ipc::CLoginReq&)> login;
  {
    std::lock_guard<std::mutex> g(TheSeams().lock);
    login = TheSeams().login;
  }
  if (login) login(req);
}

void RelayControllerQuit(const ipc::CControlQuitReq& req) {
  std::function<void(const ipc::CControlQuitReq&)> quit;
  {
    std::lock_guard<std::mutex> g(TheSeams().lock);
    quit = TheSeams().quit;
  }
  if (quit) quit(req);
}

}  // namespace GUI
}  // namespace VurUrar
