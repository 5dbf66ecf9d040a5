// The daemon link through real channels: which ids each factory serves, how notifications reach
// the UI's events and are answered, requests while the daemon is away, and the liveness check.
#include <atomic>
#include <chrono>
#include <thread>

#include "LinkTestSupport.h"
#include "TavlenFrontend/delegate/CommandFactories.h"
#include "ipc/IpcConverters.h"
#include "ipc/KernelIpcConverters.h"

using namespace VurUrar;
using namespace linktest;

namespace {

// Most tests here run their body as a task of the UI loop, where they start the daemon's end, the
// UI's end or both. A request sent through m_daemon's command manager crosses the channel, is
// matched by id to a command, runs the delegate's event slots and comes back as a reply to the
// lambda passed with it. Since the test body occupies the UI loop, it has to turn that loop with
// Spin before it can see a result. StartUiEnd gets true where the daemon's end was started first,
// and false where sends are meant to fail or no daemon is wanted.
ipc::MsgHead Head(uint32_t cmd) {
  ipc::MsgHead head;
  head.set_cmd(cmd);
  head.set_type(ipc::MsgHead::ReqMsg);
  return head;
}

// Gives the factories the reply slot they take as an argument; it drops the answer's bytes, as
// only the built command matters here.
PBReplySlot NoReply() {
  return PBReplySlot([](const std::string&) { return 1; });
}

}  // namespace

TEST(CommandFactories, EachChannelServesItsOwnIdsAndNothingElse) {
  CTavlenFrontendCommandFactory1 controller;
  CTavlenFrontendCommandFactory2 notifications;
  ipc::MsgBody body;
  // The loop goes one id beyond each end, so 20200 and 20209 must yield null while the eight ids
  // between them yield a command. A bound shifted by one fails here.
  for (uint32_t id = 20200; id <= 20209; ++id) {
    bool served = id >= 20201 && id <= 20208;
    EXPECT_EQ(served, controller.GetFlowCmdByCmdid(NoReply(), Head(id), body) != nullptr) << id;
    EXPECT_EQ(nullptr, notifications.GetFlowCmdByCmdid(NoReply(), Head(id), body)) << id;
  }
  for (uint32_t id = 23200; id <= 23220; ++id) {
    // 23209 is a gap inside the range: of the 21 ids tried, 23200, 23209 and 23220 yield null and
    // the other 18 a command.
    bool served = id >= 23201 && id <= 23219 && id != 23209;
    EXPECT_EQ(served, notifications.GetFlowCmdByCmdid(NoReply(), Head(id), body) != nullptr)
        << id;
    EXPECT_EQ(nullptr, controller.GetFlowCmdByCmdid(NoReply(), Head(id), body)) << id;
  }
  // Constructing the factory is enough to register it as the singleton, even for an object on the
  // stack.
  EXPECT_EQ(&controller, CTavlenFrontendCommandFactory1::GetSingletonPtr());
}

TEST_F(LinkTest, IdsOfTheWrongChannelAreAnsweredMinusTwoAndBuildNoCommand) {
  InLoop([&] {
    StartDaemonEnd();
    StartUiEnd(true);
    // From the daemon: a controller command and the unserved 23209.
    int loginCode = 0, stateChangeCode = 0;
    auto mgr = m_daemon->GetCmdMgr();
    mgr->Member<IPCServerCMD<20201, ipc::CLoginReq, ipc::CLoginRsp>>()(
        ipc::CLoginReq(), [&](const ipc::CLoginReq&, const ipc::CLoginRsp& r) { loginCode = r.retcode; });
    // A served id is sent between the two refused ones. Its reply is ignored, and nothing below
    // waits for it.
    mgr->Member<IPCServerCMD<23203, ipc::CNotifySyncStartReq, ipc::CNotifySyncStartRsp>>()(
        ipc::CNotifySyncStartReq(), [](const ipc::CNotifySyncStartReq&, const ipc::CNotifySyncStartRsp&) {});
    // 23209 has no structure of its own here: any request of that id will do.
    mgr->Member<IPCServerCMD<23209, ipc::CNotifySyncStartReq, ipc::CNotifySyncStartRsp>>()(
        ipc::CNotifySyncStartReq(),
        [&](const ipc::CNotifySyncStartReq&, const ipc::CNotifySyncStartRsp& r) {
          stateChangeCode = r.retcode;
        });
    // Both codes start at 0, so the wait ends only when each reply brought a non-zero code. An id
    // answered with 0 would make the wait fail here.
    ASSERT_TRUE(Spin(*m_loop, [&] { return loginCode != 0 && stateChangeCode != 0; }));
    EXPECT_EQ(TavLenIPC::kNotServed, loginCode);
    EXPECT_EQ(TavLenIPC::kNotServed, stateChangeCode);
  });
}

