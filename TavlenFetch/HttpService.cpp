// The worker pool and the transfer loop of a service.
#include "TavlenFetch/HttpService.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace Http {
namespace Base {

// One worker thread: its multi handle, its transfers and its cache of finished easy handles.
class HttpService::Worker {
 public:
  explicit Worker(HttpService* service) : m_service(service), m_multi(curl_multi_init()) {}
  ~Worker();
  // The thread's whole life; returns when the worker ends.
  void Run();
  CURLM* Multi() const { return m_multi; }
  // Set while the worker could take another task: only such workers are woken by a push.
  std::atomic<bool>* Hungry() { return &m_hungry; }

 private:
  struct Transfer {
    int32_t id = 0;
    // Shared with m_running, where a cancel or Finish removes it; this reference keeps it alive
    // until the worker has detached the handle.
    ResponsePtr response;
    // Entries for CURLOPT_RESOLVE. libcurl does not copy the list, so it must outlive its use by
    // the handle.
    curl_slist* resolve = nullptr;
    int retries = 0;
    // Counts attempts in a row that brought no new bytes to the partial file; Retry sets it back
    // to 0 when the file has grown.
    int resumeRetries = 0;
    int64_t resumedFrom = 0;  // the partial file's size when the transfer was last (re)started
    // Set once the file name and size events have been posted.
    bool notified = false;
  };
  struct CachedHandle {
    uint32_t releaseTick;
    CURL* easy;
  };

  bool IdleStep();
  // Waits up to ms for socket activity or a wake-up, unless a task it could take is waiting.
  void Wait(int ms);
  void TakeTasks();
  CURL* PrepareHandle(const ResponsePtr& response);
  void CheckPass();
  void Notify(Transfer& t, CURL* easy);
  void DropCancelled(CURL* easy, Transfer& t);
  void ReadMessages();
  bool Retry(CURL* easy, Transfer& t, int code);
  bool Resume(CURL* easy, Transfer& t);
  void Finish(CURL* easy, Transfer& t, int code);
  void Release(CURL* easy, Transfer& t);
  void FreeHandle(CURL* easy);

