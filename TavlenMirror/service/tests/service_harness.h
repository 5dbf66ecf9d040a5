#pragma once
// A daemon around the sync service in one test process: the main loop, the network manager with
// an account number, the daemon channel's server end, the facade, and a UI end connected over
// the channel that records every notification it is sent and sends requests as the UI does.
// The cloud side is an in-memory repository unless a test installs another.
//
//   class MyTest : public service_test::ServiceHarness {};
//   TEST_F(MyTest, ...) {
//     auto rsp = Call(Ui()->m_cmdSyncPathChange, req);           // a request, its answer
//     ASSERT_TRUE(ui.WaitFor([&] { return ui.states.size() >= 1; }));
//   }
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "TavlenWire/OmbrixNetMgr.h"
#include "ipc/IpcChannels.h"
#include "kalderCore/tests/MemoryRepository.h"
#include "service/TavlenMirror.h"

namespace service_test {

using namespace VurUrar;
using namespace VurUrar::TavLenIPC;

const auto kBound = std::chrono::seconds(60);
// Above 2^32, so that the places that keep only the low 32 bits show.
const uint64_t kUin = 4294967303ull;  // low 32 bits: 7

template <typename T>
T Await(std::future<T> f) {
  EXPECT_EQ(std::future_status::ready, f.wait_for(kBound));
  return f.get();
}

// Runs fn on a loop and waits for it.
inline void RunOn(const std::shared_ptr<CMessageLoop>& loop, std::function<void()> fn) {
  struct Call : CTask {
    std::function<void()> fn;
    std::promise<void> done;
    void Run() override {
      fn();
      done.set_value();
    }
  };
  Call* task = new Call;
  task->fn = std::move(fn);
  std::future<void> done = task->done.get_future();
  loop->PostTask(task, 0);
  EXPECT_EQ(std::future_status::ready, done.wait_for(kBound));
}

// What the UI end was sent.
struct UiRecord {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<ipc::CNotifySyncStateReq> states;
  std::vector<ipc::CNotifySyncTaskBeginReq> begins;
  std::vector<ipc::CNotifySyncTaskEndReq> ends;
  std::vector<ipc::CNotifySyncStopReq> stops;
  std::vector<ipc::CNotifySyncTotalProgressReq> progress;
  std::vector<ipc::CNotifySyncFileInfoReq> files;
  std::vector<ipc::CNotifyPushReq> pushes;
  std::vector<ipc::CNotifySyncInterruptReq> interrupts;
  std::vector<ipc::CNotifySyncPausedReq> pauses;
  std::vector<ipc::CNotifyShowBubbleTipReq> balloons;

  void Add(const ipc::CNotifySyncStateReq& r) { Push(states, r); }
  void Add(const ipc::CNotifySyncTaskBeginReq& r) { Push(begins, r); }
  void Add(const ipc::CNotifySyncTaskEndReq& r) { Push(ends, r); }
  void Add(const ipc::CNotifySyncStopReq& r) { Push(stops, r); }
  void Add(const ipc::CNotifySyncTotalProgressReq& r) { Push(progress, r); }
  void Add(const ipc::CNotifySyncFileInfoReq& r) { Push(files, r); }
  void Add(const ipc::CNotifyPushReq& r) { Push(pushes, r); }
  void Add(const ipc::CNotifySyncInterruptReq& r) { Push(interrupts, r); }
  void Add(const ipc::CNotifySyncPausedReq& r) { Push(pauses, r); }
  void Add(const ipc::CNotifyShowBubbleTipReq& r) { Push(balloons, r); }

  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, kBound, [&] { return pred(); });
  }
  template <typename T>
  std::vector<T> Copy(const std::vector<T>& v) {
    std::lock_guard<std::mutex> g(lock);
    return v;
  }
  std::vector<uint64_t> StateSequence() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<uint64_t> out;
    for (const auto& s : states) out.push_back(s.sync_state);
    return out;
  }

 private:
  template <typename T>
  void Push(std::vector<T>& v, const T& r) {
    {
      std::lock_guard<std::mutex> g(lock);
      v.push_back(r);
    }
    changed.notify_all();
  }
};