TEST_F(LinkTest, NotificationsReachEverySlotInGroupOrderBeforeTheyAreAnswered) {
  InLoop([&] {
    StartDaemonEnd();
    StartUiEnd(true);
    std::vector<std::string> order;
    std::thread::id uiThread = std::this_thread::get_id(), slotThread;
    // Group 1 subscribes before group 0, so the expected order can come only from the group
    // numbers and not from the order of subscription.
    auto c1 = m_delegate->SubscribeOnNotifySyncState(
        [&](const ipc::CNotifySyncStateReq& r) { order.push_back("group1:" + r.err_msg); }, 1);
    auto c0 = m_delegate->SubscribeOnNotifySyncState(
        [&](const ipc::CNotifySyncStateReq& r) {
          slotThread = std::this_thread::get_id();
          order.push_back("group0:" + r.err_msg);
        },
        0);
    // Copies the order list at the moment the reply arrives. A reply sent before both slots had
    // run would leave fewer than two entries in the copy.
    std::vector<std::string> seenAtAnswer;
    // Starts at 99 because the expected answer is 0, which could not otherwise be told from no
    // answer yet.
    int code = 99;
    ipc::CNotifySyncStateReq state;
    state.err_msg = "x";
    m_daemon->GetCmdMgr()->m_cmdNotifySyncState(
        state, [&](const ipc::CNotifySyncStateReq&, const ipc::CNotifySyncStateRsp& r) {
          code = r.retcode;
          seenAtAnswer = order;
        });
    ASSERT_TRUE(Spin(*m_loop, [&] { return code != 99; }));
    EXPECT_EQ(0, code);
    EXPECT_EQ((std::vector<std::string>{"group0:x", "group1:x"}), seenAtAnswer);
    EXPECT_EQ(uiThread, slotThread);
  });
}

