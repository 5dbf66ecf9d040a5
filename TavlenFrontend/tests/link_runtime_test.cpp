// The periodic timer on the multimedia timer (a hand-driven clock), the start-up command's
// error texts and the UI worker thread.
#include <thread>

#include "FrontendTestSupport.h"
#include "TavlenFrontend/runtime/MiniTimer.h"
#include "TavlenFrontend/runtime/TavlenMirrorUi.h"
#include "common/ConfigCenter.h"
#include "platform/win/message_queue.h"
#include "platform/win/mm_timer.h"

using namespace VurUrar;

namespace {

// Dispatches what waits in this thread's queue (the owner's loop turning once).
void Turn() {
  // A null window filter takes messages for every window of this thread, and PeekMessageW returns
  // at once on an empty queue, so a turn never blocks a test.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

class MiniTimerTest : public ::testing::Test {
 protected:
  // Without the switch back in TearDown, later tests such as MiniTimerThreads, which never advance
  // a clock by hand, would get no ticks.
  void SetUp() override { winplat::UseManualMmTimerClock(true); }
  void TearDown() override { winplat::UseManualMmTimerClock(false); }
  void Advance(uint32_t ms) {
    // Moving the clock only queues a due tick; the callback runs when Turn dispatches it, so the
    // order of these two calls matters.
    winplat::AdvanceMmTimerClock(ms);
    Turn();
  }
};

}  // namespace

TEST_F(MiniTimerTest, TicksOneIntervalAfterStartOnTheOwnersThread) {
  CMiniTimer timer;
  EXPECT_EQ(1000u, timer.m_interval);
  int ticks = 0;
  // A default id equals no running thread, so the comparison below cannot pass unless a tick has
  // stored its own.
  std::thread::id where;
  timer.SubscribeOnTimer(
      [&] {
        ++ticks;
        where = std::this_thread::get_id();
      },
      0);
  timer.Start();
  Advance(999);
  EXPECT_EQ(0, ticks);
  Advance(1);
  EXPECT_EQ(1, ticks);
  EXPECT_EQ(std::this_thread::get_id(), where);
  Advance(1000);
  EXPECT_EQ(2, ticks);
}

// The second start, at 250 ms, leaves the first schedule alone: the ticks come at 500 and 1000 ms,
// where a restarted interval would first end at 750.
TEST_F(MiniTimerTest, ASecondStartKeepsOneEventAndOneTickPerInterval) {
  // Counted as a difference, so timers that live elsewhere in the process do not disturb the
  // check.
  size_t before = winplat::LiveMmTimerCount();
  {
    CMiniTimer timer;
    int ticks = 0;
    timer.SubscribeOnTimer([&] { ++ticks; }, 0);
    timer.m_interval = 500;
    timer.Start();
    Advance(250);
    timer.Start();
    EXPECT_EQ(before + 1, winplat::LiveMmTimerCount());
    Advance(250);
    EXPECT_EQ(1, ticks);
    Advance(500);
    EXPECT_EQ(2, ticks);
  }
  EXPECT_EQ(before, winplat::LiveMmTimerCount());
}

TEST_F(MiniTimerTest, NoTickReachesATimerAfterItIsGoneEvenOneAlreadyQueued) {
  int ticks = 0;
  auto* timer = new CMiniTimer;
  timer->SubscribeOnTimer([&] { ++ticks; }, 0);
  timer->Start();
  winplat::AdvanceMmTimerClock(1000);  // the tick waits in the queue
  delete timer;
  // Turns the queue with the old tick still in it and also passes five more intervals, so both a
  // stale message and a surviving event would show up in the count.
  Advance(5000);
  EXPECT_EQ(0, ticks);
}

// Five intervals pass without a dispatch, yet one turn delivers a single tick: a tick still
// waiting absorbs those that follow.
TEST_F(MiniTimerTest, TicksOfABusyOwnerDoNotPileUp) {
  CMiniTimer timer;
  int ticks = 0;
  timer.SubscribeOnTimer([&] { ++ticks; }, 0);
  timer.Start();
  for (int i = 0; i < 5; ++i) winplat::AdvanceMmTimerClock(1000);
  Turn();
  EXPECT_EQ(1, ticks);
}

TEST(MiniTimerThreads, DestructionWaitsForATickRunningOnTheOwnersThread) {
  // A tick runs on its owner thread while another thread destroys the timer.
  std::atomic<int> inTick{0}, finished{0};
  CMiniTimer* timer = nullptr;
  // The owner writes the plain pointer before it sets started, and the main thread reads the
  // pointer only after seeing started, so the flag also hands the pointer over.
  std::atomic<bool> started{false}, stop{false}, deleting{false};
  std::thread owner([&] {
    timer = new CMiniTimer;
    timer->m_interval = 1;
    timer->SubscribeOnTimer(
        [&] {
          // The main thread waits for this before it sets deleting, and the tick spins until
          // deleting is set, so the destructor is called with the callback still under way.
          inTick = 1;
          while (!deleting) std::this_thread::yield();
          for (int i = 0; i < 20000; ++i) std::this_thread::yield();  // the deleter gets ahead
          finished = finished + 1;
          inTick = 0;
        },
        0);
    timer->Start();
    started = true;
    while (!stop) {
      MSG msg;
      // The 5 ms limit on the wait lets the loop notice stop even when no message arrives.
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
      else
        MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, 0);
    }
  });
  while (!started || inTick == 0) std::this_thread::yield();
  deleting = true;
  delete timer;  // from another thread, during a tick
  // The callback clears inTick as its last step, so zero here means the destructor did not return
  // before the tick had ended.
  EXPECT_EQ(0, inTick.load());
  int after = finished.load();
  // The owner keeps dispatching until now, after the deletion, so a tick that outlived the timer
  // could still run and raise finished above the value just taken.
  stop = true;
  owner.join();
  EXPECT_EQ(after, finished.load());
}