  HttpService* m_service;
  // Other threads wake it through m_wakeHandles, so its entry there must be removed before the
  // worker is destroyed.
  CURLM* m_multi;
  std::map<CURL*, Transfer> m_transfers;
  std::list<CachedHandle> m_cache;  // oldest first
  // The service's generation at the last scan for cancelled tasks; CheckPass scans again only when
  // the two differ.
  int32_t m_generation = 0;
  std::atomic<bool> m_hungry{true};
};

namespace {

// Bounds the wait while transfers run, so that CheckPass finds due progress events even when no
// socket is active.
const int kPollMs = 100;
const int kMaxIdleWaitMs = 1000;
const std::chrono::milliseconds kResolveRetryDelay(10);

// Failures for which Retry looks up the host itself before the next attempt.
bool IsResolveRetryCode(int code) {
  return code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
         code == CURLE_OPERATION_TIMEDOUT;
}

// The connection ended before the whole response arrived, so what the partial file holds can be
// continued.
bool IsResumeRetryCode(int code) {
  return code == CURLE_PARTIAL_FILE || code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR;
}

}  // namespace

// Transfers are still present here when the service stops in the middle of them. Each handle
// leaves the multi handle and loses its pointers into the response before it is freed, and the
// multi handle goes last.
HttpService::Worker::~Worker() {
  for (auto& entry : m_transfers) {
    curl_multi_remove_handle(m_multi, entry.first);
    entry.second.response->RemoveOptions(entry.first);
    curl_slist_free_all(entry.second.resolve);
    FreeHandle(entry.first);
  }
  for (CachedHandle& c : m_cache) FreeHandle(c.easy);
  curl_multi_cleanup(m_multi);
}

// curl_easy_reset leaves a share attached, so the handle is detached from it here before cleanup.
void HttpService::Worker::FreeHandle(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  curl_easy_cleanup(easy);
}

// Each pass takes tasks, drops cancelled ones, lets curl work, handles ended transfers and then
// waits. Taking tasks before curl_multi_perform starts a new one in the same pass. When IdleStep
// ends the worker it has already lowered m_threadCount; after a stop, Stop sets the count to 0.
void HttpService::Worker::Run() {
  m_generation = m_service->m_generation;
  while (!m_service->m_stopping) {
    if (m_transfers.empty() && !IdleStep()) return;
    TakeTasks();
    // The idle wait may have timed out, or another worker may have taken the task.
    if (m_transfers.empty()) continue;
    CheckPass();
    int running = 0;
    curl_multi_perform(m_multi, &running);
    ReadMessages();
    if (!m_transfers.empty()) Wait(kPollMs);
  }
}

void HttpService::Worker::Wait(int ms) {
  const bool canTake = static_cast<int32_t>(m_transfers.size()) < m_service->m_tasksPerThread;
  m_hungry = canTake;
  // A push after this check sees the flag and wakes the poll; one before it is seen here.
  if (canTake && m_service->m_pendingCount != 0) return;
  // Unlike curl_multi_wait, this call also sleeps when the multi handle has no sockets, which the
  // idle wait relies on.
  curl_multi_poll(m_multi, nullptr, 0, ms, nullptr);
}

// With no transfers: frees cached handles that have idled long enough, and waits for a task.
// False when the worker ends.
bool HttpService::Worker::IdleStep() {
  const uint32_t lifetime = static_cast<uint32_t>(m_service->m_idleHandleLifetime.load());
  // The unsigned difference stays right when the tick count wraps: released at 0xFFFFFF00 and now
  // 0x100 gives 512 ms. The oldest handle is in front, so the first one that is too young ends the
  // loop.
  while (!m_cache.empty() && TickCount() - m_cache.front().releaseTick >= lifetime) {
    FreeHandle(m_cache.front().easy);
    m_cache.pop_front();
  }
  if (m_service->m_pendingCount != 0) return true;
  if (m_cache.empty()) {
    // Push adds its task and decides about a new thread under this same lock. A task is therefore
    // either seen here, or its push already finds the lowered thread count and can start a worker.
    std::lock_guard<std::recursive_mutex> lock(m_service->m_pendingLock);
    if (!m_service->m_pending.empty()) return true;
    --m_service->m_threadCount;
    return false;
  }
  // Kept handles (and the multi handle's connections) wait for new tasks; a push wakes the poll.
  uint32_t age = TickCount() - m_cache.front().releaseTick;
  // With a lifetime of 30000 ms, an age of 29400 waits 600 ms and an age of 100 waits 1000 ms. A
  // difference of 0 still waits 1 ms.
  int wait = static_cast<int>(std::min<uint32_t>(lifetime - age, kMaxIdleWaitMs));
  Wait(std::max(wait, 1));
  return true;
}

void HttpService::Worker::TakeTasks() {
  while (m_service->m_pendingCount != 0 &&
         static_cast<int32_t>(m_transfers.size()) < m_service->m_tasksPerThread) {
    int32_t id = 0;
    ResponsePtr response;
    {
      std::lock_guard<std::recursive_mutex> pending(m_service->m_pendingLock);
      // The count was read without the lock, so another worker may have emptied the list since.
      if (m_service->m_pending.empty()) {
        m_service->m_pendingCount = 0;
        return;
      }
      id = m_service->m_pending.front().first;
      std::unique_ptr<HttpRequest> request = std::move(m_service->m_pending.front().second);
      m_service->m_pending.pop_front();
      m_service->m_pendingCount = static_cast<int32_t>(m_service->m_pending.size());
      response = HttpRequest::CreateResponse(std::move(request));
      // The running lock is taken while the pending lock is still held, so the task is always in
      // one of the two lists and Cancel, which searches pending first and running second, cannot
      // miss it. Code that needs both locks must take them in this order.
      std::lock_guard<std::recursive_mutex> running(m_service->m_runningLock);
      m_service->m_running[id] = response;
      m_service->m_runningCount = static_cast<int32_t>(m_service->m_running.size());
    }
    CURL* easy = PrepareHandle(response);
    Transfer& t = m_transfers[easy];
    t.id = id;
    t.response = response;
    // Read after PrepareHandle has run the request's SetOptions; Retry measures new bytes against
    // this value.
    t.resumedFrom = response->Request()->ResumeOffset();
    curl_multi_add_handle(m_multi, easy);
  }
}

// Reusing the newest cached handle lets the older ones age at the front until IdleStep frees them.
// The options are applied from general to specific, because a later curl_easy_setopt replaces an
// earlier value: service defaults, then response, then request.
CURL* HttpService::Worker::PrepareHandle(const ResponsePtr& response) {
  CURL* easy = nullptr;
  if (!m_cache.empty()) {
    easy = m_cache.back().easy;  // the most recently released
    m_cache.pop_back();
  } else {
    easy = curl_easy_init();
  }
  PrepareEasy(easy);
  m_service->m_easyDefaults(easy);
  response->SetOptions(easy);
  response->Request()->SetOptions(easy);
  return easy;
}

void HttpService::Worker::CheckPass() {
  if (m_service->m_generation != m_generation) {
    // Cancel erases the task and raises the generation under this lock, so a scan that sees the
    // new generation also sees the task gone.
    std::lock_guard<std::recursive_mutex> running(m_service->m_runningLock);
    m_generation = m_service->m_generation;
    for (auto it = m_transfers.begin(); it != m_transfers.end();) {
      // DropCancelled erases the current entry, so the next position is taken first.
      auto next = std::next(it);
      if (!m_service->m_running.count(it->second.id)) DropCancelled(it->first, it->second);
      it = next;
    }
  }
  const uint32_t now = TickCount();
  for (auto& entry : m_transfers) {
    Transfer& t = entry.second;
    HttpRequest* request = t.response->Request();
    // Until a total is known the two events wait; Finish posts them at the latest.
    if (!t.notified && request->ShowsTotal()) Notify(t, entry.first);
    if (request->TakeProgressDue(now)) m_service->PostProgressEvent(t.id, t.response);
  }
}

// easy is null when Finish calls, since Collect has then already gathered the status and headers.
// During the transfer they are read here first, so that the events find them in the response.
void HttpService::Worker::Notify(Transfer& t, CURL* easy) {
  t.notified = true;
  if (easy) t.response->ReadSoFar(easy);
  m_service->PostFileNameEvent(t.id, t.response);
  m_service->PostSizeEvent(t.id, t.response);
}

// Under the running lock: the task was cancelled.
void HttpService::Worker::DropCancelled(CURL* easy, Transfer& t) {
  // Once the handle is out of the multi handle, curl no longer calls into the response, and its
  // pointers can be removed.
  curl_multi_remove_handle(m_multi, easy);
  m_service->PurgeEvents(t.id);
  t.response->RemoveOptions(easy);
  Release(easy, t);
}

void HttpService::Worker::ReadMessages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message is no longer valid after curl_multi_remove_handle, so the handle and the result
    // are copied out first.
    CURL* easy = msg->easy_handle;
    const int code = msg->data.result;
    curl_multi_remove_handle(m_multi, easy);
    auto it = m_transfers.find(easy);
    if (it == m_transfers.end()) {
      curl_easy_reset(easy);
      m_cache.push_back({TickCount(), easy});
      continue;
    }
    if (!Retry(easy, it->second, code)) Finish(easy, it->second, code);
  }
}

