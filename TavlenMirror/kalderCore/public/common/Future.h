// Asynchronous results of the engine: a future is the consumer's handle, a promise the
// worker's; both share one implementation. Callbacks never run under the future's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "kalderCore/public/common/Delegate.h"
#include "kalderCore/public/common/Error.h"

namespace kalder {
namespace future {

// The contract shared by both handles: R is the result type, S the type of a progress status. A
// future ends at most once, by a result or by a cancellation, and setResult, setStatus and cancel
// return false from then on. So of several racing calls to setResult and cancel, exactly one gets
// true.
template <class R, class S>
class Impl : public std::enable_shared_from_this<Impl<R, S>> {
public:
    virtual ~Impl() = default;
    virtual const R& get() = 0;
    virtual const R& result() = 0;
    virtual S status() = 0;
    // 0 timed out, 1 completed with a result, 2 cancelled, 4 woken while still running.
    virtual int32_t wait(int64_t timeoutMs) = 0;
    virtual bool isCompleted() = 0;
    virtual bool isCancelled() = 0;
    virtual bool setResult(const R& r) = 0;
    virtual bool setStatus(const S& s) = 0;
    virtual bool cancel() = 0;
    virtual void onResult(const Delegate<const R&>& d) = 0;
    virtual void onStatus(const Delegate<const S&>& d) = 0;
    virtual void onCancel(const Delegate<>& d) = 0;
};

// Completed later by a worker.
template <class R, class S>
class AsyncImpl : public Impl<R, S> {
public:
    AsyncImpl() = default;
    // The initial value only fills result_. The future still starts as running, so result() throws
    // until setResult replaces the value.
    explicit AsyncImpl(const R& initial) : result_(initial) {}

    // Blocks without a time limit until the future ends. Waiting on done_ rather than cond_ keeps
    // this thread asleep through status changes. The reference stays good as long as this object
    // lives, because result_ is not written again after completion.
    const R& get() override {
        if (!completed_) {
            std::unique_lock<std::recursive_mutex> lock(mutex_);
            while (!completed_) done_.wait(lock);
        }
        // Reached by a thread that was already blocked here as well, when cancel() wakes it.
        if (cancelled_) throw InvalidState("future had been cancelled.");
        return result_;
    }

    // The non-blocking counterpart of get(): a future that is still running throws instead of
    // waiting.
    const R& result() override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (cancelled_) throw InvalidState("future had been cancelled.");
        if (!completed_) throw InvalidState("future not completed yet.");
        return result_;
    }

    S status() override {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return status_;
    }

