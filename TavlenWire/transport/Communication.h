#pragma once
// The socket engine: one object owns every open connection handler, polls all their sockets
// from its own thread and turns what the handlers report into event records that it pushes
// into the connection manager's event ring.  Connections are known outside only by their id.
//
// The poll loop, written once:
//
//   until stopped:
//     purge the close queue; hand on the held state events, waiting for ring space until
//       none is left
//     rebuild the poll set when a socket map changed (sockets of handlers not yet in the table
//       are skipped until Create has put them there)
//     poll the sockets and the waker (woken by map changes, closes and stop); nothing else
//       needs a turn, so the wait has no short bound
//     purge the close queue
//     readable pass: OnRead of each readable handler; a handler that could not hand its event
//       to a full ring keeps the bytes and returns false: wait for ring space, hand on the
//       held events, repeat the pass
//     writable pass (OnWrite), then exception pass (OnExcept)
//
// A state event (connected, closed) has no bytes that a handler could keep for a later pass:
// when the ring is full the engine holds it, and no later event goes into the ring before
// the held ones, so each connection's events keep their order and none is lost.
//
// Locks, in the order they may be taken: the table lock (handler table, close queue; every
// handler operation runs under it, so a handler's Send from another thread never meets its
// own OnRead), then the socket-map lock.  The id lock stands alone.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavlenWire/transport/BinPacket.h"
#include "TavlenWire/transport/SocketOs.h"
#include "TavlenWire/transport/TransportTypes.h"

namespace OmbrixNet {

class CConnHandler;

// One event as the engine reports it.
struct MsgObjImp {
  int type = kEventData;
  int conn_id = 0;
  unsigned char stream = 1;
  NetAddress peer;
  HttpHeader http;
  OmbrixBinPacket packet;

  // Empties the event for reuse: no peer, no response, no packet.
  void Reset(int eventType, int id, unsigned char streamFlag);
};

// Fixed ring of event slots between the engine (producer) and the connection manager's
// dispatch thread (consumer).  A slot holds a record of the engine's pool until the consumer
// takes it.
class EventRing {
 public:
  explicit EventRing(int capacity);
  int capacity() const { return capacity_; }
  // Producer: false when the slot at the write position is still taken.
  bool Offer(MsgObjImp* record);
  // Consumer: the next record, or null when none came within waitMs or Interrupt was called.
  MsgObjImp* Take(int waitMs);
  void Interrupt();
  // Producer: waits until a slot is free (or waitMs passed).
  void WaitForSpace(int waitMs);
  int count() const;

 private:
  struct Slot {
    bool free = true;
    MsgObjImp* record = nullptr;
  };
  mutable std::mutex mutex_;
  // Filled slots, readable without the lock: the consumer looks a little while before it
  // sleeps, and the producer wakes it only when it sleeps.
  std::atomic<int> filledCount_{0};
  bool consumerWaiting_ = false;
  std::condition_variable filled_;
  std::condition_variable emptied_;
  std::vector<Slot> slots_;
  int capacity_;
  int write_ = 0;
  int read_ = 0;
  int count_ = 0;
  bool interrupted_ = false;
};

class CCommunication {
 public:
  // Builds the pool (ring capacity + 2 records) and starts the poll thread.
  explicit CCommunication(EventRing* ring);
  ~CCommunication();
  CCommunication(const CCommunication&) = delete;
  CCommunication& operator=(const CCommunication&) = delete;

  // The id of the new connection, 0 on failure.  Ids are never reused.
  int Create(int kind, const NetAddress& target, const NetAddress& proxy, const std::string& user,
             const std::string& password);
  bool Send(int id, const unsigned char* data, size_t length, const NetAddress& address);
  bool IsAlive(int id);
  // Queues the id for removal; the handler goes (and closes its socket) at the next purge.
  void Close(int id);

  // Used by handlers (on the poll thread, or inside Create).
  void AddRead(int fd, CConnHandler* handler);
  void AddWrite(int fd, CConnHandler* handler);
  void AddExcept(int fd, CConnHandler* handler);
  void RemoveRead(int fd);
  void RemoveWrite(int fd);
  void RemoveExcept(int fd);
  // The record that the next event fills.
  MsgObjImp& CurrentRecord();
  // Offers the current record to the ring and advances the pool cursor on success; false while
  // the ring is full or state events are held.  An accepted connection's new handler enters
  // the table first; it is dropped again when the ring is full.
  bool PushEvent(MsgObjImp& record, std::unique_ptr<CConnHandler> accepted = nullptr);
  // A connection's event without payload: into the ring after the held ones, else held.
  void RaiseStateEvent(int type, int id, unsigned char stream);
  int NextId();

  // Tests: how many handlers the table holds.
  size_t HandlerCount();

 private:
  void PollLoop();
  void BuildPollSet(std::vector<sockos::PollEntry>* entries);
  void Dispatch(const std::vector<sockos::PollEntry>& entries);
  void PurgeCloseQueue();
  // Offers held events in order while the ring takes them; true when none is left.  Under the
  // table lock.
  bool DeliverHeld();
  bool Offer(MsgObjImp& record);
  bool InTable(const CConnHandler* handler) const;
  void MapsChanged();

  std::mutex mapLock_;
  std::map<int, CConnHandler*> readMap_, writeMap_, exceptMap_;
  bool setsChanged_ = true;

  std::recursive_mutex tableLock_;
  std::map<int, std::shared_ptr<CConnHandler>> table_;
  std::vector<int> closeQueue_;
  struct HeldEvent {
    int type;
    int id;
    unsigned char stream;
  };
  // At most a connected and a closed event per connection.
  std::deque<HeldEvent> held_;

  EventRing* ring_;
  std::vector<std::unique_ptr<MsgObjImp>> pool_;
  int cursor_ = 0;

  std::mutex idLock_;
  int lastId_ = 0;

  sockos::Waker waker_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace OmbrixNet
