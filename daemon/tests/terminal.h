#pragma once
// A terminal that a program writes to and the test reads, as a user's terminal window: the
// program's output is the slave side of a pseudo-terminal, and closing the master side closes
// the terminal under it (its writes then fail with EIO).  Given to SpawnOnTerminal it is nobody's
// controlling terminal, so closing it sends no hang-up: what the program notices is that it
// cannot write.  Given to SpawnLeadingTerminal it is the controlling terminal of the session the
// program leads, as a terminal window or `ssh -t` starts a login's program: closing it hangs the
// session up, and the kernel sends SIGHUP to the session's leader.
//
//   Terminal terminal;
//   const pid_t pid = SpawnOnTerminal(terminal, {"/bin/sh", "job.sh"}, env, log);
//   ASSERT_TRUE(terminal.ReadUntil("signed in", kBound));
//   terminal.Close();
#include <pty.h>
#include <sys/ioctl.h>

#include "daemon_test_env.h"

namespace daemon_test {

class Terminal {
 public:
  Terminal() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    // Only the program given the slave side as its output holds the terminal.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
  }
  ~Terminal() { Close(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool Opened() const { return master_ >= 0 && slave_ >= 0; }
  // Writes what a user types; false when not all of it was written.
  bool Type(const std::string& text) {
    return write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  int Slave() const { return slave_; }
  // The process group in the terminal's foreground (what Ctrl-C reaches), or -1 while none is.
  pid_t ForegroundGroup() const {
    pid_t group = -1;
    return ioctl(master_, TIOCGPGRP, &group) == 0 ? group : -1;
  }
  // Reads what was written until `text` has come, at most until the bound; false when it did
  // not come (or the terminal has no writer left).
  bool ReadUntil(const std::string& text, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (said_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      said_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads what was written and waits to be read, without waiting for more (all of it, once the
  // writer has ended).
  void Drain() {
    char buf[4096];
    pollfd p = {master_, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return;
      said_.append(buf, static_cast<size_t>(n));
    }
  }
  // All that was read so far, as written (carriage returns and erasures included).
  const std::string& Said() const { return said_; }
  void Close() {
    for (int* fd : {&master_, &slave_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string said_;
};

// Starts argv with its output on the terminal, its errors appended to logFile and its input
// from /dev/null, in a process group of its own (as a terminal runs a job); -1 when it cannot.
inline pid_t SpawnOnTerminal(const Terminal& terminal, const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, terminal.Slave(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Starts argv in a session of its own that it leads, with `terminal` as the session's controlling
// terminal and its input, its output on the terminal or on `outputFd` when one is given, its
// errors appended to logFile and `cwd` as its working folder; -1 when it cannot be started.
inline pid_t SpawnLeadingTerminal(const Terminal& terminal, const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, const std::string& logFile,
                                  const std::string& cwd, int outputFd = -1) {
  // Made before the fork: the child of a process with threads calls nothing that allocates.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int slave = terminal.Slave();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || log < 0 || dup2(slave, 0) < 0 ||
      dup2(outputFd >= 0 ? outputFd : slave, 1) < 0 || dup2(log, 2) < 0 ||
      chdir(cwd.c_str()) != 0)
    _exit(127);
  execve(args[0], args.data(), envp.data());
  _exit(127);
}

}  // namespace daemon_test
