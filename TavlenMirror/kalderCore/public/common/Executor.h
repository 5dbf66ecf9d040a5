// Starts tasks on threads of their own while a concurrency limit allows.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalderCore/public/common/TaskQueue.h"

namespace kalder {

class Executor : public TaskBase::Queue {
public:
    // A limit of 0 or less means no limit.
    explicit Executor(int concurrency = 0);
    // Stops the executor and joins every task thread it started.
    ~Executor() override;

    // Starts the task now or queues it as pending; throws InvalidState
    // "TaskQueue had been shutdown." once stopped.
    void submit(const std::shared_ptr<TaskBase>& task);
    // Records the task as running and starts it. The caller holds the mutex.
    void enqueue(const std::shared_ptr<TaskBase>& task);
    // Starts queued tasks (pending before lagging), at most as many as there are free slots.
    void dispatch();
    void onTaskFinished(TaskBase* task) override;
    void setConcurrency(int concurrency);
    // Running tasks that are not lagging. The caller holds the mutex.
    int activeCount() const;
    // Cancels every pending, lagging and running task, refuses further submissions and
    // joins the threads of the started tasks (except the calling thread's own).
    void stop();
    // Holds back the first pending task that matches the key (moved to the lagging queue);
    // dispatches when none matches.
    void lagPending(const std::string& key);
    // Marks every matching running task lagging, then dispatches.
    void lagRunning(const std::string& key);

    bool isStopped() const { return stopped_.load(); }
    int concurrency() const;
    size_t pendingCount() const;
    size_t runningCount() const;
    size_t laggingCount() const;

private:
    void reapEnded();  // joins started tasks whose threads have ended. The caller holds the mutex.

    int concurrency_;
    std::deque<std::shared_ptr<TaskBase>> pending_;
    std::map<TaskBase*, std::shared_ptr<TaskBase>> running_;
    std::deque<std::shared_ptr<TaskBase>> lagging_;
    std::vector<std::shared_ptr<TaskBase>> started_;  // started and not yet joined
    std::atomic<bool> stopped_{false};
    mutable std::recursive_mutex mutex_;
};

}  // namespace kalder
