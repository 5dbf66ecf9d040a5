/*
 * Links three kinds of double to the tray code: a daemon end that copies what it is sent into one
 * static record, counters that stand in for the sign-in and the progress, and a view that logs its
 * calls. A request is matched by command id, written to the record under its lock and answered
 * from a later turn of the loop, so a test turns the loop with WaitFor before it reads the record.
 * The fixture empties that record and installs the counters for each test, and takes the counters
 * out again while the fixture still exists.
 */
#pragma once
// What the tray's tests share: the UI side with the delegate, a daemon end in this process that
// records the requests it is sent (22211, 22213, 22216), the tray model emptied, and stand-ins
// for the sign-in, the progress and the views the tray opens.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "LinkTestSupport.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/tray/TrayLinks.h"
#include "platform/veld/VeldTray.h"

namespace traytest {

using namespace VurUrar;
using namespace VurUrar::GUI;

// What the daemon end received, in order.
struct Received {
  std::mutex lock;
  std::vector<tavlen::mozz::__TagMozzProxyClientReq> reports;
  std::vector<ipc::CSyncStopReq> stops;
  int startsNow = 0;
  int reportAnswer = 0;  // the result code the daemon answers a report with
};
// One record for the whole process, since an inline function's static is shared by the test
// sources that include it; it outlives each test.
inline Received& Daemon() {
  static Received received;
  return received;
}

template <class Req, class Rsp>
struct RecordAction : TavLenIPC::CServerActionBase {
  // The cast is unchecked and holds because Add registers this action with a command of the same
  // Req and Rsp.
  int DoServerAction(TavLenIPC::CIPCServerCommandPBBase* command) override {
    auto* c = static_cast<TavLenIPC::CIPCRspCommand<Req, Rsp, RecordAction>*>(command);
    Record(c->GetReq(), c->GetRsp());
    // The command's result is the response's result code.
    const int result = c->GetRsp().retcode;
    // The answer is sent after this function has returned, so the command must stay alive until
    // the task runs. The result is copied before that.
    CMessageLoop::Current()->PostTask(new linktest::Later([c, result] { c->OnComplete(result); }),
                                      0);
    return 0;
  }
  // The request's type picks the overload. Another command needs an Add line and a Record of its
  // own; without the latter it does not compile.
  static void Record(const tavlen::mozz::__TagMozzProxyClientReq& r,
                     tavlen::mozz::__TagMozzProxyClientRsp& rsp) {
    std::lock_guard<std::mutex> g(Daemon().lock);
    Daemon().reports.push_back(r);
    // With reportAnswer 5, say, the response and the completion both carry 5, which lets a test
    // play a daemon that refuses.
    rsp.retcode = Daemon().reportAnswer;
  }
  static void Record(const ipc::CSyncStopReq& r, ipc::CSyncStopRsp& rsp) {
    std::lock_guard<std::mutex> g(Daemon().lock);
    Daemon().stops.push_back(r);
    rsp.retcode = 0;
  }
  static void Record(const ipc::CSyncStartImmediatelyReq&, ipc::CSyncStartImmediatelyRsp& rsp) {
    std::lock_guard<std::mutex> g(Daemon().lock);
    ++Daemon().startsNow;
    rsp.retcode = 0;
  }
};

class RecordingFactory : public linktest::DaemonFactory {
 public:
  RecordingFactory() {
    Add<tavlen::mozz::__TagMozzProxyClientReq, tavlen::mozz::__TagMozzProxyClientRsp>(22211);
    Add<ipc::CSyncStartImmediatelyReq, ipc::CSyncStartImmediatelyRsp>(22213);
    Add<ipc::CSyncStopReq, ipc::CSyncStopRsp>(22216);
  }

