// The window-message pump: tasks and delayed tasks keep running inside nested (modal) message
// loops, the timer period, WM_QUIT handling, and a quit that ends the nested loops it is asked in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/MessageLoop.h"
#include "base/Thread.h"
#include "loop_test_support.h"
#include "platform/win/message_queue.h"

using namespace looptest;
using VurUrar::CMessageLoop;
using VurUrar::CMessageLoopUI;
using VurUrar::CMessagePumpUI;

typedef std::vector<std::string> Events;

TEST(PumpUI, NestedModalLoopStillRunsPostedAndDelayedTasks) {
  Log log;
  CMessageLoopUI loop;
  bool inModal = false;
  bool done = false;
  loop.PostTask(MakeTask([&] {
    // A modal dialog's own message loop, as a toolkit runs it.
    CMessageLoop* self = CMessageLoop::Current();
    self->PostTask(MakeTask([&] { log.Add(inModal ? "task in modal" : "task outside"); }), 0);
    self->PostTask(MakeTask([&] {
                     log.Add(inModal ? "delayed in modal" : "delayed outside");
                     done = true;
                     PostMessageW(nullptr, WM_NULL, 0, 0);  // let the modal loop look at its flag
                   }),
                   15);
    inModal = true;
    MSG msg;
    while (!done && GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    inModal = false;
    log.Add("modal ended");
    self->PostTask(new CMessageLoop::QuitTask, 0);
  }));
  loop.Run();
  EXPECT_EQ((Events{"task in modal", "delayed in modal", "modal ended"}), log.Take());
}

namespace {

// A modal loop as a toolkit runs it, bounded so that a task that never comes fails the test
// instead of hanging it: waits on the thread's messages, dispatches them, until done.
bool RunModalUntil(const bool& done, int boundMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (!done && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return done;
}

}  // namespace

TEST(PumpUI, ModalLoopRunsATaskPostedBehindADelayedTail) {
  // The batch the loop takes holds a task and a delayed tail; the task posts another.  The
  // modal loop's work message must still find it although the tail is all that is left.
  Log log;
  CMessageLoopUI loop;
  bool done = false;
  loop.PostTask(MakeTask([&] {
    CMessageLoop* self = CMessageLoop::Current();
    self->PostTask(MakeTask([&] {
                     log.Add("first");
                     CMessageLoop::Current()->PostTask(MakeTask([&] {
                                                         log.Add("posted behind the tail");
                                                         done = true;
                                                       }),
                                                       0);
                   }),
                   0);
    self->PostTask(MakeTask([&] { log.Add("tail"); }), 60000);
    EXPECT_TRUE(RunModalUntil(done, 5000)) << "the task stayed in the incoming queue";
    log.Add("modal ended");
    self->PostTask(new CMessageLoop::QuitTask, 0);
  }));
  loop.Run();
  EXPECT_EQ((Events{"first", "posted behind the tail", "modal ended"}), log.Take());
}

TEST(PumpUI, ATaskTakenInTheSameBatchAsTheOneThatOpensAModalLoopRunsInIt) {
  // Both tasks are posted before the loop runs: one wake-up, spent by the loop's first look at
  // the messages, and one batch.  The first opens a modal loop; the second waits behind it in
  // the batch with nothing left to wake the modal loop but what the first task's start leaves.
  Log log;
  CMessageLoopUI loop;
  bool done = false;
  loop.PostTask(MakeTask([&] {
    EXPECT_TRUE(RunModalUntil(done, 5000)) << "the task waited for the modal loop to end";
    log.Add("modal ended");
    CMessageLoop::Current()->PostTask(new CMessageLoop::QuitTask, 0);
  }));
  loop.PostTask(MakeTask([&] {
    log.Add("same batch");
    done = true;
  }));
  loop.Run();
  EXPECT_EQ((Events{"same batch", "modal ended"}), log.Take());
}

TEST(PumpUI, StopThreadFromAUiLoopRunsTheTaskItsWorkerWaitsFor) {
  // StopThread dispatches the caller's messages while it waits; the worker only ends once a
  // task on the caller's loop has run, and that task is posted behind a delayed tail.
  Log log;
  CMessageLoopUI loop;
  VurUrar::CWaitableEvent ran(0, 0);
  loop.PostTask(MakeTask([&] {
    CMessageLoop* self = CMessageLoop::Current();
    VurUrar::CThreadUI worker("worker");
    ASSERT_EQ(1, worker.StartThread());
    worker.GetMsgLoop()->PostTask(
        MakeTask(
            [&] { log.Add(ran.TimedWait(5000) == 1 ? "worker saw the task" : "worker gave up"); }),
        0);
    self->PostTask(
        MakeTask([&] { CMessageLoop::Current()->PostTask(MakeTask([&] { ran.Signal(); }), 0); }),
        0);
    self->PostTask(MakeTask([] {}), 60000);
    worker.StopThread();
    log.Add("stopped");
    self->PostTask(new CMessageLoop::QuitTask, 0);
  }));
  loop.Run();
  EXPECT_EQ((Events{"worker saw the task", "stopped"}), log.Take());
}

TEST(PumpUI, DelayedTaskSetsTheWindowTimerToItsDelayButAtLeastTenMs) {
  FakeClock clock;
  Log log;
  {
    ManualLoop loop(CMessageLoop::TYPE_UI);
    auto* pump = static_cast<CMessagePumpUI*>(loop.GetPump());
    loop.PostTask(new RecordTask(&log, "d3"), 3);
    EXPECT_EQ(0, loop.DoWork());
    UINT elapse = 0;
    ASSERT_TRUE(winplat::QueryTimer(pump->GetWindow(), pump->TimerId(), &elapse));
    EXPECT_EQ(10u, elapse);
  }
  {
    ManualLoop loop(CMessageLoop::TYPE_UI);
    auto* pump = static_cast<CMessagePumpUI*>(loop.GetPump());
    struct Step {
      int delay;
      UINT timer;  // the timer after DoWork: only a new earliest task moves it
    } steps[] = {{500, 500}, {30, 30}, {100, 30}, {30, 30}, {20, 20}};
    for (const Step& s : steps) {
      loop.PostTask(new RecordTask(&log, "d"), s.delay);
      EXPECT_EQ(0, loop.DoWork());
      UINT elapse = 0;
      ASSERT_TRUE(winplat::QueryTimer(pump->GetWindow(), pump->TimerId(), &elapse));
      EXPECT_EQ(s.timer, elapse) << "after posting " << s.delay;
    }
  }
  log.Take();
}

TEST(PumpUI, QuitMessageStopsThePumpAndIsPostedAgainForOuterLoops) {
  Log log;
  CMessageLoopUI loop;
  loop.PostTask(MakeTask([&] { PostQuitMessage(7); }));
  loop.PostTask(new RecordTask(&log, "later"), 0);
  loop.Run();
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(WM_QUIT, msg.message);
  EXPECT_EQ(7u, msg.wParam);
}

// The application's quit asked from inside a modal window's loop (a task that the nested loop
// runs): the nested loop ends at the thread's quit message, then Run; nothing of the quit is left
// for a later loop of the thread.
TEST(PumpUI, AQuitAskedInsideANestedLoopEndsThatLoopThenRun) {
  Log log;
  {
    CMessageLoopUI loop;
    loop.PostTask(MakeTask([&] {
      CMessageLoop::Current()->PostTask(new CMessageLoop::QuitTask, 0);
      // A modal loop as a toolkit runs it, bounded: it ends at the quit message, which it posts
      // again for the loop outside it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      bool quit = false;
      while (!quit && std::chrono::steady_clock::now() < deadline) {
        MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG msg;
        while (!quit && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
          if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            quit = true;
            break;
          }
          TranslateMessage(&msg);
          DispatchMessageW(&msg);
        }
      }
      log.Add(quit ? "modal ended by the quit" : "modal ran out its bound");
    }));
    loop.Run();
  }
  EXPECT_EQ((Events{"modal ended by the quit"}), log.Take());
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) << "a quit is left";
  CMessageLoopUI next;
  next.PostTask(new RecordTask(&log, "next loop"), 0);
  next.PostTask(new CMessageLoop::QuitTask, 0);
  next.Run();
  EXPECT_EQ((Events{"run next loop"}), log.Take());
}

