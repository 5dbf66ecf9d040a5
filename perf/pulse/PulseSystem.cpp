/*
 * Starts the probe without a shell and makes sure that it is reaped. A Child from StartProgram
 * goes to either WaitProgram or ReleaseProgram, and both close its pidfd and reset it. Released
 * pids wait in g_released, under its lock, until a later StartProgram polls them. Waiting is
 * measured on the monotonic clock, so setting the wall clock does not stretch or cut it.
 */
#include "perf/pulse/PulseSystem.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>

extern char** environ;

namespace perf {
namespace pulse {

namespace {

std::mutex g_releasedLock;
std::vector<pid_t> g_released;  // started, let go, not reaped yet

void ReapReleased() {
  std::lock_guard<std::mutex> lock(g_releasedLock);
  for (size_t i = 0; i < g_released.size();) {
    // 0 means still running. A reaped pid and an error both leave the list, so a pid that is no
    // longer our child cannot stay in it forever.
    if (waitpid(g_released[i], nullptr, WNOHANG) != 0) {
      // The last entry fills the gap and i stays, because the moved entry has not been looked at
      // yet.
      g_released[i] = g_released.back();
      g_released.pop_back();
    } else {
      ++i;
    }
  }
}

void CloseChild(Child* child) {
  if (child->pidfd >= 0) close(child->pidfd);
  *child = Child();
}

}  // namespace

int64_t MonotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Wraps to 0 after 4294967296 ms, about 49.7 days.
uint32_t TickCount32() { return static_cast<uint32_t>(MonotonicMicros() / 1000); }

uint32_t UnixSeconds32() { return static_cast<uint32_t>(static_cast<uint64_t>(time(nullptr))); }

std::string ExecutableFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return std::string();
  // readlink writes no terminator, so the length has to come from n.
  std::string exe(path, n);
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

int64_t CurrentProcessId() { return getpid(); }

Child StartProgram(const std::vector<std::string>& argv) {
  ReapReleased();
  Child child;
  if (argv.empty() || argv[0].empty()) return child;
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which outlive the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The host may block or catch signals; the probe starts with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return child;
  child.pid = pid;
  // On a kernel without this call the result is -1, and WaitProgram polls with waitpid instead.
  child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return child;
}

bool WaitProgram(Child* child, int limitMs) {
  if (child->pid <= 0) return false;
  bool ended = false;
  int64_t deadline = MonotonicMicros() + static_cast<int64_t>(limitMs) * 1000;
  if (child->pidfd < 0) {
    // Without a pidfd: look every few milliseconds.
    while (!ended && MonotonicMicros() < deadline) {
      ended = waitpid(child->pid, nullptr, WNOHANG) == child->pid;
      if (!ended) usleep(5000);
    }
    if (ended) {
      CloseChild(child);
      return true;
    }
  } else {
    while (true) {
      // Rounded up, so 1 us left still sleeps 1 ms instead of spinning with a timeout of 0; at the
      // deadline 999 / 1000 gives 0 and the loop ends.
      int64_t left = (deadline - MonotonicMicros() + 999) / 1000;
      if (left <= 0) break;
      pollfd p{child->pidfd, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left));
      if (rc > 0) {
        ended = true;
        break;
      }
      // A signal only interrupts the wait, which goes on with the time that is left.
      if (rc == 0 || errno != EINTR) break;
    }
  }
  // Must come before the waitpid below: once the child is reaped, its pid may belong to another
  // process.
  if (!ended) kill(child->pid, SIGKILL);
  while (waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  CloseChild(child);
  return ended;
}

void ReleaseProgram(Child* child) {
  if (child->pid > 0) {
    std::lock_guard<std::mutex> lock(g_releasedLock);
    g_released.push_back(child->pid);
  }
  CloseChild(child);
}

void AllowTracingByChildren(bool allow) {
  // Naming ourselves lets our descendants attach; 0 withdraws it.  Without Yama this fails
  // harmlessly, as every process of the user may attach then.
  prctl(PR_SET_PTRACER, allow ? static_cast<unsigned long>(getpid()) : 0UL, 0, 0, 0);
}

}  // namespace pulse
}  // namespace perf
