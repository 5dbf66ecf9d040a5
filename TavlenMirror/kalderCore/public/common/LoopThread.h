// A thread that runs a looper.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "kalderCore/public/common/Looper.h"

namespace kalder {

class LoopThread {
public:
    LoopThread() = default;
    // Quits and joins the thread.
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Starts the thread once; returns after it published its looper.
    void start();
    // Starts when needed and returns the thread's looper.
    Looper* getLooper();
    // Quits the looper and joins the thread (no wait when called on the loop thread itself);
    // a later start begins a new thread.
    void quit();
    // True on the thread that runs this looper (from its start until it is joined by quit).
    bool isCurrent() const;

private:
    void run();

    Looper* looper_ = nullptr;
    std::unique_ptr<std::thread> thread_;
    std::atomic<std::thread::id> threadId_{};
    std::recursive_mutex mutex_;
    std::condition_variable_any started_;
};

}  // namespace kalder
