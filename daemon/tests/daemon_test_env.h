#pragma once
// What the daemon's tests share: a private home, data and runtime folder per daemon instance on
// one drive service folder, the programs started as processes, and waits on events (a process
// ending, a file appearing, a folder changing) with generous bounds, never on fixed sleeps.
//
//   daemon_test::Instance a(root, "a");               // own HOME/XDG folders, shared drive
//   pid_t pid = a.StartDaemon();
//   ASSERT_TRUE(daemon_test::WaitAnswering(a.SocketPath()));
//   EXPECT_EQ(0, a.Ctl({"signin"}).code);
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

extern char** environ;

namespace daemon_test {

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
const std::chrono::seconds kBound(60);

inline std::string BinaryDir() {
  const char* dir = getenv("TAVLEN_TEST_BINARY_DIR");
  return dir ? dir : ".";
}

inline std::string MakeTempRoot(const char* tag) {
  std::string pattern = std::string("/tmp/daemon_") + tag + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  char* made = mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

// The environment of the calling process with some variables replaced.
inline std::vector<std::string> EnvWith(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!overrides.count(name)) env.push_back(entry);
  }
  for (const auto& o : overrides) env.push_back(o.first + "=" + o.second);
  return env;
}

// Starts a program with its output appended to logFile (or into a pipe when pipeOut is set).
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& logFile, int* pipeOut = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (pipeOut) {
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipeOut) {
    close(fds[1]);
    *pipeOut = fds[0];
  }
  return rc == 0 ? pid : -1;
}

// A job as a terminal starts it: a process group of its own, reading nothing, its output on a
// pipe (`*pipeOut`, to read; without one, appended to `logFile` too) and its errors appended to
// `logFile`.  -1 with `*error` set when it cannot be started.
inline pid_t SpawnJob(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& logFile, int* pipeOut, int* error) {
  int fds[2] = {-1, -1};
  if (pipeOut && pipe2(fds, O_CLOEXEC) != 0) {
    *error = errno;
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeOut)
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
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
  if (pipeOut) close(fds[1]);
  if (rc != 0) {
    if (pipeOut) close(fds[0]);
    *error = rc;
    return -1;
  }
  if (pipeOut) *pipeOut = fds[0];
  return pid;
}

// The exit status of pid (its exit code, or 128 + signal), or -1 when it is still running after
// bound.  A process that ends later is reaped by the waiting thread.
inline int WaitExit(pid_t pid, std::chrono::milliseconds bound = kBound) {
  auto done = std::make_shared<std::promise<int>>();
  std::thread([pid, done] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    done->set_value(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }).detach();
  std::future<int> f = done->get_future();
  return f.wait_for(bound) == std::future_status::ready ? f.get() : -1;
}

// Waits until pred() holds, re-checking whenever something changes under any folder below root
// (created, written, moved or removed), and once more at the bound.  True when it held.
inline bool WaitForChange(const std::string& root, const std::function<bool()>& pred,
                          std::chrono::milliseconds bound = kBound) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return pred();
  const uint32_t mask =
      IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
  auto watchAll = [&] {
    boost::system::error_code ec;
    inotify_add_watch(fd, root.c_str(), mask);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (fs::is_directory(it->path(), ec)) inotify_add_watch(fd, it->path().c_str(), mask);
    }
  };
  watchAll();
  const auto deadline = Clock::now() + bound;
  bool held = pred();
  while (!held) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
    char buf[8192];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    watchAll();  // new folders get watched too
    held = pred();
  }
  close(fd);
  return held || pred();
}

// Waits until path exists (its folder must exist or appear below an existing one).
// Whether something accepts connections on the Unix socket at path.
inline bool Connectable(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

inline bool WaitForPath(const std::string& path, std::chrono::milliseconds bound = kBound) {
  fs::path p(path);
  fs::path watched = p.parent_path();
  boost::system::error_code ec;
  while (!watched.empty() && !fs::exists(watched, ec)) watched = watched.parent_path();
  return WaitForChange(
      watched.string(), [&] { return fs::exists(p, ec); }, bound);
}

// Waits until a daemon accepts connections on the Unix socket at path.  A socket left by a killed
// daemon, or one bound but not yet listening, refuses connections and raises no further change in
// its folder, so the check is repeated every 20 ms as well as on every change there.
inline bool WaitAnswering(const std::string& path, std::chrono::milliseconds bound = kBound) {
  const auto deadline = Clock::now() + bound;
  const std::chrono::milliseconds turn(20);
  while (!Connectable(path)) {
    if (Clock::now() >= deadline) return false;
    const std::string folder = fs::path(path).parent_path().string();
    boost::system::error_code ec;
    if (fs::exists(folder, ec))
      WaitForChange(folder, [&] { return Connectable(path); }, turn);
    else
      WaitForPath(path, turn);
  }
  return true;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The synced tree of a folder: relative path to content ("/" for folders), without the work
// folder and conflict copies are kept as they are.
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  boost::system::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root, ec).string();
    if (rel.rfind(".kalder", 0) == 0) {
      if (fs::is_directory(it->path(), ec)) it.disable_recursion_pending();
      continue;
    }
    out[rel] = fs::is_directory(it->path(), ec) ? "/" : ReadFile(it->path().string());
  }
  return out;
}