 private:
  template <class Req, class Rsp>
  void Add(unsigned id) {
    RegisterCmd(id, boost::make_shared<TavLenIPC::CCmdCreator<
                        TavLenIPC::CIPCRspCommand<Req, Rsp, RecordAction<Req, Rsp>>>>());
  }
};

class FakeLogin : public ITrayLogin {
 public:
  bool HasLogin() override { return signedIn; }
  // accountStep alone gives the state between: HasAccountLogin is true while HasLogin is still
  // false.
  bool HasAccountLogin() override { return signedIn || accountStep; }
  bool IsLoginInProgress() override { return inProgress; }
  void AutoReLogin(int) override { ++autoReLogins; }
  void ReLoginWhenUpdateTGTError() override { ++reLogins; }
  void FreshYomoTicket() override { ++ticketRefreshes; }
  int QuitOmbrix() override {
    ++quits;
    return 1;
  }
  void OpenLocal() override { ++openLocals; }
  // Returns the running count, so the first call gives 1 and the result is not 0.
  int LogoutWithConfirm() override { return ++logouts; }
  boost::signals2::connection SubscribeOnLoginAllComplete(
      const LoginAllComplete::slot_type& slot) override {
    return allComplete.connect(slot);
  }
  bool signedIn = false, accountStep = false, inProgress = false;
  int autoReLogins = 0, reLogins = 0, ticketRefreshes = 0, quits = 0, openLocals = 0, logouts = 0;
  LoginAllComplete allComplete;
};

class FakeProgress : public ITrayProgress {
 public:
  void SetSyncStatus(int s) override { statuses.push_back(s); }
  int64_t GetFailedCount() override { return failed; }
  int64_t GetTransferCount() override { return transfers; }
  void GetStatusImageAndText(CZentStringW& image, CZentStringW& action) override {
    image = statusImage;
    action = statusAction;
  }
  void DoSyncAction() override { ++actions; }
  void StopTimers() override { ++timerStops; }
  boost::signals2::connection SubscribeOnTotalProgress(const TotalProgress::slot_type& s) override {
    return total.connect(s);
  }
  std::vector<int> statuses;
  int64_t failed = 0, transfers = 0;
  CZentStringW statusImage = L"MainFrame\\ic_play.png", statusAction = L"开始同步";
  int actions = 0, timerStops = 0;
  TotalProgress total;
};

// A view that records what the tray asks of it.
class FakeView : public CDiskView, public ITrayConflictTarget, public ITrayAnchoredPanel {
 public:
  explicit FakeView(const CZentStringW& id) : CDiskView(id) {}
  void Show(int command) override { shows.push_back(command); }
  void Close(int flag) override {
    // The flag is noted first, then the base class does the real closing.
    closes.push_back(flag);
    CDiskView::Close(flag);
  }
  void CreateInternal(void*) override {}
  void OnCreated() override {}
  void SetConflictItems(const std::vector<ipc::ConflictItemPair>& p, IZentData*) override {
    pairs = p;
  }
  void ShowOverMainWnd() override { ++shownOverMain; }
  void ShowNearTray(int, int, const POINT& at) override {
    anchor = at;
    ++shownNearTray;
  }
  std::vector<int> shows, closes;
  std::vector<ipc::ConflictItemPair> pairs;
  int shownOverMain = 0, shownNearTray = 0;
  POINT anchor{0, 0};
};

inline boost::shared_ptr<FakeView> AddFakeView(CDiskViewMgr& views, const wchar_t* id) {
  boost::shared_ptr<FakeView> view(new FakeView(id));
  views.AddView(view);
  return view;
}

class TrayTest : public linktest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    Util::Veld::Initialize();
    veld::tray::ResetForTesting();
    {
      std::lock_guard<std::mutex> g(Daemon().lock);
      Daemon().reports.clear();
      Daemon().stops.clear();
      Daemon().startsNow = 0;
      Daemon().reportAnswer = 0;
    }
    // The tray gets raw pointers to members of this fixture, which TearDown must take back before
    // they are destroyed.
    SetTrayLogin(&login);
    SetTrayProgress(&progress);
  }
  void TearDown() override {
    SetTrayLogin(nullptr);
    SetTrayProgress(nullptr);
    veld::tray::ResetForTesting();
    LinkTest::TearDown();
  }

  // The daemon's end with the recording factory, and the UI's end connected to it.
  void StartBothEnds() {
    StartDaemonEnd(new RecordingFactory);
    StartUiEnd(true);
  }

  // done runs with the record's lock held, so it reads Daemon() directly and must not lock it
  // again, for example [&] { return Daemon().stops.size() == 1; }.
  template <class F>
  bool WaitFor(F done) {
    return linktest::Spin(*m_loop, [&] {
      std::lock_guard<std::mutex> g(Daemon().lock);
      return done();
    });
  }

  static veld::tray::IconRecord Icon() {
    veld::tray::IconRecord r;
    EXPECT_TRUE(veld::tray::FirstIcon(&r));
    return r;
  }

  FakeLogin login;
  FakeProgress progress;
};

}  // namespace traytest
