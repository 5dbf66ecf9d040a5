#include "kalderCore/public/common/Looper.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <vector>

#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

int64_t currentTimeMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t steadyTimeMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool joinThread(std::thread& thread) {
    if (!thread.joinable() || thread.get_id() == std::this_thread::get_id()) return false;
    thread.join();
    return true;
}

Message::~Message() = default;
Looper::MsgHolder::~MsgHolder() = default;

HandlerData::HandlerData(Looper* l, const std::shared_ptr<MessageCallbackHolder>& cb)
    : looper(l),
      tracked(l ? l->weak_from_this() : std::weak_ptr<Looper>()),
      isTracked(!tracked.expired()),
      callback(cb) {}

// The per-thread slot: quits the looper and drops its queue when the thread ends, so that
// queued messages (which refer back to the looper through their handlers) are released.
struct LooperSlot {
    std::shared_ptr<Looper> looper;
    ~LooperSlot() {
        if (looper) looper->drop();
    }
};

namespace {
thread_local LooperSlot t_slot;

const int64_t kNever = INT64_MAX;
const int64_t kWoken = INT64_MIN;
}  // namespace

Looper::Looper() = default;
Looper::~Looper() = default;

Looper* Looper::current() {
    if (!t_slot.looper) t_slot.looper = std::make_shared<Looper>();
    return t_slot.looper.get();
}

int64_t Looper::nowLocked() const { return clock_ ? clock_() : currentTimeMillis(); }

int64_t Looper::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nowLocked();
}

void Looper::setClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_.swap(clock);  // the old clock is released after the lock
    wakeAt_ = kWoken;
    condition_.notify_all();
}

Looper::Wake Looper::insertLocked(const std::shared_ptr<MsgHolder>& msg) {
    const bool head = queue_.empty() || msg->when < queue_.front()->when;
    if (head) {
        queue_.push_front(msg);
    } else {
        // After the last message due at or before it, so that equal due times keep their
        // posting order. Walked from the back: a post due now or later than everything queued
        // (the usual case, even when the loop has fallen behind) stops at once.
        auto it = queue_.end();
        while ((*std::prev(it))->when > msg->when) --it;  // the head is not later: stops there
        queue_.insert(it, msg);
    }
    // A thread busy with a message looks at the queue before it waits again, and a waiting one
    // wakes by itself at its due time: only a message due before that needs a wake. Several
    // waiters may sleep until different times; they are all woken for a new head, since each
    // may take what another would have.
    if (waiters_ == 1) {
        if (msg->when >= wakeAt_) return Wake::None;
        wakeAt_ = kWoken;
        ++postWakeups_;
        return Wake::One;
    }
    if (waiters_ > 1 && head) {
        ++postWakeups_;
        return Wake::All;
    }
    return Wake::None;
}

// A wake that comes late finds the thread waiting again at worst, which then looks at the
// queue once more for nothing; the decision to wake was taken under the lock.
void Looper::wake(Wake who) {
    if (who == Wake::One)
        condition_.notify_one();
    else if (who == Wake::All)
        condition_.notify_all();
}

bool Looper::enqueueMessage(const std::shared_ptr<MsgHolder>& msg) { return enqueue(msg, nullptr); }

bool Looper::enqueueDelayed(const std::shared_ptr<MsgHolder>& msg, int64_t delayMs) {
    return enqueue(msg, &delayMs);
}

bool Looper::enqueue(const std::shared_ptr<MsgHolder>& msg, const int64_t* delayMs) {
    if (quitting_.load()) return false;
    Wake who;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (quitting_.load()) return false;
        if (delayMs) msg->when = nowLocked() + std::max<int64_t>(*delayMs, 0);
        who = insertLocked(msg);
    }
    wake(who);
    return true;
}

bool Looper::replaceMessages(const Message& message, int64_t delayMs,
                             const std::shared_ptr<HandlerData>& target,
                             std::initializer_list<int64_t> whats) {
    std::vector<std::shared_ptr<MsgHolder>> removed;  // released after the lock
    Wake who;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<MsgHolder> kept;
        for (auto it = queue_.begin(); it != queue_.end();) {
            const MsgHolder& m = **it;
            if (std::find(whats.begin(), whats.end(), m.what) == whats.end()) {
                ++it;
                continue;
            }
            const bool equal = m.what == message.what && m.arg1 == message.arg1 &&
                               m.arg2 == message.arg2 && m.obj == message.obj &&
                               m.data == message.data && m.target == target;
            if (equal && !kept)
                kept = *it;
            else
                removed.push_back(*it);
            it = queue_.erase(it);
        }
        if (quitting_.load()) {
            removed.push_back(std::move(kept));
            return false;
        }
        const int64_t when = nowLocked() + std::max<int64_t>(delayMs, 0);
        if (kept)
            kept->when = when;
        else
            kept = std::make_shared<MsgHolder>(message, when, target);
        who = insertLocked(kept);
    }
    wake(who);
    return true;
}

std::shared_ptr<Looper::MsgHolder> Looper::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (quitting_.load()) return nullptr;
        int64_t until = kNever;
        int64_t waitMs = 0;
        if (!queue_.empty()) {
            const int64_t t = nowLocked();
            if (queue_.front()->when <= t) {
                std::shared_ptr<MsgHolder> m = std::move(queue_.front());
                queue_.pop_front();
                return m;
            }
            until = queue_.front()->when;
            waitMs = until - t;
        }
        // A post sees the time this thread sleeps until, under the same lock that the wait
        // releases, so a message due earlier always finds it waiting and wakes it.
        if (++waiters_ == 1) wakeAt_ = until;
        if (until == kNever)
            condition_.wait(lock);
        else
            condition_.wait_for(lock, std::chrono::milliseconds(waitMs));
        // The one left waiting sleeps until a time not known here: any post wakes it.
        if (--waiters_ == 1) wakeAt_ = kNever;
    }
}

void Looper::loop() {
    while (!quitting_.load()) {
        std::shared_ptr<MsgHolder> m = next();
        if (quitting_.load() || !m) break;
        // The message and its handler's callback are held by `m` for the length of the call.
        const std::shared_ptr<HandlerData>& target = m->target;
        if (!target || !target->callback) continue;
        const MessageCallback& fn = target->callback->function();
        if (!fn) continue;
        const Message& msg = *m;
        try {
            target->callback->call([&fn, &msg]() { fn(msg); });
        } catch (const std::exception& e) {
            KD_LOGE(L"kd.Looper", L"a message callback threw: " << fromAnsi(e.what()));
        } catch (...) {
            KD_LOGE(L"kd.Looper", L"a message callback threw");
        }
    }
}

void Looper::quit() {
    std::lock_guard<std::mutex> lock(mutex_);
    quitting_.store(true);
    condition_.notify_all();
}

void Looper::drop() {
    std::deque<std::shared_ptr<MsgHolder>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quitting_.store(true);
        condition_.notify_all();
        dropped.swap(queue_);
    }
}

namespace {
bool matches(const Looper::MsgHolder& m, int64_t what, const void* obj) {
    return m.what == what && (!obj || m.obj == obj || m.data.get() == obj);
}
}  // namespace

bool Looper::hasMessages(int64_t what, const void* obj) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : queue_)
        if (matches(*m, what, obj)) return true;
    return false;
}

bool Looper::removeMessages(int64_t what, const void* obj) {
    std::vector<std::shared_ptr<MsgHolder>> removed;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (matches(**it, what, obj)) {
            removed.push_back(*it);
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
    return !removed.empty();
}

size_t Looper::queueSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

uint64_t Looper::postWakeups() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return postWakeups_;
}

}  // namespace kalder
