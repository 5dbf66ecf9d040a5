// Server commands against the drive service behind the push SDK stand-in: at most eight in
// flight with the rest queued, task ids, replies and refusals, calls that cannot run, unreadable
// replies, and the storage figures that go on to the UI.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "TavlenKernel/AtomicBase.h"
#include "kernel_test_env.h"
#include "mobox.pb.h"
#include "tavlen_common_message.pb.h"

namespace VurUrar {
namespace {

using kerneltest::KernelFixture;
using kerneltest::kWait;
using TimeStampReq = tavlen::mobox::__tag_user_timestamp_get_req;
using TimeStampRsp = tavlen::mobox::__tag_user_timestamp_get_rsp;

// Waits for at most kWait, so a reply that never comes fails the test instead of hanging it. After
// true, get() returns without blocking.
template <typename T>
bool Ready(std::future<T>& f) {
  return f.wait_for(kWait) == std::future_status::ready;
}

class CommandRoad : public KernelFixture {};

TEST_F(CommandRoad, AtMostEightCommandsAreInFlightAndTheOthersWaitTheirTurn) {
  Start();
  // While replies are held no command ends, so the numbers in flight and waiting stay put until
  // they are read.
  sdk_->Hold(true);
  std::vector<std::future<kerneltest::Outcome<TimeStampRsp>>> calls;
  // Ten calls against a limit of eight: eight are sent and two have to wait.
  for (int i = 0; i < 10; ++i) calls.push_back(Call(kernel_->m_cmd2204, TimeStampReq()));
  ASSERT_TRUE(sdk_->WaitSent(8));
  int running = 0;
  size_t waiting = 0;
  // The counts are read through OnService and written to locals by reference, so the checks below
  // rely on the lambda having finished when OnService returns.
  OnService([&] {
    running = CServerCommandMgr::GetInstance()->RunningCount();
    waiting = CServerCommandMgr::GetInstance()->WaitingCount();
  });
  EXPECT_EQ(sdk_->Count(), 8u);
  EXPECT_EQ(running, 8);
  EXPECT_EQ(waiting, 2u);

  // Each ended command makes room for a waiting one. Requests 8 and 9 do not exist on the SDK's
  // side until this has happened, which is why WaitSent(10) has to come before they are released.
  for (size_t i = 0; i < 8; ++i) sdk_->Release(i);
  ASSERT_TRUE(sdk_->WaitSent(10));
  sdk_->Release(8);
  sdk_->Release(9);
  for (auto& f : calls) {
    ASSERT_TRUE(Ready(f));
    // A future gives its value only once, so the outcome is taken into a local before both checks.
    kerneltest::Outcome<TimeStampRsp> o = f.get();
    EXPECT_EQ(o.rsp.retcode, 0);
    EXPECT_TRUE(o.onOwner);
  }
  // Ids count from 1 in the order of sending, and the two commands that waited continue the row:
  // index 0 has id 1, index 9 has id 10.
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(sdk_->At(i).taskId, i + 1);
    EXPECT_EQ(sdk_->At(i).command, "tavlen.disk_get.2204");
  }
  // With all ten answered, no place may still be taken; a command that kept its place would shrink
  // the limit for later ones.
  OnService([&] { running = CServerCommandMgr::GetInstance()->RunningCount(); });
  EXPECT_EQ(running, 0);
}

TEST_F(CommandRoad, TaskIdsSkipZeroWhenTheCounterWraps) {
  Start();
  // Two ids are left before the 32-bit counter wraps. The first two calls use them up, and the
  // third would get 0, which is skipped in favour of 1.
  net_->SetNextTaskIdForTesting(0xFFFFFFFEu);
  std::vector<std::future<kerneltest::Outcome<TimeStampRsp>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(Call(kernel_->m_cmd2204, TimeStampReq()));
  // Every call must have been answered before the sent requests are read, so that the list holds
  // all three.
  for (auto& f : calls) ASSERT_TRUE(Ready(f));
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < sdk_->Count(); ++i) ids.push_back(sdk_->At(i).taskId);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 1u}));
}

TEST_F(CommandRoad, ARequestCarriesTheDeviceHeadAndARefusalKeepsTheServicesCodeAndText) {
  Start();
  drivesvc::ScriptedAnswer refusal;
  refusal.businessCode = 190045;
  refusal.text = "digest mismatch";
  // The script applies to command 2204, the one called below.
  service_->script(2204, refusal);
  auto f = Call(kernel_->m_cmd2204, TimeStampReq());
  ASSERT_TRUE(Ready(f));
  kerneltest::Outcome<TimeStampRsp> o = f.get();
  EXPECT_EQ(o.rsp.retcode, 190045);
  EXPECT_EQ(o.rsp.retmsg, "digest mismatch");
  // A refusal carries no figures, so the total keeps its zero.
  EXPECT_EQ(o.rsp.user_total_space, 0u);
  tavlen::MsgBody sent;
  // ParseFromString also fails on missing required fields, so this checks that the request is
  // complete. The extension is expected although TimeStampReq was left at its defaults.
  ASSERT_TRUE(sent.ParseFromString(sdk_->At(0).body));
  EXPECT_TRUE(sent.reqmsg_body().has_ext_req_head());
  EXPECT_TRUE(sent.reqmsg_body().HasExtension(tavlen::DiskUserTimeStampGetMsgReq_body));
}

