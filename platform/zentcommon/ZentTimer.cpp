// Timers and deferred calls: one registry for the process, each entry tied to the loop that set
// it.  A loop is woken by delayed tasks posted for its earliest timer; the clock alone decides
// what is due, so an injected clock moves timers without real waiting.
#include "platform/zentcommon/ZentTimer.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "base/MessageLoop.h"
#include "platform/win/clock.h"

namespace ZentTimer {
namespace {

using VurUrar::CMessageLoop;

struct Timer {
  CMessageLoop* loop;
  uint64_t due;
  uint64_t period;  // 0 for a timeout
  uint64_t sequence;
};

typedef std::pair<IZentTimerCallback*, UINT> TimerKey;
typedef std::pair<IZentAsyncCallback*, UINT> AsyncKey;

struct LoopState {
  boost::signals2::connection destroyConnection;
  uint64_t armedFor = UINT64_MAX;  // due time of the earliest wake-up posted
};

struct Registry {
  std::mutex lock;
  std::function<uint64_t()> clock;
  std::map<TimerKey, Timer> timers;
  std::map<AsyncKey, std::pair<CMessageLoop*, uint64_t>> asyncs;  // waiting calls and their token
  std::map<CMessageLoop*, LoopState> loops;
  uint64_t nextSequence = 1;
};

Registry& Reg() {
  static Registry* registry = new Registry;  // tasks may run while statics are destroyed
  return *registry;
}

uint64_t NowLocked(Registry& r) { return r.clock ? r.clock() : winplat::MonotonicMilliseconds(); }

void RunDue(CMessageLoop* loop);

class WakeTask : public VurUrar::CTask {
 public:
  WakeTask(CMessageLoop* loop, uint64_t due) : m_loop(loop), m_due(due) {}
  void Run() override {
    {
      Registry& r = Reg();
      std::lock_guard<std::mutex> guard(r.lock);
      auto state = r.loops.find(m_loop);
      if (state != r.loops.end() && state->second.armedFor == m_due)
        state->second.armedFor = UINT64_MAX;
    }
    RunDue(m_loop);
  }

 private:
  CMessageLoop* m_loop;
  uint64_t m_due;
};

void ForgetLoop(CMessageLoop* loop) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto it = r.timers.begin(); it != r.timers.end();)
    it = it->second.loop == loop ? r.timers.erase(it) : std::next(it);
  for (auto it = r.asyncs.begin(); it != r.asyncs.end();)
    it = it->second.first == loop ? r.asyncs.erase(it) : std::next(it);
  r.loops.erase(loop);
}

// Callers hold the lock.  Registers the loop once, so that its timers go with it.
LoopState& StateOf(Registry& r, CMessageLoop* loop) {
  auto found = r.loops.find(loop);
  if (found != r.loops.end()) return found->second;
  LoopState& state = r.loops[loop];
  state.destroyConnection = loop->SubscribeOnDestroy([loop] { ForgetLoop(loop); }, 0);
  return state;
}

// Callers hold the lock.  Posts a wake-up for the loop's earliest timer unless one as early is
// posted already.
void ArmLocked(Registry& r, CMessageLoop* loop) {
  uint64_t earliest = UINT64_MAX;
  for (const auto& entry : r.timers) {
    if (entry.second.loop == loop) earliest = std::min(earliest, entry.second.due);
  }
  if (earliest == UINT64_MAX) return;
  LoopState& state = StateOf(r, loop);
  if (state.armedFor <= earliest) return;
  state.armedFor = earliest;
  uint64_t now = NowLocked(r);
  uint64_t delay = earliest > now ? earliest - now : 0;
  loop->PostTask(new WakeTask(loop, earliest),
                 static_cast<int>(std::min<uint64_t>(delay, INT32_MAX)));
}

