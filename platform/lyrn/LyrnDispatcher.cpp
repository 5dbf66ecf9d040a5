/*
 * One worker thread takes entries from a map sorted by due time and id and runs each with the
 * mutex released. Post and Cancel change that map and its id index together under the mutex; Post
 * wakes the worker, Cancel wakes those waiting in Drain.
 */
#include "platform/lyrn/LyrnDispatcher.h"

#include <pthread.h>

#include <cassert>

LyrnDispatcher::LyrnDispatcher() : m_thread([this] { Run(); }) {}

LyrnDispatcher::~LyrnDispatcher() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

uint64_t LyrnDispatcher::Post(std::function<void()> fn, uint32_t delayMs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  uint64_t id = m_nextId++;
  Clock::time_point due = Clock::now() + std::chrono::milliseconds(delayMs);
  m_queue.emplace(std::make_pair(due, id), std::move(fn));
  m_dueOf.emplace(id, due);
  m_wake.notify_all();
  return id;
}

bool LyrnDispatcher::Cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_dueOf.find(id);
  if (it == m_dueOf.end()) return false;
  // The queue is keyed by due time first, so the stored due time is needed to rebuild the entry's
  // key.
  m_queue.erase(std::make_pair(it->second, id));
  m_dueOf.erase(it);
  m_idle.notify_all();
  return true;
}

void LyrnDispatcher::Drain() {
  assert(!OnDispatcherThread() && "a callback cannot wait for the callbacks queued behind it");
  std::unique_lock<std::mutex> lock(m_mutex);
  // With m_nextId at 6, last is 5: an entry posted during the wait gets 6 or more and does not
  // prolong it.
  uint64_t last = m_nextId - 1;
  Clock::time_point now = Clock::now();
  m_idle.wait(lock, [&] {
    if (m_stop) return true;
    for (const auto& entry : m_queue) {
      if (entry.first.first > now) break;
      if (entry.first.second <= last) return false;
    }
    // The entry being run has already left the queue, so the loop above cannot see it.
    return m_running == 0 || m_running > last;
  });
}

void LyrnDispatcher::Run() {
  pthread_setname_np(pthread_self(), "lyrn-callback");
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop) {
    if (m_queue.empty()) {
      m_wake.wait(lock);
      continue;
    }
    auto first = m_queue.begin();
    if (first->first.first > Clock::now()) {
      // A copy: a Cancel while this thread waits frees the entry's node.
      Clock::time_point due = first->first.first;
      m_wake.wait_until(lock, due);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    // Once the id leaves m_dueOf, Cancel returns false for it.
    m_running = first->first.second;
    m_dueOf.erase(m_running);
    m_queue.erase(first);
    lock.unlock();
    // A callback that throws must not take the SDK's thread down with it.
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;  // its captures go on this thread, outside the lock
    lock.lock();
    m_running = 0;
    m_idle.notify_all();
  }
  m_idle.notify_all();
}
