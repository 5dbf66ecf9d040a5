// The push SDK stand-in against a scripted drive service: sign-in, requests by command id,
// refusals, silence and cancellation, reset, and pushes; every callback on the SDK's thread.
// A chat-app sign-in against the folder-based service: its tokens resume it in a new SDK.
#include "platform/lyrn/LyrnSDK.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/drivesvc/LocalDriveService.h"
#include "platform/lyrn/LyrnSerxWriter.h"

namespace {

// An upper bound for a broken run; a wait that succeeds returns as soon as its promise is set.
const auto kWait = std::chrono::seconds(20);

// Answers on threads of its own; the test scripts replies per command id.
class ScriptedService : public drivesvc::DriveService {
 public:
  ~ScriptedService() override {
    // Destroying a std::thread that is still joinable ends the process, so the answering threads
    // are kept and joined here.
    for (auto& t : threads_) t.join();
  }
  std::vector<drivesvc::Account> accounts() override { return {account}; }
  void signIn(const std::map<std::string, std::string>& info,
              std::function<void(int32_t, const drivesvc::Account&)> done) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Refused sign-ins are recorded too, so signIns.back() is the latest attempt whatever its
    // result.
    signIns.push_back(info);
    auto it = info.find("uin");
    // Info without a "uin" passes as known; with one, the text must equal the scripted account's
    // number in decimal.
    bool known = it == info.end() || it->second == std::to_string(account.uin);
    drivesvc::Account a = account;
    Later([done, known, a] { done(known ? 0 : drivesvc::kErrNotSignedIn, a); });
  }
  drivesvc::RequestId sendRequest(uint64_t uin, uint32_t commandId, const std::string& body,
                                  drivesvc::ReplyCallback done) override {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back({uin, commandId, body});
    drivesvc::RequestId id = nextId++;
    auto reply = replies.find(commandId);
    // The reply is looked up and copied at send time, so a test has to fill replies before it
    // sends. Without an entry the request still gets an id but done is never called, which is how
    // the tests produce silence.
    if (reply != replies.end()) {
      drivesvc::Reply r = reply->second;
      // The answering thread may call done before this method has returned the id to its caller.
      Later([done, r] { done(r); });
    }
    return id;
  }
  bool cancelRequest(drivesvc::RequestId id) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Only notes the id: a scripted reply already handed to a thread still arrives.
    cancelled.push_back(id);
    return true;
  }
  drivesvc::SubscriptionId subscribePush(uint64_t, drivesvc::PushCallback onPush) override {
    std::lock_guard<std::mutex> lock(mutex);
    // There is one slot for every account: a second subscription replaces the first, and
    // unsubscribing clears it whatever id is passed.
    push = onPush;
    return 1;
  }
  void unsubscribePush(drivesvc::SubscriptionId) override {
    std::lock_guard<std::mutex> lock(mutex);
    push = nullptr;
  }
  void openUpload(uint64_t, const std::string&,
                  std::function<void(int32_t, std::shared_ptr<drivesvc::UploadStream>)>) override {}
  void openDownload(
      uint64_t, const std::string&, const std::string&,
      std::function<void(int32_t, std::shared_ptr<drivesvc::DownloadStream>)>) override {}

  void Push(const std::string& command, const std::string& data) {
    drivesvc::PushCallback p;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Copied under the lock so that an unsubscribe running at the same time cannot empty the
      // function while it is being used. With no subscriber the push is dropped, so a test has to
      // subscribe before it pushes.
      p = push;
    }
    drivesvc::PushMessage m;
    m.uin = account.uin;
    m.command = command;
    m.data = data;
    if (p) Later([p, m] { p(m); });
  }

  struct Request {
    uint64_t uin;
    uint32_t command;
    std::string body;
  };
  drivesvc::Account account{10001, "local", "Local"};
  std::mutex mutex;
  std::vector<std::map<std::string, std::string>> signIns;
  std::vector<Request> requests;
  std::vector<drivesvc::RequestId> cancelled;
  std::map<uint32_t, drivesvc::Reply> replies;  // commands without one stay silent
  drivesvc::PushCallback push;
  drivesvc::RequestId nextId = 100;

 private:
  // A thread per callback keeps answers out of the call that asked for them, and a callback that
  // calls back into the service waits for mutex instead of deadlocking on a lock its own thread
  // holds.
  void Later(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }
  std::vector<std::thread> threads_;
};

