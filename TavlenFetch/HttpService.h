#pragma once
// A service: a list of pending asynchronous tasks and a pool of worker threads.  Each worker
// drives its own libcurl multi handle (whose connection cache keeps connections for reuse), takes
// tasks from the front of the list, retries the failures that deserve it, notices cancellations
// and hands every event and result to the delivery side (HttpServiceMain).
//
// The journey of a task: pending list -> a worker's transfer and the running map -> finished:
// result collected, completion posted -> delivered on the starting thread.  A cancel takes it out
// at any of these stations.
//
// Lock order: pending before running, running before the delivery queues.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "TavlenFetch/CurlGlobal.h"
#include "TavlenFetch/HttpRequest.h"
#include "TavlenFetch/HttpResponse.h"

namespace Http {
namespace Base {

typedef std::shared_ptr<HttpResponse> ResponsePtr;

class HttpService {
 public:
  static const int32_t kDefaultMaxThreads = 15;
  static const int32_t kDefaultTasksPerThread = 1;
  static const int32_t kIdleHandleLifetimeMs = 60000;
  // Resolve, connect and time-out failures are tried again this many times.
  static const int kMaxResolveRetries = 4;
  // Partial-file, empty-reply and receive failures are resumed this many times in a row without
  // the partial file growing; a server that keeps cutting every attempt short ends the task.
  static const int kMaxResumeRetries = 4;

  explicit HttpService(EasyDefaults defaults);
  virtual ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Any thread: queues the request behind or in front of the waiting ones; its task id.
  int32_t PushBack(std::unique_ptr<HttpRequest> request);
  int32_t PushFront(std::unique_ptr<HttpRequest> request);
  // True when the task was pending or running and is now cancelled.
  virtual bool Cancel(int32_t taskId, bool closeFile);
  // Stops and joins every worker and drops every task.
  virtual void Stop();

  void SetMaxThreads(int32_t count) { m_maxThreads = count; }
  void SetTasksPerThread(int32_t count) { m_tasksPerThread = count; }
  int32_t MaxThreads() const { return m_maxThreads; }
  int32_t TasksPerThread() const { return m_tasksPerThread; }
  void SetIdleHandleLifetimeForTesting(int32_t ms) { m_idleHandleLifetime = ms; }
  int32_t ThreadCount() const { return m_threadCount; }
  int32_t RunningCount() const { return m_runningCount; }
  int32_t PendingCount() const { return m_pendingCount; }

  // "host:port:address" for libcurl's resolve list, from the host of a URL (port 80 unless the
  // URL names one); empty when the host is an address already or cannot be resolved.
  static std::string ResolveHost(const std::string& url);

 protected:
  // Delivery: events and results of tasks (nothing in the base).
  virtual void PurgeEvents(int32_t taskId) {}
  virtual void PostSizeEvent(int32_t taskId, const ResponsePtr& response) {}
  virtual void PostFileNameEvent(int32_t taskId, const ResponsePtr& response) {}
  virtual void PostProgressEvent(int32_t taskId, const ResponsePtr& response) {}
  virtual void PostCompletion(int32_t taskId, const ResponsePtr& response) {}
  // Joins the workers that have ended.
  void ReapThreads();

 private:
  class Worker;
  friend class Worker;
  struct ThreadEntry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  int32_t Push(std::unique_ptr<HttpRequest> request, bool back);
  void SpawnIfNeeded();
  // Wakes one worker that could take a task (a push), or all of them.
  void WakeWorkers(bool onlyHungry = false);

  std::recursive_mutex m_pendingLock;
  std::recursive_mutex m_runningLock;
  std::list<std::pair<int32_t, std::unique_ptr<HttpRequest>>> m_pending;
  std::map<int32_t, ResponsePtr> m_running;
  EasyDefaults m_easyDefaults;
  std::atomic<int32_t> m_pendingCount{0};
  std::atomic<int32_t> m_threadCount{0};
  std::atomic<int32_t> m_runningCount{0};
  std::atomic<int32_t> m_generation{0};
  std::atomic<int32_t> m_maxThreads{kDefaultMaxThreads};
  std::atomic<int32_t> m_tasksPerThread{kDefaultTasksPerThread};
  std::atomic<int32_t> m_idleHandleLifetime{kIdleHandleLifetimeMs};
  std::atomic<bool> m_stopping{false};

  std::mutex m_threadsLock;
  std::list<ThreadEntry> m_threads;
  // The multi handles of the live workers, woken when tasks arrive or are cancelled.
  std::mutex m_wakeLock;
  std::list<std::pair<CURLM*, std::atomic<bool>*>> m_wakeHandles;
};

}  // namespace Base
}  // namespace Http
