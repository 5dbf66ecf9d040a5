// Commands: state texts, atomics run in turn, strategy failure, the delayed progress
// notification, cancel, pause and resume, elapsed time without paused time, the class registry
// and the configuration centre's instance.  The loop is driven by hand with a test clock.
#include <gtest/gtest.h>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "common/Command.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "log_test_util.h"
#include "manual_loop.h"

using looptest::ManualLoop;
using namespace VurUrar;

namespace {

// An atomic that completes when the test says so.
class StepAtomic : public CDiskExecutable {
 public:
  explicit StepAtomic(const std::wstring& name) : CDiskExecutable(name) {}
  // Starting does not complete the atomic: it stays pending until Finish, which lets a test look
  // at the command in between.
  void Execute() override {
    CDiskExecutable::Execute();
    ++runs;
  }
  void Finish(int code, const std::wstring& err = L"") {
    // The text is set before completing because OnAtomicEnd reads it with GetErrMsg when the end
    // signal arrives.
    m_errMsg = err;
    OnComplete(code);
  }
  int runs = 0;
};

class CancelableStep : public StepAtomic, public CCancelableAtomic {
 public:
  using StepAtomic::StepAtomic;
  // Marks and counts the request but does not end the atomic, so the command stays in its
  // intermediate state until the test calls Finish.
  void Cancel() override {
    CCancelableAtomic::Cancel();
    ++cancels;
  }
  int cancels = 0;
};

class PauseableStep : public StepAtomic, public CCancelableAtomic, public CPauseableAtomic {
 public:
  using StepAtomic::StepAtomic;
  // Like Cancel above, this just records the request. The pause counts as reached when
  // ReportPaused sends the signal, so PAUSING can be observed first.
  void Pause() override {
    CPauseableAtomic::Pause();
    ++pauses;
  }
  void Resume() override {
    CPauseableAtomic::Resume();
    ++resumes;
  }
  void ReportPaused() { m_pauseSignal(this); }
  int pauses = 0, resumes = 0;
};

// Runs its atomics one after another, as every command of the system does.
class SeqCommand : public CPauseableCommand {
 public:
  explicit SeqCommand(const std::wstring& name = L"seq") : CPauseableCommand(name) {}
  using CCancelableCommand::OnCancelComplete;
  using CCommand::PushBack;
  // Returned by DoStrategy; a value other than 0 makes the command fail before any work starts.
  int strategy = 0;
  // Counts the starts of work, so a test can tell whether Resume went through ExecuteInternal or
  // left the running atomic to continue.
  int internal_calls = 0;
  int undo_calls = 0;

 protected:
  int DoStrategy() override { return strategy; }
  void UndoStrategy() override { ++undo_calls; }
  // One call either completes the command on an empty queue or starts one atomic. OnAtomicEnd
  // calls it again after a success, and that is how the queue is worked off in order.
  void ExecuteInternal() override {
    ++internal_calls;
    if (!HasWork()) {
      OnComplete();
      return;
    }
    auto a = GetNextAtomic();
    // The subscription comes before Execute, so an atomic that ends quickly cannot finish unheard.
    a->SubscribeOnEnd(boost::bind(&SeqCommand::OnAtomicEnd, this, boost::placeholders::_1), 0);
    a->Execute();
  }
  void OnAtomicEnd(CDiskExecutable* a) {
    // Tested before the result is read: an atomic that ends during a pause was cancelled for it,
    // and its code must not become the result of the command.
    if (m_state == CMD_STATE_PAUSING) {
      // Cancelled for the pause: run it again on resume.
      PushFront(m_currentAtomic);
      OnPauseComplete(a);
      return;
    }
    // In other states, such as CANCELING, the end of an atomic is not taken as progress, so no
    // further atomic is started.
    if (m_state != CMD_STATE_RUNNING) return;
    m_commandCode = a->GetResult();
    if (m_commandCode != 0) {
      // The code and the text of the failed atomic become those of the command, and the rest of
      // the queue is not run.
      m_errMsg = a->GetErrMsg();
      OnComplete();
    } else {
      ExecuteInternal();
    }
  }
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logtest::UsePrivateHome();
    // One hand-driven loop serves as both loop arguments, so posted work waits until a test runs
    // the loop.
    CDiskLog::InitDiskLog(&loop_, &loop_, false);
  }
  ManualLoop loop_;
};