// Records the one outcome of a request and the thread it came on.
class Transfer : public LyrnTransferCallback {
 public:
  void didRequestTimeout() override {}
  void didReceviedData(std::shared_ptr<LyrnData> data, const LyrnErrorInfos& e) override {
    Done("data:" + data->data, e);
  }
  void didSendDataFail(int64_t, const LyrnErrorInfos& e) override { Done("fail", e); }
  void didSendDataTimeout(int64_t) override { Done("timeout", LyrnErrorInfos()); }
  void didSendDataStatusChanged(int64_t, int32_t) override {}
  uint8_t willRetry(int64_t, const LyrnErrorInfos&) override { return 1; }

  void Done(const std::string& what, const LyrnErrorInfos& e) {
    std::lock_guard<std::mutex> lock(mutex);
    // Each outcome is appended, even an unexpected second one, so comparing the whole list also
    // proves that a request ended just once. error and thread hold the latest outcome's values.
    outcomes.push_back(what);
    error = e;
    thread = std::this_thread::get_id();
    // Setting a promise twice throws, so only the first outcome releases the waiter.
    if (outcomes.size() == 1) first.set_value();
  }
  // get_future works once per promise, so Wait can be called once per Transfer.
  bool Wait() { return first.get_future().wait_for(kWait) == std::future_status::ready; }
  std::mutex mutex;
  std::vector<std::string> outcomes;
  LyrnErrorInfos error;
  std::thread::id thread;
  std::promise<void> first;
};

class Login : public LyrnLoginCallback {
 public:
  void loginSucceed(LyrnLoginType, const LyrnLoginInfoMap& info) override { Done(true, info); }
  void loginFail(const LyrnErrorInfos& e, const LyrnLoginInfoMap& info) override {
    // Stored before Done, because Done releases the waiting test, which then reads error without a
    // lock.
    error = e;
    Done(false, info);
  }
  void logoutSucceed() override {}
  void logoutFail(const LyrnErrorInfos&) override {}
  void needReLogin(const orbi::strutf8&) override {}
  void accessTokenUpdated(const orbi::strutf8&, int64_t) override {}
  void Done(bool ok, const LyrnLoginInfoMap& i) {
    succeeded = ok;
    info = i;
    thread = std::this_thread::get_id();
    // Comes last: setting the promise makes the fields written above visible to the thread that
    // returns from Wait. A second result would throw here, so one Login object serves one sign-in.
    done.set_value();
  }
  bool Wait() { return done.get_future().wait_for(kWait) == std::future_status::ready; }
  bool succeeded = false;
  LyrnErrorInfos error;
  LyrnLoginInfoMap info;
  std::thread::id thread;
  std::promise<void> done;
};

class Pushes : public LyrnPushCallback {
 public:
  void didRequestTimeout() override {}
  void didReceviedData(const orbi::strutf8& command, const orbi::strutf8& data) override {
    std::lock_guard<std::mutex> lock(mutex);
    received.emplace_back(command, data);
    // Later pushes are still recorded, but the promise can be set only once.
    if (received.size() == 1) pushed.set_value();
  }
  void didRegisterSuccess() override { registered.set_value(true); }
  void didRegisterFail(const LyrnErrorInfos&) override { registered.set_value(false); }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> received;
  std::promise<void> pushed;
  std::promise<bool> registered;
};

class LyrnSdkTest : public testing::Test {
 protected:
  // sdk_ is built from service_, which relies on service_ being declared first.
  LyrnSdkTest() : service_(std::make_shared<ScriptedService>()), sdk_(new LyrnSDK(service_)) {}
  // The SDK goes while the fixture still holds the service, so anything its destructor asks of the
  // service finds it alive.
  ~LyrnSdkTest() override { sdk_.reset(); }

