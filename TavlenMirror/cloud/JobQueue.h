#pragma once
// The queue of the cloud repository's network jobs.  A job is an asynchronous stream
// (platform/rx) that ends with one completion or one error; the queue starts jobs in the
// order they were enqueued, at most `limit` at once, and counts a job as running until its
// stream ends.  The cloud repository makes one queue with the limit 1, so its jobs run one
// after another.
//
//   auto job = std::make_shared<ServerRepoAction::MakeDirAction>(parentKey, "Docs");
//   job->asObservable().subscribe(nullptr, onError, onDone);   // subscribe first
//   queue->enqueue(std::make_shared<ServerRepoAction::RetryControlReq>(job));
//
// The queue has no thread: a job starts on the thread that enqueues it, or on the thread on
// which the stream of the job before it ended (an SDK callback thread), unless the job hands
// its start to the thread that waits for its end (handStart: a transfer lane's worker, which
// sends the job's request itself and so has it answered without a hop).  The end of a job:
//   1. the end hook frees the job's slot and schedules, which may start the next job here;
//   2. the job's subject delivers the end to its observers in subscription order (the
//      requester's handlers, then the queue's own observer);
//   3. the queue's observer emits (job, error) on `finished`, on `failed` for an error, and a
//      Void on `drained` when nothing is pending or running.
// A job cancelled while pending is not started: when it reaches the head its subject fails
// with the code cloudcode::kCancelled and wasDropped() turns true, so its requester still
// hears of it (and `finished` and `failed` carry it like any failure).  The end hooks and the
// queue's observer hold the queue weakly; shutdown() (also run by the destructor) drops every
// pending job the same way and asks running jobs to cancel.  A pending job is held by the queue,
// a running one by its stream's end hooks (and so by whoever holds the stream, an SDK callback);
// the queue's observer holds it weakly, so a running job whose stream is let go of unended is
// freed, never kept alive by its own subject.
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/rx/rx.h"

class JobQueue : public std::enable_shared_from_this<JobQueue> {
 public:
  struct Void {};

  class JobBase : public std::enable_shared_from_this<JobBase> {
   public:
    JobBase();
    virtual ~JobBase();
    JobBase(const JobBase&) = delete;
    JobBase& operator=(const JobBase&) = delete;

    // The job's work: starts when the returned stream is subscribed, ends once.
    virtual rx::observable<Void> run() = 0;
    // Abandons outstanding work of a running job; the base does nothing.
    virtual void cancel() {}
    // Offers the job's start to another thread when the queue would start it here: true when
    // that thread took `start` (it runs it once, soon); false to have it started here.  The base
    // starts every job where the queue schedules it.
    virtual bool handStart(std::function<void()>& start) {
      (void)start;
      return false;
    }

    rx::observable<Void> asObservable() const { return subject.get_observable(); }
    // Marks the job cancelled (a pending job is then dropped), then calls cancel().
    void requestCancel();
    // True when the queue dropped the job without starting it.
    bool wasDropped() const { return dropped.load(); }

    // The job's completion stream: whatever its running stream delivers is delivered again
    // through it, and its end is kept for observers that come later.
    rx::subjects::subject<Void> subject;
    std::atomic<bool> cancelled{false};

    // Used by the queue (and by wrappers for the job they wrap).
    // Whether the queue should drop the job instead of starting it.
    virtual bool isCancelled() const { return cancelled.load(); }
    // Ends the job without running it (its subject fails with cloudcode::kCancelled).
    virtual void drop();

    // A shared reference for every SDK callback the job hands out: the SDK may call again after
    // the job's stream ended (a second answer, a failing report before the final one), when the
    // queue and the requester may have let go already, so the job lives until the SDK lets go
    // of its last callback.  Null for a job not owned by a shared pointer.
    std::shared_ptr<JobBase> keepAlive() { return weak_from_this().lock(); }

   protected:
    std::atomic<bool> dropped{false};
  };

  using JobPtr = std::shared_ptr<JobBase>;
  using Outcome = std::pair<JobPtr, std::exception_ptr>;

  // Queues are shared objects: make them with std::make_shared.
  explicit JobQueue(int32_t limit);
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  JobPtr enqueue(const JobPtr& job);
  // Starts as many pending jobs as the limit allows, on this thread, outside the lock.
  void schedule();
  // Drops every pending job (its requester hears kCancelled) and asks the running ones to
  // cancel; jobs enqueued afterwards are dropped at once.
  void shutdown();

  int32_t runningCount() const { return running.load(); }
  size_t pendingCount();

  rx::subjects::subject<Void> drained;
  rx::subjects::subject<Outcome> finished;
  rx::subjects::subject<Outcome> failed;

 private:
  // Starts a job counted as running; the queue may be gone by then (a handed start).
  static void start(const std::weak_ptr<JobQueue>& queue, const JobPtr& job);
  void jobEnded();
  bool isDrained();
  void emitFinished(const Outcome& outcome);
  void pruneStarted();

  std::deque<JobPtr> jobs;
  std::mutex mutex;
  std::atomic<int32_t> running{0};
  const int32_t limit;
  bool stopped = false;
  // Started jobs, held weakly so that shutdown() can ask them to cancel.
  std::deque<std::weak_ptr<JobBase>> started;
};
