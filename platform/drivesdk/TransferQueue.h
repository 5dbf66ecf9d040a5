#pragma once
// The task table and worker threads shared by the upload and download SDKs.  Internal.
//
// A task is created (it has an id, nothing runs), started (queued for a worker), runs on one
// worker and ends exactly once: claimEnd() decides between the worker's finish and a stop.  A
// task stopped before it runs ends with its cancel notification, posted to the queue's own
// notifier thread, never inline inside stopTask.  Held-back (delayed) tasks run after every
// task not held back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/drivesvc/TaskLoop.h"

namespace drivesdk {

class TransferQueue {
 public:
  struct Task {
    std::string id;
    std::atomic<bool> stopRequested{false};
    // The work, on a worker thread.  It ends the task through claimEnd before it notifies.
    std::function<void(Task&)> run;
    // The cancel notification of a task stopped before it ran.
    std::function<void()> cancelled;
  };

  TransferQueue(std::string name, size_t workers);
  ~TransferQueue();

  // Registers a task under a new id ("<prefix>-<pid>-<n>") and returns the id.
  std::string add(const std::string& prefix, std::shared_ptr<Task> task);
  void start(const std::string& id);
  // Runs a created task that was never started on the calling thread, as a worker would, and
  // returns once it has ended (its notifications come on this thread before that).  False when
  // the task is not waiting to start: unknown, stopped, started or ended (a shutdown stops it).
  // shutdown waits for a task running here as for a worker's (unless called from inside it).
  bool runHere(const std::string& id);
  void stop(const std::string& id);
  void delay(const std::set<std::string>& ids);
  // True exactly once per task: the caller may send the task's end notification.
  bool claimEnd(Task& task);
  // Stops every task (each not yet running ends with its cancel notification), waits for the
  // running ones to end and joins the workers.  Later starts run on new workers.
  void shutdown();

 private:
  enum class State { Created, Queued, Running, Ended };
  struct Entry {
    std::shared_ptr<Task> task;
    State state = State::Created;
    bool delayed = false;
    uint64_t order = 0;
  };
  using Entries = std::map<std::string, Entry>;
  void work();
  void ensureWorkers();  // mutex_ held
  std::shared_ptr<Task> next(std::unique_lock<std::mutex>& lock);
  // The queued tasks by start order, those not held back apart from the held-back ones, so that
  // a worker takes the next one without going over the whole table.  mutex_ held.
  std::map<uint64_t, Entries::iterator>& waitingOf(const Entry& e) {
    return e.delayed ? waitingDelayed_ : waiting_;
  }

  std::string name_;
  size_t workerCount_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Entries entries_;
  std::map<uint64_t, Entries::iterator> waiting_;
  std::map<uint64_t, Entries::iterator> waitingDelayed_;
  uint64_t nextOrder_ = 1;
  uint64_t nextId_ = 1;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  // The threads running a task through runHere, and their end.
  std::vector<std::thread::id> hereThreads_;
  std::condition_variable hereEnded_;
  drivesvc::TaskLoop notifier_;
};

// A transfer buffer whose bytes are not cleared first: every byte is written (by a read) before
// it is used, and clearing megabytes per file showed in the profile.
class Buffer {
 public:
  explicit Buffer(size_t size) : bytes_(size ? new char[size] : nullptr), size_(size) {}
  char* data() { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

// Waits for a service callback, giving up at the timeout or when *stop (if given) is set.
template <class T>
bool awaitReady(std::future<T>& f, std::chrono::milliseconds timeout,
                const std::atomic<bool>* stop) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (f.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return true;
    if (stop && *stop) return false;
  }
  return false;
}

}  // namespace drivesdk
