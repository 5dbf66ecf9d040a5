/*
 * Calls its listeners when one of a set of names changes in a folder, or when notify() is called.
 * The first listen() starts a thread that polls an eventfd and an inotify descriptor and delivers
 * to the listeners. The folder is watched only while there are listeners. mutex_ guards the
 * listeners and the watch, while deliverMutex_ is held through a delivery so that unlisten() can
 * wait for it. Listeners run on that thread without mutex_ held, so they may call back into the
 * object.
 */
#include "platform/drivesvc/FolderSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <vector>

namespace drivesvc {
namespace {

constexpr uint32_t kWatchedEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FolderSignal::FolderSignal(std::string folder, std::set<std::string> names)
    : folder_(std::move(folder)), names_(std::move(names)) {}

FolderSignal::~FolderSignal() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stopping_ = true;
    if (wake_ >= 0) {
      const uint64_t one = 1;
      (void)!write(wake_, &one, sizeof one);
    }
  }
  // The thread uses both descriptors, so they are closed only after it has ended.
  if (thread_.joinable()) thread_.join();
  if (inotify_ >= 0) close(inotify_);
  if (wake_ >= 0) close(wake_);
}

int64_t FolderSignal::listen(Listener listener) {
  std::lock_guard<std::mutex> g(mutex_);
  const int64_t id = nextId_++;
  listeners_[id] = std::make_shared<Listener>(std::move(listener));
  // Without the eventfd the thread could not be woken to stop, so it is not started. Without
  // inotify it still runs and serves notify() alone.
  if (!thread_.joinable() && !stopping_) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (wake_ >= 0) {
      thread_ = std::thread([this] { run(); });
      threadId_ = thread_.get_id();
    }
  }
  if (listeners_.size() == 1) arm();
  return id;
}

void FolderSignal::unlisten(int64_t id) {
  {
    // mutex_ is released before the wait below, because deliver() takes deliverMutex_ first and
    // mutex_ second; holding one while waiting for the other could deadlock.
    std::lock_guard<std::mutex> g(mutex_);
    if (listeners_.erase(id) == 0) return;
    if (listeners_.empty()) disarm();
  }
  // A delivery that copied the listener before it left may still be calling it: wait for it.
  if (std::this_thread::get_id() != threadId_) std::lock_guard<std::recursive_mutex> d(deliverMutex_);
}

// The eventfd adds up its writes, so several calls before the thread reads it lead to one
// delivery.
void FolderSignal::notify() {
  std::lock_guard<std::mutex> g(mutex_);
  if (listeners_.empty() || wake_ < 0) return;
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

bool FolderSignal::watching() {
  std::lock_guard<std::mutex> g(mutex_);
  return watch_ >= 0;
}

void FolderSignal::arm() {
  if (inotify_ < 0 || watch_ >= 0) return;
  watch_ = inotify_add_watch(inotify_, folder_.c_str(), kWatchedEvents | IN_ONLYDIR);
}

void FolderSignal::disarm() {
  if (watch_ < 0) return;
  inotify_rm_watch(inotify_, watch_);
  watch_ = -1;
}

bool FolderSignal::recordsNameAny(const char* data, size_t size,
                                  const std::set<std::string>& names) {
  bool named = false;
  size_t at = 0;
  while (size - at >= sizeof(inotify_event)) {
    inotify_event event;
    std::memcpy(&event, data + at, sizeof event);
    const size_t nameRoom = size - at - sizeof event;
    if (event.len > nameRoom) break;  // cut short: the rest is not a record
    if (event.mask & IN_Q_OVERFLOW) named = true;  // events were lost: any may have changed
    if (event.len > 0) {
      const char* name = data + at + sizeof event;
      // event.len includes padding NULs: a.db may come with len 16, and strnlen cuts it to 4. The
      // next record still starts after the full 16.
      const std::string text(name, strnlen(name, event.len));
      if (names.count(text)) named = true;
    }
    at += sizeof event + event.len;
  }
  return named;
}

void FolderSignal::run() {
  // Records are read whole: the buffer holds at least one record with the longest name.
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  int64_t due = -1;  // when the gathered events are answered; -1: none gathered
  for (;;) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    const nfds_t count = inotify_ >= 0 ? 2 : 1;
    // Sleeps without limit when nothing is gathered, otherwise for the time left until due.
    const int timeout = due < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, due - nowMs()));
    const int ready = poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) break;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (stopping_) return;
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      uint64_t n;
      (void)!read(wake_, &n, sizeof n);
      if (due < 0) due = nowMs();  // a change this process knows of: no write to wait for
    }
    if (count == 2 && ready > 0 && (fds[1].revents & POLLIN)) {
      const ssize_t got = read(inotify_, buffer, sizeof buffer);
      // The first matching event sets due and later ones do not push it back, so steady writing
      // cannot delay a delivery forever. Records read meanwhile are dropped, as the coming
      // delivery answers them too.
      if (got > 0 && due < 0 && recordsNameAny(buffer, static_cast<size_t>(got), names_))
        due = nowMs() + kGatherMs;
    }
    if (due >= 0 && nowMs() >= due) {
      due = -1;
      deliver();
    }
  }
}

void FolderSignal::deliver() {
  std::lock_guard<std::recursive_mutex> d(deliverMutex_);
  // The shared pointers keep a listener alive through its call even if it is unlistened meanwhile.
  std::vector<std::shared_ptr<Listener>> now;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& l : listeners_) now.push_back(l.second);
  }
  for (const auto& l : now) {
    {
      // One that left since the copy is not called.
      std::lock_guard<std::mutex> g(mutex_);
      bool still = false;
      for (const auto& x : listeners_) still = still || x.second == l;
      if (!still) continue;
    }
    (*l)();
  }
}

}  // namespace drivesvc
