// Executables: completion one loop turn later, retries 3000, 6000 and 12000 ms ahead, elapsed
// time, scheduled runs and executables that go away before their tasks run.  Time is the
// test's: the loop is driven by hand and its clock advanced, nothing sleeps.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/DiskLog.h"
#include "common/Executable.h"
#include "log_test_util.h"
#include "manual_loop.h"

using looptest::ManualLoop;
using VurUrar::CDiskExecutable;

namespace {

class Probe : public CDiskExecutable {
 public:
  explicit Probe(const std::wstring& name = L"probe") : CDiskExecutable(name) {}
  void Execute() override {
    CDiskExecutable::Execute();
    ++runs;
  }
  using CDiskExecutable::OnComplete;
  using CDiskExecutable::OnRetryComplete;
  using CDiskExecutable::Retry;
  int runs = 0;
};

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logtest::UsePrivateHome();
    clib_log::SetClock(&logtest::FixedClock);
    // The log runs on the same hand-driven loop, so its lines can be read back.
    VurUrar::CDiskLog::InitDiskLog(&loop_, &loop_, false);
  }
  void TearDown() override { clib_log::SetClock(nullptr); }

  // Everything the log has taken so far: the file and the lines still held in memory.
  std::string LogText() {
    loop_.RunDue();
    std::string text = logtest::ReadFile(VurUrar::CDiskLog::m_debug_log.path());
    for (const auto& l : clib_log::HeldLines()) text += l;
    return text;
  }

  ManualLoop loop_;
};

bool Contains(const std::string& all, const std::string& text) {
  return all.find(text) != std::string::npos;
}

TEST_F(ExecTest, EndSignalFiresOneLoopTurnAfterCompletion) {
  auto exe = boost::make_shared<Probe>(L"upload");
  int begins = 0, ends = 0;
  CDiskExecutable* seen = nullptr;
  exe->SubscribeOnBegin([&](CDiskExecutable*) { ++begins; }, 0);
  exe->SubscribeOnEnd(
      [&](CDiskExecutable* e) {
        ++ends;
        seen = e;
      },
      0);
  exe->Execute();
  EXPECT_EQ(1, begins);  // raised synchronously
  loop_.AdvanceAndRun(2500);
  exe->OnComplete(7);
  EXPECT_EQ(0, ends);  // never inside OnComplete
  EXPECT_EQ(1, exe->IsCompleted());
  EXPECT_EQ(7, exe->GetResult());
  loop_.RunDue();
  EXPECT_EQ(1, ends);
  EXPECT_EQ(exe.get(), seen);
  // The time field carries milliseconds.
  EXPECT_TRUE(Contains(LogText(), "OmbrixCommon cmd=upload, time(2500s), nCode(7)\n"));
}

TEST_F(ExecTest, EndSlotsRunInGroupOrder) {
  auto exe = boost::make_shared<Probe>();
  std::string order;
  exe->SubscribeOnEnd([&](CDiskExecutable*) { order += "b"; }, 5);
  exe->SubscribeOnEnd([&](CDiskExecutable*) { order += "a"; }, 1);
  exe->SubscribeOnEnd([&](CDiskExecutable*) { order += "c"; }, 5);
  exe->Execute();
  exe->OnComplete(0);
  loop_.RunDue();
  EXPECT_EQ("abc", order);
}

// An event's signal is made by its first subscriber; two threads subscribing to a fresh
// executable at the same moment must both be heard, and neither signal may be lost.
TEST_F(ExecTest, FirstSubscriptionsFromTwoThreadsAtOnceAreBothHeard) {
  for (int round = 0; round < 200; ++round) {
    auto exe = boost::make_shared<Probe>();
    std::atomic<int> ready{0};
    std::atomic<int> heard{0};
    auto subscribe = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      exe->SubscribeOnEnd([&](CDiskExecutable*) { heard.fetch_add(1); }, 0);
    };
    std::thread a(subscribe), b(subscribe);
    a.join();
    b.join();
    exe->Execute();
    exe->OnComplete(0);
    loop_.RunDue();
    ASSERT_EQ(2, heard.load()) << "round " << round;
  }
}

