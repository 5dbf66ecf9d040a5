// Delivery of events and results on the starting thread's task loop.
#include "TavlenFetch/HttpServiceMain.h"

#include "TavlenFetch/FileSystem.h"
#include "TavlenFetch/TavlenFetch.h"
#include "base/MessageLoop.h"

namespace Http {
namespace Base {

// Moves events from worker threads to the task loop of the thread that started the library. A
// worker puts an entry into one of four queues and then posts a loop task. That task is not tied
// to its entry: it delivers whichever queued event ranks first when it runs. The loop pointer here
// is shared with the loop's destruction callback, so both sides use it only under the lock. Posted
// tasks reach the service through a weak reference to its core, which the destructor empties
// before it stops the workers.
struct DeliveryTarget::State {
  std::mutex lock;
  VurUrar::CMessageLoop* loop = nullptr;
  boost::signals2::connection onDestroy;
};

namespace {

class FunctionTask : public VurUrar::CTask {
 public:
  explicit FunctionTask(std::function<void()> fn) : m_fn(std::move(fn)) {}
  void Run() override { m_fn(); }

 private:
  std::function<void()> m_fn;
};

}  // namespace

DeliveryTarget::DeliveryTarget() : m_state(std::make_shared<State>()) {
  m_state->loop = VurUrar::CMessageLoop::Self();
  if (!m_state->loop) return;
  // The subscription holds only a weak reference, so a callback that arrives after the target is
  // gone finds no state and does nothing.
  std::weak_ptr<State> weak = m_state;
  m_state->onDestroy = m_state->loop->SubscribeOnDestroy(
      [weak] {
        if (auto state = weak.lock()) {
          std::lock_guard<std::mutex> lock(state->lock);
          state->loop = nullptr;
        }
      },
      0);
}

DeliveryTarget::~DeliveryTarget() {
  std::lock_guard<std::mutex> lock(m_state->lock);
  // Once the loop has begun its destruction the pointer is null, and there is nothing left to
  // disconnect from.
  if (m_state->loop) m_state->onDestroy.disconnect();
  m_state->loop = nullptr;
}

// Posting under the lock keeps the loop from passing its destruction callback between the check
// and the post. Without a loop, fn is dropped.
void DeliveryTarget::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(m_state->lock);
  if (m_state->loop) m_state->loop->PostTask(new FunctionTask(std::move(fn)));
}

AsyncServiceBase::~AsyncServiceBase() = default;

HttpServiceMain::HttpServiceMain(EasyDefaults defaults, std::shared_ptr<DeliveryTarget> target)
    : HttpService(defaults), m_target(std::move(target)), m_core(std::make_shared<Core>()) {
  m_core->service = this;
}

HttpServiceMain::~HttpServiceMain() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_core->lock);
    // Taking the core lock waits for a delivery in progress on another thread; after this, tasks
    // still in the loop find no service.
    m_core->service = nullptr;
  }
  // The workers must be joined while the queues and the overriding Post functions still exist,
  // because they may post until they end.
  Stop();
  for (Queue* q : {&m_completion, &m_progress, &m_fileName, &m_size}) {
    std::list<std::pair<int32_t, ResponsePtr>> items;
    {
      std::lock_guard<std::recursive_mutex> lock(q->lock);
      items.swap(q->items);
    }
  }
}

// The entry is queued before the task is posted, so the task cannot run ahead of its event. A task
// whose event was purged meanwhile may find every queue empty and then does nothing.
void HttpServiceMain::Post(Queue& queue, int32_t taskId, const ResponsePtr& response) {
  {
    std::lock_guard<std::recursive_mutex> lock(queue.lock);
    queue.items.emplace_back(taskId, response);
  }
  std::weak_ptr<Core> weak = m_core;
  m_target->Post([weak] {
    auto core = weak.lock();
    if (!core) return;
    // Held for the whole delivery, callback included, so the service cannot be destroyed under it
    // by another thread.
    std::lock_guard<std::recursive_mutex> lock(core->lock);
    if (core->service) core->service->DeliverOne();
  });
}

// An event for an object that is absent or no longer valid would be consumed without a call
// (objects do not become valid again), so it is not queued at all.
void HttpServiceMain::PostSizeEvent(int32_t id, const ResponsePtr& r) {
  if (r->Request()->Size().Valid()) Post(m_size, id, r);
}
void HttpServiceMain::PostFileNameEvent(int32_t id, const ResponsePtr& r) {
  if (r->Request()->FileName().Valid()) Post(m_fileName, id, r);
}
void HttpServiceMain::PostProgressEvent(int32_t id, const ResponsePtr& r) {
  if (r->Request()->Progress().Valid()) Post(m_progress, id, r);
}
// Queued without a validity check, because delivering a completion also purges the task's leftover
// events, releases the result and joins ended workers.
void HttpServiceMain::PostCompletion(int32_t id, const ResponsePtr& r) {
  Post(m_completion, id, r);
}

bool HttpServiceMain::PopFront(Queue& queue, std::pair<int32_t, ResponsePtr>* entry) {
  std::lock_guard<std::recursive_mutex> lock(queue.lock);
  if (queue.items.empty()) return false;
  *entry = std::move(queue.items.front());
  queue.items.pop_front();
  return true;
}

void HttpServiceMain::PurgeOne(Queue& queue, int32_t taskId) {
  ResponsePtr dropped;  // released after the lock
  std::lock_guard<std::recursive_mutex> lock(queue.lock);
  for (auto it = queue.items.begin(); it != queue.items.end(); ++it) {
    if (it->first != taskId) continue;
    dropped = std::move(it->second);
    // Erasing invalidates the iterator, so the search ends here, after at most one entry, the
    // oldest of the task.
    queue.items.erase(it);
    return;
  }
}

