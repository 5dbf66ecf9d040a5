// The command templates without a peer: what a served command packs and replies, how the notify
// flag of a request reaches its command, what a caller gets when nothing can be sent, and that a
// one-way call leaves its caller's reply loop alone.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "ipc/IpcChannels.h"
#include "platform/ipc/IpcFrame.h"

using namespace VurUrar;
using namespace VurUrar::TavLenIPC;

namespace {

const auto kBound = std::chrono::seconds(30);

struct Later : CTask {
  explicit Later(std::function<void()> f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  std::function<void()> fn;
};

// Completes with the code it is given and fills nothing.
template <int Code>
struct SilentAction : CServerActionBase {
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    command->OnComplete(Code);
    command->OnComplete(99);  // only the first completion counts
    return 0;
  }
};

ipc::MsgHead RequestHead(uint32_t cmd, bool notify) {
  ipc::MsgHead head;
  head.set_seq(12);
  head.set_cmd(cmd);
  head.set_type(ipc::MsgHead::ReqMsg);
  head.set_notify(notify);
  return head;
}

// A reply loop that runs nothing: it keeps what is posted to it, and says when the first post came.
class KeepingLoop : public CMessageLoop {
 public:
  void PostTask(CTask* task, int) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_tasks.emplace_back(task);
    if (m_tasks.size() == 1) m_first.set_value();
  }
  std::future<void> First() { return m_first.get_future(); }
  std::vector<std::unique_ptr<CTask>> Take() {
    std::lock_guard<std::mutex> g(m_lock);
    return std::move(m_tasks);
  }

 private:
  std::mutex m_lock;
  std::vector<std::unique_ptr<CTask>> m_tasks;
  std::promise<void> m_first;
};

class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ipctplXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    setenv("XDG_RUNTIME_DIR", dir, 1);
    ASSERT_EQ(1, m_loop.StartThread());
  }
  void TearDown() override { m_loop.StopThread(); }

  // Runs a served command on the loop and returns the replies its slot was given.
  std::vector<std::string> Serve(const boost::shared_ptr<CCommand>& command) {
    std::promise<void> ended;
    auto executor = std::make_shared<CIPCCommandMgrBase>();
    m_loop.GetMsgLoop()->PostTask(new Later([&, executor] {
      command->SubscribeOnEnd([&](CDiskExecutable*) { ended.set_value(); }, 1);
      executor->Execute(command);
    }));
    EXPECT_EQ(std::future_status::ready, ended.get_future().wait_for(kBound));
    return m_replies;
  }
  PBReplySlot ReplySlot() {
    return PBReplySlot([this](const std::string& message) {
      m_replies.push_back(message);
      return 1;
    });
  }

  CThreadDefault m_loop{"tpl-main"};
  std::vector<std::string> m_replies;
};

}  // namespace

TEST_F(Templates, AServedCommandRepliesOnceWithItsCodeAndWhatItsResponseHolds) {
  typedef CIPCRspCommand<ipc::CSyncStartReq, ipc::CSyncStartRsp, SilentAction<7>> Cmd;
  ipc::MsgBody body;
  ipc::PackReqBody(ipc::CSyncStartReq{5}, &body);
  auto command = CCmdCreator<Cmd>().Create(ReplySlot(), RequestHead(22212, false), body);
  EXPECT_FALSE(command->GetNotify());
  auto replies = Serve(command);
  ASSERT_EQ(1u, replies.size());
  ipc::MsgHead head;
  ipc::MsgBody rsp;
  ASSERT_TRUE(ipcframe::DecodeMessage(replies[0], &head, &rsp));
  EXPECT_EQ(12u, head.seq());
  EXPECT_EQ(22212u, head.cmd());
  EXPECT_EQ(ipc::MsgHead::RspMsg, head.type());
  EXPECT_EQ(7, head.retcode());
  EXPECT_TRUE(head.has_retmsg());
  EXPECT_EQ("", head.retmsg());
  EXPECT_TRUE(rsp.rspmsg_body().HasExtension(ipc::IPCSyncStartMsgRsp_body));
  EXPECT_EQ(5, static_cast<Cmd*>(command.get())->GetReq().sync_times);
  EXPECT_EQ(7, command->GetResult());
}

TEST_F(Templates, AOneWayRequestMakesANotifyCommandThatSendsNoReply) {
  typedef CIPCRspCommand<ipc::CNotifySyncStateReq, ipc::CNotifySyncStateRsp, SilentAction<0>> Cmd;
  auto command = CCmdCreator<Cmd>().Create(ReplySlot(), RequestHead(23208, true), ipc::MsgBody());
  EXPECT_TRUE(command->GetNotify());
  EXPECT_TRUE(Serve(command).empty());
}