namespace {
int g_windowMessages = 0;
LRESULT TestWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER + 5) ++g_windowMessages;
  return DefWindowProcW(h, m, w, l);
}
}  // namespace

TEST(PumpUI, WindowMessagesAndTasksInterleave) {
  WNDCLASSEXW wc = {};
  wc.lpfnWndProc = &TestWindowProc;
  wc.lpszClassName = L"PumpUiTestWindow";
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, L"PumpUiTestWindow", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              nullptr, nullptr);
  ASSERT_NE(nullptr, hwnd);
  g_windowMessages = 0;
  std::vector<int> seenByTasks;
  {
    CMessageLoopUI loop;
    for (int i = 0; i < 5; ++i) PostMessageW(hwnd, WM_USER + 5, 0, 0);
    for (int i = 0; i < 5; ++i)
      loop.PostTask(MakeTask([&] { seenByTasks.push_back(g_windowMessages); }));
    loop.PostTask(new CMessageLoop::QuitTask);
    loop.Run();
  }
  // Neither starves the other: the tasks saw the window messages arrive between them.
  ASSERT_EQ(5u, seenByTasks.size());
  EXPECT_LT(seenByTasks.front(), 5);
  EXPECT_GT(seenByTasks.back(), 0);
  DestroyWindow(hwnd);
  UnregisterClassW(L"PumpUiTestWindow", nullptr);
}

TEST(PumpUI, AWakeUpLeftByAPumpLetGoOnAnotherThreadIsDroppedByTheNextLoop) {
  // A post that wakes a loop's pump as the loop goes keeps the pump alive and lets it go on the
  // poster's thread, which cannot destroy the pump's window: the wake-up message stays in this
  // thread's queue for whichever loop runs here next.
  auto pump = std::make_shared<CMessagePumpUI>();
  pump->WakeForWork();
  std::thread([gone = std::move(pump)]() mutable { gone.reset(); }).join();

  CMessageLoopUI loop;
  bool ran = false;
  loop.PostTask(MakeTask([&] {
                  ran = true;
                  CMessageLoop::Current()->PostTask(new CMessageLoop::QuitTask, 0);
                }),
                0);
  loop.Run();
  EXPECT_TRUE(ran);
}
