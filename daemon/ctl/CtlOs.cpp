#include "daemon/ctl/CtlOs.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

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

pid_t JobsParent(pid_t parentAtStart) {
  const char* named = getenv("TAVLEN_JOB_SCRIPT");
  pid_t script = 0;
  if (named && *named && strlen(named) <= 10) {
    char* end = nullptr;
    errno = 0;
    const long value = strtol(named, &end, 10);
    if (errno == 0 && *end == '\0' && value > 1 && value <= INT_MAX)
      script = static_cast<pid_t>(value);
  }
  unsetenv("TAVLEN_JOB_SCRIPT");
  return script != 0 ? script : parentAtStart;
}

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

bool JobEndsAfterInterrupt(std::chrono::milliseconds wait) {
  if (!watching) return false;
  sigset_t set;
  sigemptyset(&set);
  AddJobsEndSignals(&set);
  sigaddset(&set, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    timespec bound;
    bound.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    bound.tv_nsec = static_cast<long>(left.count() % 1000000000);
    const int taken = sigtimedwait(&set, nullptr, &bound);
    if (taken > 0) return IsJobsEnd(taken);
    if (errno != EINTR) return false;
  }
}

}  // namespace ctlos

namespace ctlos {

namespace {

// The children of this process that have not ended (a zombie has: it waits to be reaped).
std::vector<pid_t> RunningChildren() {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  const pid_t self = getpid();
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.size() > 4096) continue;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const char state = stat[close + 2];
    const long parent = strtol(stat.c_str() + close + 4, nullptr, 10);
    if (parent == self && state != 'Z' && state != 'X') children.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return children;
}

}  // namespace

std::vector<pid_t> EndStartedPrograms(std::chrono::milliseconds wait) {
  std::vector<pid_t> left = RunningChildren();
  for (pid_t child : left) kill(child, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = RunningChildren();
  }
  return left;
}

}  // namespace ctlos
