// Per-thread message queues: order, filters, SendMessage across threads, timers, WM_QUIT, status
// and the combined wait on messages and events.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win/error_codes.h"
#include "platform/win/event.h"
#include "platform/win/message_queue.h"
#include "platform/win/thread_name.h"

namespace {

// The window procedure is a plain function and cannot reach the fixture, so it finds the running
// test's list through this pointer. It is null outside a test, and RecordProc then records
// nothing.
std::vector<UINT>* g_seen = nullptr;

// Messages from WM_USER up are recorded in the order they are handled. WM_USER + 100 answers with
// twice its wParam, so a sender can tell a real answer (21 gives 42) from the 0 of a failed send.
LRESULT RecordProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m >= WM_USER && g_seen != nullptr) g_seen->push_back(m);
  if (m == WM_USER + 100) return static_cast<LRESULT>(w * 2);
  return DefWindowProcW(h, m, w, l);
}

class MessageQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXW wc = {};
    wc.lpfnWndProc = &RecordProc;
    wc.lpszClassName = L"QueueTestWindow";
    RegisterClassExW(&wc);
    g_seen = &seen;
  }
  // The pointer is cleared before the list it points at is destroyed. The class can be
  // unregistered only when none of its windows are left, so each test must have got rid of its own
  // by now.
  void TearDown() override {
    g_seen = nullptr;
    UnregisterClassW(L"QueueTestWindow", nullptr);
  }
  // The class name is in lower case although SetUp registers it in mixed case, so each window made
  // here also relies on names ignoring case. The window belongs to the calling thread, whose queue
  // gets its messages.
  static HWND NewWindow() {
    return CreateWindowExW(0, L"queuetestwindow", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           nullptr, nullptr);
  }
  std::vector<UINT> seen;
};

}  // namespace

TEST_F(MessageQueue, PostedMessagesComeOutInOrderThroughFiltersAndQuitLast) {
  HWND w1 = NewWindow(), w2 = NewWindow();
  ASSERT_NE(nullptr, w1);
  // Posted first but delivered last: the quit request is held back until no posted message is
  // left.
  PostQuitMessage(3);
  PostMessageW(w1, WM_USER + 1, 0, 0);
  PostMessageW(w2, WM_USER + 2, 0, 0);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 3, 0, 0);
  PostMessageW(w1, WM_USER + 4, 0, 0);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, w2, 0, 0, PM_REMOVE));  // window filter
  EXPECT_EQ(WM_USER + 2, msg.message);
  // PM_NOREMOVE leaves WM_USER + 3 in the queue, so the next call can still find it as the one
  // message without a window.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 3, WM_USER + 4, PM_NOREMOVE));  // range filter
  EXPECT_EQ(WM_USER + 3, msg.message);
  ASSERT_TRUE(
      PeekMessageW(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));  // thread messages only
  EXPECT_EQ(nullptr, msg.hwnd);
  std::vector<UINT> order;
  // Only WM_USER + 1 and + 4 are left by now. GetMessageW returns 0 for WM_QUIT, which ends the
  // loop with the exit code 3 in wParam.
  while (GetMessageW(&msg, nullptr, 0, 0)) {
    order.push_back(msg.message);
    DispatchMessageW(&msg);
  }
  EXPECT_EQ((std::vector<UINT>{WM_USER + 1, WM_USER + 4}), order);
  EXPECT_EQ((std::vector<UINT>{WM_USER + 1, WM_USER + 4}), seen);
  EXPECT_EQ(3u, msg.wParam);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(w1);
  DestroyWindow(w2);
}

TEST_F(MessageQueue, SendMessageRunsTheProcedureOnTheOwningThreadAndReturnsItsResult) {
  HWND w = NewWindow();
  DWORD me = GetCurrentThreadId();
  // Zero stands for "no answer yet", which works because the expected answer is 42. It is atomic
  // because the loop below reads it while the other thread may be writing.
  std::atomic<LRESULT> r{0};
  DWORD procThread = 0;
  std::thread t([&] {
    r = SendMessageW(w, WM_USER + 100, 21, 0);
    procThread = GetWindowThreadProcessId(w, nullptr);
  });
  // The call waits until this thread looks at its queue.
  MSG msg;
  while (r == 0) {
    // Looking at the queue is what runs the procedure for a waiting sent message, even if no
    // posted message is there to return. The 100 ms limit on the wait lets the loop read r again
    // when nothing more arrives.
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
    MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_SENDMESSAGE, 0);
  }
  t.join();
  EXPECT_EQ(42, r.load());
  // procThread is a plain variable, so it may be read only after the join.
  EXPECT_EQ(me, procThread);
  EXPECT_EQ(42, SendMessageW(w, WM_USER + 100, 21, 0));  // same thread: a direct call
  DestroyWindow(w);
}

