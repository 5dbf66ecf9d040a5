// Named instances, busy files and processes by image.
#include "setup/Instances.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/win/clock.h"
#include "platform/win/codepage.h"
#include "platform/win/named_sync.h"
#include "platform/win/process.h"

namespace setup {
namespace {

constexpr DWORD kFileStepMs = 200;
constexpr DWORD kKillStepMs = 10;

// Guards g_sleep, which one thread may replace while another is about to sleep.
std::mutex g_sleepLock;
std::function<void(DWORD)> g_sleep;

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = std::towlower(c);
  return s;
}

// Gives the file name without its folder and its last extension: "/opt/a/setup.tar.gz" becomes
// "setup.tar". A dot in first place does not count as an extension, so ".profile" stays whole.
std::wstring StemOf(const std::wstring& path) {
  size_t slash = path.rfind(L'/');
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos || dot == 0 ? name : name.substr(0, dot);
}

std::vector<DWORD> ProcessIds() {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (!snapshot) return ids;
  PROCESSENTRY32W entry{};
  // The size must be set before the first call, as the Toolhelp interface checks it.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    ids.push_back(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return ids;
}

// Resolves links and relative parts so that two spellings of one file compare equal. When the path
// cannot be resolved it comes back unchanged, and the comparison is then by plain text.
std::string Canonical(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  // realpath allocated the buffer because it was given a null one, so it is freed here after the
  // copy.
  std::free(real);
  return out;
}

}  // namespace

void SetSleepForTesting(std::function<void(DWORD)> sleep) {
  std::lock_guard<std::mutex> lock(g_sleepLock);
  g_sleep = std::move(sleep);
}

void SleepMs(DWORD ms) {
  std::function<void(DWORD)> sleep;
  {
    // The hook is copied under the lock and called after its release; a hook that itself calls
    // SleepMs or SetSleepForTesting would otherwise lock the same mutex twice on one thread.
    std::lock_guard<std::mutex> lock(g_sleepLock);
    sleep = g_sleep;
  }
  if (sleep)
    sleep(ms);
  else
    usleep(static_cast<useconds_t>(ms) * 1000);
}

bool NamedObjectExists(const char* kind, const std::wstring& name) {
  bool existed = false;
  int fd = winplat::OpenNamedLock(kind, name, false, &existed);
  if (fd < 0) return false;
  // The descriptor was needed only for the answer; closing it keeps this probe from counting as a
  // user of the object.
  close(fd);
  return true;
}

std::vector<pid_t> NamedObjectHolders(const char* kind, const std::wstring& name) {
  std::vector<pid_t> holders;
  struct stat st;
  if (stat(winplat::NamedObjectPath(kind, name).c_str(), &st) != 0) return holders;
  // Lines of /proc/locks: "1: FLOCK  ADVISORY  READ  1234 08:01:5678 0 EOF".
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, type, mode, access, device;
    long pid = 0;
    if (!(in >> id >> type)) continue;
    if (type == "->") in >> type;  // a waiter's line
    if (!(in >> mode >> access >> pid >> device) || type != "FLOCK") continue;
    size_t colon = device.rfind(':');
    if (colon == std::string::npos) continue;
    // The inode is the part after the last colon: "08:01:5678" gives 5678, compared with the inode
    // of the object's lock file.
    unsigned long long inode = std::strtoull(device.c_str() + colon + 1, nullptr, 10);
    // Process ids of zero or below must not reach the list, since kill() would take them as a
    // whole group of processes.
    if (inode != static_cast<unsigned long long>(st.st_ino) || pid <= 0 || pid == getpid())
      continue;
    // One process can appear on several lock lines but is listed once.
    bool seen = false;
    for (pid_t h : holders) seen = seen || h == pid;
    if (!seen) holders.push_back(static_cast<pid_t>(pid));
  }
  return holders;
}

bool AskNamedInstanceToQuit(const char* kind, const std::wstring& name) {
  if (!NamedObjectExists(kind, name)) return false;
  std::vector<pid_t> holders = NamedObjectHolders(kind, name);
  if (holders.empty()) return false;
  // Success means that the signal was sent, not that the process has ended; a caller that needs it
  // gone has to wait.
  return kill(holders.front(), SIGTERM) == 0;
}

bool WaitFileCanBeOverwritten(const std::string& path, long timeoutMs) {
  long waited = 0;
  for (;;) {
    SleepMs(kFileStepMs);
    // Time is counted in nominal steps, not by a clock, so a replaced sleep still runs into the
    // time-out. With 500 ms the checks come at 200, 400 and 600, and the last one gives up.
    waited += kFileStepMs;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return true;
    // A running program's file cannot be opened for writing (ETXTBSY); a file that another
    // process has locked is in use as well.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      // The lock is only tried, never waited for, and closing the descriptor gives it back.
      bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
      close(fd);
      if (free) return true;
    }
    if (waited >= timeoutMs) return false;
  }
}

ProcessMatch FindProcessByBaseName(const std::wstring& name) {
  ProcessMatch match;
  if (name.empty() || name.size() > 260) return match;
  std::wstring target = Lower(name);
  for (DWORD pid : ProcessIds()) {
    std::string image = winplat::ProcessImagePath(pid);
    if (image.empty()) continue;  // a process that may not be looked into cannot match
    std::wstring path = winplat::Utf8ToWide(image);
    if (Lower(StemOf(path)) != target) continue;
    match.pid = pid;
    match.path = path.substr(0, 259);
    // When the match is this process, result stays 0 although pid and path are filled in, so
    // callers must test result and not pid.
    match.result = pid == GetCurrentProcessId() ? 0 : 1;
    return match;
  }
  return match;
}

bool FindProcessByImagePath(const std::string& path, DWORD* pid) {
  struct stat st;
  if (path.empty() || path.size() > 260 || stat(path.c_str(), &st) != 0) return false;
  // Both sides are made canonical, so a program started through a symbolic link is still found.
  std::string target = Canonical(path);
  for (DWORD id : ProcessIds()) {
    std::string image = winplat::ProcessImagePath(id);
    if (!image.empty() && Canonical(image) == target) {
      *pid = id;
      return true;
    }
  }
  return false;
}

bool WaitKillProcRunning(const std::string& path, long timeoutMs) {
  DWORD start = GetTickCount();
  DWORD pid = 0;
  bool ranAtStart = FindProcessByImagePath(path, &pid);
  for (;;) {
    // Each round ends at most one process, the first that the search finds; three instances need
    // at least three rounds of 10 ms.
    if (pid != 0) {
      HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
      if (process) {
        TerminateProcess(process, 0);
        CloseHandle(process);
      }
    }
    SleepMs(kKillStepMs);
    pid = 0;
    if (!FindProcessByImagePath(path, &pid)) break;
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
    // 32 ms. The test comes after a kill and a sleep, so one attempt is made even with a time-out
    // of 0.
    if (GetTickCount() - start >= static_cast<DWORD>(timeoutMs)) break;
  }
  return ranAtStart;
}

}  // namespace setup
