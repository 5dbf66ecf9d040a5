// Time values, locks, events, the intrusive list functions and gettimeofday.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <thread>

#include "base/TimeLockEvent.h"

using namespace VurUrar;

// Pins the contracts of the base library's time, lock, event, list and clock calls on small known
// values. The time checks start from an epoch built by hand, the event and lock checks hand work
// to a second thread and join it, and the list checks link stack nodes and read their pointers
// directly. A broken lock or event can show up as a hang instead of a failed expectation, because
// some of the waits have no time limit.
TEST(Time, ConversionsAndArithmetic) {
  EXPECT_EQ(1, Time(0).IsNull());
  EXPECT_EQ(0, Time::Now().IsNull());
  const Time epoch(Time::ms_microsecondsOffset);
  EXPECT_EQ(0, static_cast<int64_t>(epoch));
  EXPECT_EQ(1, static_cast<int64_t>(epoch + 1));
  EXPECT_EQ(1, (epoch + 1).ToUtcTime());
  EXPECT_EQ(0, Time(Time::ms_microsecondsOffset + 999).ToUtcTime());  // truncated

  Time t = Time::Now();
  EXPECT_EQ(1500, (t + 1500) - t);
  EXPECT_EQ(-1500, (t - 1500) - t);
  Time u = t;
  u += 20;
  u -= 5;
  EXPECT_EQ(15, u - t);
  EXPECT_EQ(1, t < u);
  EXPECT_EQ(1, u >= t);
  EXPECT_EQ(0, t == u);

  // The difference is 3000000000 ms, above INT_MAX (2147483647), so the int result is clamped
  // instead of wrapping to a negative number.
  Time far(Time::ms_microsecondsOffset + 3000000000LL * 1000);
  EXPECT_EQ(INT_MAX, far - epoch);

  FILETIME ft = Time(123456789).ToFileTime();
  Time back;
  back.FromFileTime(ft);
  EXPECT_EQ(123456789, back.ToInternalValue());
  Time fromUtc;
  fromUtc.FromUtcTime(1000);
  EXPECT_EQ(1000, fromUtc.ToUtcTime());

  // Now agrees with the C library's clock.
  int64_t nowMs = Time::Now().ToUtcTime();
  int64_t cMs = static_cast<int64_t>(std::time(nullptr)) * 1000;
  // time() gives whole seconds, so nowMs may lead by up to 999 ms even when both clocks agree; the
  // bound leaves room for that.
  EXPECT_LT(std::llabs(nowMs - cMs), 2000);
}

TEST(Lock, IsRecursiveAndExcludesOtherThreads) {
  CLock lock;
  // A plain int, so the final 20001 (1 + 10000 + 10000) depends on the lock alone. Both guards
  // above the thread must release their level, or the thread would block and join would not
  // return.
  int counter = 0;
  {
    CAutoLock a(lock);
    CAutoLock b(lock);  // the holder may enter again
    ++counter;
  }
  std::thread t([&] {
    for (int i = 0; i < 10000; ++i) {
      CAutoLock g(lock);
      ++counter;
    }
  });
  for (int i = 0; i < 10000; ++i) {
    lock.Lock();
    ++counter;
    lock.Unlock();
  }
  t.join();
  EXPECT_EQ(20001, counter);
}

TEST(WaitableEvent, AutomaticAndManualReset) {
  CWaitableEvent autoEvent(0, 1);
  EXPECT_EQ(1, autoEvent.TimedWait(0));  // signalled: taken and reset
  EXPECT_EQ(0, autoEvent.TimedWait(0));

  CWaitableEvent manual(1, 0);
  EXPECT_EQ(0, manual.TimedWait(1));
  manual.Signal();
  EXPECT_EQ(1, manual.TimedWait(0));
  EXPECT_EQ(1, manual.Wait());  // stays signalled
  manual.Reset();
  EXPECT_EQ(0, manual.TimedWait(0));

  CWaitableEvent shared;
  // The second TimedWait left autoEvent unsignalled, so the Wait below can return only through the
  // Signal sent by way of shared.
  shared = autoEvent;  // both name one event now
  EXPECT_EQ(autoEvent.GetHandle(), shared.GetHandle());
  std::thread t([&] { shared.Signal(); });
  EXPECT_EQ(1, autoEvent.Wait());
  t.join();
}

TEST(ListEntry, InsertRemoveAndEmptyCases) {
  LIST_ENTRY head, a, b, c;
  ListEntry::InitializeListHead(&head);
  EXPECT_EQ(1, ListEntry::IsListEmpty(&head));
  EXPECT_EQ(1, ListEntry::IsListEmpty(nullptr));
  EXPECT_EQ(&head, ListEntry::RemoveHeadList(&head));  // empty: the head itself, unchanged
  EXPECT_EQ(&head, head.Flink);
  EXPECT_EQ(&head, head.Blink);
  EXPECT_EQ(nullptr, ListEntry::RemoveTailList(nullptr));

  ListEntry::InsertTailList(&head, &b);
  ListEntry::InsertHeadList(&head, &a);
  ListEntry::InsertTailList(&head, &c);
  ListEntry::InsertTailList(&head, nullptr);  // ignored
  EXPECT_EQ(&a, head.Flink);
  EXPECT_EQ(&b, a.Flink);
  EXPECT_EQ(&c, b.Flink);
  EXPECT_EQ(&head, c.Flink);
  EXPECT_EQ(&c, head.Blink);

  // Returns 1 when the list is empty afterwards; here a and c remain, so 0. The removed entry is
  // linked to itself, which makes a second removal harmless.
  EXPECT_EQ(0, ListEntry::RemoveEntryList(&b));
  EXPECT_EQ(&b, b.Flink);
  EXPECT_EQ(1, ListEntry::RemoveEntryList(&b));  // already alone: nothing changes
  EXPECT_EQ(&c, ListEntry::RemoveTailList(&head));
  EXPECT_EQ(&c, c.Flink);
  EXPECT_EQ(1, ListEntry::RemoveEntryList(&a));  // the only entry: the list is empty after
  EXPECT_EQ(1, ListEntry::IsListEmpty(&head));
  EXPECT_EQ(1, ListEntry::RemoveEntryList(nullptr));
}

TEST(GetTimeOfDay, GivesTheWallClockToTheMillisecond) {
  struct timeval tv;
  EXPECT_EQ(0, VurUrar::gettimeofday(&tv, nullptr));
  EXPECT_EQ(0, tv.tv_usec % 1000);
  // A difference of one is allowed because the second may turn between the two clock reads.
  EXPECT_LT(
      std::llabs(static_cast<long long>(tv.tv_sec) - static_cast<long long>(std::time(nullptr))),
      2);
}
