// The completion pump: filtered waits keep other handlers' completions for later, records given
// up by their owners are freed, failed operations reach their handler.
#include <gtest/gtest.h>

#include <thread>

#include "base/MessageLoop.h"
#include "loop_test_support.h"
#include "platform/win/completion_queue.h"
#include "platform/win/error_codes.h"

using namespace looptest;
using VurUrar::CMessageLoop;
using VurUrar::CMessageLoopIO;
using VurUrar::CMessagePumpIO;
using VurUrar::IOOverlapped;

// Drives the IO message loop's pump with completions the tests queue by hand, so order, byte
// counts and errors are known in advance. Each test registers device handles with handlers,
// completes records on those handles, then pumps through WaitForIOCompletion or Run. Handlers
// write what they receive to a shared Log, which the tests compare and empty with Take. A record
// with a handler stays the test's to delete after delivery; one without a handler is deleted by
// the pump.
typedef std::vector<std::string> Events;

namespace {

class Handler : public CMessagePumpIO::IOHandler {
 public:
  Handler(Log* log, std::string name, bool quitAfter = false)
      : log_(log), name_(std::move(name)), quitAfter_(quitAfter) {}
  void OnIOCompletion(IOOverlapped* context, DWORD bytes, DWORD error) override {
    log_->Add(name_ + ":" + std::to_string(context->overlapped.Offset) + ":" +
              std::to_string(bytes) + ":" + std::to_string(error));
    // Quits only when the count lands exactly on zero. A completion that arrives while remaining
    // is still 0 takes it to -1 and does not quit, so a test sets the count just before Run.
    if (quitAfter_ && --remaining == 0) CMessageLoop::Current()->Quit();
  }
  int remaining = 0;

 private:
  Log* log_;
  std::string name_;
  bool quitAfter_;
};

struct Device {
  HANDLE handle = winplat::CreateIoDevice();
  ~Device() { CloseHandle(handle); }
};

// Offset serves here as a tag that identifies the record in the log, not as a file position.
IOOverlapped* Op(CMessagePumpIO::IOHandler* handler, DWORD tag) {
  IOOverlapped* op = new IOOverlapped();
  op->handler = handler;
  op->overlapped.Offset = tag;
  return op;
}

}  // namespace

TEST(PumpIO, FilteredWaitKeepsOtherCompletionsAndHandsThemOutLaterInArrivalOrder) {
  Log log;
  Handler h1(&log, "h1"), h2(&log, "h2", true);
  // Declared before the loop, so the handles are closed only after the loop has been destroyed.
  Device d1, d2;
  CMessageLoopIO loop;
  loop.RegisterIOHandler(d1.handle, &h1);
  loop.RegisterIOHandler(d2.handle, &h2);
  IOOverlapped* a = Op(&h2, 1);
  IOOverlapped* b = Op(&h1, 2);
  IOOverlapped* c = Op(&h2, 3);
  IOOverlapped* e = Op(&h2, 4);
  winplat::CompleteOverlapped(d2.handle, 10, &a->overlapped, 0);
  winplat::CompleteOverlapped(d1.handle, 20, &b->overlapped, 0);
  winplat::CompleteOverlapped(d2.handle, 30, &c->overlapped, 0);

  // h1 waits for its own operation: h2's first completion is set aside on the way.
  while (log.events.empty()) ASSERT_EQ(1, loop.WaitForIOCompletion(1000, &h1));
  EXPECT_EQ(Events{"h1:2:20:0"}, log.Take());

  // A later wait with h2's filter takes the kept one first.
  ASSERT_EQ(1, loop.WaitForIOCompletion(0, &h2));
  EXPECT_EQ(Events{"h2:1:10:0"}, log.Take());

  // The rest arrive through Run, in arrival order.
  winplat::CompleteOverlapped(d2.handle, 40, &e->overlapped, 0);
  // Two completions for h2 are still due, tags 3 and 4; the second brings the count to 0 and ends
  // Run.
  h2.remaining = 2;
  loop.Run();
  EXPECT_EQ((Events{"h2:3:30:0", "h2:4:40:0"}), log.Take());
  delete a;
  delete b;
  delete c;
  delete e;
}

