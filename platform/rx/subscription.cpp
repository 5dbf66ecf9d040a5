/*
 * Keeps a flag and a list of teardown steps under one mutex. Unsubscribing flips the flag and
 * takes the list in one locked step, so a step added concurrently either lands in that list or
 * runs at once in add().
 */
#include "platform/rx/subscription.h"

namespace rx {

composite_subscription::composite_subscription() : state_(std::make_shared<State>()) {}

bool composite_subscription::is_subscribed() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->subscribed;
}

void composite_subscription::unsubscribe() const {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    if (!state_->subscribed) return;
    state_->subscribed = false;
    steps.swap(state_->teardowns);
  }
  // Runs unlocked, so a step may call back into this lifetime without deadlocking on the mutex.
  for (auto& step : steps) step();
}

void composite_subscription::add(std::function<void()> teardown) const {
  {
    std::lock_guard<std::mutex> g(state_->lock);
    if (state_->subscribed) {
      state_->teardowns.push_back(std::move(teardown));
      return;
    }
  }
  teardown();
}

void composite_subscription::add(const composite_subscription& child) const {
  if (child == *this) return;
  // A weak hold: a parent that lives long must not keep every ended child's state alive.
  std::weak_ptr<State> weak = child.state_;
  add([weak] {
    if (auto s = weak.lock()) {
      composite_subscription c;
      c.state_ = std::move(s);
      c.unsubscribe();
    }
  });
}

}  // namespace rx
