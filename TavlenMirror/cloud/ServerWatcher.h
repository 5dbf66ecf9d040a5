#pragma once
// The cloud change watcher: asks the drive metadata SDK every 10000 ms which cloud folders
// changed, turns their keys into paths under the sync root and hands the paths (each with its
// whole subtree) and the SDK's overflow flag to its listener.
//
//   auto w = std::make_shared<ServerWatcher>(pathHelper, listener, clock);
//   w->start();        // the first request goes out 10000 ms later
//   w.reset();         // stops at once, also in the middle of a pause
//
// All of its own work runs on one worker thread, one task at a time: the pause, the request,
// the handling of a result and the listener's call.  At most one request is outstanding.  The
// SDK's callback holds the watcher weakly and only posts work.  The pause waits on the
// watcher's condition variable, so that destroying the watcher never waits for it; it waits
// only for a listener call in progress.  Keys that have no path under the sync root, or whose
// folder names are not safe names, are dropped from the notification.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/ServerPathHelper.h"
#include "cloud/WatchClock.h"
#include "kalderCore/public/common/Differ.h"
#include "platform/orbicore/OrbiThreadPool.h"

class ServerWatcher : public std::enable_shared_from_this<ServerWatcher> {
 public:
  using Listener = std::function<void(const std::vector<kalder::RecursiveFilePath>&, bool)>;
  static constexpr int64_t kPauseMs = 10000;

  ServerWatcher(std::shared_ptr<ServerPathHelper> pathHelper, Listener listener,
                std::shared_ptr<WatchClock> clock = nullptr);
  virtual ~ServerWatcher();

  // Starts the loop (nothing with an empty listener).  Called once, after the watcher is held
  // by a shared pointer.
  void start();
  // Ends the loop after the task in progress without waiting for it; the watcher must still be
  // destroyed later, on another thread.
  void stopSoon();
  // True on the watcher's own worker thread, where it must never be destroyed (the worker
  // would wait for itself).
  bool onOwnWorker() const;

 private:
  void scheduleFetch();
  void startfetch();
  void postResult(std::shared_ptr<std::set<std::string>> keys, bool overflow);
  void handleResult(const std::shared_ptr<std::set<std::string>>& keys, bool overflow);
  // Waits kPauseMs; false when the watcher is stopping.
  bool pause();

  Listener listener;
  std::shared_ptr<ServerPathHelper> pathHelper;
  std::shared_ptr<WatchClock> clock;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::atomic<std::thread::id> worker{};  // set by the worker's first task
  OrbiThreadPool pool{1};  // last: stopped first
};