TEST(CommandState, TextsOfEveryState) {
  // The order matters: the index of a text is the numeric value of its state, 0 to 8.
  const wchar_t* texts[] = {L"CMD_STATE_READY",     L"CMD_STATE_RUNNING",  L"CMD_STATE_PAUSING",
                            L"CMD_STATE_PAUSED",    L"CMD_STATE_COMPLETE", L"CMD_STATE_ERROR",
                            L"CMD_STATE_CANCELING", L"CMD_STATE_CANCELED", L"CMD_STATE_EXCEPTION"};
  for (int s = 0; s <= 8; ++s)
    EXPECT_EQ(std::wstring(texts[s]), CCommand::GetCommandStateDescprition(s));
  // Values just above the range, below it and far outside all get the same fallback text, compared
  // with the spelling the code uses.
  for (int s : {9, -1, 1000})
    EXPECT_EQ(L"Unknwon Command State", CCommand::GetCommandStateDescprition(s)) << s;
  SeqCommand cmd;
  EXPECT_EQ(L"CMD_STATE_READY", cmd.GetCommandStateDescprition());
}

TEST_F(CommandTest, AtomicsRunInTurnAndTheCommandCompletes) {
  auto cmd = boost::make_shared<SeqCommand>();
  auto a = boost::make_shared<StepAtomic>(L"a");
  auto b = boost::make_shared<StepAtomic>(L"b");
  cmd->PushBack(a);
  cmd->PushBack(b);
  int ends = 0;
  cmd->SubscribeOnEnd([&](CDiskExecutable*) { ++ends; }, 0);
  cmd->Execute();
  EXPECT_EQ(CMD_STATE_RUNNING, cmd->GetCmdState());
  EXPECT_EQ(1, a->runs);
  EXPECT_EQ(0, b->runs);
  a->Finish(0);
  // The loop is run between Finish and the checks, so that an end notice posted to it has reached
  // OnAtomicEnd and b has been started.
  loop_.RunDue();
  EXPECT_EQ(1, b->runs);
  b->Finish(0);
  loop_.RunDue();
  EXPECT_EQ(CMD_STATE_COMPLETE, cmd->GetCmdState());
  EXPECT_EQ(0, cmd->GetResult());
  EXPECT_EQ(1, ends);
  // The undo hook runs once for the command, not once per atomic.
  EXPECT_EQ(1, cmd->undo_calls);
}

TEST_F(CommandTest, FailingAtomicEndsTheCommandWithItsCodeAndText) {
  auto cmd = boost::make_shared<SeqCommand>();
  auto a = boost::make_shared<StepAtomic>(L"a");
  auto b = boost::make_shared<StepAtomic>(L"b");
  cmd->PushBack(a);
  cmd->PushBack(b);
  cmd->Execute();
  a->Finish(21000002, L"no such file");
  loop_.RunDue();
  // A result other than 0 leads to ERROR where 0 leads to COMPLETE.
  EXPECT_EQ(CMD_STATE_ERROR, cmd->GetCmdState());
  EXPECT_EQ(21000002, cmd->GetResult());
  EXPECT_EQ(L"no such file", cmd->GetErrMsg());
  EXPECT_EQ(0, b->runs);
}

TEST_F(CommandTest, StrategyFailureCompletesWithoutRunningTheWork) {
  auto cmd = boost::make_shared<SeqCommand>();
  cmd->strategy = 7;
  cmd->Execute();
  // Checked without running the loop: a strategy failure completes the command inside Execute.
  EXPECT_EQ(CMD_STATE_ERROR, cmd->GetCmdState());
  EXPECT_EQ(7, cmd->GetResult());
  EXPECT_EQ(0, cmd->internal_calls);
  EXPECT_EQ(1, cmd->IsCompleted());
}

