#include "kalderCore/public/common/LoopThread.h"

namespace kalder {

LoopThread::~LoopThread() { quit(); }

void LoopThread::start() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (thread_) return;
    thread_.reset(new std::thread(&LoopThread::run, this));
    started_.wait(lock, [this] { return looper_ != nullptr; });
}

Looper* LoopThread::getLooper() {
    start();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return looper_;
}

void LoopThread::run() {
    Looper* looper;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        looper = Looper::current();
        looper_ = looper;
        threadId_.store(std::this_thread::get_id());
        started_.notify_all();
    }
    looper->loop();
}

void LoopThread::quit() {
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!thread_) return;
        looper_->quit();
        thread = std::move(thread_);
        looper_ = nullptr;
    }
    // Joined outside the lock; from the loop thread itself the thread is left to end on its own
    // (and stays current for the rest of the message that quit it, until a new start).
    const std::thread::id id = thread->get_id();
    if (!joinThread(*thread)) {
        if (thread->joinable()) thread->detach();
        return;
    }
    std::thread::id expected = id;
    threadId_.compare_exchange_strong(expected, std::thread::id());
}

bool LoopThread::isCurrent() const { return threadId_.load() == std::this_thread::get_id(); }

}  // namespace kalder
