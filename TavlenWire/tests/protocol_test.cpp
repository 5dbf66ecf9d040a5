// Request objects: command names, the SDK outcome to status map, stale-ticket resends on the
// loop's clock, and delivery of completions by the network manager.
#include "TavlenWire/Protocol.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/tests/manual_loop.h"
#include "wire_test_env.h"

namespace OmbrixNet {
namespace {

// The completion handler copies its results here. The starting status -1 keeps a request that
// never completed apart from one that completed with 0.
struct Outcome {
  int calls = 0;
  int32_t status = -1;
  std::wstring text;
  std::string body;
};

class ProtocolTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = wiretest::UsePrivateRoot("wire_protocol");
    loop_ = std::make_shared<looptest::ManualLoop>();
    CLyrnMgr::SetLyrnInstanceForTesting(&sdk_);
    mgr_.reset(new COmbrixNetMgr);
    // Results are delivered only while the manager is initialised, so the fixture does this once
    // for every test.
    mgr_->Initialize();
  }
  void TearDown() override {
    mgr_.reset();
    CLyrnMgr::SetLyrnInstanceForTesting(nullptr);
    loop_.reset();
    wiretest::RemoveRoot(root_);
  }

  // Sends a request for the command and returns the SDK's record of it.
  wiretest::RecordingSdk::Sent Send(int command, Outcome& out, const std::string& name = "",
                                    const std::string& body = "request-bytes") {
    std::shared_ptr<CProtocol> p = mgr_->CreateProtocol(command, 1);
    p->SetReqMsgbody(body);
    // The handler writes through a reference, so the caller's Outcome must live until the loop has
    // run the completion.
    p->SubscribeOnComplete(
        [&out](std::shared_ptr<CProtocol> done) {
          ++out.calls;
          out.status = done->GetRespStatus();
          out.text = done->GetErrMsg();
          out.body = done->GetRespMsgbody();
        },
        0);
    mgr_->Send(p, name);
    EXPECT_FALSE(p) << "Send empties the caller's pointer";
    return sdk_.Last();
  }

  // The arguments are the SDK, service and business codes in that order, then the SDK's text and
  // the business text.
  static LyrnErrorInfos Error(int32_t sdk, int32_t service, int32_t biz,
                              const std::string& msg = "", const std::string& bizMsg = "") {
    LyrnErrorInfos e;
    e.sdkErrorCode = sdk;
    e.serviceErrorCode = service;
    e.bizErrorCode = biz;
    e.errorMsg = msg;
    e.bizErrorMsg = bizMsg;
    return e;
  }

  std::string root_;
  std::shared_ptr<looptest::ManualLoop> loop_;
  wiretest::RecordingSdk sdk_;
  std::unique_ptr<COmbrixNetMgr> mgr_;
};

// A name is "tavlen.", the prefix of the id's range, a dot and the id. An id outside the ranges
// has an empty prefix and keeps both dots, as in "tavlen..2200". The cases sit on range edges:
// 2201 and 2300 get disk_get while 2200 does not, and 243102 has a prefix while its neighbour
// 243103 has none.
TEST_F(ProtocolTest, DefaultNamesJoinTheProductTheRangePrefixAndTheIdAndEveryRequestWaits10000Ms) {
  struct Case {
    int id;
    const char* name;
  } cases[] = {
      {2201, "tavlen.disk_get.2201"},
      {245314, "tavlen.common.245314"},
      {243103, "tavlen..243103"},
      {243102, "tavlen.kyx_openid_proxy.243102"},
      {2200, "tavlen..2200"},
      {2300, "tavlen.disk_get.2300"},
      {20000, "tavlen.ext_collect.20000"},
      {21000, "tavlen..21000"},
      {203000, "tavlen..203000"},
      {203999, "tavlen.auto_update.203999"},
      {207000, "tavlen.disk_config.207000"},
      {223000, "tavlen..223000"},
      {0, "tavlen..0"},
      {-5, "tavlen..-5"},
  };
  for (const Case& c : cases) {
    Outcome out;
    wiretest::RecordingSdk::Sent sent = Send(c.id, out);
    EXPECT_EQ(sent.command, c.name) << c.id;
    EXPECT_EQ(sent.timeoutMs, kRequestTimeoutMs);
    EXPECT_EQ(sent.body, "request-bytes");
  }
  EXPECT_EQ(kRequestTimeoutMs, 10000u);
}

