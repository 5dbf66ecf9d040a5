// The socket engine and its event ring; see Communication.h.
#include "TavlenWire/transport/Communication.h"

#include <chrono>

#include "TavlenWire/transport/ConnHandlers.h"
#include "TavlenWire/transport/ProxyTunnels.h"

namespace OmbrixNet {

namespace {

// Longest sleep of the poll loop: every change of the poll set, every close and the stop wake
// it through the waker, so this only bounds a missed wake-up.
constexpr int kPollWaitMs = 60000;
// Wait for ring space before a readable pass is repeated.
constexpr int kRingSpaceWaitMs = 1;
// Looks at an empty ring before the consumer sleeps.
constexpr int kTakeSpins = 100;

std::unique_ptr<CConnHandler> MakeHandler(int kind, CCommunication* engine) {
  switch (kind) {
    case kConnUdp: return std::make_unique<CUdp>(engine);
    case kConnHttpClient: return std::make_unique<CHttpClient>(engine);
    case kConnTcpClient: return std::make_unique<CTcpClient>(engine);
    case kConnTcpServer: return std::make_unique<CTcpServer>(engine);
    case kConnHttpProxyHttp: return std::make_unique<CHttpProxy<CHttpClient>>(engine);
    case kConnSocks4Http: return std::make_unique<CSock4Proxy<CHttpClient>>(engine);
    case kConnSocks5Http: return std::make_unique<CSock5Proxy<CHttpClient>>(engine, kSocksConnect);
    case kConnHttpProxyTcp: return std::make_unique<CHttpProxy<CTcpClient>>(engine);
    case kConnSocks4Tcp: return std::make_unique<CSock4Proxy<CTcpClient>>(engine);
    case kConnSocks5Tcp: return std::make_unique<CSock5Proxy<CTcpClient>>(engine, kSocksConnect);
    case kConnSocks5Udp: return std::make_unique<CSock5Proxy<CTcpClient>>(engine, kSocksUdp);
    default: return nullptr;
  }
}

}  // namespace

void MsgObjImp::Reset(int eventType, int id, unsigned char streamFlag) {
  type = eventType;
  conn_id = id;
  stream = streamFlag;
  peer = NetAddress();
  http.Reset();
  packet.Clear();
}

// --- EventRing ---

EventRing::EventRing(int capacity)
    : slots_(capacity > 0 ? capacity : 1), capacity_(capacity > 0 ? capacity : 1) {}

// The ring stores the pointer only; the record stays in the engine's pool. When the slot at write_
// is still occupied the ring is full and nothing changes.
bool EventRing::Offer(MsgObjImp* record) {
  bool wake;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Slot& slot = slots_[write_];
    if (!slot.free) return false;
    slot.record = record;
    slot.free = false;
    if (count_ < capacity_) ++count_;
    write_ = (write_ + 1) % capacity_;
    filledCount_.fetch_add(1, std::memory_order_release);
    // Read under the mutex that Take holds when it sets the flag, so a consumer going to sleep is
    // not missed and a busy one costs no notify. One flag serves one consumer: a second would
    // clear it for the first.
    wake = consumerWaiting_;
  }
  if (wake) filled_.notify_one();
  return true;
}

MsgObjImp* EventRing::Take(int waitMs) {
  // An answer usually follows a request within microseconds: a short look saves the sleep and
  // the wake-up.
  for (int i = 0; i < kTakeSpins && filledCount_.load(std::memory_order_acquire) == 0; ++i)
    __builtin_ia32_pause();
  MsgObjImp* record = nullptr;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    consumerWaiting_ = true;
    filled_.wait_for(hold, std::chrono::milliseconds(waitMs),
                     [this] { return !slots_[read_].free || interrupted_; });
    consumerWaiting_ = false;
    Slot& slot = slots_[read_];
    // Null after a timeout or an interrupt with nothing queued; records still in the ring are
    // handed out even after Interrupt.
    if (slot.free) return nullptr;
    record = slot.record;
    slot.free = true;
    slot.record = nullptr;
    filledCount_.fetch_sub(1, std::memory_order_relaxed);
    if (count_ > 0) --count_;
    read_ = (read_ + 1) % capacity_;
  }
  emptied_.notify_all();
  return record;
}

