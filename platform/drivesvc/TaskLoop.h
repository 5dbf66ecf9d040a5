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
// the thread.  A task may post further tasks; it must not stop or destroy its own loop.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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

 private:
  void run();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> queue_;
  std::map<uint64_t, Clock::time_point> dueOf_;
  uint64_t nextId_ = 1;
  uint64_t running_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace drivesvc