struct CtlResult {
  int code = -1;
  std::string out;
};

// What a program run to its end said (standard output and error together) and its exit status
// (-1 when it could not start or ran past the bound).
struct Ran {
  int code = -1;
  std::string out;  // standard output and error
};

// Runs argv with exactly the environment `env`, the file `in` on standard input and standard
// output and error together into the file `log` (made or emptied), in the folder `workDir` when
// one is given, and waits up to `bound` for it to end.
inline Ran RunWithFiles(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& in, const std::string& log,
                        const std::string& workDir = "",
                        std::chrono::milliseconds bound = kBound) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  Ran ran;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return ran;
  ran.code = WaitExit(pid, bound);
  ran.out = ReadFile(log);
  return ran;
}

// Ends, once this test process has ended by whatever path (its last test done, a failed
// assertion that skipped a teardown, a crash, or the test runner's kill at its time limit),
// every process still running whose environment names one of the folders given: a job's script
// and controller, a daemon, the desktop host, each a test's child or a child of theirs, in a
// process group or session of its own.  A teardown cannot do that for a process that is gone.
// The sweeper is a shell of its own in a process group of its own, started at the first folder
// given; it reads the folders from a socket only this process holds (closed on exec), so its
// end of the socket reads to the end when this process ends, and then it ends what runs there
// and names each on standard error.
//
//   daemon_test::EndWithThisProcess(home);   // HOME=home, XDG_RUNTIME_DIR=home/..., ...
inline void EndWithThisProcess(const std::string& folder) {
  // grep reads the environments NUL-separated: one name=value a record.  A process that ends
  // a child as it is ended may leave one that started meanwhile: looked at again until none.
  static const char kSweep[] =
      "trap '' HUP INT TERM PIPE\n"
      "set --\n"
      "while IFS= read -r folder; do set -- \"$@\" -e \"=$folder\"; done\n"
      "[ $# -gt 0 ] || exit 0\n"
      "for round in 1 2 3 4 5 6 7 8 9 10; do\n"
      "  found=\n"
      "  for file in $(grep -lzF \"$@\" /proc/[0-9]*/environ 2>/dev/null); do\n"
      "    pid=${file#/proc/}; pid=${pid%/environ}\n"
      "    [ \"$pid\" != $$ ] || continue\n"
      "    what=$(tr '\\0' ' ' <\"/proc/$pid/cmdline\" 2>/dev/null)\n"
      "    kill -KILL \"$pid\" 2>/dev/null || continue\n"
      "    found=1\n"
      "    echo \"a test process ended and left $pid running, now ended: $what\" >&2\n"
      "  done\n"
      "  [ -n \"$found\" ] || exit 0\n"
      "done\n";
  static std::mutex mutex;
  static int sweeper = -1;
  std::lock_guard<std::mutex> lock(mutex);
  if (sweeper < 0) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // Its own environment names none of the folders: its greps would find themselves.
    const char* argv[] = {"/bin/sh", "-c", kSweep, nullptr};
    const char* env[] = {"PATH=/usr/bin:/bin", nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char**>(argv),
                               const_cast<char**>(env));
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (rc != 0) {
      close(ends[0]);
      return;
    }
    sweeper = ends[0];
  }
  const std::string line = folder + "\n";
  send(sweeper, line.data(), line.size(), MSG_NOSIGNAL);
}

// One daemon instance: its own home, data and runtime folders; the drive folder is shared.
class Instance {
 public:
  Instance(const std::string& root, const std::string& name, const std::string& driveFolder)
      : home(root + "/" + name + "-home"),
        data(home + "/.local/share"),
        run(root + "/" + name + "-run"),
        log(root + "/" + name + ".out"),
        drive(driveFolder) {
    EndWithThisProcess(home);
    EndWithThisProcess(run);
    fs::create_directories(data);
    fs::create_directories(run + "/tavlen");
    chmod(run.c_str(), 0700);
    chmod((run + "/tavlen").c_str(), 0700);
  }

