#pragma once
// Delivery of a service's events to the thread that started the library.  Workers put events
// into four queues and post one task per event to the task loop captured at start-up; each task
// delivers the most urgent event queued at that moment, in this order: file name, size,
// progress, completion.  So within a service file-name events come before size events, size
// before progress, and progress before completions; the completion of a task comes after its
// other events because it purges what is left of them.  Callbacks run with no library lock held
// except the one that keeps the service alive while a delivery runs, so a callback may start or
// cancel tasks (but must not clean the library up).
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "TavlenFetch/HttpService.h"

namespace VurUrar {
class CMessageLoop;
}

namespace Http {
namespace Base {

// The task loop of the thread that started the library.  Posts after that loop began its
// destruction are dropped.
class DeliveryTarget {
 public:
  // The calling thread's loop; a thread without one gets a target that delivers nothing.
  DeliveryTarget();
  ~DeliveryTarget();
  DeliveryTarget(const DeliveryTarget&) = delete;
  DeliveryTarget& operator=(const DeliveryTarget&) = delete;

  // Runs fn on the loop's thread, later.
  void Post(std::function<void()> fn);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

class AsyncServiceBase {
 public:
  virtual ~AsyncServiceBase();
  // Delivery thread: delivers at most one queued event.
  virtual void DeliverOne() {}
};

class HttpServiceMain : public HttpService, public AsyncServiceBase {
 public:
  HttpServiceMain(EasyDefaults defaults, std::shared_ptr<DeliveryTarget> target);
  // Stops the workers, then discards every queued event and result without a callback.
  ~HttpServiceMain() override;

  bool Cancel(int32_t taskId, bool closeFile) override;
  void DeliverOne() override;

 protected:
  void PurgeEvents(int32_t taskId) override;
  void PostSizeEvent(int32_t taskId, const ResponsePtr& response) override;
  void PostFileNameEvent(int32_t taskId, const ResponsePtr& response) override;
  void PostProgressEvent(int32_t taskId, const ResponsePtr& response) override;
  void PostCompletion(int32_t taskId, const ResponsePtr& response) override;

 private:
  struct Queue {
    std::recursive_mutex lock;
    std::list<std::pair<int32_t, ResponsePtr>> items;
  };
  // What the posted tasks hold: the service while it lives.
  struct Core {
    std::recursive_mutex lock;
    HttpServiceMain* service;
  };

  void Post(Queue& queue, int32_t taskId, const ResponsePtr& response);
  static bool PopFront(Queue& queue, std::pair<int32_t, ResponsePtr>* entry);
  static void PurgeOne(Queue& queue, int32_t taskId);
  void DeliverFileName(int32_t taskId, const ResponsePtr& response);
  void DeliverSize(int32_t taskId, const ResponsePtr& response);
  void DeliverProgress(int32_t taskId, const ResponsePtr& response);
  void DeliverCompletion();

  std::shared_ptr<DeliveryTarget> m_target;
  std::shared_ptr<Core> m_core;
  Queue m_completion, m_progress, m_fileName, m_size;
};

}  // namespace Base
}  // namespace Http
