#include "platform/win/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"

extern char** environ;

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int fd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// Waits for the end of the process behind a pidfd and collects it; true once it is gone (reaped
// here, or already by another wait).  Only ever for a child of this process.
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);  // P_PIDFD, not named by glibc 2.36

bool CollectChild(int pidfd, bool block, siginfo_t* info = nullptr) {
  siginfo_t local;
  siginfo_t* out = info ? info : &local;
  std::memset(out, 0, sizeof *out);
  const int options = WEXITED | (block ? 0 : WNOHANG);
  for (;;) {
    const int rc = waitid(kByPidfd, static_cast<id_t>(pidfd), out, options);
    if (rc == 0) return out->si_pid != 0;
    if (errno == EINTR) continue;
    return errno == ECHILD;  // reaped by someone else: nothing left to collect
  }
}

// Children whose handles were closed while they ran: nobody will ask for their exit status, so
// one thread waits on their pidfds and reaps each as it ends.  It reaps only the children handed
// to it, never with a wait for any child, so another part of the process that waits for a child
// of its own still gets that child's status.  The thread runs while there is a child to wait
// for; the reaper itself is never destroyed, so the thread never outlives it.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* reaper = new Reaper;  // kept to the process's end: its thread may still wait
    return *reaper;
  }

  // Takes the pidfd of a child of this process; the child is reaped when it ends.
  void Adopt(int pidfd) {
    std::lock_guard<std::mutex> lock(mu_);
    orphans_.push_back(pidfd);
    if (running_) {
      const uint64_t one = 1;
      ssize_t written = write(wake_, &one, sizeof one);
      (void)written;  // a full counter wakes the thread all the same
      return;
    }
    if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pthread_t thread;
    if (wake_ >= 0 && pthread_create(&thread, nullptr, &Reaper::Main, this) == 0) {
      pthread_detach(thread);
      running_ = true;
    }
    // Without a thread the children are collected at the next adoption instead.
    if (!running_) CollectEnded();
  }

 private:
  Reaper() { pthread_atfork(&Reaper::BeforeFork, &Reaper::AfterForkInParent, &Reaper::InChild); }

  static void* Main(void* self) {
    static_cast<Reaper*>(self)->Run();
    return nullptr;
  }

  void Run() {
    std::vector<pollfd> watched;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        CollectEnded();
        if (orphans_.empty()) {
          running_ = false;
          return;
        }
        watched.assign(1, pollfd{wake_, POLLIN, 0});
        for (int fd : orphans_) watched.push_back(pollfd{fd, POLLIN, 0});
      }
      if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) continue;
      uint64_t count;
      while (read(wake_, &count, sizeof count) > 0) {
      }
    }
  }

  // Callers hold mu_.
  void CollectEnded() {
    for (size_t i = 0; i < orphans_.size();) {
      if (CollectChild(orphans_[i], false)) {
        close(orphans_[i]);
        orphans_[i] = orphans_.back();
        orphans_.pop_back();
      } else {
        ++i;
      }
    }
  }

  // A forked child has no reaper thread and none of these children: it starts empty.
  static void BeforeFork() { Get().mu_.lock(); }
  static void AfterForkInParent() { Get().mu_.unlock(); }
  static void InChild() {
    Reaper& r = Get();
    for (int fd : r.orphans_) close(fd);
    r.orphans_.clear();
    r.running_ = false;
    r.mu_.unlock();
  }

  std::mutex mu_;
  std::vector<int> orphans_;  // pidfds
  int wake_ = -1;             // eventfd: a child was added
  bool running_ = false;
};