TEST(PumpIO, DeferredCompletionsComeOutOfAnUnfilteredWaitFirst) {
  Log log;
  Handler h1(&log, "h1"), h2(&log, "h2");
  Device d1, d2;
  CMessageLoopIO loop;
  loop.RegisterIOHandler(d1.handle, &h1);
  loop.RegisterIOHandler(d2.handle, &h2);
  IOOverlapped* a = Op(&h2, 1);
  IOOverlapped* b = Op(&h2, 2);
  IOOverlapped* c = Op(&h1, 3);
  winplat::CompleteOverlapped(d2.handle, 1, &a->overlapped, 0);
  winplat::CompleteOverlapped(d2.handle, 2, &b->overlapped, 0);
  winplat::CompleteOverlapped(d1.handle, 3, &c->overlapped, 0);
  for (int i = 0; i < 3; ++i) loop.WaitForIOCompletion(0, &h1);  // defers a and b, handles c
  EXPECT_EQ(Events{"h1:3:3:0"}, log.Take());
  EXPECT_EQ(1, loop.WaitForIOCompletion(0, nullptr));
  EXPECT_EQ(1, loop.WaitForIOCompletion(0, nullptr));
  EXPECT_EQ((Events{"h2:1:1:0", "h2:2:2:0"}), log.Take());
  // Nothing is left, kept or queued, so no completion is handed out twice.
  EXPECT_EQ(0, loop.WaitForIOCompletion(0, nullptr));
  delete a;
  delete b;
  delete c;
}

TEST(PumpIO, RecordWithoutHandlerIsFreedAndReportedToNobody) {
  Log log;
  Handler h1(&log, "h1");
  Device d1;
  CMessageLoopIO loop;
  loop.RegisterIOHandler(d1.handle, &h1);
  IOOverlapped* given_up = Op(&h1, 9);
  // Must be cleared before the completion is pumped, since the handler field decides who gets the
  // record.
  given_up->handler = nullptr;  // the owner gave up the operation while it was in flight
  winplat::CompleteOverlapped(d1.handle, 5, &given_up->overlapped, 0);
  // The wait still answers 1 although no handler was called. Deleting the record here as well
  // would free it twice.
  EXPECT_EQ(1, loop.WaitForIOCompletion(0, nullptr));  // the pump deletes the record (ASan checks)
  EXPECT_TRUE(log.Take().empty());
}

TEST(PumpIO, FailedOperationReachesItsHandlerWithNoBytesAndTheError) {
  Log log;
  Handler h1(&log, "h1");
  Device d1;
  CMessageLoopIO loop;
  loop.RegisterIOHandler(d1.handle, &h1);
  IOOverlapped* op = Op(&h1, 1);
  winplat::CompleteOverlapped(d1.handle, 77, &op->overlapped, ERROR_BROKEN_PIPE);
  EXPECT_EQ(1, loop.WaitForIOCompletion(0, nullptr));
  // The 77 bytes given with the failure arrive as 0; 109 is ERROR_BROKEN_PIPE.
  EXPECT_EQ(Events{"h1:1:0:109"}, log.Take());
  delete op;
}

TEST(PumpIO, PostedTaskWakesAWaitingPumpFromAnotherThread) {
  Log log;
  std::atomic<CMessageLoop*> loopPtr{nullptr};
  VurUrar::CWaitableEvent ready;
  std::thread t([&] {
    CMessageLoopIO loop;
    // Stored before the signal, so the main thread reads a non-null pointer once its wait returns.
    loopPtr = &loop;
    ready.Signal();
    loop.Run();
    EXPECT_EQ(&loop, CMessageLoopIO::Current());
  });
  ready.Wait();
  loopPtr.load()->PostTask(new RecordTask(&log, "from main"), 0);
  // Posted last: once it runs, Run returns and the loop on the worker's stack goes away, so
  // loopPtr must not be used afterwards.
  loopPtr.load()->PostTask(new CMessageLoop::QuitTask, 0);
  t.join();
  EXPECT_EQ(Events{"run from main"}, log.Take());
}