// While the UI loop is busy, progress that a newer one of its kind supersedes is dropped; every
// other notification is served, in the order it came, and progress never passes it.
TEST_F(LinkTest, WaitingProgressGivesWayToTheNewestOfItsKindAndNothingElseIsDroppedOrPassed) {
  InLoop([&] {
    StartDaemonEnd();
    StartUiEnd(true);
    std::vector<std::string> seen;
    auto progress = m_delegate->SubscribeOnNotifySyncTotalProgress(
        [&](const ipc::CNotifySyncTotalProgressReq& r) { seen.push_back(r.scan_path); }, 0);
    auto state = m_delegate->SubscribeOnNotifySyncState(
        [&](const ipc::CNotifySyncStateReq& r) { seen.push_back(r.err_msg); }, 0);
    auto mgr = m_daemon->GetCmdMgr();
    // The type tells one kind of progress from another: below, the scan paths go out as type 1 and
    // the list path as type 0.
    auto sendProgress = [&](uint32_t type, const char* path) {
      ipc::CNotifySyncTotalProgressReq r;
      r.progress_type = type;
      r.scan_path = path;
      mgr->m_cmdNotifySyncTotalProgress(r);
    };
    auto sendState = [&](const char* text) {
      ipc::CNotifySyncStateReq r;
      r.err_msg = text;
      mgr->m_cmdNotifySyncState(r);
    };
    // The UI loop is this task: everything below waits in the inbox until it returns to Spin.
    sendProgress(1, "scan-a");
    // scan-b replaces the waiting scan-a, with nothing between them.
    sendProgress(1, "scan-b");
    sendState("state-x");
    // scan-c is of the same kind as scan-b but must not replace it, because state-x came between
    // them and progress may not pass it.
    sendProgress(1, "scan-c");
    sendProgress(0, "list-d");
    // scan-e replaces scan-c although list-d stands between them: list-d is progress of another
    // kind, and not a notification that holds the order.
    sendProgress(1, "scan-e");
    sendState("state-end");
    std::shared_ptr<CIpcInbox> inbox = m_client->GetCmdMgr()->GetInbox();
    auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // An arriving message either adds to those waiting or replaces one, so the sum reaches 7 once
    // all seven are in: five waiting and two replaced (scan-a and scan-c). Yielding instead of
    // calling Spin keeps the UI loop busy meanwhile, and the 30 seconds keep a lost message from
    // hanging the test.
    while (inbox->Waiting() + inbox->Replaced() < 7 && std::chrono::steady_clock::now() < bound)
      std::this_thread::yield();
    ASSERT_TRUE(Spin(*m_loop, [&] { return !seen.empty() && seen.back() == "state-end"; }));
    EXPECT_EQ((std::vector<std::string>{"scan-b", "state-x", "list-d", "scan-e", "state-end"}),
              seen);
  });
}

TEST_F(LinkTest, TheInterruptIsAnsweredToGoOnWhateverItAsks) {
  InLoop([&] {
    StartDaemonEnd();
    StartUiEnd(true);
    int seen = 0;
    auto c = m_delegate->SubscribeOnNotifySyncInterrupt(
        [&](const ipc::CNotifySyncInterruptReq&) { ++seen; }, 0);
    // Only the second value equals the 4097 expected in the answer, so an answer that merely
    // echoed the request's msg_type would fail for 0 and 12345.
    for (int msgType : {0, 4097, 12345}) {
      ipc::CNotifySyncInterruptReq req;
      req.msg_type = msgType;
      bool answered = false;
      ipc::CNotifySyncInterruptRsp rsp;
      m_daemon->GetCmdMgr()->m_cmdNotifySyncInterrupt(
          req, [&](const ipc::CNotifySyncInterruptReq&, const ipc::CNotifySyncInterruptRsp& r) {
            rsp = r;
            answered = true;
          });
      ASSERT_TRUE(Spin(*m_loop, [&] { return answered; }));
      EXPECT_EQ(4097, rsp.msg_type);
      EXPECT_EQ(0, rsp.ret);
      EXPECT_TRUE(rsp.continue_);
      EXPECT_EQ("", rsp.err_msg);
    }
    // One slot call for each of the three requests, so the fixed answer does not bypass the
    // subscribers.
    EXPECT_EQ(3, seen);
  });
}