void HttpServiceMain::PurgeEvents(int32_t taskId) {
  PurgeOne(m_size, taskId);
  PurgeOne(m_fileName, taskId);
  PurgeOne(m_progress, taskId);
}

// If a worker posts progress for task 5 and then a file name for task 6, the first loop task
// delivers the file name and the second the progress.
void HttpServiceMain::DeliverOne() {
  std::pair<int32_t, ResponsePtr> entry;
  if (PopFront(m_fileName, &entry)) return DeliverFileName(entry.first, entry.second);
  if (PopFront(m_size, &entry)) return DeliverSize(entry.first, entry.second);
  if (PopFront(m_progress, &entry)) return DeliverProgress(entry.first, entry.second);
  DeliverCompletion();
}

void HttpServiceMain::DeliverFileName(int32_t taskId, const ResponsePtr& response) {
  HttpRequest* request = response->Request();
  // Checked again, since the object may have been invalidated between posting and delivery.
  if (!request->FileName().Valid()) return;
  std::wstring name = Fs::LastComponent(request->TargetPath(), false);
  // The text belongs to the local string, so a callback that needs it later must copy it.
  const wchar_t* text = name.c_str();
  request->FileName().Invoke(taskId, text);
}

void HttpServiceMain::DeliverSize(int32_t taskId, const ResponsePtr& response) {
  HttpRequest* request = response->Request();
  int64_t offset = request->ResumeOffset();
  // Stays 0 in the report when ExpectedTotal does not set it.
  int64_t total = 0;
  ExpectedTotal(response->Headers(), response->Status(), offset, &total);
  request->Size().Invoke(taskId, total, offset);
}

void HttpServiceMain::DeliverProgress(int32_t taskId, const ResponsePtr& response) {
  HttpRequest* request = response->Request();
  if (!request->Progress().Valid() || !request->HasProgressRecord() || !request->ProgressUpdated())
    return;
  ProgressRecord* snap = request->m_snapshots;
  // Newest first: the older records move down before the fresh one is read into slot 0.
  snap[2] = snap[1];
  snap[1] = snap[0];
  snap[0] = request->ReadProgress();
  double dlTotal = snap[0].dlTotal, dlNow = snap[0].dlNow;
  // The counters cover only the resumed part: with offset 1000, total 500 and now 200 the callback
  // gets 1500 and 1200. With a total of 0 both are left unshifted.
  if (dlTotal > 0.5) {
    const double offset = static_cast<double>(request->ResumeOffset());
    dlTotal += offset;
    dlNow += offset;
  }
  request->ClearProgressUpdated();
  double dlSpeed = 0, ulSpeed = 0;
  // Equal ticks leave the speeds at 0 and avoid a division by zero. Ticks wrap at 1000: from 900
  // to 100 the unsigned difference plus 1000 gives 200, so 4000 bytes make 20000 per second.
  if (snap[0].updateTick != snap[1].updateTick) {
    uint32_t ticks = snap[0].updateTick - snap[1].updateTick;
    if (snap[0].updateTick < snap[1].updateTick) ticks += 1000;
    dlSpeed = (snap[0].dlNow - snap[1].dlNow) * 1000 / ticks;
    ulSpeed = (snap[0].ulNow - snap[1].ulNow) * 1000 / ticks;
  }
  double ulTotal = snap[0].ulTotal, ulNow = snap[0].ulNow;
  request->Progress().Invoke(taskId, dlTotal, dlNow, dlSpeed, ulTotal, ulNow, ulSpeed);
}

void HttpServiceMain::DeliverCompletion() {
  std::pair<int32_t, ResponsePtr> front;
  {
    std::lock_guard<std::recursive_mutex> lock(m_completion.lock);
    if (m_completion.items.empty()) return;
    // Copied, not popped, so that a cancel from the progress callback below still finds the result
    // in the queue.
    front = m_completion.items.front();
  }
  // The last progress report comes just before the completion.
  if (front.second->Request()->ProgressUpdated()) DeliverProgress(front.first, front.second);
  {
    std::lock_guard<std::recursive_mutex> lock(m_completion.lock);
    // The progress callback may have cancelled this task; the front is then a different result or
    // none, and no completion is delivered.
    if (m_completion.items.empty() || m_completion.items.front().second != front.second) return;
    m_completion.items.pop_front();
  }
  PurgeEvents(front.first);
  // The object outlives the result it is given: the result goes first.
  MethodRef completion(front.second->Request()->Completion().get());
  ZENTHTTPRESPONSE handle = front.second.get();
  completion.Invoke(front.first, handle);
  // The callback got a bare pointer that this reference kept alive, so it must not keep the handle
  // after returning.
  front.second.reset();
  ReapThreads();
}

// The base class knows only pending and running tasks. A finished task whose completion still
// waits is caught here, and false means that neither place had it.
bool HttpServiceMain::Cancel(int32_t taskId, bool closeFile) {
  if (HttpService::Cancel(taskId, closeFile)) {
    PurgeEvents(taskId);
    return true;
  }
  ResponsePtr dropped;
  {
    std::lock_guard<std::recursive_mutex> lock(m_completion.lock);
    for (auto it = m_completion.items.begin(); it != m_completion.items.end(); ++it) {
      if (it->first != taskId) continue;
      dropped = std::move(it->second);
      m_completion.items.erase(it);
      break;
    }
  }
  PurgeEvents(taskId);
  return dropped != nullptr;
}

}  // namespace Base
}  // namespace Http