TEST_F(ProtocolTest, AGivenNameIsSentUnchanged) {
  Outcome out;
  EXPECT_EQ(Send(2201, out, "custom.name.1").command, "custom.name.1");
}

// A nonzero business code wins over the SDK code, and that over the service code: -602, 77 and
// 1234 together give 1234, while -3 and 9 give -3. Several SDK codes share the status 510005 and
// lose their text. A failure with no code at all also gets 510005, so it can't pass for success,
// while -807 counts as a successful empty answer.
TEST_F(ProtocolTest, EverySdkOutcomeBecomesOneStatusTextAndBody) {
  struct Case {
    const char* what;
    std::function<void(wiretest::RecordingSdk::Sent&)> answer;
    int32_t status;
    std::wstring text;
    std::string body;
  };
  // The error is captured by value because the returned function runs later, in the loop over the
  // cases.
  auto fail = [](LyrnErrorInfos e) {
    return [e](wiretest::RecordingSdk::Sent& s) { s.callback->didSendDataFail(s.id, e); };
  };
  // A reply carries error codes too, so bytes that arrive with business code 9 complete as a
  // failure with an empty body.
  auto data = [](std::string bytes, LyrnErrorInfos e) {
    return [bytes, e](wiretest::RecordingSdk::Sent& s) {
      s.callback->didReceviedData(std::make_shared<LyrnData>(bytes), e);
    };
  };
  // A business text of the form number, bar, text replaces the business code: with code 5 and
  // "17|bad|news" the status is 17. Only the first bar splits, so the text keeps the second one.
  std::vector<Case> cases = {
      {"timeout", [](wiretest::RecordingSdk::Sent& s) { s.callback->didSendDataTimeout(s.id); },
       510004, L"传输超时", ""},
      {"sdk -602", fail(Error(-602, 0, 0, "x")), 510005, L"", ""},
      {"sdk -605", fail(Error(-605, 0, 0)), 510005, L"", ""},
      {"sdk -620", fail(Error(-620, 0, 0)), 510005, L"", ""},
      {"sdk -621", fail(Error(-621, 0, 0)), 510005, L"", ""},
      {"sdk -808", fail(Error(-808, 7, 0)), 510005, L"", ""},
      {"other sdk code", fail(Error(-3, 9, 0, "sdk text")), -3, L"sdk text", ""},
      {"service code", fail(Error(0, 77, 0, "service text")), 77, L"service text", ""},
      {"business code", fail(Error(-602, 77, 1234, "x", "biz text")), 1234, L"biz text", ""},
      {"business code with a bar", fail(Error(0, 0, 5, "", "17|bad|news")), 17, L"bad|news", ""},
      {"no code at all", fail(Error(0, 0, 0, "ignored")), 510005, L"", ""},
      {"empty answer -807", fail(Error(-807, 0, 0, "x")), 0, L"", ""},
      {"reply", data("reply-bytes", Error(0, 0, 0)), 0, L"", "reply-bytes"},
      {"reply without data", data("", Error(0, 0, 0)), 0, L"", ""},
      {"reply with a business code", data("r", Error(0, 0, 9, "", "refused")), 9, L"refused", ""},
  };
  for (Case& c : cases) {
    Outcome out;
    wiretest::RecordingSdk::Sent sent = Send(2201, out);
    c.answer(sent);
    EXPECT_EQ(out.calls, 0) << c.what << ": the completion waits for the creating loop";
    // The answer only queues the completion on the loop that was current when the request was
    // created. The handler runs here.
    loop_->RunDue();
    EXPECT_EQ(out.calls, 1) << c.what;
    EXPECT_EQ(out.status, c.status) << c.what;
    EXPECT_EQ(out.text, c.text) << c.what;
    EXPECT_EQ(out.body, c.body) << c.what;
  }
  EXPECT_EQ(mgr_->PendingCount(), 0u);
}