TEST_F(LinkTest, ANotificationWithoutSubscribersAndOneArrivingOffTheUiLoopAreStillServed) {
  InLoop([&] {
    StartDaemonEnd();
    StartUiEnd(true);
    // Replies and notifications on the client manager's own thread: the delegate re-posts them.
    m_client->GetCmdMgr()->SetReplyLoop(nullptr);
    int code = 99, slots = 0;
    auto c = m_delegate->SubscribeOnNotifyShowBubbleTip(
        [&](const ipc::CNotifyShowBubbleTipReq& r) {
          EXPECT_EQ("title", r.title);
          ++slots;
        },
        0);
    ipc::CNotifyShowBubbleTipReq tip;
    tip.title = "title";
    m_daemon->GetCmdMgr()
        ->Member<IPCServerCMD<23210, ipc::CNotifyShowBubbleTipReq, ipc::CNotifyShowBubbleTipRsp>>()(
            tip, [&](const ipc::CNotifyShowBubbleTipReq&, const ipc::CNotifyShowBubbleTipRsp& r) {
              code = r.retcode;
            });
    // Nobody subscribes to this notification, yet its sender must still get the answer 0 and not
    // be left waiting.
    ipc::CNotifyNewsToMainFrameReq news;
    int newsCode = 99;
    m_daemon->GetCmdMgr()
        ->Member<IPCServerCMD<23206, ipc::CNotifyNewsToMainFrameReq,
                              ipc::CNotifyNewsToMainFrameRsp>>()(
            news, [&](const ipc::CNotifyNewsToMainFrameReq&, const ipc::CNotifyNewsToMainFrameRsp& r) {
              newsCode = r.retcode;
            });
    ASSERT_TRUE(Spin(*m_loop, [&] { return code != 99 && newsCode != 99; }));
    EXPECT_EQ(0, code);
    // The slot ran exactly once, so posting the notification again to the UI loop did not deliver
    // it twice.
    EXPECT_EQ(1, slots);
    EXPECT_EQ(0, newsCode);
  });
}

TEST_F(LinkTest, WithTheDaemonAwayARequestGetsMinusThreeOnceOnTheUiLoop) {
  InLoop([&] {
    StartUiEnd(false);  // nothing listens: every send fails
    auto mgr = m_client->GetCmdMgr();
    mgr->SetConnectRetry(1, 1);
    // Starts at 1 so that a result of 0 also ends the wait and is then caught by the check for a
    // non-zero code.
    int login = 1;
    m_client->StartupOmbrix([&](int code) { login = code; }, 0);
    ASSERT_TRUE(Spin(*m_loop, [&] { return login != 1; }));
    EXPECT_NE(0, login);
    int calls = 0, code = 0;
    std::thread::id where;
    // Records how often, with what code and on which thread the reply callback runs. The thread
    // matters because a failed send has no reply message that would bring the callback to the UI
    // loop.
    mgr->m_cmdSyncStart(ipc::CSyncStartReq(), [&](const ipc::CSyncStartReq&, const ipc::CSyncStartRsp& r) {
      ++calls;
      code = r.retcode;
      where = std::this_thread::get_id();
    });
    mgr->m_cmdQuit(ipc::CQuitReq());  // one-way: nobody hears of it
    ASSERT_TRUE(Spin(*m_loop, [&] { return calls > 0; }));
    // Let anything else that was on its way arrive.
    bool later = false;
    m_loop->PostTask(new Later([&] { later = true; }), 50);
    // Waits for the 50 ms marker and for the count of running commands to fall to 0. After that a
    // second callback would already have been counted, so the check for exactly one call means
    // something.
    ASSERT_TRUE(Spin(*m_loop, [&] { return later && mgr->GetCommandMgr()->RunningCount() == 0; }));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(TavLenIPC::kSendFailed, code);
    EXPECT_EQ(std::this_thread::get_id(), where);
  });
}

TEST(RequestBodies, TheThreeFieldlessRequestsCarryNoExtensionAndQuitAnEmptyOne) {
  ipc::MsgBody query, alive, history, quit;
  ipc::PackReqBody(ipc::CSecondPswQueryReq(), &query);
  ipc::PackReqBody(ipc::CCheckAliveReq(), &alive);
  ipc::PackReqBody(ipc::CDeleteHistoryReq(), &history);
  ipc::PackReqBody(ipc::CQuitReq(), &quit);
  EXPECT_FALSE(query.has_reqmsg_body());
  EXPECT_FALSE(alive.has_reqmsg_body());
  EXPECT_FALSE(history.has_reqmsg_body());
  // An absent body and a present but empty one are different messages: quit must carry its
  // extension even though that extension serialises to 0 bytes.
  ASSERT_TRUE(quit.has_reqmsg_body());
  EXPECT_TRUE(quit.reqmsg_body().HasExtension(ipc::IPCQuitMsgReq_body));
  EXPECT_EQ(0u, quit.reqmsg_body().GetExtension(ipc::IPCQuitMsgReq_body).ByteSizeLong());
}