TEST_F(Templates, AReplyFormCallThatCannotBeSentIsAnsweredOnceWithMinusThreeOnTheReplyLoop) {
  CIpcTavlenDaemonClientProxy proxy;  // never connected
  auto mgr = proxy.GetCmdMgr();
  mgr->SetReplyLoop(m_loop.GetMsgLoop());
  mgr->Connect(false);  // starts the manager's thread; nobody answers
  std::promise<std::pair<int, std::thread::id>> reply;
  int calls = 0;
  mgr->m_cmdSyncStart(ipc::CSyncStartReq(),
                      [&](const ipc::CSyncStartReq&, const ipc::CSyncStartRsp& rsp) {
                        if (++calls == 1)
                          reply.set_value({rsp.retcode, std::this_thread::get_id()});
                      });
  auto got = reply.get_future();
  ASSERT_EQ(std::future_status::ready, got.wait_for(kBound));
  auto value = got.get();
  EXPECT_EQ(kSendFailed, value.first);
  std::promise<std::thread::id> loopId;
  m_loop.GetMsgLoop()->PostTask(new Later([&] { loopId.set_value(std::this_thread::get_id()); }));
  EXPECT_EQ(loopId.get_future().get(), value.second);
  EXPECT_EQ(1, calls);
}

TEST_F(Templates, AServerEndCallWithNoClientTakesTheCommandsResult) {
  CIpcTavlenDaemonServerProxy proxy;
  std::promise<int> ready;
  proxy.Init(m_loop.GetMsgLoop(), [&](int code) { ready.set_value(code); });
  ASSERT_EQ(0, ready.get_future().get());
  auto mgr = proxy.GetCmdMgr();
  std::promise<int> reply;
  mgr->m_cmdNotifyPush(ipc::CNotifyPushReq(),
                       [&](const ipc::CNotifyPushReq&, const ipc::CNotifyPushRsp& rsp) {
                         reply.set_value(rsp.retcode);
                       });
  auto got = reply.get_future();
  ASSERT_EQ(std::future_status::ready, got.wait_for(kBound));
  EXPECT_EQ(kSendFailed, got.get());
  // A command object made on first use behaves the same.
  std::promise<int> again;
  mgr->Member<IPCServerCMD<23214, ipc::CNotifyPushReq, ipc::CNotifyPushRsp>>()(
      ipc::CNotifyPushReq(), [&](const ipc::CNotifyPushReq&, const ipc::CNotifyPushRsp& rsp) {
        again.set_value(rsp.retcode);
      });
  auto second = again.get_future();
  ASSERT_EQ(std::future_status::ready, second.wait_for(kBound));
  EXPECT_EQ(kSendFailed, second.get());
}

TEST_F(Templates, AOneWayCallPostsNothingToTheReplyLoopAndAReplyFormCallAfterItIsAnsweredThere) {
  CIpcTavlenDaemonClientProxy proxy;  // never connected: every send fails
  auto mgr = proxy.GetCmdMgr();
  auto replyLoop = std::make_shared<KeepingLoop>();
  mgr->SetReplyLoop(replyLoop);
  mgr->Connect(false);
  // Several kinds of one-way notices, then one call that wants an answer; the manager's thread
  // runs them in this order, so the first post to the reply loop must be that answer.
  for (int i = 0; i < 3; ++i) {
    mgr->m_cmdQuit(ipc::CQuitReq());
    mgr->m_cmdSyncStart(ipc::CSyncStartReq{i});
  }
  int answers = 0;
  int code = 0;
  int syncTimes = -1;
  mgr->m_cmdSyncStart(ipc::CSyncStartReq{41},
                      [&](const ipc::CSyncStartReq& req, const ipc::CSyncStartRsp& rsp) {
                        ++answers;
                        code = rsp.retcode;
                        syncTimes = req.sync_times;
                      });
  ASSERT_EQ(std::future_status::ready, replyLoop->First().wait_for(kBound));
  auto posted = replyLoop->Take();
  ASSERT_EQ(1u, posted.size());
  posted[0]->Run();
  EXPECT_EQ(1, answers);
  EXPECT_EQ(kSendFailed, code);
  EXPECT_EQ(41, syncTimes);  // the answer carries the caller's own request
}
