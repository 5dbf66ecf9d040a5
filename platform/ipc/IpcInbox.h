#pragma once
// The ordered inbox between a channel's I/O thread and the loop its messages are delivered on.
//
// Everything a manager hands to its delivery loop (requests, replies to its own requests, the
// outcome of a connection) goes through one inbox, in the order it arrived.  The loop gets one
// drain task at a time, not one task per message: a drain serves a bounded batch and, when more
// waits, posts itself again behind whatever else the loop was given meanwhile, so a stream of
// messages never keeps the loop from its other work for longer than one batch.  A serving end
// reads no further from a connection while a few of its requests wait here (IpcChannel.h), so
// what waits for the serving loop stays bounded and other connections' requests are not queued
// behind a flood of one connection's.
//
// A message may carry a "latest wins" key (non-zero).  A keyed message that arrives while an
// older one of the same key still waits replaces it, provided only keyed messages came in
// between: the older one is dropped unrun and the newer one takes its own place at the end.  An
// unkeyed message is never dropped, and no keyed message ever passes an unkeyed one.
//
// A message may also name its source (non-zero): DropFrom lets go, unrun, of every entry of a
// source that waits (a request whose sender can no longer be answered).
//
//   auto inbox = std::make_shared<CIpcInbox>();
//   inbox->Post(uiLoop, 0, new ReplyTask(...));          // ordered, never dropped
//   inbox->Post(uiLoop, progressKey, new RequestTask(...)); // only the newest waiting one runs
//
// Drain tasks hold the inbox weakly: a task of an inbox that is gone does nothing.  An entry that
// runs a nested loop (a modal run, a wait for a reply) lets later entries be served inside it,
// as separate tasks would be; the order in which entries start stays the arrival order.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "base/MessageLoop.h"

namespace VurUrar {

class CIpcInbox : public std::enable_shared_from_this<CIpcInbox> {
 public:
  // At most this many entries, and at most this long, in one turn of the loop.
  static constexpr size_t kMaxEntriesPerTurn = 64;
  static constexpr int kMaxTurnMicros = 2000;

  CIpcInbox() = default;
  ~CIpcInbox();
  CIpcInbox(const CIpcInbox&) = delete;
  CIpcInbox& operator=(const CIpcInbox&) = delete;

  // Any thread.  Takes the task in every case; with no loop it is deleted unrun.  key 0: never
  // dropped; otherwise "latest wins" as above.  source: see DropFrom (0: none).
  void Post(const std::shared_ptr<CMessageLoop>& loop, uint64_t key, CTask* task,
            uint64_t source = 0);
  // Any thread.  Deletes, unrun, the waiting entries of a non-zero source; how many.
  size_t DropFrom(uint64_t source);

  // Entries waiting (for tests and logs).
  size_t Waiting() const;
  // Entries dropped because a newer one of their key replaced them, since the inbox was made.
  uint64_t Replaced() const;

 private:
  class DrainTask;
  struct Entry {
    std::shared_ptr<CMessageLoop> loop;
    uint64_t key;
    std::unique_ptr<CTask> task;
    uint64_t source;
  };

  // On a loop: serves one batch.
  void Drain(CMessageLoop* on);
  // Posts a drain to the loop of the first waiting entry unless one is posted; under m_lock.
  void ScheduleLocked();
  void Schedule();

  mutable std::mutex m_lock;
  std::deque<Entry> m_entries;
  bool m_drainPosted = false;
  std::weak_ptr<CMessageLoop> m_drainLoop;  // where the posted drain went
  uint64_t m_replaced = 0;
};

}  // namespace VurUrar