// True when the transfer was started again.
bool HttpService::Worker::Retry(CURL* easy, Transfer& t, int code) {
  HttpResponse* response = t.response.get();
  // This counter is not reset while the transfer lives, so these failures are limited to
  // kMaxResolveRetries in total.
  if (IsResolveRetryCode(code) && t.retries < kMaxResolveRetries && response->Request()) {
    ++t.retries;
    std::string entry = ResolveHost(response->Request()->Url());
    // Pins the address just looked up for the next attempt; with an empty result curl resolves the
    // name itself.
    if (!entry.empty()) {
      t.resolve = curl_slist_append(t.resolve, entry.c_str());
      curl_easy_setopt(easy, CURLOPT_RESOLVE, t.resolve);
    }
    // The sleep holds up this worker's other transfers as well, so the delay has to stay short.
    std::this_thread::sleep_for(kResolveRetryDelay);
    return Resume(easy, t);
  }
  if (IsResumeRetryCode(code)) {
    // Started at 1000 with 5000 bytes now written, the counter goes back to 0, and Resume makes
    // 5000 the new mark; an attempt that ends at 5000 again counts as stuck. A data response
    // reports 0 here, so its attempts just add up to the limit.
    const int64_t written = response->WrittenSoFar();
    if (written > t.resumedFrom) t.resumeRetries = 0;  // the attempt brought bytes: not stuck
    if (t.resumeRetries >= kMaxResumeRetries) return false;
    ++t.resumeRetries;
    return Resume(easy, t);
  }
  // The requested range could not be used. The response and the handle must both go back to offset
  // 0, or the body would not match its place in the file.
  if (code == CURLE_RANGE_ERROR) {
    response->RestartFromZero();
    curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
    t.resumedFrom = 0;
    curl_multi_add_handle(m_multi, easy);
    m_service->PostSizeEvent(t.id, t.response);
    return true;
  }
  return false;
}

