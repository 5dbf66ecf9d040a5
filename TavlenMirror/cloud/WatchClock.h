#pragma once
// The clock of the cloud change watcher's pauses.  A pause waits on the watcher's own condition
// variable, so that stopping the watcher wakes it at once; the clock only says what time it is
// and how to wait until a moment.  SteadyWatchClock is the real one; ManualWatchClock is moved
// by hand (tests), and wakes its sleepers when it passes their moment.
//
//   std::unique_lock<std::mutex> lock(mutex);
//   const int64_t until = clock->nowMs() + 10000;
//   while (!stopping && clock->waitUntil(lock, wake, until)) {}   // false once the moment came
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

class WatchClock {
 public:
  virtual ~WatchClock() = default;
  virtual int64_t nowMs() = 0;
  // With `lock` held: false at once when `until` has come; else waits on `wake` until it is
  // notified or the moment may have come, and answers true (the caller checks again).
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         int64_t until) = 0;
};

class SteadyWatchClock : public WatchClock {
 public:
  int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 int64_t until) override {
    const int64_t now = nowMs();
    if (now >= until) return false;
    wake.wait_for(lock, std::chrono::milliseconds(until - now));
    return true;
  }
};

class ManualWatchClock : public WatchClock {
 public:
  int64_t nowMs() override {
    std::lock_guard<std::mutex> g(mutex_);
    return now_;
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 int64_t until) override {
    {
      // Reading the time and joining the sleepers is one step, so an advance cannot fall between.
      std::lock_guard<std::mutex> g(mutex_);
      if (now_ >= until) return false;
      sleepers_[&wake] = Sleeper{lock.mutex(), until};
      changed_.notify_all();
    }
    wake.wait(lock);
    std::lock_guard<std::mutex> g(mutex_);
    sleepers_.erase(&wake);
    return true;
  }
  // Moves the time on and wakes every sleeper (under its own mutex, so none misses it).
  void advance(int64_t ms) {
    std::map<std::condition_variable*, Sleeper> woken;
    {
      std::lock_guard<std::mutex> g(mutex_);
      now_ += ms;
      woken = sleepers_;
    }
    for (auto& s : woken) {
      std::lock_guard<std::mutex> g(*s.second.mutex);
      s.first->notify_all();
    }
  }
  // Waits (up to `bound`) until someone sleeps until `until`; true when so.
  bool waitForSleeperUntil(int64_t until, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, bound, [&] {
      for (const auto& s : sleepers_)
        if (s.second.until == until) return true;
      return false;
    });
  }

 private:
  struct Sleeper {
    std::mutex* mutex = nullptr;
    int64_t until = 0;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t now_ = 0;
  std::map<std::condition_variable*, Sleeper> sleepers_;
};