// The flag stays set, so from then on Take no longer sleeps and WaitForSpace returns at once.
void EventRing::Interrupt() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    interrupted_ = true;
  }
  filled_.notify_all();
  emptied_.notify_all();
}

void EventRing::WaitForSpace(int waitMs) {
  std::unique_lock<std::mutex> hold(mutex_);
  emptied_.wait_for(hold, std::chrono::milliseconds(waitMs),
                    [this] { return slots_[write_].free || interrupted_; });
}

int EventRing::count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return count_;
}

// --- CCommunication ---

CCommunication::CCommunication(EventRing* ring) : ring_(ring) {
  // Up to capacity records are queued, one more may still be in the consumer's hands after Take,
  // and one is being filled. With 4 slots, 6 records keep a taken record untouched until the next
  // Take.
  const int records = ring->capacity() + 2;
  for (int i = 0; i < records; ++i) pool_.push_back(std::make_unique<MsgObjImp>());
  thread_ = std::thread([this] { PollLoop(); });
}

CCommunication::~CCommunication() {
  // stop_ is set before the wake-up so that the woken loop sees it. The join comes before
  // tableLock_ is taken, since the poll thread needs that lock to finish its round.
  stop_ = true;
  waker_.Wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::recursive_mutex> hold(tableLock_);
  // The handlers close their sockets as they go.
  table_.clear();
}

int CCommunication::NextId() {
  std::lock_guard<std::mutex> hold(idLock_);
  return ++lastId_;
}

int CCommunication::Create(int kind, const NetAddress& target, const NetAddress& proxy,
                           const std::string& user, const std::string& password) {
  std::lock_guard<std::recursive_mutex> hold(tableLock_);
  std::unique_ptr<CConnHandler> handler = MakeHandler(kind, this);
  if (handler) {
    // Relies on the order of the kinds: those up to kConnTcpServer open directly, later ones
    // through a proxy.
    const bool opened = kind <= kConnTcpServer ? handler->Open(target)
                                               : handler->OpenVia(target, proxy, user, password);
    if (!opened) handler.reset();
  }
  // The counter advances for failures too, so that ids are never reused.
  const int id = NextId();
  if (!handler) return 0;
  handler->set_id(id);
  table_[id] = std::shared_ptr<CConnHandler>(std::move(handler));
  MapsChanged();
  return id;
}

// A handler queued by Close can still be found here until the poll thread purges it, although
// IsAlive already reports false.
bool CCommunication::Send(int id, const unsigned char* data, size_t length,
                          const NetAddress& address) {
  std::lock_guard<std::recursive_mutex> hold(tableLock_);
  auto it = table_.find(id);
  if (it == table_.end()) return false;
  return it->second->Send(address, data, length);
}

bool CCommunication::IsAlive(int id) {
  std::lock_guard<std::recursive_mutex> hold(tableLock_);
  for (int queued : closeQueue_)
    if (queued == id) return false;
  return table_.count(id) != 0;
}

// Only queues the id; the poll thread takes the handler out of the table later, so a handler can
// ask for its own closing from within a callback. Repeated or unknown ids do no harm, as erasing a
// missing key does nothing.
void CCommunication::Close(int id) {
  {
    std::lock_guard<std::recursive_mutex> hold(tableLock_);
    closeQueue_.push_back(id);
  }
  waker_.Wake();
}

size_t CCommunication::HandlerCount() {
  std::lock_guard<std::recursive_mutex> hold(tableLock_);
  return table_.size();
}

void CCommunication::MapsChanged() {
  {
    std::lock_guard<std::mutex> hold(mapLock_);
    setsChanged_ = true;
  }
  waker_.Wake();
}

// The map keeps a plain pointer that BuildPollSet and Dispatch follow, so the descriptor must be
// removed before its handler is destroyed. A second call for the same fd replaces the handler.
void CCommunication::AddRead(int fd, CConnHandler* handler) {
  {
    std::lock_guard<std::mutex> hold(mapLock_);
    readMap_[fd] = handler;
    setsChanged_ = true;
  }
  waker_.Wake();
}

void CCommunication::AddWrite(int fd, CConnHandler* handler) {
  {
    std::lock_guard<std::mutex> hold(mapLock_);
    writeMap_[fd] = handler;
    setsChanged_ = true;
  }
  waker_.Wake();
}

