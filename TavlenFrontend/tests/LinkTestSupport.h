#pragma once
// What the daemon-link tests share: a UI loop on the test thread that steps run on, and the
// daemon's end of the daemon channel in this process (its own thread), which serves 22230 and
// sends notifications, with the daemon's instance lock held or not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/make_shared.hpp>

#include "FrontendTestSupport.h"
#include "TavlenFrontend/clip/ClipMon.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "base/Thread.h"
#include "ipc/IpcChannels.h"
#include "platform/win/event.h"
#include "platform/win/message_queue.h"

namespace linktest {

using namespace VurUrar;

struct Later : CTask {
  explicit Later(std::function<void()> f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  std::function<void()> fn;
};

// Turns the UI loop of this thread from inside one of its tasks (a nested loop, as a modal
// dialog does) until done() holds or the bound passes; true when done() held.
inline bool Spin(CMessageLoop&, const std::function<bool()>& done, int boundMs = 30000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return done();
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return true;
}

// The daemon's answer to the alive check: status 1 after delayMs on the daemon's loop.
struct AliveAction : TavLenIPC::CServerActionBase {
  static inline int delayMs = 0;
  int DoServerAction(TavLenIPC::CIPCServerCommandPBBase* command) override {
    auto* c = static_cast<
        TavLenIPC::CIPCRspCommand<ipc::CCheckAliveReq, ipc::CCheckAliveRsp, AliveAction>*>(
        command);
    c->GetRsp().status = 1;
    CMessageLoop::Current()->PostTask(new Later([c] { c->OnComplete(0); }), delayMs);
    return 0;
  }
};

class DaemonFactory : public TavLenIPC::CCommandFactoryBase {
 public:
  DaemonFactory() {
    RegisterCmd(22230,
                boost::make_shared<TavLenIPC::CCmdCreator<TavLenIPC::CIPCRspCommand<
                    ipc::CCheckAliveReq, ipc::CCheckAliveRsp, AliveAction>>>());
  }
};

// The UI process's side (UI loop, both endpoints, the delegate) and an in-process daemon end.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frontendtest::UseTemporaryHome();
    m_loop = std::make_shared<CMessageLoopUI>();
    AliveAction::delayMs = 0;
  }
  void TearDown() override {
    VurUrar::CClipMon::Release();  // started by a completed folder chain
    delete m_delegate;
    m_delegate = nullptr;
    m_client.reset();
    m_server.reset();
    m_daemon.reset();
    m_daemonFactory.reset();
    if (m_daemonThread) m_daemonThread->StopThread();
    m_daemonThread.reset();
    ReleaseInstanceLock();
    GUI::CDiskDelegate::SetShowViewHandler(nullptr);
    GUI::CDiskDelegate::SetLivenessClock(nullptr);
  }

  // The daemon's end: listening, serving 22230 (and what a test's own factory adds), its
  // instance lock held.
  void StartDaemonEnd(DaemonFactory* factory = nullptr) {
    m_daemonThread.reset(new CThreadDefault("fake-daemon"));
    ASSERT_EQ(1, m_daemonThread->StartThread());
    m_daemon.reset(new CIpcTavlenDaemonServerProxy);
    m_daemonFactory.reset(factory ? factory : new DaemonFactory);
    factory = m_daemonFactory.get();
    m_daemon->SubscribeOnPBReqCallBack(
        [factory](const PBReplySlot& reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
          return factory->GetFlowCmdByCmdid(reply, head, body);
        });
    m_daemon->GetCmdMgr()->SetReplyLoop(m_daemonThread->GetMsgLoop());
    std::atomic<int> ready{-1};
    m_daemon->Init(m_daemonThread->GetMsgLoop(), [&](int code) { ready = code; });
    ASSERT_TRUE(Spin(*m_loop, [&] { return ready != -1; }));
    ASSERT_EQ(0, ready.load());
    HoldInstanceLock();
  }
  void HoldInstanceLock() {
    if (m_instance == nullptr)
      m_instance = CreateEventW(nullptr, TRUE, FALSE,
                                DaemonEndpointNames().instanceEventName.c_str());
  }
  void ReleaseInstanceLock() {
    if (m_instance != nullptr) CloseHandle(m_instance);
    m_instance = nullptr;
  }

  // The UI's endpoints and the delegate, as the host makes them; connects when the daemon's end
  // listens.
  void StartUiEnd(bool connect) {
    m_server.reset(new CIpcServerProxy);
    int ready = -1;
    m_server->Init(m_loop, [&](int code) { ready = code; });
    ASSERT_TRUE(Spin(*m_loop, [&] { return ready != -1; }));
    ASSERT_EQ(0, ready);
    m_client.reset(new CIpcTavlenDaemonClientProxy);
    m_client->GetCmdMgr()->SetReplyLoop(m_loop);
    m_delegate = new GUI::CDiskDelegate(m_loop.get());
    if (connect) {
      int code = -1;
      m_client->StartupOmbrix([&](int c) { code = c; }, 0);
      ASSERT_TRUE(Spin(*m_loop, [&] { return code == 0; }));
      // The daemon's end takes the connection on its own thread: what it sends before then
      // has nobody to go to.
      if (m_daemon) {
        ASSERT_TRUE(Spin(*m_loop, [&] { return m_daemon->GetCmdMgr()->GetConnectionCount() > 0; }));
      }
    }
  }

  // Runs body as a task of the UI loop (a loop runs once), then ends the loop.
  void InLoop(const std::function<void()>& body) {
    m_loop->PostTask(new Later([this, body] {
      body();
      m_loop->PostTask(new CMessageLoop::QuitTask, 0);
    }));
    m_loop->Run();
  }

  std::shared_ptr<CMessageLoopUI> m_loop;
  std::unique_ptr<CThreadDefault> m_daemonThread;
  std::unique_ptr<DaemonFactory> m_daemonFactory;
  std::unique_ptr<CIpcTavlenDaemonServerProxy> m_daemon;
  std::unique_ptr<CIpcServerProxy> m_server;
  std::unique_ptr<CIpcTavlenDaemonClientProxy> m_client;
  GUI::CDiskDelegate* m_delegate = nullptr;
  HANDLE m_instance = nullptr;
};


}  // namespace linktest
