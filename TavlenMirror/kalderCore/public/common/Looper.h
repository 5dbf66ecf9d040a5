// Message loops of the engine: a looper per thread holding messages ordered by due time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

#include "kalderCore/public/common/Delegate.h"

namespace kalder {

// Wall-clock milliseconds since 1970-01-01 UTC.
int64_t currentTimeMillis();
// Milliseconds of a clock that never goes back (for intervals, not dates).
int64_t steadyTimeMillis();
// Joins the thread; false without waiting when it is the calling thread or not joinable.
bool joinThread(std::thread& thread);

class Message {
public:
    Message() = default;
    Message(int64_t what, int64_t arg1 = 0, int64_t arg2 = 0, void* obj = nullptr,
            std::shared_ptr<void> data = nullptr)
        : what(what), arg1(arg1), arg2(arg2), obj(obj), data(std::move(data)) {}
    virtual ~Message();

    int64_t what = 0;
    int64_t arg1 = 0;
    int64_t arg2 = 0;
    void* obj = nullptr;
    std::shared_ptr<void> data;
};

class Looper;
using MessageCallback = std::function<void(const Message&)>;
using MessageCallbackHolder = delegate::Holder<MessageCallback>;

struct HandlerData {
    HandlerData(Looper* looper, const std::shared_ptr<MessageCallbackHolder>& callback);
    Looper* looper;
    // A looper owned by shared pointers (every thread's looper is) is tracked, so that a
    // handler whose looper has gone with its thread refuses posts instead of using it.
    std::weak_ptr<Looper> tracked;
    bool isTracked;
    std::shared_ptr<MessageCallbackHolder> callback;
};

class Looper : public std::enable_shared_from_this<Looper> {
public:
    struct MsgHolder : Message {
        MsgHolder(const Message& m, int64_t when, std::shared_ptr<HandlerData> target)
            : Message(m), when(when), target(std::move(target)) {}
        ~MsgHolder() override;
        int64_t when;
        std::shared_ptr<HandlerData> target;
    };
    using Clock = std::function<int64_t()>;

    Looper();
    ~Looper();
    Looper(const Looper&) = delete;
    Looper& operator=(const Looper&) = delete;

    // The calling thread's looper, created on first use and destroyed when the thread ends.
    static Looper* current();

    // Delivers messages on the calling thread until the looper quits. An exception that
    // escapes a callback is logged and the loop goes on.
    void loop();
    // The next due message; empty once quitting. Blocks while nothing is due.
    std::shared_ptr<MsgHolder> next();
    // Inserts by due time (after messages due at the same time); false once quitting. A thread
    // waiting in next() is woken only when the message is due before the time it sleeps until
    // (one thread; every waiter when several wait on one looper).
    bool enqueueMessage(const std::shared_ptr<MsgHolder>& msg);
    // The same with the due time set to `delayMs` (0 or more) from now.
    bool enqueueDelayed(const std::shared_ptr<MsgHolder>& msg, int64_t delayMs);
    // Posts `message` for `target` due `delayMs` (0 or more) from now in place of every queued
    // message whose code is in `whats`, as removing them and posting it would, except that a
    // queued message equal to it (code, arguments, object, data and handler) is kept and moved
    // to the new due time instead of being made again. False once quitting (the removal is
    // still done).
    bool replaceMessages(const Message& message, int64_t delayMs,
                         const std::shared_ptr<HandlerData>& target,
                         std::initializer_list<int64_t> whats);
    void quit();
    bool isQuitting() const { return quitting_.load(); }

    // Matching over the whole queue: equal `what` and (obj null, or equal to obj or data).
    bool hasMessages(int64_t what, const void* obj);
    // Never wakes the loop: without its head it wakes at the old due time and sleeps again.
    bool removeMessages(int64_t what, const void* obj);
    size_t queueSize();
    // How many times a post woke a thread waiting in next(), for tests and profiles.
    uint64_t postWakeups() const;

    // The clock of due times (currentTimeMillis unless a test replaces it; it must not call
    // back into the looper). Setting it wakes the loop so that it looks at the head again.
    int64_t now() const;
    void setClock(Clock clock);

private:
    friend struct LooperSlot;
    void drop();  // quit and release every queued message
    int64_t nowLocked() const;
    enum class Wake { None, One, All };
    // Inserts in order; answers whom to wake (after the lock is released, so that the woken
    // thread does not at once wait for the poster's lock).
    Wake insertLocked(const std::shared_ptr<MsgHolder>& msg);
    // Inserts and wakes; with `delayMs`, the due time is set from the clock under the lock.
    bool enqueue(const std::shared_ptr<MsgHolder>& msg, const int64_t* delayMs);
    void wake(Wake who);

    std::atomic<bool> quitting_{false};
    std::deque<std::shared_ptr<MsgHolder>> queue_;
    // A plain mutex (nothing under it calls out, except the clock): the condition variable
    // then needs no lock of its own on every wait and wake.
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    Clock clock_;
    // Threads in next() waiting for the head or for a post.
    int waiters_ = 0;
    // With one waiter, the due time it sleeps until (kNever: until a post), or kWoken once a
    // post woke it and it has not looked at the queue yet; later posts then need no wake.
    int64_t wakeAt_ = 0;
    uint64_t postWakeups_ = 0;
};

}  // namespace kalder