    // With wait(50), a status set after 20 ms returns 4, a result after 20 ms returns 1, and
    // silence for 50 ms returns 0. A timeout of 0 only polls, a negative one has no limit. There
    // is no loop around the wait, so 4 can also come from a spurious wakeup, and a caller that
    // needs the end has to call again.
    int32_t wait(int64_t timeoutMs) override {
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        if (completed_) return cancelled_ ? 2 : 1;
        if (timeoutMs == 0) return 0;
        ++waiters_;
        bool timedOut = false;
        if (timeoutMs < 0) {
            cond_.wait(lock);
        } else {
            timedOut = cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs)) ==
                       std::cv_status::timeout;
        }
        --waiters_;
        // A future may end just as the time runs out. Looking at completed_ again, with the lock
        // held once more, reports that end instead of a timeout.
        if (timedOut && !completed_) return 0;
        if (completed_) return cancelled_ ? 2 : 1;
        return 4;
    }

    bool isCompleted() override { return completed_; }
    bool isCancelled() override { return cancelled_; }

    bool setResult(const R& r) override {
        // A quick exit without the lock. The same test is repeated under it, since another thread
        // may end the future in between.
        if (completed_) return false;
        std::shared_ptr<std::list<Delegate<const R&>>> callbacks;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (completed_) return false;
            result_ = r;
            // Set after result_, because get() and onResult() read this flag without the lock and
            // then use result_ at once.
            completed_ = true;
            cond_.notify_all();
            done_.notify_all();
            // Taking the list out under the lock means each callback in it is called once, here.
            // The other two lists can no longer fire, so they are dropped along with what their
            // callbacks hold.
            callbacks.swap(resultCallbacks_);
            statusCallbacks_.reset();
            cancelCallbacks_.reset();
        }
        // Runs on the thread that set the result. Waiters were notified before this, so get() may
        // return elsewhere while callbacks are still running.
        if (callbacks)
            for (const auto& d : *callbacks) d(result_);
        return true;
    }

    bool setStatus(const S& s) override {
        if (completed_) return false;
        std::shared_ptr<const StatusList> callbacks;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (completed_) return false;
            status_ = s;
            hasStatus_ = true;
            // Only wait() reacts to a status. The count changes under the same lock, so a thread
            // about to sleep is not missed.
            if (waiters_ > 0) cond_.notify_all();
            callbacks = statusCallbacks_;
        }
        // The list is never changed in place, so this snapshot stays as it was taken.
        if (callbacks)
            for (const auto& d : *callbacks) d(s);
        return true;
    }

    // Ends the future but does not stop the worker, which learns of it through onCancel,
    // isCancelled or a false return from setResult.
    bool cancel() override {
        if (completed_) return false;
        std::shared_ptr<std::list<Delegate<>>> callbacks;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (completed_) return false;
            // Set before completed_, so that a reader without the lock that sees completion also
            // sees that it was a cancellation.
            cancelled_ = true;
            completed_ = true;
            cond_.notify_all();
            done_.notify_all();
            callbacks.swap(cancelCallbacks_);
            resultCallbacks_.reset();
            statusCallbacks_.reset();
        }
        if (callbacks)
            for (const auto& d : *callbacks) d();
        return true;
    }

    void onResult(const Delegate<const R&>& d) override {
        if (!completed_) {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            // Without this second test, a callback added just after setResult took the list would
            // never be called. When the future has ended meanwhile, control falls through and the
            // callback runs below, outside the lock.
            if (!completed_) {
                if (!resultCallbacks_)
                    resultCallbacks_ = std::make_shared<std::list<Delegate<const R&>>>();
                resultCallbacks_->push_back(d);
                return;
            }
        }
        // A late callback runs at once on the registering thread. On a cancelled future it is
        // dropped silently.
        if (!cancelled_) d(result_);
    }

    // A new listener first gets the latest status, if one was set, even when the future has
    // already ended. Registering and copying happen under one lock, so a status set concurrently
    // is either in the copy or delivered through the list.
    void onStatus(const Delegate<const S&>& d) override {
        bool has = false;
        S copy;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (!completed_) {
                // Copied, extended and swapped in, because setStatus may be walking the old list
                // without the lock.
                auto list = statusCallbacks_ ? std::make_shared<StatusList>(*statusCallbacks_)
                                             : std::make_shared<StatusList>();
                list->push_back(d);
                statusCallbacks_ = std::move(list);
            }
            has = hasStatus_;
            if (has) copy = status_;
        }
        if (has) d(copy);
    }

    void onCancel(const Delegate<>& d) override {
        if (!completed_) {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (!completed_) {
                if (!cancelCallbacks_) cancelCallbacks_ = std::make_shared<std::list<Delegate<>>>();
                cancelCallbacks_->push_back(d);
                return;
            }
        }
        if (cancelled_) d();
    }

private:
    R result_{};
    S status_{};
    std::atomic<bool> completed_{false};
    std::atomic<bool> cancelled_{false};
    // Tells a status that was really set from the default value of status_, so onStatus does not
    // report the latter.
    bool hasStatus_ = false;
    std::recursive_mutex mutex_;
    using StatusList = std::list<Delegate<const S&>>;
    int waiters_ = 0;                   // threads inside wait(), which also wake on a status
    std::condition_variable_any cond_;  // status or completion, for wait()
    std::condition_variable_any done_;  // completion only, for get()
    std::shared_ptr<std::list<Delegate<const R&>>> resultCallbacks_;
    std::shared_ptr<const StatusList> statusCallbacks_;  // replaced, never changed in place
    std::shared_ptr<std::list<Delegate<>>> cancelCallbacks_;
};

