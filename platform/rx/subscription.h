#pragma once
// The lifetime of a subscription: a flag and the teardown steps that run, once, when it is
// unsubscribed.  Copies share one state; a default-made subscription is a fresh one.
//
//   rx::composite_subscription lifetime;
//   lifetime.add([] { stopWork(); });
//   lifetime.unsubscribe();   // runs stopWork() once; later adds run at once
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rx {

class composite_subscription {
 public:
  composite_subscription();

  bool is_subscribed() const;
  // Runs the teardown steps, outside the lock, in the order they were added; later calls
  // do nothing.
  void unsubscribe() const;
  // Adds a teardown step; on an unsubscribed lifetime the step runs at once.
  void add(std::function<void()> teardown) const;
  // Unsubscribing this lifetime also unsubscribes the child.
  void add(const composite_subscription& child) const;

  bool operator==(const composite_subscription& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::mutex lock;
    bool subscribed = true;
    std::vector<std::function<void()>> teardowns;
  };
  std::shared_ptr<State> state_;
};

}  // namespace rx