  std::vector<std::string> Env() const {
    std::map<std::string, std::string> vars = {{"HOME", home},
                                               {"XDG_DATA_HOME", data},
                                               {"XDG_CONFIG_HOME", home + "/.config"},
                                               {"XDG_RUNTIME_DIR", run},
                                               {"XDG_STATE_HOME", home + "/.local/state"},
                                               {"TAVLEN_DRIVE_FOLDER", drive}};
    for (const auto& v : extraEnv) vars[v.first] = v.second;
    return EnvWith(vars);
  }
  std::string SocketPath() const { return run + "/tavlen/TavlenDaemonConnectPipname"; }

  pid_t StartDaemon(const std::vector<std::string>& args = {"vivizodu", "1"}) const {
    std::vector<std::string> argv = {BinaryDir() + "/tavlen_daemon"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, Env(), log);
  }

  CtlResult Ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {BinaryDir() + "/tavlenctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    int out = -1;
    pid_t pid = Spawn(argv, Env(), log, &out);
    CtlResult r;
    if (pid < 0) return r;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(out);
    r.code = WaitExit(pid);
    return r;
  }

  std::string home, data, run, log, drive;
  std::map<std::string, std::string> extraEnv;  // more variables for its programs
};

// The processes whose environment holds HOME=home and whose program's path holds `program`
// (any program when empty).
inline std::vector<pid_t> ProcessesOf(const std::string& home, const std::string& program = "") {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    if (!program.empty()) {
      char exe[4096] = {0};
      if (readlink((base + "/exe").c_str(), exe, sizeof exe - 1) <= 0) continue;
      if (std::string(exe).find(program) == std::string::npos) continue;
    }
    if (ReadFile(base + "/environ").find("HOME=" + home + '\0') != std::string::npos)
      pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// The parent of a process (0 when it is gone).
inline pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  return std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
}

// The running daemons whose HOME is `home`.  A daemon's own short-lived child (the look at a
// folder it forks, which runs the daemon's program until it ends) is no daemon.
inline std::vector<pid_t> DaemonPids(const std::string& home) {
  std::vector<pid_t> all = ProcessesOf(home, "/tavlen_daemon"), daemons;
  for (pid_t pid : all)
    if (std::find(all.begin(), all.end(), ParentOf(pid)) == all.end()) daemons.push_back(pid);
  return daemons;
}

// Checks pred until it holds or the bound passes (a process outside this one changes what it
// looks at, with nothing to wait on); whether it held.
inline bool PollUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto pause = std::chrono::milliseconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);  // polling interval, grows to 100 ms
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
  return true;
}

// Ends every process still running with HOME=home (a daemon, a job's script and controller, a
// host's child that has not yet become the program it starts) and waits until none runs: what a
// teardown calls on every path, whatever the test left.  The ones it ends, one a line.
inline std::string EndProcessesOf(const std::string& home) {
  std::string ended;
  PollUntil(
      [&] {
        const std::vector<pid_t> left = ProcessesOf(home);
        for (pid_t pid : left) {
          std::string command = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
          std::replace(command.begin(), command.end(), '\0', ' ');
          if (kill(pid, SIGKILL) == 0) ended += std::to_string(pid) + " " + command + "\n";
        }
        return left.empty();
      },
      std::chrono::seconds(20));
  return ended;
}

// setpriv, which takes the rights that let root read any file away from the program it starts;
// empty when the machine has none.
inline std::string WithoutOverride() {
  for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"})
    if (access(path, X_OK) == 0) return path;
  return std::string();
}

// What a running program (`tavlenctl watch`, a main job) writes to a pipe, read on a thread of
// its own until the pipe's other end closes.
class ProcessOutput {
 public:
  ProcessOutput(int fd, std::chrono::milliseconds bound)
      : fd_(fd), bound_(bound), reader_([this] { Read(); }) {}
  ~ProcessOutput() {
    reader_.join();
    close(fd_);
  }
  // Waits, at most the bound, until pred holds for all that was written so far.
  bool WaitFor(const std::function<bool(const std::string&)>& pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, bound_, [&] { return pred(text_); });
  }
  // Waits until text has appeared `times` times.
  bool WaitForTimes(const std::string& text, size_t times) {
    return WaitFor([&](const std::string& all) { return Occurrences(all, text) >= times; });
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  static size_t Occurrences(const std::string& all, const std::string& text) {
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

 private:
  void Read() {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(buf, static_cast<size_t>(n));
      cond_.notify_all();
    }
  }
  int fd_;
  std::chrono::milliseconds bound_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::string text_;
  std::thread reader_;
};

}  // namespace daemon_test
