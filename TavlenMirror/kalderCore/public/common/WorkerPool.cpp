#include "kalderCore/public/common/WorkerPool.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "kalderCore/public/common/Exception.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

namespace {
const size_t kMinCore = 4;
const size_t kMaxCore = 64;
const size_t kMaxWorkers = 256;

// The pool whose worker this thread is, where that worker keeps a job for itself, and whether
// it may keep one now (NextOnThisWorker).
thread_local WorkerPool* tlPool = nullptr;
thread_local std::function<void()>* tlNext = nullptr;
thread_local int tlKeepNext = 0;

void runJob(std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        KD_LOGE(L"task", L"a pool job threw: " << fromAnsi(e.what()));
    } catch (...) {
        KD_LOGE(L"task", L"a pool job threw");
    }
    // Released here, on the worker: the job may hold the last reference to its task.
    job = nullptr;
}
}  // namespace

WorkerPool::Limits WorkerPool::machineLimits() {
    Limits l;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    l.core = std::min(kMaxCore, std::max(kMinCore, 2 * cores));
    l.max = kMaxWorkers;
    return l;
}

WorkerPool& WorkerPool::shared() {
    // The crypto library sets up here, with its configuration, before the pool: its clean-up at
    // exit then runs after the workers have ended (releasing each one's per-thread state), and
    // no worker holds the state its first use would otherwise make while loading the
    // configuration.
    static const bool cryptoReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
    (void)cryptoReady;
    // Destroyed at exit after every object made after it, which includes every executor.
    static WorkerPool pool(machineLimits());
    return pool;
}

WorkerPool::WorkerPool(const Limits& limits) : limits_(limits) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (Worker* w : idle_) {
            w->quit = true;
            w->wake.notify_one();
        }
        idle_.clear();
    }
    // Busy workers run the queued jobs before they see the stop. One thread at a time is taken
    // out under the lock and joined outside it, as an ending worker still takes the lock.
    for (;;) {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& w : workers_)
                if (w->thread.joinable() && w->thread.get_id() != std::this_thread::get_id()) {
                    t = std::move(w->thread);
                    break;
                }
        }
        if (!t.joinable()) break;
        t.join();
    }
    joinEnded();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.detach();  // the calling worker ends on its own
}

void WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) throw InvalidState("TaskQueue had been shutdown.");
        if (tlKeepNext > 0 && tlPool == this && tlNext && !*tlNext && queued_.empty()) {
            *tlNext = std::move(job);
            return;
        }
        handOver(std::move(job));
    }
    joinEnded();
}

WorkerPool::NextOnThisWorker::NextOnThisWorker() { ++tlKeepNext; }

WorkerPool::NextOnThisWorker::~NextOnThisWorker() { --tlKeepNext; }

void WorkerPool::handOver(std::function<void()> job) {
    if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->job = std::move(job);
        w->wake.notify_one();
        return;
    }
    if (workers_.size() < limits_.max) {
        workers_.push_back(std::make_unique<Worker>());
        Worker* w = workers_.back().get();
        w->job = std::move(job);
        try {
            w->thread = std::thread(&WorkerPool::workerMain, this, w);
            return;
        } catch (...) {
            // No thread could be started: the job waits for a worker that frees, if there is one.
            job = std::move(w->job);
            workers_.pop_back();
            if (workers_.empty()) throw;
        }
    }
    queued_.push_back(std::move(job));
}

void WorkerPool::workerMain(Worker* self) {
    std::function<void()> job, next;
    tlPool = this;
    tlNext = &next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job = std::move(self->job);
        self->job = nullptr;
    }
    for (;;) {
        runJob(job);
        if (next) {
            job = std::move(next);
            next = nullptr;
            continue;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (!queued_.empty()) {
            job = std::move(queued_.front());
            queued_.pop_front();
            continue;
        }
        if (stopping_ || !waitForJob(lock, self, job)) break;
    }
}

bool WorkerPool::waitForJob(std::unique_lock<std::mutex>& lock, Worker* self,
                            std::function<void()>& job) {
    idle_.push_back(self);
    const auto idleFor = std::chrono::milliseconds(limits_.idleMillis);
    for (;;) {
        const bool woken =
            self->wake.wait_for(lock, idleFor, [self] { return self->job || self->quit; });
        if (self->job) {
            job = std::move(self->job);
            self->job = nullptr;
            return true;
        }
        if (self->quit) return false;  // taken off the idle list by the destructor
        if (!woken && workers_.size() > limits_.core) {
            idle_.erase(std::find(idle_.begin(), idle_.end(), self));
            forget(self);
            return false;
        }
    }
}

void WorkerPool::forget(Worker* self) {
    // The worker object goes now; its thread is joined by the next post or by the destructor.
    for (auto it = workers_.begin(); it != workers_.end(); ++it)
        if (it->get() == self) {
            ended_.push_back(std::move(self->thread));
            workers_.erase(it);
            workerEnded_.notify_all();
            return;
        }
}

void WorkerPool::joinEnded() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_.empty()) return;
        ended.swap(ended_);
    }
    for (auto& t : ended)
        if (t.joinable()) t.join();
}

bool WorkerPool::waitForWorkers(size_t workers, int64_t timeoutMillis) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return workerEnded_.wait_for(lock, std::chrono::milliseconds(timeoutMillis),
                                 [&] { return workers_.size() <= workers; });
}

size_t WorkerPool::workerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_.size();
}

size_t WorkerPool::idleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
}

size_t WorkerPool::queuedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_.size();
}

}  // namespace kalder