  // Signs in with a ticket and waits for the result; false means refused. It also checks for every
  // test that the login callback came on a thread other than the caller's.
  bool LogIn(const std::string& uin = "10001") {
    sdk_->setLoginType(kLyrnLoginTypeTicket);
    auto login = std::make_shared<Login>();
    sdk_->getLoginManager()->login(
        {{kLyrnInfoUin, uin}, {kLyrnInfoSt, "st"}, {kLyrnInfoStKey, "k"}}, login);
    EXPECT_TRUE(login->Wait());
    EXPECT_NE(login->thread, std::this_thread::get_id());
    return login->succeeded;
  }

  std::shared_ptr<ScriptedService> service_;
  std::unique_ptr<LyrnSDK> sdk_;
};

TEST_F(LyrnSdkTest, SignInIsCheckedAgainstTheServicesAccounts) {
  EXPECT_FALSE(LogIn("999"));
  // A refused login must not leave a held session behind, otherwise the account could later resume
  // without ever having been accepted.
  EXPECT_EQ(sdk_->getLoginManager()->canAutoLogin("999"), 0);
  EXPECT_TRUE(LogIn());
  // The SDK passes the value of kLyrnInfoSt on under the service's own key name, "ticket".
  EXPECT_EQ(service_->signIns.back().at("ticket"), "st");
  EXPECT_EQ(sdk_->getLoginManager()->canAutoLogin("10001"), 1);
  EXPECT_EQ(sdk_->getLoginManager()->autoLogin("10001", std::make_shared<Login>()), 0)
      << "a held session: the caller completes the login itself";
}

TEST_F(LyrnSdkTest, ARequestGoesToTheServiceByCommandIdAndItsAnswerComesBackOnTheSdkThread) {
  ASSERT_TRUE(LogIn());
  drivesvc::Reply reply;
  reply.body = "reply-envelope";
  service_->replies[2201] = reply;
  auto transfer = std::make_shared<Transfer>();
  sdk_->sendRequest("request-envelope", "tavlen.disk_get.2201", 10000, transfer);
  ASSERT_TRUE(transfer->Wait());
  EXPECT_EQ(transfer->outcomes, std::vector<std::string>({"data:reply-envelope"}));
  EXPECT_NE(transfer->thread, std::this_thread::get_id());
  ASSERT_EQ(service_->requests.size(), 1u);
  EXPECT_EQ(service_->requests[0].command, 2201u);
  EXPECT_EQ(service_->requests[0].uin, 10001u);
  EXPECT_EQ(service_->requests[0].body, "request-envelope");
}

TEST_F(LyrnSdkTest, ARefusalCarriesTheServicesCodesAndText) {
  ASSERT_TRUE(LogIn());
  drivesvc::Reply refused;
  // The other codes keep their defaults, so the business code alone has to turn this reply into a
  // failure.
  refused.businessCode = 190045;
  refused.text = "digest mismatch";
  service_->replies[2301] = refused;
  auto transfer = std::make_shared<Transfer>();
  sdk_->sendRequest("b", "tavlen.disk_upload.2301", 10000, transfer);
  ASSERT_TRUE(transfer->Wait());
  EXPECT_EQ(transfer->outcomes, std::vector<std::string>({"fail"}));
  EXPECT_EQ(transfer->error.bizErrorCode, 190045);
  EXPECT_EQ(transfer->error.bizErrorMsg, "digest mismatch");
}

