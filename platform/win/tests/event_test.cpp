// Events: automatic and manual reset, waits on several at once, named events.
#include <gtest/gtest.h>

#include <thread>

#include "platform/win/clock.h"
#include "platform/win/error_codes.h"
#include "platform/win/event.h"

TEST(Event, AutomaticResetReleasesOneWaitManualStaysSignalled) {
  // The second argument chooses manual reset and the third the first state: a resets itself and
  // starts unset, m stays set until reset and starts set.
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE m = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(a, 0));
  SetEvent(a);
  SetEvent(a);  // setting twice does not count twice
  // The wait that succeeds also resets the event, so the next one times out even after two
  // SetEvent calls.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(a, 0));

  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, 0));
  // Returns at once because m is still set; if a wait had reset it, the test would hang here.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m, INFINITE));
  ResetEvent(m);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(m, 0));
  CloseHandle(a);
  CloseHandle(m);
}

TEST(Event, WaitOnSeveralReportsTheFirstSignalledAndWaitAllNeedsEvery) {
  HANDLE h[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                 CreateEventW(nullptr, TRUE, FALSE, nullptr),
                 CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, h, FALSE, 0));
  // Index 2 is set before index 1, so a result of 1 shows that the position in the array decides,
  // not the order of setting.
  SetEvent(h[2]);
  SetEvent(h[1]);
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, h, FALSE, 0));  // lowest index first
  EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, h, FALSE, 0));  // manual: still set
  ResetEvent(h[1]);
  // A wait for any one resets only the event it reports, so the signal of h[2] has outlasted the
  // two waits above.
  EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(3, h, FALSE, 0));

  // The wait before took the signal of h[2] and h[1] was reset, so nothing is set when the thread
  // starts.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, h, TRUE, 0));
  std::thread t([&] {
    SetEvent(h[0]);
    SetEvent(h[1]);
    SetEvent(h[2]);
  });
  // The wait ends only when all three are set, in whatever order that happens, and then reports
  // WAIT_OBJECT_0.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, h, TRUE, INFINITE));
  t.join();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h[0], 0));  // automatic ones were taken
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h[1], 0));
  for (HANDLE x : h) CloseHandle(x);
}

TEST(Event, WaitTimesOutAndBadHandlesFail) {
  HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  uint64_t start = winplat::MonotonicMilliseconds();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(a, 20));
  // The wait must last its 20 ms; one millisecond less is accepted for rounding.
  EXPECT_GE(winplat::MonotonicMilliseconds() - start, 19u);
  EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(nullptr, 0));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(SetEvent(INVALID_HANDLE_VALUE));
  CloseHandle(a);
}

TEST(Event, NamedEventsShareStateInTheProcessAndReportExistence) {
  char dir[] = "/tmp/evtestXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  // Must come before the first named event, so that what is kept under this folder starts empty.
  setenv("XDG_RUNTIME_DIR", dir, 1);
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, L"Global\\test-event/1");
  ASSERT_NE(nullptr, first);
  // Creating a new name sets the last error to ERROR_SUCCESS. A caller needs this to tell a new
  // event from an existing one, since both return a usable handle.
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  HANDLE second = CreateEventW(nullptr, FALSE, FALSE, L"Global\\test-event/1");
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\test-event/1");
  ASSERT_NE(nullptr, opened);
  SetEvent(opened);
  // The three handles stand for one event with automatic reset: the signal set through opened is
  // taken by the wait on first, so second finds none.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(second, 0));
  CloseHandle(first);
  CloseHandle(second);
  CloseHandle(opened);
  // The name lives only as long as a handle to it; with all three closed there is nothing to open.
  EXPECT_EQ(nullptr, OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Global\\test-event/1"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}
