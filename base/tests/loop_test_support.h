#pragma once
// Helpers shared by the loop tests: an injected wall clock and tasks that record what happens.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/MessageLoop.h"
#include "platform/win/clock.h"

namespace looptest {

inline std::atomic<int64_t>& FakeNow() {
  static std::atomic<int64_t> now{0};
  return now;
}
inline int64_t FakeWall() { return FakeNow().load(); }

// Freezes Time::Now() for the test's lifetime; Advance moves it.
struct FakeClock {
  FakeClock() {
    FakeNow() = 132000000000000000LL;  // some day in 2019, in 100 ns units since 1601
    winplat::SetWallClockSourceForTesting(&FakeWall);
  }
  ~FakeClock() { winplat::SetWallClockSourceForTesting(nullptr); }
  void Advance(int ms) { FakeNow() += static_cast<int64_t>(ms) * 10000; }
};

struct Log {
  std::mutex m;
  std::vector<std::string> events;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(m);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
};

// Records "run <name>" when run and "del <name>" when deleted without having run.
class RecordTask : public VurUrar::CTask {
 public:
  RecordTask(Log* log, std::string name) : log_(log), name_(std::move(name)) {}
  ~RecordTask() override {
    if (!ran_) log_->Add("del " + name_);
  }
  void Run() override {
    ran_ = true;
    log_->Add("run " + name_);
  }

 private:
  Log* log_;
  std::string name_;
  bool ran_ = false;
};

// Runs a function.
template <typename F>
class FnTask : public VurUrar::CTask {
 public:
  explicit FnTask(F f) : f_(std::move(f)) {}
  void Run() override { f_(); }

 private:
  F f_;
};
template <typename F>
VurUrar::CTask* MakeTask(F f) {
  return new FnTask<F>(std::move(f));
}

// A loop whose pump callbacks the test drives by hand.
class ManualLoop : public VurUrar::CMessageLoop {
 public:
  explicit ManualLoop(Type type = TYPE_DEFAULT) : CMessageLoop(type) {}
  using CMessageLoop::DoDelayedWork;
  using CMessageLoop::DoWork;
  using CMessageLoop::GetPump;
};

}  // namespace looptest