// Starts the transfer again from the end of what the partial file holds, sending the request
// body again from its first byte.  False, leaving the transfer stopped, when the body cannot be
// sent again: the attempt's failure stands.
bool HttpService::Worker::Resume(CURL* easy, Transfer& t) {
  HttpRequest* request = t.response->Request();
  if (request && !request->RewindBody()) return false;
  const int64_t offset = t.response->WrittenSoFar();
  if (offset != 0) {
    curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    // The request's offset has to follow the handle's, because PartialFileComplete computes the
    // expected size from it. For requests without a partial file the cast gives null.
    if (auto* file = dynamic_cast<File::FileRequest*>(request)) file->SetResumeOffset(offset);
    t.resumedFrom = offset;
  } else {
    t.response->DropPartialBody();  // the attempt starts over at the first byte
  }
  // ReadMessages took the handle out of the multi handle; adding it again is what starts the new
  // attempt.
  curl_multi_add_handle(m_multi, easy);
  return true;
}

void HttpService::Worker::Finish(CURL* easy, Transfer& t, int code) {
  // Runs before the completion is posted, because the response's getters read what it stores.
  t.response->Collect(easy, code);
  if (!t.notified) Notify(t, nullptr);
  {
    std::lock_guard<std::recursive_mutex> running(m_service->m_runningLock);
    // The running lock decides between Finish and Cancel. If Cancel came first, the entry is gone,
    // the task's events are purged and no completion is posted; if Finish came first, Cancel no
    // longer finds the task and returns false.
    auto it = m_service->m_running.find(t.id);
    // The handle gives up its pointers into the response before the completion is posted.
    t.response->RemoveOptions(easy);
    if (it == m_service->m_running.end()) {
      m_service->PurgeEvents(t.id);
    } else {
      m_service->m_running.erase(it);
      m_service->m_runningCount = static_cast<int32_t>(m_service->m_running.size());
      m_service->PostCompletion(t.id, t.response);
    }
  }
  Release(easy, t);
}

// Drops the transfer and keeps its handle for the next task.
void HttpService::Worker::Release(CURL* easy, Transfer& t) {
  // The reset comes before the list is freed, because the handle still points to it. It keeps the
  // handle's caches for the next task.
  curl_easy_reset(easy);
  curl_slist_free_all(t.resolve);
  // t refers to the entry erased here and must not be used afterwards, by the callers either.
  m_transfers.erase(easy);
  m_cache.push_back({TickCount(), easy});
}

HttpService::HttpService(EasyDefaults defaults) : m_easyDefaults(defaults) {}

HttpService::~HttpService() { Stop(); }

int32_t HttpService::PushBack(std::unique_ptr<HttpRequest> request) {
  return Push(std::move(request), true);
}

int32_t HttpService::PushFront(std::unique_ptr<HttpRequest> request) {
  return Push(std::move(request), false);
}

// Threads that have ended are joined first. The task is queued and the need for a thread decided
// under one lock, which IdleStep relies on; the wake-up follows after the lock is released, so the
// woken worker can take the task at once.
int32_t HttpService::Push(std::unique_ptr<HttpRequest> request, bool back) {
  ReapThreads();
  int32_t id = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pendingLock);
    id = NextTaskId();
    if (back)
      m_pending.emplace_back(id, std::move(request));
    else
      m_pending.emplace_front(id, std::move(request));
    m_pendingCount = static_cast<int32_t>(m_pending.size());
    SpawnIfNeeded();
  }
  WakeWorkers(true);
  return id;
}

// Under the pending lock.
void HttpService::SpawnIfNeeded() {
  const int32_t threads = m_threadCount;
  if (m_stopping) return;
  // Two threads with 4 tasks each serve 8, so 3 pending and 5 running start nothing, while a ninth
  // task starts a third thread if m_maxThreads allows it. Without any thread one is started
  // whatever the limits say.
  if (threads > 0 &&
      (threads >= m_maxThreads || threads * m_tasksPerThread >= m_pendingCount + m_runningCount))
    return;
  ++m_threadCount;
  // Shared by the thread and its list entry, as either may be gone first.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Worker> worker(new Worker(this));
  {
    // Registered before the thread starts, so a wake-up sent early is not lost.
    std::lock_guard<std::mutex> lock(m_wakeLock);
    m_wakeHandles.push_back({worker->Multi(), worker->Hungry()});
  }
  try {
    std::thread thread([this, ended, w = worker.get()] {
      SigpipeGuard noSigpipe;  // also while the worker's connections are closed
      std::unique_ptr<Worker> own(w);
      own->Run();
      {
        // WakeWorkers uses the multi handle under this lock, so the entry has to go before the
        // worker is destroyed.
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_wakeHandles.remove({own->Multi(), own->Hungry()});
      }
      own.reset();
      *ended = true;
    });
    // The thread exists and its lambda owns the worker from here on; if the thread could not be
    // created, this pointer still frees it.
    worker.release();
    std::lock_guard<std::mutex> lock(m_threadsLock);
    m_threads.push_back({std::move(thread), ended});
  } catch (const std::system_error&) {
    // A thread that could not be created still counts as alive: later tasks wait for workers.
    std::lock_guard<std::mutex> lock(m_wakeLock);
    m_wakeHandles.remove({worker->Multi(), worker->Hungry()});
  }
}

