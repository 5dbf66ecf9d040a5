// The daemon channel across two processes: the UI's end starts the daemon and gets its replies;
// the daemon's notification reaches every connected UI; requests pending when the daemon dies
// fail with -3; a request nobody serves is answered non-zero; the quit reply arrives although
// the daemon ends right after it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/IpcChannels.h"

extern char** environ;

using namespace VurUrar;
using namespace VurUrar::TavLenIPC;

namespace {

const auto kBound = std::chrono::seconds(60);

std::string ChildPath() {
  const char* bin = std::getenv("TAVLEN_TEST_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/ipc_channel_child";
}

template <typename T>
T Await(std::future<T> f) {
  EXPECT_EQ(std::future_status::ready, f.wait_for(kBound));
  return f.get();
}

class DaemonChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ipcdaemonXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    setenv("XDG_RUNTIME_DIR", dir, 1);
    ASSERT_EQ(1, m_ui.StartThread());
  }
  void TearDown() override { m_ui.StopThread(); }

  // Starts the UI's end with the helper as the daemon program and waits until it is connected.
  void ConnectToNewDaemon(CIpcTavlenDaemonClientProxy& proxy) {
    auto mgr = proxy.GetCmdMgr();
    mgr->SetReplyLoop(m_ui.GetMsgLoop());
    mgr->GetExeDaemonHelperPtr()->SetCommandLine({ChildPath(), "serve"});
    ASSERT_EQ(nullptr, mgr->GetExeDaemonHelperPtr()->FindTavlenWnd());
    std::promise<int> connected;
    proxy.StartupOmbrix([&](int code) { connected.set_value(code); }, 1);
    ASSERT_EQ(0, Await(connected.get_future()));
    EXPECT_NE(nullptr, mgr->GetExeDaemonHelperPtr()->FindTavlenWnd());
  }

  // Sends one request in reply form and waits for the reply.
  template <typename Cmd, typename Req>
  auto Call(Cmd& cmd, const Req& req) {
    typedef
        typename std::decay<decltype(std::declval<typename Cmd::Command&>().GetRsp())>::type Rsp;
    std::promise<std::pair<Rsp, std::thread::id>> reply;
    cmd(req, [&](const Req&, const Rsp& rsp) {
      reply.set_value({rsp, std::this_thread::get_id()});
    });
    auto got = Await(reply.get_future());
    EXPECT_EQ(UiThreadId(), got.second);  // replies run on the reply loop
    return got.first;
  }

  std::thread::id UiThreadId() {
    std::promise<std::thread::id> id;
    struct IdTask : CTask {
      std::promise<std::thread::id>* p;
      void Run() override { p->set_value(std::this_thread::get_id()); }
    };
    auto* t = new IdTask;
    t->p = &id;
    m_ui.GetMsgLoop()->PostTask(t, 0);
    return id.get_future().get();
  }

  CThreadDefault m_ui{"ui"};
};

}  // namespace

TEST_F(DaemonChannel, TheClientStartsTheDaemonAndItsRequestsAreAnswered) {
  CIpcTavlenDaemonClientProxy proxy;
  ConnectToNewDaemon(proxy);
  auto mgr = proxy.GetCmdMgr();

  ipc::CSyncStartReq start;
  start.sync_times = 42;
  auto started = Call(mgr->m_cmdSyncStart, start);
  EXPECT_EQ(0, started.retcode);
  EXPECT_EQ("start 42", started.retmsg);

  auto paused = Call(mgr->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq());
  EXPECT_EQ(0, paused.retcode);
  EXPECT_EQ(1u, paused.is_sync_paused);
  EXPECT_EQ("paused", paused.retmsg);

  // Nobody in the daemon serves 22216.
  auto stopped = Call(mgr->m_cmdSyncStop, ipc::CSyncStopReq());
  EXPECT_EQ(kNotServed, stopped.retcode);

  // The daemon ends its loop right after answering; the answer still arrives.
  auto quit = Call(mgr->m_cmdQuit, ipc::CQuitReq());
  EXPECT_EQ(0, quit.retcode);
}

