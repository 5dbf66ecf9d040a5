// The graphical session's user and program starts for it.
#include "setup/DesktopUser.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/win/error_codes.h"
#include "platform/win/file_api.h"
#include "platform/win/process.h"

namespace setup {
namespace {

std::mutex g_lock;
std::string g_runtimeRoot = "/run/user";
std::string g_x11Sockets = "/tmp/.X11-unix";
Launcher g_launcher;
long g_euid = -1;

// How long root waits for a program it started as another user.  That user may stop the program
// or keep it busy; a maintainer script waiting on it would hold the package system.
constexpr std::chrono::milliseconds kRunLimit(60000);
std::chrono::milliseconds g_runLimit(0);  // zero: kRunLimit

// The end of a wait: a point in time, or none.
class Deadline {
 public:
  static Deadline None() { return Deadline(); }
  static Deadline After(std::chrono::milliseconds span) {
    Deadline d;
    d.bounded_ = true;
    d.at_ = std::chrono::steady_clock::now() + span;
    return d;
  }
  bool Passed() const { return bounded_ && std::chrono::steady_clock::now() >= at_; }
  // The milliseconds left, as poll() takes them (-1: no end).
  int PollTimeout() const {
    if (!bounded_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        at_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 60000)));
  }

 private:
  bool bounded_ = false;
  std::chrono::steady_clock::time_point at_;
};

Deadline RunDeadline(const DesktopUser* as) {
  if (!as) return Deadline::None();
  std::lock_guard<std::mutex> lock(g_lock);
  return Deadline::After(g_runLimit.count() > 0 ? g_runLimit : kRunLimit);
}

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);

HRESULT FromErrno(int error) {
  DWORD code = winplat::ErrnoToWin32(error);
  return static_cast<HRESULT>(0x80070000u | (code & 0xFFFF));
}

bool OwnerOf(const std::string& folder, uid_t* uid) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *uid = st.st_uid;
  return true;
}

// The name of a Wayland display's socket in a session's runtime folder, "" when it has none.
// (A "bus" socket proves nothing: an ssh login has one too.)
std::string WaylandDisplayIn(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return std::string();
  std::string found;
  while (dirent* e = readdir(dir)) {
    struct stat st;
    if (found.empty() && std::strncmp(e->d_name, "wayland-", 8) == 0 &&
        std::strchr(e->d_name, '.') == nullptr &&
        lstat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      found = e->d_name;
  }
  closedir(dir);
  return found;
}

bool HasDisplaySocket(const std::string& folder) { return !WaylandDisplayIn(folder).empty(); }

// The X display (":<n>") whose socket ("X<n>" in the X socket folder) the user owns, "" when
// the user owns none.
std::string XDisplayOf(uid_t uid, const std::string& sockets) {
  DIR* dir = opendir(sockets.c_str());
  if (!dir) return std::string();
  std::string found;
  while (dirent* e = readdir(dir)) {
    struct stat st;
    const char* number = e->d_name + 1;
    if (found.empty() && e->d_name[0] == 'X' && *number &&
        std::strspn(number, "0123456789") == std::strlen(number) &&
        lstat((sockets + "/" + e->d_name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_uid == uid)
      found = std::string(":") + number;
  }
  closedir(dir);
  return found;
}

bool OwnsXDisplay(uid_t uid, const std::string& sockets) {
  return !XDisplayOf(uid, sockets).empty();
}

bool Describe(uid_t uid, const std::string& runtime, DesktopUser* user) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) != 0 || !found) return false;
  user->uid = uid;
  user->gid = pw.pw_gid;
  user->name = pw.pw_name;
  user->home = pw.pw_dir;
  user->runtimeFolder = runtime;
  return true;
}

// Environment of the desktop user's program: one of its own, with nothing of this process's
// (an installer's administrator's settings and secrets stay with it): the user, the home
// folder, the session's runtime folder and bus, its displays and a plain search path.
std::vector<std::string> UserEnvironment(const DesktopUser& user) {
  std::string sockets;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    sockets = g_x11Sockets;
  }
  std::vector<std::string> env = {"HOME=" + user.home, "USER=" + user.name,
                                  "LOGNAME=" + user.name, "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (!user.runtimeFolder.empty()) {
    env.push_back("XDG_RUNTIME_DIR=" + user.runtimeFolder);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + user.runtimeFolder + "/bus");
    const std::string wayland = WaylandDisplayIn(user.runtimeFolder);
    if (!wayland.empty()) env.push_back("WAYLAND_DISPLAY=" + wayland);
  }
  const std::string x = XDisplayOf(user.uid, sockets);
  if (!x.empty()) env.push_back("DISPLAY=" + x);
  return env;
}

