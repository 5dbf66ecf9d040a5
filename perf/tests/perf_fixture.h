#pragma once
// Helpers of the hang monitor's and the probe's tests: temporary folders, files, a clock that
// only moves when the code under test waits on it, and running programs with a bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "perf/probe/ProbeClock.h"

extern char** environ;

namespace perftest {

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/perf_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(nullptr, made);
    m_path = made ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  const std::string& Path() const { return m_path; }
  std::string Path(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> FolderNames(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(path, error))
    names.push_back(e.path().filename().string());
  return names;
}

// The folder of the running test program, where the build puts the probe and the helpers.
inline std::string TestBinaryFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string exe(path, n > 0 ? n : 0);
  return exe.substr(0, exe.rfind('/') + 1);
}

// Writes an executable shell script.
inline void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0700);
}

// A clock that stands still until the code under test waits on it.
class FakeClock : public perf::probe::ProbeClock {
 public:
  int64_t NowMs() override { return now; }
  void SleepMs(int64_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
  int64_t now = 0;
  std::vector<int64_t> sleeps;
};

// A started program; stdin and stdout are pipes when asked for.
struct Program {
  pid_t pid = 0;
  int in = -1;   // its stdin, for writing
  int out = -1;  // its stdout, for reading
};

inline Program Start(const std::vector<std::string>& argv, bool pipes = false) {
  Program p;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
  if (pipes) {
    EXPECT_EQ(0, pipe2(toChild, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(fromChild, O_CLOEXEC));
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  }
  int rc = posix_spawn(&p.pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(0, rc) << argv[0];
  if (pipes) {
    close(toChild[0]);
    close(fromChild[1]);
    p.in = toChild[1];
    p.out = fromChild[0];
  }
  return p;
}

// The exit code once the program ends, -1 when it ran past limitMs (it is killed then) and
// 128 + the signal when a signal ended it.
inline int Finish(Program* p, int limitMs = 60000) {
  if (p->in >= 0) close(p->in);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, p->pid, 0));
  pollfd wait{pidfd, POLLIN, 0};
  bool ended = pidfd >= 0 && poll(&wait, 1, limitMs) == 1;
  if (pidfd >= 0) close(pidfd);
  if (!ended) kill(p->pid, SIGKILL);
  int status = 0;
  waitpid(p->pid, &status, 0);
  if (p->out >= 0) close(p->out);
  *p = Program();
  if (!ended) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int RunProgram(const std::vector<std::string>& argv, int limitMs = 60000) {
  Program p = Start(argv);
  return Finish(&p, limitMs);
}

// One line from the program's stdout, waiting at most limitMs.
inline std::string ReadLine(const Program& p, int limitMs = 30000) {
  std::string line;
  char c;
  while (true) {
    pollfd wait{p.out, POLLIN, 0};
    if (poll(&wait, 1, limitMs) != 1 || read(p.out, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

// Every test program runs with HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR in a folder of its own,
// and the programs it starts inherit them.
class TestHome : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("HOME", m_home.Path().c_str(), 1);
    setenv("XDG_DATA_HOME", m_home.Path("data").c_str(), 1);
    mkdir(m_home.Path("run").c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", m_home.Path("run").c_str(), 1);
  }

 private:
  TempDir m_home;
};

inline ::testing::Environment* const kTestHome = ::testing::AddGlobalTestEnvironment(new TestHome);

}  // namespace perftest
