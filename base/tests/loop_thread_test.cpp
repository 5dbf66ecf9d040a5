// Thread objects: start hands over a loop that accepts tasks, stop ends and joins the thread,
// from outside or from the thread's own task.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/Thread.h"
#include "loop_test_support.h"
#include "platform/win/message_queue.h"
#include "platform/win/thread_name.h"

using namespace looptest;
using VurUrar::CMessageLoop;
using VurUrar::CThreadDefault;
using VurUrar::CThreadIO;
using VurUrar::CThreadUI;
using VurUrar::CWaitableEvent;

TEST(Thread, StartGivesALoopThatRunsTasksOnTheNamedThreadAndStopEndsIt) {
  CThreadDefault t("loop-worker");
  EXPECT_FALSE(t.GetMsgLoop());
  ASSERT_EQ(1, t.StartThread());
  EXPECT_EQ(1, t.StartThread());  // already running
  auto loop = t.GetMsgLoop();
  ASSERT_TRUE(loop);
  EXPECT_NE(nullptr, t.GetThreadHandle());
  CWaitableEvent done;
  uint32_t ranOn = 0;
  std::string name;
  loop->PostTask(MakeTask([&] {
    ranOn = GetCurrentThreadId();
    name = winplat::GetThreadNameForDebugger(0);
    done.Signal();
  }));
  ASSERT_EQ(1, done.Wait());
  EXPECT_EQ(t.GetThreadId(), ranOn);
  EXPECT_NE(GetCurrentThreadId(), ranOn);
  EXPECT_EQ("loop-worker", name);
  EXPECT_EQ("loop-worker", loop->GetThreadName());
  loop.reset();

  t.StopThread();
  EXPECT_FALSE(t.GetMsgLoop());
  EXPECT_EQ(nullptr, t.GetThreadHandle());
  t.StopThread();  // a second stop finds nothing to do
}

TEST(Thread, EmptyNameLeavesTheThreadUnnamed) {
  CThreadDefault t;
  ASSERT_EQ(1, t.StartThread());
  EXPECT_EQ("", t.GetMsgLoop()->GetThreadName());
}

TEST(Thread, QuitTaskFromAnotherThreadStopsTheThreadAndItsLoopIsDestroyedThere) {
  CThreadDefault t("quit-me");
  ASSERT_EQ(1, t.StartThread());
  CWaitableEvent destroyed;
  uint32_t destroyedOn = 0;
  // Only the thread holds the loop: it is destroyed on that thread when the loop ends.
  CMessageLoop* loop = t.GetMsgLoop().get();
  loop->SubscribeOnDestroy(
      [&] {
        destroyedOn = GetCurrentThreadId();
        destroyed.Signal();
      },
      0);
  std::thread other([loop] { loop->PostTask(new CMessageLoop::QuitTask, 0); });
  other.join();
  ASSERT_EQ(1, destroyed.Wait());
  EXPECT_EQ(t.GetThreadId(), destroyedOn);
}

TEST(Thread, StopFromTheThreadsOwnTaskReturnsAtOnceAndTheThreadEndsAfterIt) {
  Log log;
  CWaitableEvent go;  // outlives the thread
  {
    CThreadDefault t("self-stop");
    ASSERT_EQ(1, t.StartThread());
    auto loop = t.GetMsgLoop();
    loop->PostTask(MakeTask([&] { go.Wait(); }));  // holds the loop until everything is queued
    loop->PostTask(MakeTask([&] {
      t.StopThread();
      log.Add("stop returned");
    }));
    loop->PostTask(new RecordTask(&log, "queued before the quit"));
    loop->PostTask(new RecordTask(&log, "delayed"), 60000);
    loop.reset();
    go.Signal();
  }  // the destructor joins the thread, which may still be ending
  EXPECT_EQ(
      (std::vector<std::string>{"stop returned", "run queued before the quit", "del delayed"}),
      log.Take());
}

TEST(Thread, DestroyingAStartedThreadStopsAndJoinsIt) {
  Log log;
  {
    CThreadDefault t;
    ASSERT_EQ(1, t.StartThread());
    t.GetMsgLoop()->PostTask(new RecordTask(&log, "work"));
  }
  EXPECT_EQ(std::vector<std::string>{"run work"}, log.Take());
}

TEST(Thread, DestroyedFromItsOwnTaskTheThreadEndsWithoutTheObject) {
  Log log;
  CWaitableEvent go;  // outlives the thread
  auto* t = new CThreadDefault("self-delete");
  ASSERT_EQ(1, t->StartThread());
  const uint32_t tid = t->GetThreadId();
  auto loop = t->GetMsgLoop();
  loop->PostTask(MakeTask([&] { go.Wait(); }));  // holds the loop until everything is queued
  loop->PostTask(MakeTask([&log, t] {
    delete t;  // may not wait for its own thread: the thread ends on its own after this task
    log.Add("deleted");
  }));
  loop->PostTask(new RecordTask(&log, "queued before the quit"));
  loop.reset();
  go.Signal();
  // The thread ends by itself; it must not touch the deleted object on its way out (ASan).
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_NE(0, access(task.c_str(), F_OK));
  EXPECT_EQ((std::vector<std::string>{"deleted", "run queued before the quit"}), log.Take());
}

TEST(Thread, CanBeStartedAgainAfterItStopped) {
  CThreadIO t("again");
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(1, t.StartThread());
    std::shared_ptr<VurUrar::CMessageLoopIO> loop = t.GetMsgLoop();
    ASSERT_TRUE(loop);
    CWaitableEvent ran;
    loop->PostTask(MakeTask([&] { ran.Signal(); }));
    ASSERT_EQ(1, ran.Wait());
    t.StopThread();
  }
}

TEST(Thread, LoopAndHandleAreSafeToReadWhileTheThreadStartsAndStops) {
  CThreadDefault t("flip");
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::thread reader([&] {
    while (!stop) {
      if (auto loop = t.GetMsgLoop()) {
        loop->PostTask(MakeTask([] {}));
        ++posted;
      }
      (void)t.GetThreadHandle();
    }
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(1, t.StartThread());
    t.StopThread();
  }
  stop = true;
  reader.join();
  SUCCEED() << posted.load() << " posts";
}

namespace {
UINT g_sent = 0;
LRESULT ThreadTestProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER + 9) {
    ++g_sent;
    return 42;
  }
  return DefWindowProcW(h, m, w, l);
}
}  // namespace

TEST(Thread, UiStopKeepsTheCallersWindowMessagesFlowing) {
  WNDCLASSEXW wc = {};
  wc.lpfnWndProc = &ThreadTestProc;
  wc.lpszClassName = L"ThreadTestWindow";
  RegisterClassExW(&wc);
  HWND mine = CreateWindowExW(0, L"ThreadTestWindow", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              nullptr, nullptr);
  ASSERT_NE(nullptr, mine);
  g_sent = 0;
  LRESULT answer = 0;
  CThreadUI t("ui-worker");
  ASSERT_EQ(1, t.StartThread());
  // The worker calls into this thread's window while this thread is stopping it: a stop that
  // did not dispatch sent messages would wait forever.
  t.GetMsgLoop()->PostTask(MakeTask([&] { answer = SendMessageW(mine, WM_USER + 9, 0, 0); }));
  t.StopThread();
  EXPECT_EQ(1u, g_sent);
  EXPECT_EQ(42, answer);
  DestroyWindow(mine);
  UnregisterClassW(L"ThreadTestWindow", nullptr);
}
