#pragma once
// The cloud change watcher: keeps one request for changed cloud folders outstanding at the drive
// metadata SDK, turns the keys of each answer into paths under the sync root and hands the paths
// (each with its whole subtree, marked as an echo when the SDK knows the folder's change was
// this client's own commit) and the SDK's overflow flag to its listener.
//
//   auto w = std::make_shared<ServerWatcher>(pathHelper, listener, clock);
//   w->start();        // the first request goes out at once
//   w.reset();         // stops at once, also while a request is held or a pause runs
//
// A request is a held change fetch: while nothing changed, the SDK holds it until the drive
// signals a change (from any process) or kHoldMs has passed, so a change is heard as it is
// committed, with no polling in between.  After a result with changes the next request waits
// kPaceMs, so that a burst of commits makes one notification rather than one each; after an
// empty result (the hold ran out) it goes out at once; after a failure it waits kPauseMs.
//
// All of its own work runs on one worker thread, one task at a time: the pause, the request,
// the handling of a result and the listener's call.  The SDK's callback holds the watcher
// weakly and only posts work; the destructor abandons a held request, so that the SDK neither
// keeps it nor takes its changes for nobody.  Pauses wait on the watcher's condition variable,
// so that destroying the watcher never waits for them; it waits only for a listener call in
// progress.  Keys that have no path under the sync root, or whose folder names are not safe
// names, are dropped from the notification.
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
  static constexpr int64_t kPauseMs = 10000;  // after a failed request
  static constexpr int64_t kPaceMs = 1000;    // after a result with changes
  static constexpr int64_t kHoldMs = 10000;   // the longest the SDK holds a request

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
  // Posts startfetch after a wait of `waitMs`.
  void scheduleFetch(int64_t waitMs);
  void startfetch(int64_t waitMs);
  // `elsewhere`: the keys changed elsewhere; the others echo this client's own commits.
  void postResult(std::shared_ptr<std::set<std::string>> keys, bool overflow,
                  std::shared_ptr<std::set<std::string>> elsewhere);
  void handleResult(const std::shared_ptr<std::set<std::string>>& keys, bool overflow,
                    const std::shared_ptr<std::set<std::string>>& elsewhere);
  // Waits `ms` on the clock; false when the watcher is stopping.
  bool pause(int64_t ms);

  Listener listener;
  std::shared_ptr<ServerPathHelper> pathHelper;
  std::shared_ptr<WatchClock> clock;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  uint64_t fetchId = 0;  // the request outstanding (guarded by mutex), for abandoning it
  std::atomic<std::thread::id> worker{};  // set by the worker's first task
  OrbiThreadPool pool{1};  // last: stopped first
};