TEST_F(DaemonChannel, RequestsPendingWhenTheDaemonDiesFailWithMinusThree) {
  CIpcTavlenDaemonClientProxy proxy;
  ConnectToNewDaemon(proxy);
  auto mgr = proxy.GetCmdMgr();
  // The daemon dies while serving 22219.
  auto lost = Call(mgr->m_cmdSyncPathChange, ipc::CSyncPathChangeReq());
  EXPECT_EQ(kSendFailed, lost.retcode);
  // With nobody there, the next request cannot be sent: the same answer, with an empty message.
  auto unsent = Call(mgr->m_cmdSyncStart, ipc::CSyncStartReq());
  EXPECT_EQ(kSendFailed, unsent.retcode);
  EXPECT_EQ("", unsent.retmsg);
}

namespace {

// What the daemon's end in this process saw of its clients.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  int hellos = 0;
  std::vector<int64_t> reports;
};
Seen g_seen;

struct HelloAction : CServerActionBase {
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    {
      std::lock_guard<std::mutex> g(g_seen.lock);
      ++g_seen.hellos;
    }
    g_seen.changed.notify_all();
    command->OnComplete(0);
    return 0;
  }
};

struct ReportAction : CServerActionBase {
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    auto* c =
        static_cast<CIPCRspCommand<ipc::CSyncStartReq, ipc::CSyncStartRsp, ReportAction>*>(command);
    {
      std::lock_guard<std::mutex> g(g_seen.lock);
      g_seen.reports.push_back(c->GetReq().sync_times);
    }
    g_seen.changed.notify_all();
    command->OnComplete(0);
    return 0;
  }
};

pid_t SpawnListener() {
  std::string path = ChildPath();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("listen"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(DaemonChannel, ANotificationReachesEveryConnectedClient) {
  CThreadDefault main("daemon-main");
  ASSERT_EQ(1, main.StartThread());
  CCommandFactoryBase factory;
  factory.RegisterCmd(
      22213, boost::make_shared<CCmdCreator<CIPCRspCommand<
                 ipc::CSyncStartImmediatelyReq, ipc::CSyncStartImmediatelyRsp, HelloAction>>>());
  factory.RegisterCmd(
      22212,
      boost::make_shared<
          CCmdCreator<CIPCRspCommand<ipc::CSyncStartReq, ipc::CSyncStartRsp, ReportAction>>>());
  {
    CIpcTavlenDaemonServerProxy proxy;
    std::promise<int> ready;
    proxy.Init(main.GetMsgLoop(), [&](int code) { ready.set_value(code); });
    ASSERT_EQ(0, Await(ready.get_future()));
    proxy.SubscribeOnPBReqCallBack(
        [&](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
          return factory.GetFlowCmdByCmdid(reply, head, body);
        });
    pid_t first = SpawnListener();
    pid_t second = SpawnListener();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    {
      std::unique_lock<std::mutex> g(g_seen.lock);
      ASSERT_TRUE(g_seen.changed.wait_for(g, kBound, [] { return g_seen.hellos == 2; }));
    }
    ipc::CNotifySyncStateReq state;
    state.sync_state = 8;
    proxy.GetCmdMgr()->m_cmdNotifySyncState(state);
    {
      std::unique_lock<std::mutex> g(g_seen.lock);
      ASSERT_TRUE(g_seen.changed.wait_for(g, kBound, [] { return g_seen.reports.size() == 2; }));
      EXPECT_EQ((std::vector<int64_t>{8, 8}), g_seen.reports);
    }
    EXPECT_EQ(0, WaitExit(first));
    EXPECT_EQ(0, WaitExit(second));
  }
  main.StopThread();
}

TEST_F(DaemonChannel, CloseOmbrixAsksTheDaemonToQuitAndWaitsUntilItHasEnded) {
  CIpcTavlenDaemonClientProxy proxy;
  ConnectToNewDaemon(proxy);
  proxy.CloseOmbrix(60000);
  EXPECT_EQ(nullptr, proxy.GetCmdMgr()->GetExeDaemonHelperPtr()->FindTavlenWnd());
  EXPECT_EQ(0u, proxy.GetCmdMgr()->GetConnectionCount());
}