// Marks every descriptor above 2 to close when the program starts: none of the starter's open
// files reaches it.  (The pipe that reports a failed start closes with them.)  Only calls that
// are safe between fork and exec.
bool CloseDescriptorsOnExec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t last = limit.rlim_cur == RLIM_INFINITY ? 1048576 : limit.rlim_cur;
  for (rlim_t fd = 3; fd < last; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return true;
}

// The user's groups: the primary one and those the group database names.
std::vector<gid_t> GroupsOf(const DesktopUser& user) {
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 4; ++tries) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    groups.resize(std::max(static_cast<size_t>(count), groups.size() * 2));
  }
  return {user.gid};
}

// Copies what a waited program writes (its output and errors, through two pipes) to this
// process's own output and errors until both pipes close; false when the deadline came first.
// Both pipes are closed on return.
bool RelayOutput(int out, int err, const Deadline& deadline) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  const int targets[2] = {STDOUT_FILENO, STDERR_FILENO};
  int left = 2;
  char buffer[4096];
  while (left > 0) {
    const int ready = poll(fds, 2, deadline.PollTimeout());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0 && deadline.Passed()) {
      for (const pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        winplat::WriteAll(targets[i], buffer, static_cast<size_t>(n));
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      --left;
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  return true;
}

// Reads the start's report (an error number, or nothing when the program's start closed the
// pipe) until the deadline: false when it came too late.
bool ReadStartReport(int fd, const Deadline& deadline, int* error, ssize_t* got) {
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, deadline.PollTimeout());
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (deadline.Passed()) return false;
      continue;
    }
    *got = read(fd, error, sizeof *error);
    if (*got < 0 && errno == EINTR) continue;
    return true;
  }
}

// Reaps the started child until the deadline; false when it still runs then.
bool ReapChild(pid_t pid, int* status, const Deadline& deadline) {
  for (;;) {
    const pid_t done = waitpid(pid, status, deadline.PollTimeout() < 0 ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (done == 0) {
      if (deadline.Passed()) return false;
      poll(nullptr, 0, 10);
    }
  }
}

// A program started here never shares this process's session, terminal or open files (the
// installer's administrator's): it gets a session of its own, input from /dev/null and no
// descriptor above 2; one started as the desktop user gets that user's groups and environment
// alone.  A program waited for sends its output and errors through pipes that this process
// copies to its own; one not waited for writes them to /dev/null.  What runs as another user is
// waited for until the run limit: that user may stop it at any point, even before its start
// is reported.  The child waited for is ended then (never reaped before, its number is still
// its own); one not waited for is left to run when it starts at all.
HRESULT Spawn(const std::vector<std::string>& argv, const DesktopUser* as, bool wait,
              int* exitCode) {
  if (argv.empty()) return E_INVALIDARG;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText = as ? UserEnvironment(*as) : std::vector<std::string>();
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  // The user's groups are looked up here: between fork and exec only plain system calls are safe.
  const std::vector<gid_t> groups = as ? GroupsOf(*as) : std::vector<gid_t>();
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return FromErrno(errno);
  int outFds[2] = {-1, -1}, errFds[2] = {-1, -1};
  if (wait && (pipe2(outFds, O_CLOEXEC) != 0 || pipe2(errFds, O_CLOEXEC) != 0)) {
    const int error = errno;
    for (int fd : {pipeFds[0], pipeFds[1], outFds[0], outFds[1], errFds[0], errFds[1]})
      if (fd >= 0) close(fd);
    return FromErrno(error);
  }
  // Without waiting, an intermediate child starts the program and ends at once, so that the
  // program belongs to init and nobody is left to reap it here.
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    for (int fd : {pipeFds[0], pipeFds[1], outFds[0], outFds[1], errFds[0], errFds[1]})
      if (fd >= 0) close(fd);
    return FromErrno(error);
  }
  if (pid == 0) {
    close(pipeFds[0]);
    if (!wait) {
      pid_t inner = fork();
      if (inner != 0) _exit(inner < 0 ? 126 : 0);
    }
    int error = 0;
    if (!winplat::DetachForkedChild(outFds[1], errFds[1]) || !CloseDescriptorsOnExec()) {
      error = errno;
    } else if (as && (setgroups(groups.size(), groups.data()) != 0 || setgid(as->gid) != 0 ||
                      setuid(as->uid) != 0)) {
      error = errno;
    } else {
      if (as && chdir(as->home.c_str()) != 0 && chdir("/") != 0) _exit(127);
      if (as)
        execve(args[0], args.data(), env.data());
      else
        execvp(args[0], args.data());
      error = errno;
    }
    ssize_t ignored = write(pipeFds[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  close(pipeFds[1]);
  const Deadline deadline = RunDeadline(as);
  bool inTime = true;
  if (wait) {
    close(outFds[1]);
    close(errFds[1]);
    inTime = RelayOutput(outFds[0], errFds[0], deadline);
  }
  int status = 0;
  // Without waiting, the intermediate child is this process's user's and ends at once.
  if (!wait) waitpid(pid, &status, 0);
  int error = 0;
  ssize_t n = 0;
  inTime = inTime && ReadStartReport(pipeFds[0], deadline, &error, &n);
  close(pipeFds[0]);
  if (wait && (!inTime || !ReapChild(pid, &status, deadline))) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    inTime = false;
  }
  if (!inTime) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  if (n == static_cast<ssize_t>(sizeof error)) return FromErrno(error);
  if (!wait && WIFEXITED(status) && WEXITSTATUS(status) == 126) return FromErrno(EAGAIN);
  if (wait && exitCode)
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return S_OK;
}

}  // namespace

void SetRuntimeRootForTesting(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_runtimeRoot = root.empty() ? "/run/user" : root;
}

void SetX11SocketFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_x11Sockets = folder.empty() ? "/tmp/.X11-unix" : folder;
}

