// Starts tasks while a concurrency limit allows; they run on the process's pool of workers
// (WorkerPool.h), shared by every executor. An executor with limit N runs at most N of its tasks
// at once and starts them in the order they were submitted (pending before lagging); the pool
// grows while every worker is busy, so one executor's blocked tasks do not hold back another's.
//
// An executor may also take over another's waiting tasks: when it has a free slot and nothing of
// its own waiting, it asks its room hook, which may hand it the head of a sibling's pending queue
// (`takePendingHead`). Locks are then taken in one direction only: the taking executor's, then
// the sibling's.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalderCore/public/common/TaskQueue.h"
#include "kalderCore/public/common/WorkerPool.h"

namespace kalder {

class Executor : public TaskBase::Queue {
public:
    // Asked, under the executor's lock, when it has a free slot and nothing of its own waiting:
    // a task to start here in place of one that waits on another executor, or null.
    using RoomHook = std::function<std::shared_ptr<TaskBase>()>;

    // A limit of 0 or less means no limit. Tasks run on `pool` (the process's when null).
    explicit Executor(int concurrency = 0, WorkerPool* pool = nullptr);
    // Stops the executor and waits for every task it started.
    ~Executor() override;

    // Starts the task now or queues it as pending; throws InvalidState
    // "TaskQueue had been shutdown." once stopped.
    void submit(const std::shared_ptr<TaskBase>& task);
    // Records the task as running and hands it to the pool. The caller holds the mutex.
    void enqueue(const std::shared_ptr<TaskBase>& task);
    // Starts queued tasks (pending before lagging), at most as many as there are free slots.
    void dispatch();
    void onTaskFinished(TaskBase* task) override;
    void setConcurrency(int concurrency);
    // Running tasks that are not lagging. The caller holds the mutex.
    int activeCount() const;
    // Cancels every pending, lagging and running task, refuses further submissions and waits
    // for the started tasks (except the calling task, when it runs on one; the destructor
    // waits for that one).
    void stop();
    // Holds back the first pending task that matches the key (moved to the lagging queue);
    // dispatches when none matches.
    void lagPending(const std::string& key);
    // Marks every matching running task lagging, then dispatches.
    void lagRunning(const std::string& key);
    // Set before the executor's first task.
    void setRoomHook(RoomHook hook);
    // Takes the first pending task out of the queue when `take` (asked under the lock) accepts
    // it; null once stopped, with nothing pending, or when `take` refuses. Only the head is ever
    // taken, so the tasks left keep their start order.
    std::shared_ptr<TaskBase> takePendingHead(const std::function<bool(const TaskBase&)>& take);

    bool isStopped() const { return stopped_.load(); }
    int concurrency() const;
    size_t pendingCount() const;
    size_t runningCount() const;
    size_t laggingCount() const;

private:
    void reapEnded();  // forgets started tasks whose work has ended. The caller holds the mutex.

    WorkerPool* pool_;
    int concurrency_;
    std::deque<std::shared_ptr<TaskBase>> pending_;
    std::map<TaskBase*, std::shared_ptr<TaskBase>> running_;
    std::deque<std::shared_ptr<TaskBase>> lagging_;
    std::vector<std::shared_ptr<TaskBase>> started_;  // started and not yet joined
    std::weak_ptr<TaskBase> lastStarted_;             // the next start waits for its work to begin
    RoomHook roomHook_;
    std::atomic<bool> stopped_{false};
    mutable std::recursive_mutex mutex_;
};

}  // namespace kalder
