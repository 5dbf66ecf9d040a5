// A long engine operation run as a task on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kalder {

class TaskBase : public std::enable_shared_from_this<TaskBase> {
public:
    // Where a task reports its end.
    class Queue {
    public:
        virtual ~Queue();
        virtual void onTaskFinished(TaskBase* task) = 0;
    };

    TaskBase();
    // Joins the task's thread unless this runs on it.
    virtual ~TaskBase();
    TaskBase(const TaskBase&) = delete;
    TaskBase& operator=(const TaskBase&) = delete;

    // The work, on the task's thread. An exception that escapes it is logged.
    virtual void run() = 0;
    // Called once when the task is cancelled before it closed.
    virtual void onCancel() = 0;
    // Whether this task is the transfer named by the UTF-8 key.
    virtual bool matches(const std::string& key) const;

    // Starts the task's thread once, never after it closed; returns when the thread runs.
    void schedule(Queue* queue);
    // Closes the task if it is still open, then calls onCancel.
    void cancel();

    bool isLagging() const { return lagging_.load(); }
    void setLagging() { lagging_.store(true); }
    bool isClosed() const;
    // True once the task's thread has left its body.
    bool threadEnded() const { return ended_.load(); }
    // Joins the task's thread; false when it is the calling thread (it is then detached).
    bool join();

private:
    void threadMain();

    Queue* queue_ = nullptr;
    std::unique_ptr<std::thread> thread_;
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any started_;
    bool closed_ = false;
    bool running_ = false;
    std::atomic<bool> lagging_{false};
    std::atomic<bool> ended_{false};
};

}  // namespace kalder
