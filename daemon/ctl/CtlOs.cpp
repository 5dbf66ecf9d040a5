#include "daemon/ctl/CtlOs.h"

#include <errno.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace ctlos {

namespace {

// Whether this controller watches for its job's end, and whether a hang-up ends the job (SIGHUP
// was not ignored when it started).
bool watching = false;
bool hangUpsCount = false;
bool interruptsHeld = false;

void AddInterrupts(sigset_t* set) {
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
}

// The parent's end and an output nobody reads: a signal nobody sends a process by chance.
int ParentGoneSignal() { return SIGRTMIN; }

}  // namespace

pid_t Parent() { return getppid(); }

void AddJobsEndSignals(sigset_t* set) {
  if (hangUpsCount) sigaddset(set, SIGHUP);
  sigaddset(set, ParentGoneSignal());
}

bool IsJobsEnd(int signal) {
  return (hangUpsCount && signal == SIGHUP) || signal == ParentGoneSignal();
}

bool WatchForJobsEnd(pid_t parentAtStart) {
  // A blocked signal is held for the taking even when its action is to ignore it: an ignored
  // SIGHUP is therefore left unblocked, and so stays ignored.
  struct sigaction hangUp = {};
  sigaction(SIGHUP, nullptr, &hangUp);
  hangUpsCount = hangUp.sa_handler != SIG_IGN;
  watching = true;
  sigset_t set;
  sigemptyset(&set);
  AddJobsEndSignals(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (prctl(PR_SET_PDEATHSIG, ParentGoneSignal()) != 0) return false;
  // A parent that ended before the signal was armed has handed this process to another one.
  if (getppid() != parentAtStart) kill(getpid(), ParentGoneSignal());
  return true;
}

bool HangUpIfOutputGone(int error) {
  if (error != EIO && error != EPIPE) return false;
  // A plain watch simply ends, as hung up.
  kill(getpid(), watching ? ParentGoneSignal() : SIGHUP);
  return true;
}

bool TakeJobsEnd() {
  sigset_t set;
  sigemptyset(&set);
  AddJobsEndSignals(&set);
  const timespec now = {0, 0};
  return sigtimedwait(&set, nullptr, &now) > 0;
}

}  // namespace ctlos

namespace ctlos {

void HoldInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  AddInterrupts(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  interruptsHeld = true;
}

bool EndPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  sigset_t ends;
  sigemptyset(&ends);
  if (watching) AddJobsEndSignals(&ends);
  if (interruptsHeld) AddInterrupts(&ends);
  for (int signal = 1; signal < NSIG; ++signal)
    if (sigismember(&ends, signal) == 1 && sigismember(&pending, signal) == 1) return true;
  return false;
}

int TakeInterrupt() {
  if (!interruptsHeld) return 0;
  sigset_t set;
  sigemptyset(&set);
  AddInterrupts(&set);
  const timespec now = {0, 0};
  const int taken = sigtimedwait(&set, nullptr, &now);
  return taken > 0 ? taken : 0;
}

}  // namespace ctlos
