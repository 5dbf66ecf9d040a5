#include "TavlenFrontend/runtime/MiniTimer.h"

#include "platform/win/mm_timer.h"

namespace VurUrar {

CMiniTimer::CMiniTimer() = default;

CMiniTimer::~CMiniTimer() {
  // Kills the event first: no tick starts after this, and a running one has finished.
  Stop();
  m_timerSignal.disconnect_all_slots();
}

boost::signals2::connection CMiniTimer::SubscribeOnTimer(const TimerSignal::slot_type& slot,
                                                         int group) {
  return m_timerSignal.connect(group, slot, boost::signals2::at_back);
}

void CMiniTimer::Start() {
  if (m_timerId != 0) return;
  m_timerId = timeSetEvent(m_interval, 0, &CMiniTimer::TimerProc,
                           reinterpret_cast<DWORD_PTR>(this), TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
}

void CMiniTimer::Stop() {
  if (m_timerId == 0) return;
  timeKillEvent(m_timerId);
  m_timerId = 0;
}

// On the thread that started the timer, from its message queue.
void CMiniTimer::TimerProc(uint32_t, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
  reinterpret_cast<CMiniTimer*>(user)->m_timerSignal();
}

}  // namespace VurUrar
