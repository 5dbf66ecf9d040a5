#include "kalderCore/public/common/Executor.h"

#include <thread>

#include "kalderCore/public/common/Exception.h"
#include "kalderCore/public/common/Log.h"

namespace kalder {

Executor::Executor(int concurrency, WorkerPool* pool)
    : pool_(pool ? pool : &WorkerPool::shared()), concurrency_(concurrency) {}

Executor::~Executor() {
    stop();
    // A task that called stop from its own work: wait for it too, so that no report reaches a
    // destroyed executor (when this runs inside that task's work, stop has closed the task, so
    // it reports nothing).
    std::vector<std::shared_ptr<TaskBase>> started;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        started.swap(started_);
    }
    for (auto& t : started) t->join();
}

void Executor::submit(const std::shared_ptr<TaskBase>& task) {
    if (stopped_.load()) throw InvalidState("TaskQueue had been shutdown.");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stopped_.load()) throw InvalidState("TaskQueue had been shutdown.");
    reapEnded();
    if (concurrency_ <= 0 || static_cast<int>(running_.size()) < concurrency_)
        enqueue(task);
    else
        pending_.push_back(task);
}

void Executor::enqueue(const std::shared_ptr<TaskBase>& task) {
    running_[task.get()] = task;
    started_.push_back(task);
    try {
        task->schedule(this, *pool_, lastStarted_.lock());
        lastStarted_ = task;
    } catch (...) {
        // The pool is shut down (the process is ending): the task never runs.
        running_.erase(task.get());
        started_.pop_back();
        throw;
    }
}

void Executor::dispatch() {
    if (stopped_.load()) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stopped_.load()) return;
    KD_LOGD("task", L"task queue dispatche start. running " << running_.size() << L"pending "
                                                            << pending_.size() << L"lagging "
                                                            << lagging_.size());
    // At most as many starts as there are free slots: a task started from the lagging queue
    // keeps its flag, so the active count alone would never stop the loop.
    int free = concurrency_ > 0 ? concurrency_ - activeCount() : 0;
    for (;;) {
        if (concurrency_ > 0 && free <= 0) break;
        std::shared_ptr<TaskBase> task;
        if (!pending_.empty()) {
            KD_LOGD("task", L"task queue dispatches a pending new task. ");
            task = pending_.front();
            pending_.pop_front();
        } else if (!lagging_.empty()) {
            KD_LOGD("task", L"task queue dispatches a lagging new task.");
            task = lagging_.front();
            lagging_.pop_front();
        } else {
            break;
        }
        enqueue(task);
        --free;
    }
    // Nothing of our own waits: a free slot may take a task waiting elsewhere.
    while (roomHook_ && (concurrency_ <= 0 || free > 0)) {
        std::shared_ptr<TaskBase> task = roomHook_();
        if (!task) break;
        KD_LOGD("task", L"task queue dispatches a task taken over from another queue.");
        enqueue(task);
        --free;
    }
}

void Executor::onTaskFinished(TaskBase* task) {
    if (stopped_.load()) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stopped_.load()) return;
    auto it = running_.find(task);
    if (it == running_.end()) return;
    std::shared_ptr<TaskBase> keep = it->second;  // released after the lock
    running_.erase(it);
    reapEnded();
    dispatch();
}

void Executor::setConcurrency(int concurrency) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    concurrency_ = concurrency;
    dispatch();
}

int Executor::activeCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int n = 0;
    for (const auto& kv : running_)
        if (!kv.second->isLagging()) ++n;
    return n;
}

void Executor::stop() {
    std::vector<std::shared_ptr<TaskBase>> started;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (stopped_.load()) return;
        stopped_.store(true);
        for (auto& t : pending_) t->cancel();
        pending_.clear();
        for (auto& t : lagging_) t->cancel();
        lagging_.clear();
        for (auto& kv : running_) kv.second->cancel();
        running_.clear();
        started.swap(started_);
    }
    // Wait for the started tasks outside the lock: a task that is just ending may still ask
    // for it. The calling task (when stop runs on one) is left for the destructor.
    std::vector<std::shared_ptr<TaskBase>> own;
    for (auto& t : started)
        if (!t->join()) own.push_back(t);
    if (own.empty()) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    started_.insert(started_.end(), own.begin(), own.end());
}

void Executor::lagPending(const std::string& key) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if ((*it)->matches(key)) {
                (*it)->setLagging();
                lagging_.push_back(*it);
                pending_.erase(it);
                return;
            }
        }
    }
    dispatch();
}

void Executor::lagRunning(const std::string& key) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto& kv : running_)
            if (kv.second->matches(key)) kv.second->setLagging();
    }
    dispatch();
}

void Executor::setRoomHook(RoomHook hook) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    roomHook_ = std::move(hook);
}

std::shared_ptr<TaskBase> Executor::takePendingHead(
    const std::function<bool(const TaskBase&)>& take) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stopped_.load() || pending_.empty() || !take(*pending_.front())) return nullptr;
    std::shared_ptr<TaskBase> task = pending_.front();
    pending_.pop_front();
    return task;
}

void Executor::reapEnded() {
    for (auto it = started_.begin(); it != started_.end();) {
        if ((*it)->threadEnded() && (*it)->join())
            it = started_.erase(it);
        else
            ++it;
    }
}

int Executor::concurrency() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return concurrency_;
}

size_t Executor::pendingCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pending_.size();
}

size_t Executor::runningCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return running_.size();
}

size_t Executor::laggingCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return lagging_.size();
}

}  // namespace kalder
