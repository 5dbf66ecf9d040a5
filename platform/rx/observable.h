#pragma once
// Completion-only reactive streams for asynchronous jobs: cold observables made with create,
// subscribers that end once, the operators tap, filter, map and concat, publish and connect,
// and subjects (subject.h).  No operator changes threads: a subscription runs on the calling
// thread and every item or end is delivered on the thread that produced it.
//
//   auto job = rx::observable<>::create<Void>([](rx::subscriber<Void> s) {
//     sdk.request([s](int code) mutable {
//       if (code) s.on_error(rx::make_coded_error(code)); else s.on_completed();
//     });
//   });
//   job.tap(nullptr, [](std::exception_ptr) { log(); }, [] { log(); })
//      .subscribe(nullptr, onError, onDone);
//
// A subscriber forwards at most one end (completion or error) and nothing after it, nor
// anything once its lifetime is unsubscribed; ending unsubscribes the lifetime.  An exception
// thrown by a create body is delivered as the subscriber's error.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/rx/current_thread.h"
#include "platform/rx/errors.h"
#include "platform/rx/subscription.h"

namespace rx {

template <class T>
struct observer {
  std::function<void(const T&)> on_next;
  std::function<void(std::exception_ptr)> on_error;
  std::function<void()> on_completed;
};

template <class T>
class subscriber {
 public:
  explicit subscriber(observer<T> o, composite_subscription lifetime = composite_subscription())
      : state_(std::make_shared<State>(std::move(o), std::move(lifetime))) {}

  void on_next(const T& value) const {
    if (!is_subscribed() || state_->ended.load()) return;
    std::function<void(const T&)> next;
    {
      std::lock_guard<std::mutex> g(state_->lock);
      next = state_->obs.on_next;
    }
    if (next) next(value);
  }
  void on_error(std::exception_ptr error) const {
    if (!claim_end()) return;
    observer<T> obs = release();
    if (obs.on_error) obs.on_error(error);
    state_->lifetime.unsubscribe();
  }
  void on_completed() const {
    if (!claim_end()) return;
    observer<T> obs = release();
    if (obs.on_completed) obs.on_completed();
    state_->lifetime.unsubscribe();
  }
  bool is_subscribed() const { return state_->lifetime.is_subscribed(); }
  const composite_subscription& get_subscription() const { return state_->lifetime; }
  void unsubscribe() const { state_->lifetime.unsubscribe(); }

 private:
  struct State {
    State(observer<T> o, composite_subscription l) : obs(std::move(o)), lifetime(std::move(l)) {}
    std::mutex lock;  // guards obs against the release at the end
    observer<T> obs;
    composite_subscription lifetime;
    std::atomic<bool> ended{false};
  };
  // Only the first end of a subscribed subscriber passes, whatever threads race for it.
  bool claim_end() const { return is_subscribed() && !state_->ended.exchange(true); }
  // After its end a subscriber lets go of its observer, so that nothing the observer holds
  // (often the job that holds this subscriber) stays alive through it.
  observer<T> release() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return std::move(state_->obs);
  }

  std::shared_ptr<State> state_;
};

template <class T>
subscriber<T> make_subscriber(std::function<void(const T&)> next,
                              std::function<void(std::exception_ptr)> error,
                              std::function<void()> completed,
                              composite_subscription lifetime = composite_subscription()) {
  return subscriber<T>(observer<T>{std::move(next), std::move(error), std::move(completed)},
                       std::move(lifetime));
}

template <class T>
class connectable_observable;

template <class T = void>
class observable;

// Sources.
template <>
class observable<void> {
 public:
  template <class T, class F>
  static observable<T> create(F body);
  template <class T>
  static observable<T> error(std::exception_ptr e);
  template <class T>
  static observable<T> empty();
};

template <class T>
class observable {
 public:
  using OnSubscribe = std::function<void(subscriber<T>)>;

  explicit observable(OnSubscribe on_subscribe)
      : on_subscribe_(std::make_shared<OnSubscribe>(std::move(on_subscribe))) {}

  // Runs the source's body for this subscriber, now, on this thread.
  composite_subscription subscribe(const subscriber<T>& s) const {
    try {
      (*on_subscribe_)(s);
    } catch (...) {
      s.on_error(std::current_exception());
    }
    return s.get_subscription();
  }
  composite_subscription subscribe(std::function<void(const T&)> next,
                                   std::function<void(std::exception_ptr)> error,
                                   std::function<void()> completed) const {
    return subscribe(make_subscriber<T>(std::move(next), std::move(error), std::move(completed)));
  }

