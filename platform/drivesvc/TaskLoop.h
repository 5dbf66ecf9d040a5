#pragma once
// One thread that runs posted tasks one at a time: now ones in posting order, delayed ones when
// due on the steady clock (equal due times in posting order).  The drive service answers on
// one, and each drive SDK calls back on one, which is what makes "never inline" and "one at a
// time" hold for their callbacks.
//
//   drivesvc::TaskLoop loop("drivesvc");
//   auto id = loop.post([] { ... }, std::chrono::milliseconds(50));
//   loop.cancel(id);   // true: it had not started and will not run
//
// The destructor (and stop) lets the running task end, drops the queued ones unrun and joins
// the thread.  A task may post further tasks.  When the last owner of a loop lets go of it from
// inside one of the loop's own tasks, the thread cannot join itself: it is detached and ends
// after that task, on state it shares with the loop, so nothing it touches is gone.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace drivesvc {

class TaskLoop {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TaskLoop(std::string name);
  ~TaskLoop();
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Returns the task's id (0 when the loop has stopped: the task is dropped).
  uint64_t post(std::function<void()> task,
                std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // True when the task had not started: it will not run.
  bool cancel(uint64_t id);
  bool onLoopThread() const;
  // Waits until every task due now and posted before the call has run.  Not from the loop.
  void drain();
  void stop();

  struct State;

 private:
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace drivesvc