// ---- the start-up command ------------------------------------------------------------------

TEST(StartupCommand, AppendsTheLimitsToTheTextsThatExistOnceHoweverOftenItRuns) {
  frontendtest::UseTemporaryHome();
  // The command is never handed this object, yet its limits must show up in the texts, so it has
  // to exist before the command runs.
  CConfigCenter config;
  config.file_max_info().max_dir_layer_number = 7;
  // Above the 32-bit maximum of 4294967295: a count cut to 32 bits would read 705032704 in the
  // text.
  config.file_max_info().max_index_number = 5000000000ull;
  config.file_max_info().max_index_number_per_level = 9;
  config.file_max_info().max_single_file_size = 1024;
  auto& texts = LocalErrorTexts();
  texts.clear();
  texts[21] = CZentStringW(L"too many files: ");
  texts[24] = CZentStringW(L"file too large: ");
  CCommandStarted command;
  command.DiskStartAndEndInit(&command);
  EXPECT_EQ(2u, texts.size());  // no entry is made for 22 or 25
  EXPECT_EQ(L"too many files: 5000000000", texts[21].Std());
  EXPECT_EQ(0u, texts[24].Std().find(L"file too large: "));
  // Only the prefix and some added text are checked, which leaves the way the size is written
  // open.
  EXPECT_GT(texts[24].Std().size(), std::wstring(L"file too large: ").size());
  EXPECT_EQ(1, config.IsMountComplete());
  std::wstring firstSize = texts[24].Std();
  // Another sync-path change: the same texts, not the limits twice.
  CCommandStarted again;
  // A different command object, entered through its other method: not repeating the limits cannot
  // depend on what a single object remembers.
  again.CallDoAction(&again);
  EXPECT_EQ(L"too many files: 5000000000", texts[21].Std());
  EXPECT_EQ(firstSize, texts[24].Std());
  // A text replaced meanwhile becomes the new base.
  texts[21] = CZentStringW(L"limit ");
  command.DiskStartAndEndInit(&command);
  EXPECT_EQ(L"limit 5000000000", texts[21].Std());
  // The texts are shared by the whole process and would otherwise reach later tests.
  texts.clear();
}

TEST(StartupCommand, WithoutTextsOnlyMarksTheMountComplete) {
  frontendtest::UseTemporaryHome();
  LocalErrorTexts().clear();
  CConfigCenter config;
  CCommandStarted command;
  command.DiskStartAndEndInit(&command);
  EXPECT_TRUE(LocalErrorTexts().empty());
  EXPECT_EQ(1, config.IsMountComplete());
}

// ---- the UI worker ---------------------------------------------------------------------------

TEST(UiWorker, StartsOnceKeepsItsFlagsAndEndsWithItsObject) {
  auto* worker = new CTavlenMirror(0);
  EXPECT_EQ(worker, CTavlenMirror::GetSingletonPtr());
  EXPECT_EQ(0, worker->IsSyncPaused());
  EXPECT_EQ(1, worker->Startup(nullptr));
  // A repeated start reports success as well, so callers need not check whether the worker already
  // runs.
  EXPECT_EQ(1, worker->Startup(nullptr));
  ASSERT_TRUE(worker->GetMsgLoop() != nullptr);
  worker->SetSyncPause(1);
  EXPECT_EQ(1, worker->IsSyncPaused());
  delete worker;
  EXPECT_EQ(nullptr, CTavlenMirror::GetSingletonPtr());
}