// ---- liveness -------------------------------------------------------------------------------

TEST_F(LinkTest, WithoutADaemonTheCheckAnswersFalseAtOnce) {
  InLoop([&] {
    StartUiEnd(false);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_delegate->IsDeamonStillAlive(2000));
    // The 50 ms bound lies far below the 2000 ms timeout, so a check that waited for its timeout
    // would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  });
}

TEST_F(LinkTest, ALiveDaemonIsSeenWhileTheUiLoopKeepsTurning) {
  InLoop([&] {
    StartDaemonEnd();
    StartUiEnd(true);
    // Holds the answer back for 30 ms, long enough for a 5 ms ticker to get several turns while
    // the check waits.
    AliveAction::delayMs = 30;  // the daemon takes its time
    // A task that posts itself every 5 ms counts the turns, until told to stop.
    struct Ticker {
      int turns = 0;
      bool stop = false;
    };
    auto ticker = std::make_shared<Ticker>();
    std::shared_ptr<std::function<void()>> tick = std::make_shared<std::function<void()>>();
    // The function captures itself weakly. A shared capture would make it own itself, and it would
    // never be freed.
    std::weak_ptr<std::function<void()>> weakTick = tick;
    *tick = [this, ticker, weakTick] {
      ++ticker->turns;
      auto self = weakTick.lock();
      // Posts a copy of the function, and only while the original still exists and nobody asked it
      // to stop, so the chain of tasks ends by itself.
      if (!ticker->stop && self) m_loop->PostTask(new Later(*self), 5);
    };
    m_loop->PostTask(new Later(*tick), 0);
    auto start = std::chrono::steady_clock::now();
    bool alive = m_delegate->IsDeamonStillAlive(2000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ticker->stop = true;
    EXPECT_TRUE(alive);
    // The answer is due after about 30 ms, so staying under 500 shows that the check returns on
    // the reply and does not sit out its 2000 ms.
    EXPECT_LT(took.count(), 500);
    EXPECT_GE(ticker->turns, 2);  // tasks ran during the wait
  });
}

TEST_F(LinkTest, ADaemonThatDoesNotAnswerMakesTheCheckFalseAfterItsTimeout) {
  InLoop([&] {
    StartUiEnd(false);
    HoldInstanceLock();  // "running", but nothing listens: the check's send fails
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m_delegate->IsDeamonStillAlive(80));
    // The send fails early, but the check still has to use up the whole timeout before it gives
    // its answer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  });
}

TEST_F(LinkTest, SixFailedChecksInQuickSuccessionEndTheUiWithANotice) {
  long now = 100000;
  // The clock reads the local variable by reference, so the test moves time by changing it. The
  // six checks run at 100000, 101000 and so on up to 105000, without any real waiting.
  GUI::CDiskDelegate::SetLivenessClock([&] { return now; });
  std::vector<std::wstring> shown;
  std::wstring text, ok, cancel;
  GUI::CDiskDelegate::SetShowViewHandler([&](const CZentStringW& id, int cmd, IZentData* bag) {
    shown.push_back(id.Std() + L"/" + std::to_wstring(cmd));
    text = bag->GetStringOr(L"NotifyViewTips").Std();
    ok = bag->GetStringOr(L"NotifyViewOKText").Std();
    cancel = bag->GetStringOr(L"NotifyViewCancelText").Std();
  });
  bool safetyQuit = false;
  // Posted by hand instead of through InLoop, because this test needs the loop itself to be ended
  // by the delegate's quit task.
  m_loop->PostTask(new Later([&] {
    StartUiEnd(false);
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(m_delegate->IsDeamonStillAlive(2000));
      EXPECT_EQ(0, m_delegate->GetDaemonFailed()) << i;
      now += 1000;
    }
    EXPECT_FALSE(m_delegate->IsDeamonStillAlive(2000));
    // The flag turns from 0 to 1 at the sixth failure and not before, as the loop above checked
    // after each of the first five.
    EXPECT_EQ(1, m_delegate->GetDaemonFailed());
    EXPECT_TRUE(shown.empty());  // the notice comes on a later turn
    // Only if the quit task never ended the loop.
    m_loop->PostTask(new Later([&] {
      safetyQuit = true;
      m_loop->Quit();
    }), 20000);
  }));
  m_loop->Run();  // ended by the quit task
  EXPECT_FALSE(safetyQuit);
  ASSERT_EQ(1u, shown.size());
  EXPECT_EQ(L"VurUrarMain@notifyView/1", shown[0]);
  EXPECT_EQ(L"在当前电脑上无法启动同步功能,请尝试重新打开软件或安装最新的Tavlen同步助手。", text);
  EXPECT_EQ(L"确认", ok);
  EXPECT_EQ(L"Hide", cancel);
  // One slower check starts the count over.
  now += 6000;
  // Clears the flag by hand. The next failed check, 6000 after the sixth, must leave it at 0; had
  // the old count gone on, it would be set again.
  m_delegate->SetDaemonFailed(0);
  EXPECT_FALSE(m_delegate->IsDeamonStillAlive(2000));
  EXPECT_EQ(0, m_delegate->GetDaemonFailed());
}

// ---- construction and teardown --------------------------------------------------------------

TEST_F(LinkTest, TheDelegateMakesTheFactoriesAndTheWorkerAndTakesThemDown) {
  InLoop([&] {
    // Nothing may be left over from an earlier test, or the checks after StartUiEnd would prove
    // nothing.
    EXPECT_EQ(nullptr, GUI::CDiskDelegate::GetSingletonPtr());
    StartUiEnd(false);
    EXPECT_EQ(m_delegate, GUI::CDiskDelegate::GetSingletonPtr());
    EXPECT_NE(nullptr, CTavlenFrontendCommandFactory1::GetSingletonPtr());
    EXPECT_NE(nullptr, CTavlenFrontendCommandFactory2::GetSingletonPtr());
    EXPECT_EQ(0, m_delegate->GetDaemonFailed());
    delete m_delegate;
    // The fixture's pointer is cleared along with the object, so nothing that runs later uses the
    // deleted delegate.
    m_delegate = nullptr;
    EXPECT_EQ(nullptr, GUI::CDiskDelegate::GetSingletonPtr());
    EXPECT_EQ(nullptr, CTavlenFrontendCommandFactory1::GetSingletonPtr());
    EXPECT_EQ(nullptr, CTavlenFrontendCommandFactory2::GetSingletonPtr());
  });
}

TEST_F(LinkTest, AReplyArrivingAfterTheDelegateIsGoneReachesNobody) {
  InLoop([&] {
    StartDaemonEnd();
    StartUiEnd(true);
    AliveAction::delayMs = 30;
    // The request must be under way before the delegate is deleted. The 30 ms delay at the daemon
    // makes sure that the reply comes after the deletion.
    m_delegate->SyncCheckAlive();
    delete m_delegate;  // the reply is still on its way
    m_delegate = nullptr;
    bool later = false;
    // Keeps the loop turning for 100 ms, well past the 30 ms delay, so the late reply arrives
    // while the test is still watching.
    m_loop->PostTask(new Later([&] { later = true; }), 100);
    EXPECT_TRUE(Spin(*m_loop, [&] { return later; }));  // no handler of a dead delegate ran (ASan)
  });
}