TEST_F(LyrnSdkTest, SilenceEndsInOneTimeoutAndTheServiceRequestIsWithdrawn) {
  ASSERT_TRUE(LogIn());
  auto transfer = std::make_shared<Transfer>();
  // 17001 has no scripted reply, so the 30 ms timeout is what ends this request.
  sdk_->sendRequest("b", "tavlen.tav_act.17001", 30, transfer);
  ASSERT_TRUE(transfer->Wait());
  // Lets callbacks that are already queued run, so a second outcome would show up in the list
  // compared below.
  sdk_->drainCallbacks();
  EXPECT_EQ(transfer->outcomes, std::vector<std::string>({"timeout"}));
  // 100 is the first id the scripted service hands out, and this test sends one request.
  EXPECT_EQ(service_->cancelled, std::vector<drivesvc::RequestId>({100}));
  EXPECT_EQ(sdk_->pendingRequests(), 0u);
}

TEST_F(LyrnSdkTest, RequestsFailWithoutALoginOrACommandIdAndEndSilentlyWhenCancelled) {
  auto early = std::make_shared<Transfer>();
  sdk_->sendRequest("b", "tavlen.disk_get.2201", 10000, early);
  ASSERT_TRUE(early->Wait());
  EXPECT_EQ(early->error.sdkErrorCode, kLyrnErrNotLoggedIn);

  ASSERT_TRUE(LogIn());
  auto nameless = std::make_shared<Transfer>();
  // The name ends in its last '.', which leaves no digits for a command id.
  sdk_->sendRequest("b", "tavlen.disk_get.", 10000, nameless);
  ASSERT_TRUE(nameless->Wait());
  EXPECT_EQ(nameless->error.sdkErrorCode, kLyrnErrBadCommand);

  auto cancelled = std::make_shared<Transfer>();
  // Neither 2201 nor 2202 has a reply here. If cancelling did nothing, this request would report a
  // timeout at 30 ms, before the later one reports at 60 ms.
  int64_t id = sdk_->sendRequest("b", "tavlen.disk_get.2201", 30, cancelled);
  sdk_->cancelRequest(id);
  auto later = std::make_shared<Transfer>();
  sdk_->sendRequest("b", "tavlen.disk_get.2202", 60, later);
  ASSERT_TRUE(later->Wait());  // the later timeout has passed the cancelled one's
  sdk_->drainCallbacks();
  EXPECT_TRUE(cancelled->outcomes.empty());
}

TEST_F(LyrnSdkTest, ResetEndsPendingRequestsWith808) {
  ASSERT_TRUE(LogIn());
  auto pending = std::make_shared<Transfer>();
  // The 10 s timeout is shorter than kWait, so if reset left the request pending, Wait would still
  // succeed, but with a timeout whose sdkErrorCode is 0, and the check for -808 would fail.
  sdk_->sendRequest("b", "tavlen.disk_get.2201", 10000, pending);
  sdk_->reset(1);
  ASSERT_TRUE(pending->Wait());
  EXPECT_EQ(pending->error.sdkErrorCode, kLyrnErrClosed);
  // reset(1) also gives up the held session, so the account that has just signed in can no longer
  // resume.
  EXPECT_EQ(sdk_->getLoginManager()->canAutoLogin("10001"), 0);
}

