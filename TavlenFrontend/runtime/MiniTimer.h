#pragma once
// The small periodic timer of the UI library (the delegate's ticket refresh, the version
// manager's hourly check), on the process's multimedia timer (platform/win/mm_timer.h):
//
//   m_timer.SubscribeOnTimer(boost::bind(&CFoo::OnTick, this), 0);
//   m_timer.m_interval = 60000;
//   m_timer.Start();                       // first tick one interval later
//
// Ticks run on the thread that called Start (the owner's UI loop), never on the timer thread.
// One running event per timer: a second Start leaves the running one as it is.  Stop and the
// destructor end the event; a tick already queued is dropped, and the destructor waits for a
// tick that runs on another thread at that moment.
#include <cstdint>

#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/frontend_export.h"

namespace VurUrar {

class TAVLEN_FRONTEND_EXPORT CMiniTimer {
 public:
  typedef boost::signals2::signal<void(), boost::signals2::optional_last_value<void>, int>
      TimerSignal;

  CMiniTimer();
  virtual ~CMiniTimer();
  CMiniTimer(const CMiniTimer&) = delete;
  CMiniTimer& operator=(const CMiniTimer&) = delete;

  boost::signals2::connection SubscribeOnTimer(const TimerSignal::slot_type& slot, int group);
  // Starts the periodic event unless one runs already.
  void Start();
  void Stop();
  bool IsRunning() const { return m_timerId != 0; }

  // In milliseconds; read when Start runs.
  uint32_t m_interval = 1000;

 private:
  static void TimerProc(uint32_t timerId, uint32_t msg, uintptr_t user, uintptr_t, uintptr_t);

  TimerSignal m_timerSignal;
  uint32_t m_timerId = 0;
};

}  // namespace VurUrar
