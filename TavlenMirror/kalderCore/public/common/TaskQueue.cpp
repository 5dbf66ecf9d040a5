#include "kalderCore/public/common/TaskQueue.h"

#include <exception>

#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Looper.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

TaskBase::Queue::~Queue() = default;

TaskBase::TaskBase() = default;

TaskBase::~TaskBase() {
    if (thread_ && thread_->joinable()) {
        if (thread_->get_id() == std::this_thread::get_id())
            thread_->detach();
        else
            thread_->join();
    }
}

bool TaskBase::matches(const std::string&) const { return false; }

bool TaskBase::isClosed() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return closed_;
}

void TaskBase::schedule(Queue* queue) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (queue_ || closed_ || thread_) return;
    queue_ = queue;
    thread_.reset(new std::thread(&TaskBase::threadMain, this));
    started_.wait(lock, [this] { return running_; });
}

void TaskBase::threadMain() {
    // Keeps the task alive to the end of this function, whoever drops it meanwhile.
    std::shared_ptr<TaskBase> self = weak_from_this().lock();
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        running_ = true;
        started_.notify_all();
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
    if (queue) queue->onTaskFinished(this);
    ended_.store(true);
}

void TaskBase::cancel() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    onCancel();
}

bool TaskBase::join() {
    std::thread* t;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        t = thread_.get();
    }
    if (!t) return true;
    if (joinThread(*t)) return true;
    if (t->joinable() && t->get_id() == std::this_thread::get_id()) t->detach();
    return false;
}

}  // namespace kalder
