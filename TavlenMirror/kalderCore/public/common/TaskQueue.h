// A long engine operation run as a task on a worker of the process's pool (WorkerPool.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kalder {

class WorkerPool;

class TaskBase : public std::enable_shared_from_this<TaskBase> {
public:
    // Where a task reports its end.
    class Queue {
    public:
        virtual ~Queue();
        virtual void onTaskFinished(TaskBase* task) = 0;
    };

    TaskBase();
    // Nothing to wait for: the pool's job keeps the task alive until its work has ended.
    virtual ~TaskBase();
    TaskBase(const TaskBase&) = delete;
    TaskBase& operator=(const TaskBase&) = delete;

    // The work, on a worker of the pool. An exception that escapes it is logged.
    virtual void run() = 0;
    // Called once when the task is cancelled before it closed.
    virtual void onCancel() = 0;
    // Whether this task is the transfer named by the UTF-8 key.
    virtual bool matches(const std::string& key) const;

    // Hands the task to the pool once, never after it closed; the pool runs it on an idle worker
    // or a new one (queued only while the pool is at its maximum). Returns at once. With
    // `after` (the task the same queue scheduled before), the work starts only once that task's
    // has started, so that a queue's tasks start in the order they were scheduled.
    void schedule(Queue* queue, WorkerPool& pool, const std::shared_ptr<TaskBase>& after = nullptr);
    // Closes the task if it is still open, then calls onCancel.
    void cancel();

    bool isLagging() const { return lagging_.load(); }
    void setLagging() { lagging_.store(true); }
    bool isClosed() const;
    // True once the task's work on its worker has ended (its end reported) and the pool holds
    // it no more.
    bool threadEnded() const;
    // Waits until the scheduled task's work has ended; true at once for a task never scheduled.
    // False, without waiting, when called from the task's own work.
    bool join();

private:
    // Set by the pool's job once it has dropped the task; outlives the task.
    struct EndSignal {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };

    void threadMain(const std::shared_ptr<TaskBase>& after);

    Queue* queue_ = nullptr;
    bool scheduled_ = false;
    bool started_ = false;    // the work has begun
    std::thread::id runner_;  // the worker running the task, while it runs
    std::shared_ptr<EndSignal> end_;
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any startedSignal_;
    bool closed_ = false;
    std::atomic<bool> lagging_{false};
};

}  // namespace kalder