void RunDue(CMessageLoop* loop) {
  // Timers fire on the thread of the loop that set them, nowhere else.
  assert(CMessageLoop::Current() == loop);
  Registry& r = Reg();
  for (;;) {
    IZentTimerCallback* callback = nullptr;
    UINT id = 0;
    {
      std::lock_guard<std::mutex> guard(r.lock);
      uint64_t now = NowLocked(r);
      auto next = r.timers.end();
      for (auto it = r.timers.begin(); it != r.timers.end(); ++it) {
        const Timer& t = it->second;
        if (t.loop != loop || t.due > now) continue;
        if (next == r.timers.end() ||
            std::tie(t.due, t.sequence) < std::tie(next->second.due, next->second.sequence))
          next = it;
      }
      if (next == r.timers.end()) {
        ArmLocked(r, loop);
        return;
      }
      callback = next->first.first;
      id = next->first.second;
      Timer& t = next->second;
      if (t.period == 0) {
        r.timers.erase(next);
      } else {
        t.due += ((now - t.due) / t.period + 1) * t.period;
      }
    }
    callback->OnTimer(id);
  }
}

HRESULT SetTimer(UINT milliseconds, IZentTimerCallback* callback, UINT id, bool repeat) {
  if (!callback) return E_POINTER;
  CMessageLoop* loop = CMessageLoop::Current();
  if (!loop) return E_FAIL;
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  StateOf(r, loop);
  // A period of 0 would fire on every turn; it fires as often as the loop turns, at least 1 ms
  // apart.
  uint64_t period = repeat ? std::max<uint64_t>(milliseconds, 1) : 0;
  r.timers[TimerKey(callback, id)] =
      Timer{loop, NowLocked(r) + milliseconds, period, r.nextSequence++};
  ArmLocked(r, loop);
  return S_OK;
}

class AsyncTask : public VurUrar::CTask {
 public:
  AsyncTask(AsyncKey key, uint64_t token) : m_key(key), m_token(token) {}
  void Run() override {
    {
      Registry& r = Reg();
      std::lock_guard<std::mutex> guard(r.lock);
      auto found = r.asyncs.find(m_key);
      if (found == r.asyncs.end() || found->second.second != m_token) return;  // erased meanwhile
      r.asyncs.erase(found);
    }
    m_key.first->OnAsyncCallback(m_key.second);
  }

 private:
  AsyncKey m_key;
  uint64_t m_token;
};

}  // namespace

HRESULT SetTimeout(UINT milliseconds, IZentTimerCallback* callback, UINT id) {
  return SetTimer(milliseconds, callback, id, false);
}

HRESULT SetInterval(UINT milliseconds, IZentTimerCallback* callback, UINT id) {
  return SetTimer(milliseconds, callback, id, true);
}

HRESULT EraseTimerCallback(IZentTimerCallback* callback, UINT id) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.timers.erase(TimerKey(callback, id)) ? S_OK : S_FALSE;
}

HRESULT EraseTimerCallback(IZentTimerCallback* callback) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  size_t before = r.timers.size();
  for (auto it = r.timers.begin(); it != r.timers.end();)
    it = it->first.first == callback ? r.timers.erase(it) : std::next(it);
  return before != r.timers.size() ? S_OK : S_FALSE;
}

HRESULT SetAsyncCallback(IZentAsyncCallback* callback, UINT id) {
  if (!callback) return E_POINTER;
  CMessageLoop* loop = CMessageLoop::Current();
  if (!loop) return E_FAIL;
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  StateOf(r, loop);
  AsyncKey key(callback, id);
  if (r.asyncs.count(key)) return S_FALSE;
  uint64_t token = r.nextSequence++;
  r.asyncs[key] = std::make_pair(loop, token);
  loop->PostTask(new AsyncTask(key, token), 0);
  return S_OK;
}

HRESULT EraseAsyncCallback(IZentAsyncCallback* callback, UINT id) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.asyncs.erase(AsyncKey(callback, id)) ? S_OK : S_FALSE;
}

HRESULT EraseAsyncCallback(IZentAsyncCallback* callback) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  size_t before = r.asyncs.size();
  for (auto it = r.asyncs.begin(); it != r.asyncs.end();)
    it = it->first.first == callback ? r.asyncs.erase(it) : std::next(it);
  return before != r.asyncs.size() ? S_OK : S_FALSE;
}

void SetClockForTesting(std::function<uint64_t()> clock) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  r.clock = std::move(clock);
}

void CheckNow() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto& entry : r.loops) {
    entry.second.armedFor = UINT64_MAX;
    ArmLocked(r, entry.first);
  }
}

size_t TimerCountForTesting() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.timers.size();
}

}  // namespace ZentTimer