class Process : public winplat::KernelObject {
 public:
  Process(pid_t pid, int fd, bool child) : pid_(pid), fd_(fd), child_(child) {}
  ~Process() override {
    // A child that still runs is left to the reaper with its pidfd.
    if (child_ && !reaped_ && !CollectChild(fd_, false)) {
      Reaper::Get().Adopt(fd_);
      return;
    }
    close(fd_);
  }
  int WaitFd() const override { return fd_; }
  bool IsSignalled() override {
    struct pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  bool TryAcquire() override { return IsSignalled(); }

  pid_t pid() const { return pid_; }
  bool Terminate(UINT code) {
    std::lock_guard<std::mutex> lock(mu_);
    if (PidfdSignal(fd_, SIGKILL) != 0) return false;
    killedWith_ = true;
    killCode_ = code;
    return true;
  }
  DWORD ExitCode() {
    if (!IsSignalled()) return STILL_ACTIVE;
    std::lock_guard<std::mutex> lock(mu_);
    if (!child_) return 0;
    if (!reaped_) {
      siginfo_t info;
      if (CollectChild(fd_, true, &info) && info.si_pid == pid_) {
        reaped_ = true;
        if (info.si_code == CLD_EXITED)
          code_ = static_cast<DWORD>(info.si_status);
        else if (killedWith_ && info.si_status == SIGKILL)
          code_ = killCode_;
        else
          code_ = static_cast<DWORD>(128 + info.si_status);
      }
    }
    return code_;
  }

 private:
  pid_t pid_;
  int fd_;
  bool child_;
  std::mutex mu_;
  bool reaped_ = false;
  bool killedWith_ = false;
  UINT killCode_ = 0;
  DWORD code_ = 0;
};

Process* ProcessOf(HANDLE h) { return dynamic_cast<Process*>(winplat::FromHandle(h)); }

class Snapshot : public winplat::KernelObject {
 public:
  std::vector<PROCESSENTRY32W> entries;
  size_t next = 0;
};

// False also for a process that has ended and waits only to be reaped: it is not running.
bool ReadStat(pid_t pid, std::string& comm, DWORD& ppid, DWORD& threads) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // After the name: state(0) ppid(1) ... num_threads(17)
  if (f.size() < 18) return false;
  if (f[0] == "Z" || f[0] == "X") return false;
  ppid = static_cast<DWORD>(std::strtoul(f[1].c_str(), nullptr, 10));
  threads = static_cast<DWORD>(std::strtoul(f[17].c_str(), nullptr, 10));
  return true;
}

std::string BaseName(const std::string& path) {
  size_t at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

namespace winplat {

std::string ProcessImagePath(DWORD processId) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(processId) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

namespace {

// Starts argv with the given file actions and attributes; the handle or null (last error set).
HANDLE Spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions,
             posix_spawnattr_t* attr) {
  if (argv.empty() || argv[0].empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  bool search = argv[0].find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, argv[0].c_str(), actions, attr, args.data(), environ)
                  : posix_spawn(&pid, argv[0].c_str(), actions, attr, args.data(), environ);
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return nullptr;
  }
  int fd = PidfdOpen(pid);
  if (fd < 0) {
    DWORD err = SetLastErrorFromErrno();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    SetLastError(err);
    return nullptr;
  }
  return ToHandle(new Process(pid, fd, true));
}

}  // namespace

void AdoptChildrenOfFormerProgram() {
  const pid_t self = getpid();
  DIR* dir = opendir("/proc");
  if (!dir) return;
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end || pid == 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // After the name: state, then the parent's id.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long parent = 0;
    if (!(rest >> state >> parent) || parent != self) continue;
    const int fd = PidfdOpen(static_cast<pid_t>(pid));
    if (fd >= 0) Reaper::Get().Adopt(fd);  // one that is no child (any more) is dropped there
  }
  closedir(dir);
}

HANDLE SpawnProcess(const std::vector<std::string>& argv, const std::string& workingDir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  HANDLE process = Spawn(argv, &actions, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  return process;
}

namespace {
// The signals a detached program starts with default dispositions (with an empty mask): a shell
// starts its background commands with SIGINT and SIGQUIT ignored.
const int kDefaultSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE};
}  // namespace

bool DetachForkedChild(int out, int err) {
  if (::setsid() < 0) return false;
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return false;
  const int targets[3] = {null, out >= 0 ? out : null, err >= 0 ? err : null};
  for (int fd = 0; fd < 3; ++fd) {
    if (targets[fd] != fd && ::dup2(targets[fd], fd) < 0) return false;
  }
  if (null > 2) ::close(null);
  sigset_t none;
  sigemptyset(&none);
  for (int sig : kDefaultSignals) ::signal(sig, SIG_DFL);
  return ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
}

namespace {

const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

int OpenOutputFile(const std::string& path, const char** kind) {
  *kind = nullptr;
  struct stat st;
  // Looked at first: opening a FIFO for writing waits for a reader (without O_NONBLOCK), and a
  // device may do anything on open.  A link is not followed, whether its target exists or not:
  // the file would be made or written where the link points, outside the folder given.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *kind = KindOf(st.st_mode);
    errno = EINVAL;
    return -1;
  }
  // Non-blocking, in case one was put there meanwhile: an open that would wait fails instead;
  // a link put there meanwhile fails the open too.
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) {
    const int error = errno;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) *kind = KindOf(st.st_mode);
    errno = error;
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *kind = KindOf(st.st_mode);
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (fd <= 2) {
    // Kept off the standard descriptors, so that the spawn's dup2 onto one always copies it.
    const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    errno = error;
    fd = above;
  }
  return fd;
}