TEST_F(ProtocolTest, TheElapsedTimeRunsFromTheSendToTheResult) {
  int64_t elapsed = -1;
  std::shared_ptr<CProtocol> p = mgr_->CreateProtocol(2201, 1);
  p->SetReqMsgbody("b");
  p->SubscribeOnComplete([&](std::shared_ptr<CProtocol> d) { elapsed = d->GetReqElapse(); }, 0);
  mgr_->Send(p, "");
  // The loop's clock moves between the send and the answer and stands still afterwards, so the
  // elapsed time is exactly 1234.
  loop_->Advance(1234);
  sdk_.Last().callback->didSendDataTimeout(1);
  loop_->RunDue();
  EXPECT_EQ(elapsed, 1234);
}

TEST_F(ProtocolTest, AReplyToCommandZeroCompletesWith510007) {
  Outcome out;
  wiretest::RecordingSdk::Sent sent = Send(0, out);
  // The same kind of reply gives status 0 for command 2201. Command 0 is sent normally and is
  // turned down only when its reply arrives.
  sent.callback->didReceviedData(std::make_shared<LyrnData>("r"), LyrnErrorInfos());
  loop_->RunDue();
  EXPECT_EQ(out.status, 510007);
}

// The business text supplies the code 190051, which marks the ticket as stale. The manager then
// sets its relogin flag and holds the completion back, and the same request goes out again later.
TEST_F(ProtocolTest, AStaleTicketAsksForReloginAndResendsOnceAfter5000MsWithTheDefaultName) {
  Outcome out;
  wiretest::RecordingSdk::Sent first = Send(2201, out, "custom.name.2201");
  first.callback->didSendDataFail(first.id, Error(0, 0, 1, "", "190051|ticket too old"));
  loop_->RunDue();
  EXPECT_EQ(out.calls, 0);
  EXPECT_EQ(mgr_->GetReloginFlag(), 1);
  // One millisecond short of the delay nothing has been sent; the next step reaches 5000 and the
  // second send appears.
  loop_->AdvanceAndRun(4999);
  EXPECT_EQ(sdk_.Count(), 1u);
  loop_->AdvanceAndRun(1);
  ASSERT_EQ(sdk_.Count(), 2u);
  wiretest::RecordingSdk::Sent again = sdk_.Last();
  // The resend rebuilds the name from the command id, so the custom name of the first send is
  // gone, while the body is repeated unchanged.
  EXPECT_EQ(again.command, "tavlen.disk_get.2201");
  EXPECT_EQ(again.body, "request-bytes");
  again.callback->didReceviedData(std::make_shared<LyrnData>("fresh"), LyrnErrorInfos());
  loop_->RunDue();
  // The answer to the resend completes the original request, and its handler has run once in all.
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.body, "fresh");
}

TEST_F(ProtocolTest, StaleTicketResendsStopAfterThreeAndTheCodeCompletesTheRequest) {
  Outcome out;
  Send(2201, out);
  // Answers one to three each lead to a resend, and the fourth completes the request with its
  // code. Time moves on after the fourth as well, so a fifth send would show in the count. Here
  // the code comes directly in the business field, without a bar.
  for (int answer = 0; answer < 4; ++answer) {
    wiretest::RecordingSdk::Sent s = sdk_.Last();
    s.callback->didSendDataFail(s.id, Error(0, 0, 190065, "", "stale"));
    loop_->RunDue();
    loop_->AdvanceAndRun(kStaleTicketResendDelayMs);
  }
  EXPECT_EQ(sdk_.Count(), 4u) << "the first send and three resends";
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.status, 190065);
  EXPECT_EQ(out.text, L"stale");
}