void SetLauncherForTesting(Launcher launcher) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_launcher = std::move(launcher);
}

void SetRunLimitForTesting(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_runLimit = limit;
}

void SetEffectiveUidForTesting(long uid) { g_euid = uid; }
uid_t EffectiveUid() { return g_euid >= 0 ? static_cast<uid_t>(g_euid) : geteuid(); }

bool FindDesktopUser(DesktopUser* user) {
  std::string root, sockets;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    root = g_runtimeRoot;
    sockets = g_x11Sockets;
  }
  uid_t uid = 0;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && std::string(runtime).rfind(root + "/", 0) == 0 &&
      OwnerOf(runtime, &uid) && uid != 0) {
    return Describe(uid, runtime, user);
  }
  // The users with a display of their own; with two of them there is no guessing which one
  // sits in front of the screen.
  DIR* dir = opendir(root.c_str());
  if (!dir) return false;
  std::string chosen;
  uid_t chosenUid = 0;
  std::set<uid_t> users;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string folder = root + "/" + e->d_name;
    if (!OwnerOf(folder, &uid) || uid == 0) continue;
    if (!HasDisplaySocket(folder) && !OwnsXDisplay(uid, sockets)) continue;
    users.insert(uid);
    chosen = folder;
    chosenUid = uid;
  }
  closedir(dir);
  return users.size() == 1 && Describe(chosenUid, chosen, user);
}

namespace {
Launcher CurrentLauncher() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_launcher ? g_launcher : Launcher(Spawn);
}
}  // namespace

HRESULT RunProgram(const std::vector<std::string>& argv) {
  return CurrentLauncher()(argv, nullptr, false, nullptr);
}

HRESULT RunElevated(const std::vector<std::string>& argv) {
  std::vector<std::string> elevated = {"pkexec"};
  elevated.insert(elevated.end(), argv.begin(), argv.end());
  return CurrentLauncher()(elevated, nullptr, false, nullptr);
}

HRESULT RunAsDesktopUser(const DesktopUser& user, const std::vector<std::string>& argv, bool wait,
                         int* exitCode) {
  if (argv.empty() || argv[0].empty()) return E_INVALIDARG;
  return CurrentLauncher()(argv, &user, wait, exitCode);
}

HRESULT RunAppAsUserInternal(const std::vector<std::string>& argv, bool wait, int* exitCode) {
  if (argv.empty() || argv[0].empty()) return E_INVALIDARG;
  const Launcher launcher = CurrentLauncher();
  DesktopUser user;
  const bool haveUser = FindDesktopUser(&user);
  // Root starts the user's program as that user, or not at all: with no user found, or two,
  // it would run with root's rights and root's environment.
  if (EffectiveUid() == 0) return haveUser ? launcher(argv, &user, wait, exitCode) : kAccessDenied;
  if (!haveUser) {
    // No ordinary user's session: when root owns the graphical session, a program started by an
    // ordinary user is not raised to it.
    std::string rootRuntime;
    {
      std::lock_guard<std::mutex> lock(g_lock);
      rootRuntime = g_runtimeRoot + "/0";
    }
    uid_t owner = 1;
    if (OwnerOf(rootRuntime, &owner) && owner == 0 && HasDisplaySocket(rootRuntime)) {
      return kAccessDenied;
    }
  }
  return launcher(argv, nullptr, wait, exitCode);
}

}  // namespace setup
