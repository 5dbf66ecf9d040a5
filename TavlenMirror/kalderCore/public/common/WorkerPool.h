// The worker threads that run every executor's tasks in the process.
//
// Starting a thread for each task cost more than most tasks of a sync run do (a small push, a
// folder operation), so the executors hand their started tasks to one shared pool instead:
//
//   WorkerPool::shared().post([task] { ... });   // an idle worker runs it, or a new one
//
// The pool keeps `core` workers (twice the machine's cores, at least 4) and grows, when every
// worker is busy, up to `max`: a task may block its worker for minutes (a large transfer, a cloud
// request), and the executors' own limits already decide how many tasks of one kind run at once,
// so a busy pool must not hold back another executor's task. Only at `max` do jobs wait, in the
// order they were posted, for the first worker that frees. A worker beyond `core` that stays idle
// for `idleMillis` ends. The most recently idle worker takes the next job, so the workers that
// stay idle are the ones that end.
//
// Destroying a pool (the shared one at process exit) runs the jobs still queued and joins every
// worker; a job posted afterwards is refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kalder {

class WorkerPool {
public:
    struct Limits {
        size_t core = 4;             // workers kept while idle
        size_t max = 256;            // workers at most
        int64_t idleMillis = 30000;  // how long a worker beyond `core` waits for a job
    };
    // From the machine: core = 2 x cores (4 to 64), max = 256.
    static Limits machineLimits();
    // The pool of the process, made on first use and shut down at exit.
    static WorkerPool& shared();

    explicit WorkerPool(const Limits& limits);
    // Runs the queued jobs and joins every worker (but the calling one, when a job destroys it).
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands the job to an idle worker, to a new one below `max`, or queues it. Throws
    // InvalidState "TaskQueue had been shutdown." once the pool is being destroyed. A job must
    // not throw; what escapes it is logged.
    void post(std::function<void()> job);

    // While one lives on a worker of a pool, the first job that worker posts to its own pool
    // (while no job is queued) is kept for it and runs right after its current job, instead of
    // waking another worker: a lane's next task starts on the thread whose task just ended.
    class NextOnThisWorker {
    public:
        NextOnThisWorker();
        ~NextOnThisWorker();
        NextOnThisWorker(const NextOnThisWorker&) = delete;
        NextOnThisWorker& operator=(const NextOnThisWorker&) = delete;
    };

    const Limits& limits() const { return limits_; }
    // Waits until at most `workers` workers are left (idle ones end after `idleMillis`); false
    // when that did not happen within `timeoutMillis`.
    bool waitForWorkers(size_t workers, int64_t timeoutMillis) const;
    size_t workerCount() const;
    size_t idleCount() const;
    size_t queuedCount() const;

private:
    struct Worker {
        std::thread thread;
        std::condition_variable wake;
        std::function<void()> job;  // handed over by post while the worker is idle
        bool quit = false;
    };

    // Gives the job to the most recently idle worker, to a new one, or queues it. The caller
    // holds the mutex.
    void handOver(std::function<void()> job);
    void workerMain(Worker* self);
    // Waits idle for a handed job; false when the worker is to end (it is then forgotten).
    bool waitForJob(std::unique_lock<std::mutex>& lock, Worker* self, std::function<void()>& job);
    void forget(Worker* self);
    // Joins the workers that ended since the last call; outside the lock.
    void joinEnded();

    const Limits limits_;
    mutable std::mutex mutex_;
    mutable std::condition_variable workerEnded_;
    std::list<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> idle_;  // most recently idle last
    std::list<std::function<void()>> queued_;
    std::vector<std::thread> ended_;
    bool stopping_ = false;
};

}  // namespace kalder
