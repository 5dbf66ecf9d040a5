#pragma once
// "A file of this folder was written": a signal that crosses processes, for clients that would
// otherwise ask the drive again and again whether something changed.  The folder-based service
// watches its folder for writes to its SQLite log (drive.db-wal), which every commit of every
// process makes, so a listener hears of a change another process committed without polling the
// database.
//
//   drivesvc::FolderSignal signal(folder, {"drive.db-wal"});
//   int64_t id = signal.listen([] { /* something may have changed: ask again */ });
//   ...
//   signal.unlisten(id);   // the listener is not running and will not run again
//
// The folder is watched (inotify) only while someone listens: an idle client that does not
// listen costs nothing, and one that listens wakes only when a watched file is written.  The
// events of one burst of writes are gathered for kGatherMs and answered by one call of each
// listener, on the signal's own thread; the gathering also lets the writer finish the commit
// whose write was heard before a listener reads.  notify() makes the same call for a change this
// process knows of without a write (or where the folder cannot be watched).  A listener may be
// called when nothing that it cares for changed; it only posts work and returns.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace drivesvc {

class FolderSignal {
 public:
  using Listener = std::function<void()>;
  static constexpr int kGatherMs = 20;

  // Watches the files of `folder` named in `names` (plain names of the folder itself).
  FolderSignal(std::string folder, std::set<std::string> names);
  ~FolderSignal();
  FolderSignal(const FolderSignal&) = delete;
  FolderSignal& operator=(const FolderSignal&) = delete;

  // Adds a listener; its id (never 0).  The folder's watch is armed with the first listener;
  // watching() says whether writes by other processes are heard.
  int64_t listen(Listener listener);
  // After this returns the listener is not running and will not run again (unless called from
  // inside a listener, which is allowed and returns at once).  The last one disarms the watch.
  void unlisten(int64_t id);
  // Calls the listeners soon, on the signal's thread, as a write would.
  void notify();
  // True while the folder is watched (false with no listener, or where inotify failed).
  bool watching();

  // Whether a buffer of inotify records read from the watch names one of `names` (or reports
  // that events were lost); records are checked against the bytes read before use.  For tests.
  static bool recordsNameAny(const char* data, size_t size, const std::set<std::string>& names);

 private:
  void run();
  void deliver();
  void arm();     // mutex_ held
  void disarm();  // mutex_ held

  const std::string folder_;
  const std::set<std::string> names_;
  std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<Listener>> listeners_;
  int64_t nextId_ = 1;
  int inotify_ = -1;
  int wake_ = -1;  // eventfd: notify() and the destructor
  int watch_ = -1;
  bool stopping_ = false;
  std::recursive_mutex deliverMutex_;  // held while listeners run
  std::thread thread_;                 // started with the first listener
  std::thread::id threadId_;
};

}  // namespace drivesvc
