// The daemon-channel requests this library serves, end to end through its factory: the ids it
// takes, the keep-alive, the ticket and chat logins and their failures, the configuration's
// interval, the storage credentials, a relay to the drive service, requests that arrive off the
// owner loop, and secrets kept out of the log.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "TavlenKernel/KernelCommandFactory.h"
#include "TavlenKernel/ServerActions.h"
#include "cloud_config_client.pb.h"
#include "common/AccountFacts.h"
#include "ipc_common_message.pb.h"
#include "ipc_message.pb.h"
#include "kernel_test_env.h"
#include "mobox.pb.h"
#include "platform/ipc/IpcFrame.h"
#include "tavlen_common_message.pb.h"

namespace VurUrar {
namespace {

using kerneltest::kWait;

// Drives requests through the kernel as the daemon channel would and checks the decoded replies. A
// test builds a head and a body, Serve turns them into a command on the owner loop and executes it
// there, and the reply slot decodes the answer into this struct and fulfils a future that Answered
// waits for. The fixture's push SDK either passes server requests on to a local drive service,
// which can be scripted to refuse, or holds them until the test answers by index. Tests that need
// a running service call Start or send a login first.
struct Reply {
  ipc::MsgHead head;
  ipc::MsgBody body;
};

class IpcServing : public kerneltest::KernelFixture {
 protected:
  void TearDown() override {
    // The clearing has to come before the base TearDown, which stops the owner loop that this task
    // runs on. The check covers a SetUp that ended before the loop was created.
    if (owner_) OnOwner([this] { executor_.Clear(); });
    kerneltest::KernelFixture::TearDown();
  }

  // The sequence number 5 is arbitrary but fixed, so that a test can check that the reply echoes
  // it.
  static ipc::MsgHead Head(unsigned int id, bool notify = false) {
    ipc::MsgHead head;
    head.set_cmd(id);
    head.set_seq(5);
    if (notify) head.set_notify(true);
    return head;
  }

  // Serves one request on the owner loop as the daemon channel would; the future holds the reply.
  std::future<Reply> Serve(const ipc::MsgHead& head, const ipc::MsgBody& body) {
    // Shared, because the slot may answer after Serve has returned and must still find the promise
    // alive.
    auto promise = std::make_shared<std::promise<Reply>>();
    PBReplySlot reply([promise](const std::string& message) {
      Reply r;
      EXPECT_TRUE(ipcframe::DecodeMessage(message, &r.head, &r.body));
      // A promise takes one value and throws on a second set_value, so this slot also relies on a
      // request being answered once.
      promise->set_value(r);
      return 1;
    });
    // Both steps run on the owner loop: called from another thread, OnPBReqCallBack returns no
    // command, as the last test shows. OnOwner waits for the task, which is why capturing the
    // locals by reference works.
    OnOwner([&] {
      boost::shared_ptr<CCommand> command = kernel_->OnPBReqCallBack(reply, head, body);
      ASSERT_TRUE(command);
      executor_.Execute(command);
    });
    return promise->get_future();
  }

  Reply Answered(std::future<Reply> f) {
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }

  // Type 1 gives the ticket login and type 2 the chat login; the tests use 3 as an unknown type.
  // The same ticket and key texts go into each login, so they can be searched for in the answer
  // and in the log.
  static ipc::MsgBody LoginBody(uint32_t type, uint64_t uin, uint32_t automatic = 0) {
    ipc::MsgBody body;
    auto* m = body.mutable_reqmsg_body()->MutableExtension(ipc::IPCLyrnLoginMsgReq_body);
    m->set_login_type(type);
    m->set_uin(uin);
    m->set_open_id("OPEN-ID");
    m->set_nick_name("nick");
    m->set_st("ST-SECRET");
    m->set_st_key("STKEY-SECRET");
    m->set_auto_login_type(automatic);
    return body;
  }