  // The type-erased form; every observable here already is one.
  observable<T> as_dynamic() const { return *this; }

  // Calls the hooks first, then passes the item or end on unchanged.
  observable<T> tap(std::function<void(const T&)> next,
                    std::function<void(std::exception_ptr)> error,
                    std::function<void()> completed) const {
    auto source = *this;
    auto hooks = std::make_shared<observer<T>>(
        observer<T>{std::move(next), std::move(error), std::move(completed)});
    return observable<T>([source, hooks](subscriber<T> out) {
      source.subscribe(upstream(
          out,
          [out, hooks](const T& v) {
            if (hooks->on_next) hooks->on_next(v);
            out.on_next(v);
          },
          [out, hooks](std::exception_ptr e) {
            if (hooks->on_error) hooks->on_error(e);
            out.on_error(e);
          },
          [out, hooks] {
            if (hooks->on_completed) hooks->on_completed();
            out.on_completed();
          }));
    });
  }

  observable<T> filter(std::function<bool(const T&)> keep) const {
    auto source = *this;
    return observable<T>([source, keep](subscriber<T> out) {
      source.subscribe(upstream(
          out,
          [out, keep](const T& v) {
            if (keep(v)) out.on_next(v);
          },
          [out](std::exception_ptr e) { out.on_error(e); }, [out] { out.on_completed(); }));
    });
  }

  template <class F, class U = std::invoke_result_t<F, const T&>>
  observable<U> map(F f) const {
    auto source = *this;
    return observable<U>([source, f](subscriber<U> out) {
      source.subscribe(upstream_of<U>(
          out, [out, f](const T& v) { out.on_next(f(v)); },
          [out](std::exception_ptr e) { out.on_error(e); }, [out] { out.on_completed(); }));
    });
  }

  // This stream, then the next once this one has completed; an error ends the whole chain
  // and the next is never subscribed.  The next subscription goes through the current-thread
  // scheduler, so a stream that ends inside its subscription does not nest the next one.
  observable<T> concat(const observable<T>& next) const {
    auto first = *this;
    return observable<T>([first, next](subscriber<T> out) {
      current_thread::schedule([first, next, out] {
        first.subscribe(upstream(
            out, [out](const T& v) { out.on_next(v); },
            [out](std::exception_ptr e) { out.on_error(e); },
            [next, out] {
              current_thread::schedule([next, out] {
                if (!out.is_subscribed()) return;
                next.subscribe(upstream(
                    out, [out](const T& v) { out.on_next(v); },
                    [out](std::exception_ptr e) { out.on_error(e); },
                    [out] { out.on_completed(); }));
              });
            }));
      });
    });
  }

  // One subscription of this stream shared by every observer of the result, started by
  // connect().  Observers receive items and the end in the order they subscribed; an
  // observer that comes after the end receives the end.
  connectable_observable<T> publish() const;

  // A subscriber for an inner subscription that feeds `out`: its own lifetime, ended when
  // `out`'s lifetime is.
  template <class S>
  static subscriber<T> upstream_of(const subscriber<S>& out, std::function<void(const T&)> next,
                                   std::function<void(std::exception_ptr)> error,
                                   std::function<void()> completed) {
    composite_subscription inner;
    out.get_subscription().add(inner);
    return make_subscriber<T>(std::move(next), std::move(error), std::move(completed), inner);
  }
  static subscriber<T> upstream(const subscriber<T>& out, std::function<void(const T&)> next,
                                std::function<void(std::exception_ptr)> error,
                                std::function<void()> completed) {
    return upstream_of<T>(out, std::move(next), std::move(error), std::move(completed));
  }

 private:
  std::shared_ptr<OnSubscribe> on_subscribe_;
};

template <class T, class F>
observable<T> observable<void>::create(F body) {
  return observable<T>(typename observable<T>::OnSubscribe(std::move(body)));
}

template <class T>
observable<T> observable<void>::error(std::exception_ptr e) {
  return observable<T>([e](subscriber<T> s) { s.on_error(e); });
}

template <class T>
observable<T> observable<void>::empty() {
  return observable<T>([](subscriber<T> s) { s.on_completed(); });
}

}  // namespace rx

#include "platform/rx/subject.h"