TEST_F(LyrnSdkTest, PushesArriveAsAnAttributeMapWithTheBase64Body) {
  auto pushes = std::make_shared<Pushes>();
  std::future<bool> registered = pushes->registered.get_future();
  ASSERT_TRUE(LogIn());
  // Registration is confirmed before the push is sent, because the scripted service drops a push
  // that has no subscriber.
  sdk_->registerPush(LyrnPushInfo(), pushes);
  ASSERT_EQ(registered.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(registered.get());
  std::future<void> pushed = pushes->pushed.get_future();
  // The explicit length makes the string exactly three raw bytes; 0xFF is there to show that bytes
  // above 127 survive the encoding.
  service_->Push("drive.dirchanged", std::string("\x01\x02\xFF", 3));
  ASSERT_EQ(pushed.wait_for(kWait), std::future_status::ready);
  std::lock_guard<std::mutex> lock(pushes->mutex);
  EXPECT_EQ(pushes->received[0].first, "drive.dirchanged");
  EXPECT_EQ(pushes->received[0].second, lyrnserx::EncodePushData(std::string("\x01\x02\xFF", 3)));
  // 0x0102FF splits into the six-bit values 0, 16, 11 and 63, which are A, Q, L and /. If 0xFF
  // were sign-extended, it would set all the higher bits and spoil the first three characters.
  EXPECT_EQ(lyrnserx::Base64Encode(std::string("\x01\x02\xFF", 3)), "AQL/");
}

// A chat-app code signs in and is answered with the account's open id and tokens; an SDK of a
// new process, which holds no session, resumes the account with them (the service checks them);
// a wrong token or revoked ones are refused, and without tokens there is nothing to resume.
TEST(LyrnChatLoginTest, AChatAppCodesTokensResumeTheAccountInANewSdkUntilRevoked) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char folder[] = "/tmp/lyrn_chat_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  auto service = drivesvc::LocalDriveService::open({std::string(folder) + "/service"});
  ASSERT_TRUE(service);
  // One SDK per process: signs in with the code, or resumes 10001 with the info given.
  auto signIn = [&](const LyrnLoginInfoMap& info, bool resume) {
    // Each call builds its own SDK over the same service, so nothing but the info passed in
    // carries over from one sign-in to the next.
    LyrnSDK sdk(service);
    sdk.setLoginType(kLyrnLoginTypeChat);
    auto login = std::make_shared<Login>();
    if (resume) {
      for (const auto& kv : info) sdk.getLoginManager()->setLoginInfo(kv.first, kv.second);
      // A null result means the SDK found nothing to resume with and no login was started; a
      // refusal by the service comes back as a Login that did not succeed.
      if (sdk.getLoginManager()->canAutoLogin("10001") != 1) return std::shared_ptr<Login>();
      EXPECT_EQ(1, sdk.getLoginManager()->autoLogin("10001", login)) << "the SDK reports later";
    } else {
      sdk.getLoginManager()->login(info, login);
    }
    // The SDK is destroyed when the lambda returns, so the result has to be in before that.
    EXPECT_TRUE(login->Wait());
    return login;
  };

  auto coded = signIn({{kLyrnInfoChatTicket, "chat-code-1"}}, false);
  ASSERT_TRUE(coded && coded->succeeded);
  LyrnLoginInfoMap tokens = coded->info;
  EXPECT_EQ("10001", tokens[kLyrnInfoChatUin]);
  EXPECT_FALSE(tokens[kLyrnInfoOpenId].empty());
  EXPECT_EQ(64u, tokens[kLyrnInfoRefreshToken].size());
  EXPECT_EQ(64u, tokens[kLyrnInfoAccessToken].size());

  auto resumed = signIn(tokens, true);
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->succeeded);
  EXPECT_EQ(tokens, resumed->info) << "the same account, open id and tokens";

  EXPECT_EQ(nullptr, signIn({{kLyrnInfoChatUin, "10001"}}, true)) << "no tokens, no resuming";
  LyrnLoginInfoMap wrong = tokens;
  // Changes the first character to a different one and keeps the length, so the token is wrong in
  // content only.
  wrong[kLyrnInfoAccessToken][0] = wrong[kLyrnInfoAccessToken][0] == '0' ? '1' : '0';
  auto refused = signIn(wrong, true);
  // Not null: the SDK cannot tell that the token is wrong and starts the login, so the refusal
  // comes from the service.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->succeeded);
  EXPECT_EQ(kLyrnErrLoginRefused, refused->error.sdkErrorCode);
  EXPECT_EQ(drivesvc::kErrUnknownCredential, refused->error.serviceErrorCode);

  ASSERT_EQ(0, service->logOut(10001));
  // The same tokens succeeded above, so the logOut in between is what makes them fail.
  auto revoked = signIn(tokens, true);
  ASSERT_TRUE(revoked);
  EXPECT_FALSE(revoked->succeeded);
  // Releases the service before the folder it works in is removed.
  service.reset();
  std::system((std::string("rm -rf ") + folder).c_str());
}

}  // namespace
