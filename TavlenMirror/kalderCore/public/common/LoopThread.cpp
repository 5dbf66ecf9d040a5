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
    // Joined outside the lock; from the loop thread itself the thread is left to end on its own.
    if (!joinThread(*thread)) {
        if (thread->joinable()) thread->detach();
    }
}

}  // namespace kalder
