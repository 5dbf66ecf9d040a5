// The service on a real daemon channel: the UI's end (in this process) asks for the keep-alive
// over the socket and hears the storage figures as notification 23217.
#include <gtest/gtest.h>

#include <future>

#include "ipc/KernelIpcConverters.h"
#include "ipc/IpcChannels.h"
#include "ipc_common_message.pb.h"
#include "ipc_message.pb.h"
#include "kernel_test_env.h"
#include "mobox.pb.h"
#include "tavlen_common_message.pb.h"


namespace VurUrar {
namespace {

using kerneltest::kWait;

// Holds both ends of the channel in one process: the server end on the owner loop, the client end
// with its replies on a thread of its own. The test thread can therefore block on futures while
// either end works.
class DaemonChannel : public kerneltest::KernelFixture {
 protected:
  void SetUp() override {
    kerneltest::KernelFixture::SetUp();
    server_.reset(new CIpcTavlenDaemonServerProxy);
    std::promise<int> ready;
    // Init reports its result through a callback, so the promise turns it into something the test
    // can wait for, with a time limit.
    server_->Init(owner_->GetMsgLoop(), [&](int code) { ready.set_value(code); });
    auto r = ready.get_future();
    ASSERT_EQ(r.wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(r.get(), 0);
    // Done once the server end has reported 0, and before the client connects, so the first
    // request already finds the kernel listening.
    kernel_->BindTavlenDaemonServerOnPBReqCallBack();
    ui_.reset(new CThreadDefault("kernel-ui"));
    ASSERT_EQ(ui_->StartThread(), 1);
    client_.reset(new CIpcTavlenDaemonClientProxy);
    client_->GetCmdMgr()->SetReplyLoop(ui_->GetMsgLoop());
    // Subscribed before the connection is made, so no notification can arrive ahead of its
    // listener.
    client_->SubscribeOnPBReqCallBack(
        [this](PBReplySlot, const ipc::MsgHead& head, const ipc::MsgBody& body) {
          std::lock_guard<std::mutex> g(mutex_);
          // Only the first notice is kept. A promise takes one value, and a second set_value would
          // throw, so the flag is tested and set under the lock.
          if (head.cmd() == 23217 && !heard_)
            heard_ = true,
            notice_.set_value(body.reqmsg_body().GetExtension(ipc::IPCNotifyUserSpaceInfoReq_body));
          // The same rule for the message notice, with its own flag and promise, so the two kinds
          // do not disturb each other.
          if (head.cmd() == 23207 && !heardMessage_)
            heardMessage_ = true,
            message_.set_value(body.reqmsg_body().GetExtension(ipc::IPCNotifyMessageMsgReq_body));
          // An empty pointer: the listener has no command to run for a notification.
          return boost::shared_ptr<CCommand>();
        });
    std::promise<int> connected;
    client_->StartupOmbrix([&](int code) { connected.set_value(code); }, 0);
    auto c = connected.get_future();
    ASSERT_EQ(c.wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(c.get(), 0);
    // The client's connect completes before the daemon's end has taken the connection in; a
    // notification sent meanwhile reaches nobody. One answered request means it has.
    ipc::CCheckAliveRsp alive;
    ASSERT_TRUE(CheckAlive(&alive));
  }
  // Sends request 22230 and blocks the calling thread until the answer comes or kWait has passed.
  // It must not be called on the kernel-ui thread, because the answer is delivered there.
  bool CheckAlive(ipc::CCheckAliveRsp* out) {
    std::promise<ipc::CCheckAliveRsp> answer;
    client_->GetCmdMgr()->Member<IPCClientCMD<22230, ipc::CCheckAliveReq, ipc::CCheckAliveRsp>>()(
        ipc::CCheckAliveReq(),
        [&](const ipc::CCheckAliveReq&, const ipc::CCheckAliveRsp& rsp) { answer.set_value(rsp); });
    auto f = answer.get_future();
    // On a timeout out is left as it was, so the caller may read it only after true.
    if (f.wait_for(kWait) != std::future_status::ready) return false;
    *out = f.get();
    // True means that an answer came, not that it was a good one; retcode and status are for the
    // caller to check.
    return true;
  }
  // Takes things down from the listening side. The client goes first, since its callback uses
  // members of this fixture, then its thread. The kernel is shut down while the server end it is
  // bound to still exists, and the base fixture's objects go last.
  void TearDown() override {
    client_.reset();
    ui_->StopThread();
    if (kernel_) kernel_->Shutdown();
    server_.reset();
    kerneltest::KernelFixture::TearDown();
  }

  std::unique_ptr<CIpcTavlenDaemonServerProxy> server_;
  std::unique_ptr<CThreadDefault> ui_;
  std::unique_ptr<CIpcTavlenDaemonClientProxy> client_;
  std::mutex mutex_;
  bool heard_ = false;
  // Filled by the subscription made in SetUp and read by the test thread through its future, which
  // may be taken only once per test.
  std::promise<ipc::IPCNotifyUserSpaceInfoReq> notice_;
  bool heardMessage_ = false;
  std::promise<ipc::IPCNotifyMessageMsgReq> message_;
};

TEST_F(DaemonChannel, TheKeepAliveIsAnsweredOverTheSocket) {
  ipc::CCheckAliveRsp rsp;
  // SetUp needed just any answer; here its contents count. Start is not called, so the keep-alive
  // is answered with status 1 even before a login.
  ASSERT_TRUE(CheckAlive(&rsp));
  EXPECT_EQ(rsp.retcode, 0);
  EXPECT_EQ(rsp.status, 1);
}

TEST_F(DaemonChannel, TheStorageFiguresReachTheUiAsNotification23217) {
  Start();
  sdk_->Hold(true);
  // The reply to this command goes from the service thread to the owner loop, from there as a
  // notification through the server end, and over the socket to the listener that fills notice_.
  kernel_->GetUserTimeStamp();
  ASSERT_TRUE(sdk_->WaitSent(1));
  tavlen::MsgBody reply;
  auto* m = reply.mutable_rspmsg_body()->MutableExtension(tavlen::DiskUserTimeStampGetMsgRsp_body);
  m->set_user_mtime(7);
  m->set_file_dir_total(5);
  m->set_user_used_space(100);
  m->set_dir_total(3);
  m->set_file_total(2);
  m->set_user_total_space(1000);
  sdk_->Answer(0, reply.SerializeAsString());
  auto f = notice_.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  ipc::IPCNotifyUserSpaceInfoReq n = f.get();
  EXPECT_EQ(n.user_mtime(), 7u);
  // The combined total is present on the wire with the value 0, although the service sent 5; it is
  // not simply left out.
  EXPECT_TRUE(n.has_file_dir_total());
  EXPECT_EQ(n.file_dir_total(), 0u);
  EXPECT_EQ(n.user_used_space(), 100u);
  EXPECT_EQ(n.dir_total(), 3u);
  EXPECT_EQ(n.file_total(), 2u);
  EXPECT_EQ(n.user_total_space(), 1000u);
}

TEST_F(DaemonChannel, ThePushChannelsReloginNoticeReachesTheUiAsNotification23207) {
  // The manager is reached through a static pointer and outlives a single test, so its notice
  // state is reset to keep earlier tests from affecting this one.
  OmbrixNet::CLyrnMgr::ResetNoticeStateForTesting();
  OmbrixNet::CLyrnMgr::GetSingletonPtr()->needReLogin("ticket expired");
  auto f = message_.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  ipc::IPCNotifyMessageMsgReq n = f.get();
  EXPECT_EQ(n.err_code(), OmbrixNet::CLyrnMgr::kNoticeRefreshTicket);
  EXPECT_FALSE(n.need_reply());
  // The text given to needReLogin is not passed on; the UI learns the reason from the code alone.
  EXPECT_TRUE(n.err_msg().empty());
}

}  // namespace
}  // namespace VurUrar