void CCommunication::AddExcept(int fd, CConnHandler* handler) {
  {
    std::lock_guard<std::mutex> hold(mapLock_);
    exceptMap_[fd] = handler;
    setsChanged_ = true;
  }
  waker_.Wake();
}

// No wake-up is needed: if a poll still in progress reports the descriptor, Dispatch finds no map
// entry for it and drops the event.
void CCommunication::RemoveRead(int fd) {
  std::lock_guard<std::mutex> hold(mapLock_);
  if (readMap_.erase(fd)) setsChanged_ = true;
}

void CCommunication::RemoveWrite(int fd) {
  std::lock_guard<std::mutex> hold(mapLock_);
  if (writeMap_.erase(fd)) setsChanged_ = true;
}

void CCommunication::RemoveExcept(int fd) {
  std::lock_guard<std::mutex> hold(mapLock_);
  if (exceptMap_.erase(fd)) setsChanged_ = true;
}

// Stays the same record until an Offer succeeds, so a refused event is simply overwritten at the
// next attempt.
MsgObjImp& CCommunication::CurrentRecord() { return *pool_[cursor_]; }

bool CCommunication::Offer(MsgObjImp& record) {
  if (!ring_->Offer(&record)) return false;
  cursor_ = (cursor_ + 1) % static_cast<int>(pool_.size());
  return true;
}

bool CCommunication::PushEvent(MsgObjImp& record, std::unique_ptr<CConnHandler> accepted) {
  std::lock_guard<std::recursive_mutex> hold(tableLock_);
  if (accepted) {
    const int id = accepted->id();
    record.conn_id = id;
    table_[id] = std::shared_ptr<CConnHandler>(std::move(accepted));
    MapsChanged();
    // A new connection has no earlier event that it could overtake.
    if (!Offer(record)) {
      closeQueue_.push_back(id);
      return false;
    }
    return true;
  }
  // Held state events go first: while one waits, a data event is refused even if the ring has
  // room, so it cannot overtake.
  return held_.empty() && Offer(record);
}

// Queuing first means a full ring delays the event instead of losing it; PollLoop and Dispatch try
// again. DeliverHeld resets the current record, so a handler must push a record it is filling
// before it raises a state event.
void CCommunication::RaiseStateEvent(int type, int id, unsigned char stream) {
  std::lock_guard<std::recursive_mutex> hold(tableLock_);
  held_.push_back(HeldEvent{type, id, stream});
  DeliverHeld();
}

bool CCommunication::DeliverHeld() {
  while (!held_.empty()) {
    const HeldEvent& e = held_.front();
    MsgObjImp& record = CurrentRecord();
    record.Reset(e.type, e.id, e.stream);
    if (!Offer(record)) return false;
    held_.pop_front();
  }
  return true;
}

// Comparing the pointer as well as the id rejects a handler that is not yet in the table but whose
// id happens to match another entry.
bool CCommunication::InTable(const CConnHandler* handler) const {
  auto it = table_.find(handler->id());
  return it != table_.end() && it->second.get() == handler;
}

void CCommunication::BuildPollSet(std::vector<sockos::PollEntry>* entries) {
  std::lock_guard<std::recursive_mutex> table(tableLock_);
  // The lock order is tableLock_ then mapLock_, as in Dispatch and PurgeCloseQueue; taking them
  // the other way round could deadlock.
  std::lock_guard<std::mutex> maps(mapLock_);
  if (!setsChanged_) return;
  setsChanged_ = false;
  std::map<int, short> wanted;
  auto collect = [&](const std::map<int, CConnHandler*>& map, short events) {
    for (const auto& entry : map) {
      if (!InTable(entry.second)) {
        setsChanged_ = true;  // look again once Create has put the handler in the table
        continue;
      }
      wanted[entry.first] |= events;
    }
  };
  collect(readMap_, sockos::kPollIn);
  collect(writeMap_, sockos::kPollOut);
  // No bits are asked for: poll reports errors and hang-ups regardless, and Dispatch looks for
  // just those.
  collect(exceptMap_, 0);
  entries->resize(1);
  for (const auto& w : wanted) entries->push_back(sockos::PollEntry{w.first, w.second, 0});
}

