#include "kalderCore/public/common/TaskQueue.h"

#include <exception>

#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/common/WorkerPool.h"

namespace kalder {

TaskBase::Queue::~Queue() = default;

TaskBase::TaskBase() = default;

TaskBase::~TaskBase() = default;

bool TaskBase::matches(const std::string&) const { return false; }

bool TaskBase::isClosed() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return closed_;
}

void TaskBase::schedule(Queue* queue, WorkerPool& pool, const std::shared_ptr<TaskBase>& after) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (queue_ || closed_ || scheduled_) return;
    auto end = std::make_shared<EndSignal>();
    // The job holds the task until its work has ended, whoever drops it meanwhile, and tells
    // the joiners only once it has let go of it.
    std::shared_ptr<TaskBase> self = shared_from_this();
    pool.post([self, previous = after, end]() mutable {
        self->threadMain(previous);
        previous.reset();
        self.reset();
        std::lock_guard<std::mutex> lock(end->mutex);
        end->done = true;
        end->ended.notify_all();
    });
    queue_ = queue;
    scheduled_ = true;
    end_ = end;
}

void TaskBase::threadMain(const std::shared_ptr<TaskBase>& after) {
    if (after) {
        // Posted before us, so already on a worker of its own (the pool hands jobs out in
        // order): the wait is at most that worker's wake-up.
        std::unique_lock<std::recursive_mutex> lock(after->mutex_);
        after->startedSignal_.wait(lock, [&after] { return after->started_; });
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        runner_ = std::this_thread::get_id();
        started_ = true;
        startedSignal_.notify_all();
    }
    try {
        run();
    } catch (const std::exception& e) {
        KD_LOGE(L"task", L"a task threw: " << fromAnsi(e.what()));
    } catch (...) {
        KD_LOGE(L"task", L"a task threw");
    }
    Queue* queue = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!closed_) {
            closed_ = true;
            queue = queue_;
        }
    }
    if (queue) {
        // The next task this ending lets start runs on this worker once the task is released.
        WorkerPool::NextOnThisWorker keep;
        queue->onTaskFinished(this);
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    runner_ = std::thread::id();
}

void TaskBase::cancel() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    onCancel();
}

bool TaskBase::threadEnded() const {
    std::shared_ptr<EndSignal> end;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        end = end_;
    }
    if (!end) return false;
    std::lock_guard<std::mutex> lock(end->mutex);
    return end->done;
}

bool TaskBase::join() {
    std::shared_ptr<EndSignal> end;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!scheduled_) return true;
        if (runner_ == std::this_thread::get_id()) return false;
        end = end_;
    }
    std::unique_lock<std::mutex> lock(end->mutex);
    end->ended.wait(lock, [&end] { return end->done; });
    return true;
}

}  // namespace kalder