TEST_F(MessageQueue, SendingToAThreadThatEndsGivesZeroAndItsWindowsGo) {
  HWND theirs = nullptr;
  HANDLE created = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE finish = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::thread t([&] {
    theirs = NewWindow();
    SetEvent(created);
    WaitForSingleObject(finish, INFINITE);  // never looks at its queue
  });
  WaitForSingleObject(created, INFINITE);
  LRESULT r = -1;
  // The send may start before or after the owning thread ends, and either way must give 0. r
  // starts at -1 so that the 0 has to come from the call; the procedure itself would have answered
  // 2.
  std::thread sender([&] { r = SendMessageW(theirs, WM_USER + 100, 1, 0); });
  SetEvent(finish);
  t.join();
  sender.join();
  EXPECT_EQ(0, r);
  EXPECT_FALSE(IsWindow(theirs));
  EXPECT_FALSE(PostMessageW(theirs, WM_USER, 0, 0));
  CloseHandle(created);
  CloseHandle(finish);
}

TEST_F(MessageQueue, TimersFireWithTheirIdentifiersAndCanBeReplacedOrKilled) {
  HWND w = NewWindow();
  EXPECT_EQ(7u, SetTimer(w, 7, 1, nullptr));
  UINT elapse = 0;
  ASSERT_TRUE(winplat::QueryTimer(w, 7, &elapse));
  EXPECT_EQ(10u, elapse);  // the shortest period is 10 ms
  SetTimer(w, 9, 15, nullptr);
  ASSERT_TRUE(winplat::QueryTimer(w, 9, &elapse));
  EXPECT_EQ(15u, elapse);
  SetTimer(w, 9, 20, nullptr);  // same id: restarted with the new period
  ASSERT_TRUE(winplat::QueryTimer(w, 9, &elapse));
  EXPECT_EQ(20u, elapse);

  MSG msg;
  // Timer 7 has a period of 10 ms and was set before timer 9 was restarted with 20 ms, so it is
  // due first.
  ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(WM_TIMER, msg.message);
  EXPECT_EQ(w, msg.hwnd);
  EXPECT_EQ(7u, msg.wParam);  // the earliest one
  // With timer 7 gone, the next message can only come from timer 9. A second kill finds nothing
  // and reports failure.
  EXPECT_TRUE(KillTimer(w, 7));
  EXPECT_FALSE(KillTimer(w, 7));
  ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(9u, msg.wParam);
  KillTimer(w, 9);
  // Posted messages come before due timers.
  SetTimer(w, 11, 10, nullptr);
  DWORD status = 0;
  // The high word tells what is waiting. The loop runs until the timer is due, so that the message
  // posted next competes with a timer that is ready; otherwise the order would prove nothing.
  while (!(HIWORD(status = GetQueueStatus(QS_TIMER)) & QS_TIMER))
    MsgWaitForMultipleObjectsEx(0, nullptr, 50, QS_TIMER, 0);
  PostMessageW(w, WM_USER + 7, 0, 0);
  ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(WM_USER + 7, msg.message);
  ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(WM_TIMER, msg.message);
  DestroyWindow(w);  // its timers go with it
  EXPECT_FALSE(winplat::QueryTimer(w, 11, nullptr));
}

TEST_F(MessageQueue, QueueStatusReportsWhatIsWaitingAndWhatIsNew) {
  MSG msg;
  // Leftovers in this thread's queue would spoil the zero expected next, so it is emptied first.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  EXPECT_EQ(0u, GetQueueStatus(QS_ALLINPUT));
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  // The high word holds the kinds of input waiting, the low word those that came since the last
  // check. Asking clears the second, so the same question below gets 0 there.
  DWORD s = GetQueueStatus(QS_POSTMESSAGE);
  EXPECT_EQ(QS_POSTMESSAGE, HIWORD(s));
  EXPECT_EQ(QS_POSTMESSAGE, LOWORD(s));
  s = GetQueueStatus(QS_POSTMESSAGE);
  EXPECT_EQ(QS_POSTMESSAGE, HIWORD(s));  // still waiting
  EXPECT_EQ(0u, LOWORD(s));              // but no longer new
  EXPECT_EQ(0u, HIWORD(GetQueueStatus(QS_SENDMESSAGE)));
  PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
}