TEST_F(ExecTest, RetriesAfter3000Then6000Then12000AndNoFourth) {
  auto exe = boost::make_shared<Probe>(L"atomic-retried");
  exe->Execute();
  const int delays[] = {3000, 6000, 12000};
  int expected_runs = 1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(1, exe->Retry()) << i;
    EXPECT_EQ(2 - i, exe->GetRetryCount());
    loop_.AdvanceAndRun(delays[i] - 1);
    EXPECT_EQ(expected_runs, exe->runs) << "ran early, retry " << i;
    loop_.AdvanceAndRun(1);
    EXPECT_EQ(++expected_runs, exe->runs) << "retry " << i;
    exe->OnRetryComplete(-1);
  }
  EXPECT_EQ(0, exe->Retry());
  loop_.AdvanceAndRun(100000);
  EXPECT_EQ(4, exe->runs);
  EXPECT_TRUE(Contains(LogText(), "OmbrixCommon Retry atomic(atomic-retried) retry(0)\n"));
}

TEST_F(ExecTest, RetryWhilePendingIsRefusedAndStillUsesARetry) {
  auto exe = boost::make_shared<Probe>();
  ASSERT_EQ(1, exe->Retry());
  EXPECT_EQ(0, exe->Retry());
  EXPECT_EQ(1, exe->GetRetryCount());
  loop_.AdvanceAndRun(3000);
  EXPECT_EQ(1, exe->runs);
  exe->OnRetryComplete(0);
  ASSERT_EQ(1, exe->Retry());  // the doubled delay: 6000 ms
  loop_.AdvanceAndRun(5999);
  EXPECT_EQ(1, exe->runs);
  loop_.AdvanceAndRun(1);
  EXPECT_EQ(2, exe->runs);
  exe->OnRetryComplete(0);
  EXPECT_EQ(0, exe->Retry());  // none left
}

TEST_F(ExecTest, ElapsedTimeGrowsWhileRunningAndFreezesAtCompletion) {
  auto exe = boost::make_shared<Probe>();
  EXPECT_EQ(0, exe->GetElapsedTime());
  exe->Execute();
  loop_.Advance(1500);
  EXPECT_EQ(1500, exe->GetElapsedTime());
  loop_.Advance(1000);
  exe->OnComplete(0);
  loop_.Advance(5000);
  EXPECT_EQ(2500, exe->GetElapsedTime());
  // A further run keeps accumulating.
  exe->Execute();
  loop_.Advance(100);
  EXPECT_EQ(2600, exe->GetElapsedTime());
}

TEST_F(ExecTest, ScheduleExecuteNowOrLater) {
  auto exe = boost::make_shared<Probe>();
  exe->ScheduleExecute(0);
  EXPECT_EQ(1, exe->runs);
  exe->ScheduleExecute(-3);
  EXPECT_EQ(2, exe->runs);
  exe->ScheduleExecute(500);
  loop_.AdvanceAndRun(499);
  EXPECT_EQ(2, exe->runs);
  loop_.AdvanceAndRun(1);
  EXPECT_EQ(3, exe->runs);
}

TEST_F(ExecTest, TasksOfAGoneExecutableDoNothing) {
  int ends = 0;
  {
    auto exe = boost::make_shared<Probe>();
    exe->SubscribeOnEnd([&](CDiskExecutable*) { ++ends; }, 0);
    exe->Execute();
    exe->OnComplete(0);
    ASSERT_EQ(1, exe->Retry());
  }
  loop_.AdvanceAndRun(10000);
  EXPECT_EQ(0, ends);
}

TEST(ExecWithoutLoop, CompletionAndRetryNeedALoop) {
  auto exe = boost::make_shared<Probe>();
  int ends = 0;
  exe->SubscribeOnEnd([&](CDiskExecutable*) { ++ends; }, 0);
  exe->Execute();
  exe->OnComplete(3);
  EXPECT_EQ(3, exe->GetResult());
  EXPECT_EQ(0, exe->Retry());
  EXPECT_EQ(2, exe->GetRetryCount());
  exe->ScheduleExecute(100);  // nothing to post to
  EXPECT_EQ(1, exe->runs);
  EXPECT_EQ(0, ends);
}

}  // namespace
