// Streams: cold sources, subscribers that end once, the order of tap, concat and shared
// subscriptions, subjects that keep their end, coded errors, and delivery on the thread that
// produced an end.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/rx/rx.h"

namespace {

// An empty item type for streams where just the end matters.
struct Void {};
using Log = std::vector<std::string>;

// Logs on both sides of on_completed(), so a test can tell whether downstream work ran inside that
// call or after it. The log is held by raw pointer and must outlive the stream.
rx::observable<Void> Completing(Log* log, const std::string& name) {
  return rx::observable<>::create<Void>([log, name](rx::subscriber<Void> s) {
    log->push_back(name + " start");
    s.on_completed();
    log->push_back(name + " returned");
  });
}

rx::observable<Void> Failing(Log* log, const std::string& name, int code) {
  return rx::observable<>::create<Void>([log, name, code](rx::subscriber<Void> s) {
    log->push_back(name + " start");
    s.on_error(rx::make_coded_error(code));
  });
}

std::function<void(std::exception_ptr)> LogError(Log* log, const std::string& who) {
  return [log, who](std::exception_ptr e) { log->push_back(who + " error " + rx::what_of(e)); };
}
std::function<void()> LogDone(Log* log, const std::string& who) {
  return [log, who] { log->push_back(who + " done"); };
}

TEST(RxCreate, EverySubscriptionRunsTheBodyAgain) {
  int runs = 0;
  auto source = rx::observable<>::create<Void>([&runs](rx::subscriber<Void> s) {
    ++runs;
    s.on_completed();
  });
  // create() just stores the body; nothing runs until subscribe().
  EXPECT_EQ(0, runs);
  // Null callbacks are allowed: the subscriber tests a callback before calling it.
  source.subscribe(nullptr, nullptr, nullptr);
  source.subscribe(nullptr, nullptr, nullptr);
  EXPECT_EQ(2, runs);
}

TEST(RxCreate, AnExceptionOutOfTheBodyBecomesTheError) {
  Log log;
  // subscribe() catches what the body throws and hands it to the subscriber's on_error, so the
  // exception does not reach the caller.
  rx::observable<>::create<Void>([](rx::subscriber<Void>) {
    throw std::logic_error("sdk threw");
  }).subscribe(nullptr, LogError(&log, "o"), LogDone(&log, "o"));
  EXPECT_EQ(Log{"o error sdk threw"}, log);
}

TEST(RxSubscriber, OnlyTheFirstEndPassesAndNothingAfterUnsubscribe) {
  Log log;
  auto s = rx::make_subscriber<Void>([&log](const Void&) { log.push_back("item"); },
                                     LogError(&log, "o"), LogDone(&log, "o"));
  s.on_next(Void{});
  s.on_error(rx::make_coded_error(-7));
  // The error above has claimed the end and unsubscribed the lifetime, so this call and the two
  // after it are dropped.
  s.on_completed();
  s.on_error(rx::make_coded_error(1));
  s.on_next(Void{});
  EXPECT_EQ((Log{"item", "o error -7"}), log);
  EXPECT_FALSE(s.is_subscribed());

  Log later;
  auto t = rx::make_subscriber<Void>(nullptr, LogError(&later, "t"), LogDone(&later, "t"));
  // Unsubscribing is not an end: neither callback runs, and the completion below fails the
  // is_subscribed() check.
  t.unsubscribe();
  t.on_completed();  // a callback that arrives after the subscriber was let go
  EXPECT_TRUE(later.empty());
}

TEST(RxSubscriber, RacingEndsFromTwoThreadsDeliverOneEnd) {
  // Repeated because a single round may not make the two threads overlap.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ends{0};
    auto s = rx::make_subscriber<Void>(
        nullptr, [&ends](std::exception_ptr) { ++ends; }, [&ends] { ++ends; });
    // Both lambdas copy the subscriber, but copies share one state, so the atomic exchange on its
    // ended flag lets just one of them through.
    std::thread a([s] { s.on_completed(); });
    std::thread b([s] { s.on_error(rx::make_coded_error(3)); });
    a.join();
    b.join();
    EXPECT_EQ(1, ends.load());
  }
}

