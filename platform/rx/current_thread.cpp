/*
 * Runs work on the calling thread through a per-thread queue: the outermost schedule() runs its
 * work and then drains what was queued meanwhile, while nested calls just append.
 */
#include "platform/rx/current_thread.h"

#include <deque>

namespace rx {
namespace current_thread {

namespace {

struct Trampoline {
  bool busy = false;
  std::deque<std::function<void()>> queued;
};

Trampoline& Here() {
  thread_local Trampoline t;
  return t;
}

}  // namespace

bool is_busy() { return Here().busy; }

void schedule(std::function<void()> work) {
  Trampoline& t = Here();
  if (t.busy) {
    t.queued.push_back(std::move(work));
    return;
  }
  t.busy = true;
  // Also runs when work throws; otherwise the thread would stay busy and later work would be
  // queued without running.
  struct Reset {
    Trampoline& t;
    ~Reset() {
      t.busy = false;
      t.queued.clear();
    }
  } reset{t};
  work();
  while (!t.queued.empty()) {
    std::function<void()> next = std::move(t.queued.front());
    t.queued.pop_front();
    next();
  }
}

}  // namespace current_thread
}  // namespace rx