TEST_F(CommandTest, DelayedProgressNotificationAt3000Ms) {
  // The centre supplies the delay and must exist before Execute, as the next test shows from the
  // other side.
  CConfigCenter centre;
  auto cmd = boost::make_shared<SeqCommand>();
  auto a = boost::make_shared<StepAtomic>(L"slow");
  cmd->PushBack(a);
  int progress = 0;
  cmd->SubscribeOnProgress([&](CDiskExecutable*) { ++progress; }, 0);
  cmd->Execute();
  // 2999 ms and then one more bracket the 3000 ms delay, so a notice that comes early or late by a
  // millisecond is caught.
  loop_.AdvanceAndRun(2999);
  EXPECT_EQ(0, progress);
  loop_.AdvanceAndRun(1);
  EXPECT_EQ(1, progress);
  loop_.AdvanceAndRun(60000);
  EXPECT_EQ(1, progress);  // once only

  // Muted before it runs: no notification.
  auto muted = boost::make_shared<SeqCommand>();
  muted->PushBack(boost::make_shared<StepAtomic>(L"m"));
  int muted_progress = 0;
  muted->SubscribeOnProgress([&](CDiskExecutable*) { ++muted_progress; }, 0);
  muted->Execute();
  loop_.AdvanceAndRun(1000);
  // Muted at 1000 ms with the notice due at 3000; the next step takes the clock to 6000, well past
  // it.
  muted->MuteDelayedNotify();
  loop_.AdvanceAndRun(5000);
  EXPECT_EQ(0, muted_progress);
}

TEST_F(CommandTest, NoConfigurationCentreNoDelayedNotification) {
  // Holds because the other tests keep their centre on the stack, and its destructor clears the
  // instance.
  ASSERT_EQ(nullptr, CConfigCenter::GetSingletonPtr());
  auto cmd = boost::make_shared<SeqCommand>();
  cmd->PushBack(boost::make_shared<StepAtomic>(L"x"));
  int progress = 0;
  cmd->SubscribeOnProgress([&](CDiskExecutable*) { ++progress; }, 0);
  cmd->Execute();
  // A centre created later does not matter: nothing was posted.
  CConfigCenter centre;
  loop_.AdvanceAndRun(10000);
  EXPECT_EQ(0, progress);
}

TEST(ConfigCentre, InstanceAndCommandStartDelay) {
  EXPECT_EQ(nullptr, CConfigCenter::GetSingletonPtr());
  {
    // The scope ends the life of the centre, so the last check sees the instance pointer go back
    // to null.
    CConfigCenter centre;
    EXPECT_EQ(&centre, CConfigCenter::GetSingletonPtr());
    EXPECT_EQ(&centre, &CConfigCenter::GetSingleton());
    EXPECT_EQ(3000u, centre.m_dwCommandStartDelay);
  }
  EXPECT_EQ(nullptr, CConfigCenter::GetSingletonPtr());
}

TEST_F(CommandTest, CancelWaitsForANonCancelableAtomic) {
  auto cmd = boost::make_shared<SeqCommand>();
  auto a = boost::make_shared<StepAtomic>(L"plain");
  cmd->PushBack(a);
  cmd->PushBack(boost::make_shared<StepAtomic>(L"later"));
  cmd->Execute();
  // The running atomic has no way to be cancelled, so the command can just wait for it and is not
  // completed yet.
  cmd->Cancel();
  EXPECT_EQ(CMD_STATE_CANCELING, cmd->GetCmdState());
  cmd->Cancel();  // the second call does nothing
  EXPECT_EQ(CMD_STATE_CANCELING, cmd->GetCmdState());
  EXPECT_EQ(0, cmd->IsCompleted());
  // Stands in for the end of the atomic, since OnAtomicEnd of this class ignores ends while
  // cancelling.
  cmd->OnCancelComplete();
  EXPECT_EQ(CMD_STATE_CANCELED, cmd->GetCmdState());
  EXPECT_EQ(1, cmd->IsCompleted());
  cmd->Cancel();  // completed: nothing
  EXPECT_EQ(CMD_STATE_CANCELED, cmd->GetCmdState());
}