HANDLE SpawnDetached(const std::vector<std::string>& argv, const std::string& outputFile) {
  // The output file is opened here, not by the child before its exec: a child that blocked in
  // that open would hold this caller in posix_spawn with it, deaf to every signal.
  int output = -1;
  if (!outputFile.empty()) {
    const char* kind = nullptr;
    output = OpenOutputFile(outputFile, &kind);
    if (output < 0) {
      if (kind)
        SetLastError(ERROR_NOT_SUPPORTED);
      else
        SetLastErrorFromErrno();
      return nullptr;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0)
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  HANDLE process = Spawn(argv, &actions, &attr);
  const DWORD error = GetLastError();
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (output >= 0) ::close(output);
  SetLastError(error);
  return process;
}

std::vector<std::wstring> CommandLineToArgs(const std::wstring& line) {
  std::vector<std::wstring> out;
  size_t i = 0, n = line.size();
  while (true) {
    while (i < n && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= n) break;
    std::wstring arg;
    bool quoted = false;
    while (i < n) {
      wchar_t c = line[i];
      if (!quoted && (c == L' ' || c == L'\t')) break;
      if (c == L'\\') {
        size_t slashes = 0;
        while (i < n && line[i] == L'\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == L'"') {
          arg.append(slashes / 2, L'\\');
          if (slashes % 2) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(slashes, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        if (quoted && i + 1 < n && line[i + 1] == L'"') {
          arg += L'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace winplat

namespace {

// The process id, read once per process and again in a forked child.
std::atomic<DWORD> g_processId{0};
void ForgetProcessId() { g_processId.store(0); }

}  // namespace

DWORD GetCurrentProcessId() {
  DWORD pid = g_processId.load(std::memory_order_relaxed);
  if (pid == 0) {
    static bool registered = (pthread_atfork(nullptr, nullptr, &ForgetProcessId), true);
    (void)registered;
    pid = static_cast<DWORD>(getpid());
    g_processId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size) {
  if (!fileName || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string path;
  if (!module) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  } else {
    Dl_info info;
    if (dladdr(module, &info) && info.dli_fname) {
      char real[PATH_MAX];
      path = realpath(info.dli_fname, real) ? real : info.dli_fname;
    }
  }
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (path.size() >= size) {
    memcpy(fileName, path.data(), size - 1);
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(fileName, path.data(), path.size());
  fileName[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  if (processId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int fd = PidfdOpen(static_cast<pid_t>(processId));
  if (fd < 0) {
    SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : winplat::ErrnoToWin32(errno));
    return nullptr;
  }
  return winplat::ToHandle(new Process(static_cast<pid_t>(processId), fd, false));
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  Process* p = ProcessOf(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!p->Terminate(exitCode)) {
    winplat::SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  Process* p = ProcessOf(process);
  if (!p || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = p->ExitCode();
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  Process* p = ProcessOf(process);
  return p ? static_cast<DWORD>(p->pid()) : 0;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD, wchar_t* name, DWORD* size) {
  Process* p = ProcessOf(process);
  if (!p || !name || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path = winplat::ProcessImagePath(static_cast<DWORD>(p->pid()));
  if (path.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::wstring w = winplat::Utf8ToWide(path);
  if (w.size() + 1 > *size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::wmemcpy(name, w.c_str(), w.size() + 1);
  *size = static_cast<DWORD>(w.size());
  return TRUE;
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (!(flags & TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  DIR* dir = opendir("/proc");
  if (!dir) {
    winplat::SetLastErrorFromErrno();
    return INVALID_HANDLE_VALUE;
  }
  Snapshot* snap = new Snapshot;
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end || pid == 0) continue;
    std::string comm;
    DWORD ppid = 0, threads = 0;
    if (!ReadStat(static_cast<pid_t>(pid), comm, ppid, threads)) continue;  // ended
    std::string image = winplat::ProcessImagePath(static_cast<DWORD>(pid));
    std::string exe = image.empty() ? comm : BaseName(image);
    PROCESSENTRY32W entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    entry.th32ProcessID = static_cast<DWORD>(pid);
    entry.th32ParentProcessID = ppid;
    entry.cntThreads = threads;
    std::wstring w = winplat::Utf8ToWide(exe);
    if (w.size() > 259) w.resize(259);
    std::wmemcpy(entry.szExeFile, w.c_str(), w.size() + 1);
    snap->entries.push_back(entry);
  }
  closedir(dir);
  return winplat::ToHandle(snap);
}

static BOOL NextEntry(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
  Snapshot* s = dynamic_cast<Snapshot*>(winplat::FromHandle(snapshot));
  if (!s || !entry) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (first) s->next = 0;
  if (s->next >= s->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *entry = s->entries[s->next++];
  return TRUE;
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return NextEntry(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return NextEntry(snapshot, entry, false);
}