void CCommunication::PollLoop() {
  std::vector<sockos::PollEntry> entries{{waker_.fd(), sockos::kPollIn, 0}};
  while (!stop_) {
    bool delivered;
    {
      std::lock_guard<std::recursive_mutex> hold(tableLock_);
      PurgeCloseQueue();
      delivered = DeliverHeld();
    }
    if (!delivered) {
      // Sleeping in Poll with an event held back could delay it by up to a minute, so the loop
      // retries in steps of 1 ms instead.
      ring_->WaitForSpace(kRingSpaceWaitMs);
      continue;
    }
    BuildPollSet(&entries);
    const int n = sockos::Poll(entries, kPollWaitMs);
    if (entries[0].revents) waker_.Drain();
    {
      std::lock_guard<std::recursive_mutex> hold(tableLock_);
      PurgeCloseQueue();
    }
    if (n > 0 && !stop_) Dispatch(entries);
  }
}

void CCommunication::Dispatch(const std::vector<sockos::PollEntry>& entries) {
  // Ids are kept instead of pointers, because a handler may be closed before its turn comes; call
  // then finds no entry and skips it.
  struct Ready {
    int id;
    int fd;
  };
  // The poll thread's own lists, kept between rounds.
  thread_local std::vector<Ready> readable, writable, exceptional;
  readable.clear();
  writable.clear();
  exceptional.clear();
  {
    std::lock_guard<std::recursive_mutex> table(tableLock_);
    std::lock_guard<std::mutex> maps(mapLock_);
    for (size_t i = 1; i < entries.size(); ++i) {
      const sockos::PollEntry& e = entries[i];
      if (!e.revents) continue;
      // Errors and hang-ups go to every map that has the descriptor, so a handler waiting only to
      // write learns of them too.
      const bool failed = e.revents & (sockos::kPollErr | sockos::kPollHup);
      auto r = readMap_.find(e.fd);
      if (r != readMap_.end() && (e.revents & sockos::kPollIn || failed))
        readable.push_back({r->second->id(), e.fd});
      auto w = writeMap_.find(e.fd);
      if (w != writeMap_.end() && (e.revents & sockos::kPollOut || failed))
        writable.push_back({w->second->id(), e.fd});
      auto x = exceptMap_.find(e.fd);
      if (x != exceptMap_.end() && failed) exceptional.push_back({x->second->id(), e.fd});
    }
  }
  auto call = [this](const std::vector<Ready>& list, int which) {
    bool allDone = true;
    for (const Ready& r : list) {
      auto it = table_.find(r.id);
      if (it == table_.end()) continue;
      // Keeps the handler alive through its own call.
      std::shared_ptr<CConnHandler> handler = it->second;
      if (which == 0) {
        if (!handler->OnRead(r.fd)) allDone = false;
      } else if (which == 1) {
        handler->OnWrite(r.fd);
      } else {
        handler->OnExcept(r.fd);
      }
    }
    return allDone;
  };
  // A read pass that returns false is repeated for the whole list, so OnRead is called again even
  // on handlers that had finished. tableLock_ is released during the wait, so that other threads
  // can go on sending and creating.
  for (;;) {
    bool done;
    {
      std::lock_guard<std::recursive_mutex> hold(tableLock_);
      PurgeCloseQueue();
      done = DeliverHeld() && call(readable, 0);
    }
    if (done || stop_) break;
    ring_->WaitForSpace(kRingSpaceWaitMs);
  }
  std::lock_guard<std::recursive_mutex> hold(tableLock_);
  PurgeCloseQueue();
  call(writable, 1);
  call(exceptional, 2);
}

void CCommunication::PurgeCloseQueue() {
  if (closeQueue_.empty()) return;
  std::vector<int> queue;
  // The queue is emptied into a local list first, so that an id added while a handler is being
  // destroyed waits for the next purge instead of disturbing this loop.
  queue.swap(closeQueue_);
  for (int id : queue) table_.erase(id);
  // Taken only after the erasures: a handler that calls RemoveRead while being destroyed needs
  // this non-recursive mutex itself.
  std::lock_guard<std::mutex> maps(mapLock_);
  setsChanged_ = true;
}

}  // namespace OmbrixNet
