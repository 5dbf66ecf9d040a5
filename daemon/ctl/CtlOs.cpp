#include "daemon/ctl/CtlOs.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace ctlos {

pid_t Parent() { return getppid(); }

bool HangUpWhenParentEnds(pid_t parentAtStart) {
  if (prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) return false;
  // A parent that ended before the signal was armed has handed this process to another one.
  if (getppid() != parentAtStart) kill(getpid(), SIGHUP);
  return true;
}

bool HangUpIfOutputGone(int error) {
  if (error != EIO && error != EPIPE) return false;
  kill(getpid(), SIGHUP);
  return true;
}

bool TakeHangUp() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  const timespec now = {0, 0};
  return sigtimedwait(&set, nullptr, &now) == SIGHUP;
}

}  // namespace ctlos