TEST_F(CommandRoad, CallsThatCannotRunEndOnceWithTheNotStartedCode) {
  // Before Startup: on the owner loop.
  auto early = Call(kernel_->m_cmd2204, TimeStampReq());
  // Although nothing has been started, the refusal still arrives through the owner loop, as
  // onOwner shows.
  ASSERT_TRUE(Ready(early));
  kerneltest::Outcome<TimeStampRsp> o = early.get();
  EXPECT_EQ(o.rsp.retcode, kKernelErrNotStarted);
  EXPECT_TRUE(o.onOwner);
  // No service object at all: at once, on the caller's thread.
  MoboxCMD<2204, TimeStampReq, TimeStampRsp> lone;
  // Plain locals are enough here because the callback has run by the time the call returns.
  // Counting the calls, and not just noting one, shows that the callback is not run twice.
  int calls = 0;
  int32_t code = 0;
  lone(TimeStampReq(), [&](const TimeStampReq&, const TimeStampRsp& rsp) {
    ++calls;
    code = rsp.retcode;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(code, kKernelErrNotStarted);
  // Covers both calls above: neither got as far as the SDK.
  EXPECT_EQ(sdk_->Count(), 0u);
}

// Started, but the network manager has gone (the daemon is shutting down): a command ends once
// with the not-started code on its owner, and nothing is sent.
TEST_F(CommandRoad, ACommandWithoutANetworkManagerEndsOnceWithTheNotStartedCode) {
  Start();
  // A baseline, so the last check holds whatever had been sent by then.
  const size_t sentBefore = sdk_->Count();
  net_.reset();
  // The precondition of this test: dropping net_ must also clear the singleton pointer, or the
  // command would still find a manager.
  ASSERT_EQ(nullptr, OmbrixNet::COmbrixNetMgr::GetSingletonPtr());
  auto f = Call(kernel_->m_cmd2204, TimeStampReq());
  ASSERT_TRUE(Ready(f));
  kerneltest::Outcome<TimeStampRsp> o = f.get();
  EXPECT_EQ(o.rsp.retcode, kKernelErrNotStarted);
  EXPECT_TRUE(o.onOwner);
  EXPECT_EQ(sdk_->Count(), sentBefore);
}

TEST_F(CommandRoad, BytesThatAreNoEnvelopeFailTheCallButMissingRequiredFieldsDoNot) {
  Start();
  sdk_->Hold(true);
  auto garbled = Call(kernel_->m_cmd2204, TimeStampReq());
  ASSERT_TRUE(sdk_->WaitSent(1));
  // These bytes do not parse as a MsgBody, so the call has to end with the bad-reply code and not
  // as a success with empty fields.
  sdk_->Answer(0, std::string("\x0a\xff\xff\xff\xff", 5));
  ASSERT_TRUE(Ready(garbled));
  EXPECT_EQ(garbled.get().rsp.retcode, kKernelErrBadReply);

  auto partial = Call(kernel_->m_cmd2209, tavlen::mobox::__tag_dir_list_req());
  ASSERT_TRUE(sdk_->WaitSent(2));
  tavlen::MsgBody reply;
  auto* entry = reply.mutable_rspmsg_body()
                    ->MutableExtension(tavlen::DiskDirBatchListMsgRsp_body)
                    ->add_dir_list();
  entry->set_total_dir_count(4);  // its required retcode is left out
  // The partial form is needed because the entry lacks a required field. On the reading side the
  // missing retcode counts as 0, so the call succeeds and the directory count of 4 still comes
  // through.
  sdk_->Answer(1, reply.SerializePartialAsString());
  ASSERT_TRUE(Ready(partial));
  auto rsp = partial.get().rsp;
  EXPECT_EQ(rsp.retcode, 0);
  EXPECT_EQ(rsp.total_dir_count, 4u);
}

TEST_F(CommandRoad, TheStorageFiguresGoToTheUiWithoutTheCombinedTotal) {
  Start();
  sdk_->Hold(true);
  kernel_->GetUserTimeStamp();
  ASSERT_TRUE(sdk_->WaitSent(1));
  tavlen::MsgBody reply;
  auto* m = reply.mutable_rspmsg_body()->MutableExtension(tavlen::DiskUserTimeStampGetMsgRsp_body);
  // Every figure is different, so two fields mixed up on the way to the notice would show.
  m->set_user_mtime(7);
  m->set_file_dir_total(5);
  m->set_user_used_space(100);
  m->set_dir_total(3);
  m->set_file_total(2);
  m->set_user_total_space(1000);
  sdk_->Answer(0, reply.SerializeAsString());
  ASSERT_TRUE(kernel_->WaitSpaceNotice());
  ipc::CNotifyUserSpaceInfoReq n = kernel_->SpaceNotices().front();
  EXPECT_EQ(n.user_mtime, 7u);
  // The service sent 5 here (3 directories and 2 files), but the notice carries 0; the other
  // figures pass unchanged.
  EXPECT_EQ(n.file_dir_total, 0u);
  EXPECT_EQ(n.user_used_space, 100u);
  EXPECT_EQ(n.dir_total, 3u);
  EXPECT_EQ(n.file_total, 2u);
  EXPECT_EQ(n.user_total_space, 1000u);
}

TEST_F(CommandRoad, AFailedTimeStampSendsNoFigures) {
  Start();
  drivesvc::ScriptedAnswer refusal;
  refusal.businessCode = 190050;
  service_->script(2204, refusal);
  kernel_->GetUserTimeStamp();
  // A call queued after it has run once the first has answered.
  auto after = Call(kernel_->m_cmd2204, TimeStampReq());
  ASSERT_TRUE(Ready(after));
  // Server command slots run on the owner loop, so an empty task sent through it lets slots queued
  // earlier run first. Without it the list could be empty merely because the check came too early.
  OnOwner([] {});
  EXPECT_TRUE(kernel_->SpaceNotices().empty());
}

}  // namespace
}  // namespace VurUrar