  // Touched only on the owner loop: Execute in Serve, Clear in TearDown.
  CIPCCommandMgrBase executor_;
};

TEST_F(IpcServing, TheFactoryTakesItsTwentyTwoIdsAndNoOther) {
  CTavlenKernelCommandFactory* factory = CTavlenKernelCommandFactory::GetSingletonPtr();
  ASSERT_NE(factory, nullptr);
  PBReplySlot ignore([](const std::string&) { return 1; });
  // The range is wider than the served set: of its 51 ids, those not listed by ServedIds must
  // yield an empty pointer. The commands are created here but not executed.
  for (unsigned int id = 22200; id <= 22250; ++id) {
    bool served = false;
    for (unsigned int s : CTavlenKernelCommandFactory::ServedIds()) served = served || s == id;
    boost::shared_ptr<CCommand> command =
        factory->GetFlowCmdByCmdid(ignore, Head(id), ipc::MsgBody());
    EXPECT_EQ(static_cast<bool>(command), served) << id;
  }
  EXPECT_EQ(CTavlenKernelCommandFactory::ServedIds().size(), 22u);
  // The notify mark of the head has to reach the command; the same id without it gives a command
  // that is not a notification.
  EXPECT_TRUE(factory->GetFlowCmdByCmdid(ignore, Head(22230, true), ipc::MsgBody())->GetNotify());
  EXPECT_FALSE(factory->GetFlowCmdByCmdid(ignore, Head(22230), ipc::MsgBody())->GetNotify());
}

TEST_F(IpcServing, TheKeepAliveAnswersZeroWithStatusOneBeforeAnyLogin) {
  // Neither LogIn nor Start has run, so this answer cannot depend on an account or a running
  // service.
  Reply r = Answered(Serve(Head(22230), ipc::MsgBody()));
  EXPECT_EQ(r.head.retcode(), 0);
  EXPECT_EQ(r.head.seq(), 5u);
  EXPECT_TRUE(r.head.has_retmsg());
  EXPECT_EQ(r.body.rspmsg_body().GetExtension(ipc::IPCCheckAliveMsgRsp_body).status(), 1);
}

TEST_F(IpcServing, ATicketLoginStartsTheServiceUnderItsAccountAndAnswersZero) {
  // Installed before the login so that the lines written during it are captured as well.
  kerneltest::LogCapture logs;
  Reply r = Answered(Serve(Head(22202), LoginBody(1, 10001)));
  EXPECT_EQ(r.head.retcode(), 0);
  // The database name is derived from the account number in the request: 10001 becomes 10001.db.
  EXPECT_EQ(kernel_->GetDatabaseName(), L"10001.db");
  EXPECT_EQ(kernel_->GetCurrentUID(), 10001u);
  EXPECT_EQ(kernel_->GetNickName(), L"nick");
  EXPECT_TRUE(kernel_->GetMsgLoop());
  EXPECT_FALSE(kernel_->GetShareSocketPath().empty());
  const LyrnLoginInfoMap& info = OmbrixNet::CLyrnMgr::GetSingletonPtr()->GetLoginInfo();
  EXPECT_EQ(info.at(kLyrnInfoUin), "10001");
  EXPECT_EQ(info.at(kLyrnInfoSt), "ST-SECRET");
  EXPECT_EQ(info.at(kLyrnInfoStKey), "STKEY-SECRET");
  const auto& rsp = r.body.rspmsg_body().GetExtension(ipc::IPCLyrnLoginMsgRsp_body);
  // The ticket login keeps the key in the login info but does not hand it back to the UI, whereas
  // the chat login below returns it as the access token.
  EXPECT_TRUE(rsp.access_token().empty());
  // The service runs: a relayed request reaches the drive service.
  Reply user = Answered(Serve(Head(22205), ipc::MsgBody()));
  EXPECT_EQ(user.head.retcode(), 0);
  EXPECT_TRUE(user.body.rspmsg_body().HasExtension(ipc::IPCControlUserInfoGetMsgRsp_body));
  for (const char* secret : {"ST-SECRET", "STKEY-SECRET", "53542D534543524554"})
    EXPECT_FALSE(logs.Contains(secret)) << secret;
}

TEST_F(IpcServing, AChatLoginThatSettlesAtOnceStartsTheServiceWithTheReportedAccount) {
  ASSERT_TRUE(LogIn());  // the push SDK holds a session of the account
  Reply r = Answered(Serve(Head(22202), LoginBody(2, 10001, 2)));
  EXPECT_EQ(r.head.retcode(), 0);
  EXPECT_EQ(Util::Contact::GetLoginType(), LoginType::TavLoginChat);
  const auto& rsp = r.body.rspmsg_body().GetExtension(ipc::IPCLyrnLoginMsgRsp_body);
  EXPECT_EQ(rsp.uin(), 10001u);
  EXPECT_EQ(rsp.open_id(), "OPEN-ID");
  // The request's st comes back as the refresh token and its st_key as the access token. The
  // nickname stays empty although the request carried one.
  EXPECT_EQ(rsp.refresh_token(), "ST-SECRET");
  EXPECT_EQ(rsp.access_token(), "STKEY-SECRET");
  EXPECT_TRUE(rsp.nick_name().empty());
  EXPECT_EQ(kernel_->GetCurrentUID(), 10001u);
  EXPECT_EQ(kernel_->GetDatabaseName(), L"10001.db");
}

TEST_F(IpcServing, ARefusedLoginAnswersItsCodeAndAnUnknownTypeIsAnsweredToo) {
  drivesvc::ScriptedAnswer refusal;
  // The drive service refuses the sign-in, yet the UI sees the login's own refusal code and not
  // this business code.
  refusal.businessCode = drivesvc::kErrNotSignedIn;
  service_->script(drivesvc::kPointSignIn, refusal);
  Reply refused = Answered(Serve(Head(22202), LoginBody(1, 10001)));
  EXPECT_EQ(refused.head.retcode(), kLyrnErrLoginRefused);
  // The ticket login started the service before it asked the push channel; it stays started.
  EXPECT_EQ(kernel_->GetCurrentUID(), 10001u);
  Reply unknown = Answered(Serve(Head(22202), LoginBody(3, 10001)));
  EXPECT_NE(unknown.head.retcode(), 0);
  // An automatic chat login without a session the push SDK holds: tokens the service never
  // handed out are refused by it; without tokens the account must sign in again.
  Reply forged = Answered(Serve(Head(22202), LoginBody(2, 10001, 2)));
  EXPECT_EQ(forged.head.retcode(), kLyrnErrLoginRefused);
  ipc::MsgBody bare = LoginBody(2, 10001, 2);
  auto* facts = bare.mutable_reqmsg_body()->MutableExtension(ipc::IPCLyrnLoginMsgReq_body);
  // The account number and the automatic login type stay in the request; only the open id and the
  // two tokens are removed.
  facts->clear_open_id();
  facts->clear_st();
  facts->clear_st_key();
  Reply again = Answered(Serve(Head(22202), bare));
  EXPECT_EQ(again.head.retcode(), -1000000);
}

TEST(LoginFailure, TheAnswerIsTheFirstNonZeroOfTheThreeCodes) {
  // Order of precedence is SDK, service, business: 0, 5, 7 gives 5. Three zeros give -1, so a
  // failed login is never answered with 0, which means success.
  struct Case {
    int32_t sdk, service, business, answer;
  } cases[] = {{-605, 5, 7, -605}, {0, 5, 7, 5}, {0, 0, 7, 7}, {0, 0, 0, -1}};
  for (const Case& c : cases) {
    LyrnErrorInfos error;
    error.sdkErrorCode = c.sdk;
    error.serviceErrorCode = c.service;
    error.bizErrorCode = c.business;
    EXPECT_EQ(TavLenIPC::CServerActionLyrnLogin::FailureCode(error), c.answer)
        << c.sdk << c.service << c.business;
  }
}

TEST_F(IpcServing, TheConfigurationStoresTheFirstIntervalWithoutSignallingIt) {
  Start();
  std::atomic<int> fired{0};
  std::promise<long> firedWith;
  kernel_->SubscribeOnSynchronizeIntervalFetched(
      [&](long v) {
        // Only the first signal fulfils the promise, since a second set_value would throw; the
        // counter still records further ones.
        if (++fired == 1) firedWith.set_value(v);
      },
      0);
  tavlen::MsgBody reply;
  auto* items = reply.mutable_rspmsg_body()
                    ->MutableExtension(tavlen::DiskConfigGetMsgRsp_body)
                    ->mutable_key_value_info();
  // The key must match in full and the first match wins: Sync_x is skipped, 600 is taken and the
  // later 900 is ignored. The UI still receives all three pairs.
  const char* pairs[][2] = {
      {"Sync_x", "1"}, {"Synchronize_interval", "600"}, {"Synchronize_interval", "900"}};
  for (auto& p : pairs) {
    auto* item = items->add_items();
    item->set_key(p[0]);
    item->set_value(p[1]);
  }
  // Holding starts before the request is served, so that the test can answer it with its own
  // bytes. Index 0 relies on Start having put nothing through sendRequest.
  sdk_->Hold(true);
  auto served = Serve(Head(22227), ipc::MsgBody());
  ASSERT_TRUE(sdk_->WaitSent(1));
  sdk_->Answer(0, reply.SerializeAsString());
  Reply r = Answered(std::move(served));
  EXPECT_EQ(r.head.retcode(), 0);
  EXPECT_EQ(
      r.body.rspmsg_body().GetExtension(ipc::IPCConfigGetMsgRsp_body).key_value_info().items_size(),
      3);
  EXPECT_EQ(kernel_->GetSynchronizeInterval(), 600);
  // Serving the configuration stores the interval silently; the explicit fetch below gets the same
  // bytes and does signal.
  EXPECT_EQ(fired, 0);

  kernel_->FetchSynchronizeInterval();
  ASSERT_TRUE(sdk_->WaitSent(2));
  sdk_->Answer(1, reply.SerializeAsString());
  auto f = firedWith.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), 600);
  EXPECT_EQ(fired, 1);
}