TEST(RxTap, HooksRunBeforeTheEndIsPassedOn) {
  Log log;
  Completing(&log, "job")
      .tap(nullptr, LogError(&log, "tap"), LogDone(&log, "tap"))
      .subscribe(nullptr, LogError(&log, "o"), LogDone(&log, "o"));
  Failing(&log, "bad", 1234)
      .tap(nullptr, LogError(&log, "tap"), LogDone(&log, "tap"))
      .subscribe(nullptr, LogError(&log, "o"), LogDone(&log, "o"));
  // "o done" comes before "job returned" because tap passes the end on directly, inside the job's
  // on_completed() call, without going through the scheduler.
  EXPECT_EQ((Log{"job start", "tap done", "o done", "job returned", "bad start", "tap error 1234",
                 "o error 1234"}),
            log);
}

TEST(RxConcat, EachStageStartsAfterThePreviousCompletedAndNotInsideIt) {
  Log log;
  Completing(&log, "a")
      .concat(Completing(&log, "b"))
      .concat(Completing(&log, "c"))
      .subscribe(nullptr, LogError(&log, "o"), LogDone(&log, "o"));
  // When "a" completes, the thread is already running scheduled work, so "b" is queued and starts
  // after "a returned". The last stage has no successor to schedule, so its end goes straight to
  // the observer: "o done" precedes "c returned".
  EXPECT_EQ(
      (Log{"a start", "a returned", "b start", "b returned", "c start", "o done", "c returned"}),
      log);
}

TEST(RxConcat, TheFirstErrorEndsTheChain) {
  Log log;
  Completing(&log, "a")
      .concat(Failing(&log, "b", 42))
      .concat(Completing(&log, "c"))
      .subscribe(nullptr, LogError(&log, "o"), LogDone(&log, "o"));
  // "c" does not start because concat schedules the next stage from the completion callback alone;
  // the error callback passes straight to the observer.
  EXPECT_EQ((Log{"a start", "a returned", "b start", "o error 42"}), log);
}

TEST(RxConcat, AStageEndedOnAnotherThreadStartsTheNextThere) {
  // Carries the first stage's subscriber out of its body, which returns without ending, so the
  // stage stays open after subscribe() returns.
  std::promise<rx::subscriber<Void>> held;
  auto first =
      rx::observable<>::create<Void>([&held](rx::subscriber<Void> s) { held.set_value(s); });
  std::thread::id secondOn;
  auto second = rx::observable<>::create<Void>([&secondOn](rx::subscriber<Void> s) {
    secondOn = std::this_thread::get_id();
    s.on_completed();
  });
  std::thread::id doneOn;
  first.concat(second).subscribe(nullptr, nullptr,
                                 [&doneOn] { doneOn = std::this_thread::get_id(); });
  // Does not block: subscribe() has already run the first body on this thread and filled the
  // promise.
  auto s = held.get_future().get();
  std::thread callback([s] { s.on_completed(); });
  // Read before join(), after which get_id() no longer names the thread.
  const auto callbackId = callback.get_id();
  callback.join();
  // The scheduler's state is per thread and the callback thread is not busy, so the second stage
  // runs at once inside the callback's on_completed().
  EXPECT_EQ(callbackId, secondOn);
  EXPECT_EQ(callbackId, doneOn);
}

TEST(RxFilterMap, ItemsAreSiftedAndTurnedEndsPassUnchanged) {
  rx::subjects::subject<int> numbers;
  std::vector<std::string> seen;
  bool done = false;
  numbers.get_observable()
      .filter([](const int& n) { return n % 2 == 0; })
      .map([](const int& n) { return std::to_string(n * 10); })
      .subscribe([&seen](const std::string& t) { seen.push_back(t); }, nullptr,
                 [&done] { done = true; });
  // Of 1 to 5, the filter keeps 2 and 4, and map turns them into "20" and "40". Delivery is
  // synchronous, so the results are complete when the loop ends.
  for (int i = 1; i <= 5; ++i) numbers.get_subscriber().on_next(i);
  numbers.get_subscriber().on_completed();
  EXPECT_EQ((std::vector<std::string>{"20", "40"}), seen);
  EXPECT_TRUE(done);
}