TEST_F(CommandTest, CancelCancelsACancelableAtomicAndCompletesAtOnceWithoutOne) {
  auto cmd = boost::make_shared<SeqCommand>();
  auto a = boost::make_shared<CancelableStep>(L"c");
  cmd->PushBack(a);
  cmd->Execute();
  cmd->Cancel();
  EXPECT_EQ(1, a->cancels);
  EXPECT_EQ(1, a->IsCancel());
  // The request has reached the atomic, but the atomic has not ended, so the command is not
  // cancelled yet.
  EXPECT_EQ(CMD_STATE_CANCELING, cmd->GetCmdState());

  auto idle = boost::make_shared<SeqCommand>();
  idle->Cancel();  // no current atomic: cancelled at once
  EXPECT_EQ(CMD_STATE_CANCELED, idle->GetCmdState());
  EXPECT_EQ(1, idle->IsCompleted());
}

TEST_F(CommandTest, PauseWithNothingRunningPausesAtOnce) {
  auto cmd = boost::make_shared<SeqCommand>();
  int paused = 0;
  cmd->SubscribeOnPause([&](CDiskExecutable*) { ++paused; }, 0);
  cmd->Pause();
  EXPECT_EQ(CMD_STATE_PAUSED, cmd->GetCmdState());
  EXPECT_EQ(1, cmd->IsPaused());
  EXPECT_EQ(1, paused);
  cmd->Pause();  // again: the signal once more
  EXPECT_EQ(2, paused);
}

TEST_F(CommandTest, PauseAndResumeAPauseableAtomic) {
  auto cmd = boost::make_shared<SeqCommand>();
  auto a = boost::make_shared<PauseableStep>(L"p");
  cmd->PushBack(a);
  cmd->Execute();
  int paused = 0;
  cmd->SubscribeOnPause([&](CDiskExecutable*) { ++paused; }, 0);
  // The command passes the pause on and waits in PAUSING; the subscribers are told when the atomic
  // reports back, not here.
  cmd->Pause();
  EXPECT_EQ(CMD_STATE_PAUSING, cmd->GetCmdState());
  EXPECT_EQ(1, a->pauses);
  a->ReportPaused();
  EXPECT_EQ(CMD_STATE_PAUSED, cmd->GetCmdState());
  EXPECT_EQ(1, paused);
  a->ReportPaused();  // the connection was dropped: no second pause
  EXPECT_EQ(1, paused);
  // Taken before Resume to show that a paused atomic is resumed itself and ExecuteInternal is not
  // called again.
  const int calls = cmd->internal_calls;
  cmd->Resume();
  EXPECT_EQ(1, a->resumes);
  EXPECT_EQ(calls, cmd->internal_calls);  // the atomic goes on by itself
  EXPECT_EQ(CMD_STATE_RUNNING, cmd->GetCmdState());
}