TEST_F(IpcServing, StorageCredentialsAnswerZeroAndTheirSecretsStayOutOfTheLog) {
  Start();
  kerneltest::LogCapture logs;
  tavlen::MsgBody reply;
  auto* m = reply.mutable_rspmsg_body()->MutableExtension(
      tavlen::TavlenToolsSyncBoxGetStashInfoMsgRsp_body);
  m->set_secrect_id("ID-1");
  m->set_secret_key("S3CR3T-KEY");
  m->set_access_token("T0KEN");
  sdk_->Hold(true);
  auto served = Serve(Head(22241), ipc::MsgBody());
  ASSERT_TRUE(sdk_->WaitSent(1));
  sdk_->Answer(0, reply.SerializeAsString());
  Reply r = Answered(std::move(served));
  EXPECT_EQ(r.head.retcode(), 0);
  EXPECT_EQ(r.body.rspmsg_body().GetExtension(ipc::IPCGetStashInfoMsgRsp_body).secret_key(),
            "S3CR3T-KEY");
  // From here on requests reach the drive service again, which the scripted refusal and the ticket
  // request need.
  sdk_->Hold(false);
  drivesvc::ScriptedAnswer refusal;
  refusal.businessCode = 190050;
  refusal.text = "storage";
  service_->script(245314, refusal);
  Reply refused = Answered(Serve(Head(22241), ipc::MsgBody()));
  // A refusal by the storage command is answered with code 0 and its text in retmsg, so a caller
  // cannot take 0 alone as proof that credentials came back.
  EXPECT_EQ(refused.head.retcode(), 0);
  EXPECT_EQ(refused.head.retmsg(), "storage");
  Reply ticket = Answered(Serve(Head(22222), [] {
    ipc::MsgBody body;
    auto* q = body.mutable_reqmsg_body()->MutableExtension(ipc::IPCKyxLoginTicketGetMsgReq_body);
    q->set_openid("OPEN-ID");
    q->set_uin(10001);
    return body;
  }()));
  EXPECT_EQ(ticket.head.retcode(), 0);
  // The service makes up the ticket, so its text is taken from the reply before the log can be
  // searched for it.
  std::string issued =
      ticket.body.rspmsg_body().GetExtension(ipc::IPCKyxLoginTicketGetMsgRsp_body).ticket();
  EXPECT_FALSE(issued.empty());
  for (const std::string& secret : {std::string("S3CR3T-KEY"), std::string("T0KEN"), issued})
    EXPECT_FALSE(logs.Contains(secret)) << secret;
}

TEST_F(IpcServing, ARequestFromAnotherThreadIsServedOnceOnTheOwnerLoop) {
  std::promise<Reply> answered;
  int replies = 0;
  PBReplySlot reply([&](const std::string& message) {
    Reply r;
    ipcframe::DecodeMessage(message, &r.head, &r.body);
    if (++replies == 1) answered.set_value(r);
    return 1;
  });
  // Called from the test's thread: no command is returned to the caller, and the answer arrives
  // through the slot instead.
  boost::shared_ptr<CCommand> direct = kernel_->OnPBReqCallBack(reply, Head(22230), ipc::MsgBody());
  EXPECT_FALSE(direct);
  auto f = answered.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get().body.rspmsg_body().GetExtension(ipc::IPCCheckAliveMsgRsp_body).status(), 1);
  // An empty task, waited for on the owner loop, lets work queued before it finish, so a second
  // serving would show up in the count.
  OnOwner([] {});
  EXPECT_EQ(replies, 1);
}

}  // namespace
}  // namespace VurUrar