inline UiRecord*& CurrentUi() {
  static UiRecord* ui = nullptr;
  return ui;
}

// The UI's answer to a notification: the interrupt is answered as the UI's dialog does before
// the user decides.
inline void FillAnswer(ipc::CNotifySyncInterruptRsp& rsp) {
  rsp.msg_type = VurUrar::CTavlenMirror::kFluctuationMsgType;
  rsp.ret = 0;
  rsp.continue_ = true;
}
template <typename Rsp>
void FillAnswer(Rsp& rsp) {
  rsp.retcode = 0;
}

template <typename Req, typename Rsp>
struct RecordAction : CServerActionBase {
  typedef CIPCRspCommand<Req, Rsp, RecordAction> Command;
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    Command* c = static_cast<Command*>(command);
    FillAnswer(c->GetRsp());
    if (CurrentUi()) CurrentUi()->Add(c->GetReq());
    command->OnComplete(0);
    return 0;
  }
};

class UiFactory : public CCommandFactoryBase {
 public:
  UiFactory() {
    Reg<23201, ipc::CNotifySyncTaskBeginReq, ipc::CNotifySyncTaskBeginRsp>();
    Reg<23202, ipc::CNotifySyncTaskEndReq, ipc::CNotifySyncTaskEndRsp>();
    Reg<23204, ipc::CNotifySyncStopReq, ipc::CNotifySyncStopRsp>();
    Reg<23205, ipc::CNotifySyncTotalProgressReq, ipc::CNotifySyncTotalProgressRsp>();
    Reg<23208, ipc::CNotifySyncStateReq, ipc::CNotifySyncStateRsp>();
    Reg<23210, ipc::CNotifyShowBubbleTipReq, ipc::CNotifyShowBubbleTipRsp>();
    Reg<23212, ipc::CNotifySyncFileInfoReq, ipc::CNotifySyncFileInfoRsp>();
    Reg<23214, ipc::CNotifyPushReq, ipc::CNotifyPushRsp>();
    Reg<23215, ipc::CNotifySyncInterruptReq, ipc::CNotifySyncInterruptRsp>();
    Reg<23220, ipc::CNotifySyncPausedReq, ipc::CNotifySyncPausedRsp>();
  }

 private:
  template <unsigned Id, typename Req, typename Rsp>
  void Reg() {
    RegisterCmd(Id, boost::make_shared<CCmdCreator<typename RecordAction<Req, Rsp>::Command>>());
  }
};

// The cloud side made of an in-memory repository that the test keeps.
class MemoryCloudSide : public ICloudSide {
 public:
  explicit MemoryCloudSide(std::shared_ptr<kalder::testing::MemoryRepository> repo)
      : repo_(std::move(repo)) {}
  kalder::Repository* Repository() override { return repo_.get(); }
  void Init(const CloudStartInfo& info, const std::shared_ptr<OrbiTavlenSDKContext>&) override {
    started = info;
  }
  void SetSizeLimits(int64_t, int64_t) override {}
  void SetRetryErrorCodes(const std::string&) override {}
  void SetPathRule(const std::shared_ptr<ISyncPathRule>&) override {}
  void SetProxy(const std::wstring& url, int port, const std::wstring& user,
                const std::wstring& password) override {
    proxy = {url, std::to_wstring(port), user, password};
  }
  void ClearRetryRecord() override {}
  void Fini() override {}
  CloudStartInfo started;
  std::vector<std::wstring> proxy;  // url, port, user, password as the cloud side got them

 private:
  std::shared_ptr<kalder::testing::MemoryRepository> repo_;
};

// Exposes the request handler, as the channel calls it.
class TestMirror : public CTavlenMirror {
 public:
  using CTavlenMirror::CTavlenMirror;
  using CTavlenMirror::OnDaemonServerPBReqCallBack;
};

class ServiceHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/service1XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    tmp = dir;
    for (const char* sub : {"home", "data", "run"})
      boost::filesystem::create_directories(tmp + "/" + sub);
    setenv("HOME", (tmp + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (tmp + "/home/.config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (tmp + "/run").c_str(), 1);
    setenv("XDG_STATE_HOME", (tmp + "/home/.local/state").c_str(), 1);
    syncRoot = tmp + "/Sync Folder";
    boost::filesystem::create_directories(syncRoot);

    CurrentUi() = &ui;
    ASSERT_EQ(1, mainThread.StartThread());
    ASSERT_EQ(1, uiThread.StartThread());
    net.reset(new OmbrixNet::COmbrixNetMgr);
    net->SetUserYomo(kUin);

    daemon.reset(new CIpcTavlenDaemonServerProxy);
    std::promise<int> ready;
    daemon->Init(MainLoop(), [&](int code) { ready.set_value(code); });
    ASSERT_EQ(0, Await(ready.get_future()));

    uiEnd.reset(new CIpcTavlenDaemonClientProxy);
    uiEnd->GetCmdMgr()->SetReplyLoop(uiThread.GetMsgLoop());
    uiEnd->SubscribeOnPBReqCallBack(
        [this](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
          return uiFactory.GetFlowCmdByCmdid(reply, head, body);
        });
    std::promise<int> connected;
    uiEnd->StartupOmbrix([&](int code) { connected.set_value(code); }, 0);
    ASSERT_EQ(0, Await(connected.get_future()));
    // An answered request shows that the daemon's end has accepted the UI (nobody serves it yet).
    EXPECT_EQ(kNotServed, Call(Ui()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq()).retcode);
    ASSERT_EQ(1u, daemon->GetCmdMgr()->GetConnectionCount());

    cloud = std::make_shared<kalder::testing::MemoryRepository>(L"Tavlen");
    cloud->setScanSide(1);
    mirror = boost::make_shared<TestMirror>(MainLoop());
    std::shared_ptr<kalder::testing::MemoryRepository> repo = cloud;
    mirror->SetCloudSideFactory([repo, this] {
      auto side = std::make_shared<MemoryCloudSide>(repo);
      lastSide = side;
      return side;
    });
    mirror->Init();
  }

  void TearDown() override {
    if (mirror) {
      mirror->Shutdown();
      RunOn(MainLoop(), [] {});
      mirror.reset();
    }
    uiEnd.reset();
    daemon.reset();
    net.reset();
    uiThread.StopThread();
    mainThread.StopThread();
    CurrentUi() = nullptr;
    boost::system::error_code ec;
    boost::filesystem::remove_all(tmp, ec);
  }

  std::shared_ptr<CMessageLoop> MainLoop() { return mainThread.GetMsgLoop(); }
  boost::shared_ptr<CIpcTavlenDaemonClientMgr> Ui() { return uiEnd->GetCmdMgr(); }

  // Sends one request as the UI does and waits for its answer.
  template <typename Cmd>
  using RspOf =
      typename std::decay<decltype(std::declval<typename Cmd::Command&>().GetRsp())>::type;

  template <typename Cmd, typename Req>
  RspOf<Cmd> Call(Cmd& cmd, const Req& req) {
    typedef RspOf<Cmd> Rsp;
    std::promise<Rsp> reply;
    cmd(req, [&](const Req&, const Rsp& rsp) { reply.set_value(rsp); });
    return Await(reply.get_future());
  }

  // Names the sync folder and waits until the engine client is open.
  void OpenSyncFolder() {
    ipc::CSyncPathChangeReq change;
    change.new_sync_path = syncRoot;
    change.main_dir_key = "main-key";
    Call(Ui()->m_cmdSyncPathChange, change);
    RunOn(MainLoop(), [] {});  // the start-up posted behind the request has run
  }

  std::string UserWorkDir() const { return syncRoot + "/.kalder/4294967303"; }

  std::string tmp;
  std::string syncRoot;
  UiRecord ui;
  UiFactory uiFactory;
  CThreadDefault mainThread{"daemon-main"};
  CThreadDefault uiThread{"ui"};
  std::unique_ptr<OmbrixNet::COmbrixNetMgr> net;
  std::unique_ptr<CIpcTavlenDaemonServerProxy> daemon;
  std::unique_ptr<CIpcTavlenDaemonClientProxy> uiEnd;
  std::shared_ptr<kalder::testing::MemoryRepository> cloud;
  std::shared_ptr<MemoryCloudSide> lastSide;
  boost::shared_ptr<TestMirror> mirror;
};

}  // namespace service_test