// With onlyHungry set, exchanging the flag claims the worker, so two quick pushes wake two
// different ones. If no worker is hungry nobody is woken, and the task waits until one has room.
void HttpService::WakeWorkers(bool onlyHungry) {
  std::lock_guard<std::mutex> lock(m_wakeLock);
  for (const auto& w : m_wakeHandles) {
    if (!onlyHungry) {
      curl_multi_wakeup(w.first);
    } else if (w.second->exchange(false)) {
      // One worker per task is enough: a worker checks the pending list again before it waits.
      curl_multi_wakeup(w.first);
      return;
    }
  }
}

// Ended threads are moved out under the lock and joined after it is released. The flag is the last
// thing a thread sets, after destroying its worker, so the join is short.
void HttpService::ReapThreads() {
  std::list<ThreadEntry> ended;
  {
    std::lock_guard<std::mutex> lock(m_threadsLock);
    for (auto it = m_threads.begin(); it != m_threads.end();) {
      auto next = std::next(it);
      if (*it->ended) ended.splice(ended.end(), m_threads, it);
      it = next;
    }
  }
  for (ThreadEntry& e : ended) e.thread.join();
}

// False means the id is unknown or the task has already finished. For a running task, true only
// says that it left the running list; its worker drops the transfer later.
bool HttpService::Cancel(int32_t taskId, bool closeFile) {
  // Declared outside the locked block, so the request and its callback references are released
  // after the pending lock.
  std::unique_ptr<HttpRequest> dropped;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pendingLock);
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
      if (it->first != taskId) continue;
      dropped = std::move(it->second);
      m_pending.erase(it);
      m_pendingCount = static_cast<int32_t>(m_pending.size());
      break;
    }
  }
  if (dropped) return true;
  {
    std::lock_guard<std::recursive_mutex> lock(m_runningLock);
    auto it = m_running.find(taskId);
    if (it == m_running.end()) return false;
    if (closeFile) it->second->ClosePartialFile();
    m_running.erase(it);
    m_runningCount = static_cast<int32_t>(m_running.size());
    // Tells the workers' CheckPass to look for transfers whose task is gone. The transfer is left
    // to its worker, since only that thread works with its handles.
    ++m_generation;
  }
  WakeWorkers();
  return true;
}

// The flag is set before the wake-up, so a worker leaving its poll sees it at the top of its loop.
// Only when all threads are joined are the leftover tasks dropped, without a completion. A second
// call finds empty lists and does nothing more.
void HttpService::Stop() {
  m_stopping = true;
  WakeWorkers();
  std::list<ThreadEntry> threads;
  {
    std::lock_guard<std::mutex> lock(m_threadsLock);
    threads.swap(m_threads);
  }
  for (ThreadEntry& e : threads) e.thread.join();
  m_threadCount = 0;
  // Filled by swapping, so that the requests and responses are destroyed after the locks are
  // released.
  std::list<std::pair<int32_t, std::unique_ptr<HttpRequest>>> pending;
  std::map<int32_t, ResponsePtr> running;
  {
    std::lock_guard<std::recursive_mutex> lock(m_pendingLock);
    pending.swap(m_pending);
    m_pendingCount = 0;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(m_runningLock);
    running.swap(m_running);
    m_runningCount = 0;
    ++m_generation;
  }
}

// Builds the host:port:address form that CURLOPT_RESOLVE expects: a host part of files:8080 gives
// files:8080: followed by the IPv4 address found. An empty result means there is nothing to pin.
std::string HttpService::ResolveHost(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::string();
  size_t start = scheme + 3;
  // Without a slash after the host, find returns npos and the length exceeds the string, so substr
  // takes all the rest.
  std::string hostPort = url.substr(start, url.find('/', start) - start);
  std::string host = hostPort, port = "80";
  size_t colon = hostPort.find(':');
  if (colon != std::string::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  in_addr probe;
  // A host that already is an IPv4 address needs no lookup.
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &probe) == 1) return std::string();
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::string();
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof(text));
  freeaddrinfo(found);
  return host + ":" + port + ":" + text;
}

}  // namespace Base
}  // namespace Http
