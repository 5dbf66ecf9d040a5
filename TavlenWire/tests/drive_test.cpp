// The whole road against the local drive service: the push channel signs in through the push
// SDK stand-in, a server command goes out and its reply completes on the caller's loop, a
// refusal keeps the service's code and text, and a push from the service reaches the push
// signal.
#include <gtest/gtest.h>

#include <future>

#include "TavlenWire/LyrnMgr.h"
#include "TavlenWire/OmbrixNetMgr.h"
#include "base/Thread.h"
#include "platform/win/thread_name.h"
#include "mobox_client.pb.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "tavlen_common_message.pb.h"
#include "wire_test_env.h"

namespace OmbrixNet {
namespace {

// Each test runs a real network manager against a drive service opened inside the test process,
// with its files in a private folder. The service is wrapped in a LyrnSDK, which is installed as
// the process-wide instance before the manager is built. Every test logs in before it sends or
// pushes anything. Commands start on a separate caller thread, and promises carry the outcome back
// to the waiting test thread.
const auto kWait = std::chrono::seconds(30);

// Plain copies taken on the completing thread, so the test thread never touches the protocol
// object. The status starts at -1, so an unfilled result cannot pass for success, which is 0.
struct Result {
  int32_t status = -1;
  std::wstring text;
  std::string body;
  bool onCallerThread = false;
};

class FuncTask : public VurUrar::CTask {
 public:
  explicit FuncTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override { fn_(); }

 private:
  std::function<void()> fn_;
};

class DriveRoadTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = wiretest::UsePrivateRoot("wire_drive");
    drivesvc::LocalServiceOptions options;
    options.folder = root_ + "/drive";
    service_ = drivesvc::LocalDriveService::open(options);
    ASSERT_TRUE(service_);
    sdk_.reset(new LyrnSDK(service_));
    CLyrnMgr::SetLyrnInstanceForTesting(sdk_.get());
    mgr_.reset(new COmbrixNetMgr);
    mgr_->Initialize();
    caller_.reset(new VurUrar::CThreadDefault("wire-caller"));
    ASSERT_EQ(caller_->StartThread(), 1);
  }
  // The caller thread stops first, so none of its tasks can still use the manager. The instance
  // pointer is cleared before the SDK it points to is destroyed, and the folder goes last, once
  // the fixture has let go of the service.
  void TearDown() override {
    caller_->StopThread();
    caller_.reset();
    mgr_.reset();
    CLyrnMgr::SetLyrnInstanceForTesting(nullptr);
    sdk_.reset();
    service_.reset();
    wiretest::RemoveRoot(root_);
  }

  bool LogIn() {
    std::promise<bool> result;
    CLyrnMgr* lyrn = CLyrnMgr::GetSingletonPtr();
    // Both outcomes are subscribed before the login starts, so a quick answer is not missed. The
    // handlers hold the local promise by reference, which is why they are disconnected before the
    // function returns.
    auto ok = lyrn->SubscribeOnLoginSucceed(
        [&](LyrnLoginType, LyrnLoginInfoMap&) { result.set_value(true); }, 0);
    auto fail = lyrn->SubscribeOnLoginFail(
        [&](LyrnErrorInfos&, LyrnLoginInfoMap&) { result.set_value(false); }, 0);
    lyrn->LoginWithST(
        LyrnLoginInfoMap{{kLyrnInfoUin, "10001"}, {kLyrnInfoSt, "st"}, {kLyrnInfoStKey, "key"}});
    std::future<bool> f = result.get_future();
    // After a timeout the && skips get(), which would otherwise block.
    bool done = f.wait_for(kWait) == std::future_status::ready && f.get();
    ok.disconnect();
    fail.disconnect();
    return done;
  }

  // Sends the command from the caller's thread and waits for its completion there.
  Result Command(int command, const std::string& envelope) {
    std::promise<Result> done;
    // The task takes the arguments and the promise by reference. They stay alive because this
    // function does not return before f.get() has the result.
    caller_->GetMsgLoop()->PostTask(new FuncTask([&] {
      uint32_t callerThread = GetCurrentThreadId();
      std::shared_ptr<CProtocol> p = mgr_->CreateProtocol(command, 1);
      p->SetReqMsgbody(envelope);
      p->SubscribeOnComplete(
          [&done, callerThread](std::shared_ptr<CProtocol> d) {
            Result r;
            r.status = d->GetRespStatus();
            r.text = d->GetErrMsg();
            r.body = d->GetRespMsgbody();
            r.onCallerThread = GetCurrentThreadId() == callerThread;
            done.set_value(r);
          },
          0);
      mgr_->Send(p, "");
    }));
    std::future<Result> f = done.get_future();
    // A timeout is only recorded as a failure; f.get() then keeps waiting, so the captured locals
    // are not left behind by a late completion.
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }

  static std::string UserInfoRequest() {
    tavlen::MsgBody body;
    // Asking for the mutable extension is enough to mark it as present, so the envelope carries
    // the request even though no field is set.
    body.mutable_reqmsg_body()->MutableExtension(tavlen::DiskUserInfoGetMsgReq_body);
    return body.SerializeAsString();
  }

  std::string root_;
  std::shared_ptr<drivesvc::LocalDriveService> service_;
  std::unique_ptr<LyrnSDK> sdk_;
  std::unique_ptr<COmbrixNetMgr> mgr_;
  std::unique_ptr<VurUrar::CThreadDefault> caller_;
};

TEST_F(DriveRoadTest, ACommandsReplyCompletesOnTheCallersLoop) {
  ASSERT_TRUE(LogIn());
  Result r = Command(2201, UserInfoRequest());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.onCallerThread);
  tavlen::MsgBody reply;
  ASSERT_TRUE(reply.ParseFromString(r.body));
  EXPECT_TRUE(reply.rspmsg_body().HasExtension(tavlen::DiskUserInfoGetMsgRsp_body));
}

TEST_F(DriveRoadTest, ARefusalKeepsTheServicesCodeAndText) {
  ASSERT_TRUE(LogIn());
  drivesvc::ScriptedAnswer refusal;
  refusal.businessCode = 190045;
  refusal.text = "digest mismatch";
  service_->script(2201, refusal);
  Result r = Command(2201, UserInfoRequest());
  EXPECT_EQ(r.status, 190045);
  EXPECT_EQ(r.text, L"digest mismatch");
}

TEST_F(DriveRoadTest, APushFromTheServiceReachesThePushSignal) {
  std::promise<std::tuple<int32_t, int32_t, std::string>> pushed;
  CLyrnMgr::GetSingletonPtr()->SubscribeOnPush(
      [&](int32_t p, int32_t m, std::string c) { pushed.set_value(std::make_tuple(p, m, c)); }, 0);
  ASSERT_TRUE(LogIn());
  sdk_->drainCallbacks();  // the push registration has been made
  // 10001 is the account LogIn signs in with. The 3, the 7 and the JSON text packed here must come
  // out as the three arguments of the push handler.
  service_->pushTo(10001, "drive.dirchanged",
                   drivesvc::LocalDriveService::pushBody(3, 7, "{\"keys\":[\"k1\"]}"));
  auto f = pushed.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get(), std::make_tuple(3, 7, std::string("{\"keys\":[\"k1\"]}")));
}

}  // namespace
}  // namespace OmbrixNet