TEST_F(CommandTest, PauseCancelsAnAtomicThatCanOnlyBeCancelledAndResumeStartsOver) {
  auto cmd = boost::make_shared<SeqCommand>();
  auto a = boost::make_shared<CancelableStep>(L"c");
  auto b = boost::make_shared<StepAtomic>(L"b");
  cmd->PushBack(a);
  cmd->PushBack(b);
  cmd->Execute();
  // The atomic cannot pause, so the command cancels it instead and still ends up paused, not
  // cancelled.
  cmd->Pause();
  EXPECT_EQ(1, a->cancels);
  EXPECT_EQ(CMD_STATE_PAUSING, cmd->GetCmdState());
  // The cancelled atomic ends; the command reports the pause and keeps the atomic for later.
  a->Finish(1235);
  // OnAtomicEnd now sees PAUSING, puts a back in front of b and reports the pause; code 1235 is
  // dropped.
  loop_.RunDue();
  EXPECT_EQ(CMD_STATE_PAUSED, cmd->GetCmdState());
  EXPECT_EQ(0, b->runs);
  const int calls = cmd->internal_calls;
  cmd->Resume();
  // Here Resume does start the work again. The atomic put back is taken first, so a runs a second
  // time while b still waits.
  EXPECT_EQ(calls + 1, cmd->internal_calls);
  EXPECT_EQ(2, a->runs);
  EXPECT_EQ(CMD_STATE_RUNNING, cmd->GetCmdState());
}

TEST_F(CommandTest, ResumeAfterErrorRestartsTheWork) {
  auto cmd = boost::make_shared<SeqCommand>();
  auto a = boost::make_shared<StepAtomic>(L"a");
  cmd->PushBack(a);
  cmd->Execute();
  a->Finish(5);
  loop_.RunDue();
  ASSERT_EQ(CMD_STATE_ERROR, cmd->GetCmdState());
  // The failed atomic has already left the queue. Without a new one Resume would find nothing to
  // do and complete at once.
  auto b = boost::make_shared<StepAtomic>(L"b");
  cmd->PushBack(b);
  cmd->Resume();
  EXPECT_EQ(CMD_STATE_RUNNING, cmd->GetCmdState());
  // The old code 5 and the completed mark have to be cleared, or the restarted command would still
  // look finished and failed.
  EXPECT_EQ(0, cmd->GetResult());
  EXPECT_EQ(0, cmd->IsCompleted());
  EXPECT_EQ(1, b->runs);
}

TEST_F(CommandTest, ResumeWhoseWorkCompletesAtOnceLeavesTheCommandCompleted) {
  auto cmd = boost::make_shared<SeqCommand>();
  cmd->Pause();  // nothing queued: paused at once
  ASSERT_EQ(CMD_STATE_PAUSED, cmd->GetCmdState());
  int ends = 0;
  cmd->SubscribeOnEnd([&](CDiskExecutable*) { ++ends; }, 0);
  cmd->Resume();  // the empty queue completes inside Resume
  // Resume must not set RUNNING after starting the work, because that would overwrite the COMPLETE
  // reached inside it.
  EXPECT_EQ(CMD_STATE_COMPLETE, cmd->GetCmdState());
  EXPECT_EQ(1, cmd->IsCompleted());
  loop_.RunDue();
  EXPECT_EQ(1, ends);
}

TEST_F(CommandTest, PausedTimeIsNotCounted) {
  auto cmd = boost::make_shared<SeqCommand>();
  auto a = boost::make_shared<PauseableStep>(L"p");
  cmd->PushBack(a);
  cmd->Execute();
  // Advance moves the clock without running the loop. 1000 ms pass while running, 50000 while
  // paused and 250 after the resume, so 1000 and then 1250 are expected.
  loop_.Advance(1000);
  cmd->Pause();
  a->ReportPaused();
  loop_.Advance(50000);
  // Asked during the pause: the elapsed time stands still at the moment the pause was reached.
  EXPECT_EQ(1000, cmd->GetElapsedTime());
  cmd->Resume();
  loop_.Advance(250);
  EXPECT_EQ(1250, cmd->GetElapsedTime());
}

TEST(CommandRegistry, FirstCreatorWinsAndUnknownNamesGiveNull) {
  CCommand::register_class("test.seq", [] { return new SeqCommand(L"first"); });
  // A second registration under a taken name is ignored and does not replace the first, which the
  // command name "first" shows.
  CCommand::register_class("test.seq", [] { return new SeqCommand(L"second"); });
  auto cmd = CCommand::create("test.seq");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(L"first", cmd->GetName());
  EXPECT_FALSE(CCommand::create("test.none"));
}

}  // namespace