TEST(RxSubject, ObserversInSubscriptionOrderAndTheEndIsKeptForLateComers) {
  Log log;
  rx::subjects::subject<Void> done;
  done.get_observable().subscribe(nullptr, LogError(&log, "first"), LogDone(&log, "first"));
  done.get_observable().subscribe(nullptr, LogError(&log, "second"), LogDone(&log, "second"));
  done.get_subscriber().on_error(rx::make_coded_error(81));
  done.get_subscriber().on_completed();  // ignored: the subject has ended
  // Subscribing now takes the kept error 81 from the subject's state and delivers it before
  // subscribe() returns.
  done.get_observable().subscribe(nullptr, LogError(&log, "late"), LogDone(&log, "late"));
  EXPECT_EQ((Log{"first error 81", "second error 81", "late error 81"}), log);
  // The end swaps the observer list out, and the late observer was answered without being added to
  // it.
  EXPECT_FALSE(done.has_observers());

  Log completed;
  rx::subjects::subject<Void> ok;
  ok.get_subscriber().on_completed();
  ok.get_observable().subscribe(nullptr, LogError(&completed, "late"), LogDone(&completed, "late"));
  EXPECT_EQ(Log{"late done"}, completed);
}

TEST(RxSubject, AnEndFedAfterTheSubjectIsGoneStillReachesItsObservers) {
  Log log;
  // The subject is local to the lambda, so by the time the end is fed, the state captured by the
  // returned subscriber is what still holds the observer.
  rx::subscriber<Void> feed = [&log] {
    rx::subjects::subject<Void> s;
    s.get_observable().subscribe(nullptr, LogError(&log, "o"), LogDone(&log, "o"));
    return s.get_subscriber();
  }();
  feed.on_completed();
  EXPECT_EQ(Log{"o done"}, log);
}

TEST(RxPublish, TheSourceRunsOnceAtConnectForAllObserversInOrder) {
  Log log;
  int runs = 0;
  auto source = rx::observable<>::create<Void>([&](rx::subscriber<Void> s) {
    ++runs;
    log.push_back("source");
    s.on_error(rx::make_coded_error(1002));
  });
  // publish() copies the source next to a new subject and subscribes nothing, which is why runs is
  // still 0 after two observers have joined.
  auto shared = source.publish();
  shared.subscribe(nullptr, LogError(&log, "record"), LogDone(&log, "record"));
  shared.subscribe(nullptr, LogError(&log, "requester"), LogDone(&log, "requester"));
  EXPECT_EQ(0, runs);
  // The source fails inside this call, so both observers get error 1002 in the order they joined
  // before connect() returns.
  shared.connect();
  // Served from the subject's kept end, not by running the source again, so runs stays 1.
  shared.subscribe(nullptr, LogError(&log, "late"), LogDone(&log, "late"));
  EXPECT_EQ(1, runs);
  EXPECT_EQ((Log{"source", "record error 1002", "requester error 1002", "late error 1002"}), log);
}

TEST(RxErrors, CodedErrorsCarryTheCodeAndItsDecimalText) {
  auto e = rx::make_coded_error(-7);
  EXPECT_EQ("-7", rx::what_of(e));
  EXPECT_EQ(-7, rx::code_of(e, 0));
  auto plain = std::make_exception_ptr(std::runtime_error("1234"));
  EXPECT_EQ(99, rx::code_of(plain, 99));  // only the type carries a code, never the text
  // A null pointer gives the fallback before any rethrow, since rethrowing null is undefined.
  EXPECT_EQ(5, rx::code_of(nullptr, 5));
  // An int is no std::exception, so it reaches the catch-all branch.
  EXPECT_EQ("unknown error", rx::what_of(std::make_exception_ptr(42)));
}

TEST(RxSubscription, TeardownsRunOnceAndChildrenFollowTheirParent) {
  int torn = 0;
  rx::composite_subscription parent, child;
  // The child is linked while it has no teardowns; the step added to it next still runs, because
  // the parent refers to the child's shared state and not to a snapshot of its steps.
  parent.add(child);
  child.add([&torn] { ++torn; });
  parent.unsubscribe();
  // Finds the flag already cleared and returns, so torn stays at 1.
  parent.unsubscribe();
  EXPECT_FALSE(child.is_subscribed());
  EXPECT_EQ(1, torn);
  parent.add([&torn] { ++torn; });  // added after the end: runs at once
  EXPECT_EQ(2, torn);
}

}  // namespace
