#include "kalderCore/public/common/Looper.h"

#include <chrono>
#include <exception>
#include <iterator>

#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

int64_t currentTimeMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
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
}

Looper::Looper() = default;
Looper::~Looper() = default;

Looper* Looper::current() {
    if (!t_slot.looper) t_slot.looper = std::make_shared<Looper>();
    return t_slot.looper.get();
}

int64_t Looper::now() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return clock_ ? clock_() : currentTimeMillis();
}

void Looper::setClock(Clock clock) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    clock_ = std::move(clock);
    condition_.notify_all();
}

bool Looper::enqueueMessage(const std::shared_ptr<MsgHolder>& msg) {
    if (quitting_.load()) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (quitting_.load()) return false;
    if (queue_.empty() || msg->when < queue_.front()->when) {
        queue_.push_front(msg);
        condition_.notify_all();
        return true;
    }
    // After the last message due at or before it, so that equal due times keep their posting
    // order. Walked from the back: a post due now or later than everything queued (the usual
    // case, even when the loop has fallen behind) stops at once.
    auto it = queue_.end();
    while ((*std::prev(it))->when > msg->when) --it;  // the head is not later: the walk stops there
    queue_.insert(it, msg);
    return true;
}

std::shared_ptr<Looper::MsgHolder> Looper::next() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (quitting_.load()) return nullptr;
    int64_t wait = 0;
    for (;;) {
        if (wait < 0)
            condition_.wait(lock);
        else if (wait > 0)
            condition_.wait_for(lock, std::chrono::milliseconds(wait));
        if (quitting_.load()) return nullptr;
        if (queue_.empty()) {
            wait = -1;
            continue;
        }
        int64_t t = clock_ ? clock_() : currentTimeMillis();
        if (queue_.front()->when <= t) {
            std::shared_ptr<MsgHolder> m = queue_.front();
            queue_.pop_front();
            return m;
        }
        wait = queue_.front()->when - t;
    }
}

void Looper::loop() {
    while (!quitting_.load()) {
        std::shared_ptr<MsgHolder> m = next();
        if (quitting_.load() || !m) break;
        std::shared_ptr<HandlerData> target = m->target;
        if (target && target->callback) {
            const MessageCallback& fn = target->callback->function();
            if (fn) {
                MessageCallback copy = fn;
                Message msg = *m;
                try {
                    target->callback->call([copy, msg]() { copy(msg); });
                } catch (const std::exception& e) {
                    KD_LOGE(L"kd.Looper", L"a message callback threw: " << fromAnsi(e.what()));
                } catch (...) {
                    KD_LOGE(L"kd.Looper", L"a message callback threw");
                }
            }
        }
    }
}

void Looper::quit() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    quitting_.store(true);
    condition_.notify_all();
}

void Looper::drop() {
    std::deque<std::shared_ptr<MsgHolder>> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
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
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& m : queue_)
        if (matches(*m, what, obj)) return true;
    return false;
}

bool Looper::removeMessages(int64_t what, const void* obj) {
    std::vector<std::shared_ptr<MsgHolder>> removed;  // released after the lock
    std::lock_guard<std::recursive_mutex> lock(mutex_);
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
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return queue_.size();
}

}  // namespace kalder
