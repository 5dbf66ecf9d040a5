#pragma once
// Subjects: a stream fed by hand.  get_subscriber() is the feeding side; get_observable()
// is the side to subscribe to.  Observers are called in the order they subscribed, outside
// the subject's lock, on the feeding thread.  The end (completion or error) is delivered
// once and kept: an observer that subscribes after the end receives it at once, on its own
// thread.  Items are not kept.
//
//   rx::subjects::subject<Void> done;
//   done.get_observable().subscribe(nullptr, onError, onDone);
//   done.get_subscriber().on_completed();
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/rx/observable.h"

namespace rx {
namespace subjects {

template <class T>
class subject {
 public:
  explicit subject(composite_subscription lifetime = composite_subscription())
      : state_(std::make_shared<State>()) {
    // The feeding side holds the state: an end fed after the subject object is gone still
    // reaches the observers.
    auto state = state_;
    feeder_ = std::make_shared<subscriber<T>>(
        make_subscriber<T>([state](const T& v) { Next(*state, v); },
                           [state](std::exception_ptr e) { End(*state, e, true); },
                           [state] { End(*state, nullptr, false); }, std::move(lifetime)));
  }

  subscriber<T> get_subscriber() const { return *feeder_; }

  observable<T> get_observable() const {
    auto state = state_;
    return observable<T>([state](subscriber<T> o) {
      bool ended, failed;
      std::exception_ptr error;
      {
        std::lock_guard<std::mutex> g(state->lock);
        ended = state->ended;
        failed = state->failed;
        error = state->error;
        if (!ended) state->observers.push_back(o);
      }
      if (!ended) return;
      if (failed) {
        o.on_error(error);
      } else {
        o.on_completed();
      }
    });
  }

  bool has_observers() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return !state_->observers.empty();
  }

 private:
  struct State {
    std::mutex lock;
    std::vector<subscriber<T>> observers;
    bool ended = false;
    bool failed = false;
    std::exception_ptr error;
  };

  static void Next(State& s, const T& v) {
    std::vector<subscriber<T>> now;
    {
      std::lock_guard<std::mutex> g(s.lock);
      if (s.ended) return;
      now = s.observers;
    }
    for (auto& o : now) o.on_next(v);
  }

  static void End(State& s, std::exception_ptr e, bool failed) {
    std::vector<subscriber<T>> now;
    {
      std::lock_guard<std::mutex> g(s.lock);
      if (s.ended) return;
      s.ended = true;
      s.failed = failed;
      s.error = e;
      now.swap(s.observers);
    }
    for (auto& o : now) {
      if (failed) {
        o.on_error(e);
      } else {
        o.on_completed();
      }
    }
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<subscriber<T>> feeder_;
};

}  // namespace subjects

template <class T>
class connectable_observable : public observable<T> {
 public:
  connectable_observable(observable<T> source, subjects::subject<T> hub)
      : observable<T>(hub.get_observable()), source_(std::move(source)), hub_(std::move(hub)) {}

  // Subscribes the shared source once, with the given lifetime; the source's items and end
  // reach every observer subscribed so far (and the end those that come later).
  composite_subscription connect(composite_subscription lifetime = composite_subscription()) const {
    auto feed = hub_.get_subscriber();
    return source_.subscribe(make_subscriber<T>([feed](const T& v) { feed.on_next(v); },
                                                [feed](std::exception_ptr e) { feed.on_error(e); },
                                                [feed] { feed.on_completed(); }, lifetime));
  }

 private:
  observable<T> source_;
  subjects::subject<T> hub_;
};

template <class T>
connectable_observable<T> observable<T>::publish() const {
  return connectable_observable<T>(*this, subjects::subject<T>());
}

}  // namespace rx
