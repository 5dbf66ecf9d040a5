#pragma once
// Multimedia timers: timeSetEvent / timeKillEvent over one timer thread of the process.
//
// The timer thread keeps the due times of every event; a due event is posted as one message to
// a hidden window of the thread that created it (its owner), and the callback runs there when
// that thread dispatches its messages (a UI loop does).  So a callback never runs on the timer
// thread, and at most one tick per event waits in the owner's queue: a periodic event whose
// owner is busy coalesces its ticks.  timeKillEvent stops the event at once: a tick already
// queued is dropped, and a callback running on another thread is waited for (not when the
// callback itself kills its event).
//
// Tests drive the clock by hand: UseManualMmTimerClock(true), then AdvanceMmTimerClock(ms) posts
// the ticks that fall due, on the calling thread, before it returns.
#include <cstdint>

#include "platform/win/win_types.h"

typedef UINT MMRESULT;
typedef void (*LPTIMECALLBACK)(UINT timerId, UINT msg, DWORD_PTR user, DWORD_PTR dw1,
                               DWORD_PTR dw2);

constexpr UINT TIME_ONESHOT = 0x0000;
constexpr UINT TIME_PERIODIC = 0x0001;
constexpr UINT TIME_CALLBACK_FUNCTION = 0x0000;
constexpr MMRESULT TIMERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;

// Returns the event id (never 0), or 0 when delay is 0 or callback is null.
MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user,
                      UINT flags);
// TIMERR_NOERROR, or MMSYSERR_INVALPARAM for an id that names no running event.
MMRESULT timeKillEvent(UINT timerId);

namespace winplat {

// Test hooks: a manual clock for every multimedia timer of the process.
void UseManualMmTimerClock(bool manual);
void AdvanceMmTimerClock(uint32_t ms);
// Events that exist (started, not killed, not a spent one-shot).
size_t LiveMmTimerCount();

}  // namespace winplat