TEST_F(ProtocolTest, PasswordAndReportCommandsCompleteAStaleTicketAtOnce) {
  for (int command : {11001, 11005, 15004, 15012}) {
    mgr_->SetReloginFlag(0);
    Outcome out;
    wiretest::RecordingSdk::Sent s = Send(command, out);
    // The count is taken after the first send and grows from command to command, so an equal count
    // later means no resend for this one.
    size_t before = sdk_.Count();
    s.callback->didSendDataFail(s.id, Error(0, 0, 1, "", "190051|old"));
    loop_->RunDue();
    loop_->AdvanceAndRun(kStaleTicketResendDelayMs);
    EXPECT_EQ(out.status, 190051) << command;
    EXPECT_EQ(out.text, L"old") << command;
    EXPECT_EQ(sdk_.Count(), before) << command;
    EXPECT_EQ(mgr_->GetReloginFlag(), 0) << command;
  }
}

TEST_F(ProtocolTest,
       AnInvalidatedRequestNeverCompletesAndARequestWithoutALoopCompletesOnTheAnsweringThread) {
  Outcome mine;
  wiretest::RecordingSdk::Sent own = Send(2201, mine);

  // A request made on a thread without a loop.
  Outcome other;
  std::thread::id completedOn;
  std::thread maker([&] {
    std::shared_ptr<CProtocol> p = mgr_->CreateProtocol(2202, 1);
    p->SetReqMsgbody("x");
    p->SubscribeOnComplete(
        [&](std::shared_ptr<CProtocol> d) {
          ++other.calls;
          other.status = d->GetRespStatus();
          completedOn = std::this_thread::get_id();
        },
        0);
    mgr_->Send(p, "");
  });
  // Joining first makes sure that the foreign request has been sent, so Last() returns its record
  // and not the earlier one.
  maker.join();
  wiretest::RecordingSdk::Sent foreign = sdk_.Last();

  // This drops the requests that belong to the given loop. The foreign request was made without a
  // loop, so it stays and can still complete.
  mgr_->InvalidateProtocol(loop_);
  own.callback->didReceviedData(std::make_shared<LyrnData>("r"), LyrnErrorInfos());
  std::thread answerer([&] {
    foreign.callback->didReceviedData(std::make_shared<LyrnData>("r"), LyrnErrorInfos());
  });
  // The id must be read before the join, because a joined thread object reports an empty id.
  std::thread::id answererId = answerer.get_id();
  answerer.join();
  // Running the loop gives a completion wrongly queued for the first request its chance to show.
  loop_->RunDue();
  EXPECT_EQ(mine.calls, 0);
  EXPECT_EQ(other.calls, 1);
  EXPECT_EQ(completedOn, answererId);
  EXPECT_EQ(mgr_->PendingCount(), 0u);
}

TEST_F(ProtocolTest, MessageIdsKeepTheirLower32BitsAndHostsSplitAtTheColon) {
  // The id is 2^32 + 5, so its lower 32 bits are 5, the value checked at the end of the test.
  sdk_.nextId = 0x100000005LL;
  Outcome out;
  Send(2201, out);
  auto p = std::make_shared<CProtocolV3>(1);
  p->SetMsgId(7);
  EXPECT_EQ(p->GetMsgId(), 7u);
  // The text after the colon is the port. One that isn't a number gives 0, and a host without a
  // colon gets 80.
  p->SetHost(L"example.test:8080");
  EXPECT_EQ(p->GetHostW(), L"example.test");
  EXPECT_EQ(p->GetPortV3(), 8080);
  p->SetHost(L"example.test:x");
  EXPECT_EQ(p->GetPortV3(), 0);
  p->SetHost(L"plain");
  EXPECT_EQ(p->GetPortV3(), 80);
  // The request that went out holds the SDK's id.
  wiretest::RecordingSdk::Sent s = sdk_.Last();
  // The callback handed to the SDK is the request object itself, so the cast reaches the id it
  // stored after the send.
  auto* v3 = dynamic_cast<CProtocolV3*>(s.callback.get());
  ASSERT_NE(v3, nullptr);
  EXPECT_EQ(v3->GetMsgId(), 5u);
}

}  // namespace
}  // namespace OmbrixNet