TEST_F(MessageQueue, CombinedWaitReturnsForEventsAndForInput) {
  HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WAIT_TIMEOUT, MsgWaitForMultipleObjectsEx(1, &e, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE));
  DWORD me = GetCurrentThreadId();
  // Joining at once means that the message is already queued when the wait begins. The result is
  // one past the last handle index, which stands for input: with one handle, WAIT_OBJECT_0 + 1.
  std::thread([&] { PostThreadMessageW(me, WM_USER, 0, 0); }).join();
  EXPECT_EQ(WAIT_OBJECT_0 + 1, MsgWaitForMultipleObjectsEx(1, &e, 1000, QS_ALLINPUT, 0));
  // Seen once: without MWMO_INPUTAVAILABLE the same message no longer wakes the wait.
  EXPECT_EQ(WAIT_TIMEOUT, MsgWaitForMultipleObjectsEx(1, &e, 0, QS_ALLINPUT, 0));
  EXPECT_EQ(WAIT_OBJECT_0 + 1,
            MsgWaitForMultipleObjectsEx(1, &e, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE));
  std::thread([&] { SetEvent(e); }).join();
  // The old message is still queued but no longer new, so it does not end this wait; the event
  // does, with index 0.
  EXPECT_EQ(WAIT_OBJECT_0, MsgWaitForMultipleObjects(1, &e, FALSE, 1000, QS_ALLINPUT));
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
  CloseHandle(e);
}

TEST_F(MessageQueue, ClassesAndWindowData) {
  WNDCLASSEXW wc = {};
  wc.lpfnWndProc = &RecordProc;
  wc.lpszClassName = L"QUEUETESTWINDOW";
  // SetUp has registered this name in another case, so a second registration must fail.
  EXPECT_EQ(0, RegisterClassExW(&wc));  // class names ignore case
  EXPECT_EQ(ERROR_CLASS_ALREADY_EXISTS, GetLastError());
  HWND w = NewWindow();
  EXPECT_FALSE(UnregisterClassW(L"QueueTestWindow", nullptr));
  EXPECT_EQ(ERROR_CLASS_HAS_WINDOWS, GetLastError());
  SetWindowLongPtrW(w, GWLP_USERDATA, 1234);
  EXPECT_EQ(1234, GetWindowLongPtrW(w, GWLP_USERDATA));
  PostMessageW(w, WM_USER + 1, 0, 0);
  EXPECT_TRUE(DestroyWindow(w));
  EXPECT_EQ(0u, winplat::PostedMessageCount());  // its messages went with it
  // One name gives one number within the process, whatever its case, and registered messages start
  // at 0xC000, above the WM_USER range.
  EXPECT_EQ(RegisterWindowMessageW(L"TavlenQuit"), RegisterWindowMessageW(L"tavlenquit"));
  EXPECT_GE(RegisterWindowMessageW(L"TavlenQuit"), 0xC000u);
}

TEST_F(MessageQueue, ABroadcastReachesEveryWindowOfTheProcessOnItsOwnThread) {
  UINT message = RegisterWindowMessageW(L"QueueTestBroadcast");
  HWND here = NewWindow();
  std::atomic<HWND> there{nullptr};
  std::atomic<bool> got{false}, stop{false};
  std::thread other([&] {
    WNDCLASSEXW wc = {};
    // This window has its own class and procedure, so the second thread never touches the list
    // behind g_seen, which has no lock.
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      return DefWindowProcW(h, m, w, l);
    };
    wc.lpszClassName = L"QueueTestOther";
    RegisterClassExW(&wc);
    there = CreateWindowExW(0, L"QueueTestOther", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            nullptr, nullptr);
    while (!stop) {
      MSG msg;
      if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == message && msg.hwnd == there.load() && msg.wParam == 7) got = true;
      } else {
        MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, 0);
      }
    }
    // A window can be destroyed only by the thread that made it, so this happens here and not in
    // the test's main thread.
    DestroyWindow(there);
  });
  while (there.load() == nullptr) std::this_thread::yield();
  // One call queues a copy for each window, so this thread can take its own at once, without
  // waiting for the other thread.
  EXPECT_TRUE(PostMessageW(HWND_BROADCAST, message, 7, 0));
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(message, msg.message);
  EXPECT_EQ(here, msg.hwnd);
  while (!got) std::this_thread::yield();
  // The other thread is told to stop only after it has seen its copy; stopping sooner could end
  // its loop with the message unread.
  stop = true;
  other.join();
  DestroyWindow(here);
}