// Created already completed; used where the operation finishes in the caller's thread.
template <class R, class S>
class DirectImpl : public Impl<R, S> {
public:
    // Nothing changes after construction, so no lock is needed. Result callbacks run immediately
    // in the caller's thread, while status and cancel callbacks are ignored, as neither event can
    // occur.
    explicit DirectImpl(const R& r) : result_(r) {}
    const R& get() override { return result_; }
    const R& result() override { return result_; }
    S status() override { return S(); }
    int32_t wait(int64_t) override { return 1; }
    bool isCompleted() override { return true; }
    bool isCancelled() override { return false; }
    bool setResult(const R&) override { return false; }
    bool setStatus(const S&) override { return false; }
    bool cancel() override { return false; }
    void onResult(const Delegate<const R&>& d) override { d(result_); }
    void onStatus(const Delegate<const S&>&) override {}
    void onCancel(const Delegate<>&) override {}

private:
    R result_;
};

}  // namespace future

template <class R, class S>
class Future {
public:
    using ImplType = future::Impl<R, S>;

    // An empty handle. Apart from valid() and impl(), its methods dereference impl_, so they need
    // a handle with an implementation.
    Future() = default;
    explicit Future(std::shared_ptr<ImplType> impl) : impl_(std::move(impl)) {}

    static Future completed(const R& r) {
        return Future(std::make_shared<future::DirectImpl<R, S>>(r));
    }

    // Registers a result callback that runs only while `owner` is alive.
    template <class O, class F>
    Future& onResult(const std::shared_ptr<O>& owner, F&& fn) {
        impl_->onResult(
            Delegate<const R&>(owner, std::function<void(const R&)>(std::forward<F>(fn))));
        return *this;
    }
    template <class O, class F>
    Future& onStatus(const std::shared_ptr<O>& owner, F&& fn) {
        impl_->onStatus(
            Delegate<const S&>(owner, std::function<void(const S&)>(std::forward<F>(fn))));
        return *this;
    }
    // Untracked forms, for callers that manage lifetimes themselves.
    template <class F>
    Future& onResult(F&& fn) {
        impl_->onResult(Delegate<const R&>(std::function<void(const R&)>(std::forward<F>(fn))));
        return *this;
    }
    template <class F>
    Future& onStatus(F&& fn) {
        impl_->onStatus(Delegate<const S&>(std::function<void(const S&)>(std::forward<F>(fn))));
        return *this;
    }

    const R& get() const { return impl_->get(); }
    const R& result() const { return impl_->result(); }
    S status() const { return impl_->status(); }
    int32_t wait(int64_t timeoutMs) const { return impl_->wait(timeoutMs); }
    bool isCompleted() const { return impl_->isCompleted(); }
    bool isCancelled() const { return impl_->isCancelled(); }
    // Const because it changes the shared state, not the handle: every copy of this future and its
    // promise see the cancellation.
    bool cancel() const { return impl_->cancel(); }

    bool valid() const { return impl_ != nullptr; }
    const std::shared_ptr<ImplType>& impl() const { return impl_; }

private:
    std::shared_ptr<ImplType> impl_;
};

template <class R, class S>
class Promise {
public:
    using ImplType = future::Impl<R, S>;

    Promise() = default;
    explicit Promise(std::shared_ptr<ImplType> impl) : impl_(std::move(impl)) {}

    // A new asynchronous implementation with its promise.
    static Promise makeAsync() { return Promise(std::make_shared<future::AsyncImpl<R, S>>()); }

    // Lets the worker react to a consumer's cancel. The function runs on the cancelling thread, or
    // right here if the future is already cancelled.
    template <class F>
    Promise& onCancel(F&& fn) {
        impl_->onCancel(Delegate<>(std::function<void()>(std::forward<F>(fn))));
        return *this;
    }

    bool setResult(const R& r) const { return impl_->setResult(r); }
    bool setStatus(const S& s) const { return impl_->setStatus(s); }
    bool isCompleted() const { return impl_->isCompleted(); }
    bool isCancelled() const { return impl_->isCancelled(); }
    bool cancel() const { return impl_->cancel(); }

    // May be called repeatedly; the futures returned all share this promise's state.
    Future<R, S> future() const { return Future<R, S>(impl_); }
    const std::shared_ptr<ImplType>& impl() const { return impl_; }

private:
    std::shared_ptr<ImplType> impl_;
};

}  // namespace kalder
