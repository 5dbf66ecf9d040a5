#include "JobQueue.h"

#include <algorithm>
#include <vector>

#include "cloud/CloudCodes.h"

JobQueue::JobBase::JobBase() = default;
JobQueue::JobBase::~JobBase() = default;

void JobQueue::JobBase::requestCancel() {
  cancelled.exchange(true);
  cancel();
}

void JobQueue::JobBase::drop() {
  dropped.store(true);
  subject.get_subscriber().on_error(rx::make_coded_error(cloudcode::kCancelled));
}

JobQueue::JobQueue(int32_t limit) : limit(limit) {
  // Only the queue feeds these; the wiring holds the subjects' feeding sides, not the queue.
  auto failedFeed = failed.get_subscriber();
  finished.get_observable()
      .filter([](const Outcome& o) { return o.second != nullptr; })
      .subscribe([failedFeed](const Outcome& o) { failedFeed.on_next(o); }, nullptr, nullptr);
}

JobQueue::~JobQueue() { shutdown(); }

size_t JobQueue::pendingCount() {
  std::lock_guard<std::mutex> g(mutex);
  return jobs.size();
}

JobQueue::JobPtr JobQueue::enqueue(const JobPtr& job) {
  std::weak_ptr<JobQueue> weak = weak_from_this();
  // The observer lives in the job's own subject, so it holds the job weakly: whoever delivers
  // the end holds the job (the queue, or the running stream's end hooks), and a job whose stream
  // is let go of unended (an SDK stopped at exit drops its callbacks) is freed with everything
  // its requesters hold, instead of keeping itself alive.
  std::weak_ptr<JobBase> weakJob = job;
  job->asObservable().subscribe(
      nullptr,
      [weak, weakJob](std::exception_ptr error) {
        auto queue = weak.lock();
        auto ended = weakJob.lock();
        if (queue && ended) queue->emitFinished(Outcome(ended, error));
      },
      [weak, weakJob] {
        auto queue = weak.lock();
        auto ended = weakJob.lock();
        if (queue && ended) queue->emitFinished(Outcome(ended, nullptr));
      });
  bool dropNow = false;
  {
    std::lock_guard<std::mutex> g(mutex);
    if (stopped) {
      dropNow = true;
    } else {
      jobs.push_back(job);
    }
  }
  if (dropNow) {
    job->cancelled.exchange(true);
    job->drop();
    return job;
  }
  schedule();
  return job;
}

void JobQueue::schedule() {
  std::vector<JobPtr> toStart;
  std::vector<JobPtr> toDrop;
  {
    std::lock_guard<std::mutex> g(mutex);
    if (running.load() >= limit) return;
    while (running.load() < limit && !jobs.empty()) {
      JobPtr job = std::move(jobs.front());
      jobs.pop_front();
      if (job->isCancelled()) {
        toDrop.push_back(std::move(job));
        continue;
      }
      running.fetch_add(1);
      pruneStarted();
      started.push_back(job);
      toStart.push_back(std::move(job));
    }
  }
  for (auto& job : toDrop) job->drop();
  const std::weak_ptr<JobQueue> weak = weak_from_this();
  for (auto& job : toStart) {
    std::function<void()> startThere = [weak, job] { start(weak, job); };
    if (!job->handStart(startThere)) start(weak, job);
  }
}

void JobQueue::start(const std::weak_ptr<JobQueue>& weak, const JobPtr& job) {
  // The end hooks hold the job while it runs (its body holds only a plain pointer; the SDK
  // callbacks it hands out hold it until the SDK lets go of them, see keepAlive) and the queue
  // weakly: a queue destroyed under a running job is not touched.
  auto ended = [weak, job] {
    if (auto queue = weak.lock()) queue->jobEnded();
  };
  rx::observable<Void> work = rx::observable<>::error<Void>(nullptr);
  try {
    work = job->run();
  } catch (...) {
    work = rx::observable<>::error<Void>(std::current_exception());
  }
  work.tap(
          nullptr, [ended](std::exception_ptr) { ended(); }, [ended] { ended(); })
      .subscribe(job->subject.get_subscriber());
}

void JobQueue::jobEnded() {
  running.fetch_sub(1);
  schedule();
}

bool JobQueue::isDrained() {
  std::lock_guard<std::mutex> g(mutex);
  return jobs.empty() && running.load() == 0;
}

void JobQueue::emitFinished(const Outcome& outcome) {
  finished.get_subscriber().on_next(outcome);
  if (isDrained()) drained.get_subscriber().on_next(Void{});
}

void JobQueue::pruneStarted() {
  started.erase(std::remove_if(started.begin(), started.end(),
                               [](const std::weak_ptr<JobBase>& w) { return w.expired(); }),
                started.end());
}

void JobQueue::shutdown() {
  std::deque<JobPtr> pending;
  std::vector<JobPtr> runningJobs;
  {
    std::lock_guard<std::mutex> g(mutex);
    stopped = true;
    pending.swap(jobs);
    for (auto& w : started) {
      if (auto job = w.lock()) runningJobs.push_back(std::move(job));
    }
    started.clear();
  }
  for (auto& job : pending) {
    job->cancelled.exchange(true);
    job->drop();
  }
  for (auto& job : runningJobs) {
    try {
      job->requestCancel();
    } catch (...) {
      // The destructor runs this: a job that cannot reach its SDK just keeps running.
    }
  }
}
