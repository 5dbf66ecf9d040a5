#include "cloud/ServerWatcher.h"

#include "cloud/CloudSdk.h"
#include "platform/orbicore/Logger.h"

ServerWatcher::ServerWatcher(std::shared_ptr<ServerPathHelper> pathHelper, Listener listener,
                             std::shared_ptr<WatchClock> clock)
    : listener(std::move(listener)),
      pathHelper(std::move(pathHelper)),
      clock(clock ? std::move(clock) : std::make_shared<SteadyWatchClock>()) {}

ServerWatcher::~ServerWatcher() {
  uint64_t outstanding;
  {
    std::lock_guard<std::mutex> g(mutex);
    stopping = true;
    outstanding = fetchId;
  }
  wake.notify_all();
  // A held request would wait out its hold and take the feed's changes for nobody.
  if (outstanding != 0) cloudSdk().abandonCloudDirChange(outstanding);
  pool.stop();  // lets the task in progress end: a pause ends at once, a listener call runs out
}

void ServerWatcher::start() {
  if (listener) scheduleFetch(0);
}

void ServerWatcher::stopSoon() {
  {
    std::lock_guard<std::mutex> g(mutex);
    stopping = true;
  }
  wake.notify_all();
}

bool ServerWatcher::onOwnWorker() const { return worker.load() == std::this_thread::get_id(); }

void ServerWatcher::scheduleFetch(int64_t waitMs) {
  try {
    pool.enqueue([this, waitMs] {
      worker.store(std::this_thread::get_id());
      startfetch(waitMs);
    });
  } catch (const std::exception&) {
    // The pool is stopping: the loop ends here.
  }
}

bool ServerWatcher::pause(int64_t ms) {
  std::unique_lock<std::mutex> lock(mutex);
  const int64_t until = clock->nowMs() + ms;
  while (!stopping && clock->waitUntil(lock, wake, until)) {
  }
  return !stopping;
}

void ServerWatcher::startfetch(int64_t waitMs) {
  if (waitMs > 0 && !pause(waitMs)) return;
  std::weak_ptr<ServerWatcher> weak = weak_from_this();
  // Sent under the lock, so that the destructor either sees the request's id or stops it from
  // going out; the SDK never calls back inline.
  std::lock_guard<std::mutex> g(mutex);
  if (stopping) return;
  fetchId = cloudSdk().fetchCloudDirChange(
      [weak](std::shared_ptr<std::set<std::string>> keys, bool overflow, int code,
             std::shared_ptr<std::set<std::string>> elsewhere) {
        std::shared_ptr<ServerWatcher> self = weak.lock();
        if (!self) return;
        Logger() << "ServerWatcher::startfetch - "
                 << "fetchCloudDirChange errorcode:" << code << Logger::endl;
        if (code != 0) {
          self->scheduleFetch(kPauseMs);
        } else {
          self->postResult(std::move(keys), overflow, std::move(elsewhere));
        }
        // `self` may be the last reference: the destructor then runs here, on the SDK's thread,
        // never on the watcher's own worker.
      },
      std::chrono::milliseconds(kHoldMs));
}

void ServerWatcher::postResult(std::shared_ptr<std::set<std::string>> keys, bool overflow,
                               std::shared_ptr<std::set<std::string>> elsewhere) {
  try {
    pool.enqueue([this, keys, overflow, elsewhere] { handleResult(keys, overflow, elsewhere); });
  } catch (const std::exception&) {
  }
}

void ServerWatcher::handleResult(const std::shared_ptr<std::set<std::string>>& keys,
                                 bool overflow,
                                 const std::shared_ptr<std::set<std::string>>& elsewhere) {
  std::vector<kalder::RecursiveFilePath> paths;
  if (keys) {
    for (const std::string& key : *keys) {
      kalder::Error error;
      kalder::FilePath path = pathHelper->queryPathFromDirkey(key, error);
      if (error.code() != 0) continue;
      // Without the SDK's word, a change counts as made elsewhere.
      paths.emplace_back(path, -1, elsewhere && !elsewhere->count(key));
    }
  }
  const uint32_t keyCount = keys ? static_cast<uint32_t>(keys->size()) : 4294967295u;
  Logger() << "ServerWatcher::handleResult - "
           << "dirkeySet count:" << keyCount << ",changed_paths count:" << paths.size()
           << ",overflow_flag:" << overflow << Logger::endl;
  listener(paths, overflow);
  // Changes come in bursts: the pace gathers the rest of one into the next result.
  const bool changed = (keys && !keys->empty()) || overflow;
  startfetch(changed ? kPaceMs : 0);
}
